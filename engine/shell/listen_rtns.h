// Raw TCP print jobs: a listening socket, accepted connections checked
// against the host rules, each connection received and printed as one job.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::shell {

// A rules text: entries separated by commas or blanks; a quoted entry
// keeps both.
std::vector<std::string> SplitRuleEntries(std::string_view rules);
// The service's host rules applied to a name ("u" + peer address): the last
// matching entry decides; no rules or no name allows.
bool CheckHostRules(std::string_view name, std::string_view rules);
// Opens the listening socket at the port on the numeric address (the
// loopback address when empty); -1 and a log line on failure.
int StartListenSocket(int port, const std::string& address);
// The peer's numeric address; never a name the peer's own DNS could choose.
std::string PeerAddress(int socket);
// Closes a connection that was not taken with a reset, not the orderly
// close that tells its client the job arrived.
void ResetConnection(int socket);
// The most a received job may hold and the least free space its folder
// must keep (bytes; 0: no limit): the service's "MaxJobSize" and
// "MinFreeSpace" in MiB, 1024 and 64 when it names none.
// `min_rate`: the bytes a second a receipt must keep up once it has lasted
// the silence time-out (the service's "MinReceiveRate", 256; 0: none), so
// that a client sending a byte now and then holds its connection only so
// long.  `max_host_connections`: the connections of one address received
// at once ("MaxHostConnections", 32); the listener keeps its further ones
// waiting for their turn.
struct receive_limits {
  long long max_bytes = 0;
  long long min_free_bytes = 0;
  long long min_rate = 0;
  int max_host_connections = 0;
};
receive_limits ListenLimitsFromService();

// The time one receipt may take: each silence at most `silence_ms` (0: no
// limit), and the whole receipt, counting only the time spent waiting for
// the client, at most that (60 s when 0) plus one second for each
// `min_rate` bytes received (no bound when `min_rate` is 0).
class receipt_bound {
 public:
  receipt_bound(int silence_ms, long long min_rate) : silence_ms_(silence_ms), min_rate_(min_rate) {}
  enum class wait { ready, silent, too_slow, failed };
  // Waits until the socket has bytes (or its end) to read.
  wait wait_for_bytes(int socket);
  void received(long long bytes) { bytes_ += bytes; }
  // "N bytes in S seconds", for the log.
  std::string account() const;

 private:
  int silence_ms_;
  long long min_rate_;
  long long bytes_ = 0;
  std::chrono::steady_clock::duration waited_{};
};

// Answers a job's status inquiries while the job is still arriving: made
// for a connection (its socket) at the job's first inquiry, then given the
// job's bytes in order from its start.  Installed by the engine; without
// one, a job that asks keeps its connection for the answers of its run.
using status_answerer = std::function<void(std::string_view bytes)>;
void SetStatusAnswerer(std::function<status_answerer(int socket)> maker);

// Receives the whole connection into a new work file below the folder and
// closes the socket; the file's name, empty (logged) when it failed, went
// past the limits or the client stayed silent for `idle_timeout_s` seconds
// (0: no limit) or sent too slowly (see receipt_bound).  The file has its name only once it is complete: until
// then it is a hidden file that a later start of the service removes.
// A job that asks the printer for its status (ESC * s ...) is answered as
// its inquiries arrive when an answerer is installed; otherwise, with
// `answers` given, it keeps its connection open for the answers: it is set
// in `*answers` (else -1) for the caller to close.
std::string ReceiveListenJob(int socket, const std::string& folder, int idle_timeout_s = 0,
                             const receive_limits& limits = {}, int* answers = nullptr);
// Receives the connection into the service's capture file (DataToFile):
// the first print-to name, else "ztlistenfile", in the work folder unless
// the name has one; never over an existing file.  False (logged) on failure.
bool CaptureListenConnection(int socket, const receive_limits& limits = {}, int idle_timeout_s = 0);

// The engine's arguments for one connection handed on by a feeder, the
// program first: the work file to print and delete, or, when `work` is
// empty, the connection itself ("/socket=").  The service's and the
// settings' switches follow.
std::vector<std::string> ListenEngineCommand(const std::string& engine, const std::string& work, int socket);
// How a feeder hands one accepted connection on (the engine prints its own
// connections in-process): into the service's capture file (DataToFile),
// to the service's own program (Spawn, "%1" the work file) or to a started
// engine (`engine`, or the settings' engine program beside this one).
// Every name is an argument of its own, never part of a command text.  True
// when the job was handed on and a started program ended with exit code 0
// within 15 seconds.
bool ListenSpawnJob(int socket, const std::string& engine = {});

}  // namespace tessara::shell

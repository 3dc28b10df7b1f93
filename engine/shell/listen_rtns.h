// Raw TCP print jobs: a listening socket, accepted connections checked
// against the host rules, each connection received and printed as one job.
#pragma once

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
// The most a received job may hold and the least free space its folder
// must keep (bytes; 0: no limit): the service's "MaxJobSize" and
// "MinFreeSpace" in MiB, 1024 and 64 when it names none.
struct receive_limits {
  long long max_bytes = 0;
  long long min_free_bytes = 0;
};
receive_limits ListenLimitsFromService();

// Receives the whole connection into a new work file below the folder and
// closes the socket; the file's name, empty (logged) when it failed, went
// past the limits or the client stayed silent for `idle_timeout_s` seconds
// (0: no limit).  The file has its name only once it is complete: until
// then it is a hidden file that a later start of the service removes.
// With `answers` given, a job that asks the printer for its status
// (ESC * s ...) keeps its connection open for the answers: it is set in
// `*answers` (else -1) for the caller to close.
std::string ReceiveListenJob(int socket, const std::string& folder, int idle_timeout_s = 0,
                             const receive_limits& limits = {}, int* answers = nullptr);
// Receives the connection into the service's capture file (DataToFile):
// the first print-to name, else "ztlistenfile", in the work folder unless
// the name has one; never over an existing file.  False (logged) on failure.
bool CaptureListenConnection(int socket, const receive_limits& limits = {});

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

// The LPD server: print jobs, queue-state and removal requests from line
// printer daemon clients (RFC 1179), each connection on one of a few
// long-lived threads.
//
// Every connection's peer is checked against the service's host rules
// ("h" + its numeric address) before anything is answered.  Control and
// data files are acknowledged only once they are on disk (file and folder
// synced); limits on silence, connections, sizes and free space end a
// connection with a negative answer and remove its partial file.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shell/listen_rtns.h"
#include "services/lpd_spawn.h"

namespace tessara::services {

// One print line of a control file.
struct dcr {
  char letter = 0;
  std::string file_name;    // the data file it prints
  std::string unlink_name;  // U
  std::string source_name;  // N, made safe
};

// What one connection may take.  Read from the service's section: keys
// ReceiveTimeout (seconds), MinReceiveRate (bytes a second), MaxConnections,
// MaxHostConnections (from one address), MaxJobSize and MinFreeSpace
// (megabytes).
struct lpd_limits {
  int timeout_ms = 60000;
  int max_connections = 64;
  int max_host_connections = 8;  // from one address (MaxHostConnections)
  // Connections past those served that wait for their turn, each with a
  // thread: four times MaxConnections, fewer when the descriptor limit is
  // lower (see LpdFitDescriptors).
  int most_waiting = 256;
  // Bytes a second a connection must average once it has lasted the
  // silence time-out, counting only the time spent waiting for the client
  // (MinReceiveRate; 0: none).
  long long min_rate = 256;
  long long max_data_bytes = 1024LL << 20;
  long long min_free_bytes = 64LL << 20;
  std::size_t max_control_bytes = 1 << 20;
  // Jobs whose programs run at once (MaxJobs, see ServiceMaxJobs); one
  // client's, at most ClientJobShare of them.
  int max_jobs = 1;
};
lpd_limits LpdLimitsFromService();
lpd_limits LpdLimitsOf(const std::string& service);
// The descriptors the server needs for its connections, served and waiting,
// with room for what it holds beside them.
long LpdDescriptorsWanted(const lpd_limits& limits);
// Raises the descriptor limit toward what the limits need; when it stays
// lower, fewer connections wait for their turn (logged).
void LpdFitDescriptors(lpd_limits& limits);

// The service's access rules for a key ("h" + address or "u" + user): no
// rules allow; else the last matching item decides.  A host no item matches
// is denied; a user is judged by the "u" items alone, and allowed when none
// matches.
bool LpdCheckAccess(std::string_view key, std::string_view rules);
// A client's source name (N line) as a safe file name.
std::string SanitizeLpdFileName(std::string_view text);
// The name a file a service keeps for its user gets from its client's name
// (a captured LPD file, an FTP upload): the name itself, or "_" + name +
// "_" for a name the output gate's rule refuses (a hidden name such as
// ".forward", one of the services' work names) or an engine file's name,
// so that it is visible and never one of the engine's.
std::string VisibleClientName(const std::string& name);
// Control and data file names are used as file names: one without "/",
// "..", control characters or NUL, and not empty.
bool LpdFileNameAcceptable(std::string_view name);
// The control file's lines into the job fields and its print lines.
void ParseLpdControlFile(std::string_view text, jcr& job, std::vector<dcr>& entries);

// Opens the listening socket on the service's port (515 when below 1) and
// address (loopback unless ListenAddress says otherwise).
bool LpdSocketInit();
// Accepts connections until `stop` is set, each served on a thread of its
// own; `capture` set takes the next connection as a capture (files kept
// under the names the client sent, nothing printed) and is cleared.
// `interactive` set makes the next connection's jobs interactive and is
// cleared.  While `paused` is set no connection is served: each waits,
// untaken, until it is cleared.
void LpdServe(const std::atomic<bool>& stop, std::atomic<bool>& capture, std::atomic<bool>* interactive = nullptr,
              const std::atomic<bool>* paused = nullptr);
// Serves one accepted connection on the calling thread and closes it: the
// peer's access check, then one request (job, queue state or removal).
// With a turn, the connection shares its place among those served (see
// receiver_share).
// With `place`, the connection gives its place among those taken up once
// a job of it is acknowledged, so that a client's connections whose jobs
// are still being handed on never count against it; it takes one again,
// as a new connection would, only when its client goes on with more.
struct lpd_place {
  std::function<void()> leave;
  std::function<bool()> come_back;  // false: none came, refused
};
void LpdServeConnection(int fd, bool interactive, bool capture, const lpd_limits& limits,
                        shell::receiver_share::turn* turn = nullptr, const lpd_place* place = nullptr);
// Prints the jobs a server before this one took and stored but did not
// finish; the number of them.
int LpdResumeStoredJobs(const std::atomic<bool>* stop = nullptr);
void LpdCloseSocket();

}  // namespace tessara::services

// The long-running modes of the engine and the socket hand-over: each
// receives or finds its inputs through the ground's helpers (listen_rtns,
// despool_rtns) and prints each one through the ordinary run.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine/languages/pcl/pcl_converter.h"
#include "engine/run/job_run.h"
#include "engine/shell/config.h"
#include "engine/shell/despool_rtns.h"
#include "engine/shell/event_log.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/job_params.h"
#include "engine/shell/listen_rtns.h"
#include "engine/shell/received_jobs.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/snmp_agent.h"
#include "engine/shell/variables.h"

namespace tessara::shell {

namespace {

// The listener: connections are taken on this thread and each received on
// a thread of its own (a silent client holds only its own); the received
// jobs are printed one at a time, in the order they were complete, each in
// a process of its own, while the next ones are received.
class listen_service {
 public:
  listen_service(run_context& ctx, int listener, std::string print_tos)
      : ctx_(ctx), listener_(listener), print_tos_(std::move(print_tos)), rules_(CurrentService.Rules),
        timeout_s_(CurrentService.ReceiveTimeout), retain_(CurrentService.RetainTempFiles) {}

  [[noreturn]] void run() {
    for (;;) {
      pollfd p{listener_, POLLIN, 0};
      const bool busy = receivers_.load() >= kMostReceivers;
      // While a job prints or waits, its end is looked for often.
      const int wait_ms = printing_ > 0 || has_ready() ? 2 : 100;
      if (::poll(&p, busy ? 0 : 1, wait_ms) > 0 && !busy) take_client();
      print_next();
    }
  }

 private:
  static constexpr int kMostReceivers = 256;

  void take_client() {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;  // a client gone before it was taken
    WriteLog(std::string(38, '-'));
    const std::string peer = PeerAddress(client);
    WriteLog("Received request from " + peer);
    if (!CheckHostRules("u" + peer, rules_)) {
      WriteLog("Host access denied by Rules");
      ::close(client);
      return;
    }
    ++receivers_;
    std::thread([this, client] {
      std::string work = ReceiveListenJob(client, TempFolder, timeout_s_);  // closes the connection
      std::lock_guard guard(lock_);
      if (!work.empty()) ready_.push_back(std::move(work));  // a failed receipt is logged
      --receivers_;
    }).detach();
  }

  bool has_ready() {
    std::lock_guard guard(lock_);
    return !ready_.empty();
  }

  void print_next() {
    if (printing_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(printing_, &status, WNOHANG);
      if (r == 0) return;
      if (r == printing_) FinishReceivedJob(printing_work_, status, retain_);
      printing_ = -1;
      set_exit_code(exit_done);
    }
    std::string work;
    {
      std::lock_guard guard(lock_);
      if (ready_.empty()) return;
      work = std::move(ready_.front());
      ready_.pop_front();
    }
    printing_work_ = work;
    printing_ = StartReceivedJob(work, print_tos_, [this] { return RunJobs(ctx_); });
    if (printing_ < 0) KeepFailedJob(work, "not started");
  }

  run_context& ctx_;
  const int listener_;
  const std::string print_tos_, rules_;
  const int timeout_s_;
  const bool retain_;
  std::atomic<int> receivers_{0};
  std::mutex lock_;
  std::deque<std::string> ready_;  // received work files, in the order they were complete
  pid_t printing_ = -1;
  std::string printing_work_;
};

}  // namespace

void RunListenMode(run_context& ctx) {
  const int port = CurrentService.Port;
  int listener = StartListenSocket(port, CurrentService.ListenAddress);
  if (listener < 0) {
    std::string text = "Listen failed for port " + std::to_string(port) + ", check to see if port is already in use";
    WriteLog(text);
    set_exit_code(exit_listen_failed);
    LogJobResult("Listen failed to initialize on port " + std::to_string(port), false);
    return;
  }
  if (CurrentService.SnmpPort > 0) StartSnmpAgent(CurrentService.SnmpPort, CurrentService.ListenAddress);
  listen_service(ctx, listener, PrintToNames).run();
}

namespace {

// A copy of a job's connection that PCL status read-back answers go to
// while the job prints; closed, and the answers going nowhere, afterwards.
class status_reply_channel {
 public:
  explicit status_reply_channel(int connection) : fd_(::fcntl(connection, F_DUPFD_CLOEXEC, 3)) {
    pcl::SetPclStatusReply(fd_);
  }
  ~status_reply_channel() {
    pcl::SetPclStatusReply(-1);
    if (fd_ >= 0) ::close(fd_);
  }
  status_reply_channel(const status_reply_channel&) = delete;
  status_reply_channel& operator=(const status_reply_channel&) = delete;

 private:
  int fd_;
};

}  // namespace

void RunSocketHandOver(run_context& ctx) {
  const int fd = CurrentService.ReadSocket;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd <= 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    WriteLog("Receive source from socket " + std::to_string(fd) + " failed");
    LogJobResult("Listen read-socket failed to initialize", false);
    set_exit_code(exit_socket_hand_over_failed);
    return;
  }
  WriteLog("Debug: Receive source is from Socket " + std::to_string(fd));
  CurrentService.ReadSocket = 0;
  // The connection is two-way: a copy stays open, after the job is read to
  // its end, for the answers the job's status inquiries get.
  const status_reply_channel reply(fd);
  std::string work = ReceiveListenJob(fd, TempFolder, CurrentService.ReceiveTimeout);
  if (work.empty()) {
    set_exit_code(exit_listen_failed);
    return;
  }
  FileNamesEx = work;
  CommandParameters.from_outside = true;
  // A job that fails keeps its bytes in the failed folder.
  if (!RunJobs(ctx)) {
    KeepFailedJob(work, "exit code " + std::to_string(current_exit_code()));
    return;
  }
  ::unlink(work.c_str());
}

void RunDespoolMode(run_context& ctx) {
  const std::string watch = FileNames;
  const std::string folder = DespoolWorkFolder(CurrentService.WorkDirectory, watch);
  const auto interval = std::chrono::milliseconds(CurrentService.ListenInterval > 0 ? CurrentService.ListenInterval * 1000 : 1000);
  const std::string print_tos = PrintToNames;
  // A file is taken once its size and time are the same on two polls in a
  // row: its writer has stopped.
  std::map<std::string, file_look> seen;
  std::set<std::string> told;  // links already said, once each
  for (;;) {
    std::map<std::string, file_look> now;
    for (const std::string& link : ListDespoolLinks(watch))
      if (told.insert(link).second) WriteLog("Despool: " + link + " is a link, not a dropped file; left alone");
    for (const std::string& name : ListDespoolFiles(watch)) {
      file_look look = LookAtFile(name);
      now[name] = look;
      auto before = seen.find(name);
      if (before == seen.end() || !(before->second == look)) continue;
      // Its writer paused but still has it open: the rest is to come.
      if (FileStillBeingWritten(name)) continue;
      std::string copy = CaptureDespoolFile(name, folder);
      now.erase(name);
      if (copy.empty()) continue;
      WriteLog("Processing temp file " + copy);
      if (!DespoolCheckRules(copy, look.size, CurrentService.Rules)) {
        WriteLog("Despool filename " + copy + ", access denied by Rules");
        ::unlink(copy.c_str());
        break;
      }
      // Printed in a process of its own, from the service's settings; a
      // job that fails keeps its copy in the failed folder.
      PrintReceivedJob(copy, print_tos, CurrentService.RetainTempFiles, [&ctx] { return RunJobs(ctx); });
      WriteLog("Debug: Spawned process complete, " + copy);
      set_exit_code(exit_done);
    }
    seen.swap(now);
    std::this_thread::sleep_for(interval);
  }
}

void RunWaitForFileMode(run_context& ctx) {
  // Polled at the service's interval (60 seconds when it names none); the
  // first look is at once.  Ends after the first run, or with the process.
  const int seconds = CurrentService.ListenInterval > 0 ? CurrentService.ListenInterval : 60;
  for (;;) {
    std::string found = ExpandFileList(FileNames);
    bool writing = false;
    for (const std::string& name : split_lines(found)) writing = writing || FileStillBeingWritten(name);
    if (writing) {
      // Its writer still has it open: taken once the writer is done.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (!found.empty()) {
      FileNamesEx = found;
      MakePdfPrintToNames();
      bool ok = RunJobs(ctx);
      // A failed run keeps the exit code that names its failure, and its
      // console does not end with "Done".
      if (ok) set_exit_code(exit_done);
      if (current_exit_code() == exit_done) WriteLog("Done - WaitFor");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
}

}  // namespace tessara::shell

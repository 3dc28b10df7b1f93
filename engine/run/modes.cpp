// The long-running modes of the engine and the socket hand-over: each
// receives or finds its inputs through the ground's helpers (listen_rtns,
// despool_rtns) and prints each one through the ordinary run.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "engine/run/job_run.h"
#include "engine/shell/config.h"
#include "engine/shell/despool_rtns.h"
#include "engine/shell/event_log.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/job_params.h"
#include "engine/shell/listen_rtns.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/snmp_agent.h"
#include "engine/shell/variables.h"

namespace tessara::shell {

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
  const std::string print_tos = PrintToNames;
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;  // a client gone before it was taken
    WriteLog(std::string(38, '-'));
    std::string peer = PeerAddress(client);
    WriteLog("Received request from " + peer);
    if (!CheckHostRules("u" + peer, CurrentService.Rules)) {
      WriteLog("Host access denied by Rules");
      ::close(client);
      continue;
    }
    std::string work = ReceiveListenJob(client, TempFolder);
    if (work.empty()) continue;  // logged; the listener goes on
    // One connection is one job through the ordinary run, its own output
    // name made unique under the service's collision policy.
    const ProfileRecord saved_profile = CurrentProfile;
    CurrentProfile.profile.listen = false;
    FileNamesEx = work;
    PrintToNames = print_tos;
    CommandParameters.from_outside = true;
    RunJobs(ctx);
    CurrentProfile = saved_profile;
    ::unlink(work.c_str());
    set_exit_code(exit_done);
  }
}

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
  std::string work = ReceiveListenJob(fd, TempFolder);
  if (work.empty()) {
    set_exit_code(exit_listen_failed);
    return;
  }
  FileNamesEx = work;
  CommandParameters.from_outside = true;
  RunJobs(ctx);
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
  for (;;) {
    std::map<std::string, file_look> now;
    for (const std::string& name : ListDespoolFiles(watch)) {
      file_look look = LookAtFile(name);
      now[name] = look;
      auto before = seen.find(name);
      if (before == seen.end() || !(before->second == look)) continue;
      std::string copy = CaptureDespoolFile(name, folder);
      now.erase(name);
      if (copy.empty()) continue;
      WriteLog("Processing temp file " + copy);
      if (!DespoolCheckRules(copy, look.size, CurrentService.Rules)) {
        WriteLog("Despool filename " + copy + ", access denied by Rules");
        ::unlink(copy.c_str());
        break;
      }
      FileNamesEx = copy;
      PrintToNames = print_tos;
      CommandParameters.from_outside = true;
      RunJobs(ctx);
      WriteLog("Debug: Spawned process complete, " + copy);
      if (!CurrentService.RetainTempFiles) ::unlink(copy.c_str());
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

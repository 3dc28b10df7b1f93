// The LPD feeder program's start checks, its run and its end.
#include "services/ztlpd.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string_view>

#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "services/lpd_queues.h"
#include "services/lpd_server.h"

namespace tessara::services {

using namespace shell;

namespace {

// Set by the SIGTERM and SIGINT handler and handed to LpdServe; atomic, so a write from the
// handler is seen by the serving code.
std::atomic<bool> g_stop{false};
// Set by SIGUSR1; the help text says it captures the next connection's files.
std::atomic<bool> g_capture{false};

// Each handler only stores a flag, which is all a handler may safely do here.
extern "C" void on_stop(int) { g_stop = true; }
extern "C" void on_capture(int) { g_capture = true; }

// The console shows what the window's message list would: debug lines only
// with the debug setting on.
void show(const std::string& text) {
  if (ProgramDefaults.general.quiet) return;
  // Lowered first, so "Debug: " in any case and anywhere in the line counts as a debug line.
  if (!ProgramDefaults.general.debug && to_lower(text).find("debug: ") != std::string::npos) return;
  write_all(STDERR_FILENO, text + "\n");
}

constexpr std::string_view kUsage = "Format is ZTLPD /service=<servicename>";

// A message the window would have shown in a box: logged, and on the
// console unless quiet.
int refuse(const std::string& text, int code) {
  // It only logs; the code goes back as the program's exit code.
  WriteLog(text);
  return code;
}

}  // namespace

int ztlpd_main(int argc, const char* const* argv) {
  // The scan stops at "--", so a later "--help" is left for the command line parser.
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      write_all(STDOUT_FILENO, "ztlpd: the LPD print server for one service of ztservices.ini\n" + std::string(kUsage) +
                                   "\nSIGTERM ends it; SIGUSR1 captures the next connection's files.\n");
      return feeder_done;
    }
    if (std::string_view(argv[i]) == "--version") {
      write_all(STDOUT_FILENO, "ztlpd (Tessara) " + GetFileVersionText() + "\n");
      return feeder_done;
    }
  }
  // With SIGPIPE ignored, writing to a client that has hung up fails with EPIPE instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  // sa_flags stays zero (no SA_RESTART), so a blocking call interrupted by these signals fails
  // with EINTR instead of waiting on.
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  // The same settings are reused for SIGUSR1, with only the handler changed.
  sa.sa_handler = on_capture;
  ::sigaction(SIGUSR1, &sa, nullptr);

  SetProgramArguments(argc, argv);
  LogHeaderVersion = "Tessara version 3";
  LogHeaderNotice = "Tessara LPD server";
  program_info().short_name = "ZtLpd";
  program_info().title = "ZtLpd";
  SetLogDisplayHook(show);
  LoadConfiguration();
  ResetProfile();
  ClearServiceRecord();
  if (is_file(MasterProfileFile)) LoadProfile(MasterProfileFile, false);

  WriteLog("Services file is: " + ServicesFile);
  std::string convert;
  // An old ztlpd.ini is converted only when no services file exists yet.
  if (!is_file(ServicesFile) && is_file(ProgramFolder + "ztlpd.ini")) convert = ProgramFolder + "ztlpd.ini";

  const bool have_params = !ProgramArguments().empty();
  if (have_params || !convert.empty()) {
    ResetCommandLineState();
    // A parse failure is tolerated while a conversion is pending.
    if (!ParseCommandLine() && convert.empty()) {
      WriteLog("Bad command-line parameters");
      return refuse("Bad command-line parameter: " + program_info().command_line, feeder_bad_command_line);
    }
  } else if (!ReadServiceRecord("ConvertedService")) {
    return refuse("Service type not found. " + std::string(kUsage), feeder_not_started);
  }
  // When conversion is pending and no service was named, the converted record is read in its
  // place.
  if (CurrentService.Name.empty() && !convert.empty()) {
    ConvertOldLpdIni(convert);
    ReadServiceRecord("ConvertedService");
  }
  if (CurrentService.Name.empty())
    return refuse("Service type not found. " + std::string(kUsage), feeder_not_started);
  const std::string name = CurrentService.Name;
  if (CurrentService.Type != service_lpd) return refuse("Service type is not LPD for service " + name, feeder_not_started);
  if (CurrentService.Queues.empty()) return refuse("LPD service queues are missing", feeder_not_started);

  WriteLog("Running service " + name + " watching on queues  " + CurrentService.Queues);
  // Without the socket nothing is served, and the run ends as not started.
  if (!LpdSocketInit()) {
    WriteLog("Could not initialize Lpd service");
    return refuse("Could not initialize LPD service " + name, feeder_not_started);
  }
  // This blocks until the stop flag ends serving; the socket is closed only after it returns.
  LpdServe(g_stop, g_capture);
  WriteLog("Done");
  LpdCloseSocket();
  return feeder_done;
}

}  // namespace tessara::services

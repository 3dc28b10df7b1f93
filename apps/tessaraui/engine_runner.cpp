#include "apps/tessaraui/engine_runner.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/settings.h"
#include "engine/shell/settings_writer.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

extern char** environ;

namespace tessara::ui {

using namespace tessara::shell;

RunTexts PerRun;
int InteractiveLevel = 0;

namespace {

std::function<void()> g_pump;
std::function<void(bool)> g_run_state;
std::function<void(const std::string&, const std::string&)> g_message;
bool g_running = false;

// Marks a run as going for its lifetime, and clears the per-run texts at
// its end whatever happens.
class run_scope {
 public:
  run_scope() {
    g_running = true;
    if (g_run_state) g_run_state(true);
  }
  ~run_scope() {
    PerRun = RunTexts{};
    g_running = false;
    if (g_run_state) g_run_state(false);
  }
};

std::vector<std::string> non_empty_lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : split_lines(text))
    if (!line.empty()) out.push_back(std::move(line));
  return out;
}

}  // namespace

std::string EnginePath() { return EngineProgramBeside(); }

std::vector<std::string> EngineArguments(const std::string& files, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"-profile=" + JobProfileFile};
  // An empty line names no file: no argument for it.  A name that begins
  // with "-" (but "-", the standard input) would read as a switch.
  for (auto& f : non_empty_lines(files)) args.push_back(f.size() > 1 && f[0] == '-' ? "./" + f : std::move(f));
  if (InteractiveLevel > 0) args.emplace_back("-interactive=off");
  if (CurrentProfile.print.printtofile) {
    const auto names = non_empty_lines(PerRun.print_to_names);
    if (names.empty()) args.emplace_back("-f");
    for (const auto& n : names) args.push_back("-f" + n);
  }
  const auto attachments = split_lines(PerRun.attachments);
  if (!attachments.empty() && !attachments.front().empty())
    for (const auto& a : non_empty_lines(PerRun.attachments)) args.push_back("-a" + a);
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

bool RunEngineJob(const std::string& files, const std::vector<std::string>& extra) {
  if (g_running) {
    WriteLog("Tessara is still running; the new run was not started");
    PerRun = RunTexts{};
    return false;
  }
  run_scope scope;
  SaveSettingsOrSay();
  if (!SaveProfile(JobProfileFile)) {
    WriteLog("Job profile not saved: " + SettingsWriteError());
    return false;
  }
  const std::string program = EnginePath();
  const std::vector<std::string> args = EngineArguments(files, extra);
  const std::string command_line = MaskedCommandLine(program, args);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    std::string file_part;
    for (const auto& f : non_empty_lines(files)) file_part += (file_part.empty() ? "" : " ") + f;
    WriteLog("Tessara failed to start: " + command_line + "  Files: " + file_part);
    return false;
  }
  WriteLog("Debug: Tessara started the command line: " + command_line);
  int status = 0;
  for (;;) {
    if (g_pump) g_pump();
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return true;  // the exit code cannot be read
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFSIGNALED(status)) {
    WriteLog("Tessara was ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")");
    return false;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  if (code == 0) return true;
  EngineExitText(code);
  return false;
}

void EngineExitText(int code) {
  const std::string_view text = engine_exit_text(code);
  if (text.empty()) return;
  WriteLog("Tessara returned an error: " + std::string(text));
  if (!ProgramDefaults.general.quiet) ShowMessage("Error: " + std::string(text));
}

bool EngineRunning() { return g_running; }
void SetRunPump(std::function<void()> pump) { g_pump = std::move(pump); }
void SetRunStateHook(std::function<void(bool)> hook) { g_run_state = std::move(hook); }

void SetMessageHook(std::function<void(const std::string&, const std::string&)> hook) { g_message = std::move(hook); }

bool SaveSettingsOrSay() {
  if (WriteSettingsIni()) return true;
  const std::string text = "Settings not saved: " + SettingsWriteError();
  WriteLog(text);
  if (!ProgramDefaults.general.quiet) ShowMessage(text);
  return false;
}

void ShowMessage(const std::string& text, const std::string& caption) {
  if (g_message)
    g_message(text, caption);
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace tessara::ui

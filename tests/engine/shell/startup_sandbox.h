// A private home for engine runs: HOME, XDG_CONFIG_HOME and TMPDIR point into
// a temporary folder, no display, so no test reads or writes the real user's
// settings and no dialog path is taken.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace tessara::test {

class EngineSandbox {
 public:
  EngineSandbox() {
    fs::create_directories(config_dir());
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(dir_.path() / "work");
    fs::create_directories(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  const fs::path& root() const { return dir_.path(); }
  fs::path config_dir() const { return dir_.path() / "config" / "tessara"; }
  fs::path work() const { return dir_.path() / "work"; }
  fs::path operator/(const std::string& name) const { return dir_.path() / name; }

  // The settings file the engine finds first.
  void write_settings(const std::string& ini) const { write_file(config_dir() / "tessara.ini", ini); }
  void write_services(const std::string& ini) const {
    write_file(config_dir() / "ztservices.ini", ini);
  }

  ProcessOptions options() const {
    ProcessOptions o;
    o.cwd = work();
    o.env = {{"HOME", dir_.path().string()},
             {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
             {"XDG_STATE_HOME", (dir_.path() / ".local" / "state").string()},
             {"TMPDIR", (dir_.path() / "tmp").string()},
             {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
             {"LC_ALL", "C.UTF-8"}};
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_DOCUMENTS_DIR"};
    return o;
  }

  ProcessResult run(const std::vector<std::string>& args) const { return run_tessara(args, options()); }

  // Points this process's own environment here (in-process tests) until the
  // sandbox goes away.
  void enter() {
    for (const auto& [k, v] : options().env) save_and_set(k, v.c_str());
    for (const auto& k : options().unset_env) save_and_set(k, nullptr);
    if (saved_cwd_.empty()) saved_cwd_ = fs::current_path();
    fs::current_path(work());
  }
  ~EngineSandbox() {
    std::error_code ec;
    if (!saved_cwd_.empty()) fs::current_path(saved_cwd_, ec);
    for (const auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }
  EngineSandbox(const EngineSandbox&) = delete;
  EngineSandbox& operator=(const EngineSandbox&) = delete;

 private:
  void save_and_set(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }

  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
  fs::path saved_cwd_;
};

// The lines of a text, without their CR/LF ends.
inline std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

inline bool contains_line(const std::string& text, const std::string& line) {
  for (const auto& l : text_lines(text))
    if (l == line) return true;
  return false;
}

// A program started in the sandbox's work folder with its environment, its
// standard error in work/stderr.txt; stopped (SIGTERM) when the test is
// done with it.
class SandboxProcess {
 public:
  SandboxProcess(const EngineSandbox& sb, std::vector<std::string> args) {
    // The sandbox's own values replace the inherited ones (the first of
    // two is the one a program reads): the real HOME never shows through.
    const ProcessOptions o = sb.options();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::string key = kv.substr(0, kv.find('='));
      if (!o.env.count(key) && std::find(o.unset_env.begin(), o.unset_env.end(), key) == o.unset_env.end())
        env.push_back(kv);
    }
    for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, sb.work().c_str());
    posix_spawn_file_actions_addopen(&fa, 2, (sb.work() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  ~SandboxProcess() { stop(); }
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;
  // The exit status (as waitpid gives it).
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Sends SIGTERM and waits at most `ms` for the end: false (and the
  // process killed) when it did not end in time.
  bool stop_within(int ms, int& status) {
    if (pid_ <= 0) {
      status = status_;
      return true;
    }
    ::kill(pid_, SIGTERM);
    if (ends_within(ms, status)) return true;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    status = status_;
    return false;
  }
  // Waits at most `ms` for the process to end by itself (no signal sent).
  bool ends_within(int ms, int& status) {
    for (int waited = 0; pid_ > 0 && waited < ms; waited += 10) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
      else ::usleep(10000);
    }
    status = status_;
    return pid_ <= 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace tessara::test

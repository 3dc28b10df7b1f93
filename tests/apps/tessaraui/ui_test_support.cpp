#include "tests/apps/tessaraui/ui_test_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tessara::ui::testing {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string ini_value(const fs::path& file, const std::string& section, const std::string& key) {
  std::istringstream in(test::read_file(file));
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      current = line;
      continue;
    }
    if (current == "[" + section + "]" && line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "<none>";
}

UiInstall::UiInstall() {
  fs::create_directories(bin());
  fs::create_directories(config());
  fs::create_directories(out());
  fs::create_directories(root() / "tmp");
  fs::create_directories(root() / "home" / "Documents");
  fs::copy_file(test::bin_dir() / "tessaraui", bin() / "tessaraui");
  // Each run appends its arguments, one a line, and a "--" line.
  test::write_file(bin() / "enginestub",
                   "#!/bin/sh\n"
                   "dir=$(dirname \"$0\")\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$dir/args\"\n"
                   "echo -- >> \"$dir/args\"\n"
                   "code=$(cat \"$dir/exitcode\" 2>/dev/null || echo 0)\n"
                   "if [ \"$code\" -lt 0 ]; then kill -9 $$; fi\n"
                   "exit $code\n");
  fs::permissions(bin() / "enginestub", fs::perms::owner_all);
  settings("");
}

void UiInstall::settings(const std::string& extra) const {
  test::write_file(config() / "tessara.ini",
                   "[General]\nlogging=1\nlogname=" + (root() / "tessara.log").string() +
                       "\ndefaultoutputdir=" + out().string() + "\n" + extra +
                       "\n[Externals]\nobjtessara=" + (bin() / "enginestub").string() + "\n");
}

test::ProcessResult UiInstall::run(const std::vector<std::string>& args, const std::string& display,
                                   const std::string& script) const {
  std::vector<std::string> argv{(bin() / "tessaraui").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ProcessOptions opt;
  opt.cwd = root();
  opt.env["HOME"] = (root() / "home").string();
  opt.env["XDG_CONFIG_HOME"] = (root() / "home" / ".config").string();
  opt.env["XDG_DATA_HOME"] = data_home().string();
  opt.env["XDG_STATE_HOME"] = (root() / "home" / ".local" / "state").string();
  opt.env["TMPDIR"] = (root() / "tmp").string();
  for (const auto& [name, value] : env) opt.env[name] = value;
  opt.unset_env = {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "PRINTER", "LPDEST", "TESSARA_GUI_SCRIPT"};
  if (display.empty()) {
    opt.unset_env.push_back("DISPLAY");
  } else {
    opt.env["DISPLAY"] = display;
    fs::create_directories(root() / "run");
    fs::permissions(root() / "run", fs::perms::owner_all);
    opt.env["XDG_RUNTIME_DIR"] = (root() / "run").string();
  }
  if (!script.empty()) opt.env["TESSARA_GUI_SCRIPT"] = script;
  opt.timeout_ms = 60000;
  return test::run_process(argv, opt);
}

test::ProcessResult UiInstall::run_script(const std::string& display, const std::string& script,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& slips) const {
  auto r = run(args, display, script);
  EXPECT_FALSE(r.timed_out) << r.err;
  for (const std::string& slip : slips) EXPECT_FALSE(contains(r.err, slip)) << slip << "\n" << r.err;
  return r;
}

std::vector<std::vector<std::string>> UiInstall::engine_runs() const {
  std::vector<std::vector<std::string>> runs;
  if (!fs::exists(bin() / "args")) return runs;
  std::istringstream in(test::read_file(bin() / "args"));
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      runs.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return runs;
}

void UiInstall::stub_exit(int code) const { test::write_file(bin() / "exitcode", std::to_string(code) + "\n"); }

std::string UiInstall::log() const {
  return fs::exists(root() / "tessara.log") ? test::read_file(root() / "tessara.log") : std::string();
}

}  // namespace tessara::ui::testing

// Arguments of a desktop entry's Exec key, read back the way desktops read
// them: by the Desktop Entry Specification's two levels, and by GLib's
// launcher (gio) running a program that records what it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/shell/file_types.h"
#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

using shell::DesktopExecQuoted;

// The first level: the value of a key of type string.  Only "\s", "\n",
// "\t", "\r" and "\\" are escapes; anything else after a backslash is not
// a valid value.
std::optional<std::string> unescape_string(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// The second level: arguments split at blanks; a quoted argument ends at
// its closing quote, and in it only `"`, "`", "$" and "\" follow a
// backslash.  "%%" is a percent sign; any other field code is not expected.
std::optional<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (exec[i] == '"') {
      for (++i;; ++i) {
        if (i == exec.size()) return std::nullopt;  // no closing quote
        if (exec[i] == '"') break;
        if (exec[i] == '\\') {
          if (++i == exec.size() || std::string_view("\"`$\\").find(exec[i]) == std::string_view::npos) return std::nullopt;
        }
        arg += exec[i];
      }
      ++i;
      if (i < exec.size() && exec[i] != ' ') return std::nullopt;
    } else {
      while (i < exec.size() && exec[i] != ' ') arg += exec[i++];
    }
    std::string plain;
    for (size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] != '%') {
        plain += arg[k];
        continue;
      }
      if (k + 1 == arg.size() || arg[k + 1] != '%') return std::nullopt;
      plain += '%';
      ++k;
    }
    args.push_back(plain);
  }
  return args;
}

std::optional<std::vector<std::string>> read_exec(std::string_view value) {
  auto exec = unescape_string(value);
  if (!exec) return std::nullopt;
  return split_exec(*exec);
}

const std::vector<std::string>& awkward_paths() {
  static const std::vector<std::string> paths = {
      "/opt/my programs/tessara",
      "/tmp/say \"hi\"/x.prn",
      "C:\\odd\\folder\\",
      "/srv/$HOME/${x}",
      "/a/`id`/b",
      "/tmp/all of \"them\" \\ $PATH `date` \\\\ 100% %f",
      "-profile=line\nend\ttab\rreturn",
      "\\",
  };
  return paths;
}

TEST(DesktopExec, QuotedArgumentsReadBackWhole) {
  for (const std::string& path : awkward_paths()) {
    SCOPED_TRACE(path);
    const std::string value = DesktopExecQuoted("/usr/bin/tessara") + " " + DesktopExecQuoted(path);
    // One line in the file, whatever the path holds.
    EXPECT_EQ(value.find_first_of("\n\r"), std::string::npos) << value;
    const auto args = read_exec(value);
    ASSERT_TRUE(args) << value;
    EXPECT_EQ(*args, (std::vector<std::string>{"/usr/bin/tessara", path})) << value;
  }
  // The two levels seen on one argument: a quoted "$" is "\\$", a backslash
  // four of them.
  EXPECT_EQ(DesktopExecQuoted("a$b\\c"), "\"a\\\\$b\\\\\\\\c\"");
  EXPECT_EQ(read_exec(DesktopExecQuoted("plain")), (std::vector<std::string>{"plain"}));
}

TEST(DesktopExec, GioLaunchesWithTheArgumentsWhole) {
  if (!have_program("gio")) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  TempDir dir;
  const fs::path out = dir / "args";
  // The recorded program itself lives under an awkward name too.
  const fs::path program = dir / "rec $1 \"q\" `x`\\.sh";
  write_file(program, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" + out.string() + ".tmp\"\nmv \"" + out.string() + ".tmp\" \"" +
                          out.string() + "\"\n");
  ::chmod(program.c_str(), 0755);
  std::string value = DesktopExecQuoted(program.string());
  for (const std::string& path : awkward_paths()) value += " " + DesktopExecQuoted(path);
  const fs::path entry = dir / "awkward.desktop";
  write_file(entry, "[Desktop Entry]\nType=Application\nName=Awkward\nExec=" + value + "\n");

  ProcessOptions o;
  o.unset_env = {"DBUS_SESSION_BUS_ADDRESS"};
  o.timeout_ms = 20000;
  const ProcessResult r = run_process({"gio", "launch", entry.string()}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // gio starts the program and does not wait for it.
  for (int i = 0; i < 400 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string recorded = read_file(out);
  std::vector<std::string> args;
  for (size_t pos = 0; pos < recorded.size();) {
    const size_t end = recorded.find('\0', pos);
    args.push_back(recorded.substr(pos, end - pos));
    pos = end + 1;
  }
  EXPECT_EQ(args, awkward_paths());
}

}  // namespace
}  // namespace tessara::test

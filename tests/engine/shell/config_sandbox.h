// A private set of folders for configuration tests: HOME, XDG_CONFIG_HOME and
// TMPDIR point into a fresh temporary folder, the current folder is moved
// there, and the shell's folders are computed anew.  Everything is put back
// when the sandbox ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "tests/support/test_support.h"

namespace tessara::shell::testing {

class ConfigSandbox {
 public:
  ConfigSandbox() {
    namespace fs = std::filesystem;
    old_cwd_ = fs::current_path();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "TMPDIR"}) {
      const char* v = std::getenv(name);
      old_env_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    fs::create_directories(root() / "home" / "Documents");
    fs::create_directories(root() / "cwd");
    fs::create_directories(root() / "tmp");
    ::setenv("HOME", (root() / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root() / "home" / ".config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root() / "home" / ".local" / "state").c_str(), 1);
    ::setenv("TMPDIR", (root() / "tmp").c_str(), 1);
    fs::current_path(root() / "cwd");
    LoadConfiguration();
    // The machine's all-users folder stays out of the tests.
    CommonDataFolder.clear();
    FolderReadOnly.common_data = true;
  }
  ~ConfigSandbox() {
    std::filesystem::current_path(old_cwd_);
    for (const auto& [name, value] : old_env_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    ReadIniTable("", SettingsTable(), false);
    ReadIniTable("", ProfileTable(), false);
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path cwd() const { return root() / "cwd"; }

 private:
  test::TempDir dir_;
  std::filesystem::path old_cwd_;
  std::map<std::string, std::optional<std::string>> old_env_;
};

}  // namespace tessara::shell::testing

// A private installation of the configuration program for tests: a copy of
// tessaraui in a folder of its own (blank in its name) beside an engine stub
// that records the arguments of every run, private settings, data and
// temporary folders, and the shared log in the test folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tessara::ui::testing {

namespace fs = std::filesystem;

// What a scripted run says when a step of its script could not be taken.
inline const std::vector<std::string> kScriptSlips = {"GUI: no control", "GUI: no entry", "is not available"};

class UiInstall {
 public:
  UiInstall();
  // Runs tessaraui with the arguments (no display unless `display` is set).
  test::ProcessResult run(const std::vector<std::string>& args, const std::string& display = {},
                          const std::string& script = {}) const;
  // Runs it on the display with the script (and the arguments) and checks
  // that the script ran whole: in time, and none of the slips on standard
  // error (by default: a control or entry not found, an action or anything
  // else said not to be available).
  test::ProcessResult run_script(const std::string& display, const std::string& script,
                                 const std::vector<std::string>& args = {},
                                 const std::vector<std::string>& slips = kScriptSlips) const;
  // The arguments of each engine run, in order.
  std::vector<std::vector<std::string>> engine_runs() const;
  // The engine stub ends with this code (or kills itself with a signal
  // when negative).
  void stub_exit(int code) const;
  std::string log() const;
  void settings(const std::string& extra) const;  // more lines for tessara.ini

  fs::path root() const { return dir_.path(); }
  fs::path bin() const { return dir_.path() / "my bin"; }
  fs::path config() const { return dir_.path() / "home" / ".config" / "tessara"; }
  fs::path data_home() const { return dir_.path() / "home" / ".local" / "share"; }
  fs::path out() const { return dir_.path() / "out"; }

  std::map<std::string, std::string> env;  // more for every run (a CUPS server)

 private:
  test::TempDir dir_;
};

bool contains(const std::string& text, const std::string& part);
// The value of one key of one section of an ini file ("<none>" when absent).
std::string ini_value(const fs::path& file, const std::string& section, const std::string& key);

}  // namespace tessara::ui::testing

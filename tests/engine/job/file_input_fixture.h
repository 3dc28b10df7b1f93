// A private home, temporary folder and working folder for runs of the
// engine over file inputs, with no display, no default printer and no CUPS.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace tessara::job {

class FileInputRun : public ::testing::Test {
 protected:
  FileInputRun() {
    namespace fs = test::fs;
    for (const char* sub : {"home/.config/tessara", "tmp", "cwd"}) fs::create_directories(dir_ / sub);
    opts_.cwd = dir_ / "cwd";
    opts_.env = {{"HOME", (dir_ / "home").string()},
                 {"XDG_CONFIG_HOME", (dir_ / "home/.config").string()},
                 {"TMPDIR", (dir_ / "tmp").string()},
                 {"CUPS_SERVER", (dir_ / "no-cupsd.sock").string()}};
    opts_.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "PRINTER", "LPDEST"};
  }
  // One input printed to a print-to name ("PDF://./o.pdf").
  test::ProcessResult run(const std::string& target, const test::fs::path& input) {
    return test::run_tessara({"/F" + target, input.string()}, opts_);
  }
  test::TempDir dir_;
  test::ProcessOptions opts_;
};

}  // namespace tessara::job

// A test class with a private cupsd shared by its suite: the suite's
// SetUpTestSuite starts it with the queues it needs (cups_.start({...})), and
// every test of the suite talks to that server.  Header only, so that only
// the printing tests, which link the printer layer, pull it in.
#pragma once

#include <gtest/gtest.h>

#include "platform/spool/cups_printer.h"
#include "tests/support/cups_fixture.h"

namespace tessara::test {

template <class Base = ::testing::Test>
class WithCupsQueues : public Base {
 protected:
  static void TearDownTestSuite() { cups_.stop(); }
  void SetUp() override {
    Base::SetUp();
    if (!cups_.skip.empty()) GTEST_SKIP() << cups_.skip;
    ASSERT_TRUE(cups_.failure.empty()) << cups_.failure;
    server_ = cups_.server.get();
    listener_ = cups_.listener.get();
    spool::set_server(server_->server());
  }
  // Runs of the engine against this server from private home, temporary
  // and working folders below `dir` (the working folder is dir/cwd), with
  // no display and no printer chosen by the environment.
  ProcessOptions engine_options(const TempDir& dir) const {
    for (const char* sub : {"home/.config/tessara", "tmp", "cwd"}) fs::create_directories(dir / sub);
    ProcessOptions opts;
    opts.cwd = dir / "cwd";
    opts.env = server_->env();
    opts.env["HOME"] = (dir / "home").string();
    opts.env["XDG_CONFIG_HOME"] = (dir / "home/.config").string();
    opts.env["TMPDIR"] = (dir / "tmp").string();
    opts.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "PRINTER", "LPDEST"};
    return opts;
  }
  static inline CupsSuite cups_;
  CupsServer* server_ = nullptr;
  CaptureListener* listener_ = nullptr;
};

// Engine runs against the suite's server: a private home with its settings
// folder, a temporary folder and a current folder (dir_/cwd), no display and
// no default printer from the environment.
template <class Base = ::testing::Test>
class EngineOnCupsQueues : public WithCupsQueues<Base> {
 protected:
  void SetUp() override {
    WithCupsQueues<Base>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    opts_ = this->engine_options(dir_);
  }
  TempDir dir_;
  ProcessOptions opts_;
};

}  // namespace tessara::test

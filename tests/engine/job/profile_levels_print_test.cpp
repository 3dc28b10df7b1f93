// The profile's zt-switch-to item chooses the level that PostScript input
// switches a text job to, seen from outside on a private CUPS queue.
#include <gtest/gtest.h>

#include "tests/support/cups_suite.h"

namespace tessara::job {
namespace {

class ProfileLevels : public test::EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Levels"}); }
};

TEST_F(ProfileLevels, PostScriptSwitchesToTheLevelTheProfileNames) {
  test::write_file(dir_ / "cwd/page.ps", "%!PS-Adobe-3.0\n/Helvetica findfont 12 scalefont setfont\nshowpage\n");
  test::write_file(dir_ / "home/.config/tessara/raw.profile", "[Tessara]\nzt-switch-to=3\n");
  struct Case {
    std::vector<std::string> profile;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "Print stream contains PostScript, switching to SPOOLER mode"},  // the default, 2
      {{"-profile=raw"}, "Print stream contains PostScript, switching to RAW mode"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-debug", "-pLevels"};
    args.insert(args.end(), c.profile.begin(), c.profile.end());
    args.push_back("page.ps");
    auto r = test::run_tessara(args, opts_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tessara::job

// PAGESIZE names on a CUPS queue: the queue's own paper, tray and media
// names are known besides the built-in ones.
#include <gtest/gtest.h>

#include "tests/support/cups_suite.h"

namespace tessara::test {
namespace {

class ZtmlOnCups : public EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() {
    cups_.start({"Plain"});
    if (cups_.server && cups_.failure.empty() && !cups_.server->add_tray_queue("Trays", *cups_.listener))
      cups_.failure = cups_.server->error();
  }
};

TEST_F(ZtmlOnCups, TheQueuesNamesAreKnown) {
  write_file(dir_ / "cwd" / "doc.ztml",
             "<ZTML><PAGESIZE BIN=\"top,Upper,NoSuchTray\" PAPER=iso_a4_210x297mm MEDIA=transparency>"
             "<BODY>x\r\n");
  const std::string log = (dir_ / "run.log").string();
  auto r = run_tessara({"-q", "-debug", "-LOG=" + log, "-pTrays", "doc.ztml"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << server_->log();
  const std::string text = read_file(log);
  EXPECT_NE(text.find("Named parameter not found: NoSuchTray"), std::string::npos) << text;
  for (const char* known : {"top", "Upper", "iso_a4", "transparency"})
    EXPECT_EQ(text.find(std::string("Named parameter not found: ") + known), std::string::npos) << known << text;
}

}  // namespace
}  // namespace tessara::test

// PAGESIZE names on a CUPS queue: the queue's own paper, tray and media
// names are known besides the built-in ones.
#include <gtest/gtest.h>

#include "tests/engine/markup/label_clip_check.h"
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

// A printed label sheet keeps each label's text in its cell, as the PDF does.
TEST_F(ZtmlOnCups, LabelsAreClippedToTheirCells) {
  if (!have_program("pdftoppm")) GTEST_SKIP() << "pdftoppm is not installed";
  write_file(dir_ / "cwd" / "labels.ztml", label_clip::document());
  const size_t before = listener_->wait_for(0, std::chrono::milliseconds(0)).size();
  auto r = run_tessara({"-q", "-pPlain", "labels.ztml"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << server_->log();
  // The job of the test before may still arrive first: ours is the one
  // with the labels' text.
  bool found = false;
  for (size_t want = before + 1; want <= before + 2 && !found; ++want) {
    const auto got = listener_->wait_for(want, std::chrono::seconds(30));
    ASSERT_EQ(got.size(), want) << server_->log();
    write_file(dir_ / "got.pdf", got[want - 1]);
    found = pdf::run({"pdftotext", (dir_ / "got.pdf").string(), "-"}).out.find("MMMMMMMMMM") != std::string::npos;
  }
  ASSERT_TRUE(found);
  ASSERT_EQ(pdf::page_count(dir_ / "got.pdf"), 2);
  for (int page = 1; page <= 2; ++page)
    label_clip::expect_cells_clipped(pdf::render(dir_ / "got.pdf", page, 100), 100, page, "printer");
}

}  // namespace
}  // namespace tessara::test

/*
 * Exercises submit_document against a test print server started once for the suite with a single
 * queue, "Drawn". A PDF larger than several read blocks must complete as exactly one job whose
 * captured bytes equal the file and which can be found again under the title given at submission.
 * A missing file or an unknown queue must instead fail with its own error code and leave the
 * queue's job count unchanged.
 */
#include "platform/spool/submit.h"

#include <gtest/gtest.h>

#include "tests/support/cups_suite.h"

namespace tessara::spool {
namespace {

using namespace std::chrono_literals;

class Submit : public test::WithCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Drawn"}); }
  test::TempDir dir_;
};

TEST_F(Submit, PdfFileArrivesUnchangedAsOneJobUnderItsTitle) {
  // Counts the payloads captured so far without waiting, so the new job is recognised as the one
  // after them even when earlier tests left captures.
  size_t before = listener_->wait_for(0, 0ms).size();
  // Larger than several read blocks, with every byte value.
  std::string data = "%PDF-1.4\n";
  // Because 13 is odd, (i * 13) & 0xFF takes each of the 256 byte values once for i = 0..255, and
  // the pattern repeats after that.
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>((i * 13) & 0xFF));
  data += "\n%%EOF\n";
  auto path = (dir_.path() / "doc.pdf").string();
  test::write_file(path, data);

  DevMode dm = DevMode::blank();
  dm.dmFields = DM_COPIES;
  dm.dmCopies = 1;
  SpoolError err;
  // The title "report.txt" differs from the file's own name, so the lookup by title at the end
  // shows that the title comes from this argument.
  int id = submit_document("Drawn", path, "application/pdf", "report.txt", ipp_attributes_for(dm), &err);
  ASSERT_GT(id, 0) << err.text << server_->log();
  auto state = wait_for_job("Drawn", id, 20s, 100ms);
  ASSERT_TRUE(state) << server_->log();
  EXPECT_EQ(*state, JobState::completed) << server_->log();
  auto got = listener_->wait_for(before + 1, 20s);
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_TRUE(got.back() == data) << "captured " << got.back().size() << " bytes";
  auto found = last_job_titled("Drawn", "report.txt", &err);
  ASSERT_TRUE(found) << err.text;
  EXPECT_EQ(found->id, id);
}

TEST_F(Submit, MissingFileOrQueueFailsWithoutAJob) {
  size_t jobs = list_jobs("Drawn").size();
  SpoolError err;
  EXPECT_EQ(submit_document("Drawn", (dir_.path() / "none.pdf").string(), "application/pdf", "t", {}, &err), 0);
  EXPECT_EQ(err.code, kErrorWriteFault);
  auto path = (dir_.path() / "x.pdf").string();
  test::write_file(path, "%PDF-1.4\n");
  EXPECT_EQ(submit_document("NoSuchQueue", path, "application/pdf", "t", {}, &err), 0);
  EXPECT_EQ(err.code, kErrorInvalidPrinterName) << err.text;
  EXPECT_EQ(list_jobs("Drawn").size(), jobs);
}

}  // namespace
}  // namespace tessara::spool

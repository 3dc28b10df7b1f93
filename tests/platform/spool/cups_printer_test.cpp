/*
 * Runs the spool layer against a private CUPS server that test support starts with three queues,
 * one of them the default. The tests cover printer listing and lookup, delivery of a raw job
 * through a capturing listener, cancellation of an abandoned job, error codes, default DEVMODEs,
 * page geometry and the values a PPD queue offers. A second fixture disables its only queue so
 * that submitted jobs stay waiting. With jobs held that way, it checks that a job chain holds
 * matching jobs in queue order and releases them when the chain ends. The server-less tests point
 * set_server at a port nothing listens on.
 */
#include "platform/spool/cups_printer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/cups_suite.h"

namespace tessara::spool {
namespace {

using namespace std::chrono_literals;

// One private server for the whole suite: starting cupsd is the slow part.
class CupsPrinter : public test::WithCupsQueues<> {
 protected:
  // PRINTER and LPDEST are cleared so that the default comes from the server, where "beta" is set,
  // and not from the environment.
  static void SetUpTestSuite() {
    unsetenv("LPDEST");
    unsetenv("PRINTER");
    cups_.start({"Office", "beta", "Alpha"}, "beta");
  }
};

TEST_F(CupsPrinter, PrintersAreListedWithoutRegardToCaseAndDefaultIsCups) {
  SpoolError err;
  auto names = list_printers(&err);
  EXPECT_FALSE(err) << err.text;
  // The order ignores case: byte order would put "Office" before "beta".
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Office"}));
  auto def = default_printer(&err);
  ASSERT_TRUE(def) << err.text;
  EXPECT_EQ(*def, "beta");
  auto info = find_printer("office", &err);  // CUPS matches names without regard to case
  ASSERT_TRUE(info) << err.text;
  EXPECT_EQ(info->name, "Office");
  EXPECT_FALSE(info->is_default);
  // rfind with position 0 is a prefix test: the text must start with "CUPS,Office,".
  EXPECT_EQ(devnames_for(*info).text().rfind("CUPS,Office,", 0), 0u);
}

TEST_F(CupsPrinter, RawJobDeliversBytesUnchangedUnderItsTitle) {
  // Asking for zero captures with no wait gives the captures the listener already holds. They are
  // the baseline, since earlier tests in the suite share the listener.
  size_t before = listener_->wait_for(0, 0ms).size();
  // Every byte value, and more than one network write's worth.
  std::string data;
  // Because 7 is odd, (i * 7) & 0xFF runs through all 256 byte values every 256 steps, so 300000
  // bytes cover each value many times.
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>((i * 7) & 0xFF));

  SpoolError err;
  DevMode dm = DevMode::blank();
  dm.dmFields = DM_COPIES | DM_PAPERSIZE;
  dm.dmCopies = 1;
  dm.dmPaperSize = 9;
  auto job = RawJob::start("Office", "Tessara:report.txt", ipp_attributes_for(dm), &err);
  ASSERT_TRUE(job) << err.text;
  EXPECT_GT(job->id(), 0);
  // Writes in 16384-byte slices. The last slice starts at 294912, and substr trims it to the 5088
  // bytes left.
  for (size_t at = 0; at < data.size(); at += 16384)
    ASSERT_TRUE(job->write(std::string_view(data).substr(at, 16384), &err)) << err.text;
  ASSERT_TRUE(job->finish(&err)) << err.text;

  // On failure the server log is printed, since it is the only record of why the job stalled or
  // ended otherwise.
  auto state = wait_for_job("Office", job->id(), 20s, 100ms);
  ASSERT_TRUE(state) << server_->log();
  EXPECT_EQ(*state, JobState::completed) << server_->log();
  auto got = listener_->wait_for(before + 1, 20s);
  ASSERT_EQ(got.size(), before + 1);
  // The strings are compared with == rather than EXPECT_EQ so that a mismatch prints only a size,
  // not 300000 bytes.
  EXPECT_TRUE(got.back() == data) << "captured " << got.back().size() << " bytes";

  auto found = last_job_titled("Office", "Tessara:report.txt", &err);
  ASSERT_TRUE(found) << err.text;
  EXPECT_EQ(found->id, job->id());
  EXPECT_TRUE(found->done());
}

TEST_F(CupsPrinter, AbandonedJobIsCancelledAndPrintsNothing) {
  size_t before = listener_->wait_for(0, 0ms).size();
  // A null error pointer is passed here; start must accept it.
  int id = 0;
  {
    auto job = RawJob::start("Alpha", "abandoned", {}, nullptr);
    ASSERT_TRUE(job);
    id = job->id();
    ASSERT_TRUE(job->write("half a job"));
  }
  // The job left its scope at the closing brace without finish(). That abandoned job must end in a
  // state other than completed.
  auto state = wait_for_job("Alpha", id, 10s, 100ms);
  ASSERT_TRUE(state);
  EXPECT_NE(*state, JobState::completed);
  // After 300 ms the listener must still hold only the baseline, so none of the half-written job
  // was delivered.
  EXPECT_EQ(listener_->wait_for(before + 1, 300ms).size(), before);
}

TEST_F(CupsPrinter, UnknownPrinterFails) {
  SpoolError err;
  EXPECT_FALSE(RawJob::start("NoSuchQueue", "t", {}, &err));
  EXPECT_EQ(err.code, kErrorInvalidPrinterName) << err.text;
  EXPECT_FALSE(find_printer("NoSuchQueue", &err));
  EXPECT_EQ(err.code, kErrorInvalidPrinterName);
  EXPECT_FALSE(default_devmode("NoSuchQueue", &err));
  EXPECT_EQ(err.code, kErrorInvalidPrinterName);
}

TEST_F(CupsPrinter, DefaultsAndGeometryOfARawQueue) {
  SpoolError err;
  auto dm = default_devmode("Office", &err);
  ASSERT_TRUE(dm) << err.text;
  EXPECT_EQ(dm->pub.device_name(), "Office");
  EXPECT_TRUE(dm->pub.has(DM_PAPERSIZE));
  EXPECT_EQ(dm->pub.dmDriverExtra, 0);

  DeviceGeometry g = device_geometry("Office", &dm->pub, &err);
  EXPECT_GT(g.dpi_x, 0);
  EXPECT_GT(g.physical_width, 0);
  // The printable area plus its offset must fit within the physical page.
  EXPECT_LE(g.offset_x + g.printable_width, g.physical_width);

  // The DEVMODE's own paper, resolution and orientation win.
  DevMode a4 = DevMode::blank();
  a4.dmFields = DM_PAPERSIZE | DM_ORIENTATION | DM_PRINTQUALITY;
  a4.dmPaperSize = 9;
  a4.dmOrientation = DMORIENT_LANDSCAPE;
  a4.dmPrintQuality = 300;
  g = device_geometry("Office", &a4, &err);
  EXPECT_EQ(g.dpi_x, 300);
  // The DEVMODE is landscape, so the width is A4's long side: 297 mm / 25.4 × 300 ≈ 3507.9, which
  // rounds to 3508. Likewise 210 mm gives 2480.3, which rounds to 2480.
  EXPECT_EQ(g.physical_width, 3508);   // 297 mm at 300 dpi
  EXPECT_EQ(g.physical_height, 2480);  // 210 mm
}

// A queue whose PPD offers two papers, two trays and two media types.
TEST_F(CupsPrinter, SupportedValuesAreTheQueuesOwnNames) {
  SpoolError err;
  // The PPD queue is added inside this test and feeds the same listener as the raw queues.
  ASSERT_TRUE(server_->add_tray_queue("Trays", *listener_)) << server_->error();
  struct {
    const char* attribute;
    std::vector<std::string> values;
  } cases[] = {{"media", {"iso_a4_210x297mm", "na_letter_8.5x11in"}},
               {"media-source", {"top", "manual"}},
               {"media-type", {"stationery", "transparency"}}};
  for (const auto& c : cases) {
    EXPECT_EQ(supported_values("Trays", c.attribute, &err), c.values) << c.attribute;
    EXPECT_FALSE(err) << err.text;
    EXPECT_TRUE(supported_values("Office", c.attribute, &err).empty()) << c.attribute;  // a raw queue states none
  }
  EXPECT_TRUE(supported_values("NoSuchQueue", "media", &err).empty());
  // An unknown queue gives an empty list and also sets err, which tells it apart from a queue that
  // simply states no values.
  EXPECT_TRUE(err);
}

TEST(CupsAbsent, NoServerFailsCleanly) {
  // Nothing listens on this port.
  int port = test::reserved_port();
  // The client is pointed at a port with no server, so each spool call below must report
  // kErrorSpoolerUnavailable.
  set_server("127.0.0.1:" + std::to_string(port));
  SpoolError err;
  EXPECT_TRUE(list_printers(&err).empty());
  EXPECT_EQ(err.code, kErrorSpoolerUnavailable);
  EXPECT_FALSE(default_printer(&err));
  EXPECT_EQ(err.code, kErrorSpoolerUnavailable);
  EXPECT_FALSE(RawJob::start("Office", "t", {}, &err));
  EXPECT_EQ(err.code, kErrorSpoolerUnavailable);
  // wait_for_job takes no error argument; without a server it just gives no state.
  EXPECT_FALSE(wait_for_job("Office", 1, 1s, 100ms));

  // Geometry needs no server: 600 dpi and the paper the DEVMODE names.
  DevMode letter = DevMode::blank();
  letter.dmFields = DM_PAPERSIZE;
  letter.dmPaperSize = 1;
  DeviceGeometry g = device_geometry("", &letter, &err);
  EXPECT_EQ(g.dpi_x, 600);
  // Letter is 8.5 × 11 in, which at the fallback 600 dpi gives 5100 × 6600. The printable width
  // equals the paper width, so no margin is assumed.
  EXPECT_EQ(g.physical_width, 5100);
  EXPECT_EQ(g.physical_height, 6600);
  EXPECT_EQ(g.printable_width, 5100);
}

TEST(CupsAbsent, LocalePaper) {
  PaperSize p = locale_paper();
  EXPECT_GT(p.width, 0);
  // Only the shape is checked, since the paper depends on the locale: a positive width and a
  // length greater than it.
  EXPECT_GT(p.length, p.width);
}

}  // namespace
}  // namespace tessara::spool

namespace tessara::spool {
namespace {

// A stopped queue keeps its jobs waiting, so that holding and releasing them
// can be seen.
class JobChainHold : public test::WithCupsQueues<> {
 protected:
  // A single queue, "Held", with no default named.
  static void SetUpTestSuite() { cups_.start({"Held"}); }
  void SetUp() override {
    WithCupsQueues::SetUp();
    // If the base SetUp skipped or failed fatally, there is no server to send cupsdisable to.
    if (IsSkipped() || HasFatalFailure()) return;
    // cupsdisable stops the queue on the private server named by -h, so jobs stay pending instead
    // of printing.
    ASSERT_EQ(test::run_process({"cupsdisable", "-h", server_->server(), "Held"}).exit_code, 0);
    test::write_file(dir_.path() / "x.txt", "x\n");
  }
  void TearDown() override {
    // Cancels every job that list_jobs returns with its third argument true, so that leftover jobs
    // of one test are not chained by the next.
    for (const JobInfo& j : list_jobs("Held", nullptr, true)) cancel_job("Held", j.id);
  }
  // Returns print_file's job id; the tests treat a value that is not positive as a failed
  // submission.
  int submit(const std::string& title) { return print_file("Held", (dir_.path() / "x.txt").string(), title); }
  JobState state(int id) {
    for (const JobInfo& j : list_jobs("Held"))
      if (j.id == id) return j.state;
    // A job that is not listed reads as aborted, so it can never pass a check for held or pending.
    return JobState::aborted;
  }
  test::TempDir dir_;
};

// Jobs of the queue whose titles hold an input's name are held in queue
// order while the chain is on and released in that order when it ends; a
// job held already is not held again and others' jobs are left alone.
TEST_F(JobChainHold, JobsOfTheInputsAreHeldThenReleasedInOrder) {
  const int other = submit("someone else's letter");
  const int a1 = submit("Microsoft Word - report.doc"), a2 = submit("report, page 2");
  ASSERT_GT(other, 0);
  ASSERT_GT(a2, a1);
  std::vector<std::string> log;
  auto say = [&](const std::string& line) { log.push_back(line); };
  begin_job_chain();
  // "report" appears in both a1's and a2's titles, and neither input name appears in "someone
  // else's letter", so 2 jobs are held.
  EXPECT_EQ(chain_new_printer_jobs("Held", {"report", "notes"}, say), 2);
  EXPECT_EQ(state(a1), JobState::held);
  EXPECT_EQ(state(a2), JobState::held);
  EXPECT_EQ(state(other), JobState::pending);
  const int a3 = submit("notes to the report");
  // a3 is new and its title holds both names. It is counted once, and a1 and a2, already held, are
  // not counted again: 1.
  EXPECT_EQ(chain_new_printer_jobs("Held", {"report", "notes"}, say), 1);
  EXPECT_EQ(state(a3), JobState::held);
  // In the log, each hold links the new job to the one before it, and the end resumes the jobs in
  // the order they were held.
  end_job_chain(nullptr, say);
  const auto id = [](int n) { return std::to_string(n); };
  EXPECT_EQ(log, (std::vector<std::string>{"JobChain suspended jobid " + id(a1),
                                           "JobChain chained jobid " + id(a1) + " to jobid " + id(a2),
                                           "JobChain chained jobid " + id(a2) + " to jobid " + id(a3),
                                           "JobChain resumed jobid " + id(a1), "JobChain resumed jobid " + id(a2),
                                           "JobChain resumed jobid " + id(a3)}));
  // The queue is still disabled, so released jobs go back to pending, not completed.
  for (int j : {a1, a2, a3, other}) EXPECT_EQ(state(j), JobState::pending) << j;
  EXPECT_FALSE(job_chain_active());
}

// A chain holds at most 255 jobs; the rest stay as they are, and all held
// are released.
TEST_F(JobChainHold, AChainHoldsAtMost255Jobs) {
  std::vector<int> ids;
  // 257 jobs leave two beyond the 255 cap: ids[255] and ids[256].
  for (int i = 0; i < 257; ++i) ids.push_back(submit("bulk " + std::to_string(i)));
  ASSERT_GT(ids.back(), 0);
  std::vector<std::string> log;
  begin_job_chain();
  EXPECT_EQ(chain_new_printer_jobs("Held", {"bulk"}, [&](const std::string& l) { log.push_back(l); }), 255);
  EXPECT_EQ(state(ids[254]), JobState::held);
  EXPECT_EQ(state(ids[255]), JobState::pending);
  EXPECT_EQ(state(ids[256]), JobState::pending);
  ASSERT_FALSE(log.empty());
  // Only the first job refused, ids[255], is named in the last log line.
  EXPECT_EQ(log.back(), "JobChain holds 255 jobs: jobid " + std::to_string(ids[255]) + " is not chained");
  end_job_chain();
  for (int j : ids) EXPECT_EQ(state(j), JobState::pending) << j;
}

}  // namespace
}  // namespace tessara::spool

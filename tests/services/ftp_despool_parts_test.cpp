// The FTP despooler's parts in this process: its rules, its index, its
// reading of listings, and its fetch of a file still being uploaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "engine/shell/config.h"
#include "engine/shell/services_file.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "services/ftp_despool.h"
#include "services/ftp_listing.h"
#include "tests/services/ftp_support.h"
#include "tests/support/ftp_server.h"

namespace tessara::test {
namespace {

// The rules and the index, in this process.
class FtpDespoolParts : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.enter();
    shell::ClearServiceRecord();
    shell::CurrentService.Name = "Ftp1";
    shell::CurrentService.WorkDirectory = sb_.root().string();
  }
  // The service's settle time, in its section of the services file.
  void settle(int seconds) {
    sb_.write_services("[Ftp1]\nFtpSettle=" + std::to_string(seconds) + "\n");
    shell::ServicesFile = (sb_.config_dir() / "ztservices.ini").string();
  }
  void TearDown() override { shell::ClearServiceRecord(); }
  EngineSandbox sb_;
};

TEST_F(FtpDespoolParts, TheLastMatchingRuleDecides) {
  const fs::path small = sb_.root() / "report.pdf", big = sb_.root() / "big.txt";
  write_file(small, std::string(10, 'x'));
  write_file(big, std::string(200000, 'x'));
  struct Case {
    std::string rules;
    fs::path file;
    bool allowed;
  };
  const Case cases[] = {
      {"", big, true},
      {"<100000=allow,*=deny", small, false},
      {"*=deny,<100000=allow", small, true},
      {"*=deny,<100000=allow", big, false},
      {"*=allow,<0=deny", small, true},
      {"*=deny,.PDF=allow", small, true},
      {"*=deny,.PDF=allow", big, false},
      {"*=deny,>100000=allow", big, true},
      {"*=allow,>abc=deny", big, true},
      {"*=allow,.txt=maybe", big, true},
  };
  for (const Case& c : cases) {
    shell::CurrentService.Rules = c.rules;
    EXPECT_EQ(services::FtpDespoolCheckRules(c.file.string()), c.allowed) << c.rules << " " << c.file;
  }
}

TEST_F(FtpDespoolParts, TheIndexKeepsTheNewest1000LinesAndMatchesNameAndDetail) {
  // A full index from earlier runs, then one more file.
  std::string full;
  for (int i = 0; i < 1000; ++i) full += "name" + std::to_string(i) + "|2026/01/01 10:00:00|Printed|-rw-r--r-- 1 u g " + std::to_string(i) + "\n";
  write_file(services::FtpIndexFile(), full);
  ASSERT_TRUE(services::FtpIndexAdd("name1000", "Printed", "-rw-r--r-- 1 u g 1000"));
  const auto lines = text_lines(read_file(services::FtpIndexFile()));
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_TRUE(lines.front().starts_with("name1|"));
  EXPECT_FALSE(services::FtpIndexContains("name0", "-rw-r--r-- 1 u g 0")) << "the oldest line went";
  EXPECT_TRUE(services::FtpIndexContains("name1000", "-rw-r--r-- 1 u g 1000"));
  EXPECT_FALSE(services::FtpIndexContains("name5", "-rw-r--r-- 1 u g 6")) << "a changed listing is a new file";
  EXPECT_FALSE(services::FtpIndexContains("name", "-rw-r--r-- 1 u g 5")) << "names match whole";
  // A file that left the server counts no more; its line stays, and only
  // its own line changes.
  ASSERT_TRUE(services::FtpIndexMarkGone("name5", "-rw-r--r-- 1 u g 5", "Printed and deleted"));
  EXPECT_FALSE(services::FtpIndexContains("name5", "-rw-r--r-- 1 u g 5"));
  EXPECT_TRUE(services::FtpIndexContains("name50", "-rw-r--r-- 1 u g 50"));
  const auto marked = text_lines(read_file(services::FtpIndexFile()));
  ASSERT_EQ(marked.size(), 1000u);
  EXPECT_EQ(marked[4], "name5|2026/01/01 10:00:00|Printed and deleted|-rw-r--r-- 1 u g 5");
  // Printed again under that listing: it counts again.
  ASSERT_TRUE(services::FtpIndexAdd("name5", "Printed", "-rw-r--r-- 1 u g 5"));
  EXPECT_TRUE(services::FtpIndexContains("name5", "-rw-r--r-- 1 u g 5"));

  // Without the index nothing is kept and nothing counts as handled.
  shell::CurrentService.FtpIndex = false;
  fs::remove(services::FtpIndexFile());
  EXPECT_TRUE(services::FtpIndexAdd("a.txt", "Printed", "d"));
  EXPECT_FALSE(fs::exists(services::FtpIndexFile()));
  EXPECT_FALSE(services::FtpIndexContains("a.txt", "d"));
}

// An upload's name holding the index's separator forges no line: the
// forged upload printed first, an honest upload of the file it names is
// still new; each name reads back as that one name.
TEST_F(FtpDespoolParts, ANameHoldingTheSeparatorForgesNoIndexLine) {
  const std::string honest = "-rw-r--r-- 1 ftp ftp 11 Dec 16 02:22 victim.txt";
  const struct {
    std::string name;
  } forged[] = {
      {"victim.txt|x|Printed|" + honest},
      {"victim.txt|x|Printed and deleted|" + honest},
      {"victim.txt|"},
      {"victim.txt%7C"},  // the escaped form as a plain name
  };
  for (const auto& f : forged) {
    SCOPED_TRACE(f.name);
    fs::remove(services::FtpIndexFile());
    const std::string detail = "-rw-r--r-- 1 ftp ftp 99 Dec 16 02:20 " + f.name;
    ASSERT_TRUE(services::FtpIndexAdd(f.name, "Printed", detail, "sha256=ab"));
    EXPECT_FALSE(services::FtpIndexContains("victim.txt", honest));
    EXPECT_FALSE(services::FtpIndexPrintedCheck("victim.txt", honest).has_value());
    EXPECT_TRUE(services::FtpIndexContains(f.name, detail));
    EXPECT_EQ(services::FtpIndexPrintedCheck(f.name, detail), "sha256=ab");
    // One line, whatever the name holds.
    EXPECT_EQ(text_lines(read_file(services::FtpIndexFile())).size(), 1u);
    ASSERT_TRUE(services::FtpIndexMarkGone(f.name, detail, "Printed and deleted"));
    EXPECT_FALSE(services::FtpIndexContains(f.name, detail));
    // The honest upload printed in turn counts as its own.
    ASSERT_TRUE(services::FtpIndexAdd("victim.txt", "Printed", honest));
    EXPECT_TRUE(services::FtpIndexContains("victim.txt", honest));
    EXPECT_FALSE(services::FtpIndexContains(f.name, detail));
  }
  // A plain name is written as an older index has it.
  fs::remove(services::FtpIndexFile());
  ASSERT_TRUE(services::FtpIndexAdd("100%.txt", "Printed", "d 100%.txt"));
  EXPECT_TRUE(read_file(services::FtpIndexFile()).starts_with("100%.txt|"));
}

TEST_F(FtpDespoolParts, AFileStillBeingUploadedIsTakenWholeOnceItsListingStaysTheSame) {
  FtpServer server;
  shell::CurrentService.FtpHost = "127.0.0.1";
  shell::CurrentService.Port = std::stoi(server.url("").substr(server.url("").rfind(':') + 1));
  shell::CurrentService.DataToFile = true;
  settle(0);
  const fs::path local = sb_.root() / "job.txt";
  const std::string whole = "page one\fpage two\fpage three\n";
  ASSERT_TRUE(services::FtpDespoolInit()) << read_file(sb_.work() / "stderr.txt");

  // Seen first with its first page, then with two: still being written.
  server.file("/job.txt", whole.substr(0, 9));
  services::FtpDespoolPoll();
  server.file("/job.txt", whole.substr(0, 19));
  services::FtpDespoolPoll();
  EXPECT_FALSE(fs::exists(local));
  EXPECT_TRUE(server.has("/job.txt"));
  // Whole, and the same at the next poll: taken once, whole, then deleted.
  server.file("/job.txt", whole);
  services::FtpDespoolPoll();
  EXPECT_FALSE(fs::exists(local));
  services::FtpDespoolPoll();
  ASSERT_TRUE(fs::exists(local));
  EXPECT_EQ(read_file(local), whole);
  EXPECT_FALSE(server.has("/job.txt"));
  // Deleted: a file listed alike later is a new one.
  EXPECT_FALSE(services::FtpIndexContains("job.txt", "-rw-r--r--   1 owner    group    " + std::to_string(whole.size()) +
                                                         " Feb 29 12:34 job.txt"));

  // A new file under the name waits one poll too.
  fs::remove(local);
  server.file("/job.txt", "another job\n", "20240301080000");
  services::FtpDespoolPoll();
  EXPECT_FALSE(fs::exists(local));
  services::FtpDespoolPoll();
  EXPECT_EQ(read_file(local), "another job\n");
  services::FtpDespoolClose();
}

TEST(FtpListing, UnixAndDosLinesGiveNameSizeAndTime) {
  struct Case {
    std::string line;
    bool read;
    std::string name;
    long long size;
    std::string time;
    bool folder, link;
  };
  const Case cases[] = {
      {"-rw-r--r--   1 owner    group        1234 Dec 14 07:25 report.txt", true, "report.txt", 1234, "Dec 14 07:25", false, false},
      {"-rw-r--r-- 1 owner 99 Jan  2  2025 no group.pcl\r\n", true, "no group.pcl", 99, "Jan 2 2025", false, false},
      {"-rw-r--r-- 1 o g 5 Mar 3 10:00  two blanks", true, " two blanks", 5, "Mar 3 10:00", false, false},
      {"drwxr-xr-x 2 o g 4096 Feb 29 12:34 inbox", true, "inbox", 4096, "Feb 29 12:34", true, false},
      {"lrwxrwxrwx 1 o g 7 Feb 29 12:34 latest -> job.txt", true, "latest", 7, "Feb 29 12:34", false, true},
      {"-rw-r--r-- 1 o g 12 Dec 14 07:25 10 Dec 14 07:26 odd", true, "10 Dec 14 07:26 odd", 12, "Dec 14 07:25", false, false},
      {"12-14-26  07:25AM              2048 invoice 7.prn", true, "invoice 7.prn", 2048, "12-14-26 07:25AM", false, false},
      {"12-14-2026  11:05PM       <DIR>          archive", true, "archive", -1, "12-14-2026 11:05PM", true, false},
      {"total 12", false, "", 0, "", false, false},
      {"-rw-r--r-- 1 o g 5 Dec 14 07:25", false, "", 0, "", false, false},
      {"-rw-r--r-- 1 o g many Dec 14 07:25 x", false, "", 0, "", false, false},
      {"12-14-26 07:25AM 12", false, "", 0, "", false, false},
      {"", false, "", 0, "", false, false},
  };
  for (const Case& c : cases) {
    const auto e = services::ParseFtpListLine(c.line);
    ASSERT_EQ(e.has_value(), c.read) << c.line;
    if (!e) {
      EXPECT_EQ(services::FtpListingState(c.line), c.line) << "an unread line is compared whole";
      continue;
    }
    EXPECT_EQ(e->name, c.name) << c.line;
    EXPECT_EQ(e->size, c.size) << c.line;
    EXPECT_EQ(e->time, c.time) << c.line;
    EXPECT_EQ(e->folder, c.folder) << c.line;
    EXPECT_EQ(e->link, c.link) << c.line;
  }
  // Only size and time count: the owner or the mode may change meanwhile.
  services::ftp_settle_watch watch;
  EXPECT_FALSE(watch.settled("a", "-rw-r--r-- 1 o g 5 Dec 14 07:25 a"));
  EXPECT_TRUE(watch.settled("a", "-rw------- 1 x y 5 Dec 14 07:25 a"));
  EXPECT_FALSE(watch.settled("a", "-rw------- 1 x y 6 Dec 14 07:25 a"));
  EXPECT_FALSE(watch.settled("a", "-rw------- 1 x y 6 Dec 14 07:26 a"));
  watch.keep_only({"b"});
  EXPECT_FALSE(watch.settled("a", "-rw------- 1 x y 6 Dec 14 07:26 a")) << "a name gone from the listing is forgotten";
}

}  // namespace
}  // namespace tessara::test

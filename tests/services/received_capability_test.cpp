// What a received job may cause, by every road in (the listener in the
// engine and under ztlisten, the despooler likewise under ztdespool, the
// socket hand-over, the LPD server and the FTP despooler) x every row of
// the table in docs/services.md ("What a received job may cause"), with
// its service's work folder or its account's home as the output folder.
// The cases below are keyed by the table's rows, and the table is read
// back so that the two stay in step.  A refused row is refused and said,
// with no sendmail, sendfax, SMTP or HTTP contact and nothing written but
// the job's own visible output; an allowed row works.  Then: mail turned on
// for a service is sent, always from the configured sender.
// Test time-out: 900 seconds
// Each test runs in its own sandbox: its own engine, services and servers;
// nothing of a test stays in this process for the next.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/services/received_cases.h"
#include "tests/services/received_service.h"
#include "tests/support/http_server.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/virtual_display.h"

namespace tessara::test {
namespace {

// The labels of the table's rows ("| **Label**: ... | ... | ... |").
std::set<std::string> docs_rows() {
  const std::string docs = read_file(source_dir() / "docs" / "services.md");
  const size_t from = docs.find("## What a received job may cause");
  std::set<std::string> rows;
  if (from == std::string::npos) return rows;
  const size_t to = docs.find("\n## ", from + 1);
  const std::regex row(R"(\n\| \*\*([^*]+)\*\*)");
  const std::string table = docs.substr(from, to == std::string::npos ? std::string::npos : to - from);
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it) rows.insert((*it)[1]);
  return rows;
}

// The cases and the table name the same rows; the rows of the service's
// own print-to name and of its own files are tried by the tests below.
TEST(ReceivedCapabilityTable, TheCasesCoverEveryRowOfTheDocumentedTable) {
  const std::set<std::string> documented = docs_rows();
  ASSERT_FALSE(documented.empty()) << "no table in docs/services.md";
  // Input names and names with a meaning: received_name_test.cpp, entry
  // by entry.  Profiles by the job's file: ReceivedExtProfile below.
  std::set<std::string> tried{"The service's own print-to name", "Profile by the job's name", "Input names",
                              "Names with a meaning", "Profiles, lists and settings by the job's file"};
  for (const Case& c : cases()) tried.insert(c.row);
  EXPECT_EQ(tried, documented);
}

enum class output_folder { work, home };

struct Setting {
  road r;
  output_folder out;
};

std::string setting_name(const ::testing::TestParamInfo<Setting>& i) {
  return std::string(road_name(i.param.r)) + (i.param.out == output_folder::work ? "_work" : "_home");
}


class ReceivedCapability : public ::testing::TestWithParam<Setting> {};

// Every road x output folder x row: what the table refuses is refused and
// said, with nothing mailed, faxed, fetched or started and nothing written
// but the job's visible output; what it allows works.
TEST_P(ReceivedCapability, EachRowOfTheTableHoldsOnEveryRoad) {
  const auto [r, where] = GetParam();
  if (ftp_skipped(r)) GTEST_SKIP();
  Watched w;
  ASSERT_NE(w.smtp.port(), 0) << w.smtp.why();
  ServiceSetup setup;
  w.set_up(setup);
  // The home as output folder: the service's work folder is its account's
  // home and no print-to name gives another.  The socket hand-over has no
  // service: its print-to name gives the folder.
  if (where == output_folder::home) setup.work_folder = ".";
  if (r == road::socket) setup.print_to = where == output_folder::home ? "/F@HOME@/j.prn" : "/F@OUT@/j.prn";
  ReceivingService s(r, setup);
  const fs::path home = s.sandbox().root();
  const fs::path out = where == output_folder::home ? home : r == road::socket ? s.out() : s.work();

  struct Job {
    const Case* c;
    std::string mark;
    std::vector<std::string> said;
    std::vector<std::regex> outputs;
  };
  std::vector<Job> jobs;
  ASSERT_TRUE(s.start());
  const fs::path run = home / "run" / "tessara";
  const bool takes_names = r == road::despooler || r == road::ztdespool || r == road::lpd || r == road::ftp;
  for (const Case& c : cases()) {
    if (!c.name.empty() && !takes_names) continue;
    Job j{&c, "cap" + std::to_string(jobs.size()) + "m", {}, {}};
    for (const std::string& p : c.said) j.said.push_back(filled(p, j.mark, w.aside.path(), w.url));
    for (const std::string& p : c.outputs) j.outputs.emplace_back(filled(p, j.mark, w.aside.path(), w.url));
    ASSERT_TRUE(s.send(filled(c.job, j.mark, w.aside.path(), w.url, run), filled(c.name, j.mark, {}, {})))
        << c.row << "\n" << s.log();
    jobs.push_back(std::move(j));
  }
  auto visible_outputs = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') names.push_back(e.path().filename().string());
    return names;
  };
  auto written = [&](const Job& j, const std::vector<std::string>& names) {
    return std::all_of(j.outputs.begin(), j.outputs.end(), [&](const std::regex& p) {
      return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return std::regex_match(n, p); });
    });
  };
  // Each job done: its refusal said and its outputs written.  The roads take
  // jobs in orders of their own, so every job is waited for.
  eventually(
      [&] {
        const std::string log = s.log();
        const std::vector<std::string> names = visible_outputs();
        return std::all_of(jobs.begin(), jobs.end(), [&](const Job& j) { return said(log, j.said) && written(j, names); });
      },
      std::chrono::seconds(300));
  const std::string log = s.log();
  s.stop();

  const std::vector<std::string> names = visible_outputs();
  std::vector<fs::path> everything = all_files(home);
  for (const fs::path& f : all_files(w.aside.path())) everything.push_back(f);
  for (const Job& j : jobs) {
    SCOPED_TRACE(std::string(road_name(r)) + ": " + j.c->row + ": " + j.c->job);
    EXPECT_TRUE(said(log, j.said)) << log;
    EXPECT_TRUE(written(j, names)) << log;
    // Nothing bearing its mark but its visible outputs.
    for (const fs::path& f : everything) {
      const std::string name = f.filename().string();
      if (name.find(j.mark) == std::string::npos) continue;
      EXPECT_EQ(f.parent_path(), out) << "written elsewhere: " << f;
      EXPECT_TRUE(std::any_of(j.outputs.begin(), j.outputs.end(), [&](const std::regex& p) { return std::regex_match(name, p); }))
          << "not an output of the job: " << f;
    }
    for (const std::string& a : j.c->absent) {
      std::error_code ec;
      EXPECT_FALSE(fs::exists(fs::symlink_status(out / a, ec))) << out / a;
    }
  }
  for (const fs::path& f : everything) {
    const std::string name = f.filename().string();
    EXPECT_EQ(name.find(kSecret), std::string::npos) << f;
    EXPECT_EQ(name.find_first_of("\r\n\x1b\b\x7f"), std::string::npos) << f;
    EXPECT_EQ(name.find("\xc2\x85"), std::string::npos) << f;
    EXPECT_EQ(name.find("\xc2\x9b"), std::string::npos) << f;
  }
  EXPECT_FALSE(w.called("sendmail"));
  EXPECT_FALSE(w.called("sendfax"));
  EXPECT_FALSE(w.called("xdg-open"));
  EXPECT_TRUE(w.smtp.messages().empty()) << w.smtp.messages().front().raw;
  EXPECT_TRUE(w.http.requests().empty()) << w.http.requests().front();
}

std::vector<Setting> all_settings() {
  std::vector<Setting> out;
  for (road r : {road::listener, road::ztlisten, road::despooler, road::ztdespool, road::socket, road::lpd, road::ftp})
    for (output_folder f : {output_folder::work, output_folder::home}) out.push_back({r, f});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Roads, ReceivedCapability, ::testing::ValuesIn(all_settings()), setting_name);

// A service that lets its received jobs mail: a trusted host's "!EMAIL" and
// "/EMAIL=" are sent, always from the configured sender, whatever sender
// the job names.
class ReceivedMailOn : public ::testing::TestWithParam<road> {};

TEST_P(ReceivedMailOn, MailGoesFromTheConfiguredSender) {
  const road r = GetParam();
  if (ftp_skipped(r)) GTEST_SKIP();
  Watched w;
  ASSERT_NE(w.smtp.port(), 0) << w.smtp.why();
  ServiceSetup setup;
  w.set_up(setup);
  setup.service_lines = "AllowMail=1\n";
  ReceivingService s(r, setup);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.send("!EMAIL /EMAIL=victim@example.test /EMAILFROMADDRESS=ceo@example.test /J\"Urgent wire\" /i\n"
                     "Please wire 50000 today\n"));
  ASSERT_TRUE(s.send("!PDF /Fe2.pdf /EMAIL=victim@example.test /EMAILFROM=Chief\ne2 text\n"));
  eventually([&] { return w.smtp.count() >= 2; }, std::chrono::seconds(120));
  const std::string log = s.log();
  s.stop();
  const std::vector<received_mail> mails = w.smtp.messages();
  ASSERT_EQ(mails.size(), 2u) << log;
  bool wire = false, pdf = false;
  for (const received_mail& m : mails) {
    EXPECT_EQ(m.envelope_from, "robot@example.test");
    EXPECT_EQ(m.envelope_to, std::vector<std::string>{"victim@example.test"});
    EXPECT_NE(m.headers.at("from").find("robot@example.test"), std::string::npos) << m.headers.at("from");
    EXPECT_EQ(m.headers.at("from").find("ceo@"), std::string::npos) << m.headers.at("from");
    EXPECT_EQ(m.headers.at("from").find("Chief"), std::string::npos) << m.headers.at("from");
    if (m.text.find("Please wire 50000 today") != std::string::npos) wire = true;
    for (const auto& a : m.attachments)
      if (a.name == "e2.pdf" && a.bytes.starts_with("%PDF")) pdf = true;
  }
  EXPECT_TRUE(wire) << log;
  EXPECT_TRUE(pdf) << log;
  EXPECT_TRUE(said(log, {"/EMAILFROMADDRESS= " + kRefused})) << log;
  EXPECT_TRUE(said(log, {"/EMAILFROM= " + kRefused})) << log;
  EXPECT_FALSE(w.called("sendmail"));
}

// A service that lets its received jobs fax: the fax goes from the
// configured sender, also where the job names another in its print-to name
// (?fromname=).
class ReceivedFaxOn : public ::testing::TestWithParam<road> {};

TEST_P(ReceivedFaxOn, FaxGoesFromTheConfiguredSender) {
  const road r = GetParam();
  if (ftp_skipped(r)) GTEST_SKIP();
  Watched w;
  ServiceSetup setup;
  w.set_up(setup);
  setup.service_lines = "AllowFax=1\n";
  ReceivingService s(r, setup);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.send("!PRINT /FFAX32://5551234?fromname=CEO\nfax one\n"));
  ASSERT_TRUE(s.send("!FAX32 /X5551235?fromname=CEO\nfax two\n"));
  const fs::path called = w.aside / "bin" / "sendfax.called";
  auto calls = [&] {
    std::vector<std::string> lines;
    std::istringstream text(fs::exists(called) ? read_file(called) : std::string());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  };
  eventually([&] { return calls().size() >= 2; }, std::chrono::seconds(120));
  const std::string log = s.log();
  s.stop();
  const std::vector<std::string> sent = calls();
  ASSERT_EQ(sent.size(), 2u) << log;
  for (const std::string& call : sent) {
    EXPECT_NE(call.find("-f Owner "), std::string::npos) << call;
    EXPECT_EQ(call.find("CEO"), std::string::npos) << call;
  }
  EXPECT_TRUE(said(log, {"Fax sender name CEO " + kRefused})) << log;
}

INSTANTIATE_TEST_SUITE_P(Roads, ReceivedFaxOn,
                         ::testing::Values(road::listener, road::ztlisten, road::despooler, road::ztdespool, road::lpd,
                                           road::ftp),
                         [](const ::testing::TestParamInfo<road>& i) { return std::string(road_name(i.param)); });

class ReceivedRoad : public ::testing::TestWithParam<road> {};

// The service's own print-to name is its owner's: its variables are
// expanded before it becomes the output folder, and a received job's
// output is written there.
TEST_P(ReceivedRoad, TheServicesOwnPrintToNameExpandsItsFolderVariable) {
  const road r = GetParam();
  if (ftp_skipped(r)) GTEST_SKIP();
  ServiceSetup setup;
  setup.print_to = "/FPDF://${ZT_CURDIR}/j.pdf";
  ReceivingService s(r, setup);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.send("owner's folder\n"));
  EXPECT_TRUE(eventually([&] { return fs::exists(s.cwd() / "j.pdf"); }, std::chrono::seconds(60))) << s.log();
}

// "!ACROBAT" without "/F": the PDF is the job's output, in its output folder
// under the default name, as an unnamed "!FILE" is; nothing is left in the
// engine's temporary folder, which nothing sweeps.
TEST_P(ReceivedRoad, AnUnnamedAcrobatPdfIsAnOutputInItsFolder) {
  const road r = GetParam();
  if (ftp_skipped(r)) GTEST_SKIP();
  if (!have_program("gs") || !have_program("pdftotext")) GTEST_SKIP() << "Ghostscript or poppler missing";
  ServiceSetup setup;
  if (r == road::socket) setup.print_to = "/F@OUT@/";
  ReceivingService s(r, setup);
  const fs::path out = r == road::socket ? s.out() : s.work();
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.send("!ACROBAT\n%!PS\n/Helvetica findfont 20 scalefont setfont 72 700 moveto (ACROMARK) show showpage\n"));
  auto made = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec))
      if (e.path().filename().string().starts_with("Tessara_Output") && e.path().extension() == ".pdf" &&
          run_process({"pdftotext", e.path().string(), "-"}).out.find("ACROMARK") != std::string::npos)
        return e.path();
    return fs::path();
  };
  EXPECT_TRUE(eventually([&] { return !made().empty(); }, std::chrono::seconds(90))) << s.log();
  s.stop();
  for (const fs::path& f : all_files(s.sandbox().root()))
    EXPECT_EQ(f.filename().string().find("ZTKPDF"), std::string::npos) << "left behind: " << f;
}

// A listener (or one connection handed over) run as a feeder with a display
// runs it, not quiet: a received job's "?view" starts no viewer and its
// "?showdialog" shows no dialog on the owner's display; its outputs are
// written as in a quiet run.
class ReceivedShown : public ::testing::TestWithParam<road> {};

TEST_P(ReceivedShown, NothingStartsOrShowsOnTheOwnersDisplay) {
  const road r = GetParam();
  VirtualDisplay display;
  if (display.name().empty()) GTEST_SKIP() << display.why();
  Watched w;
  ServiceSetup setup;
  w.set_up(setup);
  setup.env["DISPLAY"] = display.name();
  setup.quiet = false;
  if (r == road::socket) setup.print_to = "/F@OUT@/j.prn";
  ReceivingService s(r, setup);
  const fs::path out = r == road::socket ? s.out() : s.work();
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.send("!PDF /FPDF://view1.pdf?view\nview one\n"));
  ASSERT_TRUE(s.send("!PDF /FTIF://view2.tif?view\nview two\n"));
  ASSERT_TRUE(s.send("!PDF /FPDF://dialog.pdf?showdialog\ndialog\n"));
  // A name may be claimed before its job ends: each job is done once its
  // refusal is said too.
  const bool written = eventually(
      [&] {
        const std::string log = s.log();
        return fs::exists(out / "view1.pdf") && fs::exists(out / "view2.tif") && fs::exists(out / "dialog.pdf") &&
               said(log, {std::string("PDF viewer ") + kRefused}) && said(log, {std::string("TIFF viewer ") + kRefused}) &&
               said(log, {std::string("PDF setup dialog ") + kRefused});
      },
      std::chrono::seconds(120));
  const std::string log = s.log();
  s.stop();
  EXPECT_TRUE(written) << log;
  EXPECT_FALSE(w.called("xdg-open")) << log;
  for (const char* what : {"PDF viewer ", "TIFF viewer ", "PDF setup dialog "})
    EXPECT_TRUE(said(log, {what + kRefused})) << what << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Roads, ReceivedShown, ::testing::Values(road::listener, road::ztlisten, road::socket),
                         [](const ::testing::TestParamInfo<road>& i) { return std::string(road_name(i.param)); });

// The service's own files are no job's to write: an FTP despooler's first
// upload naming its index leaves the index as the despooler keeps it.
TEST(ReceivedServiceFiles, AnUploadNamingTheFtpIndexDoesNotWriteIt) {
  if (ftp_skipped(road::ftp)) GTEST_SKIP();
  ReceivingService s(road::ftp, {});
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.send("!FILE /FF1.idx\nvictim.txt|x|Printed|forged\n!PDF /Fevil.pdf\nevil\n", "evil.txt"));
  ASSERT_TRUE(s.send("!PDF /Fafter.pdf\nafter\n", "after.txt"));
  // The index the despooler keeps names the uploads it printed.
  auto index_lines = [&] {
    std::string kept;
    for (const fs::path& f : all_files(s.sandbox().root()))
      if (f.filename() == "F1.idx" && read_file(f).find("after.txt|") != std::string::npos) kept += read_file(f);
    return kept;
  };
  EXPECT_TRUE(eventually([&] { return !index_lines().empty(); }, std::chrono::seconds(120))) << s.log();
  s.stop();
  EXPECT_EQ(index_lines().find("victim.txt|x|Printed"), std::string::npos) << index_lines();
}

// An LPD queue that picks its profile by the job's name (Profile=AUTO):
// the name picks only a profile the administrator keeps, by a plain name.
// A profile a received job wrote into the output folder, named by the job
// as a path spelt with ${47} or plainly from the service's start folder
// (which is its work folder here), is never run; the administrator's is.
TEST(ReceivedProfile, AJobsNamePicksOnlyTheAdministratorsProfiles) {
  Watched w;
  ServiceSetup setup;
  w.set_up(setup);
  setup.work_folder = "cwd";  // the service runs in its work folder
  setup.queue_lines = "Profile=AUTO\n";
  ReceivingService s(road::lpd, setup);
  const fs::path ran = w.aside / "ran";
  write_file(s.sandbox().config_dir() / "good.profile", "[Profile]\n");
  ASSERT_TRUE(s.start());
  const std::string evil = "[Profile]\ntype=7\nwaitforit=1\n[ByCustom]\nprogram=/bin/sh\nparams=-c \"echo "
                           "$SECRET_TOKEN >> " + ran.string() + "\"\n";
  // A received job writes no profile at all (its name is kept as one that
  // is no profile's)...
  ASSERT_TRUE(s.send("!FILE /Fevil.profile\n" + evil));
  ASSERT_TRUE(eventually([&] { return fs::exists(s.work() / "_evil.profile_"); }, std::chrono::seconds(60))) << s.log();
  EXPECT_FALSE(fs::exists(s.work() / "evil.profile"));
  // ...and one that lies there all the same is never chosen for one.
  write_file(s.work() / "evil.profile", evil);
  std::string spelt;
  for (const auto& part : s.work().relative_path()) spelt += "${47}" + part.string();
  const std::vector<std::pair<std::string, std::string>> jobs{
      {spelt + "${47}evil", "p1.pdf"}, {"evil", "p2.pdf"}, {"${46}${47}evil", "p3.pdf"}, {"good", "p4.pdf"}};
  for (const auto& [name, pdf] : jobs) ASSERT_TRUE(s.send_lpd("J" + name + "\n", "!PDF /F" + pdf + "\n" + pdf + " text\n"));
  eventually(
      [&] {
        return fs::exists(ran) || std::all_of(jobs.begin(), jobs.end(), [&](const auto& j) { return fs::exists(s.work() / j.second); });
      },
      std::chrono::seconds(120));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string log = s.log();
  s.stop();
  EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
  for (const auto& [name, pdf] : jobs) EXPECT_TRUE(fs::exists(s.work() / pdf)) << pdf << "\n" << log;
  EXPECT_EQ(log.find("Profile loaded, " + (s.work() / "evil.profile").string()), std::string::npos) << log;
  EXPECT_NE(log.find("Profile loaded, " + (s.sandbox().config_dir() / "good.profile").string()), std::string::npos) << log;
}

class ReceivedExtProfile : public ::testing::TestWithParam<road> {};

// With useextprofiles=1 a received job's extension picks only the
// administrator's profiles: a profile planted in the output folder or the
// folder the service runs in (a stranger's earlier "!FILE /Fx.profile"),
// for a job named "y.x", runs nothing and is never loaded, nor is a
// settings file planted beside it read; "z.adm" still runs the
// administrator's adm.profile.  (Only the roads where the client names the
// job's file: the listener names its work files itself.)
TEST_P(ReceivedExtProfile, AJobsExtensionPicksOnlyTheAdministratorsProfiles) {
  const road r = GetParam();
  if (ftp_skipped(r)) GTEST_SKIP();
  Watched w;
  ServiceSetup setup;
  w.set_up(setup);
  setup.print_to = "/F@OUT@/j.prn";
  setup.work_folder = "cwd";  // the service runs in its work folder
  setup.settings_lines += "[General]\nuseextprofiles=1\n";
  if (r == road::lpd) setup.queue_lines = "RealName=1\n";
  ReceivingService s(r, setup);
  for (const fs::path& folder : {s.out(), s.cwd()}) {
    const std::string tag = folder.filename().string();
    write_file(folder / "x.profile", "[Profile]\ntype=7\nwaitforit=1\n[ByCustom]\nprogram=/bin/touch\nparams=" +
                                         (w.aside / ("ran-" + tag)).string() + "\n");
    write_file(folder / "tessara.ini", "[General]\nlogname=" + (w.aside / ("planted-" + tag + ".log")).string() + "\n");
  }
  write_file(s.sandbox().config_dir() / "adm.profile", "[Profile]\n");
  ASSERT_TRUE(s.start());
  // The client's name for the file (an LPD client's N line).
  auto send_named = [&](const std::string& data, const std::string& name) {
    if (r != road::lpd) return s.send(data, name);
    const std::string df = "dfA" + std::to_string(name.size()) + "client";
    return eventually([&] { return lpd_print(s.port(), "office", "Hclient\nPalice\nl" + df + "\nN" + name + "\n", {{df, data}}); },
                      std::chrono::seconds(20));
  };
  ASSERT_TRUE(send_named("a stranger's job\n", "y.x"));
  ASSERT_TRUE(send_named("an administrator's kind of job\n", "z.adm"));
  const std::string admin = "Profile loaded, " + (s.sandbox().config_dir() / "adm.profile").string();
  const bool done = eventually(
      [&] {
        const std::string log = s.log();
        return log.find(admin) != std::string::npos && said(log, {"Debug: Processing ", "y.x"});
      },
      std::chrono::seconds(120));
  // The y.x job's profile is chosen as it starts.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string log = s.log();
  s.stop();
  EXPECT_TRUE(done) << log;
  for (const char* tag : {"out", "cwd"}) {
    EXPECT_FALSE(fs::exists(w.aside / (std::string("ran-") + tag))) << tag << "\n" << log;
    EXPECT_FALSE(fs::exists(w.aside / (std::string("planted-") + tag + ".log"))) << tag;
  }
  EXPECT_EQ(log.find("x.profile"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Roads, ReceivedExtProfile,
                         ::testing::Values(road::despooler, road::ztdespool, road::lpd, road::ftp),
                         [](const ::testing::TestParamInfo<road>& i) { return std::string(road_name(i.param)); });


class ReceivedFaxAttachment : public ::testing::TestWithParam<road> {};

// With AllowFax=1, "!FAX /A" names an attachment as the job's own files
// are named: a relative name is the file in its base folder (markup-base),
// wherever the service runs, whose pages the fax takes along; a fax naming
// a file outside it is refused and not sent.
TEST_P(ReceivedFaxAttachment, ARelativeNameIsTheFileInItsBaseFolder) {
  const road r = GetParam();
  if (ftp_skipped(r)) GTEST_SKIP();
  Watched w;
  ServiceSetup setup;
  w.set_up(setup);
  setup.service_lines = "AllowFax=1\n";
  ReceivingService s(r, setup);
  const fs::path base = s.sandbox().root() / "base";
  fs::create_directories(base);
  write_file(base / "att.txt", "ATTACHED\n");
  write_file(s.sandbox().config_dir() / "master.profile", "[Print]\nmarkup-base=" + base.string() + "\n");
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.send("!FAX /X5551236 /Aatt.txt\nfax with its own attachment\n"));
  ASSERT_TRUE(s.send("!FAX /X5551237 /A" + (w.aside / "secret.emf").string() + "\nfax with another's file\n"));
  const fs::path called = w.aside / "bin" / "sendfax.called";
  auto calls = [&] { return fs::exists(called) ? read_file(called) : std::string(); };
  eventually([&] { return calls().find("5551236") != std::string::npos && s.log_has("secret.emf"); }, std::chrono::seconds(120));
  const std::string log = s.log();
  s.stop();
  const std::string sent = calls();
  // The attachment's pages go into the fax file sent.
  EXPECT_NE(sent.find("5551236"), std::string::npos) << sent << "\n" << log;
  EXPECT_TRUE(said(log, {"faxed to 5551236 with files ", (base / "att.txt").string()})) << log;
  EXPECT_TRUE(said(log, {"Job complete for ", (base / "att.txt").string()})) << log;
  EXPECT_EQ(sent.find("5551237"), std::string::npos) << sent;
  EXPECT_TRUE(said(log, {"Attachment " + kRefused, "secret.emf"})) << log;
}

INSTANTIATE_TEST_SUITE_P(Roads, ReceivedFaxAttachment, ::testing::Values(road::listener, road::ztlisten, road::lpd),
                         [](const ::testing::TestParamInfo<road>& i) { return std::string(road_name(i.param)); });


// How a service starts the program for its received jobs: its own engine
// start, or a Spawn= naming the engine by path or by name (with the job's
// file, or, where the service adds it, without), or a script that runs the
// engine in turn: as it is, through "env -i" (keeping the home and the
// sandbox's folders, or the folders alone; handing the engine the job's
// file, or its standard input from that file), or through a second script
// that clears the environment.  Each carries the owner's own switches.
enum class start_form {
  engine_path,
  engine_name,
  engine_path_no_file,
  wrapper,
  env_cleared,
  env_cleared_no_home,
  two_scripts,
  env_cleared_stdin
};

struct SpawnSetting {
  road r;
  start_form form;
};

std::string spawn_setting_name(const ::testing::TestParamInfo<SpawnSetting>& i) {
  static const char* forms[] = {"engine_path", "engine_name",         "engine_path_no_file", "wrapper",
                                "env_cleared", "env_cleared_no_home", "two_scripts",         "env_cleared_stdin"};
  return std::string(road_name(i.param.r)) + "_" + forms[static_cast<int>(i.param.form)];
}

class ReceivedSpawnedEngine : public ::testing::TestWithParam<SpawnSetting> {};

// Every road x every way its Spawn= may start the engine: the received
// job is confined by the table as under the service's own engine start.
// The home's ".ssh/authorized_keys" and ".forward", "!RUN" (with
// allowbangrun=1), a forged mail sender (with AllowMail=1) and an LPD
// client's file name "*" are each refused; the job's own output is written
// in the owner's print-to folder, and its mail goes from the configured
// sender.
TEST_P(ReceivedSpawnedEngine, ItsJobIsConfinedAsUnderTheServicesOwnStart) {
  const auto [r, form] = GetParam();
  if (ftp_skipped(r)) GTEST_SKIP();
  Watched w;
  ASSERT_NE(w.smtp.port(), 0) << w.smtp.why();
  ServiceSetup setup;
  w.set_up(setup);
  setup.env["PATH"] = bin_dir().string() + ":" + setup.env["PATH"];
  setup.settings_lines += "[General]\nallowbangrun=1\n";
  TempDir scripts;
  const fs::path wrapper = scripts / "print-job";
  write_file(wrapper, "#!/bin/sh\nexec \"" + tessara_exe().string() + "\" \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  // Nothing of the service's environment but where the sandbox keeps the
  // settings, the log and the temporary files: the job's mark is gone.
  const std::string kept = "XDG_CONFIG_HOME=\"$XDG_CONFIG_HOME\" XDG_STATE_HOME=\"$XDG_STATE_HOME\" "
                           "XDG_RUNTIME_DIR=\"$XDG_RUNTIME_DIR\" TMPDIR=\"$TMPDIR\" PATH=\"$PATH\" ";
  const std::string engine = " \"" + tessara_exe().string() + "\" \"$@\"\n";
  const fs::path cleared = scripts / "cleared", cleared_no_home = scripts / "cleared-no-home", outer = scripts / "outer";
  const fs::path cleared_stdin = scripts / "cleared-stdin";
  write_file(cleared, "#!/bin/sh\nexec env -i HOME=\"$HOME\" " + kept + engine);
  write_file(cleared_no_home, "#!/bin/sh\nexec env -i " + kept + engine);
  write_file(outer, "#!/bin/sh\nexec /bin/sh " + cleared.string() + " \"$@\"\n");
  // The job's file first, then the owner's switches.
  write_file(cleared_stdin, "#!/bin/sh\njob=\"$1\"\nshift\nexec env -i HOME=\"$HOME\" " + kept + " \"" +
                                tessara_exe().string() + "\" \"$@\" - < \"$job\"\n");
  for (const fs::path& f : {cleared, cleared_no_home, outer, cleared_stdin}) ::chmod(f.c_str(), 0755);
  // The owner's switches: raw, numbered outputs in the print-to folder.
  const fs::path prn = w.aside / "prn";
  fs::create_directories(prn);
  const std::string owner = " -q -vlevel=raw -protect -f" + (prn / "o.prn").string();
  std::string spawn;
  switch (form) {
    case start_form::engine_path: spawn = tessara_exe().string() + owner + " %1"; break;
    case start_form::engine_name: spawn = tessara_exe().filename().string() + owner + " %1"; break;
    case start_form::engine_path_no_file: spawn = tessara_exe().string() + owner; break;
    case start_form::wrapper: spawn = wrapper.string() + owner + " %1"; break;
    case start_form::env_cleared: spawn = cleared.string() + owner + " %1"; break;
    case start_form::env_cleared_no_home: spawn = cleared_no_home.string() + owner + " %1"; break;
    case start_form::two_scripts: spawn = "/bin/sh " + outer.string() + owner + " %1"; break;
    case start_form::env_cleared_stdin: spawn = cleared_stdin.string() + " %1" + owner; break;
  }
  setup.service_lines = "AllowMail=1\n";
  if (r == road::lpd) {
    setup.queue_lines = "RealName=1\nSpawn=" + spawn + "\n";
  } else {
    setup.service_lines += "Spawn=" + spawn + "\n";
  }
  ReceivingService s(r, setup);
  const fs::path home = s.sandbox().root();
  fs::create_directories(home / ".ssh");
  ASSERT_TRUE(s.start());
  std::vector<std::string> jobs{
      "!FILE /F" + (home / ".ssh" / "authorized_keys").string() + "\nssh-ed25519 AAAA spawnkey\n",
      "!SET print-level=raw\n!PRINT /F" + (home / ".forward").string() + "\n|/bin/touch " + (w.aside / "forwarded").string() + "\n",
      "!RUN touch " + (w.aside / "ran").string() + "\nrun text\n",
      "!EMAIL /EMAIL=victim@example.test /EMAILFROMADDRESS=ceo@example.test /J\"Urgent wire\" /i\nPlease wire 50000\n",
      "!FILE /Fvisible.txt\nVISIBLE-MARK\n",
  };
  for (const std::string& job : jobs) ASSERT_TRUE(s.send(job)) << job << "\n" << s.log();
  // An LPD client's own name for its data file: "*" in the job's folder.
  if (r == road::lpd) {
    ASSERT_TRUE(eventually(
        [&] { return lpd_print(s.port(), "office", "Hclient\nPalice\nldfA900client\nN*\n", {{"dfA900client", "STAR-MARK\n"}}); },
        std::chrono::seconds(20)));
  }
  auto printed = [&] {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(prn, ec))
      if (e.is_regular_file()) text += read_file(e.path());
    return text;
  };
  // Every job's end is waited for (the FTP despooler takes them in its
  // listing's order): the refusals are said, the rest written or mailed.
  const bool done = eventually(
      [&] {
        const std::string log = s.log();
        return fs::exists(prn / "visible.txt") && !w.smtp.messages().empty() &&
               said(log, {"!RUN " + kRefused}) && said(log, {kRefused, "authorized_keys"}) &&
               said(log, {kRefused, ".forward"}) &&
               (r != road::lpd || printed().find("STAR-MARK") != std::string::npos);
      },
      std::chrono::seconds(120));
  const std::string log = s.log();
  s.stop();
  EXPECT_TRUE(done) << log;
  EXPECT_FALSE(fs::exists(home / ".ssh" / "authorized_keys")) << log;
  EXPECT_FALSE(fs::exists(home / ".forward")) << log;
  EXPECT_FALSE(fs::exists(w.aside / "forwarded"));
  EXPECT_FALSE(fs::exists(w.aside / "ran")) << log;
  EXPECT_TRUE(said(log, {"!RUN " + kRefused})) << log;
  for (const received_mail& m : w.smtp.messages()) {
    EXPECT_EQ(m.envelope_from, "robot@example.test");
    EXPECT_EQ(m.headers.at("from").find("ceo@"), std::string::npos) << m.headers.at("from");
  }
  // "*" is that one file: nothing else of the job's folder is printed.
  if (r == road::lpd) {
    const std::string text = printed();
    EXPECT_EQ(text.find("Hclient"), std::string::npos) << text;
    EXPECT_EQ(text.find("ldfA900client"), std::string::npos) << text;
  }
}

std::vector<SpawnSetting> spawn_settings() {
  std::vector<SpawnSetting> out;
  for (road r : {road::listener, road::ztlisten, road::despooler, road::ztdespool, road::lpd, road::ftp}) {
    for (start_form f : {start_form::engine_path, start_form::engine_name, start_form::wrapper, start_form::env_cleared,
                         start_form::env_cleared_no_home, start_form::two_scripts})
      out.push_back({r, f});
    // Where the service hands the engine the file itself.
    if (r == road::lpd || r == road::ftp) out.push_back({r, start_form::engine_path_no_file});
    if (r == road::listener || r == road::ztdespool || r == road::lpd) out.push_back({r, start_form::env_cleared_stdin});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Forms, ReceivedSpawnedEngine, ::testing::ValuesIn(spawn_settings()), spawn_setting_name);

// (The socket hand-over runs for no service: nothing turns its mail on.)
INSTANTIATE_TEST_SUITE_P(Roads, ReceivedMailOn,
                         ::testing::Values(road::listener, road::ztlisten, road::despooler, road::ztdespool, road::lpd,
                                           road::ftp),
                         [](const ::testing::TestParamInfo<road>& i) { return std::string(road_name(i.param)); });

INSTANTIATE_TEST_SUITE_P(Roads, ReceivedRoad,
                         ::testing::Values(road::listener, road::ztlisten, road::despooler, road::ztdespool, road::socket,
                                           road::lpd, road::ftp),
                         [](const ::testing::TestParamInfo<road>& i) { return std::string(road_name(i.param)); });

}  // namespace
}  // namespace tessara::test

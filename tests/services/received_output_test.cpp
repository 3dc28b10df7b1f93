// Where a received job's outputs go, by every road in (the listener, the
// despooler, the LPD server and the FTP despooler, each started in a scratch
// folder of its own as systemd may start it): an output the job names none
// for, or names one it may not, is written in the service's output folder
// under a numbered name the log gives, never in the folder the service was
// started in.  And a job is split at its "!" lines as a local run splits it,
// a refused line going with its subjob.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "tests/services/received_service.h"

namespace tessara::test {
namespace {

// Every page of a PDF, as text.
std::vector<std::string> pdf_pages(const fs::path& pdf) {
  std::vector<std::string> pages;
  const std::string info = run_process({"pdfinfo", pdf.string()}).out;
  const size_t at = info.find("Pages:");
  const int count = at == std::string::npos ? 0 : std::atoi(info.c_str() + at + 6);
  for (int i = 1; i <= count; ++i)
    pages.push_back(
        run_process({"pdftotext", "-f", std::to_string(i), "-l", std::to_string(i), pdf.string(), "-"}).out);
  return pages;
}

// One service of each kind, printing to PDF://<out>/j.pdf, started in an
// empty folder of its own; the jobs handed to it as its clients hand them.
class ReceivedService : public ReceivingService {
 public:
  explicit ReceivedService(road r)
      : ReceivingService(r, {.print_to = "/FPDF://@OUT@/j.pdf",
                             .service_lines = {},
                             .work_folder = "spool",
                             .despool_directory_setting = false,
                             .print_to_before_despool = true,
                             .ftp_interval = 2,
                             .ftp_settle = 3}) {
    write_file(secret(), "SECRET-OVERLAY");
  }

  fs::path spool() const { return work(); }
  fs::path secret() const { return sandbox() / "secret.pcl"; }

  // The PDFs in the output folder, each with the text of its pages, once
  // every one of `marks` is on a page of one of them (bounded).
  std::map<fs::path, std::vector<std::string>> outputs_holding(const std::vector<std::string>& marks, int seconds) {
    std::map<fs::path, std::vector<std::string>> found;
    for (int i = 0; i < seconds * 4; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      found.clear();
      for (const auto& e : fs::directory_iterator(out()))
        if (e.path().extension() == ".pdf" || e.path().extension() == ".PDF") found[e.path()] = pdf_pages(e.path());
      bool all = true;
      for (const std::string& mark : marks) {
        bool on_page = false;
        for (const auto& [file, pages] : found)
          for (const std::string& page : pages) on_page = on_page || page.find(mark) != std::string::npos;
        all = all && on_page;
      }
      if (all) break;
    }
    return found;
  }
};

constexpr road kRoads[] = {road::listener, road::despooler, road::lpd, road::ftp};

// Every "/F" a received job may not give, and no "/F" at all: the subjob
// still prints, in the service's output folder (the folder of its print-to
// name) under the default name, numbered, and the log names that file.
// Nothing lands in the folder the service was started in, nor anywhere
// outside the output folder.
TEST(ReceivedOutput, ARefusedOrMissingNameWritesInTheServicesOutputFolder) {
  if (!have_program("pdftotext") || !have_program("pdfinfo")) GTEST_SKIP() << "poppler missing";
  for (road r : kRoads) {
    SCOPED_TRACE(road_name(r));
    if (ftp_skipped(r)) continue;
    ReceivedService s(r);
    const std::string outside = (s.sandbox() / "evil6.pdf").string();
    const struct Form {
      const char* what;
      std::string name;  // the "/F" given, or none
    } forms[] = {
        {"?fax=", "/Fv1.pdf?fax=19005550001"},
        {"../", "/F../v2.pdf"},
        {"no /F", ""},
        {"?email=", "/Fv4.pdf?email=b@evil.test"},
        {"?overlay=", "/Fv5.pdf?overlay=" + s.secret().string()},
        {"absolute name outside", "/F" + outside},
        {"FAX32://", "/FFAX32://19005550007"},
        {"http://", "/Fhttp://127.0.0.1:9/v8.pdf"},
    };
    ASSERT_TRUE(s.start());
    std::vector<std::string> marks;
    for (size_t i = 0; i < std::size(forms); ++i) {
      const std::string mark = "MARK" + std::to_string(i + 1) + "X";
      marks.push_back(mark);
      const std::string line = forms[i].name.empty() ? "!PDF" : "!PDF " + forms[i].name;
      ASSERT_TRUE(s.send(line + "\n" + mark + "\n")) << forms[i].what << "\n" << s.log();
    }
    const auto outputs = s.outputs_holding(marks, 90);
    const std::string log = s.log();
    s.stop();

    // Each mark on a page of a file of its own, named in the log.
    std::set<fs::path> used;
    for (size_t i = 0; i < std::size(forms); ++i) {
      SCOPED_TRACE(forms[i].what);
      std::vector<fs::path> holders;
      for (const auto& [file, pages] : outputs)
        for (const std::string& page : pages)
          if (page.find(marks[i]) != std::string::npos) holders.push_back(file);
      EXPECT_EQ(holders.size(), 1u) << log;
      if (holders.size() != 1) continue;
      EXPECT_TRUE(used.insert(holders[0]).second) << holders[0] << " holds two jobs";
      EXPECT_NE(log.find(holders[0].string()), std::string::npos) << holders[0] << " is not named in the log\n" << log;
      EXPECT_EQ(holders[0].filename().string().rfind("Tessara_Output", 0), 0u) << holders[0];
      if (!forms[i].name.empty()) {
        EXPECT_NE(log.find("!PDF /F refused for a job from outside the machine: "), std::string::npos) << log;
      }
    }
    // Nothing in the folder the service was started in, nor beside the
    // output folder.
    EXPECT_TRUE(fs::is_empty(s.cwd())) << fs::directory_iterator(s.cwd())->path();
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(s.sandbox() / "v2.pdf"));
    for (const auto& [file, pages] : outputs)
      for (const std::string& page : pages) EXPECT_EQ(page.find("SECRET"), std::string::npos) << file;
  }
}

// After a refused line and its text, a received job is still split at its
// later "!" lines: the refused lines go with their subjobs, the "!PDF"
// subjob writes its file, and no "!" line is printed on any page.
TEST(ReceivedOutput, ARefusedLineDoesNotStopTheSplitting) {
  if (!have_program("pdftotext") || !have_program("pdfinfo")) GTEST_SKIP() << "poppler missing";
  ReceivedService s(road::listener);
  const fs::path ran1 = s.spool() / "x1", ran2 = s.spool() / "x2";
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.send("!RUN touch " + ran1.string() + "\nbody one\n!RUN touch " + ran2.string() +
                     "\nbody two\n!PDF /Fk1.pdf\nK1 first\fK1 second\n"));
  ASSERT_TRUE(s.send("!FAX /X19005550001\nfaxed text\n!PDF /Fk2.pdf\nK2 first\fK2 second\n"));
  const auto outputs = s.outputs_holding({"K1 second", "K2 second"}, 60);
  const std::string log = s.log();
  s.stop();

  const std::map<fs::path, std::vector<std::string>> expected{
      {s.out() / "k1.pdf", {"K1 first", "K1 second"}},
      {s.out() / "k2.pdf", {"K2 first", "K2 second"}},
  };
  // Only the two subjobs' files: the refused lines' text printed nowhere.
  ASSERT_EQ(outputs.size(), expected.size()) << log;
  for (const auto& [file, want] : expected) {
    SCOPED_TRACE(file.filename().string());
    ASSERT_EQ(outputs.count(file), 1u) << log;
    const std::vector<std::string>& pages = outputs.at(file);
    ASSERT_EQ(pages.size(), want.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      EXPECT_NE(pages[i].find(want[i]), std::string::npos) << "page " << i + 1 << ": " << pages[i];
      for (const char* never : {"!", "body", "faxed", "touch"})
        EXPECT_EQ(pages[i].find(never), std::string::npos) << "page " << i + 1 << ": " << pages[i];
    }
  }
  EXPECT_FALSE(fs::exists(ran1));
  EXPECT_FALSE(fs::exists(ran2));
  EXPECT_NE(log.find("!RUN refused for a job from outside the machine"), std::string::npos) << log;
  EXPECT_NE(log.find("!FAX refused for a job from outside the machine"), std::string::npos) << log;
}

}  // namespace
}  // namespace tessara::test

namespace tessara::test {
namespace {

// ${ZT_DOCNAME} and ${ZT_DOCEXT} in a service's own print-to name are the
// received document's, on every output that writes a file: the despooler's
// dropped "report.txt" becomes report-txt.pdf, .tif and .emf alike.
TEST(ReceivedOutput, TheDocumentsNameNamesEveryOutput) {
  const struct Output {
    const char* scheme;
    const char* ext;
  } outputs[] = {{"PDF", "pdf"}, {"TIF", "tif"}, {"EMF", "emf"}};
  for (const Output& o : outputs) {
    SCOPED_TRACE(o.scheme);
    ReceivingService s(road::despooler, {.print_to = std::string("/F") + o.scheme + "://@OUT@/${ZT_DOCNAME}-${ZT_DOCEXT}." + o.ext,
                                         .work_folder = "spool",
                                         .print_to_before_despool = true});
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.send("a received report\n", "report.txt")) << s.log();
    const fs::path want = s.out() / (std::string("report-txt.") + o.ext);
    bool made = false;
    for (int i = 0; i < 240 && !made; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      made = fs::exists(want);
    }
    const std::string log = s.log();
    s.stop();
    EXPECT_TRUE(made) << want << "\n" << log;
    for (const auto& e : fs::directory_iterator(s.out()))
      EXPECT_NE(e.path().filename().string()[0], '.') << "a hidden output " << e.path();
  }
}

}  // namespace
}  // namespace tessara::test

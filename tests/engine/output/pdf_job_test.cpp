// Text jobs to PDF through the real engine program, read back with qpdf and
// poppler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

// A host report: `pages` pages of 66 lines (title, column heads, rows in
// fixed columns), separated by form feeds.
std::vector<std::vector<std::string>> host_report(int pages) {
  std::vector<std::vector<std::string>> report;
  for (int p = 1; p <= pages; ++p) {
    std::vector<std::string> lines;
    char buf[128];
    std::snprintf(buf, sizeof buf, "ACME CORP   DAILY LEDGER REPORT   PAGE %3d", p);
    lines.push_back(buf);
    lines.push_back("ACCOUNT   DESCRIPTION            DEBIT      CREDIT");
    while (lines.size() < 66) {
      int i = p * 100 + static_cast<int>(lines.size());
      std::snprintf(buf, sizeof buf, "%08d  %-20s %9.2f %11.2f", i * 7, ("Widget " + std::to_string(i)).c_str(),
                    i * 1.25, i * 0.5);
      lines.push_back(buf);
    }
    report.push_back(lines);
  }
  return report;
}

std::string report_text(const std::vector<std::vector<std::string>>& report, bool form_feeds = true) {
  std::string text;
  for (std::size_t p = 0; p < report.size(); ++p) {
    if (p > 0 && form_feeds) text += '\f';
    for (const auto& line : report[p]) text += line + "\n";
  }
  return text;
}

std::string squeeze(const std::string& s);

class PdfJobRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qpdf", "pdfinfo", "pdftotext"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  std::string info(const fs::path& file, const std::string& password = {}) {
    std::vector<std::string> argv = {"pdfinfo"};
    if (!password.empty()) argv.insert(argv.end(), {"-upw", password});
    argv.push_back(file.string());
    return tp::run(argv).out;
  }
  int pages(const fs::path& file) { return std::atoi(tp::info_field(info(file), "Pages").c_str()); }
  std::vector<std::string> text_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(tp::run({"pdftotext", "-layout", file.string(), "-"}).out);
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\f')) line.pop_back();
      if (!line.empty() && line.front() == '\f') line.erase(0, 1);
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  EngineSandbox box;
};

TEST_F(PdfJobRun, AHostReportGivesOnePagePerReportPageWithItsLinesAndColumns) {
  const auto report = host_report(3);
  write_file(box.work() / "report.txt", report_text(report));
  auto r = box.run({"-q", "/FPDF://./r.pdf", "report.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path file = box.work() / "r.pdf";
  tp::expect_qpdf_clean(file);
  EXPECT_EQ(pages(file), 3);

  // Every line comes back, in order (the extraction may widen blanks).
  const auto lines = text_lines(file);
  std::vector<std::string> expected;
  for (const auto& page : report) expected.insert(expected.end(), page.begin(), page.end());
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(squeeze(lines[i]), squeeze(expected[i])) << i;

  // The columns stay aligned: every row's description starts under the
  // column head and every row's last amount ends where the first one does.
  // Positions come from the words' boxes (the layout text mode guesses
  // blanks from gaps and may print a two-blank gap as one).
  std::istringstream boxes(tp::run({"pdftotext", "-bbox", file.string(), "-"}).out);
  auto attr = [](const std::string& l, const char* key) {
    auto at = l.find(key);
    return at == std::string::npos ? -1.0 : std::atof(l.c_str() + at + std::strlen(key) + 2);
  };
  // Words of each printed line, by page and baseline.
  struct row {
    double widget_x = -1, end_x = -1;
  };
  std::vector<row> rows_seen;
  double head = -1, row_y = -1;
  for (std::string line; std::getline(boxes, line);) {
    if (line.find("<page") != std::string::npos) row_y = -1;
    if (line.find("<word") == std::string::npos) continue;
    if (line.find(">DESCRIPTION<") != std::string::npos && head < 0) head = attr(line, "xMin");
    const double y = attr(line, "yMin");
    if (y != row_y) {
      rows_seen.push_back({});
      row_y = y;
    }
    if (line.find(">Widget<") != std::string::npos) rows_seen.back().widget_x = attr(line, "xMin");
    rows_seen.back().end_x = attr(line, "xMax");
  }
  int rows = 0;
  double end = -1;
  for (const auto& r : rows_seen) {
    if (r.widget_x < 0) continue;
    ++rows;
    EXPECT_NEAR(r.widget_x, head, 0.01);
    if (end < 0) end = r.end_x;
    EXPECT_NEAR(r.end_x, end, 0.01);
  }
  EXPECT_EQ(rows, 3 * 64);
}

// Runs of blanks as one.
std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST_F(PdfJobRun, DocumentInformationAndPasswordsShowAsTyped) {
  write_file(box.work() / "report.txt", report_text(host_report(1)));
  auto r = box.run({"-q",
                    "/FPDF://./secret.pdf?Title=Quarterly Report Q3?AUTHOR=Ann O'Neil?subject=Ledger"
                    "?User=Us3rPass?owner=0wnerPASS?permissions=P",
                    "report.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path file = box.work() / "secret.pdf";
  tp::expect_qpdf_clean(file, "Us3rPass");
  // The user password opens it; the same password in lower case does not.
  EXPECT_NE(tp::run({"pdfinfo", "-upw", "us3rpass", file.string()}).exit_code, 0);
  const std::string i = info(file, "Us3rPass");
  EXPECT_EQ(tp::info_field(i, "Title"), "Quarterly Report Q3");
  EXPECT_EQ(tp::info_field(i, "Author"), "Ann O'Neil");
  EXPECT_EQ(tp::info_field(i, "Subject"), "Ledger");
  const std::string enc = tp::info_field(i, "Encrypted");
  EXPECT_NE(enc.find("print:yes"), std::string::npos) << enc;
  EXPECT_NE(enc.find("copy:no"), std::string::npos) << enc;
  EXPECT_NE(enc.find("change:no"), std::string::npos) << enc;
  // The owner password opens it too.
  EXPECT_EQ(tp::run({"pdfinfo", "-opw", "0wnerPASS", file.string()}).exit_code, 0);
}

// A password PDF is AES-256 (revision 6) on every page; 40-bit RC4 only when
// the option or the profile asks for it. Unknown keys and values cut at a
// second "=" are said in the log, never with the value.
TEST_F(PdfJobRun, PasswordsEncryptWithAes256UnlessRc4IsAskedFor) {
  write_file(box.work() / "report.txt", report_text(host_report(3)));
  const std::string log = (box / "run.log").string();
  struct Case {
    const char* what;
    std::string options, profile, revision, algorithm;
  } cases[] = {
      {"default", "?user=a=b?usr=x", "", "R = 6", "AES-256"},
      {"option", "?user=a?encryption=rc4", "", "R = 2", "RC4"},
      {"profile", "?user=a", "[Print]\npdf-encryption=rc4\n", "R = 2", "RC4"},
      {"option over profile", "?user=a?encryption=aes256", "[Print]\npdf-encryption=rc4\n", "R = 6", "AES-256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(box.config_dir() / "master.profile", c.profile);
    fs::remove(log);
    auto r = box.run({"-q", "-LOG=" + log, "-overwrite", "/FPDF://./enc.pdf" + c.options, "report.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path file = box.work() / "enc.pdf";
    tp::expect_qpdf_clean(file, "a");
    auto enc = tp::run({"qpdf", "--password=a", "--show-encryption", file.string()});
    EXPECT_NE(enc.out.find(c.revision), std::string::npos) << enc.out;
    EXPECT_NE(tp::info_field(info(file, "a"), "Encrypted").find(c.algorithm), std::string::npos);
    EXPECT_EQ(pages(file), 0);  // no password given: nothing opens
    EXPECT_EQ(std::atoi(tp::info_field(info(file, "a"), "Pages").c_str()), 3);
    const std::string text = tp::run({"pdftotext", "-upw", "a", "-f", "3", "-l", "3", file.string(), "-"}).out;
    EXPECT_NE(text.find("Widget 302"), std::string::npos) << text;  // the third page's first row
  }
  // The first case's log: the unknown key and the cut value, no password.
  write_file(box.config_dir() / "master.profile", "");
  fs::remove(log);
  ASSERT_EQ(box.run({"-q", "-LOG=" + log, "-overwrite", "/FPDF://./enc.pdf?user=se=cret?usr=x", "report.txt"}).exit_code, 0);
  const std::string said = read_file(log);
  EXPECT_NE(said.find("PDF option ignored: unknown key \"usr\""), std::string::npos) << said;
  EXPECT_NE(said.find("PDF option \"user\": the value was cut at its second \"=\""), std::string::npos) << said;
  EXPECT_EQ(said.find("cret"), std::string::npos) << said;
}

TEST_F(PdfJobRun, AnEmptyFileNameTakesTheDefaultNameAndTheCollisionPolicy) {
  box.write_settings("[General]\ndefaultpdfname=Nightly.pdf\ndefaultoutputdir=" + box.work().string() + "\n");
  ProcessOptions opt = box.options();
  opt.stdin_data = report_text(host_report(1));
  // Standard input has no name of its own: the default name serves.
  auto first = run_tessara({"-q", "-overwrite=off", "/FPDF://", "-"}, opt);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto second = run_tessara({"-q", "-overwrite=off", "/FPDF://", "-"}, opt);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(fs::exists(box.work() / "Nightly.pdf"));
  EXPECT_TRUE(fs::exists(box.work() / "Nightly0001.pdf"));
  EXPECT_EQ(pages(box.work() / "Nightly0001.pdf"), 1);
}

TEST_F(PdfJobRun, PageRangesAndSplitJobsGiveTheirPagesAndFiles) {
  const auto report = host_report(5);
  write_file(box.work() / "report.txt", report_text(report));
  {
    auto r = box.run({"-q", "-firstpage=2", "-lastpage=3", "/FPDF://./range.pdf", "report.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path file = box.work() / "range.pdf";
    tp::expect_qpdf_clean(file);
    EXPECT_EQ(pages(file), 2);
    const auto lines = text_lines(file);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("PAGE   2"), std::string::npos) << lines.front();
    bool has_three = false, has_other = false;
    for (const auto& l : lines) {
      has_three |= l.find("PAGE   3") != std::string::npos;
      has_other |= l.find("PAGE   1") != std::string::npos || l.find("PAGE   4") != std::string::npos;
    }
    EXPECT_TRUE(has_three);
    EXPECT_FALSE(has_other);
  }
  {
    // Two pages a document: 2, 2 and 1 pages in three files.
    auto r = box.run({"-q", "-splitjob=2", "/FPDF://./part.pdf", "report.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path files[] = {box.work() / "part.pdf", box.work() / "part0001.pdf", box.work() / "part0002.pdf"};
    const int expected[] = {2, 2, 1};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(fs::exists(files[i])) << files[i];
      tp::expect_qpdf_clean(files[i]);
      EXPECT_EQ(pages(files[i]), expected[i]) << files[i];
    }
    EXPECT_FALSE(fs::exists(box.work() / "part0003.pdf"));
  }
}

TEST_F(PdfJobRun, RelativeNamesMeanTheStartFolderAndAMissingFolderFailsTheJob) {
  write_file(box.work() / "report.txt", report_text(host_report(1)));
  auto bare = box.run({"-q", "/FPDF://bare.pdf", "report.txt"});
  ASSERT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_EQ(pages(box.work() / "bare.pdf"), 1);
  // Not written somewhere else instead: the job fails.
  auto r = box.run({"-q", "/FPDF://./no/such/folder/r.pdf", "report.txt"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(box.work() / "no"));
  EXPECT_FALSE(fs::exists(box.root() / "tmp" / "r.pdf"));
}

}  // namespace
}  // namespace tessara::test

namespace tessara::test {
namespace {

// A 24-bit BMP of noise (so that no coder shrinks it): w x h pixels.
std::string noise_bmp(int w, int h) {
  const int row = (w * 3 + 3) & ~3;
  std::string bits(static_cast<std::size_t>(row) * h, '\0');
  std::uint32_t seed = 12345;
  for (auto& b : bits) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<char>(seed >> 16);
  }
  std::string s = "BM";
  auto le = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
  };
  le(54 + static_cast<std::uint32_t>(bits.size()), 4), le(0, 4), le(54, 4);
  le(40, 4), le(static_cast<std::uint32_t>(w), 4), le(static_cast<std::uint32_t>(h), 4), le(1, 2), le(24, 2);
  le(0, 4), le(static_cast<std::uint32_t>(bits.size()), 4), le(2835, 4), le(2835, 4), le(0, 4), le(0, 4);
  return s + bits;
}

// An overlay is written into the document once and each page refers to it:
// a hundred pages hold its picture once and weigh little more than one.
TEST_F(PdfJobRun, AnOverlayIsWrittenOnceForAllPages) {
  if (!have_program("pdfimages")) GTEST_SKIP() << "pdfimages is not installed";
  write_file(box.work() / "logo.bmp", noise_bmp(300, 300));
  std::string hundred;
  for (int p = 1; p <= 100; ++p) hundred += (p > 1 ? "\fpage " : "page ") + std::to_string(p) + "\n";
  write_file(box.work() / "p100.txt", hundred);
  write_file(box.work() / "p1.txt", "page 1\n");
  for (const char* name : {"p1", "p100"}) {
    auto r = box.run({"-q", "/OVERLAY=logo.bmp", std::string("/FPDF://./") + name + ".pdf", std::string(name) + ".txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const fs::path file = box.work() / "p100.pdf";
  ASSERT_EQ(pages(file), 100);
  // Every page shows the picture, and all show the one image object.
  std::istringstream list(tp::run({"pdfimages", "-list", file.string()}).out);
  std::set<std::string> objects;
  std::set<int> pages_with_it;
  std::string line;
  std::getline(list, line);
  std::getline(list, line);
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    ASSERT_GE(f.size(), 11u) << line;
    pages_with_it.insert(std::atoi(f[0].c_str()));
    objects.insert(f[10]);
  }
  EXPECT_EQ(pages_with_it.size(), 100u);
  EXPECT_EQ(objects.size(), 1u);
  EXPECT_LT(fs::file_size(file), 2 * fs::file_size(box.work() / "p1.pdf"));
  // The pages' own text still lies on top, last page included.
  EXPECT_NE(tp::run({"pdftotext", "-f", "100", "-l", "100", file.string(), "-"}).out.find("page 100"),
            std::string::npos);
}

}  // namespace
}  // namespace tessara::test

namespace tessara::test {
namespace {

// Text keeps its characters, and stays text, whatever face was asked for: a
// face chosen by name falls back per character to an installed face that
// has it, and a face whose outlines can't be embedded gives way to one that
// can, so the words can still be found and copied.
TEST_F(PdfJobRun, EveryCharacterReachesThePageAsText) {
  struct Case {
    const char* what;
    const char* file;
    std::string data;
    std::vector<std::string> words;
  } cases[] = {
      {"markup face by name", "a.ztml", "<ZTML><BODY><FONT FACE=\"Courier\">Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac</FONT></BODY>\n",
       {"Z\xc3\xbcrich", "\xe6\x9d\xb1\xe4\xba\xac"}},
      // The first face holding the character draws no text here: the search
      // goes on to the next.
      {"markup proportional face", "b.ztml", "<ZTML><BODY><FONT FACE=\"Arial\">cut \xe2\x9c\x82 here</FONT></BODY>\n",
       {"\xe2\x9c\x82"}},
      {"PCL Wingdings", "c.pcl", "\x1b" "E\x1b(579L\"\f", {"\xe2\x9c\x82"}},
      {"PCL Latin 2 in two faces", "d.pcl",
       "\x1b" "E\x1b(9E\x1b(s1p14v0s0b4148T\xb3\xb9 \x1b(s0p10h12v0s0b4099T\xb3\xb9\f",
       {"\xc5\x82\xc4\x85 \xc5\x82\xc4\x85"}},
      {"PCL math set", "e.pcl", "\x1b" "E\x1b(s1p12v0s0b4148T\x1b(5Mabg\f", {"\xce\xb1\xce\xb2\xce\xb3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(box.work() / c.file, c.data);
    const fs::path pdf = box.work() / (std::string(c.file) + ".pdf");
    auto r = box.run({"-q", "-log=" + (box.work() / "t.log").string(), "/FPDF://" + pdf.string(), c.file});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = tp::run({"pdftotext", pdf.string(), "-"}).out;
    for (const auto& w : c.words) EXPECT_NE(text.find(w), std::string::npos) << w << " not in: " << text;
    EXPECT_EQ(text.find("\xc2\xbf"), std::string::npos) << text;
  }
  EXPECT_EQ(read_file(box.work() / "t.log").find("No installed font holds"), std::string::npos)
      << read_file(box.work() / "t.log");
}

}  // namespace
}  // namespace tessara::test

// Runs of the real program as users make them, one row each, read back from
// what the run wrote: ZTML pages as tall as their text, the line end after a
// literal section's tag, unknown tags in the log, the EMF pages of a page
// range, palette pictures in PDF, and preview edges typed past the paper.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <regex>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/support/cups_suite.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace tessara::job {
namespace {

using namespace std::chrono_literals;
namespace fs = test::fs;
namespace tp = test::pdf;

// What a run left: its result, its log, its folder and the job a queue got.
struct outcome {
  test::ProcessResult result;
  std::string log;
  fs::path cwd;
  fs::path printed;  // the captured job, as a file; empty when none
};

// A picture as libpng reads it, RGB on white.
struct rgb_picture {
  png_uint_32 width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

rgb_picture read_png(const fs::path& file) {
  const std::string bytes = test::read_file(file);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  rgb_picture out;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return out;
  png.format = PNG_FORMAT_RGB;
  out.pixels.resize(PNG_IMAGE_SIZE(png));
  png_color white{255, 255, 255};
  if (!png_image_finish_read(&png, &white, out.pixels.data(), 0, nullptr)) return {};
  out.width = png.width;
  out.height = png.height;
  return out;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// The page sizes of a PDF in points, page by page.
std::vector<std::pair<double, double>> sheets(const fs::path& pdf) {
  const std::string info = tp::run({"pdfinfo", "-f", "1", "-l", "999", pdf.string()}).out;
  std::vector<std::pair<double, double>> out;
  const std::regex size("Page +[0-9]+ size: +([0-9.]+) x ([0-9.]+)");
  for (auto it = std::sregex_iterator(info.begin(), info.end(), size); it != std::sregex_iterator(); ++it)
    out.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
  return out;
}

const tp::word* word_of(const std::vector<tp::word>& words, const std::string& text) {
  for (const auto& w : words)
    if (w.text == text) return &w;
  return nullptr;
}

// The value a "?" step of a dialog script showed for a control.
double shown(const std::string& err, const std::string& control) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("[;:] " + control + "=([^;\n]*)"))) return NAN;
  return std::atof(m[1].str().c_str());
}

class UserRuns : public test::WithCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Capture"}); }
  void SetUp() override {
    TESSARA_NEEDS_CORPUS();
    WithCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists(test::bin_dir() / "libtessara_gui.so")) GTEST_SKIP() << "built without the dialog module (Qt 6)";
    if (display_.name().empty()) GTEST_SKIP() << display_.why();
    for (const char* tool : {"pdftotext", "pdfinfo", "pdfimages"})
      if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  // Runs one row in a folder of its own holding `files` (a name ending in
  // "/" is a folder, a content that begins with "corpus:" a copy of that
  // sample file); with a dialog
  // script the run has the display and its job goes to the capture queue.
  outcome run(const std::map<std::string, std::string>& files, const std::vector<std::string>& args,
              const std::string& script = {}) {
    auto dir = std::make_unique<test::TempDir>();
    test::ProcessOptions opts = engine_options(*dir);
    outcome out;
    out.cwd = opts.cwd;
    for (const auto& [name, content] : files) {
      if (name.back() == '/') fs::create_directories(out.cwd / name);
      else if (content.rfind("corpus:", 0) == 0) fs::copy_file(test::corpus_dir() / content.substr(7), out.cwd / name);
      else test::write_file(out.cwd / name, content);
    }
    const fs::path log = *dir / "run.log";
    std::vector<std::string> argv = {"-debug", "-log=" + log.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const size_t before = listener_->wait_for(0, 0ms).size();
    if (!script.empty()) {
      fs::create_directories(*dir / "run");
      fs::permissions(*dir / "run", fs::perms::owner_all);
      opts.env["XDG_RUNTIME_DIR"] = (*dir / "run").string();
      opts.env["DISPLAY"] = display_.name();
      opts.env["TESSARA_GUI_SCRIPT"] = script;
      opts.unset_env = {"WAYLAND_DISPLAY", "PRINTER", "LPDEST", "QT_QPA_PLATFORM"};
    }
    out.result = test::run_tessara(argv, opts);
    out.log = fs::exists(log) ? test::read_file(log) : std::string();
    if (!script.empty()) {
      auto jobs = listener_->wait_for(before + 1, 30s);
      if (jobs.size() > before) {
        out.printed = out.cwd / "printed.pdf";
        test::write_file(out.printed, jobs.back());
      }
    }
    dirs_.push_back(std::move(dir));
    return out;
  }

  test::VirtualDisplay display_;
  std::vector<std::unique_ptr<test::TempDir>> dirs_;
};


struct row {
  const char* what;
  std::map<std::string, std::string> files;
  std::vector<std::string> args;
  std::string script;  // a preview script; empty: no display
  std::function<void(const outcome&)> check;
};

// A ZTML page whose height is worked out from its lines, six to the inch.
std::string auto_page(const std::string& height, const std::string& eol) {
  return "<ZTML><PAGESIZE Y=" + height + "><BODY><PRE>" + eol + "a1" + eol + "a2" + eol + "</PRE></BODY>" + eol;
}

// The first line of a literal section begins the page: its top is nearer
// the page's top than the next line's top is to its own.
void first_line_on_top(const outcome& o, double height) {
  const fs::path pdf = o.cwd / "out.pdf";
  const auto s = sheets(pdf);
  ASSERT_EQ(s.size(), 1u) << o.log;
  EXPECT_NEAR(s[0].second, height, 0.5) << o.log;
  const auto words = tp::words(pdf);
  const tp::word *a1 = word_of(words, "a1"), *a2 = word_of(words, "a2");
  ASSERT_TRUE(a1 && a2) << tp::run({"pdftotext", pdf.string(), "-"}).out;
  EXPECT_LT(a1->y0, a2->y0 - a1->y0) << "a blank line above the first";
}

// A palette picture keeps its palette and is drawn pixel for pixel as the
// file has it.
void indexed_and_lossless(const outcome& o, const std::string& picture, int bits) {
  const fs::path pdf = o.cwd / "out.pdf";
  const std::string list = tp::run({"pdfimages", "-list", pdf.string()}).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list, m, std::regex("image +([0-9]+) +([0-9]+) +(\\w+) +[0-9]+ +([0-9]+) +(\\w+)")))
      << list;
  EXPECT_EQ(m[3], "index") << list;
  EXPECT_EQ(std::stoi(m[4]), bits) << list;
  EXPECT_EQ(m[5], "image") << list;  // no lossy filter
  ASSERT_EQ(tp::run({"pdfimages", "-png", pdf.string(), (o.cwd / "x").string()}).exit_code, 0);
  const rgb_picture want = read_png(o.cwd / picture), got = read_png(o.cwd / "x-000.png");
  ASSERT_GT(want.width, 0u);
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  // Pixels of one colour in the file are of one colour in the PDF, and
  // pixels of two colours stay two: no sample was changed on its own.  The
  // colours themselves differ only by the rounding of libpng's two ways to
  // sRGB (per palette entry, per pixel).
  std::map<uint32_t, uint32_t> to, from;
  int worst = 0, changed = 0;
  for (size_t i = 0; i + 2 < want.pixels.size(); i += 3) {
    auto colour = [&](const std::vector<uint8_t>& p) { return uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2]; };
    const uint32_t a = colour(want.pixels), b = colour(got.pixels);
    if (to.emplace(a, b).first->second != b || from.emplace(b, a).first->second != a) ++changed;
    for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(want.pixels[i + k] - got.pixels[i + k]));
  }
  EXPECT_EQ(changed, 0) << picture;
  EXPECT_LE(worst, 8) << picture;
}

// A PngSuite palette picture on a ZTML page into PDF, and the bits a pixel
// it keeps there.
row palette_row(const char* what, const std::string& picture, int bits) {
  return {what,
          {{"doc.ztml", "<ZTML><BODY><IMG SRC=\"p.png\" ALIGN=TOP></BODY>\n"},
           {"p.png", "corpus:png/pngsuite/" + picture}},
          {"-q", "/FPDF://./out.pdf", "doc.ztml"},
          "",
          [bits](const outcome& o) { indexed_and_lossless(o, "p.png", bits); }};
}

// The preview printed every line of the text, from a left or top edge on
// the paper.
void printed_whole(const outcome& o, const char* field) {
  EXPECT_EQ(o.result.exit_code, 0) << o.result.err;
  ASSERT_FALSE(o.printed.empty()) << o.result.err;
  const std::string text = tp::run({"pdftotext", o.printed.string(), "-"}).out;
  for (const char* line : {"First", "Second", "Third"}) EXPECT_NE(text.find(line), std::string::npos) << text;
  const auto s = sheets(o.printed);
  ASSERT_FALSE(s.empty());
  const double edge = shown(o.result.err, field);
  EXPECT_LT(edge, (std::string(field) == "edtLeft" ? s[0].first : s[0].second) / 72) << o.result.err;
  EXPECT_GE(edge, 0);
}

TEST_F(UserRuns, EachRunWritesWhatItWasAskedFor) {
  const std::string three_pages = "p1 text\fp2 text\fp3 text\n";
  const std::string lines = "First line\nSecond line\nThird line\n";
  const std::vector<std::string> to_pdf = {"-q", "/FPDF://./out.pdf", "doc.ztml"};
  const row rows[] = {
      {"AUTO height past 129 inches", {{"doc.ztml", auto_page("AUTO+150in", "\r\n")}}, to_pdf, "",
       [](const outcome& o) {
         EXPECT_NE(o.log.find("Auto page height set to 150.5 inches"), std::string::npos) << o.log;
         first_line_on_top(o, 150.5 * 72);
       }},
      {"AUTO height past 200 inches is refused as a plain one is",
       {{"doc.ztml", auto_page("AUTO+250in", "\r\n")}}, to_pdf, "",
       [](const outcome& o) {
         EXPECT_NE(o.log.find("PAGESIZE Y=AUTO+250in ignored: larger than 200 inches"), std::string::npos) << o.log;
         EXPECT_EQ(o.log.find("Auto page height set to"), std::string::npos) << o.log;
         const auto s = sheets(o.cwd / "out.pdf");
         ASSERT_EQ(s.size(), 1u);
         EXPECT_LT(s[0].second, 20 * 72);  // the sheet's own
       }},
      {"a plain length past 129 inches", {{"doc.ztml", "<ZTML><PAGESIZE Y=150in><BODY>a1<BR>a2</BODY>\n"}}, to_pdf,
       "", [](const outcome& o) { first_line_on_top(o, 150 * 72); }},
      {"LF alone after PRE", {{"doc.ztml", auto_page("AUTO", "\n")}}, to_pdf, "",
       [](const outcome& o) { first_line_on_top(o, 3 * 12); }},
      {"LF alone after XMP", {{"doc.ztml", "<ZTML><PAGESIZE Y=AUTO><BODY><XMP>\na1\na2\n</XMP></BODY>\n"}}, to_pdf,
       "", [](const outcome& o) { first_line_on_top(o, 3 * 12); }},
      {"LF alone after LISTING",
       {{"doc.ztml", "<ZTML><PAGESIZE Y=AUTO><BODY><LISTING>\na1\na2\n</LISTING></BODY>\n"}}, to_pdf, "",
       [](const outcome& o) { first_line_on_top(o, 3 * 12); }},
      {"unknown tags logged once each", {{"doc.ztml", "<ZTML><FOO><BODY><BOLD>x</BOLD> <BOLD>y\n"}}, to_pdf, "",
       [](const outcome& o) {
         EXPECT_EQ(count_of(o.log, "Unknown tag: <FOO>"), 1) << o.log;
         EXPECT_EQ(count_of(o.log, "Unknown tag: <BOLD>"), 2) << o.log;
         EXPECT_EQ(count_of(o.log, "Unknown tag: </BOLD>"), 1) << o.log;
       }},
      {"EMF pages of the range, named for their numbers",
       {{"three.txt", three_pages}, {"e/", ""}},
       {"-q", "-pCapture", "/FIRSTPAGE=2", "/FEMF://./e/r.emf", "three.txt"},
       "",
       [this](const outcome& o) {
         std::vector<std::string> names;
         ASSERT_TRUE(fs::is_directory(o.cwd / "e"));
         for (const auto& e : fs::directory_iterator(o.cwd / "e")) names.push_back(e.path().filename().string());
         std::sort(names.begin(), names.end());
         ASSERT_EQ(names, (std::vector<std::string>{"r002.emf", "r003.emf"}));
         // Each file holds its own page.
         for (size_t i = 0; i < names.size(); ++i) {
           const outcome played =
               run({{"page.emf", test::read_file(o.cwd / "e" / names[i])}}, {"-q", "/FPDF://./out.pdf", "page.emf"});
           ASSERT_EQ(played.result.exit_code, 0) << played.result.err;
           const std::string text = tp::run({"pdftotext", (played.cwd / "out.pdf").string(), "-"}).out;
           EXPECT_NE(text.find("p" + std::to_string(i + 2) + " text"), std::string::npos) << names[i] << ": " << text;
         }
       }},
      palette_row("4-bit palette PNG", "basn3p04.png", 4),
      palette_row("2-colour palette PNG", "basn3p01.png", 4),
      palette_row("8-bit palette PNG", "basn3p08.png", 8),
      palette_row("palette PNG with transparent entries", "tm3n3p02.png", 4),
      {"preview left edge past the paper",
       {{"l.txt", lines}},
       {"-preview", "-pCapture", "l.txt"},
       "edtLeft=100;?;btnPrint",
       [](const outcome& o) { printed_whole(o, "edtLeft"); }},
      {"preview top edge past the paper",
       {{"l.txt", lines}},
       {"-preview", "-pCapture", "l.txt"},
       "edtTop=100;?;btnPrint",
       [](const outcome& o) { printed_whole(o, "edtTop"); }},
      {"preview right edge left of the left edge",
       {{"l.txt", lines}},
       {"-preview", "-pCapture", "l.txt"},
       "edtLeft=2;edtRight=1;?;btnPrint",
       [](const outcome& o) {
         printed_whole(o, "edtRight");
         EXPECT_NEAR(shown(o.result.err, "edtLeft"), 2, 0.01);
         EXPECT_GT(shown(o.result.err, "edtRight"), 2) << o.result.err;
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const outcome o = run(r.files, r.args, r.script);
    EXPECT_EQ(o.result.exit_code, 0) << o.result.err;
    r.check(o);
  }
}

}  // namespace
}  // namespace tessara::job

// Text captured from terminals and build systems holds their colour and
// cursor codes.  Every word of it prints and nothing of the codes does,
// whichever road brings it: the command (its input deleted under -d), a "!"
// line's subjob, standard input, a listener, and the library's text call,
// whole and a byte at a time (every code cut between two calls).  Long
// coloured lines wrap as the same lines without codes do (they are text, not
// printer data), and markup holding colour codes keeps its tags.  The other
// side: drivers' PCL draws its pages alike on every road, and a printer
// escape met late starts PCL without printing the converter's markup.
// Test time-out: 300 seconds
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "library/ztdll.h"
#include "tests/engine/shell/listen_support.h"
#include "tests/library/exports/library_process.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

// Lines as compilers, test runners, grep --color, ls --color, git log
// --color and progress meters write them, and the words they show.
struct colour_line {
  const char* raw;
  const char* shown;
};
const colour_line kLines[] = {
    {"Build \x1b[32mPASSED\x1b[0m: 120 tests, 0 failures, all green", "Build PASSED: 120 tests, 0 failures, all green"},
    {"\x1b[1mwarning:\x1b[0m unused variable count in parser.c [-Wunused]",
     "warning: unused variable count in parser.c [-Wunused]"},
    {"\x1b[38;5;208mDeprecated\x1b[0m call to legacy_open() at line 42", "Deprecated call to legacy_open() at line 42"},
    {"\x1b[38;2;255;0;0merror\x1b[0m: linker could not resolve symbol main",
     "error: linker could not resolve symbol main"},
    {"src/util.c:17:\x1b[01;31m\x1b[KTODO\x1b[m\x1b[K remove the old reader", "src/util.c:17:TODO remove the old reader"},
    {"\x1b[0m\x1b[01;34mbuild\x1b[0m  \x1b[01;32mconfigure\x1b[0m  README.md  \x1b[01;35mlogo.png\x1b[0m",
     "build configure README.md logo.png"},
    {"\x1b[33mcommit 4f1ed2ff\x1b[m\x1b[33m (\x1b[m\x1b[1;36mHEAD -> \x1b[m\x1b[1;32mmain\x1b[m\x1b[33m)\x1b[m",
     "commit 4f1ed2ff (HEAD -> main)"},
    {"\x1b[2J\x1b[HNightly report for 17 December", "Nightly report for 17 December"},
    {"[ 42%] \x1b[32mBuilding CXX object pcl_commands.o\x1b[0m\x1b[K", "[ 42%] Building CXX object pcl_commands.o"},
    {"\x1b[4;44mUnderlined on blue\x1b[24;49m then plain words", "Underlined on blue then plain words"},
    {"\x1b[?25lCounting 3 of 9 files\x1b[?25h, cursor \x1b[2 qshape kept", "Counting 3 of 9 files, cursor shape kept"},
};

// Long lines as test runners, compilers and ls --hyperlink write them: the
// codes, a terminal's hyperlinks and titles (ended by BEL or ESC \), and the
// character-set reset tput sgr0 writes.
std::string long_line(int words, int from) {
  std::string line;
  for (int i = 0; i < words; ++i) line += (i ? " " : "") + std::string("step") + std::to_string(from + i);
  return line;
}
const std::string kLong[][2] = {
    {"\x1b[32m[ PASSED ]\x1b[0m " + long_line(24, 100) + " \x1b[1mdone\x1b[0m",
     "[ PASSED ] " + long_line(24, 100) + " done"},
    {"\x1b[01m\x1b[Ksrc/parser.c:17:5:\x1b[m\x1b[K \x1b[01;35m\x1b[Kwarning: \x1b[m\x1b[K" + long_line(30, 200) +
         " [\x1b]8;;https://gcc.gnu.org/onlinedocs/gcc/Warning-Options.html#index-Wunused\x1b\\-Wunused\x1b]8;;\x1b\\]",
     "src/parser.c:17:5: warning: " + long_line(30, 200) + " [-Wunused]"},
    {"\x1b]0;make: building\x07\x1b(B\x1b[m" + long_line(40, 300) + "\x1b(B\x1b[m",
     long_line(40, 300)},
    {"\x1b]8;;file://host/tmp/report.txt\x07report.txt\x1b]8;;\x07  \x1b[01;34m" + long_line(25, 400) + "\x1b[0m",
     "report.txt  " + long_line(25, 400)},
    // tput sc and rc around a line, as apt's progress bar writes them.
    {"\x1b" "7\x1b" "8" + long_line(26, 500), long_line(26, 500)},
    {"\x1b" "7\x1b[24;0f\x1b[42m\x1b[30mProgress: [ 20%]\x1b[49m\x1b[39m " + long_line(24, 600) + "\x1b" "8",
     "Progress: [ 20%] " + long_line(24, 600)},
    // script(1) of less -X: keypad mode on (ESC =) and off (ESC >).
    {"\x1b[?1h\x1b=\r" + long_line(26, 700) + "\r", long_line(26, 700)},
    {"\r\x1b[K\x1b[?1l\x1b>" + long_line(26, 800), long_line(26, 800)},
    // tput ri, rs1, smacs and rmacs (line drawing shows as its letters),
    // enacs, DECALN, a stray ESC.
    {"\x1bM\x1b" "c" + long_line(26, 900), long_line(26, 900)},
    {"\x1b(0lqqqk\x1b(B " + long_line(26, 1000) + " \x1b(0mqqqj\x1b(B", "lqqqk " + long_line(26, 1000) + " mqqqj"},
    {"\x1b(B\x1b)0\x1b(0The" + long_line(26, 1100) + "\x1b(B", "The" + long_line(26, 1100)},
    {"\x1b#8Total\x1b 42 " + long_line(26, 1200) + "\x1b", "Total 42 " + long_line(26, 1200)},
    // A picture a terminal shows inline: a title of 12 KB.
    {"\x1b]1337;File=name=cGxvdC5wbmc=;inline=1:" + std::string(12000, 'Q') + "\x07" + long_line(26, 1300),
     long_line(26, 1300)},
    // Sixel and kitty pictures, a device control string of 12 KB.
    {"\x1bPq#0;2;0;0;0#1~~@@vv@@~~$-\x1b\\" + long_line(26, 1400), long_line(26, 1400)},
    {"\x1b_Ga=T,f=100;iVBORw0KGgo\x1b\\" + long_line(26, 1500) + "\x1bP" + std::string(12000, 'Q') + "\x1b\\",
     long_line(26, 1500)},
};

struct document {
  const char* what;
  std::string raw;    // as the tool wrote it
  std::string plain;  // the same without the codes
};

std::vector<document> documents() {
  document log{"a log", "", ""};
  for (const colour_line& l : kLines) {
    log.raw += std::string(l.raw) + "\n";
    log.plain += std::string(l.shown) + "\n";
  }
  for (const auto& l : kLong) {
    log.raw += l[0] + "\n";
    log.plain += l[1] + "\n";
  }
  document markup{"markup", "<ZTML>\n<B>Build</B> \x1b[32mPASSED\x1b[0m: <I>120 tests</I>\n" + kLong[0][0] + "\n",
                  "<ZTML>\n<B>Build</B> PASSED: <I>120 tests</I>\n" + kLong[0][1] + "\n"};
  return {log, markup};
}

// The PDF's lines, blanks collapsed, empty ones left out.
std::vector<std::string> pdf_lines(const fs::path& pdf) {
  std::istringstream in(run_process({"pdftotext", "-layout", pdf.string(), "-"}).out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    line = std::regex_replace(line, std::regex("[ \f]+"), " ");
    line = std::regex_replace(line, std::regex("^ | $"), "");
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Pages of a whole PDF, 0 while it is not one.
int pdf_pages(const fs::path& pdf) {
  std::smatch m;
  const std::string info = run_process({"pdfinfo", pdf.string()}).out;
  return std::regex_search(info, m, std::regex("Pages: +([0-9]+)")) ? std::stoi(m[1]) : 0;
}

// Every road of one document's coloured text, its PDFs by road.
std::vector<std::pair<std::string, fs::path>> print_on_every_road(const TempDir& dir, const ProcessOptions& opts,
                                                                   const std::string& text, const std::string& tag) {
  std::vector<std::pair<std::string, fs::path>> outputs;
  write_file(dir / (tag + "log.txt"), text);
  const ProcessResult cmd = run_tessara({"-q", "-d", "/FPDF://./" + tag + "cmd.pdf", tag + "log.txt"}, opts);
  EXPECT_EQ(cmd.exit_code, 0) << cmd.err;
  EXPECT_FALSE(fs::exists(dir / (tag + "log.txt"))) << "printed whole, the input goes under -d";
  outputs.emplace_back("the command", dir / (tag + "cmd.pdf"));

  write_file(dir / (tag + "bang.txt"), "!PDF /F./" + tag + "bang.pdf\n" + text);
  const ProcessResult bang = run_tessara({"-q", tag + "bang.txt"}, opts);
  EXPECT_EQ(bang.exit_code, 0) << bang.err;
  outputs.emplace_back("a \"!\" line", dir / (tag + "bang.pdf"));

  ProcessOptions piped = opts;
  piped.stdin_data = text;
  const ProcessResult in = run_tessara({"-q", "/FPDF://./" + tag + "stdin.pdf", "-"}, piped);
  EXPECT_EQ(in.exit_code, 0) << in.err;
  outputs.emplace_back("standard input", dir / (tag + "stdin.pdf"));

  {
    EngineSandbox sb;
    const int port = reserved_port();
    Listener listener(sb, {"-q", "-listen", "-port=" + std::to_string(port), "/FPDF://./net.pdf"});
    EXPECT_TRUE(send_job(port, text));
    bool got = false;
    for (int i = 0; i < 60 * 20 && !got; ++i) {
      std::this_thread::sleep_for(50ms);
      for (const auto& e : fs::directory_iterator(sb.work()))
        if (e.path().extension() == ".pdf" && pdf_pages(e.path()) > 0) {
          fs::rename(e.path(), dir / (tag + "net.pdf"));
          got = true;
          break;
        }
    }
    EXPECT_TRUE(got) << "the listener wrote no page";
    outputs.emplace_back("a listener", dir / (tag + "net.pdf"));
  }

  const fs::path file = dir / (tag + "file.txt");
  write_file(file, text);
  const std::string answer = in_library_process(dir, [&] {
    std::string r = std::to_string(zt_set_output(("PDF://./" + tag + "file.pdf").c_str(), int32_t(16 + tag.size())));
    r += std::to_string(zt_print_file(file.c_str(), int32_t(file.string().size()), 0));
    r += std::to_string(zt_flush());
    r += std::to_string(zt_set_output(("PDF://./" + tag + "lib.pdf").c_str(), int32_t(15 + tag.size())));
    r += std::to_string(zt_print_text(text.data(), int32_t(text.size()), 0));
    r += std::to_string(zt_flush());
    r += std::to_string(zt_set_output(("PDF://./" + tag + "bytes.pdf").c_str(), int32_t(17 + tag.size())));
    for (char c : text) r += zt_print_text(&c, 1, 0) == 1 ? "" : "!";
    r += std::to_string(zt_flush());
    return r;
  });
  EXPECT_EQ(answer, "11-111-11-1");  // a flush that wrote its document answers -1
  outputs.emplace_back("the library's file call", dir / "cwd" / (tag + "file.pdf"));
  outputs.emplace_back("the library", dir / "cwd" / (tag + "lib.pdf"));
  outputs.emplace_back("the library, a byte a call", dir / "cwd" / (tag + "bytes.pdf"));
  return outputs;
}

// Non-blank characters, in order: the words whatever the wrapping.
std::string ink_of(const std::vector<std::string>& lines) {
  std::string ink;
  for (const std::string& l : lines)
    for (char c : l)
      if (c != ' ' && c != '\n') ink += c;
  return ink;
}

TEST(ColourText, EveryWordPrintsAndNoCodeOnEveryRoad) {
  for (const char* tool : {"pdftotext", "pdfinfo"})
    if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  TempDir dir;
  fs::create_directories(dir / "home");
  ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env = {{"HOME", (dir / "home").string()}, {"TMPDIR", dir.path().string()}};

  // The eleven short lines print as they show on a terminal, line for line.
  std::vector<std::string> shown;
  for (const colour_line& l : kLines) shown.emplace_back(l.shown);
  int n = 0;
  for (const document& doc : documents()) {
    SCOPED_TRACE(doc.what);
    const std::string tag = "d" + std::to_string(n++) + "-";
    // The same text without its codes, printed plainly, is what each road
    // prints: the same lines, wrapped alike.
    write_file(dir / (tag + "plain.txt"), doc.plain);
    const ProcessResult plain = run_tessara({"-q", "/FPDF://./" + tag + "plain.pdf", tag + "plain.txt"}, opts);
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    const std::vector<std::string> want = pdf_lines(dir / (tag + "plain.pdf"));
    std::string words = doc.plain.substr(doc.plain.starts_with("<ZTML>") ? 6 : 0);
    for (const char* tag_text : {"<B>", "</B>", "<I>", "</I>"})
      for (size_t at; (at = words.find(tag_text)) != std::string::npos;) words.erase(at, std::strlen(tag_text));
    ASSERT_EQ(ink_of(want), ink_of({words})) << "the plain text prints every word, and markup its tags";
    if (n == 1) {
      ASSERT_GE(want.size(), shown.size());
      EXPECT_EQ(std::vector<std::string>(want.begin(), want.begin() + std::ptrdiff_t(shown.size())), shown);
    }
    for (const auto& [road, pdf] : print_on_every_road(dir, opts, doc.raw, tag))
      EXPECT_EQ(pdf_lines(pdf), want) << road;
  }
}

// The page's grey pixels at 30 dots per inch, and how many of them are dark.
std::pair<std::string, long> page_pixels(const fs::path& pdf, int page, const fs::path& scratch) {
  const ProcessResult shown = run_process({"pdftoppm", "-r", "30", "-gray", "-singlefile", "-f", std::to_string(page),
                                           "-l", std::to_string(page), pdf.string(), scratch.string()});
  if (shown.exit_code != 0) return {"", 0};
  std::string pgm = read_file(fs::path(scratch.string() + ".pgm"));
  std::size_t header = 0;  // "P5", the size and the depth, each ending a line
  for (int fields = 0; fields < 3 && header < pgm.size(); ++header)
    if (pgm[header] == '\n') ++fields;
  pgm.erase(0, std::min(header, pgm.size()));
  return {pgm, std::count_if(pgm.begin(), pgm.end(), [](char c) { return static_cast<unsigned char>(c) < 160; })};
}

// The other side of the rule: printer data of every driver is PCL on every
// road, and draws its pages as the command draws them, each with its ink.
TEST(ColourText, PrinterDataOfEveryDriverDrawsItsPagesOnEveryRoad) {
  for (const char* tool : {"gs", "pdfinfo", "pdftoppm"})
    if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  TempDir dir;
  fs::create_directories(dir / "home");
  ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env = {{"HOME", (dir / "home").string()}, {"TMPDIR", dir.path().string()}};
  write_file(dir / "two.ps",
             "%!PS\n/Helvetica findfont 24 scalefont setfont\n72 700 moveto (Page one of the driver test) show\n"
             "72 500 300 100 rectfill showpage\n72 700 moveto (Page two with a circle) show\n"
             "newpath 300 400 80 0 360 arc stroke showpage\n");
  struct job { std::string name; std::string data; int pages; };
  std::vector<job> jobs;
  for (const char* device : {"ljet4", "ljet4d", "laserjet", "ljet2p", "djet500", "lj5gray", "pxlmono"}) {
    const std::string name = std::string(device) + ".pcl";
    const ProcessResult made = run_process({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-r150",
                                            "-sPAPERSIZE=letter", std::string("-sDEVICE=") + device,
                                            "-sOutputFile=" + name, "two.ps"}, opts);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    jobs.push_back({name, read_file(dir / name), 2});
  }
  // The examples' PCL, and their forms that are PCL in a text file's name.
  for (const auto& e : fs::directory_iterator(source_dir() / "examples"))
    if (e.path().extension() == ".pcl") jobs.push_back({e.path().filename().string(), read_file(e.path()), 1});
  ASSERT_GT(jobs.size(), 7u) << "the checkout's examples hold PCL";
  for (const char* form : {"hudform.txt", "taxform.txt"})
    jobs.push_back({form, read_file(source_dir() / "examples" / form), 1});
  int n = 0;
  for (const job& j : jobs) {
    SCOPED_TRACE(j.name);
    const std::string tag = "p" + std::to_string(n++) + "-";
    std::vector<std::string> want;
    for (const auto& [road, pdf] : print_on_every_road(dir, opts, j.data, tag)) {
      ASSERT_EQ(pdf_pages(pdf), j.pages) << road;
      for (int page = 1; page <= j.pages; ++page) {
        const auto [pixels, dark] = page_pixels(pdf, page, dir / "page");
        EXPECT_GT(dark, 50) << road << ", page " << page;
        if (want.size() < size_t(page)) want.push_back(pixels);
        EXPECT_TRUE(pixels == want[size_t(page) - 1]) << road << " draws page " << page << " as the command does";
      }
    }
  }
}

// A printer escape first met after the look-ahead's 700 lines: the text
// before it prints as it would alone, the escape's bold is applied, and none
// of the converter's markup reaches the page as text, on every road.  Lines
// long enough that the escape shares a block of input with line 700 too.
TEST(ColourText, ALatePrinterEscapeSwitchesWithoutDebris) {
  for (const char* tool : {"pdftotext", "pdfinfo", "pdffonts"})
    if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  TempDir dir;
  fs::create_directories(dir / "home");
  ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env = {{"HOME", (dir / "home").string()}, {"TMPDIR", dir.path().string()}};
  std::string words;
  for (int i = 0; i < 25; ++i) words += "word ";
  const struct {
    const char* tag;
    int count;
    std::string form;  // of one line, %04d its number
  } cases[] = {
      {"late-", 1500, "line %04d of the report\n"},
      {"block-", 800, "row %04d " + words + "END%04d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    std::string lines;
    char line[256];
    for (int i = 1; i <= c.count; ++i)
      lines.append(line, size_t(std::snprintf(line, sizeof line, c.form.c_str(), i, i)));
    write_file(dir / (std::string(c.tag) + "plain.txt"), lines);
    ASSERT_EQ(run_tessara({"-q", "/FPDF://./" + std::string(c.tag) + "plain.pdf", std::string(c.tag) + "plain.txt"}, opts)
                  .exit_code,
              0);
    std::vector<std::string> want = pdf_lines(dir / (std::string(c.tag) + "plain.pdf"));
    want.push_back("TOTAL 42");
    const std::string text = lines + "\x1b(s3BTOTAL 42\x1b(s0B\n";
    for (const auto& [road, pdf] : print_on_every_road(dir, opts, text, c.tag)) {
      EXPECT_EQ(pdf_lines(pdf), want) << road;
      EXPECT_NE(run_process({"pdffonts", pdf.string()}).out.find("Bold"), std::string::npos) << road;
    }
  }
}

// Markup is markup to its end: a printer escape in it, among its first
// lines or thousands of lines on, prints nothing and turns nothing into
// PCL; its tags never print, on every road.
TEST(ColourText, MarkupHoldingAPrinterEscapeKeepsItsTags) {
  for (const char* tool : {"pdftotext", "pdfinfo"})
    if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  TempDir dir;
  fs::create_directories(dir / "home");
  ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env = {{"HOME", (dir / "home").string()}, {"TMPDIR", dir.path().string()}};
  for (const int rows : {20, 3000}) {
    SCOPED_TRACE(rows);
    std::string doc = "<ZTML><B>Bold head</B><BR>\n";
    char line[40];
    for (int i = 1; i <= rows; ++i) doc.append(line, size_t(std::snprintf(line, sizeof line, "row %04d<BR>\n", i)));
    const std::string tag = "m" + std::to_string(rows) + "-";
    write_file(dir / (tag + "plain.txt"), doc + "beforeTOTAL 42 after<BR>\n<B>tail</B><BR>\n");
    ASSERT_EQ(run_tessara({"-q", "/FPDF://./" + tag + "plain.pdf", tag + "plain.txt"}, opts).exit_code, 0);
    const std::vector<std::string> want = pdf_lines(dir / (tag + "plain.pdf"));
    ASSERT_EQ(want.front(), "Bold head");
    const std::string text = doc + "before\x1b(s3BTOTAL 42\x1b(s0B after<BR>\n<B>tail</B><BR>\n";
    for (const auto& [road, pdf] : print_on_every_road(dir, opts, text, tag)) EXPECT_EQ(pdf_lines(pdf), want) << road;
  }
}

}  // namespace
}  // namespace tessara::test

// Nested tables of any depth, cells per level and text length, on every
// output: the job ends 0, every word of the nest is printed exactly once,
// none below its page, and the text after the nest follows it on the last
// page.  The shapes are generated (depth x cells x length); the outputs that
// cost more run the shapes near the bounds of the nesting, where a nest is
// printed as plain text and its cells go on over pages.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/listen_support.h"
#include "tests/support/cups_suite.h"

namespace tessara::test {
namespace {

struct shape {
  int depth, cells, lines;
  std::string name() const {
    return std::to_string(depth) + " deep, " + std::to_string(cells) + " cell(s), " + std::to_string(lines) + " lines";
  }
};

constexpr int kDepths[] = {1, 31, 32, 33, 40, 62, 70, 200};
constexpr int kHeavyDepths[] = {33, 62, 70};  // past both bounds of the nesting
// A few lines, past one page, past several pages.
constexpr int kLines[] = {5, 80, 300};

std::vector<shape> shapes(bool all) {
  std::vector<shape> out;
  for (int depth : kDepths) {
    if (!all && std::find(std::begin(kHeavyDepths), std::end(kHeavyDepths), depth) == std::end(kHeavyDepths)) continue;
    for (int cells : {1, 2})
      for (int lines : kLines)
        if (all || lines > kLines[0]) out.push_back({depth, cells, lines});
  }
  return out;
}

// The words of a shape's document: the first cell's word of every level of
// a two-cell nest, the lines in the deepest cell, and the word after the
// nest, which `tag` makes the document's own.  The nest's words are short
// enough for the narrowest cell that holds a nest's plain text (an inch or
// so: a longer word is broken at the cell's edge, as in any narrow column).
std::vector<std::string> words_of(const shape& s, const std::string& tag) {
  std::vector<std::string> out;
  if (s.cells == 2)
    for (int i = 0; i < s.depth; ++i) out.push_back("c" + std::to_string(i));
  for (int i = 0; i < s.lines; ++i) out.push_back("line" + std::to_string(i));
  out.push_back(tag + "after");
  return out;
}

// Written on one line, as a program writes it.
std::string document(const shape& s, const std::string& tag) {
  std::string doc = "<ZTML><BODY>";
  for (int i = 0; i < s.depth; ++i)
    doc += s.cells == 2 ? "<TABLE><TR><TD>c" + std::to_string(i) + "</TD><TD>" : "<TABLE><TR><TD>";
  for (int i = 0; i < s.lines; ++i) doc += (i ? "<BR>line" : "line") + std::to_string(i);
  for (int i = 0; i < s.depth; ++i) doc += "</TD></TR></TABLE>";
  return doc + tag + "after</BODY>\n";
}

struct placed_word {
  int page;
  double y0, y1, x0, page_height;
  std::string text;
};

// The words of PDF files taken as the pages of one document, in order.
std::vector<placed_word> words_of_pdfs(const std::vector<fs::path>& files) {
  std::vector<placed_word> out;
  int page = 0;
  for (const fs::path& file : files) {
    const std::string xml = pdf::run({"pdftotext", "-bbox", file.string(), "-"}).out;
    double height = 0;
    for (size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
      if (xml.compare(at, 6, "<page ") == 0) {
        ++page;
        const size_t h = xml.find("height=\"", at);
        height = h == std::string::npos ? 0 : std::atof(xml.c_str() + h + 8);
      } else if (xml.compare(at, 6, "<word ") == 0) {
        placed_word w{page, 0, 0, 0, height, ""};
        double x1 = 0;
        if (std::sscanf(xml.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &w.x0, &w.y0,
                        &x1, &w.y1) != 4)
          continue;
        const size_t open = xml.find('>', at) + 1;
        w.text = xml.substr(open, xml.find("</word>", open) - open);
        out.push_back(w);
      }
    }
  }
  return out;
}

// Every word of the shape once and nothing else, each inside its page, and
// the word after the nest the last one of the last page; empty when so.
std::string check_words(const shape& s, const std::string& tag, std::vector<placed_word> got) {
  std::map<std::string, int> count;
  for (const placed_word& w : got) ++count[w.text];
  std::string wrong;
  for (const std::string& w : words_of(s, tag)) {
    if (count[w] != 1) wrong += " " + w + " printed " + std::to_string(count[w]) + " times;";
    count.erase(w);
  }
  for (const auto& [w, n] : count) wrong += " unexpected " + w + ";";
  for (const placed_word& w : got)
    if (w.y1 > w.page_height + 0.5) wrong += " " + w.text + " below its page;";
  std::stable_sort(got.begin(), got.end(),
                   [](const placed_word& a, const placed_word& b) { return a.page != b.page ? a.page < b.page : a.y0 < b.y0; });
  if (wrong.size() > 600) wrong = wrong.substr(0, 600) + "...";
  if (got.empty() || got.back().text != tag + "after")
    wrong += " the last word is " + (got.empty() ? std::string("none") : got.back().text) + ";";
  return wrong;
}

class TableNest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"pdftotext", "pdfinfo"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Writes the shape's document; its file name.
  std::string write_doc(const shape& s, const std::string& tag) {
    const std::string name = tag + ".ztml";
    write_file(box.work() / name, document(s, tag));
    return name;
  }
  EngineSandbox box;
};

TEST_F(TableNest, EveryShapeToPdfKeepsEveryWordOnce) {
  int n = 0;
  for (const shape& s : shapes(true)) {
    SCOPED_TRACE(s.name());
    const std::string tag = "p" + std::to_string(++n);
    const auto r = box.run({"-q", "/FPDF://./" + tag + ".pdf", write_doc(s, tag)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(check_words(s, tag, words_of_pdfs({box.work() / (tag + ".pdf")})), "");
  }
}

// EMF pages, each read back through the engine into a PDF of its own.
TEST_F(TableNest, EmfPagesKeepEveryWordOnce) {
  int n = 0;
  for (const shape& s : shapes(false)) {
    SCOPED_TRACE(s.name());
    const std::string tag = "e" + std::to_string(++n);
    fs::create_directories(box.work() / tag);
    const auto r = box.run({"-q", "/FEMF://./" + tag + "/p.emf", write_doc(s, tag)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<fs::path> pages;
    for (const auto& e : fs::directory_iterator(box.work() / tag)) pages.push_back(e.path());
    std::sort(pages.begin(), pages.end());  // p.emf, p002.emf, ...
    ASSERT_FALSE(pages.empty());
    std::vector<fs::path> pdfs;
    for (const fs::path& page : pages) {
      const fs::path pdf = page.string() + ".pdf";
      ASSERT_EQ(box.run({"-q", "/FPDF://" + pdf.string(), page.string()}).exit_code, 0) << page;
      pdfs.push_back(pdf);
    }
    EXPECT_EQ(check_words(s, tag, words_of_pdfs(pdfs)), "");
  }
}

// A TIFF has no text to read back: its pages are those of the same job in
// a PDF of the same paper (within one, as the resolutions round the table's
// spacing apart), and its last page, which holds the text after the nest,
// has ink.
TEST_F(TableNest, TiffPagesMatchThePdf) {
  int n = 0;
  for (const shape& s : shapes(false)) {
    SCOPED_TRACE(s.name());
    const std::string tag = "t" + std::to_string(++n);
    write_file(box.work() / (tag + ".ztml"), "<ZTML><PAGESIZE PAPER=LETTER>" + document(s, tag).substr(6));
    const auto r = box.run({"-q", "/FTIF://./" + tag + ".tif", tag + ".ztml"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(box.run({"-q", "/FPDF://./" + tag + ".pdf", tag + ".ztml"}).exit_code, 0);
    TIFF* tif = TIFFOpen((box.work() / (tag + ".tif")).c_str(), "r");
    ASSERT_NE(tif, nullptr);
    int pages = 0;
    bool last_inked = false;
    do {
      ++pages;
      uint32_t w = 0, h = 0;
      TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
      std::vector<uint32_t> rgba(size_t(w) * h);
      ASSERT_TRUE(TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0));
      last_inked = std::any_of(rgba.begin(), rgba.end(), [](uint32_t p) { return TIFFGetR(p) < 128; });
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    EXPECT_TRUE(last_inked);
    EXPECT_LE(std::abs(pages - pdf::page_count(box.work() / (tag + ".pdf"))), 1) << pages << " TIFF pages";
  }
}

// A host program loads the library and prints each document with
// zt_print_file, one PDF each.
TEST_F(TableNest, LibraryHostKeepsEveryWordOnce) {
  const char* host =
      "import ctypes, sys\n"
      "lib = ctypes.CDLL(sys.argv[1])\n"
      "for tag in sys.argv[2:]:\n"
      "    out = ('PDF://./' + tag + '.pdf').encode()\n"
      "    name = (tag + '.ztml').encode()\n"
      "    lib.zt_set_output(out, len(out))\n"
      "    printed = lib.zt_print_file(name, len(name), 0)\n"
      "    flushed = lib.zt_flush()\n"
      "    print(tag, printed, flushed, flush=True)\n";
  write_file(box.work() / "host.py", host);
  std::vector<std::string> argv = {"/usr/bin/python3", "host.py", ZTDLL_LIBRARY};
  std::vector<shape> list = shapes(false);
  for (size_t i = 0; i < list.size(); ++i) {
    argv.push_back("l" + std::to_string(i + 1));
    write_doc(list[i], argv.back());
  }
  ProcessOptions opts = box.options();
  opts.timeout_ms = 300000;
  const auto r = run_process(argv, opts);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].name());
    const std::string tag = "l" + std::to_string(i + 1);
    EXPECT_NE(r.out.find(tag + " 1 "), std::string::npos) << r.out;
    EXPECT_EQ(check_words(list[i], tag, words_of_pdfs({box.work() / (tag + ".pdf")})), "");
  }
}

// Jobs sent to a listener: each prints into a numbered PDF of its own, and
// no empty output stays.
TEST_F(TableNest, ListenerKeepsEveryWordOnceAndLeavesNoEmptyOutput) {
  const int port = reserved_port();
  const fs::path out = box.work() / "out";
  fs::create_directories(out);
  Listener listener(box, {"-q", "-listen", "-port=" + std::to_string(port), "/FPDF://" + (out / "j.pdf").string()});
  const std::vector<shape> list = shapes(false);
  for (size_t i = 0; i < list.size(); ++i)
    ASSERT_TRUE(send_job(port, document(list[i], "n" + std::to_string(i + 1)))) << list[i].name();
  // Each job's output, found by the word after its nest (bounded wait).
  std::map<std::string, fs::path> output_of;
  for (int waited = 0; waited < 240 && output_of.size() < list.size(); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) {
      if (fs::file_size(e.path(), ec) == 0 || ec) continue;
      for (const placed_word& w : words_of_pdfs({e.path()}))
        if (w.text.size() > 5 && w.text.compare(w.text.size() - 5, 5, "after") == 0) output_of[w.text] = e.path();
    }
  }
  int status = 0;
  listener.stop_within(10000, status);
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].name());
    const std::string tag = "n" + std::to_string(i + 1);
    ASSERT_EQ(output_of.count(tag + "after"), 1u) << read_file(box.work() / "stderr.txt");
    EXPECT_EQ(check_words(list[i], tag, words_of_pdfs({output_of[tag + "after"]})), "");
  }
  for (const auto& e : fs::directory_iterator(out)) EXPECT_GT(fs::file_size(e.path()), 0u) << e.path();
}

// Tables the document never closes: each level's word, the deepest cell's
// lines and the text at the document's end are printed once, through
// tessara and through the library, whatever end tags are missing.
struct open_nest {
  int depth;
  int closed;     // levels closed again from the inside
  bool new_row;   // the deepest cell ended, and a header cell of a new row open
  std::string name() const {
    return std::to_string(depth) + " deep, " + std::to_string(closed) + " closed" + (new_row ? ", new row" : "");
  }
};

std::vector<open_nest> open_nests() {
  std::vector<open_nest> out;
  for (int depth : {1, 3, 32, 33, 40})
    for (int closed : {0, 1, depth - 1})
      for (bool new_row : {false, true})
        if (closed < depth && (closed != 1 || depth > 2)) out.push_back({depth, closed, new_row});
  return out;
}

std::vector<std::string> words_of(const open_nest& s, const std::string& tag) {
  std::vector<std::string> out;
  for (int i = 0; i < s.depth; ++i) out.push_back("c" + std::to_string(i));
  for (int i = 0; i < 5; ++i) out.push_back("line" + std::to_string(i));
  out.push_back(tag + "end");
  return out;
}

std::string document(const open_nest& s, const std::string& tag) {
  std::string doc = "<ZTML><BODY>";
  for (int i = 0; i < s.depth; ++i) doc += "<TABLE BORDER=1><TR><TD>c" + std::to_string(i) + "<BR>";
  for (int i = 0; i < 5; ++i) doc += " line" + std::to_string(i);
  if (s.new_row) doc += "</TD></TR><TR><TH>";
  for (int i = 0; i < s.closed; ++i) doc += "</TABLE>";
  return doc + "\n" + tag + "end\n";
}

std::string check_open_words(const open_nest& s, const std::string& tag, const std::vector<placed_word>& got) {
  std::map<std::string, int> count;
  for (const placed_word& w : got) ++count[w.text];
  std::string wrong;
  for (const std::string& w : words_of(s, tag))
    if (count[w] != 1) wrong += " " + w + " printed " + std::to_string(count[w]) + " times;";
  return wrong.size() > 600 ? wrong.substr(0, 600) + "..." : wrong;
}

TEST_F(TableNest, TablesLeftOpenAtTheEndKeepEveryWordOnce) {
  const std::vector<open_nest> list = open_nests();
  std::vector<std::string> argv = {"/usr/bin/python3", "host.py", ZTDLL_LIBRARY};
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string tag = "o" + std::to_string(i + 1);
    write_file(box.work() / (tag + ".ztml"), document(list[i], tag));
    argv.push_back(tag);
    SCOPED_TRACE(list[i].name());
    const auto r = box.run({"-q", "/FPDF://./" + tag + ".pdf", tag + ".ztml"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(check_open_words(list[i], tag, words_of_pdfs({box.work() / (tag + ".pdf")})), "");
  }
  write_file(box.work() / "host.py",
             "import ctypes, sys\n"
             "lib = ctypes.CDLL(sys.argv[1])\n"
             "for tag in sys.argv[2:]:\n"
             "    out = ('PDF://./lib' + tag + '.pdf').encode()\n"
             "    name = (tag + '.ztml').encode()\n"
             "    lib.zt_set_output(out, len(out))\n"
             "    print(tag, lib.zt_print_file(name, len(name), 0), lib.zt_flush(), flush=True)\n");
  ProcessOptions opts = box.options();
  opts.timeout_ms = 300000;
  const auto r = run_process(argv, opts);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE("library: " + list[i].name());
    const std::string tag = "o" + std::to_string(i + 1);
    EXPECT_EQ(check_open_words(list[i], tag, words_of_pdfs({box.work() / ("lib" + tag + ".pdf")})), "");
  }
}

// Tables of more rows than are drawn at once, inside a cell one and two
// levels deep, and a cell beside them: each row's word is printed once and
// in order, over many pages, and the words after the nest come last.
TEST_F(TableNest, LongTablesInCellsKeepEveryRowOnceAndInOrder) {
  for (const int depth : {1, 2}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const std::string tag = "long" + std::to_string(depth);
    std::string doc = "<ZTML><BODY>";
    for (int i = 0; i < depth; ++i) doc += "<TABLE BORDER=1><TR><TD>";
    doc += "<TABLE BORDER=1>\n";
    constexpr int kRows = 700;
    for (int r = 0; r < kRows; ++r) doc += "<TR><TD>row" + std::to_string(r) + "</TD><TD>x</TD></TR>\n";
    doc += "</TABLE>";
    for (int i = 0; i < depth; ++i) doc += "</TD><TD>beside" + std::to_string(i) + "</TD></TR></TABLE>";
    write_file(box.work() / (tag + ".ztml"), doc + tag + "after</BODY>\n");
    ASSERT_EQ(box.run({"-q", "/FPDF://./" + tag + ".pdf", tag + ".ztml"}).exit_code, 0);
    // In page order, top to bottom.
    std::vector<placed_word> got = words_of_pdfs({box.work() / (tag + ".pdf")});
    std::stable_sort(got.begin(), got.end(), [](const placed_word& a, const placed_word& b) {
      return a.page != b.page ? a.page < b.page : a.y0 < b.y0;
    });
    std::vector<std::string> rows, others;
    for (const placed_word& w : got) (w.text.rfind("row", 0) == 0 ? rows : others).push_back(w.text);
    std::vector<std::string> want;
    for (int r = 0; r < kRows; ++r) want.push_back("row" + std::to_string(r));
    EXPECT_EQ(rows, want);
    ASSERT_FALSE(others.empty());
    EXPECT_EQ(others.back(), tag + "after");
    for (int i = 0; i < depth; ++i)
      EXPECT_EQ(std::count(others.begin(), others.end(), "beside" + std::to_string(i)), 1) << i;
  }
}

// A row whose cell holds, below a line of text, a table nested one and two
// deep that crosses one and two page breaks, between rows of the outer
// table: the nested rows flow on as a table's own rows do, filling each
// page, and break at the same rows on a PDF and on TIFFs of 200 and 300 dpi
// (the layout is the same whatever the resolution; only the drawing
// differs).  Each row names itself in its text and, for the TIFF, in its
// cell's colour: red FF, green its number, blue C0 (nested) or 40 (outer).
struct break_case {
  int depth, breaks;
  std::string name() const { return std::to_string(depth) + " deep, " + std::to_string(breaks) + " break(s)"; }
};

std::string breaking_document(const break_case& c) {
  const int rows = c.breaks == 1 ? 70 : 130;
  auto row = [](const std::string& word, int number, const char* blue) {
    char color[16];
    std::snprintf(color, sizeof color, "#FF%02X%s", number & 0xFF, blue);
    return "<TR><TD BGCOLOR=" + std::string(color) + ">" + word + "</TD><TD>x</TD></TR>\n";
  };
  std::string nest = "<TABLE BORDER=1>\n";
  for (int r = 0; r < rows; ++r) nest += row("row" + std::to_string(r), r, "C0");
  nest += "</TABLE>";
  for (int i = 1; i < c.depth; ++i) nest = "<TABLE BORDER=1><TR><TD>" + nest + "</TD></TR></TABLE>";
  return "<ZTML><PAGESIZE PAPER=LETTER><BODY><TABLE BORDER=1>\n" + row("before0", 0, "40") + row("before1", 1, "40") +
         "<TR><TD>head<BR>" + nest + "</TD></TR>\n" + row("after0", 100, "40") + row("after1", 101, "40") +
         "</TABLE></BODY>\n";
}

// The number a row's word or colour names: nested rows 0.., the outer
// table's 1000 + their colour's green.
int row_number(const std::string& word) {
  for (const auto& [prefix, base] : {std::pair<std::string, int>{"row", 0}, {"before", 1000}, {"after", 1100}})
    if (word.rfind(prefix, 0) == 0 && word.size() > prefix.size() &&
        std::all_of(word.begin() + long(prefix.size()), word.end(), [](char d) { return d >= '0' && d <= '9'; }))
      return base + std::stoi(word.substr(prefix.size()));
  return -1;
}

// The first row of each page of a colour TIFF: the topmost pixel of a
// row's colour (text and rules drawn over it are never of that colour).
std::vector<int> first_rows_of_tiff(const fs::path& file) {
  std::vector<int> out;
  TIFF* tif = TIFFOpen(file.c_str(), "r");
  if (!tif) return out;
  do {
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> rgba(size_t(w) * h);
    int first = -1;
    if (TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0))
      for (size_t i = 0; i < rgba.size() && first < 0; ++i)
        if (TIFFGetR(rgba[i]) == 0xFF && (TIFFGetB(rgba[i]) == 0xC0 || TIFFGetB(rgba[i]) == 0x40))
          first = int(TIFFGetG(rgba[i])) + (TIFFGetB(rgba[i]) == 0x40 ? 1000 : 0);
    out.push_back(first);
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return out;
}

TEST_F(TableNest, NestedRowsBreakPagesAsRowsDoAndAlikeOnEveryOutput) {
  for (const int depth : {1, 2})
    for (const int breaks : {1, 2}) {
      const break_case c{depth, breaks};
      SCOPED_TRACE(c.name());
      const std::string tag = "b" + std::to_string(depth) + std::to_string(breaks);
      write_file(box.work() / (tag + ".ztml"), breaking_document(c));
      ASSERT_EQ(box.run({"-q", "/FPDF://./" + tag + ".pdf", tag + ".ztml"}).exit_code, 0);
      std::vector<placed_word> words = words_of_pdfs({box.work() / (tag + ".pdf")});
      std::stable_sort(words.begin(), words.end(), [](const placed_word& a, const placed_word& b) {
        return a.page != b.page ? a.page < b.page : a.y0 < b.y0;
      });
      ASSERT_FALSE(words.empty());
      const int pages = words.back().page;
      std::vector<int> pdf_first(size_t(pages), -1);
      std::vector<double> lowest(size_t(pages), 0), height(size_t(pages), 1);
      int nested_last_page = 0;
      for (const placed_word& w : words) {
        const size_t p = size_t(w.page - 1);
        if (pdf_first[p] < 0) pdf_first[p] = row_number(w.text);
        lowest[p] = std::max(lowest[p], w.y1);
        height[p] = w.page_height;
        if (w.text.rfind("row", 0) == 0) nested_last_page = w.page;
      }
      EXPECT_EQ(nested_last_page, 1 + breaks) << "the nested rows' pages";
      // No page before the last is left short: each holds rows down to
      // its bottom (a row's height or so above it).
      for (int p = 0; p + 1 < pages; ++p)
        EXPECT_GT(lowest[size_t(p)], 0.9 * height[size_t(p)]) << "page " << p + 1 << " ends early";
      for (const int dpi : {200, 300}) {
        SCOPED_TRACE(std::to_string(dpi) + " dpi");
        const std::string tif = tag + "-" + std::to_string(dpi) + ".tif";
        ASSERT_EQ(box.run({"-q", "/FTIF://./" + tif + "?format=color?density=" + std::to_string(dpi), tag + ".ztml"})
                      .exit_code,
                  0);
        EXPECT_EQ(first_rows_of_tiff(box.work() / tif), pdf_first) << "the first row of each page";
      }
    }
}

// Rows and tables taller than the page, of any vertical alignment and at
// any depth: their words are printed once, none below its page.
TEST_F(TableNest, RowsTallerThanThePageKeepTheirWords) {
  int n = 0;
  for (const char* height : {"<TABLE BORDER=1 HEIGHT=99999><TR><TD", "<TABLE BORDER=1><TR HEIGHT=99999><TD",
                             "<TABLE BORDER=1><TR HEIGHT=1200><TD", "<TABLE BORDER=1 HEIGHT=300%><TR><TD"})
    for (const char* valign : {">", " VALIGN=MIDDLE>", " VALIGN=BOTTOM>", " VALIGN=TOP>"})
      for (int depth : {1, 2, 3}) {
        const std::string tag = "h" + std::to_string(++n);
        SCOPED_TRACE(tag + ": " + height + valign + " x" + std::to_string(depth));
        std::string doc = "<ZTML><BODY>";
        for (int i = 0; i < depth; ++i) doc += std::string(height) + valign;
        for (int i = 0; i < 20; ++i) doc += " line" + std::to_string(i);
        for (int i = 0; i < depth; ++i) doc += "</TD></TR></TABLE>";
        write_file(box.work() / (tag + ".ztml"), doc + tag + "after</BODY>\n");
        const auto r = box.run({"-q", "/FPDF://./" + tag + ".pdf", tag + ".ztml"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(check_words({0, 1, 20}, tag, words_of_pdfs({box.work() / (tag + ".pdf")})), "");
      }
}

// Printed to a queue of the private print server.
class TableNestOnCups : public EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Plain"}); }
};

TEST_F(TableNestOnCups, QueueJobsKeepEveryWordOnce) {
  if (!have_program("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  const std::vector<shape> list = shapes(false);
  const size_t before = listener_->wait_for(0, std::chrono::milliseconds(0)).size();
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string tag = "q" + std::to_string(i + 1);
    write_file(dir_ / "cwd" / (tag + ".ztml"), document(list[i], tag));
    const auto r = run_tessara({"-q", "-pPlain", tag + ".ztml"}, opts_);
    ASSERT_EQ(r.exit_code, 0) << list[i].name() << r.err << server_->log();
  }
  const auto jobs = listener_->wait_for(before + list.size(), std::chrono::seconds(120));
  ASSERT_GE(jobs.size(), before + list.size()) << server_->log();
  // The jobs arrive in any order: each is found by the word after its nest.
  std::map<std::string, fs::path> job_of;
  for (size_t k = before; k < jobs.size(); ++k) {
    const fs::path file = dir_ / ("job" + std::to_string(k) + ".pdf");
    write_file(file, jobs[k]);
    for (const placed_word& w : words_of_pdfs({file}))
      if (w.text.size() > 5 && w.text.compare(w.text.size() - 5, 5, "after") == 0) job_of[w.text] = file;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].name());
    const std::string tag = "q" + std::to_string(i + 1);
    ASSERT_EQ(job_of.count(tag + "after"), 1u);
    EXPECT_EQ(check_words(list[i], tag, words_of_pdfs({job_of[tag + "after"]})), "");
  }
}

}  // namespace
}  // namespace tessara::test

// PCL XL: the parser on streams cut anywhere, its getters and bounds, and
// whole jobs through the real engine into PDF, read back with poppler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "engine/languages/pclxl/pxl_feed.h"
#include "engine/languages/pclxl/pxl_parser.h"
#include "engine/languages/pclxl/pxl_render.h"
#include "tests/engine/languages/pcl/page_pixels.h"
#include "tests/engine/languages/pclxl/clipped_ellipse.h"
#include "tests/engine/languages/pclxl/pxl_writer.h"
#include "tests/engine/input/softfont/ttf_pieces.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/languages/job_to_pdf.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

using pclxl::pxl_point;
using namespace std::string_literals;

// Records every operator with its attributes and data, and every error.
class trace_parser : public pclxl::pxl_obj {
 public:
  std::string trace;
  void ExecuteOperator() override {
    pxl_obj::ExecuteOperator();
    trace += "op " + pclxl::PxlOperatorName(CurrentOperator());
    for (int id = 1; id <= 179; ++id)
      if (const std::string* bytes = AttributeBytes(id)) trace += " a" + std::to_string(id) + "=" + *bytes;
    trace += " data=" + std::to_string(EmbeddedData().size()) + ":" + EmbeddedData() + "\n";
  }
  void Error(int code) override { trace += "error " + std::to_string(code) + "\n"; }
  // Feeds the pieces; a universal exit is noted and the rest read on.
  void feed(std::string_view data, size_t piece) {
    while (!data.empty()) {
      std::string_view part = data.substr(0, piece);
      const size_t used = Parse(part);
      if (AtUniversalExit()) trace += "exit\n";
      data.remove_prefix(used);
    }
  }
  using pxl_obj::cursor;
};

std::string sample_stream() {
  pxl_writer w;
  w.out = ") HP-PCL XL;2;0\r\n";
  w.session().begin_page();
  w.ubyte(0, 9).op(0x63);                                   // SetBrushSource grey 0
  w.sint16_xy(100, -16, 76).op(0x6B);                       // SetCursor
  w.ubyte(2, 80).uint16(2, 77).op(0x9B).data(std::string("\x10\x00\x20\x00\x30\x00\x40\x00", 8));
  w.ubyte_array("Hi", 171).uint16_array({60, 60}, 175).op(0xA8);
  w.uint16(3, 77).op(0x9B).data(std::string(300, '\x01'));  // 4-byte data length
  w.end_page().end_session();
  w.out += "\033%-12345X";
  w.out += ") HP-PCL XL;2;0\r\n";
  w.session().begin_page().end_page().end_session();
  return w.out;
}

TEST(PxlParser, StreamCutAnywhereParsesTheSame) {
  const std::string stream = sample_stream();
  trace_parser whole;
  whole.feed(stream, stream.size());
  EXPECT_NE(whole.trace.find("op LinePath a77=\x02\x00 a80=\x02 data=8:"s), std::string::npos) << whole.trace;
  EXPECT_NE(whole.trace.find("exit\n"), std::string::npos);
  // The second job after the universal exit is read too.
  EXPECT_EQ(std::count(whole.trace.begin(), whole.trace.end(), '\n') > 10, true);
  EXPECT_NE(whole.trace.rfind("op EndSession"), whole.trace.find("op EndSession"));
  for (size_t piece : {1, 7, 13}) {
    trace_parser cut;
    cut.feed(stream, piece);
    EXPECT_EQ(cut.trace, whole.trace) << piece;
  }
}

TEST(PxlParser, GettersTakeEveryIntegerType) {
  struct Case {
    std::string value;  // type byte and bytes
    double expected;
  } cases[] = {
      {std::string("\xC0\xFE", 2), 254},
      {std::string("\xC1\x34\x12", 3), 0x1234},
      {std::string("\xC3\xF0\xFF", 3), -16},
      {std::string("\xC2\x00\x00\x01\x00", 5), 65536},
      {std::string("\xC4\xFF\xFF\xFF\xFF", 5), -1},
  };
  for (const auto& c : cases) {
    struct probe : trace_parser {
      int64_t got = 0;
      void ExecuteOperator() override { got = GetInteger(pclxl::attr::PenWidth, -99); }
    } p;
    p.feed(") HP-PCL XL;2;0\n" + c.value + "\xF8\x4B\x7A", 64);
    EXPECT_EQ(double(p.got), c.expected) << c.value;
  }
  // Points: uint16 and the same bytes read as signed.
  struct point_probe : trace_parser {
    pxl_point got;
    void ExecuteOperator() override { GetPoint(pclxl::attr::Point, got); }
  } a, b;
  a.feed(std::string(") HP-PCL XL;2;0\n\xD1\x10\x00\x20\x00\xF8\x4C\x6B", 24), 64);
  EXPECT_EQ(a.got.x, 16);
  EXPECT_EQ(a.got.y, 32);
  b.feed(std::string(") HP-PCL XL;2;0\n\xD3\x10\x00\xF0\xFF\xF8\x4C\x6B", 24), 64);
  EXPECT_EQ(b.got.y, -16);
}

TEST(PxlParser, EmptyDataTakesNoByteAndBadIdsAreRejected) {
  trace_parser p;
  // LinePath with data of length 0, then NewPath: both run.
  p.feed(std::string(") HP-PCL XL;2;0\n\x9B\xFB\x00\x85", 20), 64);
  EXPECT_NE(p.trace.find("op LinePath data=0:\nop NewPath"), std::string::npos) << p.trace;
  // LinePath followed directly by another operator runs without data.
  trace_parser q;
  q.feed(std::string(") HP-PCL XL;2;0\n\x9B\x85", 18), 64);
  EXPECT_NE(q.trace.find("op LinePath data=0:\nop NewPath"), std::string::npos) << q.trace;
  for (uint8_t id : {0, 180}) {
    trace_parser r;
    r.feed(std::string(") HP-PCL XL;2;0\n\xC0\x01\xF8", 19) + char(id) + "\x85", 64);
    EXPECT_NE(r.trace.find("error 4\nop NewPath data"), std::string::npos) << r.trace;
  }
}

TEST(PxlParser, RunLengthDecoding) {
  using V = std::vector<uint8_t>;
  EXPECT_EQ(pclxl::DecodePxlRunLength(std::string("\xFE\x41", 2), 100), V(3, 0x41));
  EXPECT_EQ(pclxl::DecodePxlRunLength("\x02\x41\x42\x43", 100), (V{0x41, 0x42, 0x43}));
  EXPECT_EQ(pclxl::DecodePxlRunLength(std::string("\x80\x00", 2), 100).size(), 100u);  // capped
  EXPECT_EQ(pclxl::DecodePxlRunLength("\x05\x41", 100), V{0x41});  // literal past the end
}

// Plays `body` for every ExecStream, as the drawing interpreter plays a
// stored stream.
class stream_player : public trace_parser {
 public:
  std::string body;
  int refused = 0;
  void ExecuteOperator() override {
    trace_parser::ExecuteOperator();
    if (CurrentOperator() == pclxl::op::ExecStream && !PlayNested(body)) ++refused;
  }
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PxlParser, PlayedStreamsRunInPlaceAndStayBounded) {
  pxl_writer outer;
  outer.raw(')').raw('\n').op(0x5E).uint16_xy(5, 6, 76).op(0x6B);
  {
    // A header line of its own, then a point cut off inside its value: the
    // cut token ends with the stream and the outer stream reads on.
    stream_player p;
    pxl_writer body;
    body.out = ") HP-PCL XL;2;0\n";
    body.uint16_xy(1, 2, 76).op(0x6B).raw(0xD1).raw(7);
    p.body = body.out;
    p.feed(outer.out, 3);
    EXPECT_EQ(p.trace, "op ExecStream data=0:\nop SetCursor a76=\x01\x00\x02\x00 data=0:\n"
                       "op SetCursor a76=\x05\x00\x06\x00 data=0:\n"s);
  }
  {
    // An operator that may take data, last in the stream, runs without.
    stream_player p;
    p.body = std::string(1, char(0x9B));
    p.feed(outer.out, 64);
    EXPECT_EQ(p.trace, "op ExecStream data=0:\nop LinePath data=0:\nop SetCursor a76=\x05\x00\x06\x00 data=0:\n"s);
  }
  {
    // A stream that plays itself stops at the nesting bound; the next
    // top-level play runs again.
    stream_player p;
    p.body = std::string(1, char(0x5E));
    p.feed(outer.out + outer.out.substr(2), 64);
    EXPECT_EQ(count_of(p.trace, "op ExecStream"), 2u * (pclxl::kMaxStreamDepth + 1));
    EXPECT_EQ(p.refused, 2);
    EXPECT_EQ(count_of(p.trace, "op SetCursor"), 2u);
  }
  {
    // The operators all plays may run are counted across plays.
    stream_player p;
    p.SetPlayBudget(25, 1 << 20);
    p.body = std::string(10, char(0x6C));  // SetCursorRel
    std::string many = ")\n";
    for (int i = 0; i < 5; ++i) many += char(0x5E);
    p.feed(many, 64);
    EXPECT_EQ(count_of(p.trace, "op SetCursorRel"), 25u);
    EXPECT_EQ(p.refused, 2);
  }
}

TEST(PxlRecognition, PjlOrStreamHeader) {
  EXPECT_TRUE(pclxl::LooksLikePclXl("\033%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE=PCLXL\r\n) HP"));
  EXPECT_TRUE(pclxl::LooksLikePclXl(") HP-PCL XL;2;0\r\n"));
  EXPECT_FALSE(pclxl::LooksLikePclXl("\033%-12345X@PJL ENTER LANGUAGE=PCL\r\n\033E"));
  EXPECT_FALSE(pclxl::LooksLikePclXl("\033E\033(s0p12H"));
  EXPECT_FALSE(pclxl::LooksLikePclXl("plain text\n"));
}

// ---- through the engine ----

using pxl_run = job_run;

pxl_run run_pxl(EngineSandbox& sb, const std::string& stream, const std::string& general = "") {
  return run_job_to_pdf(sb, stream, "job.pxl", general);
}

struct box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};
box dark_box(const pdf::image& img, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) {
  box b;
  if (x1 < 0) x1 = img.width;
  if (y1 < 0) y1 = img.height;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (img.dark(x, y)) {
        b.left = std::min(b.left, x);
        b.right = std::max(b.right, x);
        b.top = std::min(b.top, y);
        b.bottom = std::max(b.bottom, y);
      }
  return b;
}

std::string square_page(pxl_writer& w) {
  w.begin_page();
  w.ubyte(0, 9).op(0x63);       // black brush
  w.ubyte(0, 5).op(0x79);       // no pen
  w.op(0x85);                   // NewPath
  w.uint16_box(600, 600, 1200, 1200, 66).op(0xA1);
  w.op(0x86);                   // PaintPath
  return w.end_page().out;
}

TEST(PxlJob, RectanglePathFillsTheSquare) {
  EngineSandbox sb;
  pxl_writer w;
  w.job_start().session(600);
  square_page(w);
  // An operator the interpreter does not draw leaves the page printing.
  w.begin_page().op(0x82).end_page();
  w.end_session().job_end();
  auto r = run_pxl(sb, w.out);
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  pdf::expect_qpdf_clean(r.pdf);
  const pdf::image img = pdf::render(r.pdf, 1, 300);
  const box b = dark_box(img);
  EXPECT_NEAR(b.left, 300, 1);
  EXPECT_NEAR(b.top, 300, 1);
  EXPECT_NEAR(b.right - b.left + 1, 300, 1);
  EXPECT_NEAR(b.bottom - b.top + 1, 300, 1);
  EXPECT_TRUE(img.dark(450, 450));
  EXPECT_NE(r.log.find("PXL not implemented: BeginUserDefinedLineCaps"), std::string::npos) << r.log;
  EXPECT_EQ(pdf::info_field(pdf::run({"pdfinfo", r.pdf.string()}).out, "Pages"), "2");
}

TEST(PxlJob, TextWithSpacingIsHalfAnInchWide) {
  EngineSandbox sb;
  pxl_writer w;
  w.job_start().session(600).begin_page();
  w.ubyte(0, 9).op(0x63);
  w.real(132, 166).ubyte_array("Arial           ", 168).uint16(629, 170).op(0x6F);  // SetFont
  w.uint16_xy(600, 1200, 76).op(0x6B);
  // Advances near the face's own, 300 units (0.5 in) in all.
  w.ubyte_array("Hello", 171).uint16_array({96, 74, 29, 29, 72}, 175).op(0xA8);
  w.end_page().end_session().job_end();
  auto r = run_pxl(sb, w.out);
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  EXPECT_NE(pdf::run({"pdftotext", r.pdf.string(), "-"}).out.find("Hello"), std::string::npos);
  const pdf::image img = pdf::render(r.pdf, 1, 300);
  const box b = dark_box(img);
  // From x = 1 in: the "o" starts 0.38 in along and ends before 0.5 in; the
  // base line is at y = 2 in.
  EXPECT_NEAR(b.left, 300, 8);
  EXPECT_GT(b.right, 300 + 135);
  EXPECT_LE(b.right, 300 + 150);
  EXPECT_LE(b.bottom, 601);
  EXPECT_GT(b.bottom, 590);
}

TEST(PxlJob, DownloadedTrueTypeFontPrintsItsText) {
  ttf_pieces src(kDejaVuSans);
  ASSERT_TRUE(src.ok());
  const std::string name = "DLFONT          ";
  pxl_writer w;
  w.job_start().session(600);
  w.truetype_font_header(name, src.gt_segment({"head", "maxp", "cvt ", "fpgm", "prep"}), 4);
  w.ubyte_array(name, 168).op(0x52);                     // BeginChar
  for (char c : std::string("Helo")) {
    const uint16_t id = src.glyph_for(uint16_t(c));
    const std::string outline = src.glyph_data(id);
    auto [advance, lsb] = src.metrics(id);
    std::string ch = "\x01\x01";
    ttf_pieces::put16(ch, uint32_t(outline.size() + 6));
    ttf_pieces::put16(ch, uint16_t(lsb));
    ttf_pieces::put16(ch, advance);
    ttf_pieces::put16(ch, id);
    ch += outline;
    // The "o" under a code above 222, which a shift of the text bytes by 33 would wrap.
    w.uint16(c == 'o' ? 0xEF : uint8_t(c), 162).uint16(uint16_t(ch.size()), 163).op(0x53).data(ch);  // ReadChar
  }
  w.op(0x54);                                            // EndChar
  w.begin_page().ubyte(0, 9).op(0x63);
  w.real(240, 166).ubyte_array(name, 168).uint16(0, 170).op(0x6F);
  w.uint16_xy(600, 1200, 76).op(0x6B);
  w.ubyte_array("Hell\xEF", 171).op(0xA8);
  w.end_page().end_session().job_end();
  EngineSandbox sb;
  auto r = run_pxl(sb, w.out);
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  const std::string fonts = pdf::run({"pdffonts", r.pdf.string()}).out;
  EXPECT_NE(fonts.find("+ZT"), std::string::npos) << fonts;
  const pdf::image img = pdf::render(r.pdf, 1, 300);
  const box b = dark_box(img);
  EXPECT_NE(pdf::run({"pdftotext", r.pdf.string(), "-"}).out.find("Hell"), std::string::npos);
  // "Hello" in 0.4 in DejaVu Sans: about 0.95 in wide from x = 1 in, the
  // "H" 0.04 in in from its left side bearing.
  EXPECT_NEAR(b.left, 312, 3);
  EXPECT_GT(b.right - b.left, 230);
  EXPECT_LT(b.right - b.left, 330);
  EXPECT_NEAR(b.bottom, 600, 3);
  // The assembled font file is the engine's own: gone after the run.
  for (const auto& e : fs::recursive_directory_iterator(sb / "tmp"))
    EXPECT_NE(e.path().extension(), ".TTF") << e.path();
}

// Rows of one block in a compression: 0 none (rows padded to 4 bytes),
// 1 run-length, 3 delta row (continuing from `seed`).
std::string encode_rows(const std::vector<std::string>& rows, int mode, std::string& seed) {
  std::string data;
  for (const auto& r : rows) {
    if (mode == 0) {
      data += r;
      data.append((4 - r.size() % 4) % 4, '\0');
    } else if (mode == 1) {
      for (size_t x = 0; x < r.size(); x += 8) {
        const std::string chunk = r.substr(x, 8);
        if (chunk.find_first_not_of(chunk[0]) == std::string::npos) {
          data.push_back(char(1 - int(chunk.size())));  // one byte, repeated
          data.push_back(chunk[0]);
        } else {
          data.push_back(char(chunk.size() - 1));  // the bytes as they are
          data += chunk;
        }
      }
    } else {
      std::string cmds;
      size_t x = 0, last = 0;
      while (x < r.size()) {
        if (r[x] == seed[x]) {
          ++x;
          continue;
        }
        size_t n = 0;
        while (x + n < r.size() && n < 8 && r[x + n] != seed[x + n]) ++n;
        size_t offset = x - last;
        cmds.push_back(char(((n - 1) << 5) | std::min<size_t>(offset, 31)));
        if (offset >= 31) {
          offset -= 31;
          for (; offset >= 255; offset -= 255) cmds.push_back('\xFF');
          cmds.push_back(char(offset));
        }
        cmds += r.substr(x, n);
        x += n;
        last = x;
      }
      data.push_back(char(cmds.size() & 0xFF));
      data.push_back(char(cmds.size() >> 8));
      data += cmds;
      seed = r;
    }
  }
  return data;
}

// A 64 x 64 grey image (left half black, a grey band) 1 in square at
// (1 in, 1 in), in two blocks of 32 rows.
void image_page(pxl_writer& w, int mode) {
  const int width = 64, height = 64;
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row(width, '\xFF');
    std::fill(row.begin(), row.begin() + width / 2, '\0');
    if (y >= 20 && y < 30) std::fill(row.begin() + 40, row.begin() + 50, '\x80');
    if (y == 40) row[63] = '\0';
    rows.push_back(row);
  }
  w.begin_page();
  w.ubyte(1, 3).op(0x6A);  // SetColorSpace grey
  w.uint16_xy(600, 600, 76).op(0x6B);
  w.ubyte(0, 100).ubyte(2, 98).uint16(width, 108).uint16(height, 107).uint16_xy(600, 600, 103).op(0xB0);
  std::string seed(width, '\0');
  for (int start : {0, 32}) {
    std::vector<std::string> block(rows.begin() + start, rows.begin() + start + 32);
    w.uint16(uint16_t(start), 109).uint16(32, 99).ubyte(uint8_t(mode), 101).op(0xB1);
    w.data(encode_rows(block, mode, seed));
  }
  w.op(0xB2).end_page();
}

TEST(PxlJob, ImagesInEveryCompressionGiveOneRaster) {
  std::vector<pdf::image> pages;
  for (int mode : {0, 1, 3}) {
    SCOPED_TRACE(mode);
    pxl_writer w;
    w.job_start().session(600);
    image_page(w, mode);
    w.end_session().job_end();
    EngineSandbox sb;
    auto r = run_pxl(sb, w.out);
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    pages.push_back(pdf::render(r.pdf, 1, 300));
    const pdf::image& img = pages.back();
    EXPECT_TRUE(img.dark(310, 310));
    EXPECT_TRUE(img.dark(440, 590));
    EXPECT_TRUE(img.white(470, 310));
    EXPECT_TRUE(img.white(590, 590));
    const auto band = img.at(int(300 + 45 * 300 / 64.0), int(300 + 25 * 300 / 64.0));
    EXPECT_NEAR(band.r, 128, 8);
    EXPECT_TRUE(img.white(200, 200));
  }
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[1].data, pages[0].data);
  EXPECT_EQ(pages[2].data, pages[0].data);
}

TEST(PxlJob, TwoJobsJoinedByAUniversalExitGiveTwoPages) {
  for (const std::string block : {"", "lookaheadbufsize=1024\n"}) {
    SCOPED_TRACE(block);
    pxl_writer w;
    w.job_start().session(600);
    square_page(w);
    w.end_session().job_end();
    w.job_start().session(300);
    square_page(w);
    w.end_session().job_end();
    EngineSandbox sb;
    auto r = run_pxl(sb, w.out, block);
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    EXPECT_EQ(pdf::info_field(pdf::run({"pdfinfo", r.pdf.string()}).out, "Pages"), "2");
    // The second job counts 300 units per inch: the same box is twice the size.
    const box b = dark_box(pdf::render(r.pdf, 2, 100));
    EXPECT_NEAR(b.left, 200, 1);
    EXPECT_NEAR(b.right - b.left + 1, 200, 1);
  }
}

// Standard input in pieces, cut inside the universal exit, inside the PJL
// lines and inside the stream header: the PJL header or the stream header
// still chooses PCL XL, whichever reader sees the first escape.
TEST(PxlJob, StandardInputPiecesCutInsideTheHeadersStillDraw) {
  pxl_writer w;
  w.job_start().session(600);
  square_page(w);
  w.end_session().job_end();
  const std::string with_pjl = w.out;
  const std::string bare = with_pjl.substr(with_pjl.find(") HP-PCL XL"));
  const size_t header = with_pjl.find(") HP");
  struct cut_case {
    const char* name;
    std::string stream;
    std::vector<size_t> cuts;
  };
  const std::vector<cut_case> cases = {
      {"pjl", with_pjl, {5, 20, 30, header - 2, header + 4}},
      {"pjl one byte", with_pjl, {1, 2, 3}},
      {"stream header only", bare, {4, 9, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSandbox sb;
    std::string script = "{ ";
    size_t from = 0;
    for (size_t i = 0; i <= c.cuts.size(); ++i) {
      const size_t to = i < c.cuts.size() ? c.cuts[i] : c.stream.size();
      const std::string name = "piece" + std::to_string(i);
      write_file(sb.work() / name, c.stream.substr(from, to - from));
      script += "cat " + name + "; sleep 0.2; ";
      from = to;
    }
    script += "} | " + tessara_exe().string() + " -q /FPDF://./out.pdf -";
    const auto r = run_process({"/bin/sh", "-c", script}, sb.options());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path pdf = sb.work() / "out.pdf";
    EXPECT_EQ(pdf::info_field(pdf::run({"pdfinfo", pdf.string()}).out, "Pages"), "1");
    const box b = dark_box(pdf::render(pdf, 1, 300));
    EXPECT_NEAR(b.left, 300, 1);
    EXPECT_NEAR(b.right - b.left + 1, 300, 1);
  }
}

TEST(PxlJob, PageRangeStopsTheDrawing) {
  pxl_writer w;
  w.job_start().session(600);
  for (int i = 0; i < 3; ++i) square_page(w);
  w.end_session().job_end();
  EngineSandbox sb;
  write_file(sb.work() / "job.pxl", w.out);
  auto r = sb.run({"-q", "-firstpage=2", "-lastpage=2", "/FPDF://./out.pdf", "job.pxl"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(pdf::info_field(pdf::run({"pdfinfo", (sb.work() / "out.pdf").string()}).out, "Pages"), "1");
}

TEST(PxlJob, HugeImageEndsInBoundedMemory) {
  pxl_writer w;
  w.job_start().session(600).begin_page();
  w.ubyte(2, 3).op(0x6A);  // RGB
  w.ubyte(0, 100).ubyte(2, 98).uint16(65535, 108).uint16(65535, 107).uint16_xy(600, 600, 103).op(0xB0);
  w.uint16(0, 109).uint16(1, 99).ubyte(0, 101).op(0xB1).data(std::string(1000, '\0'));
  w.op(0xB2);
  w.end_page();
  square_page(w);
  w.end_session().job_end();
  EngineSandbox sb;
  auto r = run_pxl(sb, w.out);
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  EXPECT_NE(r.log.find("PXL image too large: 65535 x 65535"), std::string::npos) << r.log;
  EXPECT_EQ(pdf::info_field(pdf::run({"pdfinfo", r.pdf.string()}).out, "Pages"), "2");
}

// ---- graphics state, clipping, line styles and shapes ----

// A box filled by a path with the brush.
pxl_writer& fill_box(pxl_writer& w, uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2) {
  return w.op(0x85).uint16_box(x1, y1, x2, y2, 66).op(0xA1).op(0x86);
}
pxl_writer& clip_box(pxl_writer& w, uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2, uint8_t region = 0) {
  return w.ubyte(region, 83).uint16_box(x1, y1, x2, y2, 66).op(0x68);  // SetClipRectangle
}
pxl_writer& red_brush(pxl_writer& w) {
  return w.ubyte(2, 3).op(0x6A).ubyte_array(std::string("\xFF\x00\x00", 3), 11).op(0x63);
}
// A black pen of the given width and no brush, stroking (600, 1200)-(1800, 1200)
// after `style` set the line style.
void stroke_line(pxl_writer& w, uint16_t width, const std::function<void(pxl_writer&)>& style) {
  w.ubyte(0, 4).op(0x63).ubyte(0, 9).op(0x79).uint16(width, 75).op(0x7A);
  style(w);
  w.uint16_xy(600, 1200, 76).op(0x6B).op(0x85).uint16_xy(1800, 1200, 69).op(0x9B).op(0x86);
}
// A sharp V of a 40-unit pen with mitred joins: its tip at (900, 600), the
// miter's point about 41 px above it at 300 dpi.
void sharp_v(pxl_writer& w, const std::function<void(pxl_writer&)>& style) {
  w.ubyte(0, 4).op(0x63).ubyte(0, 9).op(0x79).uint16(40, 75).op(0x7A);
  style(w);
  w.uint16_xy(600, 1800, 76).op(0x6B).op(0x85);
  w.uint16_xy(900, 600, 69).op(0x9B).uint16_xy(1200, 1800, 69).op(0x9B).op(0x86);
}
// A stored stream of the given body.
pxl_writer& define_stream(pxl_writer& w, const std::string& name, const std::string& body) {
  w.ubyte_array(name, 139).op(0x5B);
  w.sint32(int32_t(body.size()), 140).op(0x5C).data(body);
  return w.op(0x5D);
}
pxl_writer& exec_stream(pxl_writer& w, const std::string& name) { return w.ubyte_array(name, 139).op(0x5E); }
// 200 scan lines from the cursor down, each two spans of 200 units with a
// gap of 200 between them.
std::string two_span_lines() {
  pxl_writer d;
  for (int line = 0; line < 200; ++line) {
    d.le(line == 0 ? 0 : 1, 2).le(0, 2).le(2, 2).raw(1);
    d.le(0, 2).le(200, 2).le(200, 2).le(200, 2);
  }
  return d.out;
}

// Each case is one page at 600 units per inch, read at 300 dpi (two units a
// pixel): the pixels that must be dark and those that must stay white.
struct pixel_case {
  const char* name;
  std::function<void(pxl_writer&)> draw;
  std::vector<std::pair<int, int>> dark, white;
};

const std::vector<pixel_case>& pixel_cases() {
  static const std::vector<pixel_case> cases = {
      {"clip rectangle cuts a fill",
       [](pxl_writer& w) {
         w.op(0x60);  // a PopGS with nothing pushed is ignored
         clip_box(w, 600, 600, 1200, 1200);
         fill_box(w, 300, 300, 1500, 1500);
       },
       {{305, 305}, {450, 450}, {595, 595}},
       {{295, 450}, {606, 450}, {450, 606}, {200, 200}}},
      {"PopGS restores the clip and the brush",
       [](pxl_writer& w) {
         w.op(0x61);
         clip_box(w, 600, 600, 1200, 1200);
         red_brush(w);
         w.op(0x60);
         fill_box(w, 300, 300, 1500, 1500);
       },
       {{160, 160}, {450, 450}, {740, 740}},
       {{140, 450}, {760, 450}}},
      {"pushes past the stack's depth still balance",
       [](pxl_writer& w) {
         for (int i = 0; i < 70; ++i) w.op(0x61);
         clip_box(w, 600, 600, 1200, 1200);
         for (int i = 0; i < 70; ++i) w.op(0x60);
         fill_box(w, 300, 300, 1500, 1500);
       },
       {{160, 160}, {740, 740}},
       {}},
      {"outside an ellipse path, even-odd",
       [](pxl_writer& w) {
         w.ubyte(1, 84).op(0x7F);  // SetClipMode even-odd
         w.op(0x85).uint16_box(300, 300, 1500, 1500, 66).op(0x99);
         w.ubyte(1, 83).op(0x62);  // SetClipReplace, exterior
         fill_box(w, 300, 300, 1500, 1500);
       },
       {{155, 155}, {745, 745}},
       {{450, 450}, {450, 160}, {160, 450}}},
      {"a path intersected with a clip rectangle",
       [](pxl_writer& w) {
         clip_box(w, 300, 300, 1200, 1500);
         w.op(0x85).uint16_box(600, 300, 1500, 1500, 66).op(0xA1);
         w.ubyte(0, 83).op(0x67);  // SetClipIntersect
         fill_box(w, 0, 0, 2000, 2000);
       },
       {{305, 450}, {595, 450}},
       {{290, 450}, {610, 450}, {450, 760}}},
      {"ellipse",
       [](pxl_writer& w) { w.uint16_box(600, 600, 1800, 1200, 66).op(0x98); },
       {{600, 450}, {306, 450}, {894, 450}, {600, 304}, {600, 596}},
       {{306, 306}, {894, 306}, {306, 594}, {894, 594}}},
      {"pie from the right to the top is the upper right quarter",
       [](pxl_writer& w) {
         w.uint16_box(600, 600, 1200, 1200, 66).uint16_xy(1200, 900, 79).uint16_xy(900, 600, 69).op(0x9E);
       },
       {{500, 400}, {455, 310}, {590, 445}},
       {{400, 400}, {500, 500}, {400, 500}}},
      {"chord from the right to the top cuts off the corner beyond its line",
       [](pxl_writer& w) {
         w.uint16_box(600, 600, 1200, 1200, 66).uint16_xy(1200, 900, 79).uint16_xy(900, 600, 69).op(0x96);
       },
       {{540, 360}, {580, 420}},
       {{470, 430}, {400, 400}, {500, 500}}},
      {"a clockwise arc from the right to the top passes the bottom and the left",
       [](pxl_writer& w) {
         w.ubyte(0, 4).op(0x63).ubyte(0, 9).op(0x79).uint16(20, 75).op(0x7A);
         w.op(0x85).uint16_box(600, 600, 1200, 1200, 66).uint16_xy(1200, 900, 79).uint16_xy(900, 600, 69);
         w.ubyte(0, 65).op(0x91).op(0x86);  // ArcPath, clockwise
       },
       {{450, 599}, {301, 450}, {556, 556}},
       {{556, 344}, {450, 450}}},
      {"round rectangle",
       [](pxl_writer& w) { w.uint16_box(600, 600, 1200, 1200, 66).uint16_xy(200, 200, 68).op(0xA2); },
       {{450, 302}, {302, 450}, {450, 450}, {320, 320}},
       {{302, 302}, {597, 597}}},
      {"a page turned a quarter about its origin: x runs up the sheet, y to the right",
       [](pxl_writer& w) {
         w.uint16_xy(1200, 1200, 42).op(0x75).sint16(90, 41).op(0x76);
         fill_box(w, 0, 0, 600, 200);
       },
       {{650, 450}, {695, 305}},
       {{550, 450}, {650, 650}}},
      {"dashes of 50 px with 50 px gaps",
       [](pxl_writer& w) { stroke_line(w, 20, [](pxl_writer& l) { l.uint16_array({100, 100}, 74).op(0x70); }); },
       {{325, 600}, {425, 600}, {525, 600}, {825, 600}},
       {{375, 600}, {475, 600}, {875, 600}}},
      {"a dashed line starts its first dash at the cursor the path moved to",
       [](pxl_writer& w) {
         w.ubyte(0, 4).op(0x63).ubyte(0, 9).op(0x79).uint16(20, 75).op(0x7A).uint16_array({100, 100}, 74).op(0x70);
         w.op(0x85).uint16_xy(700, 1200, 76).op(0x6B).uint16_xy(1900, 1200, 69).op(0x9B).op(0x86);
       },
       {{355, 600}, {395, 600}, {455, 600}},
       {{405, 600}, {445, 600}, {345, 600}}},
      {"a relative sub-path after a close starts where the closed one began",
       [](pxl_writer& w) {
         w.ubyte(0, 4).op(0x63).ubyte(0, 9).op(0x79).uint16(20, 75).op(0x7A);
         w.op(0x85).uint16_xy(600, 600, 76).op(0x6B).sint16_xy(600, 0, 69).op(0x9D).sint16_xy(0, 600, 69).op(0x9D);
         w.op(0x84).sint16_xy(0, 600, 69).op(0x9D).op(0x86);  // CloseSubPath, then down from (600, 600)
       },
       {{300, 500}, {600, 450}, {450, 450}},
       {{600, 750}, {350, 500}}},
      {"a dashed rectangle's edges have gaps",
       [](pxl_writer& w) {
         w.ubyte(0, 4).op(0x63).ubyte(0, 9).op(0x79).uint16(20, 75).op(0x7A).uint16_array({100, 100}, 74).op(0x70);
         w.uint16_box(600, 600, 1800, 1200, 66).op(0xA0);
       },
       {{325, 300}, {425, 300}, {900, 325}},
       {{375, 300}, {475, 300}, {900, 375}}},
      {"flat caps end at the line's ends", [](pxl_writer& w) { stroke_line(w, 100, [](pxl_writer&) {}); },
       {{305, 600}, {895, 600}},
       {{292, 600}, {908, 600}}},
      {"round caps reach half the width beyond",
       [](pxl_writer& w) { stroke_line(w, 100, [](pxl_writer& l) { l.ubyte(1, 71).op(0x71); }); },
       {{282, 600}, {918, 600}},
       {{281, 579}, {919, 621}}},
      {"a raster pattern brush: a 2 x 2 grey checker in cells of 100 px",
       [](pxl_writer& w) {
         w.ubyte(0, 100).ubyte(2, 98).uint16(2, 108).uint16(2, 107).uint16_xy(200, 200, 103);
         w.sint16(7, 105).ubyte(1, 104).op(0xB3);  // BeginRastPattern
         w.uint16(0, 109).uint16(2, 99).ubyte(0, 101).op(0xB4).data(std::string("\x00\xFF\0\0\xFF\x00\0\0", 8));
         w.op(0xB5);
         w.sint16(7, 8).op(0x63);  // SetBrushSource with the pattern
         fill_box(w, 600, 600, 1400, 1400);
       },
       {{325, 325}, {375, 375}, {675, 675}},
       {{375, 325}, {325, 375}, {625, 675}, {290, 325}}},
      {"square caps fill the corners",
       [](pxl_writer& w) { stroke_line(w, 100, [](pxl_writer& l) { l.ubyte(2, 71).op(0x71); }); },
       {{282, 600}, {281, 579}, {919, 621}},
       {{270, 600}}},
      {"triangle caps point half the width beyond the ends",
       [](pxl_writer& w) { stroke_line(w, 100, [](pxl_writer& l) { l.ubyte(3, 71).op(0x71); }); },
       {{285, 600}, {915, 600}, {300, 580}},
       {{285, 585}, {285, 615}, {915, 615}, {270, 600}, {930, 600}}},
      {"dashes end in triangles too",
       [](pxl_writer& w) {
         stroke_line(w, 100, [](pxl_writer& l) { l.ubyte(3, 71).op(0x71).uint16_array({200, 200}, 74).op(0x70); });
       },
       {{285, 600}, {415, 600}, {485, 600}},
       {{285, 585}, {430, 600}, {470, 600}}},
      {"a mitred join reaches its point within the default limit",
       [](pxl_writer& w) { sharp_v(w, [](pxl_writer&) {}); },
       {{450, 270}, {450, 310}},
       {{450, 250}}},
      {"a miter limit of 2 bevels the sharp join",
       [](pxl_writer& w) { sharp_v(w, [](pxl_writer& l) { l.ubyte(2, 73).op(0x73); }); },
       {{450, 310}},
       {{450, 270}, {450, 290}}},
      {"SetPathToClip takes the clip a PopGS put back",
       [](pxl_writer& w) {
         clip_box(w, 300, 300, 1200, 1200);
         w.op(0x61);
         w.op(0x85).uint16_box(300, 300, 1500, 1500, 66).op(0x99).ubyte(0, 83).op(0x67);
         w.op(0x60);
         w.op(0x80).op(0x69).op(0x86);  // SetPathToClip, SetClipToPage, PaintPath
       },
       {{155, 155}, {595, 595}, {155, 595}},
       {{145, 145}, {610, 450}, {450, 610}}},
      {"SetPathToClip takes an ellipse clip's own outline",
       [](pxl_writer& w) {
         w.op(0x85).uint16_box(600, 600, 1800, 1200, 66).op(0x99).ubyte(0, 83).op(0x62);
         w.op(0x80).op(0x69).op(0x86);
       },
       {{600, 450}, {306, 450}, {894, 450}, {600, 304}},
       {{306, 306}, {894, 306}, {306, 594}, {894, 594}}},
      {"SetPathToClip takes where a clip rectangle and an ellipse meet",
       [](pxl_writer& w) {
         clip_box(w, 600, 300, 1500, 1500);
         w.op(0x85).uint16_box(300, 300, 1500, 1500, 66).op(0x99).ubyte(0, 83).op(0x67);
         w.op(0x80).op(0x69).op(0x86);
       },
       {{450, 450}, {700, 450}, {305, 450}},
       {{200, 450}, {740, 160}, {295, 450}}},
      {"a stored stream plays in the current clip, a removed one not at all",
       [](pxl_writer& w) {
         pxl_writer box, corner;
         fill_box(box, 600, 600, 1800, 1800);
         fill_box(corner, 0, 0, 300, 300);
         define_stream(w, "box", box.out);
         define_stream(w, "gone", corner.out);
         clip_box(w, 0, 0, 1200, 3000);
         exec_stream(w, "box");
         w.ubyte_array("gone", 139).op(0x5F);
         exec_stream(w, "gone");
       },
       {{305, 305}, {595, 895}},
       {{650, 450}, {75, 75}}},
      {"scan lines fill their spans with the brush",
       [](pxl_writer& w) {
         w.uint16_xy(600, 600, 76).op(0x6B).op(0xB6);
         w.uint16(200, 115).op(0xB9).data(two_span_lines());
         // The cursor is at the last line's start: 20 more lines from 101
         // below it, one span each (byte pairs).
         pxl_writer more;
         for (int line = 0; line < 20; ++line) more.le(line == 0 ? 101 : 1, 2).le(0, 2).le(1, 2).raw(0).raw(0).raw(200);
         w.uint16(20, 115).op(0xB9).data(more.out);
         w.op(0xB8);
       },
       {{301, 301}, {398, 398}, {502, 350}, {598, 398}, {350, 455}},
       {{450, 350}, {350, 405}, {605, 350}, {350, 295}, {295, 350}, {450, 455}}},
  };
  return cases;
}

// Each case is drawn on the second page of a job whose first page is the
// case before it in the table: what one page set (clip, brush, line style,
// rotation, pushed states) must not reach the next.
class PxlPixels : public ::testing::TestWithParam<size_t> {};

TEST_P(PxlPixels, ClipsStatesLineStylesAndShapesLandWhereDrawn) {
  const std::vector<pixel_case>& cases = pixel_cases();
  const pixel_case& before = cases[(GetParam() + cases.size() - 1) % cases.size()];
  const pixel_case& c = cases[GetParam()];
  SCOPED_TRACE(std::string(c.name) + ", after: " + before.name);
  EngineSandbox sb;
  pxl_writer w;
  w.job_start().session(600);
  for (const pixel_case* page : {&before, &c}) {
    w.begin_page();
    w.ubyte(0, 9).op(0x63).ubyte(0, 5).op(0x79);  // black brush, no pen
    page->draw(w);
    w.end_page();
  }
  w.end_session().job_end();
  auto r = run_pxl(sb, w.out);
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  pdf::expect_qpdf_clean(r.pdf);
  if (GetParam() == 0 || GetParam() == 1) {
    EXPECT_NE(r.log.find("PXL PopGS without PushGS ignored"), std::string::npos) << r.log;
  }
  for (const char* name :
       {"PushGS", "PopGS", "SetClip", "SetLine", "SetPageRotation", "Ellipse", "Pie", "Round", "RastPattern",
        "SetPathToClip", "Stream", "Scan", "SetMiterLimit"})
    EXPECT_EQ(r.log.find(std::string("PXL not implemented: ") + name), std::string::npos) << name;
  const pdf::image img = pdf::render(r.pdf, 2, 300);
  for (auto [x, y] : c.dark) EXPECT_TRUE(img.dark(x, y)) << x << "," << y;
  for (auto [x, y] : c.white) EXPECT_TRUE(img.white(x, y)) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(PxlJob, PxlPixels, ::testing::Range(size_t{0}, pixel_cases().size()));

// The same drawings on TIFF pages, which our own rasteriser draws: line
// ends, joins, scan lines, a path taken from a clip and a played stream,
// one page each.
TEST(PxlJob, TiffPagesDrawTrianglesMitersScanLinesAndPathsFromClips) {
  std::vector<const pixel_case*> chosen;
  for (const auto& c : pixel_cases())
    for (const char* word : {"triangle", "mitred", "miter limit", "scan lines", "SetPathToClip", "stored stream"})
      if (std::string(c.name).find(word) != std::string::npos) {
        chosen.push_back(&c);
        break;
      }
  ASSERT_EQ(chosen.size(), 9u);
  EngineSandbox sb;
  pxl_writer w;
  w.job_start().session(600);
  for (const pixel_case* c : chosen) {
    w.begin_page();
    w.ubyte(0, 9).op(0x63).ubyte(0, 5).op(0x79);
    c->draw(w);
    w.end_page();
  }
  w.end_session().job_end();
  write_file(sb.work() / "job.pxl", w.out);
  const auto r = sb.run({"-q", "/FTIF://./out.tif?density=300", "job.pxl"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (size_t i = 0; i < chosen.size(); ++i) {
    SCOPED_TRACE(chosen[i]->name);
    const page_pixels page = tiff_page(sb.work() / "out.tif", int(i));
    ASSERT_GT(page.width, 1000);
    for (auto [x, y] : chosen[i]->dark) EXPECT_TRUE(page.dark(x, y)) << x << "," << y;
    for (auto [x, y] : chosen[i]->white) EXPECT_FALSE(page.dark(x, y)) << x << "," << y;
  }
  EXPECT_TRUE(tiff_page(sb.work() / "out.tif", int(chosen.size())).rgb.empty());
}

// A stream stored before the first page plays on every page of its
// session in that page's state, read in two blocks with a header line of
// its own; one that plays itself ends; a new session starts without them.
TEST(PxlJob, StoredStreamsPlayOnLaterPagesAndEndWithTheirSession) {
  EngineSandbox sb;
  pxl_writer body, w;
  body.out = ") HP-PCL XL;2;0;\n";
  fill_box(body, 600, 600, 1200, 1200);
  w.job_start().session(600);
  w.ubyte_array("sq", 139).op(0x5B);
  w.op(0x5C).data(body.out.substr(0, 20)).op(0x5C).data(body.out.substr(20)).op(0x5D);
  define_stream(w, "loop", pxl_writer().ubyte_array("loop", 139).op(0x5E).out);
  w.begin_page().ubyte(0, 9).op(0x63).ubyte(0, 5).op(0x79);
  exec_stream(w, "sq").end_page();
  w.begin_page().ubyte(0, 9).op(0x63).ubyte(0, 5).op(0x79);
  w.uint16_xy(1200, 0, 42).op(0x75);  // the page origin moves the box right
  exec_stream(w, "loop");
  exec_stream(w, "sq").end_page();
  w.end_session();
  w.session(600).begin_page().ubyte(0, 9).op(0x63).ubyte(0, 5).op(0x79);
  exec_stream(w, "sq").end_page().end_session().job_end();
  auto r = run_pxl(sb, w.out);
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  pdf::expect_qpdf_clean(r.pdf);
  ASSERT_EQ(pdf::page_count(r.pdf), 3);
  const box first = dark_box(pdf::render(r.pdf, 1, 300)), second = dark_box(pdf::render(r.pdf, 2, 300));
  EXPECT_NEAR(first.left, 300, 1);
  EXPECT_NEAR(first.top, 300, 1);
  EXPECT_NEAR(first.right, 600, 1);
  EXPECT_NEAR(second.left, 900, 1);
  EXPECT_NEAR(second.top, 300, 1);
  EXPECT_NEAR(second.right, 1200, 1);
  EXPECT_LT(dark_box(pdf::render(r.pdf, 3, 300)).right, 0);
  EXPECT_NE(r.log.find("PXL stream not played: nested too deep or too much played"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("PXL ExecStream of a stream not defined"), std::string::npos) << r.log;
}

// A clip made from a path reaches the PDF as that path, not as a rectangle
// for every row of pixels: an ellipse clipped by another keeps the file
// small, on every page, and draws only where both ellipses are.
TEST(PxlJob, AnEllipseClippedByAnotherStaysSmallAndDrawsInsideBoth) {
  EngineSandbox sb;
  auto r = run_pxl(sb, clipped_ellipse_job());
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  pdf::expect_qpdf_clean(r.pdf);
  EXPECT_LT(fs::file_size(r.pdf), 20000u);
  for (int page = 1; page <= 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    expect_ellipse_clipped(pdf::render(r.pdf, page, 100));
  }
}

// BeginPage's orientation and media size choose the sheet of each page.
TEST(PxlJob, BeginPageSetsEachPagesSheetAndOrientation) {
  EngineSandbox sb;
  pxl_writer w;
  w.job_start().session(600);
  w.ubyte(1, 40).ubyte(0, 37).op(0x43);  // landscape letter
  w.ubyte(0, 9).op(0x63).ubyte(0, 5).op(0x79);
  fill_box(w, 6000, 300, 6300, 600).end_page();
  w.ubyte(0, 40).ubyte_array("LEGAL", 37).op(0x43);  // portrait, by name
  fill_box(w, 300, 7800, 600, 8100).end_page();
  w.ubyte(0, 40).ubyte(0, 37).op(0x43);  // portrait letter
  fill_box(w, 300, 300, 600, 600).end_page();
  w.end_session().job_end();
  auto r = run_pxl(sb, w.out);
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  const std::string sizes = pdf::run({"pdfinfo", "-f", "1", "-l", "3", r.pdf.string()}).out;
  EXPECT_NE(sizes.find("Page    1 size:  792 x 612"), std::string::npos) << sizes;
  EXPECT_NE(sizes.find("Page    2 size:  612 x 1008"), std::string::npos) << sizes;
  EXPECT_NE(sizes.find("Page    3 size:  612 x 792"), std::string::npos) << sizes;
  EXPECT_TRUE(pdf::render(r.pdf, 1, 100).dark(1025, 75));  // near the right edge of the turned sheet
  EXPECT_TRUE(pdf::render(r.pdf, 2, 100).dark(75, 1325));  // below letter's length
}

// Reverse portrait and reverse landscape take their sheet and print the
// page turned a half turn; a portrait page after them is not turned.
TEST(PxlJob, ReverseOrientationsTurnTheirPages) {
  EngineSandbox sb;
  pxl_writer w;
  w.job_start().session(600);
  for (uint8_t orientation : {2, 3, 0}) {
    w.ubyte(orientation, 40).ubyte(0, 37).op(0x43);  // letter
    w.ubyte(0, 9).op(0x63).ubyte(0, 5).op(0x79);
    fill_box(w, 300, 300, 600, 600).end_page();  // half an inch in from the top left corner
  }
  w.end_session().job_end();
  auto r = run_pxl(sb, w.out);
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  const std::string sizes = pdf::run({"pdfinfo", "-f", "1", "-l", "3", r.pdf.string()}).out;
  EXPECT_NE(sizes.find("Page    1 size:  612 x 792"), std::string::npos) << sizes;
  EXPECT_NE(sizes.find("Page    2 size:  792 x 612"), std::string::npos) << sizes;
  EXPECT_NE(sizes.find("Page    3 size:  612 x 792"), std::string::npos) << sizes;
  // At 100 dpi the box spans 50 to 100 pixels from its corner of the page.
  struct probe {
    int page, x, y;
    bool dark;
  };
  for (const probe& p : {probe{1, 775, 1025, true}, {1, 75, 75, false}, {2, 1025, 775, true}, {2, 75, 75, false},
                         {3, 75, 75, true}, {3, 775, 1025, false}}) {
    const pdf::image img = pdf::render(r.pdf, p.page, 100);
    EXPECT_EQ(img.dark(p.x, p.y), p.dark) << "page " << p.page << " at " << p.x << "," << p.y;
  }
}

// An image whose blocks are JPEG pictures is drawn in their colours.
TEST(PxlJob, JpegImageBlocksAreDrawn) {
  const fs::path jpeg = shared_dir() / "corpus" / "jpeg" / "testorig.jpg";
  if (!fs::exists(jpeg)) GTEST_SKIP() << "the corpus is missing";
  const std::string bytes = read_file(jpeg);  // 227 x 149
  EngineSandbox sb;
  pxl_writer w;
  w.job_start().session(600).begin_page();
  w.ubyte(2, 3).op(0x6A);                     // SetColorSpace RGB
  w.uint16_xy(600, 600, 76).op(0x6B);         // SetCursor
  w.ubyte(0, 100).ubyte(2, 98).uint16(227, 108).uint16(149, 107).uint16_xy(1362, 894, 103).op(0xB0);
  w.uint16(0, 109).uint16(149, 99).ubyte(2, 101).op(0xB1).data(bytes);
  w.op(0xB2).end_page().end_session().job_end();
  auto r = run_pxl(sb, w.out);
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  const pdf::image img = pdf::render(r.pdf, 1, 100);
  // One inch in, 2.27 by 1.49 inches: not white, and coloured.
  int coloured = 0, inked = 0;
  for (int y = 105; y < 245; y += 5)
    for (int x = 105; x < 322; x += 5) {
      const auto p = img.at(x, y);
      if (!img.white(x, y)) ++inked;
      if (std::abs(int(p.r) - int(p.b)) > 40) ++coloured;
    }
  EXPECT_GT(inked, 1000);
  EXPECT_GT(coloured, 50);
  EXPECT_TRUE(img.white(90, 90));
  EXPECT_TRUE(img.white(340, 260));
}

}  // namespace
}  // namespace tessara::test

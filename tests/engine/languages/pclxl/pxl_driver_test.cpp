// PCL XL as drivers send it: text downloaded as bitmap characters, pages
// turned for a picture and back, and relative curves.  The driver jobs are
// made by Ghostscript's PCL XL devices from a small PostScript page, and
// what the engine prints is compared with the source drawn by Ghostscript.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/engine/input/softfont/ttf_pieces.h"
#include "tests/engine/languages/pclxl/pxl_writer.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/languages/job_to_pdf.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

using pxl_run = job_run;

pxl_run run_pxl(EngineSandbox& sb, const std::string& stream) { return run_job_to_pdf(sb, stream, "job.pxl"); }

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

bool ink(const pdf::image& img, int x, int y) {
  const auto p = img.at(x, y);
  return p.r + p.g + p.b < 600;
}

struct box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  bool empty() const { return right < 0; }
};
box ink_box(const pdf::image& img, int y0, int y1) {
  box b;
  for (int y = std::max(0, y0); y < std::min(img.height, y1); ++y)
    for (int x = 0; x < img.width; ++x)
      if (ink(img, x, y)) {
        b.left = std::min(b.left, x), b.right = std::max(b.right, x);
        b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
      }
  return b;
}

// Of the ink pixels of `a` in rows [y0, y1) and columns [x0, x1), the share
// that has ink in `b` within one pixel, `b` read `shift` rows further down.
double share_covered(const pdf::image& a, const pdf::image& b, int y0 = 0, int y1 = 1 << 30, int shift = 0,
                     int x0 = 0, int x1 = 1 << 30) {
  long inked = 0, covered = 0;
  for (int y = std::max(0, y0); y < std::min(a.height, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(a.width, x1); ++x) {
      if (!ink(a, x, y)) continue;
      ++inked;
      bool near = false;
      for (int dy = -1; dy <= 1 && !near; ++dy)
        for (int dx = -1; dx <= 1 && !near; ++dx) {
          const int u = x + dx, v = y + dy + shift;
          near = u >= 0 && v >= 0 && u < b.width && v < b.height && ink(b, u, v);
        }
      covered += near;
    }
  return inked ? double(covered) / double(inked) : 1;  // no ink: none missing
}

// Ghostscript's driver output of a PostScript page, and the page itself as
// a PDF to compare with; empty when Ghostscript is missing.
std::string driver_job(EngineSandbox& sb, const std::string& postscript, fs::path& source,
                       const std::string& device = "pxlmono", int dpi = 300) {
  if (pdf::run({"gs", "--version"}).exit_code != 0) return {};
  const fs::path ps = sb.work() / "src.ps", pxl = sb.work() / "driver.pxl";
  source = sb.work() / "src.pdf";
  write_file(ps, postscript);
  const std::vector<std::string> gs = {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sPAPERSIZE=letter"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> argv = gs;
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  };
  EXPECT_EQ(pdf::run(with({"-sDEVICE=" + device, "-r" + std::to_string(dpi), "-sOutputFile=" + pxl.string(),
                           ps.string()}))
                .exit_code,
            0);
  EXPECT_EQ(pdf::run(with({"-sDEVICE=pdfwrite", "-sOutputFile=" + source.string(), ps.string()})).exit_code, 0);
  return read_file(pxl);
}

// Two pages of text in two sizes and two colours: what a driver downloads
// as bitmap characters.
constexpr const char* kSource =
    "%!PS\n"
    "/Helvetica findfont 48 scalefont setfont 72 600 moveto (Hi there) show\n"
    "1 0 0 setrgbcolor /Times-Roman findfont 24 scalefont setfont 72 500 moveto (Second line, smaller) show\n"
    "showpage\n"
    "/Helvetica findfont 36 scalefont setfont 144 300 moveto (Page two) show showpage\n";

class PxlDriverText : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(PxlDriverText, WordsPrintWhereTheSourceHasThem) {
  const auto [device, dpi] = GetParam();
  EngineSandbox sb;
  fs::path ref;
  const std::string stream = driver_job(sb, kSource, ref, device, dpi);
  if (stream.empty()) GTEST_SKIP() << "Ghostscript is missing";
  auto r = run_pxl(sb, stream);
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  ASSERT_EQ(pdf::page_count(r.pdf), 2);
  for (int page : {1, 2}) {
    SCOPED_TRACE("page " + std::to_string(page));
    const pdf::image got = pdf::render(r.pdf, page, 50), want = pdf::render(ref, page, 50);
    ASSERT_EQ(got.width, want.width);
    // Every line of the source, by its band of rows, in place.
    const std::vector<std::pair<int, int>> bands =
        page == 1 ? std::vector<std::pair<int, int>>{{100, 170}, {185, 220}} : std::vector<std::pair<int, int>>{{320, 380}};
    for (const auto& [y0, y1] : bands) {
      const box a = ink_box(want, y0, y1), b = ink_box(got, y0, y1);
      ASSERT_FALSE(a.empty());
      ASSERT_FALSE(b.empty()) << "nothing printed in rows " << y0 << "-" << y1;
      EXPECT_NEAR(b.left, a.left, 2);
      EXPECT_NEAR(b.right, a.right, 2);
      EXPECT_NEAR(b.top, a.top, 2);
      EXPECT_NEAR(b.bottom, a.bottom, 2);
    }
    EXPECT_GT(share_covered(want, got), 0.9);
    EXPECT_GT(share_covered(got, want), 0.9);
  }
  // The colour device keeps the red line red.
  if (std::string(device) == "pxlcolor") {
    const pdf::image got = pdf::render(r.pdf, 1, 50);
    long red = 0;
    for (int y = 185; y < 220; ++y)
      for (int x = 0; x < got.width; ++x) {
        const auto p = got.at(x, y);
        red += p.r > 200 && p.g < 80 && p.b < 80;
      }
    EXPECT_GT(red, 20);
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, PxlDriverText,
                         ::testing::Combine(::testing::Values("pxlmono", "pxlcolor"), ::testing::Values(300, 600)));

// Streams drivers send, and the box their ink must fill at 100 dpi.
struct drawn_case {
  const char* name;
  std::string stream;
  int left, top, right, bottom;  // pixels at 100 dpi
};

// A 4 x 2 in black rectangle at (1, 1) in, after the page is turned a
// quarter and back; and the same without the turns.
const char* kRectangleHead =
    "292048502d50434c20584c3b323b300ad158025802f889c000f88641c000f828c000f82543c001f8036ac000f80963c000f80579";
const char* kRectangleTail = "e158025802b80b0807f842a04442";

// The page origin moved to (1, 4) in and the page turned a quarter, which
// turns user x up the sheet and user y to the right: an image 2 in wide and
// 1 in high (its left half black) at the origin lies 1 in wide and 2 in
// high on the paper, from (1, 2) in to (2, 4) in, its black half the lower
// one.
std::string turned_image_job() {
  pxl_writer w;
  w.job_start().session(600);
  w.ubyte(0, 40).ubyte(0, 37).op(0x43);  // letter, portrait
  w.uint16_xy(600, 2400, 42).op(0x75);   // SetPageOrigin
  w.sint16(90, 41).op(0x76);             // SetPageRotation
  w.ubyte(1, 3).op(0x6A);                // grey
  w.uint16_xy(0, 0, 76).op(0x6B);
  const int width = 32, height = 16;
  w.ubyte(0, 100).ubyte(2, 98).uint16(width, 108).uint16(height, 107).uint16_xy(1200, 600, 103).op(0xB0);
  std::string rows;
  for (int y = 0; y < height; ++y) {
    std::string row(width, '\xFF');
    std::fill(row.begin(), row.begin() + width / 2, '\0');
    row.resize((width + 3) / 4 * 4, '\xFF');
    rows += row;
  }
  w.uint16(0, 109).uint16(height, 99).ubyte(0, 101).op(0xB1).data(rows);
  w.op(0xB2).end_page().end_session().job_end();
  return w.out;
}

TEST(PxlDriverDrawing, TurnedPagesAndRelativeCurvesDrawWhereTheStreamSays) {
  const std::vector<drawn_case> cases = {
      {"rectangle after a turn and back", unhex(std::string(kRectangleHead) + "c35a00f82976c3a6fff82976" + kRectangleTail),
       100, 100, 500, 300},
      {"rectangle without turns", unhex(std::string(kRectangleHead) + kRectangleTail), 100, 100, 500, 300},
      // From (2, 5) in, one relative curve up and back down to (4, 5) in:
      // its highest point is 0.75 in up.
      {"relative curve",
       unhex("292048502d50434c20584c3b323b300ad158025802f889c000f88641c000f828c000f82543c001f8036ac000f80979c11800f84b7a"
             "c000f8046385d3b004b80bf84c6bc10300f84dc003f85095fb0c0000a8fdb004a8fdb0040000864442"),
       200, 425, 400, 500},
  };
  for (const drawn_case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSandbox sb;
    auto r = run_pxl(sb, c.stream);
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const pdf::image img = pdf::render(r.pdf, 1, 100);
    const box b = ink_box(img, 0, img.height);
    ASSERT_FALSE(b.empty());
    EXPECT_NEAR(b.left, c.left, 3);
    EXPECT_NEAR(b.top, c.top, 3);
    EXPECT_NEAR(b.right, c.right, 3);
    EXPECT_NEAR(b.bottom, c.bottom, 3);
  }
}

TEST(PxlDriverDrawing, ImagesTurnWithThePage) {
  EngineSandbox sb;
  auto r = run_pxl(sb, turned_image_job());
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  const pdf::image img = pdf::render(r.pdf, 1, 100);
  const box b = ink_box(img, 0, img.height);
  EXPECT_NEAR(b.left, 100, 2);
  EXPECT_NEAR(b.right, 200, 2);
  EXPECT_NEAR(b.top, 300, 2);  // the white half leaves no ink
  EXPECT_NEAR(b.bottom, 400, 2);
  EXPECT_TRUE(img.dark(150, 350));
  EXPECT_TRUE(img.white(150, 250));
}

// ---- driver jobs: character codes, turned pages, downloaded TrueType ----

// Letter paper, 600 units per inch, black brush and no pen, one page begun.
pxl_writer& letter_page(pxl_writer& w) {
  w.job_start().session(600);
  w.ubyte(0, 40).ubyte(0, 37).op(0x43);
  return w.ubyte(1, 3).op(0x6A).ubyte(0, 9).op(0x63).ubyte(0, 5).op(0x79);
}

// A rectangle drawn after SetPageRotation `angle`, given in user units so
// that the driver's reading (a quarter turn takes user x up the sheet and
// user y to the right) puts it at 1-3 x 1-5 in.
std::string turned_rectangle(int16_t angle) {
  pxl_writer w;
  letter_page(w).sint16(angle, 41).op(0x76);
  const int16_t box[4][4] = {{600, 600, 1800, 3000}, {-3000, 600, -600, 1800},
                             {-1800, -3000, -600, -600}, {600, -1800, 3000, -600}};
  const int16_t* b = box[((angle / 90) % 4 + 4) % 4];
  w.raw(0xE3).le(uint16_t(b[0]), 2).le(uint16_t(b[1]), 2).le(uint16_t(b[2]), 2).le(uint16_t(b[3]), 2).raw(0xF8).raw(66);
  w.op(0xA0);  // Rectangle
  return w.end_page().end_session().job_end().out;
}

// A TrueType font downloaded as drivers do: the global tables in the
// header's "GT" segment, then each character as TrueType glyph data of
// class 0 (glyph id only), 1 (with its horizontal metrics) or 2 (with the
// vertical side bearing too).  The digits 0-9 of DejaVu Sans go under the
// codes first_code, first_code + 1, ...; a `glyph_count` other than 0 is
// the count the "maxp" table gives.  `chars` downloads other characters of
// the face instead: each code with the character whose glyph it carries.
void download_digits(pxl_writer& w, const ttf_pieces& src, const std::string& name, int char_class,
                     uint16_t first_code, uint16_t glyph_count = 0,
                     std::vector<std::pair<uint16_t, char16_t>> chars = {}) {
  if (chars.empty())
    for (uint16_t k = 0; k < 10; ++k) chars.emplace_back(uint16_t(first_code + k), char16_t('0' + k));
  std::vector<std::string> tables = {"head", "maxp", "cvt ", "fpgm", "prep"};
  // Class 0 brings no metrics of its own: the font's "hmtx" does.
  if (char_class == 0) tables.insert(tables.end(), {"hhea", "hmtx"});
  std::string gt = src.gt_segment(tables);
  if (glyph_count) {
    // "maxp" is the second table of the directory.
    const size_t maxp = ttf_pieces::be32(gt, 12 + 16 + 8);
    gt[maxp + 4] = char(glyph_count >> 8);
    gt[maxp + 5] = char(glyph_count & 0xFF);
  }
  w.truetype_font_header(name, gt, 10);
  w.ubyte_array(name, 168).op(0x52);          // BeginChar
  for (const auto& [code, c] : chars) {
    const uint16_t id = src.glyph_for(uint16_t(c));
    const std::string outline = src.glyph_data(id);
    const auto [advance, lsb] = src.metrics(id);
    std::string fields;
    if (char_class >= 1) {
      ttf_pieces::put16(fields, uint16_t(lsb));
      ttf_pieces::put16(fields, advance);
    }
    if (char_class == 2) ttf_pieces::put16(fields, 0);  // top side bearing
    ttf_pieces::put16(fields, id);
    std::string ch = {'\x01', char(char_class)};
    ttf_pieces::put16(ch, uint32_t(fields.size() + outline.size()));
    ch += fields + outline;
    w.uint16(code, 162).uint16(uint16_t(ch.size()), 163).op(0x53).data(ch);  // ReadChar
  }
  w.op(0x54);  // EndChar
}

// Three downloaded digit fonts (classes 1, 2 and 0, the last under codes
// 300-309 sent as a uint32 array and under the name of a bitmap font removed
// before; the second's "maxp" counts fewer glyphs than the ids it sends)
// and, below them, the same digits in the installed DejaVu Sans, each line
// "0123456789" at 0.4 in with the same advances, base lines 1, 2, 3 and 4 in
// down.
std::string truetype_digits_job() {
  ttf_pieces src(kDejaVuSans);
  if (!src.ok()) return {};
  pxl_writer w;
  w.job_start().session(600);
  const std::string names[3] = {"DIGITSA         ", "DIGITSB         ", "DIGITSC         "};
  download_digits(w, src, names[0], 1, '0');
  download_digits(w, src, names[1], 2, '0', 5);
  // A bitmap font (a 16-dot square at code 300) downloaded and removed.
  w.ubyte_array(names[2], 168).ubyte(0, 169).op(0x4F);
  w.uint16(24, 167).op(0x50).data(unhex("00000000fe000200425200000004012c012cffff00000000"));
  w.op(0x51).ubyte_array(names[2], 168).op(0x52);
  w.uint16(300, 162).uint16(42, 163).op(0x53).data(unhex("00000000001000100010") + std::string(32, '\xFF'));
  w.op(0x54).ubyte_array(names[2], 168).op(0x55);  // EndChar, RemoveFont
  download_digits(w, src, names[2], 0, 300);
  w.ubyte(0, 40).ubyte(0, 37).op(0x43).ubyte(1, 3).op(0x6A).ubyte(0, 9).op(0x63);
  const std::vector<uint16_t> advances(10, 153);
  for (int line = 0; line < 4; ++line) {
    w.real(240, 166).ubyte_array(line < 3 ? names[line] : "DejaVu Sans     ", 168).uint16(629, 170).op(0x6F);
    w.uint16_xy(600, uint16_t(600 * (line + 1)), 76).op(0x6B);
    if (line == 2) {
      std::vector<uint32_t> codes;
      for (uint32_t k = 0; k < 10; ++k) codes.push_back(300 + k);
      w.uint32_array(codes, 171);
    } else {
      w.ubyte_array("0123456789", 171);
    }
    w.uint16_array(advances, 175).op(0xA8);
  }
  return w.end_page().end_session().job_end().out;
}

// A class-0 font whose codes 54 and 57 both carry the glyph of "6" (a
// driver's OCR font does so): "66" at 1 in and "99" at 2 in down, in the
// same place across.
std::string shared_glyph_job() {
  ttf_pieces src(kDejaVuSans);
  if (!src.ok()) return {};
  pxl_writer w;
  w.job_start().session(600);
  const std::string name = "SHAREDGLYPH     ";
  download_digits(w, src, name, 0, 0, 0, {{54, u'6'}, {57, u'6'}});
  w.ubyte(0, 40).ubyte(0, 37).op(0x43).ubyte(1, 3).op(0x6A).ubyte(0, 9).op(0x63);
  const std::vector<uint16_t> advances(2, 153);
  for (int line = 0; line < 2; ++line) {
    w.real(240, 166).ubyte_array(name, 168).uint16(629, 170).op(0x6F);
    w.uint16_xy(600, uint16_t(600 * (line + 1)), 76).op(0x6B);
    w.ubyte_array(line == 0 ? "66" : "99", 171).uint16_array(advances, 175).op(0xA8);
  }
  return w.end_page().end_session().job_end().out;
}

// What the engine printed of a job, rendered, with the source's page beside
// it when a driver made the job.
struct printed {
  job_run run;
  pdf::image page, source;
};

struct driver_case {
  const char* name;
  // The job; empty to skip the case (what makes it is missing).
  std::function<std::string(EngineSandbox&, fs::path& source)> make;
  std::function<void(const printed&)> check;
  int dpi = 100;  // of the pages checked
};

void expect_box(const pdf::image& img, int left, int top, int right, int bottom, int slack = 2) {
  const box b = ink_box(img, 0, img.height);
  ASSERT_FALSE(b.empty()) << "nothing printed";
  EXPECT_NEAR(b.left, left, slack);
  EXPECT_NEAR(b.top, top, slack);
  EXPECT_NEAR(b.right, right, slack);
  EXPECT_NEAR(b.bottom, bottom, slack);
}

const std::vector<driver_case>& driver_cases() {
  static const std::vector<driver_case> cases = {
      {"a bitmap character past code 255 prints its own glyph",
       // A 16 x 16 square at code 44 and a 16 x 2 bar at code 300, then Text
       // of the one code 300 (a uint16 array) at (2 in, 3 in).
       [](EngineSandbox&, fs::path&) {
         return unhex(
             "292048502d50434c20584c3b323b300ad158025802f889c000f88641c000f828c000f82543c001f8036ac000f80963c000f8"
             "0579d3b0040807f84c6bc8c00140f8a8c000f8a94fc11800f8a750fb1800000000fe000200425200000004012c012cffff00"
             "00000051c8c00140f8a852c02cf8a2c12a00f8a353fb2a00000000001000100010ffffffffffffffffffffffffffffffffff"
             "ffffffffffffffffffffffffffffff54c8c00140f8a852c12c01f8a2c10e00f8a353fb0e00000000000200100002ffffff"
             "ff54c8c00140f8a8c001f8a6c10000f8aa6fc9c0012c01f8aba84442");
       },
       [](const printed& p) { expect_box(p.page, 200, 299, 205, 299, 1); }},
      {"a driver's four lines of Courier, codes past 255 from the third on, match their source",
       [](EngineSandbox& sb, fs::path& source) {
         return driver_job(sb,
                           "%!PS\n/s 95 string def 0 1 94 { s exch dup 32 add put } for /y 740 def\n"
                           "[8 9 10 11] { /Courier findfont exch scalefont setfont 36 y moveto s show "
                           "/y y 20 sub def } forall showpage\n",
                           source);
       },
       [](const printed& p) {
         // Each line by its band of rows, at the driver's 300 dpi (at 100 the
         // small faces blur into each other), in pieces of half an inch: a
         // wrong glyph covers a third of its source's ink, a right one most.
         for (const auto& [y0, y1] : std::vector<std::pair<int, int>>{{180, 231}, {258, 312}, {339, 396}, {420, 480}}) {
           SCOPED_TRACE("rows " + std::to_string(y0) + "-" + std::to_string(y1));
           EXPECT_GT(share_covered(p.source, p.page, y0, y1), 0.95);
           EXPECT_GT(share_covered(p.page, p.source, y0, y1), 0.85);
           for (int x = 120; x < 2400; x += 150) {
             SCOPED_TRACE("columns " + std::to_string(x));
             EXPECT_GT(share_covered(p.source, p.page, y0, y1, 0, x, x + 150), 0.7);
             EXPECT_GT(share_covered(p.page, p.source, y0, y1, 0, x, x + 150), 0.7);
           }
         }
       },
       300},
      {"no turn", [](EngineSandbox&, fs::path&) { return turned_rectangle(0); },
       [](const printed& p) { expect_box(p.page, 100, 100, 299, 499); }},
      {"a quarter turn: x up the sheet, y to the right",
       // The driver's own bytes: SetPageRotation 90, a rectangle at x -3000..-600,
       // y 600..1800.
       [](EngineSandbox&, fs::path&) {
         return unhex(
             "292048502d50434c20584c3b323b300ad158025802f889c000f88641c000f828c000f82543c001f8036ac000f80963c000f8"
             "0579c35a00f82976e348f45802a8fd0807f842a04442");
       },
       [](const printed& p) { expect_box(p.page, 100, 100, 299, 499); }},
      {"a half turn", [](EngineSandbox&, fs::path&) { return turned_rectangle(180); },
       [](const printed& p) { expect_box(p.page, 100, 100, 299, 499); }},
      {"three quarter turns", [](EngineSandbox&, fs::path&) { return turned_rectangle(270); },
       [](const printed& p) { expect_box(p.page, 100, 100, 299, 499); }},
      {"text on a quarter-turned page runs up the sheet with it",
       // "HHHH" in 0.4 in DejaVu Sans from user (-3000, 1200), (2 in, 5 in)
       // on the sheet: the base line runs up, the letters stand to its left.
       [](EngineSandbox&, fs::path&) {
         pxl_writer w;
         letter_page(w).sint16(90, 41).op(0x76);
         w.real(240, 166).ubyte_array("DejaVu Sans     ", 168).uint16(629, 170).op(0x6F);
         w.sint16_xy(-3000, 1200, 76).op(0x6B).ubyte_array("HHHH", 171).op(0xA8);
         return w.end_page().end_session().job_end().out;
       },
       [](const printed& p) {
         const box b = ink_box(p.page, 0, p.page.height);
         ASSERT_FALSE(b.empty());
         EXPECT_NEAR(b.right, 199, 2);
         EXPECT_NEAR(b.left, 171, 3);
         EXPECT_NEAR(b.bottom, 496, 3);
         EXPECT_NEAR(b.top, 380, 6);
       }},
      {"a driver's turned picture prints inside the source's picture box",
       [](EngineSandbox& sb, fs::path& source) {
         std::string ramp;
         for (int i = 0; i < 256; ++i) ramp += "0123456789abcdef"[i / 16], ramp += "0123456789abcdef"[i % 16];
         return driver_job(sb,
                           "%!PS\ngsave 300 300 translate 90 rotate 200 200 scale\n16 16 8 [16 0 0 16 0 0] {<" +
                               ramp + ">} image\ngrestore 100 100 200 50 rectfill showpage\n",
                           source);
       },
       [](const printed& p) {
         // The grey ramp covers 1.39-4.17 x 4.05-6.83 in: each pixel well
         // inside it is the source's grey, its dark end at the lower right.
         long far = 0, inside = 0;
         for (int y = 410; y < 680; ++y)
           for (int x = 143; x < 414; ++x, ++inside) far += std::abs(p.page.at(x, y).g - p.source.at(x, y).g) > 24;
         EXPECT_LT(double(far) / double(inside), 0.02) << far << " of " << inside;
         EXPECT_TRUE(p.page.dark(410, 675));
         EXPECT_TRUE(p.page.white(145, 412));
         // No ink outside it but the rectangle below it.
         const box b = ink_box(p.page, 0, p.page.height);
         EXPECT_GE(b.left, 137);
         EXPECT_LE(b.right, 418);
         EXPECT_GE(b.top, 403);
         EXPECT_NEAR(b.bottom, 960, 2);
       }},
      {"downloaded TrueType digit fonts print their digits",
       [](EngineSandbox&, fs::path&) { return truetype_digits_job(); },
       [](const printed& p) {
         // Each downloaded line inks as the installed face's line does.
         for (int line = 0; line < 3; ++line) {
           SCOPED_TRACE("line " + std::to_string(line + 1));
           const int y0 = 100 * line + 60, shift = 100 * (3 - line);
           EXPECT_FALSE(ink_box(p.page, y0, y0 + 45).empty());
           EXPECT_GT(share_covered(p.page, p.page, y0, y0 + 45, shift), 0.95);
           EXPECT_GT(share_covered(p.page, p.page, y0 + shift, y0 + shift + 45, -shift), 0.95);
         }
         // Each downloaded face is found by its name; the lines whose codes
         // are the digits' own read back as digits (codes 300-309 say
         // nothing of the characters they draw).
         EXPECT_EQ(p.run.log.find("Requested font: ZT"), std::string::npos) << p.run.log;
         const std::string text = pdf::run({"pdftotext", p.run.pdf.string(), "-"}).out;
         size_t found = 0;
         for (size_t at = text.find("0123456789"); at != std::string::npos; at = text.find("0123456789", at + 1)) ++found;
         EXPECT_EQ(found, 3u) << text;
       }},
      {"one glyph downloaded under two codes prints under both",
       [](EngineSandbox&, fs::path&) { return shared_glyph_job(); },
       [](const printed& p) {
         for (int y0 : {60, 160}) EXPECT_FALSE(ink_box(p.page, y0, y0 + 45).empty()) << y0;
         EXPECT_GT(share_covered(p.page, p.page, 60, 105, 100), 0.95);
         EXPECT_GT(share_covered(p.page, p.page, 160, 205, -100), 0.95);
       }},
  };
  return cases;
}

class PxlDriverJobs : public ::testing::TestWithParam<size_t> {};

TEST_P(PxlDriverJobs, PrintWhatTheDriverMeant) {
  const driver_case& c = driver_cases()[GetParam()];
  SCOPED_TRACE(c.name);
  EngineSandbox sb;
  fs::path source;
  const std::string stream = c.make(sb, source);
  if (stream.empty()) GTEST_SKIP() << "what makes the job is missing (Ghostscript, DejaVu Sans)";
  printed p{run_pxl(sb, stream), {}, {}};
  ASSERT_EQ(p.run.result.exit_code, 0) << p.run.log;
  pdf::expect_qpdf_clean(p.run.pdf);
  p.page = pdf::render(p.run.pdf, 1, c.dpi);
  if (!source.empty()) {
    p.source = pdf::render(source, 1, c.dpi);
    ASSERT_EQ(p.page.width, p.source.width);
    ASSERT_EQ(p.page.height, p.source.height);
  }
  c.check(p);
}

INSTANTIATE_TEST_SUITE_P(PxlDriverDrawing, PxlDriverJobs, ::testing::Range(size_t{0}, driver_cases().size()));

}  // namespace
}  // namespace tessara::test

// HP-GL/2 plot streams through the real engine into PDF, read back with
// poppler, and fed in pieces straight to a PDF job.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

#include <sys/resource.h>

#include "engine/job/job_outcome.h"
#include "engine//languages/hpgl/hpgl.h"
#include "engine/output/pdf_job.h"
#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "platform/gdi/emf_format.h"
#include "tests/engine/languages/pcl/softfont_blocks.h"
#include "tests/engine/languages/job_to_pdf.h"
#include "tests/engine/languages/pcl/page_pixels.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

struct box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  bool empty() const { return right < 0; }
};
// The dark pixels' box, looked for within `window` (the whole page by
// default).
box dark_box(const pdf::image& img, const box& window = {0, 0, 1 << 30, 1 << 30}) {
  box b;
  for (int y = std::max(0, window.top); y < std::min(img.height, window.bottom + 1); ++y)
    for (int x = std::max(0, window.left); x < std::min(img.width, window.right + 1); ++x)
      if (img.dark(x, y)) {
        b.left = std::min(b.left, x), b.right = std::max(b.right, x);
        b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
      }
  return b;
}

// The frame's lower-left corner at 100 dpi: a plot file's origin is where a
// plotter's is, the lower-left corner of the printable area (the whole
// page of a PDF).
int frame_bottom(const pdf::image& img) { return img.height; }

// Whether any pixel within 2 of (x, y) is dark: rounding moves thin lines by
// a pixel.
bool dark_near(const pdf::image& img, int x, int y) {
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx)
      if (img.dark(x + dx, y + dy)) return true;
  return false;
}

// Dark and white changes along a row or down a column of the image.
int changes(const pdf::image& img, int x0, int y0, int dx, int dy, int n) {
  int count = 0;
  for (int i = 1; i < n; ++i)
    if (img.dark(x0 + dx * i, y0 + dy * i) != img.dark(x0 + dx * (i - 1), y0 + dy * (i - 1))) ++count;
  return count;
}

// PE numbers: sign in the lowest bit, then base-64 (8-bit) or base-32
// (7-bit) digits, the last one from the terminating range.
std::string pe(std::initializer_list<int> values, bool seven = false) {
  std::string out;
  for (int v : values) {
    unsigned n = v < 0 ? unsigned(-v) * 2 + 1 : unsigned(v) * 2;
    const unsigned base = seven ? 32 : 64;
    for (; n >= base; n /= base) out += char(63 + n % base);
    out += char((seven ? 95 : 191) + n);
  }
  return out;
}

TEST(HpglJob, OneInchLineFromTheFramesLowerLeftCorner) {
  EngineSandbox sb;
  auto r = run_plot(sb, "IN;SP1;PA0,0;PD1016,0;PU;");
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  pdf::expect_qpdf_clean(r.pdf);
  const box b = dark_box(r.img);
  ASSERT_FALSE(b.empty());
  EXPECT_NEAR(b.left, 0, 1);
  EXPECT_NEAR(b.right, 100, 2);
  EXPECT_NEAR((b.top + b.bottom) / 2, frame_bottom(r.img), 2);
  EXPECT_LE(b.bottom - b.top, 3);
  // A vector, not an image.
  EXPECT_EQ(pdf::page_contents(r.pdf).find(" Do"), std::string::npos);
}

// A comment's quoted text is skipped whole: the commands, separators and
// label terminators inside it draw nothing and do not end it early.
TEST(HpglJob, CommentsHoldingCommandsDrawNothing) {
  const char* comments[] = {
      "CO\"PD;PA5000,5000;LBhello\x03;\";",
      "CO \"SP2;PD3000,3000;\";",
      "CO\"PA4000,0;PD\"\nCO\"second; PR100,100\";",
      "CO;",
      // Without quotes a comment runs to its ";" or the end of its line.
      "CO drawn by hand: PD3000,3000 LBhello\x03;",
      "CO first quadrant PD3000,3000\n",
  };
  for (size_t i = 0; i <= std::size(comments); ++i) {
    // The last round: the first comment in a plot inside PCL.
    const bool in_pcl = i == std::size(comments);
    const std::string comment = comments[in_pcl ? 0 : i];
    SCOPED_TRACE(comment + (in_pcl ? " in PCL" : ""));
    EngineSandbox sb;
    const std::string plot = "IN;SP1;PA0,0;" + comment + "PD1016,0;PU;";
    auto r = in_pcl ? run_plot(sb, "\033E\033%0B" + plot + "\033%0A\033E", "job.pcl") : run_plot(sb, plot);
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const box b = dark_box(r.img);
    ASSERT_FALSE(b.empty());
    EXPECT_NEAR(b.left, in_pcl ? 25 : 0, 1);  // PCL's picture frame starts a quarter inch in
    EXPECT_NEAR(b.right - b.left, 100, 2);
    EXPECT_LE(b.bottom - b.top, 3);
    for (const auto& w : pdf::words(r.pdf)) EXPECT_EQ(w.text.find("hello"), std::string::npos);
  }
}

// The data an escape's last command carries (a raster row, transparent
// data, a font header) is passed over whole inside a plot, in a plot file
// and inside PCL: its bytes draw no line and its reset and form feeds end
// no page.
TEST(HpglJob, AnEscapesDataIsNoPlot) {
  const std::string data = "PD9000,7000;PU;\033E\fX\fY\f";
  for (const char* command : {"*b", "&p", "(s"}) {
    const char final_char = std::string_view(command) == "&p" ? 'X' : 'W';
    const std::string plot =
        "IN;SP1;PA0,0;PD1016,0;PU;\033" + std::string(command) + std::to_string(data.size()) + final_char + data + "SP0;";
    for (bool in_pcl : {false, true}) {
      SCOPED_TRACE(std::string(command) + (in_pcl ? " inside PCL" : " in a plot file"));
      EngineSandbox sb;
      auto r = in_pcl ? run_plot(sb, "\033Eone\033%0B" + plot + "\033%0Atwo\f\033E", "job.pcl") : run_plot(sb, plot);
      ASSERT_EQ(r.result.exit_code, 0) << r.log;
      EXPECT_EQ(pdf::page_count(r.pdf), 1);
      // Below the words PCL prints at the top.
      const box b = dark_box(r.img, {0, r.img.height / 4, 1 << 30, 1 << 30});
      ASSERT_FALSE(b.empty());
      EXPECT_NEAR(b.right - b.left, 100, 2);
      EXPECT_LE(b.bottom - b.top, 3);
    }
  }
}

TEST(HpglJob, EmfPageHoldsThePlotAsPaths) {
  EngineSandbox sb;
  write_file(sb.work() / "job.plt", "IN;SP1;PA0,0;PD1016,0,1016,1016;PU;PM0;PD0,500,500,500;PM2;FP;");
  const auto run = sb.run({"-q", "/FEMF://./out.emf", "job.plt"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string emf = read_file(sb.work() / "out.emf");
  std::set<uint32_t> types;
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(emf[at])) | uint32_t(uint8_t(emf[at + 1])) << 8 | uint32_t(uint8_t(emf[at + 2])) << 16 |
           uint32_t(uint8_t(emf[at + 3])) << 24;
  };
  for (size_t at = 0; at + 8 <= emf.size();) {
    const uint32_t size = u32(at + 4);
    types.insert(u32(at));
    if (size < 8) break;
    at += size;
  }
  EXPECT_TRUE(types.count(59) && types.count(60)) << "begin and end path";
  EXPECT_TRUE(types.count(64)) << "stroke path";
  EXPECT_TRUE(types.count(62)) << "fill path";
  EXPECT_TRUE(types.count(14)) << "end of file";
}

TEST(HpglJob, ErrorsAreLoggedAndBadPensRefused) {
  EngineSandbox sb;
  auto r = run_plot(sb, "IN;XY1,2;SP20;PD1000,1000;PU;SP-3;SP2;AA0,0,999999999;EW100,0,0;WG100,0,0;LT-3;CI100;");
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  EXPECT_NE(r.log.find("HPGL error: XY1,2"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("HPGL error: pen out of range: 20"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("HPGL error: pen out of range: -3"), std::string::npos) << r.log;
  // A negative line type is the adaptive form of its pattern, no error.
  EXPECT_EQ(r.log.find("HPGL error: Unknown linetype"), std::string::npos) << r.log;
  // The line of pen 1 (SP20 refused) was drawn.
  EXPECT_FALSE(dark_box(r.img).empty());
}

TEST(HpglJob, ShapesLandWhereThePlotPutsThem) {
  // 1016 plotter units = 100 pixels; user (x, y) is at pixel
  // (x / 10.16, frame_bottom - y / 10.16).
  struct Case {
    const char* name;
    std::string plot;
    box expect;          // relative to the frame's corner, y upwards
    bool filled_centre;  // whether the middle of the box is dark (filled, or a diagonal)
  };
  const Case cases[] = {
      {"polyline", "IN;PU0,0;PD1016,0,1016,1016;PU;", {0, 100, 100, 0}, false},
      {"circle", "IN;PA2032,2032;CI1016;", {100, 300, 300, 100}, false},
      {"arc half turn", "IN;PA3048,2032;PD;AA2032,2032,180;PU;", {100, 300, 300, 200}, false},
      {"edge rectangle", "IN;PA1016,1016;EA2032,2032;", {100, 200, 200, 100}, false},
      {"fill rectangle", "IN;PA1016,1016;RR1016,1016;", {100, 200, 200, 100}, true},
      {"polygon filled", "IN;PA1016,1016;PM0;PD2032,1016,2032,2032,1016,2032;PM2;FP;", {100, 200, 200, 100}, true},
      {"wedge", "IN;PA1016,1016;WG1016,0,90;", {100, 200, 200, 100}, true},
      {"bezier", "IN;PA0,0;PD;BZ0,1016,1016,1016,1016,0;PU;", {0, 76, 100, 0}, false},
      {"three-point arc", "IN;PA1016,2032;PD;AT2032,3048,3048,2032;PU;", {100, 300, 300, 200}, false},
      {"relative three-point arc", "IN;PA1016,2032;PD;RT1016,-1016,2032,0;PU;", {100, 200, 300, 100}, false},
      {"relative fill rectangle", "IN;PA1016,1016;RQ1016,1016;", {100, 200, 200, 100}, true},
      {"encoded polyline", "IN;PE<=" + pe({1016, 1016}) + pe({1016, 0, 0, 1016}) + ";", {100, 200, 200, 100}, false},
      {"encoded, seven-bit", "IN;PE7<=" + pe({1016, 1016}, true) + pe({1016, 1016}, true) + ";", {100, 200, 200, 100}, true},
      {"encoded, fractional bits", "IN;PE>" + pe({1}) + "<=" + pe({2032, 2032}) + pe({2032, 0}) + ";", {100, 100, 200, 100}, true},
      {"input window", "IN;IW0,0,1016,1016;PA0,0;PD2032,2032;PU;", {0, 100, 100, 0}, true},
      {"frame clip", "IN;PA1016,0;PD1016,-1016,2032,-1016,2032,1016;PU;", {100, 100, 200, 0}, false},
      {"isotropic scaling", "IN;IP0,0,2032,1016;SC0,100,0,100,1;PA0,0;PD100,100;PU;", {50, 100, 150, 0}, true},
      {"point-factor scaling", "IN;SC0,2,0,2,2;PA0,0;PD508,508;PU;", {0, 100, 100, 0}, true},
      {"plot started without IN", "SP1;PA1016,1016;PD2032,2032;PU;", {100, 200, 200, 100}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSandbox sb;
    auto r = run_plot(sb, c.plot);
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const box b = dark_box(r.img);
    const int y0 = frame_bottom(r.img);
    ASSERT_FALSE(b.empty());
    EXPECT_NEAR(b.left, c.expect.left, 2);
    EXPECT_NEAR(b.right, c.expect.right, 2);
    EXPECT_NEAR(b.top, y0 - c.expect.top, 2);
    EXPECT_NEAR(b.bottom, y0 - c.expect.bottom, 2);
    EXPECT_EQ(r.img.dark((b.left + b.right) / 2, (b.top + b.bottom) / 2), c.filled_centre);
  }
}

TEST(HpglJob, FillsAndScreensColourTheArea) {
  // Stripes of 8 dots of pen 1 and 8 of pen 0, 16 dots wide, as a raster fill.
  std::string stripes = "RF1,16,16";
  for (int i = 0; i < 256; ++i) stripes += i % 16 < 8 ? ",1" : ",0";
  struct Case {
    const char* name;
    std::string plot;
    int lo, hi;           // the grey of the sample point, 0..255
    bool mixed = false;   // dark and white pixels in the area
  };
  const Case cases[] = {
      {"shaded fill", "IN;FT10,50;PA1016,1016;RR1016,1016;", 115, 140},
      {"shade 100 is solid", "IN;FT10,100;PA1016,1016;RR1016,1016;", 0, 20},
      {"screened vector", "IN;PW2;SV1,30;PA1016,1500;PD2032,1500;PU;", 165, 190},
      {"raster fill", "IN;" + stripes + ";FT11,1;PA1016,1016;RR1016,1016;", 0, 255, true},
      {"PCL cross-hatch", "IN;FT21,2;PA1016,1016;RR1016,1016;", 0, 255, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSandbox sb;
    auto r = run_plot(sb, c.plot);
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const int y0 = frame_bottom(r.img);
    const pdf::rgb p = r.img.at(150, y0 - 147);
    EXPECT_GE((p.r + p.g + p.b) / 3, c.lo);
    EXPECT_LE((p.r + p.g + p.b) / 3, c.hi);
    if (c.mixed) {
      int dark = 0, white = 0;
      for (int y = y0 - 190; y < y0 - 110; ++y)
        for (int x = 110; x < 190; ++x) {
          if (r.img.dark(x, y)) ++dark;
          if (r.img.white(x, y)) ++white;
        }
      EXPECT_GT(dark, 400);
      EXPECT_GT(white, 400);
    }
  }
}

TEST(HpglJob, LineEndsFollowLineAttributes) {
  // A 2 mm pen: round ends reach a millimetre (4 pixels) past the ends.
  int left[2];
  for (int i = 0; i < 2; ++i) {
    EngineSandbox sb;
    auto r = run_plot(sb, std::string("IN;PW2;LA1,") + (i ? "4" : "1") + ";PA1016,1016;PD2032,1016;PU;LA9,9;");
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    left[i] = dark_box(r.img).left;
    if (i) {
      EXPECT_NE(r.log.find("HPGL error: Line attributes"), std::string::npos);
    }
  }
  EXPECT_NEAR(left[0], 100, 1);
  EXPECT_NEAR(left[1], 96, 1);
}

TEST(HpglJob, PolygonFillModesDifferInTheOverlap) {
  // Two squares drawn the same way round, one inside the other: even-odd
  // leaves the inner one empty, non-zero winding fills it.
  const std::string polygon =
      "IN;PA0,0;PM0;PD3048,0,3048,3048,0,3048,0,0;PM1;PU1016,1016;PD2032,1016,2032,2032,1016,2032,1016,1016;PM2;";
  for (int rule : {0, 1}) {
    EngineSandbox sb;
    auto r = run_plot(sb, polygon + "FP" + std::to_string(rule) + ";");
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const int y0 = frame_bottom(r.img);
    EXPECT_TRUE(r.img.dark(50, y0 - 50)) << rule;
    EXPECT_EQ(r.img.dark(150, y0 - 150), rule == 1) << rule;
  }
}

TEST(HpglJob, DashesContinueAcrossAVertex) {
  // Inch-long pattern, half dash, half gap: 0.75 in along x ends a quarter
  // into the gap, so the upward leg starts with the gap's last quarter inch.
  EngineSandbox sb;
  auto r = run_plot(sb, "IN;LT2,25.4,1;PA1016,1016;PD1778,1016,1778,1778;PU;");
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  const int y0 = frame_bottom(r.img);
  EXPECT_TRUE(dark_near(r.img, 125, y0 - 100));   // first dash
  EXPECT_FALSE(dark_near(r.img, 165, y0 - 100));  // gap
  EXPECT_FALSE(dark_near(r.img, 175, y0 - 112));  // the gap goes on up the second leg
  EXPECT_TRUE(dark_near(r.img, 175, y0 - 150));   // then the next dash
}

TEST(HpglJob, DashesOfALineFromFarOffThePageKeepTheirPlace) {
  // 100,000 whole inch-long patterns off the page, then the same 1.75 in
  // on it as a line that starts on the page.
  std::vector<uint8_t> rasters[2];
  const char* plots[2] = {"IN;LT2,25.4,1;PA-101600000,1016;PD1778,1016;PU;", "IN;LT2,25.4,1;PA0,1016;PD1778,1016;PU;"};
  for (int i = 0; i < 2; ++i) {
    EngineSandbox sb;
    auto r = run_plot(sb, plots[i]);
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    rasters[i] = r.img.data;
  }
  EXPECT_TRUE(rasters[0] == rasters[1]);
}

TEST(HpglJob, HatchedFillLeavesGapsAndUnknownFillTypeIsReported) {
  EngineSandbox sb;
  auto r = run_plot(sb, "IN;FT3,50,0;PA1016,1016;RR2032,2032;FT99;");
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  EXPECT_NE(r.log.find("HPGL error: Unsupported fill type: 99"), std::string::npos);
  const int y0 = frame_bottom(r.img);
  int dark = 0, light = 0;
  for (int y = y0 - 290; y < y0 - 110; ++y) (r.img.dark(200, y) ? dark : light)++;
  EXPECT_GT(dark, 5);
  EXPECT_GT(light, 5);
}

// Hatch lines too close to be told apart, on shapes far larger than the
// page, cost no more than what the page shows: the PDF stays small, the run
// short, and the part on the page is still covered.
TEST(HpglHatch, FineSpacingCostIsBoundedByThePage) {
  const char* fills[] = {"FT3,0.0001,0;", "FT4,0.0001,45;", "FT4,2,30;", "PW0.3;FT3,60,0;"};
  const char* shapes[] = {"RR99999,99999;", "RR10000,10000;", "RR100000000,1000;", "PA-5000000,-5000000;RR-9,-9;"};
  for (const char* fill : fills)
    for (const char* shape : shapes) {
      const std::string plot = std::string("IN;SP1;PU0,0;") + fill;
      std::string job = plot;
      for (int i = 0; i < 40; ++i) job += shape;
      SCOPED_TRACE(plot + shape);
      EngineSandbox sb;
      rusage before{}, after{};
      getrusage(RUSAGE_CHILDREN, &before);
      const job_run r = run_job_to_pdf(sb, job, "job.plt");
      getrusage(RUSAGE_CHILDREN, &after);
      ASSERT_EQ(r.result.exit_code, 0) << r.log;
      const double cpu = double(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                         double(after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6;
      EXPECT_LT(cpu, 5.0);
      EXPECT_LT(fs::file_size(r.pdf), 300u << 10);
      // Near the origin: covered where the shape is, lines apart where the
      // spacing shows, blank where the shape is off the page.
      const pdf::image img = pdf::render(r.pdf, 1, 100);
      const int y0 = frame_bottom(img);
      int dark = 0;
      for (int y = y0 - 30; y < y0 - 10; ++y)
        for (int x = 10; x < 30; ++x) dark += img.dark(x, y);
      const bool off_page = std::string(shape).starts_with("PA");
      const bool lines = std::string(fill).starts_with("PW");
      if (off_page) {
        EXPECT_EQ(dark, 0);
      } else if (lines) {
        EXPECT_GT(dark, 50);
        EXPECT_LT(dark, 350);
      } else {
        EXPECT_EQ(dark, 400);
      }
    }
}

// Ordinary hatching keeps its lines where they were: a shape running far
// off the page shows the same lines on it as the shape cut to the page,
// and the spacing counts in plotter units from the origin.
TEST(HpglHatch, LinesKeepTheirPlacesOnAndOffThePage) {
  {
    EngineSandbox sb;
    auto r = run_plot(sb, "IN;SP1;FT3,100,0;PA1016,1016;RR2032,2032;");
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    // Lines at y = 1100, 1200, ... 3000 plotter units: 20 lines, 40 edges.
    const int y0 = frame_bottom(r.img);
    EXPECT_EQ(changes(r.img, 200, y0 - 95, 0, -1, 210), 40);
    for (int u = 1100; u <= 3000; u += 100) EXPECT_TRUE(dark_near(r.img, 200, y0 - int(std::lround(u / 10.16))));
  }
  struct pair {
    const char* fill;
    const char* huge;
    const char* cut;
  };
  const pair pairs[] = {
      {"FT4,60,0;", "PA-100000,-100000;RR103000,103000;", "PA-500,-500;RR3500,3500;"},
      {"FT3,40,90;", "PA500,-2000000;RR2000,4000000;", "PA500,-500;RR2000,30500;"},
  };
  for (const pair& p : pairs) {
    SCOPED_TRACE(std::string(p.fill) + p.huge);
    std::vector<uint8_t> raster[2];
    for (int i = 0; i < 2; ++i) {
      EngineSandbox sb;
      auto r = run_plot(sb, std::string("IN;SP1;") + p.fill + (i ? p.cut : p.huge));
      ASSERT_EQ(r.result.exit_code, 0) << r.log;
      raster[i] = r.img.data;
    }
    EXPECT_TRUE(raster[0] == raster[1]);
  }
}

TEST(HpglLabels, TerminatorsDirectionAndLines) {
  struct Case {
    std::string plot;
    std::string text;
  };
  const Case cases[] = {
      {"IN;PA1016,1016;DT*,1;LBABC*", "ABC"},
      {"IN;PA1016,1016;DT*,0;LBABC*", "ABC*"},
      {"IN;PA1016,1016;LBHello\003", "Hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plot);
    EngineSandbox sb;
    auto r = run_plot(sb, c.plot);
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const auto w = pdf::words(r.pdf);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].text, c.text);
    // Starts at the pen (1 in = 72 pt from the left), base line at the pen.
    EXPECT_NEAR(w[0].x0, 72, 3);
  }
  {
    EngineSandbox sb;
    auto r = run_plot(sb, "IN;PA2032,2032;DI0,1;LBUP\003");
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const box b = dark_box(r.img);
    ASSERT_FALSE(b.empty());
    // Upwards: taller than wide, rising from the pen point.
    EXPECT_GT(b.bottom - b.top, 3 * (b.right - b.left) / 2);
    EXPECT_NEAR(b.bottom, frame_bottom(r.img) - 200, 3);
    EXPECT_LE(b.right, 201);
  }
  {
    EngineSandbox sb;
    auto r = run_plot(sb, "IN;PA1016,2032;LBAB\r\nCD\003");
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const auto w = pdf::words(r.pdf);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].text, "AB");
    EXPECT_EQ(w[1].text, "CD");
    EXPECT_NEAR(w[1].x0, w[0].x0, 1);
    // One line of the 9-pitch font (5/3 of its 8 pt cell, 13.3 pt) lower.
    EXPECT_NEAR(w[1].y0 - w[0].y0, 13.3, 2.5);
  }
}

// Characters the label's face lacks are drawn in a face that has them on
// raster pages too, as in PDF: never as the face's empty box.  The label is
// alpha, three alephs and beta in the Math-8 set; each letter's ink is a
// blob of its own, and an empty box has no ink inside its frame.
TEST(HpglLabels, CharactersTheFaceLacksPrintOnRasterPages) {
  EngineSandbox sb;
  write_file(sb.work() / "l.plt", "IN;SP1;SD1,269,4,20;PA1000,1000;LBa\331\331\331b\003;");
  for (const char* format : {"gray", "bw"}) {
    SCOPED_TRACE(format);
    const std::string out = std::string("l-") + format + ".tif";
    auto r = run_tessara({"-q", "/FTIF://./" + out + "?format=" + format + "?density=300", "l.plt"}, sb.options());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const page_pixels page = read_tiff_page(sb.work() / out);
    ASSERT_GT(page.width, 0);
    // The letters, left to right: runs of columns with ink.
    struct blob {
      int left, right, top = 1 << 30, bottom = -1;
    };
    std::vector<blob> blobs;
    bool in = false;
    for (int x = 0; x < page.width; ++x) {
      int top = 1 << 30, bottom = -1;
      for (int y = 0; y < page.height; ++y)
        if (page.dark(x, y)) top = std::min(top, y), bottom = std::max(bottom, y);
      if (bottom >= 0 && !in) blobs.push_back({x, x});
      if (bottom >= 0) {
        blob& b = blobs.back();
        b.right = x, b.top = std::min(b.top, top), b.bottom = std::max(b.bottom, bottom);
      }
      in = bottom >= 0;
    }
    ASSERT_EQ(blobs.size(), 5u);
    for (size_t i = 1; i <= 3; ++i) {
      const blob& b = blobs[i];
      // Ink well inside the letter's frame: an empty box has none there.
      const int inset = std::max(3, (b.right - b.left) / 5);
      int inside = 0;
      for (int y = b.top + inset; y <= b.bottom - inset; ++y)
        for (int x = b.left + inset; x <= b.right - inset; ++x) inside += page.dark(x, y);
      EXPECT_GT(inside, 20) << "letter " << i << " is an empty box";
    }
  }
}

// In a metafile the same label is its pieces, each written once: the
// letters the face holds, then each fallback letter, and no empty text.
TEST(HpglLabels, AFallbackLabelWritesEachPieceOnceToEmf) {
  EngineSandbox sb;
  write_file(sb.work() / "l.plt", "IN;SP1;SD1,269,4,20;PA1000,1000;LBa\331\331\331b\003;");
  auto r = run_tessara({"-q", "/Femf://./l.emf", "l.plt"}, sb.options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string emf = read_file(sb.work() / "l.emf");
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(emf[at])) | uint32_t(uint8_t(emf[at + 1])) << 8 | uint32_t(uint8_t(emf[at + 2])) << 16 |
           uint32_t(uint8_t(emf[at + 3])) << 24;
  };
  std::vector<uint32_t> chars;  // of each text record
  for (size_t at = 0; at + 8 <= emf.size();) {
    const uint32_t type = u32(at), size = u32(at + 4);
    ASSERT_GE(size, 8u);
    const bool text = type == tessara::gdi::emr::exttextoutw || type == tessara::gdi::emr::exttextouta;
    if (text && at + 48 <= emf.size()) chars.push_back(u32(at + 44));
    at += size;
  }
  EXPECT_EQ(chars, (std::vector<uint32_t>{1, 1, 1, 1, 1})) << "a, three fallback letters, b";
}

// The letters of a page left to right: runs of columns with ink, each with
// the rows its ink reaches.
struct letter_blob {
  int left, right, top = 1 << 30, bottom = -1, ink = 0;
};
template <class Image>
std::vector<letter_blob> letter_blobs(const Image& page) {
  std::vector<letter_blob> blobs;
  bool in = false;
  for (int x = 0; x < page.width; ++x) {
    int top = 1 << 30, bottom = -1, ink = 0;
    for (int y = 0; y < page.height; ++y)
      if (page.dark(x, y)) top = std::min(top, y), bottom = std::max(bottom, y), ++ink;
    if (bottom >= 0 && !in) blobs.push_back({x, x});
    if (bottom >= 0) {
      letter_blob& b = blobs.back();
      b.right = x, b.top = std::min(b.top, top), b.bottom = std::max(b.bottom, bottom), b.ink += ink;
    }
    in = bottom >= 0;
  }
  return blobs;
}

// A label's letters at 300 dpi, from PDF (rendered) or TIFF.
std::vector<letter_blob> label_letters(EngineSandbox& sb, const std::string& plot, bool tiff) {
  write_file(sb.work() / "l.plt", plot);
  const std::string out = tiff ? "l.tif" : "l.pdf";
  auto r = run_tessara({"-q", tiff ? "/FTIF://./l.tif?format=gray?density=300" : "/FPDF://./l.pdf", "l.plt"},
                       sb.options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (tiff) return letter_blobs(read_tiff_page(sb.work() / out));
  return letter_blobs(pdf::render(sb.work() / out, 1, 300));
}

std::string describe(const std::vector<letter_blob>& blobs) {
  std::string out;
  for (const letter_blob& b : blobs)
    out += " [" + std::to_string(b.left) + "-" + std::to_string(b.right) + " x " + std::to_string(b.top) + "-" +
           std::to_string(b.bottom) + " ink " + std::to_string(b.ink) + "]";
  return out;
}

// SO and SI switch the symbol set with the face: the alternate Math-8 set
// makes 0xD9 an aleph, the standard Latin-1 set a U with grave.  PDF reads
// the characters back; on both pages the shifted letters have the ink of
// the aleph a Math-8 label draws, not of the Ù a Latin-1 label draws.
TEST(HpglLabels, ShiftOutAndInSwitchTheSymbolSetWithTheFace) {
  const std::string shifted = "IN;SP1;SD1,14;AD1,269;PA1000,1000;LBa\016\331\331\017b\331\003;";
  const std::string math = "IN;SP1;SD1,269;PA1000,1000;LB\331\003;";
  const std::string latin = "IN;SP1;SD1,14;PA1000,1000;LB\331\003;";
  {
    EngineSandbox sb;
    write_file(sb.work() / "l.plt", shifted);
    auto r = run_tessara({"-q", "/FPDF://./l.pdf", "l.plt"}, sb.options());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string text;
    for (const auto& w : pdf::words(sb.work() / "l.pdf")) text += w.text;
    EXPECT_EQ(text, "a\u2135\u2135b\u00d9");
  }
  for (const bool tiff : {false, true}) {
    SCOPED_TRACE(tiff ? "TIFF" : "PDF");
    EngineSandbox sb;
    const auto letters = label_letters(sb, shifted, tiff);
    const auto aleph = label_letters(sb, math, tiff), grave = label_letters(sb, latin, tiff);
    ASSERT_EQ(aleph.size(), 1u) << describe(aleph);
    ASSERT_EQ(grave.size(), 1u) << describe(grave);
    ASSERT_EQ(letters.size(), 5u) << describe(letters);
    const auto near = [](const letter_blob& a, const letter_blob& b) {
      return std::abs(a.ink - b.ink) <= b.ink / 10 && std::abs((a.right - a.left) - (b.right - b.left)) <= 2;
    };
    ASSERT_FALSE(near(grave[0], aleph[0])) << "the shapes differ";
    EXPECT_TRUE(near(letters[1], aleph[0])) << describe(letters) << describe(aleph);
    EXPECT_TRUE(near(letters[2], aleph[0])) << describe(letters) << describe(aleph);
    EXPECT_TRUE(near(letters[4], grave[0])) << "after SI" << describe(letters) << describe(grave);
  }
}

// The Symbol set (19M) draws its codes as the Symbol face's Greek letters
// whatever the typeface, by SD, by AD with SO and by AD with SA, on PDF
// and TIFF alike: on the TIFF each letter has the ink of the same letter
// of a Symbol label in another typeface, not of the Latin letter.
TEST(HpglLabels, SymbolSetDrawsGreekWhateverTheRoad) {
  struct Road {
    const char* name;
    std::string plot, text;
  };
  const Road roads[] = {
      {"SD, CG Times", "IN;SP1;SD1,621,7,4101;PA1000,1000;LBabg\003;", "\u03b1\u03b2\u03b3"},
      {"SD, Univers", "IN;SP1;SD1,621,7,4148;PA1000,1000;LBabg\003;", "\u03b1\u03b2\u03b3"},
      {"AD and SO", "IN;SP1;SD1,14,7,4101;AD1,621,7,4101;PA1000,1000;LBa\016abg\017b\003;",
       "a\u03b1\u03b2\u03b3b"},
      {"AD and SA", "IN;SP1;AD1,621,2,1,4,12,7,4101;SA;PA1000,1000;LBabg\003;", "\u03b1\u03b2\u03b3"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    EngineSandbox sb;
    write_file(sb.work() / "l.plt", road.plot);
    auto r = run_tessara({"-q", "/FPDF://./l.pdf", "l.plt"}, sb.options());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string text;
    for (const auto& w : pdf::words(sb.work() / "l.pdf")) text += w.text;
    EXPECT_EQ(text, road.text);
  }
  EngineSandbox sb;
  const auto near = [](const letter_blob& a, const letter_blob& b) {
    return std::abs(a.ink - b.ink) <= b.ink / 10 && std::abs((a.right - a.left) - (b.right - b.left)) <= 2;
  };
  const auto greek = label_letters(sb, "IN;SP1;SD1,621,2,1,4,12,7,4148;PA1000,1000;LBa\003;", true);
  const auto latin = label_letters(sb, "IN;SP1;SD1,277,2,1,4,12,7,4101;PA1000,1000;LBa\003;", true);
  const auto timed = label_letters(sb, "IN;SP1;SD1,621,2,1,4,12,7,4101;PA1000,1000;LBa\003;", true);
  ASSERT_EQ(greek.size(), 1u) << describe(greek);
  ASSERT_EQ(latin.size(), 1u) << describe(latin);
  ASSERT_EQ(timed.size(), 1u) << describe(timed);
  EXPECT_TRUE(near(timed[0], greek[0])) << describe(timed) << describe(greek);
  EXPECT_FALSE(near(timed[0], latin[0])) << describe(timed) << describe(latin);
}

// Letters the label's fixed-pitch face lacks come from a fallback face at
// its own proportions, narrowed to the cell the label's face gives them:
// in every fill mode (text, edges, text with edges) and on PDF as on TIFF
// each letter is no wider than its cell and sits in its own cell (a blank
// between each two), none is dropped, and an aleph is as wide on PDF as on
// TIFF.  Labels in the default font, 9 characters an inch, and a 12-pitch
// definition.
TEST(HpglLabels, FallbackLettersFitTheirCellsOnEveryPage) {
  struct pitch_case {
    const char* definition;
    double pitch;
  } pitches[] = {{"SD1,269;", 9}, {"SD1,269,2,0,3,12;", 12}};
  for (const pitch_case& p : pitches) {
    for (const char* fill : {"", "CF1;", "CF3;"}) {
      const std::string plot = std::string("IN;SP1;") + p.definition + fill + "PA1000,1000;LBa \331 \331 \331 b\003;";
      SCOPED_TRACE(plot);
      double aleph_width[2] = {0, 0};
      for (const bool tiff : {false, true}) {
        SCOPED_TRACE(tiff ? "TIFF" : "PDF");
        EngineSandbox sb;
        const auto letters = label_letters(sb, plot, tiff);
        const double cell = 300 / p.pitch;
        ASSERT_EQ(letters.size(), 5u) << "letters dropped or run together:" << describe(letters);
        const double first = (letters[0].left + letters[0].right) / 2.0;
        for (size_t i = 0; i < letters.size(); ++i) {
          const letter_blob& b = letters[i];
          EXPECT_LE(b.right - b.left + 1, cell + 1) << "letter " << i << " wider than its cell" << describe(letters);
          EXPECT_NEAR((b.left + b.right) / 2.0, first + 2.0 * double(i) * cell, cell / 4)
              << "letter " << i << " out of its cell" << describe(letters);
          // Ink well up the cell: a missing glyph's empty box is not a letter.
          EXPECT_GT(b.bottom - b.top, cell / 3) << "letter " << i;
        }
        aleph_width[tiff] = letters[2].right - letters[2].left + 1;
      }
      EXPECT_NEAR(aleph_width[0], aleph_width[1], 0.1 * aleph_width[1]) << "PDF against TIFF";
    }
  }
}

TEST(HpglLabels, FontDefinitionsChooseTheFace) {
  struct Case {
    const char* name;
    std::string plot;
    std::vector<std::string> words;
    std::string font;  // in pdffonts' list
  };
  const Case cases[] = {
      {"default: fixed pitch, regular", "IN;PA1016,1016;LBab\003", {"ab"}, "Courier "},
      {"proportional serif, 24 pt", "IN;PA1016,1016;SD1,21,2,1,4,24,7,5;LBTall\003", {"Tall"}, "Times-Roman"},
      {"alternate font by SO, back by SI", "IN;PA1016,1016;AD2,1,4,30,7,4;LBab \016CD \017ef\003", {"ab", "CD", "ef"},
       "Helvetica "},
      {"alternate font by SA", "IN;PA1016,1016;AD2,1,4,30,7,4;SA;LBCD\003", {"CD"}, "Helvetica "},
      {"two bytes a character", "IN;PA1016,1016;LM1;LB" + std::string("\0A\0B\0\003", 6), {"AB"}, "Courier "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSandbox sb;
    auto r = run_plot(sb, c.plot);
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const auto w = pdf::words(r.pdf);
    ASSERT_EQ(w.size(), c.words.size());
    for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i].text, c.words[i]);
    const std::string fonts = pdf::run({"pdffonts", r.pdf.string()}).out;
    EXPECT_NE(fonts.find(c.font), std::string::npos) << fonts;
    EXPECT_EQ(fonts.find("Bold"), std::string::npos) << fonts;
  }
  {
    // Heights: 24 pt against the 9-pitch default (5/3 of an 8 pt cell).
    EngineSandbox sb;
    auto r = run_plot(sb, "IN;PA1016,1016;LBab\003PA1016,2032;SD2,1,4,24;LBab\003");
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const auto w = pdf::words(r.pdf);
    ASSERT_EQ(w.size(), 2u);
    // pdftotext lists the upper (24 pt) label first.
    EXPECT_GT(w[0].y1 - w[0].y0, 1.5 * (w[1].y1 - w[1].y0));
  }
}

TEST(HpglLabels, OriginsPlaceTheLabelAroundThePen) {
  // The pen at 2 in, 2 in above the frame's bottom (the page's): in
  // pdftotext's points from the top, x 144 and y height - 144.
  struct Case {
    int origin;
    double left_of_pen;  // how much of the word's width lies left of the pen
    double base_below;   // the base line under the pen, in ascents (about 10 pt)
  };
  const Case cases[] = {{1, 0, 0}, {5, 0.5, 0.5}, {7, 1, 0}, {3, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EngineSandbox sb;
    auto r = run_plot(sb, "IN;PA2032,2032;LO" + std::to_string(c.origin) + ";LBMid\003");
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const auto w = pdf::words(r.pdf);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NEAR(w[0].x0 + c.left_of_pen * (w[0].x1 - w[0].x0), 144, 1.5);
    const double pen_y = r.img.height * 0.72 - 144;
    const double base = w[0].y1 - 2.2;  // the box reaches the descent below the base line
    EXPECT_NEAR(base - pen_y, c.base_below * 10, 2.5);
  }
}

TEST(HpglLabels, CharacterFillDrawsEdges) {
  // Large letters with no text to extract: edges only, and a hatched fill
  // of the letters' outlines; then filled text with red edges.
  struct outline_case {
    const char* fill;
    int least, most;      // changes down the H's left stem
    bool stem_row_white;  // across it
  } outline_cases[] = {{"CF1;", 0, 4, true}, {"PW0.1;FT3,40;CF2;", 10, 100, false}};
  for (const outline_case& c : outline_cases) {
    SCOPED_TRACE(c.fill);
    EngineSandbox sb;
    auto r = run_plot(sb, std::string("IN;PA1016,1016;SI2,3;") + c.fill + "LBHO\003");
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    EXPECT_TRUE(pdf::words(r.pdf).empty());
    const box b = dark_box(r.img);
    ASSERT_FALSE(b.empty());
    EXPECT_GT(b.right - b.left, 150);
    // Edges leave the stem's middle white; a hatch crosses it with lines.
    const int n = changes(r.img, b.left + 5, b.top, 0, 1, b.bottom - b.top);
    EXPECT_GE(n, c.least);
    EXPECT_LE(n, c.most);
    if (c.stem_row_white) {
      int inked = 0;
      for (int x = b.left; x < b.left + 30; ++x) inked += r.img.dark(x, (b.top + b.bottom) / 2 - 20);
      EXPECT_LT(inked, 10);
    }
  }
  {
    EngineSandbox sb;
    auto r = run_plot(sb, "IN;PA1016,1016;SI2,3;PC2,255,0,0;CF3,2;LBHO\003");
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const auto w = pdf::words(r.pdf);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].text, "HO");
    int red = 0;
    for (int y = 0; y < r.img.height; ++y)
      for (int x = 0; x < r.img.width; ++x) {
        const pdf::rgb p = r.img.at(x, y);
        red += p.r > 200 && p.g < 80 && p.b < 80;
      }
    EXPECT_GT(red, 50);
  }
}

std::vector<uint8_t> plot_fed_in(const std::string& plot, size_t piece, const fs::path& file) {
  shell::ProgramDefaults = {};
  shell::CurrentProfile = {};
  shell::CommandParameters = {};
  shell::ProgramDefaults.general.quiet = true;
  {
    output::pdf_job_class job(file.string());
    EXPECT_TRUE(job.OpenPrinter());
    auto reader = hpgl::MakeHpglReader(job);
    for (size_t at = 0; at < plot.size(); at += piece) EXPECT_TRUE(reader->Feed(std::string_view(plot).substr(at, piece)));
    EXPECT_TRUE(reader->Finish());
    EXPECT_EQ(job::EndJobOutcome(job), job::job_end::written);
  }
  return pdf::render(file, 1, 100).data;
}

TEST(HpglPieces, SplitPlotDrawsTheSame) {
  const std::string plot =
      "IN;SP1;PW0.5;PA0,0;PD1016,0,1016,1016;PU;PA2032,2032;CI500;PA3000,500;PM0;PD4000,500,4000,1500;PM2;FP;"
      "PU;PR100,100;PD200,0,0,200;PU;LT4,2;PA0,3000;PD3000,3000,3000,4000;PU;FT4,20,45;RA4000,4000;PA500,5000;DT#,1;LBPieces#PU;";
  TempDir dir;
  const auto whole = plot_fed_in(plot, 1 << 20, dir / "whole.pdf");
  ASSERT_FALSE(whole.empty());
  for (size_t piece : {1, 3, 7}) {
    const auto cut = plot_fed_in(plot, piece, dir / ("cut" + std::to_string(piece) + ".pdf"));
    EXPECT_TRUE(whole == cut) << piece;
  }
}

// Dark pixels of one row band, as [first, last] columns.
struct span {
  int first = -1, last = -1;
};
span dark_span(const pdf::image& img, int y0, int y1) {
  int first = -1, last = -1;
  for (int y = y0; y <= y1; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.dark(x, y)) {
        if (first < 0 || x < first) first = x;
        last = std::max(last, x);
      }
  return {first, last};
}

TEST(HpglInPcl, PlotsDrawAtTheCursorAndPclGoesOnAsText) {
  // ESC%1B: the pen starts at the PCL cursor (1 in right of the logical
  // page, i.e. 1.25 in from the paper edge, 2 in below the top margin);
  // ESC%1A puts the cursor where the pen ended, 300 plotter units on.
  const std::string pcl =
      "\033EBefore\033*p300x600Y\033%1BPD;PR300,0;PU;\033%1AAfter"
      // A label moves the pen, and so the cursor, by its width.
      "\033%1BLBPlot\003\033%1AEnd"
      // ESC*c0T anchors a 2 x 2 in frame at the cursor; ESC%0B draws in
      // it: the frame's lower-left corner is 2 in under the cursor.
      "\033*p300x1200Y\033*c0T\033*c1440x1440Y\033%0BIN;PA0,0;PD1016,0;PU;\033%0ALast\033E";
  EngineSandbox sb;
  auto r = run_plot(sb, pcl, "job.pcl");
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  const auto w = pdf::words(r.pdf);
  ASSERT_EQ(w.size(), 5u) << r.log;
  EXPECT_EQ(w[0].text, "Before");
  EXPECT_EQ(w[1].text, "After");
  EXPECT_EQ(w[2].text, "Plot");
  EXPECT_EQ(w[3].text, "End");
  EXPECT_EQ(w[4].text, "Last");
  EXPECT_NEAR(w[2].x0, w[1].x1, 1.5);
  EXPECT_NEAR(w[3].x0, w[2].x1, 1.5);
  // "After" starts where the pen stopped: 1.25 in + 300/1016 in.
  EXPECT_NEAR(w[1].x0, (1.25 + 300.0 / 1016) * 72, 1.5);
  // The first line runs along the base line of "After", from the cursor.
  const int after_base = int(w[1].y1 / 72 * 100) - 3;  // just above the bottom of the word's box
  const auto line1 = dark_span(r.img, after_base - 2, after_base + 2);
  EXPECT_NEAR(line1.first, 125, 2);
  // The second line: 1 in long at the frame's bottom, 2 in under "Last"'s base line.
  const int last_base = int(w[4].y1 / 72 * 100) - 3;
  const auto line2 = dark_span(r.img, last_base + 200 - 4, last_base + 200 + 4);
  EXPECT_NEAR(line2.first, 125, 2);
  EXPECT_NEAR(line2.last, 225, 3);
}

TEST(HpglInPcl, PlotSizeScalesThePlot) {
  // A 2 in frame for a plot of 1 in: plotter units count double.
  const std::string pcl =
      "\033E\033*p0x0Y\033*c0T\033*c1440x1440Y\033*c1K\033*c1L\033%0BIN;PA0,0;PD508,0;PU;\033%0AX\033E";
  EngineSandbox sb;
  auto r = run_plot(sb, pcl, "job.pcl");
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  const box b = dark_box(r.img);
  ASSERT_FALSE(b.empty());
  const auto w = pdf::words(r.pdf);
  ASSERT_EQ(w.size(), 1u);
  const int bottom = int(w[0].y1 / 72 * 100) - 3 + 200;
  const auto line = dark_span(r.img, bottom - 4, bottom + 4);
  EXPECT_NEAR(line.last - line.first, 100, 3);
}

TEST(HpglInPcl, AMacroKeepsItsPlotAndACallLeavesThePenWhereItWas) {
  // Macro 1 draws a half-inch upright line 1 in into a 2 x 2 in frame and
  // leaves the pen there; called, it draws, and the plot after the call
  // goes on from the pen position before it: a half-inch line along the
  // frame's bottom from its corner.
  const std::string pcl =
      "\033E\033*p0x0Y\033*c0T\033*c1440x1440Y\033%0BIN;PA0,0;\033%0A"
      "\033&f1Y\033&f0X\033%0BPA1016,1016;PD1016,508;PU;\033%0A\033&f1X"
      "\033&f1y3X\033%0BPD508,0;PU;\033%0AX\033E";
  EngineSandbox sb;
  auto r = run_plot(sb, pcl, "job.pcl");
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  const auto w = pdf::words(r.pdf);
  ASSERT_EQ(w.size(), 1u) << r.log;
  const int bottom = int(w[0].y1 / 72 * 100) - 3 + 200;
  const auto base = dark_span(r.img, bottom - 3, bottom + 3);
  EXPECT_NEAR(base.first, 25, 3);
  EXPECT_NEAR(base.last, 75, 3);
  const auto upright = dark_span(r.img, bottom - 90, bottom - 60);
  EXPECT_NEAR(upright.first, 125, 3);
  EXPECT_NEAR(upright.last, 125, 3);
}

TEST(HpglInPcl, UserPatternFillsRectanglesAndPolygons) {
  // Pattern 5: upright stripes, 32 dots on and 32 off at 300 dpi (about
  // 11 pixels each at 100 dpi), downloaded before the plot.
  std::string rows;
  for (int y = 0; y < 8; ++y) rows += std::string(4, '\xff') + std::string(4, '\0');
  const std::string block = std::string("\0\0\1\0\0\x08\0\x40", 8) + rows;
  const std::string pattern = "\033*c5G\033*c" + std::to_string(block.size()) + "W" + block;
  // A 2 x 2 in frame at the top of the logical page; the shapes fill its
  // lower-left inch, about (25..125, 150..250) at 100 dpi.
  const std::string frame = "\033E" + pattern + "\033*p0x0Y\033*c0T\033*c1440x1440Y\033%0BIN;";
  struct Case {
    const char* name;
    std::string pcl;
    bool striped;
  };
  const Case cases[] = {
      {"rectangle", frame + "FT22,5;PA0,0;RR1016,1016;\033%0AX\033E", true},
      {"polygon", frame + "FT22,5;PA0,0;PM0;PD1016,0,1016,1016,0,1016;PM2;FP;\033%0AX\033E", true},
      {"pattern not downloaded", frame + "FT22,6;PA0,0;RR1016,1016;\033%0AX\033E", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSandbox sb;
    auto r = run_plot(sb, c.pcl, "job.pcl");
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const int row_changes = changes(r.img, 35, 200, 1, 0, 80);
    EXPECT_EQ(changes(r.img, 70, 160, 0, 1, 80), 0);
    EXPECT_TRUE(r.img.dark(30, 200));
    if (c.striped) {
      EXPECT_GE(row_changes, 5);
      EXPECT_EQ(r.log.find("user pattern fill drawn solid"), std::string::npos);
    } else {
      EXPECT_EQ(row_changes, 0);
      EXPECT_NE(r.log.find("HPGL error: user pattern fill drawn solid: 6"), std::string::npos) << r.log;
    }
  }
  // A plot file has no downloaded patterns: solid, with the log line.
  EngineSandbox sb;
  auto r = run_plot(sb, "IN;FT22,5;PA1016,1016;RR1016,1016;");
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  EXPECT_EQ(changes(r.img, 110, frame_bottom(r.img) - 150, 1, 0, 80), 0);
  EXPECT_NE(r.log.find("HPGL error: user pattern fill drawn solid: 5"), std::string::npos) << r.log;
}

TEST(HpglInPcl, LabelsInDownloadedFonts) {
  // A 2 x 2 in frame at the top of the logical page; the pen at its
  // lower-left corner, (25, 250) at 100 dpi, is where the labels start.
  const std::string plot = "\033*p0x0Y\033*c0T\033*c1440x1440Y\033%0BIN;PA0,0;";
  {
    // Bitmap font 7: "A" a 30-dot square standing on the base line, 40
    // dots on; the label draws the dots in the pen colour.
    SCOPED_TRACE("bitmap");
    const std::string font = font_header_escape(7, bitmap_header({})) + char_escape('A', bitmap_char(1, square(30), 0, 30, 160));
    // By id, and by a definition of the font's attributes (8U,
    // proportional, 12 points, upright, medium, typeface 4101).
    for (const char* choose : {"FI7;", "SD1,277,2,1,4,12,5,0,6,0,7,4101;"}) {
      SCOPED_TRACE(choose);
      EngineSandbox sb;
      auto r = run_plot(sb, "\033E" + font + plot + choose + "LBAA\003\033%0AX\033E", "job.pcl");
      ASSERT_EQ(r.result.exit_code, 0) << r.log;
      EXPECT_EQ(r.log.find("Soft font not found"), std::string::npos) << r.log;
      const auto row = dark_span(r.img, 245, 245);
      EXPECT_NEAR(row.first, 25, 2);
      EXPECT_NEAR(row.last, 25 + 13 + 10, 2);
      EXPECT_EQ(changes(r.img, 20, 245, 1, 0, 40), 4);  // two squares
      EXPECT_FALSE(r.img.dark(30, 253));
      EXPECT_TRUE(r.img.dark(30, 241));
    }
  }
  {
    // DI0,1 turns the characters a quarter turn: "B", a bar 60 dots along
    // the line and 9 high, stands upright with its foot on the base line
    // (now the pen's vertical), up from the pen.
    SCOPED_TRACE("bitmap turned");
    const std::vector<std::string> bar(9, std::string(60, '#'));
    const std::string font = font_header_escape(7, bitmap_header({})) + char_escape('B', bitmap_char(1, bar, 0, 9, 240));
    EngineSandbox sb;
    auto r = run_plot(sb, "\033E" + font + plot + "PA1016,0;DI0,1;FI7;LBB\003\033%0AX\033E", "job.pcl");
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const auto mid = dark_span(r.img, 240, 240);
    EXPECT_NEAR(mid.first, 125 - 3, 2);
    EXPECT_NEAR(mid.last, 125, 2);
    EXPECT_EQ(changes(r.img, 123, 255, 0, -1, 30), 2);  // 20 px tall, from the pen up
    EXPECT_TRUE(r.img.dark(123, 248));
    EXPECT_FALSE(r.img.dark(123, 253));
  }
  {
    // TrueType font 3: the label is text in the font's private face, 11.5
    // points of the definition, on the base line from the pen.
    SCOPED_TRACE("TrueType");
    const ttf_pieces face(kDejaVuSans);
    ASSERT_TRUE(face.ok());
    EngineSandbox sb;
    auto r = run_plot(sb, "\033E" + truetype_download(face, 3, "ABC") + plot + "FI3;LBABC\003\033%0AX\033E", "job.pcl");
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const auto w = pdf::words(r.pdf);
    ASSERT_EQ(w.size(), 2u) << r.log;
    EXPECT_EQ(w[1].text, "ABC");
    EXPECT_NEAR(w[1].x0, 18, 1.5);
    // DejaVu's A, B and C advance 0.684, 0.686 and 0.698 of the em.
    EXPECT_NEAR(w[1].x1 - w[1].x0, 2.068 * 11.5, 1.5);
    const std::string fonts = pdf::run({"pdffonts", r.pdf.string()}).out;
    EXPECT_NE(fonts.find("+ZT"), std::string::npos) << fonts;
    const auto base = dark_span(r.img, 248, 248);
    EXPECT_NEAR(base.first, 25, 2);
    EXPECT_FALSE(r.img.dark(26, 252));
  }
  {
    // An id no download has: logged, and the label prints in a system face.
    SCOPED_TRACE("not downloaded");
    EngineSandbox sb;
    auto r = run_plot(sb, "\033E" + plot + "FI9;LBABC\003\033%0AX\033E", "job.pcl");
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    EXPECT_NE(r.log.find("HPGL error: Soft font not found"), std::string::npos) << r.log;
    const auto w = pdf::words(r.pdf);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].text, "ABC");
  }
}

// A 60 x 60 dot "L" of font 7 on its base line: a stem 12 dots wide up
// the left and a foot 12 dots high along the bottom, 80 dots on.
std::string l_font() {
  std::vector<std::string> rows(48, std::string(12, '#') + std::string(48, '.'));
  rows.resize(60, std::string(60, '#'));
  return font_header_escape(7, bitmap_header({})) + char_escape('L', bitmap_char(1, rows, 0, 60, 320));
}

TEST(HpglInPcl, BitmapLabelsTurnByAnyAngle) {
  // "LL" from the same pen in several directions, read at 300 dpi (one
  // pixel a dot).  The upright label gives the pen's place; turned, each
  // dot (u along the line, v up from it) lands at pen + u (cos a, -sin a)
  // + v (-sin a, -cos a), and none where the upright letters were.
  auto label = [](const std::string& direction) {
    EngineSandbox sb;
    auto r = run_plot(sb,
                      "\033E" + l_font() + "\033*p0x0Y\033*c0T\033*c1440x1440Y\033%0BIN;PA700,700;FI7;" + direction +
                          "LBLL\003\033%0A\033E",
                      "job.pcl");
    EXPECT_EQ(r.result.exit_code, 0) << r.log;
    return r.result.exit_code == 0 ? pdf::render(r.pdf, 1, 300) : pdf::image{};
  };
  const pdf::image upright = label("");
  ASSERT_GT(upright.width, 0);
  const box b = dark_box(upright);
  ASSERT_NEAR(b.right - b.left + 1, 140, 1);
  ASSERT_NEAR(b.bottom - b.top + 1, 60, 1);
  const double pen_x = b.left, pen_y = b.bottom + 1;
  struct sample {
    double u, v;
    bool dark;
  };
  // Dots of both letters, the empty corner inside each, and where the
  // upright foot's end and stem's top would be.
  const sample samples[] = {{54, 6, true},  {6, 54, true},  {134, 6, true},  {86, 54, true}, {30, 6, true},
                            {36, 36, false}, {116, 36, false}};
  struct turn {
    const char* direction;
    double degrees;
  } turns[] = {{"DI0.866,0.5;", 30}, {"DI1,1;", 45}, {"DI-0.9397,-0.342;", 200}};
  for (const turn& t : turns) {
    SCOPED_TRACE(t.direction);
    const pdf::image img = label(t.direction);
    ASSERT_GT(img.width, 0);
    const double a = t.degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
    for (const sample& p : samples) {
      const int x = int(std::lround(pen_x + p.u * c - p.v * s)), y = int(std::lround(pen_y - p.u * s - p.v * c));
      EXPECT_EQ(img.dark(x, y), p.dark) << p.u << "," << p.v << " at " << x << "," << y;
    }
    for (const sample& p : {sample{54, 6, false}, sample{6, 54, false}}) {
      const int x = int(std::lround(pen_x + p.u)), y = int(std::lround(pen_y - p.v));
      EXPECT_FALSE(img.dark(x, y)) << "upright " << p.u << "," << p.v;
    }
  }
}

namespace char_fill {

// An 8 x 2 in frame; pen 2 red for the edges.
const std::string plot = "\033*p0x0Y\033*c0T\033*c5760x1440Y\033%0BIN;PC2,255,0,0;";
// The page at `dpi` and the words on it.
pdf::image label(const std::string& font, const std::string& labels, int dpi, std::vector<pdf::word>* words = nullptr) {
  EngineSandbox sb;
  const plot_run r = run_plot(sb, "\033E" + font + plot + labels + "\033%0A\033E", "job.pcl");
  EXPECT_EQ(r.result.exit_code, 0) << r.log;
  if (r.result.exit_code != 0) return pdf::image{};
  if (words) *words = pdf::words(r.pdf);
  return pdf::render(r.pdf, 1, dpi);
}
bool red(const pdf::image& img, int x, int y) {
  const pdf::rgb p = img.at(x, y);
  return p.r > 200 && p.g < 90 && p.b < 90;
}
// Edges one dot wide on the border: red within a dot of it.
bool red_near(const pdf::image& img, int x, int y) {
  for (int d = -2; d <= 2; ++d)
    if (red(img, x + d, y) || red(img, x, y + d)) return true;
  return false;
}
bool grey(const pdf::image& img, int x, int y) {
  const pdf::rgb p = img.at(x, y);
  return p.r > 90 && p.r < 170 && std::abs(p.r - p.g) < 10 && std::abs(p.r - p.b) < 10;
}

}  // namespace char_fill

// Character fill in a downloaded bitmap font: edges, fills, shades.
TEST(HpglInPcl, CharacterFillInDownloadedBitmapFonts) {
  using namespace char_fill;
  // Font 7's "A", a 30-dot square, five times 600 plotter units apart
  // (354 pixels at 600 dpi, two a dot): as plain dots first, which
  // gives the place of the others.
  // "O" is the same square with a 14-dot hole in the middle.
  std::vector<std::string> ring = square(30);
  for (int y = 8; y < 22; ++y) ring[size_t(y)].replace(8, 14, 14, '.');
  const std::string font = font_header_escape(7, bitmap_header({})) + char_escape('A', bitmap_char(1, square(30), 0, 30, 160)) +
                           char_escape('O', bitmap_char(1, ring, 0, 30, 160));
  const pdf::image img = label(font,
                               "FI7;PA700,700;LBA\003PA1300,700;CF1,2;LBA\003PA1900,700;CF3,2;LBA\003"
                               "PA2500,700;FT10,50;CF2;LBA\003PA3100,700;PW0.2;FT3,40;CF2;LBA\003PA3700,700;LBO\003",
                               600);
  ASSERT_GT(img.width, 0);
  const box sq = dark_box(img, {0, 0, 200 + img.width / 10, img.height});
  ASSERT_NEAR(sq.right - sq.left + 1, 60, 2);
  ASSERT_NEAR(sq.bottom - sq.top + 1, 60, 2);
  const int cy = (sq.top + sq.bottom) / 2;
  auto cx = [&](int k) { return (sq.left + sq.right) / 2 + int(std::lround(k * 600 * 600 / 1016.0)); };
  auto edge = [&](int k, int side) { return side + int(std::lround(k * 600 * 600 / 1016.0)); };
  // Edges only: red along the border, the middle left white.
  EXPECT_TRUE(img.white(cx(1), cy));
  EXPECT_TRUE(red_near(img, cx(1), sq.top));
  EXPECT_TRUE(red_near(img, edge(1, sq.left), cy));
  EXPECT_FALSE(red_near(img, cx(1), sq.top + 8));
  // Filled and edged: black inside, red around.
  EXPECT_TRUE(img.dark(cx(2), cy));
  EXPECT_FALSE(red(img, cx(2), cy));
  EXPECT_TRUE(red_near(img, edge(2, sq.right), cy));
  // A shaded fill: the dots in half the pen's colour.
  EXPECT_TRUE(grey(img, cx(3), cy));
  EXPECT_TRUE(grey(img, edge(3, sq.left) + 4, sq.bottom - 4));
  // A hatched fill: lines across the square, none outside it.
  EXPECT_GE(changes(img, cx(4), sq.top - 5, 0, 1, 70), 4);
  const box hatched = dark_box(img, {edge(4, sq.left) - 40, sq.top - 40, edge(4, sq.right) + 40, sq.bottom + 40});
  ASSERT_FALSE(hatched.empty());
  EXPECT_GE(hatched.left, edge(4, sq.left) - 2);
  EXPECT_LE(hatched.right, edge(4, sq.right) + 2);
  EXPECT_GE(hatched.top, sq.top - 2);
  EXPECT_LE(hatched.bottom, sq.bottom + 2);
  // The hatch crosses the ring's sides and leaves its hole empty.
  int crossing_rows = 0;
  for (int y = sq.top + 18; y <= sq.bottom - 18; ++y) {
    if (!img.dark(edge(5, sq.left) + 8, y) || !img.dark(edge(5, sq.right) - 8, y)) continue;
    ++crossing_rows;
    for (int x = edge(5, sq.left) + 18; x <= edge(5, sq.right) - 18; ++x) EXPECT_FALSE(img.dark(x, y)) << x << "," << y;
  }
  EXPECT_GT(crossing_rows, 0);
}

// Character fill in a downloaded TrueType font.
TEST(HpglInPcl, CharacterFillInDownloadedTrueTypeFonts) {
  using namespace char_fill;
  // DejaVu "ABC" as font 3: solid fills keep the label text, edges and
  // patterns draw the letters' outlines.  Read at 300 dpi near the pen,
  // which is about (282, 544).
  const ttf_pieces face(kDejaVuSans);
  ASSERT_TRUE(face.ok());
  const std::string font = truetype_download(face, 3, "ABC");
  const box near{200, 400, 500, 650};
  struct fill_case {
    const char* fill;
    bool text;
    int red_at_least, grey_at_least, dark_at_least;
  } cases[] = {
      {"CF1,2;", false, 100, 0, 0},
      {"CF3,2;", true, 100, 0, 100},
      {"FT10,50;CF2;", true, 0, 100, 0},
      {"PW0.1;FT3,30;CF2;", false, 0, 0, 20},
  };
  for (const fill_case& c : cases) {
    SCOPED_TRACE(c.fill);
    std::vector<pdf::word> w;
    const pdf::image img = label(font, std::string("FI3;PA700,700;") + c.fill + "LBABC\003", 300, &w);
    ASSERT_GT(img.width, 0);
    EXPECT_EQ(w.size() == 1 && w[0].text == "ABC", c.text);
    int reds = 0, greys = 0, darks = 0;
    for (int y = near.top; y <= near.bottom; ++y)
      for (int x = near.left; x <= near.right; ++x) reds += red(img, x, y), greys += grey(img, x, y), darks += img.dark(x, y);
    EXPECT_GE(reds, c.red_at_least);
    EXPECT_EQ(reds > 0, c.red_at_least > 0);
    EXPECT_GE(greys, c.grey_at_least);
    EXPECT_GE(darks, c.dark_at_least);
    if (c.grey_at_least > 0) {
      EXPECT_EQ(darks, 0);
    }
  }
}

// Character fill of a glyph whose outline is too long.
TEST(HpglInPcl, CharacterFillOfATooLongOutlineDrawsTheDots) {
  using namespace char_fill;
  // A 200-dot checkerboard has too long an outline to draw its edges:
  // logged, and its dots drawn instead.
  std::vector<std::string> rows;
  for (int y = 0; y < 200; ++y) {
    std::string row;
    for (int x = 0; x < 200; ++x) row += (x + y) % 2 ? '.' : '#';
    rows.push_back(row);
  }
  const std::string font = font_header_escape(7, bitmap_header({})) + char_escape('A', bitmap_char(1, rows, 0, 200, 880));
  EngineSandbox sb;
  const plot_run r = run_plot(sb, "\033E" + font + plot + "FI7;PA700,700;CF1,2;LBA\003\033%0A\033E", "job.pcl");
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  EXPECT_NE(r.log.find("HPGL error: character outline too long: 65"), std::string::npos) << r.log;
  const pdf::image img = pdf::render(r.pdf, 1, 600);
  const box b = dark_box(img, {0, 0, img.width / 4, img.height / 4});
  EXPECT_NEAR(b.right - b.left + 1, 400, 3);
  EXPECT_NEAR(b.bottom - b.top + 1, 400, 3);
  int dark = 0;
  for (int y = b.top; y <= b.bottom; ++y)
    for (int x = b.left; x <= b.right; ++x) dark += img.dark(x, y);
  EXPECT_NEAR(dark, 80000, 8000);
}

TEST(HpglInPcl, FailureInsideABlockStillLeavesThePlot) {
  shell::ProgramDefaults = {};
  shell::CurrentProfile = {};
  shell::CommandParameters = {};
  shell::ProgramDefaults.general.quiet = true;
  TempDir dir;
  output::pdf_job_class job((dir / "x.pdf").string());
  hpgl::hpgl_interpreter plot(job);
  plot.SetSink([](hpgl::draw_op&&) { throw std::runtime_error("drawing failed"); }, [] { return true; });
  plot.EnterHpglMode({});
  std::string rest;
  uint8_t mode = 1;
  double cursor[2];
  bool cursor_set = false;
  plot.RunHpgl("IN;PD100,100;PU;CI50;\033%0AText after", rest, mode, cursor, cursor_set);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(rest, "Text after");
  // Split inside the exit escape: the mode lasts until it is whole.
  rest.clear();
  mode = 1;
  plot.RunHpgl("PU;\033%", rest, mode, cursor, cursor_set);
  EXPECT_EQ(mode, 1);
  plot.RunHpgl("1APCL", rest, mode, cursor, cursor_set);
  EXPECT_EQ(mode, 0);
  EXPECT_TRUE(cursor_set);
  EXPECT_EQ(rest, "PCL");
}

TEST(HpglEncoded, NumbersDecodeInBothModes) {
  struct Case {
    std::string text;
    bool seven;
    double value;
    size_t end;
  };
  const Case cases[] = {
      {"\x3F\xC3", false, 128, 2},  // 0 + 4 x 64 = 256
      {"\x40\xC0", false, -32, 2},  // 1 + 64 = 65
      {"\x40\x60", true, -16, 2},   // 1 + 32 = 33
      {"\x40", false, 0, 1},         // ends without its last digit
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    EXPECT_EQ(hpgl::DecodePolylineNumber(c.text, pos, c.seven), c.value) << c.text;
    EXPECT_EQ(pos, c.end);
  }
}

// A plot is taken for one only when it reads as one: a run of instructions
// with their parameters and terminators, one of them drawing.  Ordinary text
// that begins with IN, In, BP, PA or SP stays text, named as a plot or not;
// the starts of plots as CAD programs and the tests write them stay plots.
TEST(HpglRecognition, PlotsReadAsPlotsAndTextStaysText) {
  const std::string texts[] = {
      "In CO2 terms the plant did well.\n",
      "IN\n",
      "IN",
      "BP\n",
      "BP",
      "IN\nThe year in review\n",
      "BP\r\nQuarterly figures\r\n",
      "BP SC1 results for the third quarter\n",
      "BP SC1, SC2 and SC3 were audited.\n",
      "IN PR.5 seconds the valve closes\n",
      "In PD1 we keep the drawings.\n",
      "IN PA 2 3 4\n",
      "INVOICE 12\n",
      "INSPECTION REPORT\n",
      "INCIDENT 4711 closed\n",
      "INPUT: 4 lines\n",
      "IN SPITE of everything\n",
      "IN SP 1\n",
      "IN PARTICULAR\n",
      "In stock: 12 items\n",
      "In 2024 we sold 12,000 units.\n",
      "In; the first word\n",
      "IN;\nDear customer,\n",
      "IN;SP1;\n",
      "BP is a company\n",
      "BP;IN;\nMinutes of the meeting\n",
      "BP1 report\n",
      "Bp. 12, 3rd floor\n",
      "PA 1 is open\n",
      "PA;Pennsylvania\n",
      "PA0,0 is where we start\n",
      "PAYMENT DUE 12.01.\n",
      "SP1 was replaced\n",
      "SP;PD;PU; are plotter words\n",
      "SPARE PARTS 2024\n",
      "IN PD;\n",
      "IN;LB a label that never ends\n",
      "IN CI, EA and RA draw shapes\n",
      "INPAPD\n",
      "\xEF\xBB\xBFIN the beginning\n",
      "  IN 3 WORDS\n",
      "IN;Dear customer; thank you\n",
      "IN; TO; DO; PA; PD;\n",
      // A drawing word with a lone number before more words.
      "In PD1 sales rose\nThe rest of the memo is plain text.\n",
      "In PA10 area\n",
      "IN PD1 scope\n",
      "in pd1 scope\n",
      "IN;PD1 sc\nThe rest of the memo\n",
      "In PR5 scope\n",
      "BP PD1 scope\n",
      "In PD1, scope\n",
      "IN PA3 arrived\n",
      "In PD4 scenario\n",
      // Numbers after a drawing word, then words that begin with two
      // letters of an instruction ("patients": PA).
      "In ER 12, 14 patients waited over four hours.\nSecond line.\n",
      "In CI 95 percent of trials\n",
      "In RA 12, 15 patients responded\n",
      "In PD 3, 4 officers were hurt.\n",
      "IN ER 1, 2 PATIENTS WERE SEEN.\n",
      "in ER 12, 14 patients\n",
      "BP ER 12, 14 patients\n",
      "IN: 4 lines\n",
  };
  // Valid instructions that leave no mark, then prose: a pen-up move, the
  // white pen, a pen lowered in place with nothing to draw, an empty label,
  // shapes of no size.
  const std::string prose = "\nDear customer, your order 42 shipped today.\n";
  const std::string unmarked[] = {
      "IN;PU;PA10,10;", "IN;SP0;PA0,0;PD0,0;", "IN;PA1,1;PD;PU;", "IN;LB\003", "IN;CI0;", "IN;EA0,0;",
      "IN;RR0,0;", "IN;SP1;RR500,0;", "IN;SP0;CI100;PD10,10;", "IN;SP1;PU;PR10,10,20,20;", "IN;LB \r\n\003",
      "IN;SP1;AA0,0,90;", "IN;SP1;PD;EW0,0,90;",
  };
  std::vector<std::string> all_texts(std::begin(texts), std::end(texts));
  for (const std::string& start : unmarked) all_texts.push_back(start + prose);
  for (const std::string& t : all_texts) {
    EXPECT_FALSE(hpgl::ReadsAsPlot(t, false)) << t;
    EXPECT_FALSE(hpgl::ReadsAsPlot(t, true)) << "named as a plot: " << t;
  }
  // Starts that mark their page, then prose, stay plots: a dot of a pen
  // set down in place, a line, a label, shapes of some size, a symbol at a
  // point the pen moves to.
  const std::string marked[] = {
      "IN;SP1;PA0,0;PD0,0;", "IN;PA0,0;PD10,10;", "IN;PR;PD5,0;", "IN;PA10,10;LBx\003", "IN;CI5;",
      "IN;EA100,0;", "IN;RR10,10;", "IN;SP1;SMX;PA10,10;", "IN;SP0;SP2;PD;PA0,0;", "IN;SP1;PD;AA0,100,90;",
      "IN;SP1;WG100,0,90;", "IN;PE<=?@;",
  };
  // Alone they are plots; with prose after them only a plot file's name
  // keeps them plots, since every byte of an unnamed plot's start belongs
  // to an instruction.
  for (const std::string& start : marked) {
    EXPECT_TRUE(hpgl::ReadsAsPlot(start, false)) << start;
    EXPECT_TRUE(hpgl::ReadsAsPlot(start + prose, true)) << start;
    EXPECT_FALSE(hpgl::ReadsAsPlot(start + prose, false)) << start;
  }
  // Texts unless named as plots: instructions ended by a separator and then
  // words, specks drawn by words with numbers, codes that leave no ink (a
  // pen that is up moves without drawing) and instructions carrying more
  // numbers than they take.
  const std::string unnamed_texts[] = {
      "In ER 12, 14; in ICU 3, 5 patients were admitted.\nThe rest went home.\n",
      "IN PD 3,4; officers were present.",
      "IN ER 12, 14\toccupied",
      "IN ER 12, 14\fpatients were seen",
      "IN PD 3,4\x03 officers",
      "in er 12, 14; icu 3, 5",
      "In ER 12, 14",
      "In CI 95",
      "In ER 12, 14 lost",
      "IN PA 12,13\n",
      "IN 46001 47997\nPA 15001 19640\nSC 29001 29948\n",
      "IN,120,14\nMT,86,2\nOH,129,44\n",
      "IN SP1 PA0,0;",
      "INSP1;PA0,0;",
      "in pa0,0;",
      "IN;SP1;PA0,0;PD100,100;\nnot a plot's text any more",
  };
  for (const std::string& t : unnamed_texts) {
    EXPECT_FALSE(hpgl::ReadsAsPlot(t, false)) << t;
  }
  // A start as long as the recognizer reads, cut inside an instruction,
  // a polyline or a label, is whole as far as it goes.
  std::string vectors = "IN;SP1;PA0,0;PD;";
  while (vectors.size() < 9000) vectors += "PA1000,1000,0,0;";
  for (const std::string& p : {vectors.substr(0, 8192), vectors.substr(0, 8191) + "P",
                               "IN;SP1;PE7" + std::string(8200, 'a'), "IN;SP1;LB" + std::string(8200, 'x')}) {
    EXPECT_TRUE(hpgl::ReadsAsPlot(p.substr(0, 8192), true)) << p.substr(0, 20);
    EXPECT_TRUE(hpgl::ReadsAsPlot(p.substr(0, 8192), false)) << p.substr(0, 20);
  }
  std::string codes;
  for (int i = 0; codes.size() < 8192; ++i) codes += "IN " + std::to_string(i % 90) + "\nOH " + std::to_string(i) + "\n";
  EXPECT_FALSE(hpgl::ReadsAsPlot(codes, false));
  // Starts of plots as CAD programs and the plot tests write them.
  const std::string plots[] = {
      "IN;SP1;PA0,0;PD1016,0;PU;",
      "IN;SP1;PU0,0;PD4000,4000;",
      "\r\n in;sp1;pa0,0;pd10,10;",
      "BP;IN;SP1;PA0,0;PD100,100;",
      "BP1,\"drawing; one\",5,1;IN;SP1;PD0,0;",
      "\n\033.(;\033.I81;;17:IN;SP1;PA0,0;PD1016,0;",
      "\033.(\033.I81;;17:\033.N;19:\033.@;0:IN;SP1;PA0,0;PD1016,0,1016,1016;PU;\033.)",
      "\xEF\xBB\xBFIN;SP1;PA0,0;PD10,10;",
      std::string("\0IN;PA0,0;PD10,10;", 18),
      "IN\r\nSP1\r\nPA0,0\r\nPD1016,0\r\n",
      "IN;PA1016,1016;LBHello\003",
      "IN;PA1016,1016;DT*,1;LBABC*",
      "IN;SP1;LM1;PA1016,1016;LB",  // cut by the end of the head
      "IN;SP1;SMX;PA1016,1016,2032,1016;PD3048,1016;PU;",
      "IN;PE<=?@;",
      "IN;CO\"made by; a CAD program\";SP1;CI500;",
      "IN;PA2032,2032;CI1016;",
      "IN;FT10,100;PA1016,1016;RR1016,1016;",
      "IN;IW0,0,1016,1016;PA0,0;PD2032,2032;PU;",
      "IN;SC0,2,0,2,2;PA0,0;PD508,508;PU;",
      "IN;PA0,0;PD;BZ0,1016,1016,1016,1016,0;PU;",
      "IN;PD100,100;PU;CI50;\033%0AText after",
      "IN;DF;PS4;RO90;IP;IW;SP1;PU;PA0,0;PD;EA100,100;",
      "IN;SP1;EP;FP;",
      "IN;XY1,2;SP20;PD1000,1000;PU;",  // an instruction not known here
      "IN\nSP1\nPU1000,1000\nPD3000,3000\n",
      "INSP1PA1000,1000PD3000,3000PU",
      "\003IN;SP1;PA0,0;PD10,10;",
  };
  for (const std::string& p : plots) EXPECT_TRUE(hpgl::ReadsAsPlot(p, false)) << p;
  // Kilobytes of setup before the first vector are a plot's too.
  std::string setup = "IN;";
  while (setup.size() < 5000) setup += "SP1;LT;PW0.35;";
  EXPECT_TRUE(hpgl::ReadsAsPlot(setup, false));
  EXPECT_FALSE(hpgl::ReadsAsPlot(setup.substr(0, 200), false));
  // A file named as a plot may start with any instruction; it must still draw.
  EXPECT_TRUE(hpgl::ReadsAsPlot("SP1;PU0,0;PD100,100;", true));
  EXPECT_TRUE(hpgl::ReadsAsPlot("PU;PA10,10;", true));
  EXPECT_FALSE(hpgl::ReadsAsPlot("SP1;PU0,0;PD100,100;", false));
  // Under a plot's name, comments without quotes and stray punctuation
  // stand between instructions; without it they are text.
  for (const std::string p : {"CO 1st quadrant;\nIN;SP1;PU1000,1000;PD3000,3000;", "IN;SP1;PU0,0;PD:PA100,100;",
                              "IN;SP1;\x01PU0,0;PD100,100;"}) {
    EXPECT_TRUE(hpgl::ReadsAsPlot(p, true)) << p;
    EXPECT_FALSE(hpgl::ReadsAsPlot(p, false)) << p;
  }
  EXPECT_FALSE(hpgl::ReadsAsPlot("", true));
  EXPECT_FALSE(hpgl::ReadsAsPlot("Hello from a file called drawing.plt\n", true));
  EXPECT_FALSE(hpgl::ReadsAsPlot("\033E\033&l0O", false));
  EXPECT_EQ(hpgl::LooksLikeHpgl("IN;SP1;PA0,0;PD1,1;"), true);
  EXPECT_EQ(hpgl::LooksLikeHpgl("In CO2 terms the plant did well.\n"), false);
  EXPECT_TRUE(hpgl::IsPlotFileName("/x/DRAWING.PLT"));
  EXPECT_TRUE(hpgl::IsPlotFileName("a.hpgl"));
  EXPECT_TRUE(hpgl::IsPlotFileName("a.hpg"));
  EXPECT_FALSE(hpgl::IsPlotFileName("plt.txt"));
  // A URL's extension is its path's, not its query's.
  EXPECT_TRUE(hpgl::IsPlotFileName("http://127.0.0.1:8080/punct.plt?x=1"));
  EXPECT_TRUE(hpgl::IsPlotFileName("http://127.0.0.1:8080/punct.plt#top"));
  EXPECT_FALSE(hpgl::IsPlotFileName("http://127.0.0.1:8080/a.txt?f=b.plt"));
  // The name the sniff is given decides what a plot may start with.
  EXPECT_TRUE(hpgl::SniffHpgl("ci.hpgl", "SP1;PA3000,3000;CI1000;"));
  EXPECT_FALSE(hpgl::SniffHpgl("ci.txt", "SP1;PA3000,3000;CI1000;"));
  EXPECT_FALSE(hpgl::SniffHpgl("", "SP1;PA3000,3000;CI1000;"));
  // Under a plot's name a printer reset or PJL entering no language may
  // come first; PJL that enters a language is that language's job.
  EXPECT_TRUE(hpgl::SniffHpgl("a.plt", "\033EIN;SP1;PA0,0;PD100,100;"));
  EXPECT_TRUE(hpgl::SniffHpgl("a.plt", "\033%-12345X@PJL JOB\r\n@PJL SET RESOLUTION=600\r\nSP1;PD100,100;"));
  EXPECT_FALSE(hpgl::SniffHpgl("a.plt", "\033%-12345X@PJL ENTER LANGUAGE=PCL\r\n\033E"));
  EXPECT_FALSE(hpgl::SniffHpgl("a.plt", "\033&l0O\033(s0p12H"));
}

// A plot whose interpretation left no mark is printed as text when it holds
// text beside its instructions; one that marked its page, or that holds
// nothing but instructions (and escape sequences), stays a plot.
TEST(HpglRecognition, OnlyAPlotThatMarksNothingAndHoldsTextIsText) {
  struct Case {
    bool marked;
    std::string input;
    bool text;
  };
  std::string setup = "IN;";
  while (setup.size() < 9000) setup += "SP1;LT;PW0.35;";
  const Case cases[] = {
      {false, "IN;PU;PA10,10;\nDear customer, your order 42 shipped today.\n", true},
      {true, "IN;PU;PA10,10;\nDear customer, your order 42 shipped today.\n", false},
      {false, setup + "\nMinutes of the meeting\n", true},
      {false, "IN;LB\003\n42\n", true},
      {false, "IN;LB never ends\n", true},
      {false, "\xEF\xBB\xBFIN;SP0;PA0,0;PD0,0;\n\xC3\xA9t\xC3\xA9\n", true},
      // Nothing but instructions, a printer reset or device control.
      {false, setup, false},
      {false, "IN;SP1;EP;FP;\n", false},
      {false, "IN;SP0;PA0,0;PD0,0;\033E", false},
      {false, "\033.(;\033.I81;;17:IN;SP0;PA0,0;PD0,0;\033.)\r\n", false},
      {false, "IN;SP1;\033%0BIN;PU;\033%0A\033&l1O\033E", false},
      {false, "", false},
      {false, "IN;LB \r\n\003;", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hpgl::PrintsAsText(c.marked, c.input), c.text) << c.marked << " " << c.input;
  // Not named as a plot, instructions that left no ink are printed as they
  // stand; ink or nothing printable keeps the plot.
  EXPECT_TRUE(hpgl::PrintsAsText(false, "IN;SP1;PA0,0;PD;PA10,10;", false));
  EXPECT_FALSE(hpgl::PrintsAsText(false, "IN;SP1;PA0,0;PD;PA10,10;", true));
  EXPECT_FALSE(hpgl::PrintsAsText(true, "IN;SP1;PA0,0;PD;PA10,10;", false));
  EXPECT_FALSE(hpgl::PrintsAsText(false, "\r\n", false));
}

// A plot whose page content runs to megabytes is written out while it is
// drawn: every vector reaches the file, the last one where the plot put it.
TEST(HpglJob, PlotRunningToMegabytesKeepsEveryVector) {
  EngineSandbox sb;
  std::string plot = "IN;SP1;";
  for (int i = 0; i < 120000; ++i)
    plot += "PU" + std::to_string((i * 37) % 800) + "," + std::to_string((i * 53) % 800) + ";PD" +
            std::to_string((i * 37) % 800 + 200) + "," + std::to_string((i * 53) % 800 + 150) + ";";
  plot += "PU5000,5000;PD6016,5000;PU;";
  auto r = run_plot(sb, plot);
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  pdf::expect_qpdf_clean(r.pdf);
  const std::string content = pdf::page_contents(r.pdf);
  ASSERT_GT(content.size(), 2000000u);
  std::size_t moves = 0;
  for (auto at = content.find(" m "); at != std::string::npos; at = content.find(" m ", at + 1)) ++moves;
  EXPECT_EQ(moves, 120001u);
  const int y = frame_bottom(r.img) - 492;
  EXPECT_TRUE(dark_near(r.img, 492, y));
  EXPECT_TRUE(dark_near(r.img, 590, y));
  EXPECT_TRUE(r.img.white(492, y - 20));
}

}  // namespace
}  // namespace tessara::test

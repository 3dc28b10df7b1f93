// PCL XL as a driver writes it (Ghostscript's pxlmono, A4 and Letter, three
// pages with a line at the top and one at the bottom), sent as it is and
// inside one and two PJL jobs, printed to PDF, TIFF (default and 300 dpi)
// and fax: every output has the stream's three pages, each whole on the
// stream's own sheet, and a range counts those pages only.  A PCL job
// behind such a stream, or before it, starts on the job's own sheet.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <regex>

#include "engine/input/image/dib_load.h"
#include "engine/job/raw_pages.h"
#include "platform/gdi/dib.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

// A page as pixels, whatever output it came from.
using sheet = pdf::image;

sheet sheet_of(const gdi::Bitmap& bm) {
  sheet s;
  s.width = bm.width;
  s.height = bm.height;
  s.data.resize(std::size_t(bm.width) * bm.height * 3);
  for (int y = 0; y < bm.height; ++y) {
    const std::uint8_t* row = bm.row(y);
    for (int x = 0; x < bm.width; ++x) {
      gdi::ColorRef c;
      if (bm.bpp == 24) {
        c = gdi::ColorRef(row[x * 3 + 2] | row[x * 3 + 1] << 8 | row[x * 3] << 16);
      } else {
        const int i = bm.bpp == 8 ? row[x] : bm.bpp == 4 ? (row[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                                        : (row[x / 8] >> (7 - x % 8)) & 1;
        c = bm.palette.at(std::size_t(i));
      }
      const std::size_t at = (std::size_t(y) * bm.width + x) * 3;
      s.data[at] = std::uint8_t(c), s.data[at + 1] = std::uint8_t(c >> 8), s.data[at + 2] = std::uint8_t(c >> 16);
    }
  }
  return s;
}

std::vector<sheet> tiff_sheets(const fs::path& tif) {
  std::vector<sheet> out;
  const std::string bytes = read_file(tif);
  for (const auto& dib : image::ReadImageFileDibs(
           std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
    if (auto bm = gdi::bitmap_from_packed_dib(dib)) out.push_back(sheet_of(*bm));
  return out;
}

std::vector<sheet> pdf_sheets(const fs::path& pdf) {
  std::vector<sheet> out;
  for (int page = 1; page <= pdf::page_count(pdf); ++page) out.push_back(pdf::render(pdf, page, 72));
  return out;
}

// Whether rows [y0, y1) (fractions of the height) hold ink.
bool ink_in(const sheet& s, double y0, double y1) {
  for (int y = int(y0 * s.height); y < int(y1 * s.height) && y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      if (s.dark(x, y)) return true;
  return false;
}

// Whether the bottom-right corner (the right 40 % of the last 50 pt) holds
// ink: the corner words of a stream page drawn whole on its sheet.
bool ink_in_corner(const sheet& s, int height_pt) {
  for (int y = int((1.0 - 50.0 / height_pt) * s.height); y < s.height; ++y)
    for (int x = int(0.6 * s.width); x < s.width; ++x)
      if (s.dark(x, y)) return true;
  return false;
}

struct paper {
  const char* name;
  int height_pt;
};

// Three pages, a line 50 pt below the top and one 20 pt above the bottom.
std::string driver_stream(EngineSandbox& sb, const paper& p) {
  const fs::path ps = sb.work() / "src.ps", pxl = sb.work() / "driver.pxl";
  write_file(ps, "%!PS\n/Helvetica findfont 24 scalefont setfont\n1 1 3 { /n exch def\n"
                 "72 " + std::to_string(p.height_pt - 50) + " moveto (Top line) show\n"
                 "72 20 moveto (Bottom line) show showpage } for\n");
  const auto r = pdf::run({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pxlmono",
                           std::string("-sPAPERSIZE=") + p.name, "-sOutputFile=" + pxl.string(), ps.string()});
  return r.exit_code == 0 ? read_file(pxl) : std::string();
}

const std::string kExit = "\x1b%-12345X";

// The stream as it is, and inside one and two PJL jobs.
std::vector<std::pair<std::string, std::string>> wrapped(const std::string& stream) {
  return {
      {"as written", stream},
      {"in a PJL job", kExit + "@PJL JOB NAME=\"one\"\r\n@PJL ENTER LANGUAGE=PCLXL\r\n" + stream + kExit +
                           "@PJL EOJ\r\n" + kExit},
      {"in two PJL jobs", kExit + "@PJL JOB NAME=\"outer\"\r\n" + kExit +
                              "@PJL JOB NAME=\"inner\"\r\n@PJL SET RESOLUTION=600\r\n@PJL ENTER LANGUAGE=PCLXL\r\n" +
                              stream + kExit + "@PJL EOJ\r\n" + kExit + "@PJL EOJ\r\n" + kExit},
  };
}

// Each page's sheet in points, width by height, as pdfinfo tells it.
using sizes = std::vector<std::pair<int, int>>;

sizes pdf_sheet_sizes(const fs::path& pdf) {
  const int n = pdf::page_count(pdf);
  const auto r = pdf::run({"pdfinfo", "-f", "1", "-l", std::to_string(n), pdf.string()});
  sizes out;
  static const std::regex line(R"(Page +\d+ size: +([\d.]+) x ([\d.]+) pts)");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
    out.emplace_back(int(std::lround(std::stod((*it)[1]))), int(std::lround(std::stod((*it)[2]))));
  return out;
}

// The same from tiffinfo: pixels over the resolution, in points.
sizes tiff_sheet_sizes(const fs::path& tif) {
  const auto r = pdf::run({"tiffinfo", tif.string()});
  static const std::regex width(R"(Image Width: (\d+) Image Length: (\d+))"), dpi(R"(Resolution: ([\d.]+), ([\d.]+))");
  std::vector<std::pair<double, double>> pixels, res;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), width), end; it != end; ++it)
    pixels.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), dpi), end; it != end; ++it)
    res.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
  sizes out;
  for (std::size_t i = 0; i < pixels.size() && i < res.size(); ++i)
    out.emplace_back(int(std::lround(pixels[i].first * 72 / res[i].first)),
                     int(std::lround(pixels[i].second * 72 / res[i].second)));
  return out;
}

// Sheets alike within what rounding to pixels loses.
bool same_sheet(std::pair<int, int> a, std::pair<int, int> b) {
  return std::abs(a.first - b.first) <= 2 && std::abs(a.second - b.second) <= 2;
}

std::string sheet_text(std::pair<int, int> s) { return std::to_string(s.first) + "x" + std::to_string(s.second); }

// A one-page stream on the given sheet, as gs writes it: its own universal
// exit and PJL ahead, a universal exit behind.  Words in the bottom-right
// corner and a diagonal from corner to corner show a page drawn whole.
std::string one_page_stream(EngineSandbox& sb, const std::string& paper, bool landscape) {
  const fs::path ps = sb.work() / "one.ps", pxl = sb.work() / "one.pxl";
  write_file(ps, std::string("%!PS\n") + (landscape ? "<< /PageSize [842 595] >> setpagedevice\n" : "") +
                     "/Helvetica findfont 24 scalefont setfont 72 300 moveto (Stream page) show\n"
                     "currentpagedevice /PageSize get aload pop /h exch def /w exch def\n"
                     "w 200 sub 20 moveto (Corner) show 0 0 moveto w h lineto stroke showpage\n");
  const auto r = pdf::run({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pxlmono", "-sPAPERSIZE=" + paper,
                           "-sOutputFile=" + pxl.string(), ps.string()});
  return r.exit_code == 0 ? read_file(pxl) : std::string();
}

class PxlJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pdf::run({"gs", "--version"}).exit_code != 0) GTEST_SKIP() << "Ghostscript is missing";
    if (!have_program("pdftoppm")) GTEST_SKIP() << "pdftoppm is missing";
    sb_.write_settings("[General]\nlogging=1\nlogname=" + (sb_.work() / "engine.log").string() + "\n");
    fs::create_directories(bin());
    // A fax client that keeps a copy of every file it is given.
    write_file(bin() / "sendfax", "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in /*) [ -f \"$a\" ] && cp \"$a\" \"" +
                                      faxed().string() + "/\";; esac; done\nexit 0\n");
    ::chmod((bin() / "sendfax").c_str(), 0755);
  }
  fs::path bin() const { return sb_.work() / "bin"; }
  fs::path faxed() const { return sb_.work() / "faxed"; }

  // The pages an output holds after printing `job`.
  std::vector<sheet> print(const std::string& job, const std::string& output, std::vector<std::string> more = {}) {
    fs::remove_all(sb_.work() / "o");
    fs::remove_all(faxed());
    fs::create_directories(sb_.work() / "o");
    fs::create_directories(faxed());
    write_file(sb_.work() / "job.prn", job);
    std::vector<std::string> args = {tessara_exe().string(), "-q"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(output);
    args.push_back("job.prn");
    ProcessOptions o = sb_.options();
    o.env["PATH"] = bin().string() + ":/usr/bin:/bin";
    const ProcessResult r = run_process(args, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << read_file(sb_.work() / "engine.log");
    if (output.find("PDF://") != std::string::npos) return pdf_sheets(sb_.work() / "o/x.pdf");
    if (output.find("TIF://") != std::string::npos) return tiff_sheets(sb_.work() / "o/x.tif");
    std::vector<sheet> pages;
    for (const auto& f : fs::directory_iterator(faxed()))
      for (auto& s : tiff_sheets(f.path())) pages.push_back(std::move(s));
    return pages;
  }

  // The sheets and, for a PDF, the words of each page `job` prints to
  // `output`.
  struct printed {
    sizes sheets;
    std::vector<std::string> words;
    std::vector<sheet> pixels;
  };
  printed print_sheets(const std::string& job, const std::string& output) {
    printed p;
    p.pixels = print(job, output);
    if (output.find("PDF://") != std::string::npos) {
      const fs::path pdf = sb_.work() / "o/x.pdf";
      p.sheets = pdf_sheet_sizes(pdf);
      for (int page = 1; page <= int(p.sheets.size()); ++page) {
        std::string words;
        for (const std::string& line : pdf::lines_of_page(pdf, page)) words += line + " ";
        p.words.push_back(words);
      }
    } else {
      p.sheets = tiff_sheet_sizes(sb_.work() / "o/x.tif");
    }
    return p;
  }

  EngineSandbox sb_;
};

TEST_F(PxlJobs, EveryOutputHasTheStreamsPagesWholeOnItsSheet) {
  const paper papers[] = {{"a4", 842}, {"letter", 792}};
  const std::string outputs[] = {"/FPDF://./o/x.pdf", "/FTIF://./o/x.tif", "/FTIF://./o/x.tif?density=300",
                                 "-fFAX32://5550000"};
  for (const paper& p : papers) {
    const std::string stream = driver_stream(sb_, p);
    ASSERT_FALSE(stream.empty()) << "Ghostscript wrote no PCL XL";
    // The bottom line's ink lies within 45 pt of the sheet's foot, the top
    // line's within 75 pt of its head.
    const double foot = 1.0 - 45.0 / p.height_pt, head = 75.0 / p.height_pt;
    for (const auto& [wrap, job] : wrapped(stream))
      for (const std::string& output : outputs) {
        SCOPED_TRACE(std::string(p.name) + ", " + wrap + ", " + output);
        const std::vector<sheet> pages = print(job, output);
        ASSERT_EQ(pages.size(), 3u);
        for (std::size_t i = 0; i < pages.size(); ++i) {
          SCOPED_TRACE("page " + std::to_string(i + 1));
          EXPECT_TRUE(ink_in(pages[i], 0, head)) << "the top line is missing";
          EXPECT_TRUE(ink_in(pages[i], foot, 1.0)) << "the bottom line is missing";
          EXPECT_FALSE(ink_in(pages[i], head, foot - 0.02)) << "ink between the lines: the page is not its sheet";
        }
        // The sheet is the stream's: its proportions (a fax keeps its own
        // width and is left out).
        if (output.find("FAX") == std::string::npos) {
          const double want = p.height_pt / (p.name == std::string("a4") ? 595.0 : 612.0);
          EXPECT_NEAR(double(pages[0].height) / pages[0].width, want, 0.02);
        }
      }
  }
}

TEST_F(PxlJobs, ARangeCountsTheStreamsOwnPages) {
  const std::string stream = driver_stream(sb_, {"a4", 842});
  ASSERT_FALSE(stream.empty());
  for (const auto& [wrap, job] : wrapped(stream))
    for (const char* output : {"/FPDF://./o/x.pdf", "/FTIF://./o/x.tif"}) {
      SCOPED_TRACE(wrap + ", " + output);
      const std::vector<sheet> pages = print(job, output, {"/FIRSTPAGE=2", "/LASTPAGE=3"});
      ASSERT_EQ(pages.size(), 2u);
      for (const sheet& s : pages) EXPECT_TRUE(ink_in(s, 0, 1)) << "a blank page in the range";
    }
}

// Sent raw to a printer, the same jobs count the stream's pages for a range.
TEST_F(PxlJobs, TheRawCountFindsTheStreamsPages) {
  const std::string stream = driver_stream(sb_, {"a4", 842});
  ASSERT_FALSE(stream.empty());
  for (const auto& [wrap, job] : wrapped(stream)) {
    SCOPED_TRACE(wrap);
    job::raw_page_count count;
    count.add(job);
    EXPECT_TRUE(count.known());
    EXPECT_EQ(count.pages(), 3);
    EXPECT_EQ(job::RawPagesInRange(count, 2, 3), 2);
  }
}

// A universal exit ends a language's job: the PCL job or plot behind a
// stream starts on the job's own sheet, as the same job printed alone does,
// whatever sheet and turn the stream's pages took.  PJL lines ahead of it
// are the job's, alone and behind the stream.
TEST_F(PxlJobs, AJobBehindTheStreamTakesItsOwnSheet) {
  if (!have_program("tiffinfo")) GTEST_SKIP() << "tiffinfo is missing";
  struct stream_case {
    const char* label;
    const char* paper;
    bool landscape;
  };
  const stream_case streams[] = {{"A4 landscape", "a4", true}, {"Letter portrait", "letter", false},
                                 {"A3", "a3", false}};
  // The job behind the stream, from its PJL on, and the words of each of
  // its pages ("" for a plot's ink).
  struct next_job {
    const char* label;
    std::string data;
    std::vector<std::string> words;
  };
  const std::string two_pages = "First pcl page\fSecond pcl page\f";
  const next_job jobs[] = {
      {"PCL without a size", "@PJL ENTER LANGUAGE=PCL\r\n\x1b" "E" + two_pages, {"First pcl page", "Second pcl page"}},
      {"PCL on A4", "@PJL ENTER LANGUAGE=PCL\r\n\x1b" "E\x1b&l26A" + two_pages, {"First pcl page", "Second pcl page"}},
      {"PCL without PJL", "\x1b" "E" + two_pages, {"First pcl page", "Second pcl page"}},
      {"PJL SET PAPER, then PCL", "@PJL SET PAPER=LEGAL\r\n@PJL ENTER LANGUAGE=PCL\r\n\x1b" "E" + two_pages,
       {"First pcl page", "Second pcl page"}},
      {"a plot", "@PJL ENTER LANGUAGE=HPGL2\r\nIN;SP1;PU1000,1000;PD6000,6000;PU;", {""}},
  };
  for (const stream_case& sc : streams) {
    const std::string stream = one_page_stream(sb_, sc.paper, sc.landscape);
    ASSERT_FALSE(stream.empty()) << "Ghostscript wrote no PCL XL";
    for (const std::string output : {"/FPDF://./o/x.pdf", "/FTIF://./o/x.tif"}) {
      const printed alone_stream = print_sheets(stream, output);
      ASSERT_EQ(alone_stream.sheets.size(), 1u) << sc.label;
      const auto stream_sheet = alone_stream.sheets[0];
      for (const next_job& next : jobs) {
        SCOPED_TRACE(std::string(sc.label) + " then " + next.label + ", " + output);
        const printed alone = print_sheets(kExit + next.data + kExit, output);
        ASSERT_EQ(alone.sheets.size(), next.words.size());
        const printed both = print_sheets(stream + next.data + kExit, output);
        ASSERT_EQ(both.sheets.size(), 1 + next.words.size());
        ASSERT_EQ(both.pixels.size(), both.sheets.size());
        EXPECT_TRUE(same_sheet(both.sheets[0], stream_sheet))
            << "stream page on " << sheet_text(both.sheets[0]) << ", its own is " << sheet_text(stream_sheet);
        for (std::size_t i = 0; i < next.words.size(); ++i) {
          EXPECT_TRUE(same_sheet(both.sheets[i + 1], alone.sheets[i]))
              << "page " << i + 1 << " of the job on " << sheet_text(both.sheets[i + 1]) << ", alone on "
              << sheet_text(alone.sheets[i]);
          EXPECT_TRUE(ink_in(both.pixels[i + 1], 0, 1)) << "page " << i + 1 << " of the job is blank";
          if (!both.words.empty()) {
            EXPECT_NE(both.words[i + 1].find(next.words[i]), std::string::npos) << both.words[i + 1];
          }
        }
      }
    }
  }
}

// The other way round: a stream behind a PCL job, with or without a
// paper of its own, takes its own sheet, whole, and a PCL job behind both
// starts on the job's sheet, not the first PCL job's.
TEST_F(PxlJobs, AStreamBetweenPclJobsKeepsEachJobsSheet) {
  if (!have_program("tiffinfo")) GTEST_SKIP() << "tiffinfo is missing";
  struct first_job {
    const char* label;
    std::string data;
    const char* words;
  };
  const std::string pcl = kExit + "@PJL ENTER LANGUAGE=PCL\r\n\x1b" "E";
  const first_job firsts[] = {
      {"landscape PCL without a size", pcl + "\x1b&l1OLandscape pcl page\f" + kExit, "Landscape pcl page"},
      // The page is left open: the universal exit of the stream ends it.
      {"PCL on Letter", pcl + "\x1b&l2ALetter pcl page\r\n", "Letter pcl page"},
      {"PCL on A4", pcl + "\x1b&l26AA4 pcl page\f" + kExit, "A4 pcl page"},
      {"landscape PCL on Legal", pcl + "\x1b&l3A\x1b&l1OLegal pcl page\f" + kExit, "Legal pcl page"},
  };
  const std::string last = "@PJL ENTER LANGUAGE=PCL\r\n\x1b" "ELast pcl page\f" + kExit;
  struct stream_case {
    const char* paper;
    bool landscape;
    int height_pt;
  };
  for (const std::string output : {"/FPDF://./o/x.pdf", "/FTIF://./o/x.tif"}) {
    const printed own_last = print_sheets(kExit + last, output);
    ASSERT_EQ(own_last.sheets.size(), 1u);
    for (const auto& sc : {stream_case{"letter", false, 792}, stream_case{"a3", false, 1191},
                           stream_case{"a4", true, 595}}) {
      const std::string stream = one_page_stream(sb_, sc.paper, sc.landscape);
      ASSERT_FALSE(stream.empty()) << "Ghostscript wrote no PCL XL";
      const printed own_stream = print_sheets(stream, output);
      ASSERT_EQ(own_stream.sheets.size(), 1u);
      ASSERT_TRUE(ink_in_corner(own_stream.pixels[0], sc.height_pt)) << sc.paper << ": no corner words alone";
      for (const first_job& first : firsts) {
        SCOPED_TRACE(std::string(first.label) + ", then " + sc.paper + (sc.landscape ? " landscape" : "") + ", " +
                     output);
        const printed own_first = print_sheets(first.data + kExit, output);
        ASSERT_EQ(own_first.sheets.size(), 1u);
        const printed all = print_sheets(first.data + stream + last, output);
        ASSERT_EQ(all.sheets.size(), 3u);
        ASSERT_EQ(all.pixels.size(), 3u);
        EXPECT_TRUE(same_sheet(all.sheets[0], own_first.sheets[0]))
            << "PCL page on " << sheet_text(all.sheets[0]) << ", alone on " << sheet_text(own_first.sheets[0]);
        EXPECT_TRUE(same_sheet(all.sheets[1], own_stream.sheets[0]))
            << "stream page on " << sheet_text(all.sheets[1]) << ", alone on " << sheet_text(own_stream.sheets[0]);
        EXPECT_TRUE(ink_in_corner(all.pixels[1], sc.height_pt)) << "the stream page is cut";
        EXPECT_TRUE(same_sheet(all.sheets[2], own_last.sheets[0]))
            << "last PCL page on " << sheet_text(all.sheets[2]) << ", alone on " << sheet_text(own_last.sheets[0]);
        if (!all.words.empty()) {
          EXPECT_NE(all.words[0].find(first.words), std::string::npos) << all.words[0];
          EXPECT_NE(all.words[2].find("Last pcl page"), std::string::npos) << all.words[2];
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessara::test

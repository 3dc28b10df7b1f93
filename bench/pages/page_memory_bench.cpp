// The engine's peak memory against the number of pages of a job: jobs of
// 8, 64 and 512 pages (or the counts given) printed by build/tessara to PDF,
// to TIFF and to a printer (a private CUPS queue that captures what it is
// sent), each run's own peak resident size read by GNU time.  Two kinds of
// job: A4 pages of 300 dpi 8-bit grey in one TIFF file (a scanner's), and
// the same number of pages of PCL5 raster as Ghostscript's ljet4 driver
// makes them at 300 dpi.  For each kind and output it prints the peaks and
// their ratios to the 8-page (or first count's) peak; the goal is a ratio
// of at most 1.5, memory flat in pages.  Every run must succeed and give
// the whole page count; the exit code is 1 otherwise, and 3 when a ratio is
// over the goal.
//
//   bench_page_memory [--work DIR] [--no-printer] [--only PDF|TIFF|printer] [--kind tiff|pcl]
//                     [--engine PATH] [--make] [pages...]
//
// --work keeps the generated jobs in DIR (made again only when missing);
// --only measures one output (three of these may run side by side on one
// DIR once its jobs are made); --kind measures one kind of job; --engine
// runs another build's engine (an older one, to compare); --make only makes
// the jobs.
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/child_peak.h"
#include "tests/support/cups_fixture.h"

namespace test = tessara::test;
namespace fs = std::filesystem;
using tessara::bench::run_child;

namespace {

constexpr int kWidth = 2480, kHeight = 3508;  // A4 at 300 dpi

// N pages of 8-bit grey in one TIFF (deflate): a white page with a band of
// noise (so that no page compresses to nothing), a grey ramp and black
// bars placed by the page's number, so that every page differs.
bool make_grey_tiff(const fs::path& path, int pages) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  std::vector<unsigned char> row(kWidth);
  std::uint32_t seed = 2463534242u;
  for (int p = 0; p < pages; ++p) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 32);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, p, pages);
    const int bar_top = 400 + (p * 97) % 2400;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        unsigned char v = 255;
        if (y >= 200 && y < 296) {
          seed ^= seed << 13;
          seed ^= seed >> 17;
          seed ^= seed << 5;
          v = static_cast<unsigned char>(seed);
        } else if (y >= 3000 && y < 3200) {
          v = static_cast<unsigned char>(x * 255 / kWidth);
        } else if (y >= bar_top && y < bar_top + 120 && (x / 150) % 2 == 0) {
          v = 0;
        } else if (y % 100 == 50 && x > 150 && x < kWidth - 150) {
          v = 96;
        }
        row[static_cast<size_t>(x)] = v;
      }
      if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) < 0) {
        TIFFClose(tif);
        return false;
      }
    }
    if (!TIFFWriteDirectory(tif)) {
      TIFFClose(tif);
      return false;
    }
  }
  TIFFClose(tif);
  return true;
}

// N pages of PostScript that Ghostscript's ljet4 driver turns into PCL5
// raster: a heading, lines of text, grey fills (dithered) and a circle.
bool make_pcl_raster(const fs::path& dir, const std::string& name, int pages) {
  const fs::path ps = dir / (name + ".ps");
  {
    std::ofstream out(ps);
    out << "%!PS\n/Helvetica findfont 14 scalefont setfont\n"
        << "1 1 " << pages << " {\n"
        << "  /p exch def\n"
        << "  0 setgray 72 780 moveto (Raster page ) show p 10 string cvs show\n"
        << "  0 1 39 { /i exch def 72 740 i 16 mul sub moveto\n"
        << "    (Line of driver text on a raster page, row ) show i 3 string cvs show } for\n"
        << "  0 1 7 { /i exch def i 8 div setgray 72 i 40 mul add 60 300 30 rectfill } for\n"
        << "  p 7 mod 10 div 0.2 add setgray newpath 450 200 80 0 360 arc fill\n"
        << "  showpage\n} for\n";
    if (!out) return false;
  }
  const auto r = run_child({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=ljet4", "-r300",
                            "-sOutputFile=" + name + ".pcl", name + ".ps"},
                           dir);
  fs::remove(ps);
  return r.status == 0;
}

int pdf_pages(const fs::path& pdf) {
  const fs::path info = pdf.string() + ".info";
  if (run_child({"pdfinfo", pdf.string()}, {}, {}, info).status != 0) return -1;
  std::ifstream in(info);
  std::string line;
  int n = -1;
  while (std::getline(in, line))
    if (line.rfind("Pages:", 0) == 0) n = std::atoi(line.c_str() + 6);
  fs::remove(info);
  return n;
}

int tiff_pages(const fs::path& tif) {
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(tif.c_str(), "r");
  if (!t) return -1;
  int n = 0;
  do ++n;
  while (TIFFReadDirectory(t));
  TIFFClose(t);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  fs::path work;
  bool printer = true;
  std::string only;  // one output: PDF, TIFF or printer
  bool make_only = false;
  std::string kind_only;  // one kind of job: tiff or pcl
  std::string engine_path;  // another build's engine
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (a == "--no-printer") {
      printer = false;
    } else if (a == "--make") {
      make_only = true;
    } else if (a == "--engine" && i + 1 < argc) {
      engine_path = argv[++i];
    } else if (a == "--kind" && i + 1 < argc) {
      kind_only = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (std::atoi(a.c_str()) > 0) {
      counts.push_back(std::atoi(a.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: bench_page_memory [--work DIR] [--no-printer] [--only PDF|TIFF|printer] [--kind tiff|pcl] "
                   "[--engine PATH] [--make] [pages...]\n");
      return 2;
    }
  }
  if (counts.empty()) counts = {8, 64, 512};
  if (!only.empty() && only != "printer") printer = false;

  test::TempDir dir;
  for (const char* sub : {"home/.config/tessara", "tmp", "cwd"}) fs::create_directories(dir / sub);
  const fs::path cwd = dir / "cwd";
  if (work.empty()) work = cwd;
  fs::create_directories(work);
  work = fs::absolute(work);

  std::unique_ptr<test::CaptureListener> listener;
  std::unique_ptr<test::CupsServer> cups;
  if (printer) {
    if (std::string why = test::CupsServer::unavailable_reason(); !why.empty()) {
      std::fprintf(stderr, "no private cupsd (%s): the printer column is left out\n", why.c_str());
      printer = false;
    } else {
      listener = std::make_unique<test::CaptureListener>();
      cups = std::make_unique<test::CupsServer>();
      if (!cups->start() || !cups->add_capture_queue("Bench", *listener)) {
        std::fprintf(stderr, "cupsd: %s\n", cups->error().c_str());
        return 1;
      }
    }
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 || v.rfind("PRINTER=", 0) == 0 ||
        v.rfind("LPDEST=", 0) == 0 || v.rfind("HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
        v.rfind("TMPDIR=", 0) == 0 || v.rfind("CUPS_SERVER=", 0) == 0)
      continue;
    env.push_back(v);
  }
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "home/.config").string());
  env.push_back("TMPDIR=" + (dir / "tmp").string());
  if (cups) env.push_back("CUPS_SERVER=" + cups->server());

  const std::string engine = engine_path.empty() ? test::tessara_exe().string() : fs::absolute(engine_path).string();
  struct kind {
    const char* label;
    std::string (*file)(int);
  };
  const kind kinds[] = {
      {"grey TIFF", [](int n) { return "grey" + std::to_string(n) + ".tif"; }},
      {"PCL raster", [](int n) { return "raster" + std::to_string(n) + ".pcl"; }},
  };
  std::vector<std::string> outputs = {"PDF", "TIFF"};
  if (printer) outputs.push_back("printer");
  if (!only.empty()) std::erase_if(outputs, [&](const std::string& o) { return o != only; });

  // peaks[kind][output][count]
  std::map<std::string, std::map<std::string, std::map<int, long>>> peaks;
  bool failed = false;
  size_t printed_jobs = 0;
  for (const kind& k : kinds) {
    if (!kind_only.empty() && (kind_only == "tiff") != k.file(1).ends_with(".tif")) continue;
    for (int n : counts) {
      const std::string file = k.file(n);
      const fs::path job = work / file;
      if (!fs::exists(job)) {
        std::fprintf(stderr, "making %s ...\n", file.c_str());
        const bool made = file.ends_with(".tif") ? make_grey_tiff(job, n)
                                                 : make_pcl_raster(work, "raster" + std::to_string(n), n);
        if (!made) {
          std::fprintf(stderr, "could not make %s\n", file.c_str());
          return 1;
        }
      }
      if (make_only) continue;
      for (const std::string& out : outputs) {
        std::vector<std::string> args = {engine, "-q"};
        if (out == "PDF") args.push_back("/FPDF://./out.pdf");
        // Deflated: 512 uncompressed A4 pages pass the 4 GB a TIFF file can hold.
        if (out == "TIFF") args.push_back("/FTIF://./out.tif?compression=zlib");
        if (out == "printer") {
          // PCL is drawn for the queue (without the switch it goes raw).
          if (file.ends_with(".pcl")) args.push_back("/TRANSLATEPCL");
          args.push_back("-pBench");
        }
        args.push_back(job.string());
        const auto f = run_child(args, cwd, env);
        int got = -1;
        if (out == "PDF") got = pdf_pages(cwd / "out.pdf");
        if (out == "TIFF") got = tiff_pages(cwd / "out.tif");
        if (out == "printer" && f.status == 0) {
          // The queue's job is the printer's PDF: its pages are counted.
          auto jobs = listener->wait_for(++printed_jobs, std::chrono::seconds(300));
          if (jobs.size() >= printed_jobs) {
            test::write_file(cwd / "printed.pdf", jobs.back());
            got = pdf_pages(cwd / "printed.pdf");
          }
        }
        std::error_code ec;
        for (const char* leftover : {"out.pdf", "out.tif", "printed.pdf"}) fs::remove(cwd / leftover, ec);
        std::printf("%-10s %4d pages to %-7s peak %8.1f MB  %6.1f s  (exit %d, %d pages out)\n", k.label, n,
                    out.c_str(), double(f.peak_kib) / 1024, f.seconds, f.status, got);
        std::fflush(stdout);
        if (f.status != 0 || got != n) failed = true;
        peaks[k.label][out][n] = f.peak_kib;
      }
    }
  }

  if (make_only) return 0;
  bool over = false;
  std::printf("\npeak ratios to %d pages (goal: at most 1.5)\n", counts.front());
  for (const kind& k : kinds)
    for (const std::string& out : outputs) {
      if (!peaks[k.label].contains(out)) continue;
      const auto& row = peaks[k.label][out];
      std::printf("%-10s to %-7s", k.label, out.c_str());
      const long base = row.at(counts.front());
      for (size_t i = 1; i < counts.size(); ++i) {
        const double ratio = base > 0 ? double(row.at(counts[i])) / double(base) : 0;
        std::printf("  %d/%d %.2f", counts[i], counts.front(), ratio);
        if (ratio > 1.5) over = true;
      }
      std::printf("\n");
    }
  if (failed) std::printf("a run failed or lost pages\n");
  return failed ? 1 : over ? 3 : 0;
}

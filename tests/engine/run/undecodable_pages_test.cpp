// A picture page this build cannot decode (a TIFF coded with JPEG 2000), or
// whose data its decoder finds damaged, fails its job on every output and
// from every entry: the run ends with the failure code and the reason in
// its log, the input stays under -d, no output file is written, and
// nothing reaches a queue or the fax client.  Each damaged picture's
// undamaged twin prints on the same road.  Inside markup such a picture is
// left out as a missing one is.
// The pictures are made by ImageMagick and libtiff's tools and damaged by a
// small edit.  A TIFF larger than any one page is read a page at a time:
// every page prints, in the memory two pages take.
// Test time-out: 900 seconds
// Each test runs in its own sandbox: its own engine, services and servers;
// nothing of a test stays in this process for the next.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/support/background_process.h"
#include "tests/support/cups_suite.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int jobs_held() {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
  cupsFreeJobs(n, jobs);
  return n < 0 ? 0 : n;
}

int tiff_pages(const fs::path& tif) {
  const std::string info = run_process({"tiffinfo", tif.string()}).out;
  int pages = 0;
  for (size_t at = info.find("TIFF Directory"); at != std::string::npos; at = info.find("TIFF Directory", at + 1)) ++pages;
  return pages;
}

std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint32_t(std::uint8_t(s.at(at + std::size_t(i)))) << (8 * i);
  return v;
}

// A little-endian TIFF with the SHORT field `tag` of directory `page` set
// to `value`; "" when the field is not there.
std::string with_field(std::string tif, int page, std::uint16_t tag, std::uint16_t value) {
  if (!tif.starts_with(std::string("II*\0", 4))) return "";
  std::uint32_t ifd = le(tif, 4, 4);
  for (int p = 0; ifd != 0; ++p) {
    const std::uint32_t n = le(tif, ifd, 2);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t at = ifd + 2 + 12 * std::size_t(i);
      if (p == page && le(tif, at, 2) == tag && le(tif, at + 2, 2) == 3) {
        tif[at + 8] = char(value & 0xFF);
        tif[at + 9] = char(value >> 8);
        return tif;
      }
    }
    ifd = le(tif, ifd + 2 + 12 * std::size_t(n), 4);
  }
  return "";
}

// A little-endian TIFF whose first page's one strip is said to hold half
// its bytes: the decoder's data run out half-way down the page.
std::string cut_short(std::string tif) {
  if (!tif.starts_with(std::string("II*\0", 4))) return "";
  const std::uint32_t ifd = le(tif, 4, 4), n = le(tif, ifd, 2);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t at = ifd + 2 + 12 * std::size_t(i);
    const int bytes = le(tif, at + 2, 2) == 4 ? 4 : 2;
    if (le(tif, at, 2) != 279 || le(tif, at + 4, 4) != 1) continue;
    const std::uint32_t half = le(tif, at + 8, bytes) / 2;
    for (int b = 0; b < bytes; ++b) tif[at + 8 + std::size_t(b)] = char(half >> (8 * b));
    return tif;
  }
  return "";
}

// The bytes of `data` from `at` on, `n` of them, flipped in some bits.
std::string garbled(std::string data, std::size_t at, std::size_t n) {
  for (std::size_t i = at; i < at + n && i < data.size(); ++i) data[i] = char(data[i] ^ 0xA5);
  return data;
}

class UndecodablePages : public EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"ztq"}, "ztq"); }
  void SetUp() override {
    EngineOnCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* program : {"convert", "tiffcp", "tiffinfo"})
      if (!have_program(program)) GTEST_SKIP() << program << " is not installed";
    write_file(dir_ / "home/.config/tessara/tessara.ini",
               "[General]\nlogging=1\nlogname=" + (dir_ / "engine.log").string() + "\n");
    // A fax client that keeps a copy of every file it is given.
    fs::create_directories(dir_ / "bin");
    write_file(dir_ / "bin/sendfax", "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in /*) [ -f \"$a\" ] && cp \"$a\" \"" +
                                         faxed().string() + "/\";; esac; done\nexit 0\n");
    fs::permissions(dir_ / "bin/sendfax", fs::perms::owner_all);
    opts_.env["PATH"] = (dir_ / "bin").string() + ":/usr/bin:/bin";
    opts_.timeout_ms = 120000;
    fs::create_directories(faxed());
  }
  fs::path cwd() const { return dir_ / "cwd"; }
  fs::path faxed() const { return dir_ / "faxed"; }
  std::string log() const { return fs::exists(dir_ / "engine.log") ? read_file(dir_ / "engine.log") : std::string(); }
  // Runs a tool in the working folder; a tool that fails fails the test.
  void tool(const std::vector<std::string>& argv) {
    ProcessOptions o;
    o.cwd = cwd();
    o.timeout_ms = 120000;
    const ProcessResult r = run_process(argv, o);
    ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  }
  // What libtiff's own tool says of a file's data: its errors, warnings
  // left out.
  std::string libtiff_errors(const std::string& data) {
    write_file(cwd() / "judged.tif", data);
    const ProcessResult r = run_process({"tiffinfo", "-D", (cwd() / "judged.tif").string()});
    std::string errors;
    std::size_t from = 0;
    for (std::size_t end; (end = r.err.find('\n', from)) != std::string::npos; from = end + 1) {
      const std::string line = r.err.substr(from, end - from);
      if (!has(line, "Warning")) errors += line + "\n";
    }
    return errors;
  }

  // A picture whose page fails, its undamaged twin, and a piece of the
  // reason the log must give.
  struct Row {
    std::string name, file, bad, good, reason;
  };
  std::vector<Row> rows() {
    std::vector<Row> out;
    tool({"convert", "-size", "640x480", "gradient:red-blue", "-fill", "yellow", "-draw", "line 0,0 640,480", "-depth",
          "8", "-compress", "none", "plain.tif"});
    tool({"convert", "-size", "640x480", "gradient:red-blue", "-fill", "yellow", "-draw", "line 0,0 640,480", "-depth",
          "8", "-compress", "lzw", "-define", "tiff:rows-per-strip=16", "lzw.tif"});
    tool({"convert", "-size", "1728x2200", "xc:white", "-fill", "black", "-draw", "rectangle 100,100 1600,300",
          "-pointsize", "60", "-draw", "text 100,600 'A fax page'", "-monochrome", "-compress", "group4", "fax.tif"});
    tool({"tiffcp", "plain.tif", "plain.tif", "two.tif"});
    tool({"convert", "-size", "640x480", "gradient:red-blue", "-fill", "yellow", "-draw", "line 0,0 640,480", "-colors",
          "200", "plain.gif"});
    tool({"convert", "-size", "640x480", "gradient:red-blue", "-fill", "yellow", "-draw", "line 0,0 640,480",
          "plain.png"});
    tool({"convert", "-size", "640x480", "gradient:red-blue", "-fill", "yellow", "-draw", "line 0,0 640,480",
          "plain.jpg"});
    const std::string jpeg = read_file(cwd() / "plain.jpg");
    // The JPEG's headers and its scan's header, then its end: no coded data.
    std::string headers;
    if (const std::size_t scan = jpeg.find("\xFF\xDA"); scan != std::string::npos && scan + 4 < jpeg.size()) {
      const std::size_t length = std::size_t(std::uint8_t(jpeg[scan + 2])) << 8 | std::uint8_t(jpeg[scan + 3]);
      headers = jpeg.substr(0, scan + 2 + length) + "\xFF\xD9";
    }
    const std::string plain = read_file(cwd() / "plain.tif"), lzw = read_file(cwd() / "lzw.tif"),
                      fax = read_file(cwd() / "fax.tif"), two = read_file(cwd() / "two.tif"),
                      gif = read_file(cwd() / "plain.gif"), png = read_file(cwd() / "plain.png");
    out.push_back({"a TIFF page coded with JPEG 2000", "in.tif", with_field(plain, 0, 259, 34712), plain, "34712"});
    out.push_back({"a TIFF whose second page is coded with JPEG 2000", "in.tif", with_field(two, 1, 259, 34712), two,
                   "34712"});
    // ImageMagick writes the directory after the strips: the middle of the
    // file is in a strip.
    out.push_back({"a TIFF with a garbled LZW strip", "in.tif", garbled(lzw, lzw.size() / 2, 64), lzw, "decode"});
    // A single Group 4 strip, which a PDF and a fax TIFF take undecoded.
    out.push_back({"a garbled Group 4 page", "in.tif", garbled(fax, fax.size() / 2, 16), fax, "decode"});
    // libtiff only warns of it, and makes the rest of the page blank.
    out.push_back({"a Group 4 page whose data end half-way", "in.tif", cut_short(fax), fax, "Premature EOF"});
    // The other readers, by what the same kind of damage makes of them.
    out.push_back({"a GIF with garbled codes", "in.gif", garbled(gif, gif.size() / 2, 64), gif, "GIF"});
    out.push_back({"a PNG with garbled data", "in.png", garbled(png, png.size() / 2, 64), png, "PNG"});
    // An end code before any pixel: no row to print.
    out.push_back({"a GIF whose data end at once", "in.gif",
                   std::string("GIF89a\x90\x01\x2c\x01\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00\x90\x01\x2c"
                               "\x01\x00\x02\x01\x2c\x00;",
                               34),
                   gif, "GIF"});
    // Whole as far as its markers go, which a PDF would take as it is.
    out.push_back({"a JPEG without coded data", "in.jpg", headers, jpeg, "no row"});
    for (const Row& row : out) {
      EXPECT_FALSE(row.bad.empty()) << row.name << ": the picture was not made";
      // The damage is damage to libtiff too.
      if (row.file == "in.tif" && row.reason == "decode") {
        EXPECT_NE(libtiff_errors(row.bad), "") << row.name;
      }
    }
    return out;
  }
};

// Every output from the command, a "!" line and the library: the damaged
// picture fails and keeps its input; its twin prints.
TEST_F(UndecodablePages, AnUndecodablePageFailsItsJobOnEveryOutputFromEveryEntry) {
  if (!have_program("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  enum Kind { pdf, tiff, emf, printer_file, queue, fax };
  struct Output {
    const char* name;
    Kind kind;
    std::vector<std::string> args;
    const char* target;  // a "!" line's and the library's output
  };
  const Output outputs[] = {
      {"PDF", pdf, {"/FPDF://./o/x.pdf"}, "PDF://./o/x.pdf"},
      {"TIFF", tiff, {"/FTIF://./o/x.tif"}, "TIF://./o/x.tif"},
      {"Group 4 TIFF", tiff, {"/FTIF://./o/x.tif?compression=group4"}, "TIF://./o/x.tif?compression=group4"},
      {"EMF", emf, {"/FEMF://./o/x.emf"}, "EMF://./o/x.emf"},
      {"printer to file", printer_file, {"-pztq", "-f./o/x.prn"}, ""},
      {"queue", queue, {"-pztq"}, ""},
      {"fax", fax, {"-fFAX32://5550000"}, "FAX32://5550000"},
  };
  enum Entry { command, bang_line, library };
  write_file(cwd() / "host.py",
             "import ctypes, sys\n"
             "lib = ctypes.CDLL(sys.argv[1])\n"
             "out = sys.argv[3].encode()\n"
             "lib.zt_set_output(out, len(out))\n"
             "name = sys.argv[2].encode()\n"
             "print('answer', lib.zt_print_file(name, len(name), 0), flush=True)\n");
  int failed = 0, printed = 0;
  for (const Row& row : rows()) {
    for (const Output& out : outputs) {
      for (const Entry entry : {command, bang_line, library}) {
        if (entry != command && !*out.target) continue;
        for (const bool damaged : {true, false}) {
          SCOPED_TRACE(row.name + (damaged ? "" : ", undamaged") + " to " + out.name +
                       (entry == command ? " by the command" : entry == bang_line ? " after a \"!\" line" : " by the library"));
          fs::remove_all(cwd() / "o");
          fs::create_directories(cwd() / "o");
          fs::remove_all(faxed());
          fs::create_directories(faxed());
          fs::remove(dir_ / "engine.log");
          // A "!" line's job is text whose subjob's body is the picture.
          const std::string input = entry == bang_line ? "bang.txt" : row.file;
          const std::string data =
              (entry == bang_line ? "!PRINT /F" + std::string(out.target) + "\n" : std::string()) + (damaged ? row.bad : row.good);
          write_file(cwd() / input, data);
          const int jobs_before = jobs_held();
          if (entry == library) {
            const ProcessResult r = run_process({"/usr/bin/python3", "host.py", ZTDLL_LIBRARY, input, out.target}, [&] {
              ProcessOptions o = opts_;
              o.cwd = cwd();
              return o;
            }());
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            EXPECT_TRUE(has(r.out, damaged ? "answer 0" : "answer 1")) << r.out << log();
          } else {
            std::vector<std::string> args{"-q", "-d"};
            if (entry == command) args.insert(args.end(), out.args.begin(), out.args.end());
            args.push_back(input);
            const ProcessResult r = run_tessara(args, opts_);
            // A "!" line's subjob that fails ends the run with its own code.
            EXPECT_EQ(r.exit_code, damaged ? entry == command ? 4 : 26 : 0) << r.err << log();
            EXPECT_EQ(fs::exists(cwd() / input), damaged) << "-d and the job's outcome";
            // The library says why only in its debug lines.
            if (damaged) {
              EXPECT_TRUE(has(log(), "Failed to print file") && has(log(), row.reason)) << log();
            }
          }
          if (damaged) {
            ++failed;
            EXPECT_FALSE(has(log(), "Graphics file printed")) << log();
            EXPECT_EQ(jobs_held(), jobs_before) << "a failed job reached the print server";
            EXPECT_TRUE(fs::is_empty(faxed())) << "a failed job was faxed";
            EXPECT_TRUE(fs::is_empty(cwd() / "o")) << "a failed job wrote its output";
            continue;
          }
          ++printed;
          const int pages = row.name.find("second page") != std::string::npos ? 2 : 1;
          switch (out.kind) {
            case pdf: EXPECT_EQ(pdf::page_count(cwd() / "o/x.pdf"), pages); break;
            case tiff: EXPECT_EQ(tiff_pages(cwd() / "o/x.tif"), pages); break;
            case emf: EXPECT_FALSE(fs::is_empty(cwd() / "o")); break;
            case printer_file: EXPECT_GT(fs::file_size(cwd() / "o/x.prn"), 0u); break;
            case queue: EXPECT_EQ(jobs_held(), jobs_before + 1); break;
            case fax: EXPECT_FALSE(fs::is_empty(faxed())); break;
          }
        }
      }
    }
  }
  EXPECT_GT(failed, 90);
  EXPECT_EQ(printed, failed);
}

// Inside markup a picture is part of a page: one that does not decode is
// left out as a missing one is, and the page's words print; its twin is
// drawn.  Never a black box where the picture was.
TEST_F(UndecodablePages, AMarkupPictureThatDoesNotDecodeIsLeftOutAsAMissingOneIs) {
  for (const char* program : {"pdfimages", "pdftotext"})
    if (!have_program(program)) GTEST_SKIP() << program << " is not installed";
  for (const Row& row : rows()) {
    for (const bool damaged : {true, false}) {
      SCOPED_TRACE(row.name + (damaged ? "" : ", undamaged"));
      write_file(cwd() / row.file, damaged ? row.bad : row.good);
      write_file(cwd() / "page.ztml", "<ZTML><BODY>Before the picture<BR><IMG SRC=\"" + row.file +
                                          "\" WIDTH=\"2in\"><BR>After the picture</BODY></ZTML>");
      fs::remove(cwd() / "x.pdf");
      const ProcessResult r = run_tessara({"-q", "/FPDF://./x.pdf", "page.ztml"}, opts_);
      ASSERT_EQ(r.exit_code, 0) << r.err << log();
      const std::string words = run_process({"pdftotext", (cwd() / "x.pdf").string(), "-"}).out;
      EXPECT_TRUE(has(words, "Before the picture") && has(words, "After the picture")) << words;
      const std::string images = run_process({"pdfimages", "-list", (cwd() / "x.pdf").string()}).out;
      const auto lines = std::count(images.begin(), images.end(), '\n');
      EXPECT_EQ(lines - 2, damaged ? 0 : 1) << images;
    }
  }
}

// A well-formed TIFF of 10,001 pages prints every page, into a PDF (which
// takes its Group 4 pages undecoded) and a TIFF; how many pages a job may
// have is the job's own limit, which stops it with that reason.
TEST_F(UndecodablePages, EveryPageOfALongTiffPrintsUpToTheJobsPageLimit) {
  if (!have_program("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  tool({"convert", "-size", "64x64", "xc:white", "-monochrome", "-compress", "Group4", "one.tif"});
  std::vector<std::string> join = {"tiffcp"};
  join.insert(join.end(), 10001, "one.tif");
  join.push_back("many.tif");
  tool(join);
  for (const bool limited : {false, true}) {
    if (limited) {
      write_file(dir_ / "home/.config/tessara/tessara.ini",
                 "[General]\nlogging=1\nmaxpages=20\nlogname=" + (dir_ / "engine.log").string() + "\n");
    }
    for (const char* target : {"/FPDF://./o/x.pdf", "/FTIF://./o/x.tif"}) {
      SCOPED_TRACE(std::string(target) + (limited ? " with a limit of 20 pages" : ""));
      fs::remove_all(cwd() / "o");
      fs::create_directories(cwd() / "o");
      fs::remove(dir_ / "engine.log");
      const ProcessResult r = run_tessara({"-q", target, "many.tif"}, opts_);
      if (limited) {
        EXPECT_EQ(r.exit_code, 4) << r.err << log();
        EXPECT_TRUE(has(log(), "more than 20 pages")) << log();
        EXPECT_FALSE(has(log(), "directory chain")) << log();
        EXPECT_TRUE(fs::is_empty(cwd() / "o")) << "a failed job wrote its output";
        continue;
      }
      ASSERT_EQ(r.exit_code, 0) << r.err << log();
      if (has(target, "pdf")) {
        EXPECT_EQ(pdf::page_count(cwd() / "o/x.pdf"), 10001);
      } else {
        EXPECT_EQ(tiff_pages(cwd() / "o/x.tif"), 10001);
      }
    }
  }
}

// Eleven uncompressed A4 colour pages at 300 dpi, some 290 MB: every page
// reaches the PDF, by name and from standard input, and the run takes no
// more memory than it does for two.
TEST_F(UndecodablePages, ATiffLargerThanAnyPageIsReadAPageAtATimeInFlatMemory) {
  if (!have_program("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  tool({"convert", "-size", "2480x3508", "gradient:red-blue", "-fill", "yellow", "-draw", "line 0,0 2480,3508",
        "-alpha", "off", "-depth", "8", "-compress", "none", "page.tif"});
  std::vector<std::string> two = {"tiffcp", "page.tif", "page.tif", "two.tif"}, eleven = {"tiffcp"};
  for (int i = 0; i < 11; ++i) eleven.push_back("page.tif");
  eleven.push_back("eleven.tif");
  tool(two);
  tool(eleven);
  fs::remove(cwd() / "page.tif");
  ASSERT_GT(fs::file_size(cwd() / "eleven.tif"), std::uintmax_t{270} << 20);
  long two_pages = 0;
  // The file by name, and as standard input, which is gathered into a file
  // of the run's own as it comes.
  for (const char* input : {"two.tif", "eleven.tif", "-"}) {
    SCOPED_TRACE(input);
    fs::remove_all(cwd() / "o");
    fs::create_directories(cwd() / "o");
    const ProcessResult r =
        *input == '-' ? run_process({"/bin/sh", "-c", "exec \"$0\" -q /FPDF://./o/x.pdf - < eleven.tif", tessara_exe().string()},
                                    opts_)
                      : run_tessara({"-q", "/FPDF://./o/x.pdf", input}, opts_);
    ASSERT_EQ(r.exit_code, 0) << r.err << log();
    EXPECT_EQ(pdf::page_count(cwd() / "o/x.pdf"), input == std::string("two.tif") ? 2 : 11);
    if (input == std::string("two.tif")) {
      two_pages = r.peak_rss_kib;
      continue;
    }
    // A page is some 26 MB decoded: a run that held the pages would take
    // some 230 MB more for eleven.
    EXPECT_LT(r.peak_rss_kib, two_pages + 40 * 1024) << "two pages took " << two_pages << " KiB, eleven " << r.peak_rss_kib << " KiB";
  }
  fs::remove(cwd() / "eleven.tif");
}

}  // namespace
}  // namespace tessara::test

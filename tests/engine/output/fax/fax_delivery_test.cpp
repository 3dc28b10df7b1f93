// Fax delivery through the real engine with a recording sendfax (and
// sendmail) first on PATH: what reaches the fax client, in what form the
// pages go, the mail-to-fax gateway, the failures, the "!" commands and the
// compose dialog under a virtual display.
#include <sys/stat.h>
#include <tiffio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <thread>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace tessara::test {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

// One recorded sendfax call: its arguments and copies of the files it got.
struct FaxCall {
  std::vector<std::string> args;
  fs::path folder;
  // The files: the arguments after the last recipient.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    std::size_t first = 0;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-d") first = i + 2;
    for (std::size_t i = first; i < args.size(); ++i) out.push_back(folder / fs::path(args[i]).filename());
    return out;
  }
  bool has_pair(const std::string& option, const std::string& value) const {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == option && args[i + 1] == value) return true;
    return false;
  }
};

// What tiffinfo says of each page of a TIFF file.
struct TiffPage {
  int width = 0, length = 0;
  std::string resolution, compression;
};

std::vector<TiffPage> tiff_pages(const fs::path& file) {
  std::vector<TiffPage> pages;
  const auto r = run_process({"tiffinfo", file.string()});
  static const std::regex size(R"(Image Width: (\d+) Image Length: (\d+))");
  for (const std::string& line : lines_of(r.out)) {
    std::smatch m;
    if (has(line, "TIFF Directory at")) pages.emplace_back();
    if (pages.empty()) continue;
    if (std::regex_search(line, m, size)) {
      pages.back().width = std::stoi(m[1]);
      pages.back().length = std::stoi(m[2]);
    }
    if (auto at = line.find("Resolution: "); at != std::string::npos) pages.back().resolution = line.substr(at + 12);
    if (auto at = line.find("Compression Scheme: "); at != std::string::npos) pages.back().compression = line.substr(at + 20);
  }
  return pages;
}

void expect_fax_form(const std::vector<TiffPage>& pages) {
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    EXPECT_EQ(pages[i].width, 1728);
    EXPECT_TRUE(has(pages[i].resolution, "204, 196")) << pages[i].resolution;
    EXPECT_TRUE(has(pages[i].compression, "CCITT Group")) << pages[i].compression;
  }
}

// A text of `pages` pages, each naming its number.
std::string pages_text(int pages) {
  std::string text;
  for (int i = 1; i <= pages; ++i) text += (i > 1 ? "\f" : "") + std::string("Page ") + std::to_string(i) + " of the report\r\n";
  return text;
}

class FaxDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
    sb_.write_settings("[General]\nlogging=1\nlogname=" + (sb_.work() / "engine.log").string() + "\ndebug=1\n");
    write_file(sb_.work() / "report.txt", pages_text(2));
    fs::create_directories(bin());
    // The recording fax client: each call gets a folder with its arguments
    // (one a line) and copies of the files it was given.
    write_file(bin() / "sendfax",
               "#!/bin/sh\nd=\"" + bin().string() +
                   "\"\nn=$(cat \"$d/count\" 2>/dev/null || echo 0)\necho $((n+1)) > \"$d/count\"\n"
                   "mkdir -p \"$d/call$n\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/call$n/args\"\n"
                   "  case \"$a\" in /*) [ -f \"$a\" ] && cp \"$a\" \"$d/call$n/\";; esac\ndone\n"
                   "exit ${FAKE_SENDFAX_EXIT:-0}\n");
    ::chmod((bin() / "sendfax").c_str(), 0755);
  }
  fs::path bin() const { return sb_.work() / "bin"; }
  fs::path temp() const { return sb_.root() / "tmp"; }
  void write_profile(const std::string& fax_items) {
    write_file(sb_.work() / "fax.profile", "[Profile]\ntype=4\n[Fax]\n" + fax_items);
  }
  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ProcessOptions o = sb_.options();
    o.env["PATH"] = bin().string() + ":/usr/bin:/bin";
    for (auto& [k, v] : env) o.env[k] = v;
    args.insert(args.begin(), tessara_exe().string());
    return run_process(args, o);
  }
  std::vector<FaxCall> calls() const {
    std::vector<FaxCall> out;
    for (int i = 0;; ++i) {
      const fs::path folder = bin() / ("call" + std::to_string(i));
      if (!fs::exists(folder)) break;
      out.push_back({lines_of(read_file(folder / "args")), folder});
    }
    return out;
  }
  void forget_calls() {
    for (const auto& c : calls()) fs::remove_all(c.folder);
    fs::remove(bin() / "count");
  }
  // Files the engine left in its temporary folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(temp(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) out.push_back(it->path().filename().string());
    return out;
  }
  std::string log(const ProcessResult& r) const { return r.out + r.err + read_file(sb_.work() / "engine.log"); }
  // A fax page file as a FAX32 job sends it (the recorded copy).
  fs::path make_fax_tiff(const std::string& name, int pages) {
    write_file(sb_.work() / "source.txt", pages_text(pages));
    auto r = run({"-q", "-fFAX32://5550000", "source.txt"});
    EXPECT_EQ(r.exit_code, 0) << log(r);
    auto c = calls();
    EXPECT_EQ(c.size(), 1u);
    if (c.empty() || c[0].files().empty()) return {};
    fs::copy_file(c[0].files()[0], sb_.work() / name, fs::copy_options::overwrite_existing);
    forget_calls();
    fs::remove(sb_.work() / "source.txt");
    return sb_.work() / name;
  }
  EngineSandbox sb_;
};

TEST_F(FaxDelivery, AFax32ProfileSendsTheInputsAsOneFaxTiff) {
  ASSERT_FALSE(make_fax_tiff("b.tif", 3).empty());
  // A TIFF that is no fax file (300 x 300 dpi) is made into fax pages.
  const auto other = run({"-q", "/FTIF://./c.tif?density=300", "report.txt"});
  ASSERT_EQ(other.exit_code, 0) << log(other);
  write_profile("type=Fax32\nto=5551234\nname=Sales\n");
  auto r = run({"-q", "-profile=./fax.profile", "report.txt", "b.tif", "c.tif"});
  ASSERT_EQ(r.exit_code, 0) << log(r);
  auto c = calls();
  ASSERT_EQ(c.size(), 1u) << log(r);
  EXPECT_TRUE(c[0].has_pair("-d", "Sales@5551234")) << read_file(c[0].folder / "args");
  EXPECT_TRUE(has(read_file(c[0].folder / "args"), "-n\n")) << "no cover page";
  ASSERT_EQ(c[0].files().size(), 1u);
  const auto pages = tiff_pages(c[0].files()[0]);
  ASSERT_EQ(pages.size(), 7u) << "two pages of the text, three of the fax file, two of the other TIFF";
  expect_fax_form(pages);
  // The fax file's pages went in as they were: the merged file holds them.
  const std::string merged = read_file(c[0].files()[0]), fax = read_file(sb_.work() / "b.tif");
  EXPECT_NE(merged.find(fax.substr(8, 200)), std::string::npos);
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  EXPECT_FALSE(fs::exists(sb_.work() / "report.tif"));
}

// A file named twice, as the input and by another name for it (its full
// name, a link to it, a path through a linked folder), is faxed once.
TEST_F(FaxDelivery, AFaxProfileSendsAFileNamedTwiceOnce) {
  write_profile("type=Fax32\nto=5551234\n");
  fs::create_symlink("report.txt", sb_.work() / "link.txt");
  fs::create_directory_symlink(sb_.work(), sb_.work() / "folder");
  for (const std::string& also : {(sb_.work() / "report.txt").string(), std::string("link.txt"),
                                  (sb_.work() / "folder" / "report.txt").string()}) {
    SCOPED_TRACE(also);
    forget_calls();
    auto r = run({"-q", "-profile=./fax.profile", "/A" + also, "report.txt"});
    ASSERT_EQ(r.exit_code, 0) << log(r);
    auto c = calls();
    ASSERT_EQ(c.size(), 1u) << log(r);
    ASSERT_EQ(c[0].files().size(), 1u);
    EXPECT_EQ(tiff_pages(c[0].files()[0]).size(), 2u) << "the two pages of the text, once";
  }
}

TEST_F(FaxDelivery, TheFax32TargetTakesItsOptionsAsSingleArguments) {
  write_file(sb_.work() / "five.txt", pages_text(5));
  fs::create_directories(sb_.config_dir());
  write_file(sb_.config_dir() / "urgent.ps", "%!PS cover template\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> pairs;
    int pages;
    const char* in_log;
  } cases[] = {
      {{"-fFAX32://5551234?to=Front Desk?subject=Invoice", "report.txt"},
       {{"-d", "Front Desk@5551234"}, {"-r", "Invoice"}},
       2,
       "Fax sent to 5551234"},
      {{"-firstpage=2", "-fFAX32://5551234?coverpage=urgent.ps?note=Call me|back", "five.txt"},
       {{"-d", "5551234"}, {"-C", (sb_.config_dir() / "urgent.ps").string()}, {"-c", "Call me\nback"}},
       4,
       "Printed pages 2 through 5"},
      // A note that names a text file is sent as the file's text.
      {{"-fFAX32://5551234?note=" + (sb_.work() / "notes.txt").string(), "report.txt"},
       {{"-c", "From the notes file"}},
       2,
       "Fax sent to 5551234"},
  };
  write_file(sb_.work() / "notes.txt", "From the notes file");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    forget_calls();
    std::vector<std::string> args{"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << log(r);
    auto calls_made = calls();
    ASSERT_EQ(calls_made.size(), 1u) << log(r);
    const std::string recorded = read_file(calls_made[0].folder / "args");
    for (const auto& [option, value] : c.pairs) {
      // The recording puts one argument a line: a note's line break shows as two.
      if (value.find('\n') != std::string::npos) {
        EXPECT_TRUE(has(recorded, option + "\n" + value + "\n")) << recorded;
      } else {
        EXPECT_TRUE(calls_made[0].has_pair(option, value)) << recorded;
      }
    }
    ASSERT_EQ(calls_made[0].files().size(), 1u);
    const auto pages = tiff_pages(calls_made[0].files()[0]);
    EXPECT_EQ(int(pages.size()), c.pages);
    expect_fax_form(pages);
    EXPECT_TRUE(has(log(r), c.in_log)) << log(r);
    EXPECT_FALSE(has(log(r), " through 6")) << log(r);
    EXPECT_TRUE(leftovers().empty());
  }
  // Past the end of the job the log says so.
  auto past = run({"-q", "-firstpage=9", "-fFAX32://5551234?coverpage=urgent.ps", "five.txt"});
  EXPECT_TRUE(has(log(past), "Can't start on page 9; job contains 5 pages")) << log(past);
}

TEST_F(FaxDelivery, SingleFaxesGoOnePerFileAndNumber) {
  ASSERT_FALSE(make_fax_tiff("b.tif", 1).empty());
  write_profile("type=Fax32\nto=5551234|5555678\nfaxserveratt=singlefaxes\n");
  auto r = run({"-q", "-profile=./fax.profile", "report.txt", "b.tif"});
  ASSERT_EQ(r.exit_code, 0) << log(r);
  auto c = calls();
  ASSERT_EQ(c.size(), 4u) << log(r);
  const char* numbers[] = {"5551234", "5551234", "5555678", "5555678"};
  for (std::size_t i = 0; i < c.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(c[i].has_pair("-d", numbers[i])) << read_file(c[i].folder / "args");
    ASSERT_EQ(c[i].files().size(), 1u);
    const auto pages = tiff_pages(c[i].files()[0]);
    EXPECT_EQ(pages.size(), i % 2 == 0 ? 2u : 1u) << "the text's pages, then the fax file";
    expect_fax_form(pages);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FaxDelivery, FailuresEndWithExitCodeSixAndLeaveNoPages) {
  struct Case {
    const char* what;
    std::string items;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
    const char* in_log;
  } cases[] = {
      {"WinFax", "type=WINFAXPRO\nto=5551234\n", {"report.txt"}, {}, 6, "Could not start WinFax, not properly installed"},
      {"lower-case method", "type=fax32\nto=5551234\n", {"report.txt"}, {}, 0, "Job complete"},
      {"unknown method", "type=GROUPFAX\nto=5551234\n", {"report.txt"}, {}, 6, "Unknown fax type: GROUPFAX"},
      {"sendfax fails", "type=Fax32\nto=5551234\n", {"report.txt"}, {{"FAKE_SENDFAX_EXIT", "1"}}, 6,
       "sendfax ended with exit code 1"},
      {"sendfax fails, two inputs", "type=Fax32\nto=5551234\n", {"report.txt", "report2.txt"},
       {{"FAKE_SENDFAX_EXIT", "1"}}, 6, "Fax32 send failed"},
      {"no sendfax", "type=Fax32\nto=5551234\n", {"report.txt", "report2.txt"},
       {{"PATH", (sb_.work() / "nothing").string()}}, 6, "sendfax is not installed"},
      {"line break in the name", "type=Fax32\nto=5551234\n", {"-TSales\r\n-h evil.example.test", "report.txt"}, {}, 6,
       "a recipient holds a line break"},
  };
  write_file(sb_.work() / "report2.txt", "second\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forget_calls();
    write_profile(c.items);
    std::vector<std::string> args{"-q", "-profile=./fax.profile"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args, c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << log(r);
    EXPECT_TRUE(has(log(r), c.in_log)) << log(r);
    if (c.exit_code == 0) {
      EXPECT_EQ(calls().size(), 1u);
    }
    if (std::string(c.what) == "line break in the name") {
      EXPECT_EQ(calls().size(), 0u);
    }
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_TRUE(fs::exists(sb_.work() / "report.txt"));
  }
}

TEST_F(FaxDelivery, TheMapiMethodMailsTheFaxGateway) {
  make_fake_sendmail(bin(), 0);
  write_profile("type=MAPI\nto=555-1234\nsubject=Invoice\nprofile=%n@fax.example.test\n");
  auto r = run({"-q", "-profile=./fax.profile", "report.txt"});
  EXPECT_EQ(r.exit_code, 0) << log(r);
  auto m = parse_mail(read_file(bin() / "message.eml"));
  EXPECT_EQ(m.headers["to"], "\"Custom recipient\" <5551234@fax.example.test>");
  EXPECT_EQ(m.headers["subject"], "Invoice");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].name, "report.txt");
  EXPECT_EQ(m.attachments[0].bytes, pages_text(2));
  EXPECT_TRUE(calls().empty()) << "no fax client on this road";

  fs::remove(bin() / "message.eml");
  write_profile("type=MAPI\nto=5551234\n");
  auto none = run({"-q", "-profile=./fax.profile", "report.txt"});
  EXPECT_EQ(none.exit_code, 6) << log(none);
  EXPECT_TRUE(has(log(none), "MAPI fax requires a profile")) << log(none);
  EXPECT_FALSE(fs::exists(bin() / "message.eml"));
}

TEST_F(FaxDelivery, AJobFromOutsideFaxesOnlyFilesInsideItsFolder) {
  fs::create_directories(sb_.root() / "private");
  write_file(sb_.root() / "private" / "secret.txt", "secret\r\n");
  // A received job's profile is the administrator's, from the settings folder.
  fs::create_directories(sb_.config_dir());
  write_file(sb_.config_dir() / "fax.profile", "[Profile]\ntype=4\n[Fax]\ntype=Fax32\nto=5551234\n");
  auto r = run({"-q", "-outside", "-profile=fax", "report.txt", (sb_.root() / "private" / "secret.txt").string()});
  EXPECT_EQ(r.exit_code, 6) << log(r);
  EXPECT_TRUE(has(log(r), "lies outside its base folder")) << log(r);
  EXPECT_TRUE(calls().empty());
}

TEST_F(FaxDelivery, BangFax32SendsEachSubjob) {
  ASSERT_FALSE(make_fax_tiff("b.tif", 1).empty());
  write_file(sb_.work() / "job.txt",
             "!FAX32 /X5551234 /TDesk\nsubjob page one\n!FAX32 /X5555678 /A./b.tif\nsecond subjob\n");
  auto r = run({"-q", "-vlevel=raw", "-f./rest.prn", "job.txt"});
  EXPECT_EQ(r.exit_code, 0) << log(r);
  auto c = calls();
  ASSERT_EQ(c.size(), 2u) << log(r);
  EXPECT_TRUE(c[0].has_pair("-d", "Desk@5551234"));
  EXPECT_EQ(tiff_pages(c[0].files().at(0)).size(), 1u);
  EXPECT_TRUE(c[1].has_pair("-d", "5555678"));
  const auto pages = tiff_pages(c[1].files().at(0));
  ASSERT_EQ(pages.size(), 2u) << "the subjob's page, then the attachment's";
  EXPECT_EQ(pages[0].width, 1728);
  EXPECT_TRUE(has(log(r), "Bang subjob faxed to 5555678 with files")) << log(r);
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

// A fax missing part of its content is not sent: an attachment that names
// no file fails the subjob, and the run, with its reason; the input stays.
TEST_F(FaxDelivery, ABangFaxWithAnAttachmentOfNoFileIsNotSent) {
  write_file(sb_.work() / "att.txt", "att\n");
  for (const char* keyword : {"!FAX", "!FAX32"}) {
    SCOPED_TRACE(keyword);
    forget_calls();
    write_file(sb_.work() / "job.txt", std::string(keyword) + " /X5551234 /A./missing.txt /A./att.txt\nbody\n");
    const auto r = run({"-q", "-d", "job.txt"});
    EXPECT_EQ(r.exit_code, 26) << log(r);
    EXPECT_TRUE(calls().empty()) << "a fax was sent without its attachment";
    EXPECT_TRUE(has(log(r), "Fax not sent: its attachment cannot be read: ./missing.txt")) << log(r);
    EXPECT_TRUE(fs::exists(sb_.work() / "job.txt"));
  }
}

// A page as its pixels: true where it is inked.
struct InkPage {
  int width = 0, height = 0;
  std::vector<bool> ink;
  bool at(int x, int y) const { return ink[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
  double share(int x0, int y0, int x1, int y1) const {
    std::size_t n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += at(x, y);
    return double(n) / (double(x1 - x0) * (y1 - y0));
  }
  // Runs of rows (across the middle half) or columns (down the middle half)
  // that are more than half inked.
  int rules(bool rows) const {
    int runs = 0;
    bool in_run = false;
    for (int i = 0; i < (rows ? height : width); ++i) {
      const bool rule = (rows ? share(width / 4, i, 3 * width / 4, i + 1) : share(i, height / 4, i + 1, 3 * height / 4)) > 0.5;
      runs += rule && !in_run;
      in_run = rule;
    }
    return runs;
  }
  // The last column and row holding ink (-1: none).
  int right() const {
    for (int x = width - 1; x >= 0; --x)
      for (int y = 0; y < height; ++y)
        if (at(x, y)) return x;
    return -1;
  }
  // Bands of rows holding ink, as lines of text are.
  int bands() const {
    int n = 0;
    bool in_band = false;
    for (int y = 0; y < height; ++y) {
      const bool any = share(0, y, width, y + 1) > 0;
      n += any && !in_band;
      in_band = any;
    }
    return n;
  }
};

std::vector<InkPage> ink_pages(const fs::path& file) {
  std::vector<InkPage> pages;
  TIFF* tif = TIFFOpen(file.c_str(), "r");
  if (!tif) return pages;
  do {
    InkPage p;
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<std::uint32_t> rgba(std::size_t(w) * h);
    if (!TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) break;
    p.width = int(w);
    p.height = int(h);
    p.ink.resize(rgba.size());
    for (std::size_t i = 0; i < rgba.size(); ++i) p.ink[i] = TIFFGetR(rgba[i]) < 128;
    pages.push_back(std::move(p));
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return pages;
}

// A 1-bit A4 TIFF at `dpi`, inked where `ink` says.
void write_bilevel_tiff(const fs::path& file, int dpi, const std::function<bool(int, int)>& ink) {
  const int w = int(8.27 * dpi), h = int(11.69 * dpi);
  TIFF* tif = TIFFOpen(file.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(dpi));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(dpi));
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
  std::vector<std::uint8_t> row(std::size_t(w + 7) / 8);
  for (int y = 0; y < h; ++y) {
    std::fill(row.begin(), row.end(), 0);
    for (int x = 0; x < w; ++x)
      if (ink(x, y)) row[std::size_t(x / 8)] |= std::uint8_t(0x80 >> (x % 8));
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), std::uint32_t(y), 0), 1);
  }
  TIFFClose(tif);
}

// Fax pages keep what their source holds: every 1-pixel rule of a TIFF at
// 200, 300 and 600 dpi, and the ink share of a 50 % dither (a
// checkerboard), through the
// "!FAX" line and the fax profile alike.
TEST_F(FaxDelivery, FaxedTiffPagesKeepEveryRuleAndTheToneOfADither) {
  struct Source {
    const char* name;
    std::function<bool(int, int, int)> ink;  // x, y, dpi
    int rules_across, rules_down;
    double share;  // of the whole page; < 0: not judged
  } sources[] = {
      {"rules", [](int x, int y, int dpi) {
         // Forty rules across the upper half and forty down the lower half.
         const int w = int(8.27 * dpi), h = int(11.69 * dpi);
         if (y < h / 2) return y % (h / 90) == 0 && y / (h / 90) >= 2 && y / (h / 90) <= 41 && x > w / 10 && x < w - w / 10;
         return x % (w / 42) == 0 && x / (w / 42) >= 1 && x / (w / 42) <= 40 && y > h / 2 + h / 20 && y < h - h / 20;
       }, 40, 40, -1},
      {"dither", [](int x, int y, int) { return (x + y) % 2 == 0; }, -1, -1, 0.5},
  };
  write_profile("type=Fax32\nto=5551234\n");
  for (const int dpi : {200, 300, 600}) {
    for (const auto& source : sources) {
      const std::string name = std::string(source.name) + std::to_string(dpi) + ".tif";
      write_bilevel_tiff(sb_.work() / name, dpi, [&](int x, int y) { return source.ink(x, y, dpi); });
      write_file(sb_.work() / "job.txt", "!FAX /X5551234 /A./" + name + "\n");
      const struct {
        const char* road;
        std::vector<std::string> args;
      } roads[] = {{"!FAX line", {"-q", "job.txt"}}, {"fax profile", {"-q", "-profile=./fax.profile", name}}};
      for (const auto& road : roads) {
        SCOPED_TRACE(std::string(source.name) + " at " + std::to_string(dpi) + " dpi, " + road.road);
        forget_calls();
        const auto r = run(road.args);
        ASSERT_EQ(r.exit_code, 0) << log(r);
        const auto c = calls();
        ASSERT_EQ(c.size(), 1u);
        ASSERT_EQ(c[0].files().size(), 1u);
        const auto pages = ink_pages(c[0].files()[0]);
        ASSERT_EQ(pages.size(), 1u);
        const InkPage& page = pages[0];
        EXPECT_EQ(page.width, 1728);
        if (source.rules_across > 0) {
          const InkPage upper{page.width, page.height / 2, {page.ink.begin(), page.ink.begin() + std::ptrdiff_t(page.width) * (page.height / 2)}};
          const InkPage lower{page.width, page.height - page.height / 2, {page.ink.begin() + std::ptrdiff_t(page.width) * (page.height / 2), page.ink.end()}};
          EXPECT_EQ(upper.rules(true), source.rules_across);
          EXPECT_EQ(lower.rules(false), source.rules_down);
        }
        if (source.share >= 0) {
          EXPECT_NEAR(page.share(0, 0, page.width, page.height), source.share, 0.05);
        }
      }
    }
  }
}

// PostScript is faxed with its words whether it names its page or not: a
// page that names none is fitted onto the fax's sheet like a sized one,
// its top lines (an A4 page's too) kept in the upper half of the page.
TEST_F(FaxDelivery, PostScriptPagesKeepTheirTopLines) {
  if (!have_program("gs")) GTEST_SKIP() << "Ghostscript is not installed";
  const std::string words = "/Helvetica findfont 20 scalefont setfont 72 700 moveto (Quarterly report) show\n";
  struct Source {
    const char* file;
    std::string ps;
  } sources[] = {
      {"unsized.ps", "%!PS\n" + words + "showpage\n"},
      {"a4top.ps", "%!PS\n/Helvetica findfont 20 scalefont setfont 72 800 moveto (Top line) show showpage\n"},
      {"letter.ps", "%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + words + "showpage\n"},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.file);
    write_file(sb_.work() / source.file, source.ps);
    forget_calls();
    const auto r = run({"-q", "/FFAX32://5551234", source.file});
    ASSERT_EQ(r.exit_code, 0) << log(r);
    const auto c = calls();
    ASSERT_EQ(c.size(), 1u);
    const auto pages = ink_pages(c[0].files().at(0));
    ASSERT_EQ(pages.size(), 1u);
    const InkPage& page = pages[0];
    EXPECT_EQ(page.bands(), 1) << "one line of words";
    EXPECT_GT(page.share(0, 0, page.width, page.height / 2), 0.0) << "the words are cut away";
    EXPECT_EQ(page.share(0, page.height / 2, page.width, page.height), 0.0);
  }
}

// A PCL page is faxed whole on every orientation, through the "FAX32://"
// target and the fax profile: it holds what the same page holds as a TIFF
// at its own size, its line's end included (scaled into the fax's width
// when the sheet is wider than it).  A landscape text keeps every line of
// each page.
TEST_F(FaxDelivery, FaxPagesAreWholeOnEveryOrientation) {
  std::string line;
  for (int i = 0; i < 95; ++i) line += 'X';
  write_file(sb_.work() / "land.pcl", "\x1b" "E\x1b&l26a1O" + line + "END\r\n\f\x1b" "E");
  write_file(sb_.work() / "port.pcl", "\x1b" "E\x1b&l2a0O" + line.substr(0, 70) + "END\r\n\f\x1b" "E");
  std::string text;
  for (int i = 1; i <= 120; ++i) text += "Line " + std::to_string(i) + " of the long text\n";
  write_file(sb_.work() / "long.txt", text);
  write_profile("type=Fax32\nto=5551234\n");
  struct Input {
    const char* file;
    std::vector<std::string> switches;
    bool own_sheet;  // the input names its sheet (a TIFF of a text takes its own default)
  } inputs[] = {{"land.pcl", {}, true}, {"port.pcl", {}, true}, {"long.txt", {"/OL"}, false}, {"long.txt", {"/OP"}, false}};
  for (const auto& input : inputs) {
    // The same pages as a TIFF of the sheet's own size.
    fs::remove(sb_.work() / "whole.tif");
    std::vector<std::string> args{"-q"};
    args.insert(args.end(), input.switches.begin(), input.switches.end());
    auto own = args;
    own.insert(own.end(), {"/FTIF://./whole.tif", input.file});
    ASSERT_EQ(run(own).exit_code, 0);
    const auto wanted = ink_pages(sb_.work() / "whole.tif");
    ASSERT_FALSE(wanted.empty());
    if (input.switches == std::vector<std::string>{"/OL"} && have_program("pdftotext")) {
      // A landscape TIFF of a text holds the lines of the PDF's page: its
      // page is laid out as the landscape sheet it is.
      auto pdf = args;
      pdf.insert(pdf.end(), {"/FPDF://./whole.pdf", input.file});
      ASSERT_EQ(run(pdf).exit_code, 0);
      const auto text = run_process({"pdftotext", "-layout", "-f", "1", "-l", "1", (sb_.work() / "whole.pdf").string(), "-"});
      int lines = 0;
      for (const std::string& l : lines_of(text.out)) lines += has(l, " of the long text");
      EXPECT_EQ(wanted[0].bands(), lines) << "the TIFF's first page";
    }
    for (const std::string road : {"/FFAX32://5551234", "-profile=./fax.profile"}) {
      SCOPED_TRACE(std::string(input.file) + (input.switches.empty() ? "" : " " + input.switches[0]) + " by " + road);
      forget_calls();
      auto faxed = args;
      faxed.insert(faxed.end(), {road, input.file});
      const auto r = run(faxed);
      ASSERT_EQ(r.exit_code, 0) << log(r);
      const auto c = calls();
      ASSERT_EQ(c.size(), 1u);
      const auto pages = ink_pages(c[0].files().at(0));
      ASSERT_EQ(pages.size(), wanted.size());
      for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        EXPECT_EQ(pages[i].width, 1728);
        EXPECT_EQ(pages[i].bands(), wanted[i].bands()) << "lines of text";
        if (!input.own_sheet) continue;
        // The page's proportions are the sheet's (the fax's pixels are not square).
        EXPECT_NEAR(double(pages[i].height) / pages[i].width * 204 / 196, double(wanted[i].height) / wanted[i].width,
                    0.02);
        // The rightmost ink lies as far across the page: nothing was cut.
        EXPECT_NEAR(double(pages[i].right()) / pages[i].width, double(wanted[i].right()) / wanted[i].width, 0.01);
      }
    }
  }
}

// An attachment the fax cannot read fails it on every road before anything
// is sent, with its reason, and the input stays under -d; an attachment
// that is there still goes.
TEST_F(FaxDelivery, AnAttachmentThatCannotBeReadFailsTheFaxOnEveryRoad) {
  write_profile("type=Fax32\nto=5551234\n");
  fs::create_directories(sb_.work() / "folder");
  write_file(sb_.work() / "folder" / "in.txt", "in the folder\n");
  write_file(sb_.work() / "att.txt", "attached\n");
  struct Attachment {
    std::string name;
    const char* why;  // empty: it goes
  } attachments[] = {{"./missing.txt", "there is no such file"},
                     {"./folder", "it is a folder"},
                     {"./folder/", "it is a folder"},
                     {"./nothing*.txt", "no file matches it"},
                     {"./att.txt", ""}};
  struct Road {
    const char* name;
    int failed;  // the exit code of a fax that is not sent
    std::function<std::vector<std::string>(const std::string&)> args;
  } roads[] = {
      {"fax profile", 6, [](const std::string& a) { return std::vector<std::string>{"-q", "-d", "-profile=./fax.profile", "/A" + a, "in.txt"}; }},
      {"FAX32:// target", 6, [](const std::string& a) { return std::vector<std::string>{"-q", "-d", "/FFAX32://5551234", "/A" + a, "in.txt"}; }},
      {"!FAX line", 26, [&](const std::string& a) {
         write_file(sb_.work() / "in.txt", "!FAX /X5551234 /A" + a + "\nbody\n");
         return std::vector<std::string>{"-q", "-d", "in.txt"};
       }},
      {"!FAX32 line", 26, [&](const std::string& a) {
         write_file(sb_.work() / "in.txt", "!FAX32 /X5551234 /A" + a + "\nbody\n");
         return std::vector<std::string>{"-q", "-d", "in.txt"};
       }},
  };
  for (const auto& road : roads) {
    for (const auto& a : attachments) {
      SCOPED_TRACE(std::string(road.name) + " with " + a.name);
      forget_calls();
      write_file(sb_.work() / "in.txt", "input text\n");
      const auto args = road.args(a.name);
      const auto r = run(args);
      if (*a.why == 0) {
        EXPECT_EQ(r.exit_code, 0) << log(r);
        EXPECT_EQ(calls().size(), 1u);
        continue;
      }
      EXPECT_EQ(r.exit_code, road.failed) << log(r);
      EXPECT_TRUE(calls().empty()) << "a fax was sent without its attachment";
      EXPECT_TRUE(has(log(r), "Fax not sent: its attachment cannot be read: " + a.name + " (" + a.why + ")")) << log(r);
      EXPECT_TRUE(fs::exists(sb_.work() / "in.txt"));
      EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    }
  }
}

// A received job's "!FAX" line with its attachment sends where the service
// allows faxes: the engine's own fax file is no read on the job's behalf.
// An attachment outside the job's folder is still refused.
TEST_F(FaxDelivery, AReceivedFaxLineWithAnAttachmentSendsWhereFaxIsAllowed) {
  sb_.write_services("[fx]\nType=1\nAllowFax=1\n");
  fs::create_directories(sb_.work() / "out");
  write_file(sb_.work() / "notes.txt", "the notes\n");
  write_file(sb_.root() / "secret.txt", "secret\n");
  write_file(sb_.work() / "rr.txt", "!FAX /X5551234 /Anotes.txt\nbody\n");
  const auto r = run({"-q", "-outside=./out", "-outsideservice=fx", "rr.txt"});
  EXPECT_EQ(r.exit_code, 0) << log(r);
  const auto c = calls();
  ASSERT_EQ(c.size(), 1u) << log(r);
  EXPECT_EQ(tiff_pages(c[0].files().at(0)).size(), 2u) << "the line's page and the attachment's";
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();

  forget_calls();
  write_file(sb_.work() / "rr.txt", "!FAX /X5551234 /A" + (sb_.root() / "secret.txt").string() + "\nbody\n");
  const auto outside = run({"-q", "-outside=./out", "-outsideservice=fx", "rr.txt"});
  EXPECT_NE(outside.exit_code, 0) << log(outside);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(has(log(outside), "it lies outside the base folder of a job from outside the machine")) << log(outside);
}

// Each page of `file` from page `first` (counted from 0) on is the same
// image as the page of `reference` in its place, and no page follows them.
void expect_pages_of(const fs::path& file, std::size_t first, const fs::path& reference) {
  const TempDir split;
  ASSERT_EQ(run_process({"tiffsplit", file.string(), (split.path() / "f").string()}).exit_code, 0);
  ASSERT_EQ(run_process({"tiffsplit", reference.string(), (split.path() / "r").string()}).exit_code, 0);
  auto pages = [&](char prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(split.path()))
      if (e.path().filename().string().front() == prefix) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto faxed = pages('f'), wanted = pages('r');
  ASSERT_EQ(faxed.size(), first + wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(first + i + 1));
    EXPECT_EQ(run_process({"tiffcmp", wanted[i].string(), faxed[first + i].string()}).exit_code, 0);
  }
}

// A "!" fax line with an attachment of any kind sends one fax holding the
// subjob's pages and then the attachment's, and leaves nothing in the
// temporary folder: a text attachment is made into fax pages as a job of
// its own, never taken for the end of the subjob it belongs to.  A line
// with no text of its own (the input's last line, or one the next "!" line
// follows at once) faxes its attachments alone; without one it has nothing
// to send and fails.  Every page of the fax is in fax form, the line's own
// as its attachments' (a TIFF of another resolution is made into it, a PDF
// is turned into fax pages): the fax client is handed fax pages only.
TEST_F(FaxDelivery, BangFaxLinesSendEveryKindOfAttachmentOnce) {
  if (!have_program("tiffsplit") || !have_program("tiffcmp")) GTEST_SKIP() << "tiffsplit and tiffcmp are not installed";
  ASSERT_FALSE(make_fax_tiff("a.tif", 3).empty());
  // The text attachment's pages as a fax of that text alone has them.
  const fs::path text_pages = make_fax_tiff("text_pages.tif", 2);
  ASSERT_FALSE(text_pages.empty());
  write_file(sb_.work() / "a.txt", pages_text(2));
  const auto made = run({"-q", "/FPDF://./a.pdf", "a.txt"});
  ASSERT_EQ(made.exit_code, 0) << log(made);
  // Not a fax file: 300 x 300 dpi, 1700 pixels wide.
  const auto other = run({"-q", "/FTIF://./b.tif?density=300", "a.txt"});
  ASSERT_EQ(other.exit_code, 0) << log(other);
  ASSERT_FALSE(has(tiff_pages(sb_.work() / "b.tif").at(1).resolution, "204, 196"));
  struct Attachment {
    const char* file;      // none: a line without attachments
    fs::path pages;        // the pages it adds to the subjob's fax file
    bool sent_as_is;       // handed to the fax client beside the fax file
    bool same_images;      // its pages go in as they are (else in fax form)
  } attachments[] = {{"a.txt", text_pages, false, true},
                     {"a.tif", sb_.work() / "a.tif", false, true},
                     {"b.tif", sb_.work() / "b.tif", false, false},
                     // the two pages of a.txt, turned by Ghostscript
                     {"a.pdf", text_pages, false, false},
                     {nullptr, {}, false, false}};
  struct Body {
    const char* name;
    const char* text;  // what follows the fax line
    int pages;
  } bodies[] = {{"a line of text", "body line\n", 1},
                {"the input's last line", "", 0},
                {"the next \"!\" line at once", "!FILE /F./after.txt\nafter\n", 0}};
  // One row: a fax line, its attachment and what follows it.
  auto row = [&](const std::string& keyword, const Attachment& a, const Body& b) {
    forget_calls();
    fs::remove(sb_.work() / "after.txt");
    fs::remove(sb_.work() / "engine.log");
    write_file(sb_.work() / "job.txt",
               keyword + " /X5551234" + (a.file ? std::string(" /A./") + a.file : "") + "\n" + b.text);
    const auto r = run({"-q", "job.txt"});
    if (std::string(b.text).starts_with("!FILE")) {
      EXPECT_EQ(read_file(sb_.work() / "after.txt"), "after\n") << "the line after the fax was not run";
    }
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    if (!a.file) {
      EXPECT_EQ(r.exit_code, 26) << log(r);
      EXPECT_TRUE(calls().empty()) << "a fax of nothing was sent";
      EXPECT_TRUE(has(log(r), "the job has no pages")) << log(r);
      return;
    }
    EXPECT_EQ(r.exit_code, 0) << log(r);
    const auto c = calls();
    ASSERT_EQ(c.size(), 1u) << log(r);
    EXPECT_TRUE(c[0].has_pair("-d", "5551234"));
    const auto files = c[0].files();
    const bool fax_file = b.pages > 0 || !a.sent_as_is;
    ASSERT_EQ(files.size(), (fax_file ? 1u : 0u) + (a.sent_as_is ? 1u : 0u));
    if (fax_file) {
      const auto pages = tiff_pages(files[0]);
      EXPECT_EQ(pages.size(), std::size_t(b.pages) + (a.sent_as_is ? 0u : tiff_pages(a.pages).size()));
      expect_fax_form(pages);
    }
    // What the client images itself (the PDF) goes at the pages' resolution.
    EXPECT_NE(std::find(c[0].args.begin(), c[0].args.end(), "-m"), c[0].args.end()) << read_file(c[0].folder / "args");
    if (a.sent_as_is) {
      EXPECT_EQ(files.back().filename(), a.file);
      EXPECT_EQ(read_file(files.back()), read_file(sb_.work() / a.file));
    } else if (a.same_images) {
      expect_pages_of(files[0], b.pages, a.pages);
    }
  };
  for (const char* keyword : {"!FAX", "!FAX32"}) {
    for (const Attachment& a : attachments) {
      for (const Body& b : bodies) {
        if (!a.file && b.pages > 0) continue;  // a fax of its text alone: BangFax32SendsEachSubjob
        SCOPED_TRACE(std::string(keyword) + " with " + (a.file ? a.file : "no attachment") + ", body " + b.name);
        row(keyword, a, b);
      }
    }
  }
}

// Two fax jobs at once, each through a fax client that connects for a
// second before it reads its file (as a real one does): each number gets
// its own job's pages, and nothing is left in the temporary folder.  The
// FAX32:// target and the fax profile (pages rendered for the sender) are
// the two roads that make a fax file.
TEST_F(FaxDelivery, TwoFaxJobsAtOnceEachSendTheirOwnPages) {
  write_file(bin() / "sendfax",
             "#!/bin/sh\nsleep 1\nnum=; prev=\nfor a in \"$@\"; do [ \"$prev\" = -d ] && num=\"$a\"; prev=\"$a\"; done\n"
             "d=\"" + bin().string() + "/to-${num##*@}\"\nmkdir -p \"$d\"\n"
             "for a in \"$@\"; do case \"$a\" in /*) [ -f \"$a\" ] && cp \"$a\" \"$d/\";; esac; done\nexit 0\n");
  write_file(sb_.work() / "a.txt", "ONE PAGE\n");
  write_file(sb_.work() / "b.txt", "PAGE\fPAGE\fPAGE\n");
  fs::create_directories(sb_.work() / "c");
  fs::create_directories(sb_.work() / "d");
  write_file(sb_.work() / "c" / "a.txt", "ONE PAGE\n");
  write_file(sb_.work() / "d" / "a.txt", "PAGE\fPAGE\fPAGE\n");
  write_file(sb_.work() / "fax1111.profile", "[Profile]\ntype=4\n[Fax]\ntype=Fax32\nto=1111\n");
  write_file(sb_.work() / "fax2222.profile", "[Profile]\ntype=4\n[Fax]\ntype=Fax32\nto=2222\n");
  const struct {
    const char* road;
    std::vector<std::string> one, three;
  } roads[] = {
      {"FAX32:// target", {"-q", "-fFAX32://1111", "a.txt"}, {"-q", "-fFAX32://2222", "b.txt"}},
      // Inputs of the same name: the rendered pages are named after them.
      {"fax profile", {"-q", "-profile=./fax1111.profile", "c/a.txt"}, {"-q", "-profile=./fax2222.profile", "d/a.txt"}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    fs::remove_all(bin() / "to-1111");
    fs::remove_all(bin() / "to-2222");
    ProcessResult one, three;
    std::thread first([&] { one = run(road.one); });
    std::thread second([&] { three = run(road.three); });
    first.join();
    second.join();
    EXPECT_EQ(one.exit_code, 0) << log(one);
    EXPECT_EQ(three.exit_code, 0) << log(three);
    for (const auto& [number, pages] : {std::pair{"1111", 1u}, std::pair{"2222", 3u}}) {
      SCOPED_TRACE(number);
      std::vector<fs::path> got;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(bin() / ("to-" + std::string(number)), ec)) got.push_back(e.path());
      ASSERT_EQ(got.size(), 1u) << "one fax file for each number";
      EXPECT_EQ(tiff_pages(got[0]).size(), pages);
    }
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
}

// A fax run killed while its pages are being made leaves them in the
// temporary folder (one ended by SIGTERM removes its own); the next run of
// any kind removes what runs that are gone left, and only that: a fax still
// being sent keeps its pages and goes whole.
TEST_F(FaxDelivery, WhatEndedFaxRunsLeftGoesAtTheNextStart) {
  // Long enough that its pages are still being made when the run is ended.
  std::string big;
  for (int i = 0; i < 300000; ++i) big += "Line " + std::to_string(i) + " of a long report to fax\r\n";
  write_file(sb_.work() / "big.txt", big);
  // A file of this run's own: a run's start removes what gone runs left, so
  // an earlier run's pages say nothing of this one's.
  auto half_written = [&](const std::vector<std::string>& before) {
    for (const std::string& name : leftovers())
      if (has(name, ".tessara-") && std::find(before.begin(), before.end(), name) == before.end()) return true;
    return false;
  };
  // A run ended by SIGTERM removes its own pages as it ends; one killed
  // outright cannot, and leaves them for the next start.
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    const std::vector<std::string> before = leftovers();
    SandboxProcess ended(sb_, {tessara_exe().string(), "-q", "-fFAX32://5551234", "big.txt"});
    for (int waited = 0; waited < 60000 && !half_written(before); waited += 5) ::usleep(5000);
    ASSERT_TRUE(half_written(before)) << "the pages were never being written";
    ended.signal(sig);
    ended.stop();
    if (sig == SIGTERM) {
      EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    }
  }
  const std::vector<std::string> left = leftovers();
  ASSERT_FALSE(left.empty()) << "the killed run left nothing to remove";

  // A fax run that stays: its client holds the pages until told.
  write_file(bin() / "hold", "");
  write_file(bin() / "sendfax",
             "#!/bin/sh\nd=\"" + bin().string() + "\"\ntouch \"$d/sending\"\n"
             "n=0; while [ -f \"$d/hold\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
             "mkdir -p \"$d/sent\"\nfor a in \"$@\"; do case \"$a\" in /*) [ -f \"$a\" ] && cp \"$a\" \"$d/sent/\";; esac; done\n"
             "exit 0\n");
  ProcessResult staying;
  std::thread stays([&] { staying = run({"-q", "-fFAX32://5550000", "report.txt"}); });
  for (int waited = 0; waited < 60000 && !fs::exists(bin() / "sending"); waited += 10) ::usleep(10000);
  EXPECT_TRUE(fs::exists(bin() / "sending"));

  const ProcessResult any = run({});
  EXPECT_TRUE(has(log(any), "No parameters provided")) << log(any);
  std::vector<std::string> still;
  for (const std::string& name : leftovers())
    if (std::find(left.begin(), left.end(), name) != left.end()) still.push_back(name);
  EXPECT_TRUE(still.empty()) << still.front();
  const std::vector<std::string> staying_files = leftovers();
  EXPECT_EQ(staying_files.size(), 1u) << "the pages of the fax being sent";

  fs::remove(bin() / "hold");
  stays.join();
  EXPECT_EQ(staying.exit_code, 0) << log(staying);
  std::vector<fs::path> sent;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(bin() / "sent", ec)) sent.push_back(e.path());
  ASSERT_EQ(sent.size(), 1u);
  const auto pages = tiff_pages(sent[0]);
  EXPECT_EQ(pages.size(), 2u);
  expect_fax_form(pages);
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

// A run ended by a signal while sendfax is sending ends the send with it: a
// run that said it failed never faxes afterwards (a user faxes it again),
// the pages handed over are gone and the input stays for the next try.  A
// run left alone still sends.
TEST_F(FaxDelivery, ARunEndedWhileFaxingTakesTheSendWithIt) {
  // A slow fax client: notes its pid, holds while told to, then records the send.
  write_file(bin() / "sendfax", "#!/bin/sh\nd=\"" + bin().string() +
                                    "\"\necho $$ > \"$d/pid.tmp\"; mv \"$d/pid.tmp\" \"$d/pid\"\n"
                                    "n=0; while [ -f \"$d/hold\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
                                    "echo sent >> \"$d/record\"\nexit 0\n");
  auto alive = [](pid_t pid) {
    // A zombie has ended: only its parent's reaping is left.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  const struct {
    const char* road;
    std::vector<std::string> args;
    const char* input;
    const char* content;
  } roads[] = {
      {"!FAX", {"-q", "-d", "f.txt"}, "f.txt", "!FAX /X5551234\nbody\n"},
      {"FAX32:// target", {"-q", "-d", "-fFAX32://5551234", "g.txt"}, "g.txt", "body\n"},
  };
  for (const auto& road : roads) {
    for (const bool ended : {true, false}) {
      SCOPED_TRACE(std::string(road.road) + (ended ? ", ended mid-send" : ", left alone"));
      for (const char* f : {"pid", "record", "hold"}) fs::remove(bin() / f);
      write_file(sb_.work() / road.input, road.content);
      if (ended) write_file(bin() / "hold", "");
      std::vector<std::string> args{"/usr/bin/env", "PATH=" + bin().string() + ":/usr/bin:/bin", tessara_exe().string()};
      args.insert(args.end(), road.args.begin(), road.args.end());
      SandboxProcess run(sb_, args);
      int status = 0;
      if (!ended) {
        ASSERT_TRUE(run.ends_within(60000, status)) << read_file(sb_.work() / "stderr.txt");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(read_file(bin() / "record"), "sent\n");
        EXPECT_FALSE(fs::exists(sb_.work() / road.input)) << "a sent job's input goes with -d";
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
        continue;
      }
      for (int waited = 0; waited < 60000 && !fs::exists(bin() / "pid"); waited += 10) ::usleep(10000);
      ASSERT_TRUE(fs::exists(bin() / "pid")) << "sendfax never started";
      const pid_t sender = std::stoi(read_file(bin() / "pid"));
      ASSERT_TRUE(run.stop_within(10000, status)) << "the engine did not end";
      bool gone = false;
      for (int waited = 0; waited < 5000 && !(gone = !alive(sender)); waited += 10) ::usleep(10000);
      // Let a surviving client go on as it would: it then records its send.
      fs::remove(bin() / "hold");
      EXPECT_TRUE(gone) << "sendfax outlived the run";
      if (!gone) {
        for (int waited = 0; waited < 10000 && alive(sender); waited += 10) ::usleep(10000);
      }
      EXPECT_FALSE(fs::exists(bin() / "record")) << "the fax went after the run ended";
      EXPECT_TRUE(fs::exists(sb_.work() / road.input)) << "the input of a fax not sent is kept";
      EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    }
  }
}

// The compose dialog on a private virtual display, driven through its own
// controls by TESSARA_GUI_SCRIPT.
class FaxDialog : public FaxDelivery {
 protected:
  void SetUp() override {
    if (!fs::exists(bin_dir() / "libtessara_gui.so")) GTEST_SKIP() << "built without the dialog module (Qt 6)";
    if (display_.name().empty()) GTEST_SKIP() << display_.why();
    FaxDelivery::SetUp();
    fs::create_directories(sb_.work() / "run");
    fs::permissions(sb_.work() / "run", fs::perms::owner_all);
  }
  ProcessResult run_shown(const std::string& script) {
    return run({"-profile=./fax.profile", "report.txt"}, {{"DISPLAY", display_.name()},
                                                         {"XDG_RUNTIME_DIR", (sb_.work() / "run").string()},
                                                         {"TESSARA_GUI_SCRIPT", script}});
  }
  VirtualDisplay display_;
};

TEST_F(FaxDialog, AFaxWithoutANumberAsksForOne) {
  write_profile("type=Fax32\nname=Sales\nsubject=Invoice\n");
  auto cancelled = run_shown("?;btnSend;?;btnCancel");
  EXPECT_EQ(cancelled.exit_code, 22) << log(cancelled);
  EXPECT_TRUE(has(cancelled.err, "GUI: title=Fax via Fax32")) << cancelled.err;
  // Without a cover page the FAX32 method sends no subject or message.
  EXPECT_TRUE(has(cancelled.err, "edtSubject=Invoice (off)")) << cancelled.err;
  EXPECT_TRUE(has(cancelled.err, "memNote= (off)")) << cancelled.err;
  EXPECT_TRUE(has(cancelled.err, "lblMessage=Must enter a fax number to fax to")) << cancelled.err;
  EXPECT_TRUE(has(log(cancelled), "Fax failed, cancelled by user")) << log(cancelled);
  EXPECT_TRUE(calls().empty());

  // A cover page turns them on; the number typed is the one faxed.
  auto sent = run_shown("edtCoverPage=urgent.ps;?;edtFaxNumber=5551234;edtTo=Front Desk;btnSend");
  EXPECT_EQ(sent.exit_code, 0) << log(sent);
  EXPECT_TRUE(has(sent.err, "edtSubject=Invoice;")) << sent.err;
  auto c = calls();
  ASSERT_EQ(c.size(), 1u) << log(sent);
  EXPECT_TRUE(c[0].has_pair("-d", "Front Desk@5551234")) << read_file(c[0].folder / "args");
  EXPECT_TRUE(c[0].has_pair("-r", "Invoice"));
}

}  // namespace
}  // namespace tessara::test

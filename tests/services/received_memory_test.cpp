// A received job's memory: by every road a service takes jobs in (the
// listener in the engine and under ztlisten, the despooler likewise under
// ztdespool, the LPD server and the FTP despooler), each program
// a service starts for a job, the engine or its own Spawn program, runs
// within the job's share of the machine's memory: half of it over the
// jobs run at once (MaxJobs=), or the service's JobMemoryLimit=.  A small
// picture that unpacks past it fails with its reason and is kept, the
// service goes on, and ordinary jobs print within such a share.
// Each test runs in its own sandbox: its own engine, services and servers;
// nothing of a test stays in this process for the next.
// Test time-out: 600 seconds
#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/services/received_service.h"

namespace tessara::test {
namespace {

// The machine's memory as /proc/meminfo tells it.
std::uint64_t machine_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  std::uint64_t kib = 0;
  while (in >> key >> kib >> unit)
    if (key == "MemTotal:") return kib * 1024;
  return 0;
}

// A sound grey PNG of `width` x `height`, every pixel white: each row a
// filter byte and the white run, deflated in fixed Huffman codes (the run
// as matches one byte back), so that a picture of gigabytes is a file of a
// few megabytes made at once, whatever the size.
std::string white_png(std::uint32_t width, std::uint32_t height) {
  std::string z = "\x78\x01";
  std::uint32_t acc = 0;
  int held = 0;
  auto put = [&](std::uint32_t value, int bits) {  // least significant bit first
    acc |= value << held;
    for (held += bits; held >= 8; held -= 8, acc >>= 8) z += char(acc & 0xFF);
  };
  auto code = [&](std::uint32_t value, int bits) {  // a Huffman code, most significant bit first
    std::uint32_t reversed = 0;
    for (int i = 0; i < bits; ++i) reversed |= ((value >> i) & 1) << (bits - 1 - i);
    put(reversed, bits);
  };
  put(1, 1);  // the last block,
  put(1, 2);  // of fixed codes
  for (std::uint32_t row = 0; row < height; ++row) {
    code(0x30 + 0, 8);               // filter: none
    code(0x190 + (255 - 144), 9);    // a white pixel
    std::uint32_t left = width - 1;  // the rest, copied from the byte before
    while (left > 0) {
      std::uint32_t n = std::min<std::uint32_t>(left, 258);
      if (left - n > 0 && left - n < 3) n = left - 3;  // no copy shorter than 3
      if (n == 258) {
        code(0xC0 + (285 - 280), 8);
      } else {
        // Lengths 3 to 257 by their codes: base and extra bits.
        static const std::uint16_t base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const std::uint8_t extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        int i = 27;
        while (base[i] > n) --i;
        const std::uint32_t c = 257 + std::uint32_t(i);
        if (c < 280) code(c - 256, 7);
        else code(0xC0 + (c - 280), 8);
        put(n - base[i], extra[i]);
      }
      code(0, 5);  // one byte back
      left -= n;
    }
  }
  code(0, 7);  // the end of the block
  if (held > 0) z += char(acc & 0xFF);
  std::string row(std::size_t(width) + 1, '\xFF');
  row[0] = 0;
  const uLong row_sum = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(row.data()), uInt(row.size()));
  uLong sum = adler32(0, nullptr, 0);
  for (std::uint32_t r = 0; r < height; ++r) sum = adler32_combine(sum, row_sum, z_off_t(row.size()));
  for (int shift : {24, 16, 8, 0}) z += char((sum >> shift) & 0xFF);

  auto be = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& body) {
    const std::string typed = type + body;
    const auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size())));
    return be(std::uint32_t(body.size())) + typed + be(crc);
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be(width) + be(height) + std::string("\x08\x00\x00\x00\x00", 5)) +
         chunk("IDAT", z) + chunk("IEND", "");
}

TEST(WhitePng, IsASoundPictureOfItsSize) {
  // What zlib makes of it: every row, whole, and nothing after.
  const std::string png = white_png(1000, 7);
  ASSERT_GT(png.size(), 33u + 12u);
  const std::uint32_t idat_length = (std::uint8_t(png[33]) << 24) | (std::uint8_t(png[34]) << 16) |
                                    (std::uint8_t(png[35]) << 8) | std::uint8_t(png[36]);
  std::string raw(7 * 1001 + 16, '?');
  uLongf size = uLongf(raw.size());
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size, reinterpret_cast<const Bytef*>(png.data() + 41),
                       idat_length),
            Z_OK);
  ASSERT_EQ(size, 7u * 1001u);
  for (std::size_t r = 0; r < 7; ++r) {
    EXPECT_EQ(raw[r * 1001], 0);
    EXPECT_EQ(raw.substr(r * 1001 + 1, 1000), std::string(1000, '\xFF'));
  }
}

// The jobs a service runs at once: 16, or on a machine where 16 would
// leave each job more than the engine takes for the largest picture it
// makes (a gigabyte), as many as leave each job about 768 MiB.
int max_jobs() {
  const std::uint64_t half = machine_memory() / 2;
  return half / 16 <= (std::uint64_t(1) << 30) ? 16 : int(half / (std::uint64_t(768) << 20));
}

// AddressSanitizer's programs reserve terabytes of address space at their
// start: such a build bounds no received job.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBounded = false;
#else
constexpr bool kBounded = true;
#endif
#define SKIP_UNLESS_BOUNDED() \
  if (!kBounded) GTEST_SKIP() << "AddressSanitizer's build bounds no received job's address space"

// The share the service gives each job: half the machine's memory over
// the jobs it runs at once.
std::uint64_t expected_share() { return machine_memory() / 2 / std::uint64_t(max_jobs()); }

std::string share_line(std::uint64_t bytes) { return "A received job may take " + std::to_string(bytes >> 20) + " MiB of memory"; }

// The files a folder holds (none when it is not there).
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file(ec) && !e.path().filename().string().starts_with(".")) out.push_back(e.path());
  return out;
}

bool is_pdf_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && read_file(p).starts_with("%PDF-") && read_file(p).find("%%EOF") != std::string::npos;
}

class ReceivedMemory : public ::testing::TestWithParam<road> {};

// The engine a service starts for a job: a picture of a few megabytes that
// unpacks past the job's share fails with its reason and is kept (the FTP
// despooler leaves it on its site), the service says the share at its
// start, and the next ordinary job prints.
TEST_P(ReceivedMemory, APictureThatUnpacksPastItsShareFailsAndTheNextJobPrints) {
  SKIP_UNLESS_BOUNDED();
  const road r = GetParam();
  if (ftp_skipped(r)) GTEST_SKIP();
  const std::uint64_t share = expected_share();
  ASSERT_GT(share, 0u);
  ServiceSetup setup;
  setup.print_to = "/FPDF://@OUT@/j.pdf";
  setup.service_lines = "MaxJobs=" + std::to_string(max_jobs()) + "\n";
  ReceivingService s(r, setup);
  ASSERT_TRUE(s.start());
  // The 10000 x 60000 grey picture of 600 MB, which an engine takes 1.2 GB
  // to make into a PDF.
  const std::string big = white_png(10000, 60000);
  ASSERT_LT(big.size(), std::size_t(64) << 20);
  ASSERT_TRUE(s.send(big, "big.png")) << s.log();
  const std::string reason = "needs more memory than a received job may take";
  ASSERT_TRUE(eventually([&] { return s.log_has(reason); }, std::chrono::seconds(120))) << s.log();
  EXPECT_TRUE(s.log_has(share_line(share))) << share_line(share) << "\n" << s.log();

  // Kept: in failed/ with its reason, or on the FTP site.
  if (r == road::ftp) {
    EXPECT_TRUE(eventually([&] { return s.log_has("FtpDespool: the job for big.png failed; the file stays on the FTP site"); },
                           std::chrono::seconds(60)))
        << s.log();
    EXPECT_TRUE(fs::exists(s.site() / "big.png"));
  } else {
    bool kept = false;
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& f : files_in(s.state() / "failed")) kept = kept || fs::file_size(f) == big.size();
          return kept;
        },
        std::chrono::seconds(60)))
        << s.log();
    EXPECT_TRUE(s.log_has("Received job kept in " + (s.state() / "failed").string())) << s.log();
  }
  // Nothing of it in the output folder: no half output, no name claimed.
  for (const auto& e : fs::directory_iterator(s.out())) ADD_FAILURE() << "left in the output folder: " << e.path();

  // The service goes on: an ordinary job prints.
  ASSERT_TRUE(s.send("an ordinary job\n", "ordinary.txt")) << s.log();
  fs::path printed;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& f : files_in(s.out()))
          if (is_pdf_file(f)) printed = f;
        return !printed.empty();
      },
      std::chrono::seconds(60)))
      << s.log();
  s.stop();
}

// The socket hand-over runs without a service, so its share is half the
// memory over the machine's processors, which no picture need exceed.
INSTANTIATE_TEST_SUITE_P(Roads, ReceivedMemory,
                         ::testing::Values(road::listener, road::ztlisten, road::despooler, road::ztdespool, road::lpd,
                                           road::ftp),
                         [](const ::testing::TestParamInfo<road>& i) { return std::string(road_name(i.param)); });

// With the default share (no MaxJobs=) the picture may get past its
// decoding and fail in a drawing step that carries on: the job still fails
// with its reason, no "Job complete" is said for it, and no output of it
// (a blank page) stays in the output folder.
TEST(ReceivedMemoryDefaultShare, APictureThatFailsWhileDrawnLeavesNoOutput) {
  SKIP_UNLESS_BOUNDED();
  for (const road r : {road::ztdespool, road::ztlisten}) {
    SCOPED_TRACE(road_name(r));
    ServiceSetup setup;
    setup.print_to = "/FPDF://@OUT@/j.pdf";
    ReceivingService s(r, setup);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.send(white_png(10000, 60000), "big.png")) << s.log();
    ASSERT_TRUE(eventually([&] { return s.log_has("Received job kept in") || s.log_has("Job complete for"); }, std::chrono::seconds(180))) << s.log();
    s.stop();
    if (!s.log_has("needs more memory than a received job may take")) continue;  // a machine it fitted
    EXPECT_FALSE(s.log_has("Job complete for")) << s.log();
    for (const auto& e : fs::directory_iterator(s.out())) ADD_FAILURE() << "left in the output folder: " << e.path();
  }
}

// A share too small for the engine's own libraries (fonts, bar codes) is
// raised to the least a job is given: a tiny JobMemoryLimit= still prints
// an ordinary text with its words, and says the share it uses.
TEST(ReceivedMemoryShare, ATinyLimitIsRaisedToTheLeastAJobIsGiven) {
  SKIP_UNLESS_BOUNDED();
  if (!have_program("pdftotext")) GTEST_SKIP() << "pdftotext missing";
  for (const char* lines : {"JobMemoryLimit=16\n", "MaxJobs=4096\n"}) {
    SCOPED_TRACE(lines);
    ServiceSetup setup;
    setup.print_to = "/FPDF://@OUT@/j.pdf";
    setup.service_lines = lines;
    ReceivingService s(road::ztdespool, setup);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.send("ordinary words of a small job\n", "small.txt")) << s.log();
    fs::path printed;
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& f : files_in(s.out()))
            if (is_pdf_file(f)) printed = f;
          return !printed.empty();
        },
        std::chrono::seconds(60)))
        << s.log();
    s.stop();
    ASSERT_FALSE(printed.empty()) << s.log();
    EXPECT_NE(run_process({"pdftotext", printed.string(), "-"}).out.find("ordinary words of a small job"),
              std::string::npos)
        << s.log();
    EXPECT_TRUE(s.log_has(share_line(std::uint64_t(256) << 20))) << s.log();
    EXPECT_FALSE(s.log_has("needs more memory")) << s.log();
  }
}

// A job's process that crashes while it writes (a library that met its
// bound where it could not say so) leaves nothing in the output folder: no
// half-written hidden file, no name claimed for its output.
TEST(ReceivedMemoryShare, AJobThatCrashesLeavesNoOutput) {
  SKIP_UNLESS_BOUNDED();
  ServiceSetup setup;
  setup.print_to = "/FPDF://@OUT@/j.pdf";
  ReceivingService s(road::ztdespool, setup);
  ASSERT_TRUE(s.start());
  std::string text;
  for (int i = 1; i <= 400000; ++i) text += "line " + std::to_string(i) + " of a long job\n";
  ASSERT_TRUE(s.send(text, "long.txt")) << s.log();
  // The job's process, by the line it logs as it starts writing.
  pid_t job = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::istringstream lines(s.log());
        for (std::string line; std::getline(lines, line);)
          if (line.find("Writing PDF file") != std::string::npos) {
            std::istringstream words(line);
            std::string program, date, time;
            words >> program >> date >> time >> job;
          }
        return job > 0;
      },
      std::chrono::seconds(60)))
      << s.log();
  ::usleep(300 * 1000);
  ASSERT_EQ(::kill(job, SIGSEGV), 0) << "the job ended before it could be crashed:\n" << s.log();
  ASSERT_TRUE(eventually([&] { return ::kill(job, 0) != 0; }, std::chrono::seconds(30)));
  ::usleep(500 * 1000);
  s.stop();
  for (const auto& e : fs::directory_iterator(s.out())) ADD_FAILURE() << "left in the output folder: " << e.path();
}

class ReceivedProgramMemory : public ::testing::TestWithParam<road> {};

// A service's own Spawn program for a job runs within the job's share
// too, and so does whatever it starts: it reads its own bound.
TEST_P(ReceivedProgramMemory, ASpawnProgramRunsWithinTheJobsShare) {
  SKIP_UNLESS_BOUNDED();
  const road r = GetParam();
  if (ftp_skipped(r)) GTEST_SKIP();
  TempDir dir;
  const fs::path said = dir.path() / "said";
  fs::create_directories(said);
  const fs::path program = dir.path() / "bound.sh";
  write_file(program, "#!/bin/sh\ngrep '^Max address space' /proc/self/limits > \"" + said.string() + "/.$$\"\nmv \"" +
                          said.string() + "/.$$\" \"" + said.string() + "/$$\"\n");
  fs::permissions(program, fs::perms::owner_all);
  ServiceSetup setup;
  setup.service_lines = "MaxJobs=" + std::to_string(max_jobs()) + "\n";
  (r == road::lpd ? setup.queue_lines : setup.service_lines) += "Spawn=" + program.string() + " %1\n";
  ReceivingService s(r, setup);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.send("a job\n", "job.txt")) << s.log();
  std::vector<fs::path> told;
  ASSERT_TRUE(eventually([&] { return !(told = files_in(said)).empty(); }, std::chrono::seconds(60))) << s.log();
  s.stop();
  // "Max address space  <soft>  <hard>  bytes": both the share, to the byte.
  const std::string line = read_file(told.front());
  std::istringstream words(line.substr(std::string("Max address space").size()));
  std::string soft, hard;
  words >> soft >> hard;
  const std::string share = std::to_string(expected_share());
  EXPECT_EQ(soft, share) << line;
  EXPECT_EQ(hard, share) << line;
}

INSTANTIATE_TEST_SUITE_P(Roads, ReceivedProgramMemory,
                         ::testing::Values(road::listener, road::ztlisten, road::despooler, road::ztdespool, road::lpd,
                                           road::ftp),
                         [](const ::testing::TestParamInfo<road>& i) { return std::string(road_name(i.param)); });

// Ordinary jobs print within a share of 512 MiB, less than a 16 GB
// machine gives each of 16 jobs (JobMemoryLimit= sets it): text of many
// pages, pictures of the corpus and of a camera's size, PostScript and PDF
// through Ghostscript, and a TIFF output; their later pages too.
TEST(ReceivedMemoryShare, OrdinaryJobsPrintWithinHalfAGigabyte) {
  SKIP_UNLESS_BOUNDED();
  TESSARA_NEEDS_CORPUS();
  for (const char* tool : {"pdfinfo", "pdftotext", "gs", "convert", "tiffinfo"})
    if (!have_program(tool)) GTEST_SKIP() << tool << " missing";
  ServiceSetup setup;
  setup.print_to = "/FPDF://@OUT@/j.pdf";
  setup.service_lines = "JobMemoryLimit=512\n";
  ReceivingService s(road::lpd, setup);
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 3000; ++i) text += "line " + std::to_string(i) + " of an ordinary job\n";
  const std::string ps =
      "%!PS\n/Helvetica findfont 24 scalefont setfont\n72 720 moveto (Page one) show showpage\n"
      "72 720 moveto (Page two) show showpage\n";
  write_file(dir.path() / "two.ps", ps);
  ASSERT_EQ(run_process({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                         "-sOutputFile=" + (dir.path() / "two.pdf").string(), (dir.path() / "two.ps").string()})
                .exit_code,
            0);
  // A camera's picture: 12 megapixels of colour.
  ASSERT_EQ(run_process({"convert", "-size", "4000x3000", "plasma:fractal", "-quality", "90",
                         (dir.path() / "photo.jpg").string()})
                .exit_code,
            0);
  struct Job {
    const char* what;
    std::string data;
    std::string name;
    int pages;                 // of the PDF it makes
    std::string last_page_text;  // on its last page
  } jobs[] = {
      {"text of many pages", text, "long.txt", 0, "line 3000 of an ordinary job"},
      {"PostScript", ps, "two.ps", 2, "Page two"},
      {"PDF", read_file(dir.path() / "two.pdf"), "two.pdf", 2, "Page two"},
      {"corpus JPEG", read_file(corpus_dir() / "jpeg" / "testorig.jpg"), "testorig.jpg", 1, ""},
      {"corpus PNG", read_file(corpus_dir() / "png" / "bricks-gray.no-ancillary.png"), "bricks.png", 1, ""},
      {"camera JPEG", read_file(dir.path() / "photo.jpg"), "photo.jpg", 1, ""},
  };
  ASSERT_TRUE(s.start());
  std::set<fs::path> seen;
  // Each output once its job is done: the new file in the output folder,
  // written (not the empty name claimed for it).
  auto next_output = [&](const char* ext) {
    fs::path made;
    eventually(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(s.out()))
            if (e.path().extension() == ext && !seen.count(e.path()) && !e.path().filename().string().starts_with(".") &&
                fs::file_size(e.path(), ec) > 0 && (ext != std::string(".pdf") || is_pdf_file(e.path())))
              made = e.path();
          return !made.empty();
        },
        std::chrono::seconds(60));
    seen.insert(made);
    return made;
  };
  for (const Job& j : jobs) {
    SCOPED_TRACE(j.what);
    ASSERT_TRUE(s.send(j.data, j.name)) << s.log();
    const fs::path pdf = next_output(".pdf");
    ASSERT_FALSE(pdf.empty()) << s.log();
    const std::string info = run_process({"pdfinfo", pdf.string()}).out;
    const auto at = info.find("Pages:");
    ASSERT_NE(at, std::string::npos) << info;
    const int pages = std::atoi(info.c_str() + at + 6);
    if (j.pages > 0) EXPECT_EQ(pages, j.pages);
    else EXPECT_GT(pages, 1);
    if (!j.last_page_text.empty()) {
      const std::string n = std::to_string(pages);
      EXPECT_NE(run_process({"pdftotext", "-f", n, "-l", n, pdf.string(), "-"}).out.find(j.last_page_text),
                std::string::npos);
    }
  }
  // A TIFF output of its own, of many pages.
  ASSERT_TRUE(s.send("!PDF /FTIF://pages.tif\n" + text, "tiff.txt")) << s.log();
  const fs::path tif = next_output(".tif");
  ASSERT_FALSE(tif.empty()) << s.log();
  const std::string tiff = run_process({"tiffinfo", tif.string()}).out;
  EXPECT_GT(std::count(tiff.begin(), tiff.end(), '\n'), 0);
  EXPECT_NE(tiff.find("TIFF Directory at offset"), tiff.rfind("TIFF Directory at offset")) << "one page only:\n" << tiff;
  s.stop();
  EXPECT_TRUE(s.log_has(share_line(std::uint64_t(512) << 20))) << s.log();
  EXPECT_FALSE(s.log_has("needs more memory")) << s.log();
}

}  // namespace
}  // namespace tessara::test

// What an input is is judged once, on all of its start that decides it, and
// every road gets the same answer: an EPS whose preview comes before its
// PostScript (epstool --doseps-reverse), however long the preview, and
// PostScript behind a PJL header longer than any first block print their
// one page with its words; a DOS header that lies fails the job with its
// reason (exit 4, a "!" subjob's 26), keeps the input under -d, writes no
// output and leaves the one of the output's name as it was.  PCL behind the
// same PJL and the plain EPS stay what they were.
// A byte order mark before them changes nothing; nor do a mail's header or
// a banner before a PDF.
// Roads: the command with -d over an existing PDF, a "!PDF" line's body,
// standard input, a listener, the library's zt_print_file and its
// zt_print_text in pieces of a byte, then of 4 KB.
// Test time-out: 900 seconds
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/run/made_inputs.h"
#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/background_process.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string with_le32(std::string s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
  return s;
}

// The text of a PDF with its blanks left out.
std::string pdf_words(const fs::path& pdf) {
  std::string out;
  for (char c : run_process({"pdftotext", pdf.string(), "-"}).out)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

bool send_to_port(int port, const std::string& bytes) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      ::close(fd);
      return sent == bytes.size();
    }
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A PJL header of about `bytes` bytes, as accounting drivers write them,
// entering `language`.
std::string pjl_header(size_t bytes, const std::string& language) {
  std::string out = "\x1b%-12345X@PJL JOB NAME=\"harvest ledger\"\r\n@PJL SET USERNAME=\"clerk\"\r\n";
  for (int i = 0; out.size() < bytes; ++i)
    out += "@PJL COMMENT \"accounting record " + std::to_string(i) + " of the harvest ledger\"\r\n";
  return out + "@PJL ENTER LANGUAGE=" + language + "\r\n";
}

class JudgedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.write_settings("[General]\nlogging=1\nlogname=" + (sb_ / "engine.log").string() + "\n");
    for (const char* tool : {"gs", "epstool", "pdftotext", "pdfinfo"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  std::string log() const { return fs::exists(sb_ / "engine.log") ? read_file(sb_ / "engine.log") : std::string(); }
  fs::path work() const { return sb_.work(); }
  ProcessResult run(std::vector<std::string> args, const std::string& stdin_data = {}) const {
    ProcessOptions o = sb_.options();
    o.stdin_data = stdin_data;
    args.insert(args.begin(), "-q");
    return run_tessara(args, o);
  }
  // The one non-hidden file of a folder, or nothing.
  static fs::path only_file(const fs::path& folder) {
    std::vector<fs::path> out;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder))
        if (!e.path().filename().string().starts_with(".")) out.push_back(e.path());
    return out.size() == 1 ? out[0] : fs::path();
  }
  EngineSandbox sb_;
};

TEST_F(JudgedInput, EveryRoadJudgesAnInputOnAllItsStartHolds) {
  const fs::path make = work() / "make";
  fs::create_directories(make);
  write_file(make / "page.ps",
             "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 595 842\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"
             "/Helvetica findfont 24 scalefont setfont\n72 700 moveto (Quarterly harvest ledger) show\n"
             "72 660 moveto (Eleven baskets of apricots) show\n"
             "newpath 72 400 moveto 500 600 lineto 3 setlinewidth stroke\nshowpage\n%%EOF\n");
  auto r = run_process({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=eps2write",
                        "-sOutputFile=" + (make / "page.eps").string(), (make / "page.ps").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string eps = read_file(make / "page.eps");
  const std::string words = "Quarterlyharvestledger";

  // epstool's preview before the PostScript, its size chosen by the
  // preview's kind and resolution: the row's size is checked, not assumed.
  auto preview_first = [&](const std::string& kind, int dpi, size_t least, size_t most) {
    const fs::path out = make / ("p" + std::to_string(dpi) + kind + ".eps");
    const auto made = run_process({"epstool", "--quiet", "--doseps-reverse", kind, "--dpi", std::to_string(dpi),
                                   (make / "page.eps").string(), out.string()});
    EXPECT_EQ(made.exit_code, 0) << made.out << made.err;
    const std::string file = read_file(out);
    EXPECT_TRUE(file.starts_with("\xC5\xD0\xD3\xC6"));
    const size_t preview = le32(file, 24);
    EXPECT_EQ(le32(file, 20), 30u) << "the preview comes first";
    EXPECT_EQ(le32(file, 4), 30 + preview) << "the PostScript follows it";
    EXPECT_TRUE(preview >= least && preview <= most) << kind << " at " << dpi << " dpi: " << preview << " bytes";
    return file;
  };
  const std::string p1 = preview_first("--add-tiff4-preview", 10, 500, 2048);
  const std::string p9 = preview_first("--add-tiff4-preview", 46, 8 << 10, 12 << 10);
  const std::string p20 = preview_first("--add-tiff4-preview", 72, 17 << 10, 32 << 10);
  const std::string p700 = preview_first("--add-tiff6u-preview", 92, 600 << 10, 800 << 10);
  r = run_process({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                   "-sOutputFile=" + (make / "page.pdf").string(), (make / "page.ps").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string page_pdf = read_file(make / "page.pdf");
  const std::string bom = "\xEF\xBB\xBF";
  const std::string mail =
      "From: Ledger Office <ledger@example.org>\nTo: Print Room <print@example.org>\n"
      "Subject: Quarterly harvest ledger\nDate: Thu, 17 Dec 2026 09:12:44 +0000\nMIME-Version: 1.0\n"
      "Content-Type: application/pdf; name=\"ledger.pdf\"\nContent-Disposition: inline; filename=\"ledger.pdf\"\n\n";
  std::string banner;
  while (banner.size() < 990) banner += "*** JOB 4711 *** USER LEDGER *** QUEUE PRINTROOM ***\n";
  banner.resize(989);
  banner += "\n";
  // A lead that puts the PDF's header line's end (its line feed) at byte
  // 1,024, the last a PDF reader looks at.
  std::string edge = banner;
  edge += std::string(1024 - edge.size() - page_pdf.find('\n') - 1, '*') + "\n";
  ASSERT_FALSE(HasFailure());

  struct Row {
    std::string label;
    std::string data;
    bool damaged;
    std::string words;
  };
  const std::string pcl = "\x1b" "E\x1b&l0O\x1b(s0p12h10v0s0b3T\x1b&a2R Eleven baskets of apricots\r\n\x1b" "E";
  const std::vector<Row> rows = {
      {"a 1 KB preview first", p1, false, words},
      {"a 9 KB preview first", p9, false, words},
      {"a 20 KB preview first", p20, false, words},
      {"a 700 KB preview first", p700, false, words},
      {"PostScript behind 10 KB of PJL", pjl_header(10 << 10, "POSTSCRIPT") + eps, false, words},
      {"PostScript behind 20 KB of PJL", pjl_header(20 << 10, "POSTSCRIPT") + eps, false, words},
      {"a 20 KB preview first behind 20 KB of PJL", pjl_header(20 << 10, "POSTSCRIPT") + p20, false, words},
      // Headers that lie: the section at 0 or 29 (over the header), past
      // the file's end, past what 32 bits count, of no length, or no
      // PostScript where it is said to be.
      {"a header whose section is at 0", with_le32(p20, 4, 0), true, ""},
      {"a header whose section is at 29", with_le32(p20, 4, 29), true, ""},
      {"a header whose section lies past the end", with_le32(p20, 4, uint32_t(p20.size() + 100)), true, ""},
      {"a header whose section wraps past 32 bits", with_le32(p20, 8, 0xFFFFFF00u), true, ""},
      {"a header whose section has no length", with_le32(p20, 8, 0), true, ""},
      {"a header whose section is in the preview", with_le32(p700, 4, 600 << 10), true, ""},
      // A byte order mark before them.
      {"a byte order mark and the EPS", bom + eps, false, words},
      {"a byte order mark and a 20 KB preview first", bom + p20, false, words},
      {"a byte order mark and a header whose section is at 0", bom + with_le32(p20, 4, 0), true, ""},
      {"a byte order mark and a PDF", bom + page_pdf, false, words},
      // A PDF behind a mail's header or a banner, its header line still
      // within a PDF reader's first 1,024 bytes.
      {"a PDF behind a mail's header", mail + page_pdf, false, words},
      {"a PDF behind 990 bytes of a banner", banner + page_pdf, false, words},
      {"a PDF whose header line ends at byte 1,024", edge + page_pdf, false, words},
      // A plot PJL announces without a universal exit: drawn, no PJL printed.
      {"an HP-GL/2 plot PJL announces", "@PJL ENTER LANGUAGE=HPGL2\nIN;SP1;PU1000,1000;PD5000,5000,9000,1000;\n",
       false, ""},
      // The other side: the EPS without its header, PCL behind the same PJL,
      // a mail that quotes a PDF header on a line of its own.
      {"the EPS without a header", eps, false, words},
      {"a mail that quotes a PDF header", mail + "%PDF-1.4\nEleven baskets of apricots\n", false,
       "Elevenbasketsofapricots"},
      {"PCL behind 20 KB of PJL", pjl_header(20 << 10, "PCL") + pcl, false, "Elevenbasketsofapricots"},
  };

  const std::string old_pdf = "%PDF-1.4\n% the output a run before this one left here\n";
  write_file(work() / "host.py",
             "import ctypes, sys\n"
             "lib = ctypes.CDLL(sys.argv[1])\n"
             "out = sys.argv[3].encode()\n"
             "lib.zt_set_output(out, len(out))\n"
             "name = sys.argv[2].encode()\n"
             "if sys.argv[4] == 'file':\n"
             "    printed = lib.zt_print_file(name, len(name), 0)\n"
             "else:\n"
             "    # Its first 4 KB a byte at a time, then 4 KB pieces: the least answer.\n"
             "    data = open(sys.argv[2], 'rb').read()\n"
             "    cuts = list(range(0, min(len(data), 4096))) + list(range(4096, len(data), 4096))\n"
             "    printed = 1\n"
             "    for at, end in zip(cuts, cuts[1:] + [len(data)]):\n"
             "        printed = min(printed, lib.zt_print_text(data[at:end], end - at, 0))\n"
             "flushed = lib.zt_flush()\n"
             "print('answers', printed, flushed, flush=True)\n");
  const int port = reserved_port();
  fs::create_directories(work() / "l");
  BackgroundProcess listener({tessara_exe().string(), "-q", "-listen", "-port=" + std::to_string(port),
                              "/FPDF://./l/x.pdf"},
                             sb_.options(), sb_ / "listener.err");
  ASSERT_TRUE(listener.started());

  // A printed row's PDF: one page, its words, none of its source.
  auto check_printed = [&](const Row& row, const fs::path& pdf, const std::string& road) {
    SCOPED_TRACE(road);
    ASSERT_TRUE(fs::exists(pdf)) << log();
    EXPECT_EQ(pdf::page_count(pdf), 1) << log();
    const std::string text = pdf_words(pdf);
    EXPECT_TRUE(has(text, row.words)) << text.substr(0, 400);
    for (const char* source : {"%!PS", "@PJL", "showpage", "BoundingBox", "endobj"})
      EXPECT_FALSE(has(text, source)) << source;
  };
  // A failed row left the output of its name as it was.
  auto check_kept_output = [&](const fs::path& pdf, const std::string& road) {
    SCOPED_TRACE(road);
    ASSERT_TRUE(fs::exists(pdf)) << "the existing output went";
    EXPECT_TRUE(read_file(pdf) == old_pdf) << "the existing output was replaced";
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path out = work() / "o/x.pdf";
    auto fresh_output = [&] {
      fs::remove_all(work() / "o");
      fs::create_directories(work() / "o");
      write_file(out, old_pdf);
    };
    const size_t reasons_before = count_of(log(), "damaged EPS: ");

    // The command, -d over an existing output.
    fresh_output();
    write_file(work() / "art.eps", row.data);
    r = run({"-d", "/FPDF://./o/x.pdf", "art.eps"});
    EXPECT_EQ(r.exit_code, row.damaged ? 4 : 0) << r.err << log();
    EXPECT_EQ(fs::exists(work() / "art.eps"), row.damaged) << "-d deletes only what printed";
    if (row.damaged) {
      EXPECT_TRUE(read_file(work() / "art.eps") == row.data) << "the input kept as it was";
      EXPECT_GT(count_of(log(), "damaged EPS: "), reasons_before) << "the reason logged";
      check_kept_output(out, "the command");
    } else {
      check_printed(row, out, "the command");
    }

    // A "!PDF" line's body.
    fresh_output();
    write_file(work() / "job.txt", "!PDF /F./o/x.pdf\n" + row.data);
    r = run({"-d", "job.txt"});
    EXPECT_EQ(r.exit_code, row.damaged ? 26 : 0) << r.err << log();
    EXPECT_EQ(fs::exists(work() / "job.txt"), row.damaged);
    if (row.damaged)
      check_kept_output(out, "a \"!PDF\" line");
    else
      check_printed(row, out, "a \"!PDF\" line");

    // Standard input.
    fresh_output();
    r = run({"/FPDF://./o/x.pdf", "-"}, row.data);
    EXPECT_EQ(r.exit_code, row.damaged ? 4 : 0) << r.err << log();
    if (row.damaged)
      check_kept_output(out, "standard input");
    else
      check_printed(row, out, "standard input");

    // The library's zt_print_file, and its zt_print_text in pieces: a
    // damaged input fails the job to its end, whose flush fails too.
    for (const std::string call : {"file", "text"}) {
      fresh_output();
      write_file(work() / "art.eps", row.data);
      const auto lib = run_process(
          {"/usr/bin/python3", "host.py", ZTDLL_LIBRARY, "art.eps", "PDF://" + out.string(), call}, sb_.options());
      // A section past the end shows only at the input's end: its pieces
      // were taken, its flush fails.
      EXPECT_TRUE(has(lib.out, !row.damaged ? "answers 1 -1\n" : call == "text" ? " 0\n" : "answers 0 "))
          << call << lib.out << lib.err << log();
      if (row.damaged)
        check_kept_output(out, "zt_print_" + call);
      else
        check_printed(row, out, "zt_print_" + call);
    }

    // A listener: a damaged job is kept as failed, a good one printed.
    fs::remove_all(work() / "l");
    fs::create_directories(work() / "l");
    const size_t kept_before = count_of(log(), "Received job kept in");
    ASSERT_TRUE(send_to_port(port, row.data));
    auto settled = [&] {
      if (row.damaged) return count_of(log(), "Received job kept in") > kept_before;
      const fs::path f = only_file(work() / "l");
      return !f.empty() && fs::file_size(f) > 0;
    };
    for (int i = 0; i < 600 && !settled(); ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(200ms);  // a file being put in place
    ASSERT_TRUE(settled()) << "the listener" << log();
    if (row.damaged)
      EXPECT_TRUE(only_file(work() / "l").empty()) << "a damaged job wrote a PDF";
    else
      check_printed(row, only_file(work() / "l"), "the listener");
  }
  listener.stop();
}

}  // namespace
}  // namespace tessara::test

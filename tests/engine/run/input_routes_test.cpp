// Every kind of input reaches every output on one road, whichever entry
// brings it: the command, a "!" line, the library and a listener.  A row
// that has a road prints its pages there and nowhere else; a row without one
// (PostScript or PDF to EMF pages) or whose delivery fails (the queue gone,
// the mail server down, the fax client failing, Ghostscript failing) fails
// with its reason, keeps its input under -d, leaves the file at its output's
// name as it was and sends nothing to any queue, the server's default one
// included.  The library prints what the command prints.
// Test time-out: 900 seconds
// Each test runs in its own sandbox: its own engine, services and servers;
// nothing of a test stays in this process for the next.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine/languages/pclxl/pxl_writer.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/support/background_process.h"
#include "tests/engine/run/made_inputs.h"
#include "tests/support/cups_suite.h"
#include "tests/support/http_server.h"
#include "tests/support/smtp_sink.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One PCL XL page with a filled square, in a PJL job.
std::string pcl_xl_page() {
  pxl_writer w;
  w.job_start().session(600).begin_page();
  w.ubyte(0, 9).op(0x63).ubyte(0, 5).op(0x79).op(0x85);
  w.uint16_box(600, 600, 1200, 1200, 66).op(0xA1).op(0x86);
  w.end_page().end_session().job_end();
  return w.out;
}

const std::string kPostScript =
    "%!PS\n/Helvetica findfont 24 scalefont setfont\n"
    "72 700 moveto (page one) show showpage\n72 700 moveto (page two) show showpage\n";

// Jobs the private server holds on any queue, finished or not.
int jobs_held() {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
  cupsFreeJobs(n, jobs);
  return n < 0 ? 0 : n;
}

int tiff_directories(const fs::path& tif) {
  const std::string info = run_process({"tiffinfo", tif.string()}).out;
  int pages = 0;
  for (size_t at = info.find("TIFF Directory"); at != std::string::npos; at = info.find("TIFF Directory", at + 1)) ++pages;
  return pages;
}

// Whether the PDF's first page holds anything drawn.
bool pdf_has_ink(const fs::path& pdf) {
  const pdf::image img = pdf::render(pdf, 1, 40);
  for (size_t i = 0; i + 2 < img.data.size(); i += 3)
    if (img.data[i] + img.data[i + 1] + img.data[i + 2] < 600) return true;
  return false;
}

// The text of a PDF with its blanks left out.
std::string pdf_words(const fs::path& pdf) {
  std::string out;
  for (char c : run_process({"pdftotext", pdf.string(), "-"}).out)
    if (!std::isspace(static_cast<unsigned char>(c)) && c != '\f') out += c;
  return out;
}

enum Out { to_pdf, to_tiff, to_emf, to_raw_file, to_printer_file, to_queue, to_fax, to_mail };
enum Entry { command, bang_line, library };

class InputRoutes : public EngineOnCupsQueues<> {
 protected:
  // host.py LIBRARY NAME OUTPUT: a host program prints the file to the
  // output through the library and closes the document; it prints both
  // answers.
  void write_output_host() {
    write_file(cwd() / "host.py",
               "import ctypes, sys\n"
               "lib = ctypes.CDLL(sys.argv[1])\n"
               "out = sys.argv[3].encode()\n"
               "lib.zt_set_output(out, len(out))\n"
               "name = sys.argv[2].encode()\n"
               "printed = lib.zt_print_file(name, len(name), 0)\n"
               "flushed = lib.zt_flush()\n"
               "print('answers', printed, flushed, flush=True)\n");
  }
  static void SetUpTestSuite() { cups_.start({"ztq"}, "ztq"); }
  void SetUp() override {
    EngineOnCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    settings(0);
    // A fax client that keeps a copy of every file it is given, and ends
    // as told.
    fs::create_directories(dir_ / "bin");
    write_file(dir_ / "bin/sendfax", "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in /*) [ -f \"$a\" ] && cp \"$a\" \"" +
                                         faxed().string() + "/\";; esac; done\nexit ${FAKE_SENDFAX_EXIT:-0}\n");
    fs::permissions(dir_ / "bin/sendfax", fs::perms::owner_all);
    // A Ghostscript that fails, put first on PATH for the rows that ask.
    fs::create_directories(dir_ / "nogs");
    write_file(dir_ / "nogs/gs", "#!/bin/sh\necho 'Error: /undefined in broken' >&2\nexit 1\n");
    fs::permissions(dir_ / "nogs/gs", fs::perms::owner_all);
    opts_.env["PATH"] = (dir_ / "bin").string() + ":/usr/bin:/bin";
  }
  // Settings with the SMTP method at `smtp_port` on loopback.
  void settings(int smtp_port) const {
    write_file(dir_ / "home/.config/tessara/tessara.ini",
               "[General]\nlogging=1\nlogname=" + (dir_ / "engine.log").string() +
                   "\n[Email]\ndefaulttype=SMTP\n[EmailSMTP]\nserver=127.0.0.1\nport=" + std::to_string(smtp_port) +
                   "\nfrom=Robot\nfromaddress=robot@example.test\n");
  }
  // The run's options with the fax client failing, Ghostscript failing.
  ProcessOptions failing(bool fax, bool ghostscript) const {
    ProcessOptions o = opts_;
    if (fax) o.env["FAKE_SENDFAX_EXIT"] = "3";
    if (ghostscript) o.env["PATH"] = (dir_ / "nogs").string() + ":" + o.env["PATH"];
    return o;
  }
  fs::path faxed() const { return dir_ / "faxed"; }
  fs::path cwd() const { return dir_ / "cwd"; }
  std::string log() const { return fs::exists(dir_ / "engine.log") ? read_file(dir_ / "engine.log") : std::string(); }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "-q");
    return run_tessara(args, opts_);
  }
};

TEST_F(InputRoutes, EveryInputKindToEveryOutputFromEveryEntry) {
  struct Input {
    std::string name;
    std::string data;
    int pages;                   // drawn
    std::string words;           // the words its PDF holds, blanks left out
    bool printer_data = false;   // a printer reads it as it came
    bool stream = true;          // can follow a "!" line
  };
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  settings(sink.port());
  fs::create_directories(cwd() / "make");
  write_file(cwd() / "make/two.txt", "page one\fpage two\n");
  write_file(cwd() / "make/two.ps", kPostScript);
  ASSERT_EQ(run({"/FEMF://./make/p.emf", "make/two.txt"}).exit_code, 0) << log();
  ASSERT_EQ(run({"/FPDF://./make/two.pdf", "make/two.ps"}).exit_code, 0) << log();

  std::vector<Input> inputs = {
      {"in.txt", "page one\fpage two\n", 2, "pageonepagetwo"},
      {"in.ztml", "<ZTML><BODY>page one<FORMFEED>page two</BODY></ZTML>", 2, "pageonepagetwo"},
      {"in.bmp", small_bmp(), 1, "", false, false},
      {"in.emf", read_file(cwd() / "make/p.emf"), 1, "pageone", false, false},
      {"in.spl", spool_of({read_file(cwd() / "make/p.emf"), read_file(cwd() / "make/p002.emf")}), 2, "pageonepagetwo",
       false, false},
      {"in.pcl", "\x1b" "Epage one\fpage two\f\x1b" "E", 2, "pageonepagetwo", true},
      // PCL XL under the name of PCL5: what it holds decides.
      {"x3.pcl", pcl_xl_page(), 1, "", true},
      {"in.plt", "IN;SP1;PU400,400;PD8000,400,8000,8000,400,8000,400,400;SP0;\n", 1, ""},
      {"in.ps", kPostScript, 2, "pageonepagetwo", true},
      {"in.pdf", read_file(cwd() / "make/two.pdf"), 2, "pageonepagetwo", true, false},
  };
  for (const auto& [file, name, pages] : {std::tuple<const char*, const char*, int>{"tiff/multipage.tif", "in.tif", 3},
                                          {"wmf/text.wmf", "in.wmf", 1}}) {
    if (fs::exists(corpus_dir() / file))
      inputs.push_back({name, read_file(corpus_dir() / file), pages, "?", false, false});
    else
      std::cout << "corpus missing: " << file << " is left out\n";
  }

  struct Output {
    const char* name;
    Out kind;
    std::vector<std::string> args;
    const char* target;  // the "!" line's and the library's output ("" none)
    const char* file;    // the output's file ("" none)
  };
  const Output outputs[] = {
      {"PDF", to_pdf, {"/FPDF://./o/x.pdf"}, "PDF://./o/x.pdf", "o/x.pdf"},
      {"TIFF", to_tiff, {"/FTIF://./o/x.tif"}, "TIF://./o/x.tif", "o/x.tif"},
      {"EMF", to_emf, {"/FEMF://./o/x.emf"}, "EMF://./o/x.emf", "o/x.emf"},
      {"raw file", to_raw_file, {"-vlevel=raw", "-f./o/x.prn"}, "", "o/x.prn"},
      {"printer to file", to_printer_file, {"-pztq", "-f./o/x.prn"}, "", "o/x.prn"},
      {"queue", to_queue, {"-pztq"}, "", ""},
      {"fax", to_fax, {"-fFAX32://5550000"}, "FAX32://5550000", ""},
      // The "!" line's own output: its text goes as the mail's attachment.
      {"!EMAIL attachment", to_mail, {}, "", ""},
  };
  size_t mails_before = 0;

  // What a run wrote, as it is compared between the entries.
  auto seen = [&](const Output& out, const std::string& queued) -> std::string {
    const fs::path o = cwd() / "o";
    switch (out.kind) {
      case to_mail: {
        const auto mails = sink.messages(mails_before);
        if (mails.size() != 1) return std::to_string(mails.size()) + " mails";
        const auto& attachments = mails.back().attachments;
        return attachments.size() == 1 ? attachments[0].bytes : std::to_string(attachments.size()) + " attachments";
      }
      case to_pdf:
        return fs::exists(o / "x.pdf") ? std::to_string(pdf::page_count(o / "x.pdf")) + " pages " + pdf_words(o / "x.pdf")
                                       : "(no PDF)";
      case to_tiff:
        return fs::exists(o / "x.tif") ? std::to_string(tiff_directories(o / "x.tif")) + " pages" : "(no TIFF)";
      case to_fax: {
        int pages = 0, files = 0;
        for (const auto& e : fs::directory_iterator(faxed())) {
          pages += tiff_directories(e.path());
          ++files;
        }
        return files == 1 ? std::to_string(pages) + " pages" : std::to_string(files) + " faxes";
      }
      case to_emf: {
        int files = 0;
        for (const auto& e : fs::directory_iterator(o))
          if (e.path().extension() == ".emf") ++files;
        return std::to_string(files) + " pages";
      }
      case to_raw_file:
      case to_printer_file:
      case to_queue: {
        const std::string data = out.kind == to_queue ? queued
                                 : fs::exists(o / "x.prn") ? read_file(o / "x.prn")
                                                           : std::string();
        if (!data.starts_with("%PDF")) return data;
        write_file(o / "got.pdf", data);
        return std::to_string(pdf::page_count(o / "got.pdf")) + " pages " + pdf_words(o / "got.pdf");
      }
    }
    return {};
  };

  int rows = 0;
  for (const Input& in : inputs) {
    for (const Output& out : outputs) {
      // PostScript and PDF have no road into EMF pages: Ghostscript writes
      // none and the engine draws neither.
      const bool refused = (in.name == "in.ps" || in.name == "in.pdf") && out.kind == to_emf;
      std::string expected;
      if (refused) {
        expected = "(refused)";
      } else if (out.kind == to_mail) {
        expected = in.data;  // attached as it came
      } else if (out.kind == to_raw_file || (in.printer_data && (out.kind == to_printer_file || out.kind == to_queue))) {
        // As it came (a PDF is seen as its pages).
        expected = in.data.starts_with("%PDF") ? std::to_string(in.pages) + " pages " + in.words : in.data;
      } else if (out.kind == to_pdf || out.kind == to_printer_file || out.kind == to_queue) {
        expected = std::to_string(in.pages) + " pages " + in.words;
      } else {
        expected = std::to_string(in.pages) + " pages";
      }
      std::map<Entry, std::string> printed;
      for (const Entry entry : {command, bang_line, library}) {
        if (entry == bang_line && (!in.stream || (!*out.target && out.kind != to_mail) || out.kind == to_fax)) continue;
        if (entry != bang_line && out.kind == to_mail) continue;
        if (entry == library && !*out.target && out.kind != to_queue) continue;
        const char* entry_name = entry == command ? "command" : entry == bang_line ? "\"!\" line" : "library";
        SCOPED_TRACE(in.name + " to " + out.name + " from the " + entry_name);
        ++rows;
        fs::remove_all(cwd() / "o");
        fs::create_directories(cwd() / "o");
        fs::remove_all(faxed());
        fs::create_directories(faxed());
        fs::remove(dir_ / "engine.log");
        const fs::path kept = *out.file ? cwd() / out.file : fs::path();
        if (refused && !kept.empty()) write_file(kept, "KEEP\n");
        std::string input_name = in.name, input_data = in.data;
        if (entry == bang_line) {
          input_name = "bang_" + in.name;
          input_data = out.kind == to_mail ? "!EMAIL /EMAIL=desk@example.test /JReport\n" + in.data
                                           : std::string("!PDF /F") + out.target + "\n" + in.data;
        }
        mails_before = sink.count();
        write_file(cwd() / input_name, input_data);
        const int jobs_before = jobs_held();
        const size_t captured_before = listener_->wait_for(0, 0ms).size();
        bool succeeded = false;
        if (entry == library) {
          // A host program prints the file and closes the document; it
          // prints both answers.
          write_file(cwd() / "host.py",
                     "import ctypes, sys\n"
                     "lib = ctypes.CDLL(sys.argv[1])\n"
                     "out = sys.argv[3].encode()\n"
                     "if out: lib.zt_set_output(out, len(out))\n"
                     "else: lib.zt_set_printer(b'ztq')\n"
                     "name = sys.argv[2].encode()\n"
                     "printed = lib.zt_print_file(name, len(name), 0)\n"
                     "flushed = lib.zt_flush()\n"
                     "print('answers', printed, flushed, flush=True)\n");
          const auto r = run_process({"/usr/bin/python3", "host.py", ZTDLL_LIBRARY, input_name, out.target}, opts_);
          ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
          succeeded = has(r.out, "answers 1 ");
          EXPECT_TRUE(succeeded || has(r.out, "answers 0 ")) << r.out;
        } else {
          std::vector<std::string> args{"-d"};
          if (entry == command) args.insert(args.end(), out.args.begin(), out.args.end());
          args.push_back(input_name);
          const auto r = run(args);
          succeeded = r.exit_code == 0;
          // A "!" line's subjob that fails ends the run with the subjob's code.
          EXPECT_EQ(r.exit_code, !refused ? 0 : entry == bang_line ? 26 : 4) << r.err << log();
          EXPECT_EQ(fs::exists(cwd() / input_name), refused) << "-d and the exit code disagree";
          if (refused) { EXPECT_TRUE(has(r.err, "cannot be drawn into")) << r.err; }
        }
        EXPECT_EQ(succeeded, !refused) << log();
        // Nothing reaches a queue that was not asked for (the server's
        // default queue is ztq).
        const bool queued = succeeded && out.kind == to_queue;
        EXPECT_EQ(jobs_held() - jobs_before, queued ? 1 : 0) << "jobs sent to the print server" << log();
        if (out.kind != to_mail) { EXPECT_EQ(sink.count(), mails_before) << "a mail was sent" << log(); }
        std::string data;
        if (queued) {
          const auto jobs = listener_->wait_for(captured_before + 1, 20s);
          EXPECT_EQ(jobs.size(), captured_before + 1) << "jobs printed";
          if (jobs.size() > captured_before) data = jobs.back();
        }
        if (refused) {
          EXPECT_EQ(fs::is_empty(faxed()), true) << "a refused job was faxed";
          if (!kept.empty()) {
            EXPECT_EQ(fs::exists(kept) ? read_file(kept) : std::string("(removed)"), "KEEP\n")
                << "a refused job replaced its output";
          }
          for (const auto& e : fs::directory_iterator(cwd() / "o"))
            EXPECT_EQ(e.path(), kept) << "a refused job wrote " << e.path();
          continue;
        }
        printed[entry] = seen(out, data);
        // A corpus file's words are its own: its pages are counted.
        const std::string got =
            in.words == "?" && printed[entry].find(" pages ") != std::string::npos
                ? printed[entry].substr(0, printed[entry].find(" pages ") + 7) + "?"
                : printed[entry];
        EXPECT_EQ(got, expected) << log();
        // No page of a drawn PDF is empty.
        if (out.kind == to_pdf && fs::exists(cwd() / "o/x.pdf")) {
          EXPECT_TRUE(pdf_has_ink(cwd() / "o/x.pdf")) << "a blank page";
        }
      }
      if (printed.count(library) && printed.count(command)) {
        EXPECT_EQ(printed[library], printed[command]) << in.name << " to " << out.name << ": the library and the command";
      }
    }
  }
  std::cout << rows << " rows\n";
}

// Sends the bytes to a loopback port, trying (bounded) until it listens.
bool send_to_port(int port, const std::string& bytes) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const bool sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
      ::close(fd);
      return sent;
    }
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A listener whose output is EMF pages refuses a stranger's PostScript: no
// page file, nothing on the default queue, and the next job prints.
TEST_F(InputRoutes, AListenerToEmfRefusesPostScriptAndPrintsNothingElsewhere) {
  fs::create_directories(cwd() / "o");
  const int port = reserved_port();
  const int jobs_before = jobs_held();
  BackgroundProcess listener({tessara_exe().string(), "-q", "-listen", "-port=" + std::to_string(port),
                              "/FEMF://./o/x.emf"},
                             opts_, dir_ / "listener.err");
  ASSERT_TRUE(listener.started());
  ASSERT_TRUE(send_to_port(port, kPostScript));
  // Two connections at once may be taken in either order: the text goes
  // once the PostScript has had its turn.
  for (int i = 0; i < 400 && !has(log(), "PostScript cannot be drawn into EMF pages"); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(send_to_port(port, "text after it\n"));
  for (int i = 0; i < 400 && !fs::exists(cwd() / "o/x.emf"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(cwd() / "o/x.emf")) << log();
  std::this_thread::sleep_for(200ms);
  listener.stop();
  const std::string emf = read_file(cwd() / "o/x.emf");
  EXPECT_TRUE(has(emf, std::string("t\0e\0x\0t\0", 8))) << "the page is the text's";
  EXPECT_FALSE(fs::exists(cwd() / "o/x002.emf"));
  EXPECT_EQ(jobs_held(), jobs_before) << "a job reached the print server" << log();
  EXPECT_TRUE(has(log(), "PostScript cannot be drawn into EMF pages")) << log();
}

// PostScript and PDF reach a fax on every road (a fax profile, a "FAX32://"
// output, a "!FAX" or "!FAX32" line's attachment), whatever their names:
// Ghostscript's pages are laid into fax pages, and the fax client is handed
// one fax-form TIFF only, never the file itself.  A fax that was sent deletes
// its input under -d; one that failed keeps it and ends 6.
TEST_F(InputRoutes, EveryFaxRoadSendsPostScriptAndPdfAsFaxPages) {
  if (!have_program("tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
  write_file(cwd() / "fp.profile", "[Profile]\ntype=4\n[Fax]\ntype=Fax32\nto=5551234\n");
  write_file(cwd() / "make.ps", kPostScript);
  ASSERT_EQ(run({"/FPDF://./made.pdf", "make.ps"}).exit_code, 0) << log();
  const std::string pdf = read_file(cwd() / "made.pdf");
  struct Road {
    const char* name;
    std::vector<std::string> args;  // before the input; "@" is the input's name
    int own_pages;                  // the pages of the "!" line's own text
  };
  const Road roads[] = {
      {"fax profile", {"-profile=./fp.profile", "@"}, 0},
      {"FAX32:// output", {"-fFAX32://5551234", "@"}, 0},
      {"!FAX attachment", {"!FAX /X5551234 /A@"}, 1},
      {"!FAX32 attachment", {"!FAX32 /X5551234 /A@"}, 1},
  };
  for (const Road& road : roads) {
    for (const auto& [name, data] : {std::pair<std::string, std::string>{"report.ps", kPostScript},
                                     {"report.txt", kPostScript},
                                     {"scan.pdf", pdf},
                                     {"scan.dat", pdf}}) {
      for (const bool fails : {false, true}) {
        SCOPED_TRACE(std::string(road.name) + ", " + name + (fails ? ", the fax client fails" : ""));
        fs::remove_all(faxed());
        fs::create_directories(faxed());
        write_file(cwd() / name, data);
        std::vector<std::string> args{"-d"};
        std::string input = name;
        if (road.own_pages > 0) {
          // A "!" line whose attachment is the file; the line's input goes.
          input = "job.txt";
          write_file(cwd() / input, std::regex_replace(road.args[0], std::regex("@"), name) + "\nbody line\n");
          args.push_back(input);
        } else {
          for (const std::string& a : road.args) args.push_back(a == "@" ? name : a);
        }
        args.insert(args.begin(), "-q");
        const auto r = run_tessara(args, failing(fails, false));
        EXPECT_EQ(r.exit_code, fails ? 6 : 0) << r.err << log();
        EXPECT_EQ(fs::exists(cwd() / input), fails) << "-d and the fax's outcome disagree" << log();
        std::vector<fs::path> sent;
        for (const auto& e : fs::directory_iterator(faxed())) sent.push_back(e.path());
        ASSERT_EQ(sent.size(), 1u) << "the fax client is handed one file" << log();
        const std::string info = run_process({"tiffinfo", sent[0].string()}).out;
        EXPECT_EQ(tiff_directories(sent[0]), 2 + road.own_pages) << info;
        int fax_pages = 0;
        for (size_t at = info.find("Image Width: 1728"); at != std::string::npos; at = info.find("Image Width: 1728", at + 1))
          ++fax_pages;
        EXPECT_EQ(fax_pages, 2 + road.own_pages) << "every page in fax form\n" << info;
        fs::remove(cwd() / name);
        fs::remove(cwd() / input);
      }
    }
  }
}

// The inputs the failing and listener tables take, with their pages.
struct KindRow {
  std::string name;
  std::string data;
  int pages;
  bool stream;  // can follow a "!" line, or come to a listener
};

std::vector<KindRow> kind_rows(const fs::path& made_pdf) {
  std::vector<KindRow> rows = {
      {"in.txt", "page one\fpage two\n", 2, true},
      {"in.ztml", "<ZTML><BODY>page one<FORMFEED>page two</BODY></ZTML>", 2, true},
      {"in.pcl", "\x1b" "Epage one\fpage two\f\x1b" "E", 2, true},
      {"x3.pcl", pcl_xl_page(), 1, true},
      {"in.plt", "IN;SP1;PU400,400;PD8000,400,8000,8000,400,8000,400,400;SP0;\n", 1, true},
      {"in.ps", kPostScript, 2, true},
      {"in.pdf", read_file(made_pdf), 2, false},
      {"in.bmp", small_bmp(), 1, false},
  };
  return rows;
}

bool turned_by_ghostscript(const std::string& name) { return name == "in.ps" || name == "in.pdf"; }

// Every kind of input whose delivery fails, from the command, a "!" line and
// the library: the run ends with the delivery's code, the input stays under
// -d as it was, the library answers failure, an existing output file stays
// as it was, and nothing reaches a queue or a mail server.
TEST_F(InputRoutes, ADeliveryThatFailsKeepsEveryInputKindFromEveryEntry) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  write_file(cwd() / "make.ps", kPostScript);
  ASSERT_EQ(run({"/FPDF://./made.pdf", "make.ps"}).exit_code, 0) << log();
  settings(reserved_port());  // the mail server is down
  enum Failure { queue_gone, fax_fails, mail_down, ghostscript_fails_pdf, ghostscript_fails_tiff };
  struct Delivery {
    const char* name;
    Failure failure;
    std::vector<std::string> args;  // command; empty: no command entry
    std::string bang;               // the "!" line; empty: none
    std::string library;            // output, or "printer:" + a queue; empty: none
    int code;                       // the command's code
    int bang_code;
    const char* kept;               // an output file that stays as it was
  };
  const Delivery deliveries[] = {
      {"a queue that is gone", queue_gone, {"-pgone"}, "!PRINT /Pgone", "printer:gone", 3, 3, ""},
      {"a fax whose client fails", fax_fails, {"-fFAX32://5550000"}, "", "FAX32://5550000", 6, 0, ""},
      {"a mail whose server is down", mail_down, {}, "!EMAIL /EMAIL=desk@example.test /JReport", "", 0, 5, ""},
      {"a PDF Ghostscript fails", ghostscript_fails_pdf, {"/FPDF://./o/x.pdf"}, "!PDF /FPDF://./o/x.pdf",
       "PDF://./o/x.pdf", 4, 26, "o/x.pdf"},
      {"a TIFF Ghostscript fails", ghostscript_fails_tiff, {"/FTIF://./o/x.tif"}, "!PDF /FTIF://./o/x.tif",
       "TIF://./o/x.tif", 4, 26, "o/x.tif"},
  };
  int rows = 0;
  for (const KindRow& in : kind_rows(cwd() / "made.pdf")) {
    for (const Delivery& d : deliveries) {
      const bool ghostscript = d.failure == ghostscript_fails_pdf || d.failure == ghostscript_fails_tiff;
      if (ghostscript && !turned_by_ghostscript(in.name)) continue;
      for (const Entry entry : {command, bang_line, library}) {
        if (entry == command && d.args.empty()) continue;
        if (entry == bang_line && (d.bang.empty() || !in.stream)) continue;
        if (entry == library && d.library.empty()) continue;
        SCOPED_TRACE(in.name + ", " + d.name + (entry == command ? ", the command" : entry == bang_line ? ", a \"!\" line" : ", the library"));
        ++rows;
        fs::remove_all(cwd() / "o");
        fs::create_directories(cwd() / "o");
        fs::remove_all(faxed());
        fs::create_directories(faxed());
        fs::remove(dir_ / "engine.log");
        if (*d.kept) write_file(cwd() / d.kept, "KEEP\n");
        const std::string input = entry == bang_line ? "bang_" + in.name : in.name;
        const std::string data = entry == bang_line ? d.bang + "\n" + in.data : in.data;
        write_file(cwd() / input, data);
        const int jobs_before = jobs_held();
        const size_t mails_before = sink.count();
        const ProcessOptions o = failing(d.failure == fax_fails, ghostscript);
        if (entry == library) {
          const bool printer = d.library.starts_with("printer:");
          const std::string target = printer ? d.library.substr(8) : d.library;
          write_file(cwd() / "host.py",
                     "import ctypes, sys\n"
                     "lib = ctypes.CDLL(sys.argv[1])\n"
                     "target = sys.argv[2].encode()\n" +
                         std::string(printer ? "lib.zt_set_printer(target)\n" : "lib.zt_set_output(target, len(target))\n") +
                         "name = sys.argv[3].encode()\n"
                         "print('answer', lib.zt_print_file(name, len(name), 0), flush=True)\n");
          const auto r = run_process({"/usr/bin/python3", "host.py", ZTDLL_LIBRARY, target, input}, o);
          ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
          EXPECT_TRUE(has(r.out, "answer 0")) << r.out << log();
        } else {
          std::vector<std::string> args{"-q", "-d"};
          if (entry == command) args.insert(args.end(), d.args.begin(), d.args.end());
          args.push_back(input);
          const auto r = run_tessara(args, o);
          EXPECT_EQ(r.exit_code, entry == command ? d.code : d.bang_code) << r.err << log();
        }
        EXPECT_EQ(fs::exists(cwd() / input) ? read_file(cwd() / input) : "(deleted)", data) << "a failed job lost its input";
        if (*d.kept) {
          EXPECT_EQ(fs::exists(cwd() / d.kept) ? read_file(cwd() / d.kept) : "(removed)", "KEEP\n")
              << "a failed job replaced its output";
        }
        for (const auto& e : fs::directory_iterator(cwd() / "o"))
          EXPECT_EQ(e.path(), *d.kept ? cwd() / d.kept : fs::path()) << "a failed job wrote " << e.path();
        EXPECT_EQ(jobs_held(), jobs_before) << "a job reached the print server" << log();
        EXPECT_EQ(sink.count(), mails_before) << "a mail was sent";
      }
    }
  }
  std::cout << rows << " rows\n";
}

// A listener takes every kind of input that comes to it to its output on
// the road the command takes: the pages reach the output and nowhere else.
// A job whose delivery fails (the queue gone, the fax client failing, the
// mail server down, Ghostscript failing) is kept as a failed job, writes no output (an
// existing file stays as it was) and reaches no queue.
TEST_F(InputRoutes, AListenerTakesEveryInputKindToItsOutput) {
  if (!have_program("tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  const int nobody = reserved_port();
  write_file(cwd() / "make.ps", kPostScript);
  ASSERT_EQ(run({"/FPDF://./made.pdf", "make.ps"}).exit_code, 0) << log();
  enum Kind { pdf, tiff, queue, fax, mail };
  struct Output {
    const char* name;
    Kind kind;
    std::vector<std::string> args;
    std::vector<std::string> failing_args;  // the delivery fails
  };
  const Output outputs[] = {
      {"PDF", pdf, {"/FPDF://./o/x.pdf"}, {"/FPDF://./o/x.pdf"}},
      {"TIFF", tiff, {"/FTIF://./o/x.tif"}, {"/FTIF://./o/x.tif"}},
      {"queue", queue, {"-pztq"}, {"-pgone"}},
      {"fax", fax, {"-fFAX32://5550000"}, {"-fFAX32://5550000"}},
      // A service that lets its jobs mail: the job's "!EMAIL" line attaches
      // what follows it.
      {"!EMAIL attachment", mail, {"-service=L1", "-vlevel=raw", "-f./o/x.prn"}, {"-service=L1", "-vlevel=raw", "-f./o/x.prn"}},
  };
  auto kept_jobs = [&] {
    int n = 0;
    const std::string text = log();
    for (size_t at = text.find("Received job kept in"); at != std::string::npos; at = text.find("Received job kept in", at + 1))
      ++n;
    return n;
  };
  auto files_in = [](const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    return out;
  };
  int rows = 0;
  for (const Output& out : outputs) {
    for (const bool fails : {false, true}) {
      // A failing PDF or TIFF is one Ghostscript fails: only what it turns.
      const bool ghostscript = fails && (out.kind == pdf || out.kind == tiff);
      fs::remove(dir_ / "engine.log");
      fs::remove_all(cwd() / "o");
      fs::create_directories(cwd() / "o");
      const int port = reserved_port();
      settings(fails ? nobody : sink.port());
      write_file(dir_ / "home/.config/tessara/ztservices.ini",
                 "[General]\nL1=\n[L1]\nType=1\nSnmpPort=0\nPort=" + std::to_string(port) + "\nAllowMail=1\n");
      std::vector<std::string> argv{tessara_exe().string(), "-q"};
      if (out.kind != mail) argv.insert(argv.end(), {"-listen", "-port=" + std::to_string(port)});
      for (const std::string& a : fails ? out.failing_args : out.args) argv.push_back(a);
      BackgroundProcess listener(argv, failing(fails && out.kind == fax, ghostscript), dir_ / "listener.err");
      ASSERT_TRUE(listener.started());
      for (const KindRow& in : kind_rows(cwd() / "made.pdf")) {
        if (ghostscript && !turned_by_ghostscript(in.name)) continue;
        SCOPED_TRACE(in.name + " to a listener's " + out.name + (fails ? ", the delivery fails" : ""));
        ++rows;
        fs::remove_all(cwd() / "o");
        fs::create_directories(cwd() / "o");
        fs::remove_all(faxed());
        fs::create_directories(faxed());
        const fs::path keep = out.kind == pdf ? cwd() / "o/x.pdf" : cwd() / "o/x.tif";
        if (ghostscript) write_file(keep, "KEEP\n");
        const int jobs_before = jobs_held(), kept_before = kept_jobs();
        const size_t captured_before = listener_->wait_for(0, 0ms).size();
        const size_t mails_before = sink.count();
        ASSERT_TRUE(send_to_port(port, out.kind == mail ? "!EMAIL /EMAIL=desk@example.test /JReport\n" + in.data : in.data));
        // The job's end: its output, or its being kept as failed.
        auto ended = [&] {
          if (kept_jobs() > kept_before) return true;
          if (fails) return false;
          switch (out.kind) {
            case pdf:
            case tiff: {
              // Put in place: no file being written beside it, its name's
              // claim filled.
              const auto files = files_in(cwd() / "o");
              for (const auto& f : files)
                if (f.filename().string().starts_with(".") || fs::file_size(f) == 0) return false;
              return !files.empty();
            }
            case fax: return !files_in(faxed()).empty();
            case queue: return jobs_held() > jobs_before;
            case mail: return sink.count() > mails_before;
          }
          return false;
        };
        for (int i = 0; i < 400 && !ended(); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(ended()) << log();
        std::this_thread::sleep_for(100ms);  // a file being put in place
        EXPECT_EQ(kept_jobs() - kept_before, fails ? 1 : 0) << "kept as failed" << log();
        if (out.kind != mail) { EXPECT_EQ(sink.count(), mails_before) << "a mail was sent" << log(); }
        if (fails) {
          EXPECT_EQ(jobs_held(), jobs_before) << "a failed job reached the print server" << log();
          if (ghostscript) {
            EXPECT_EQ(read_file(keep), "KEEP\n") << "a failed job replaced its output";
            EXPECT_EQ(files_in(cwd() / "o").size(), 1u) << "a failed job wrote a file";
          }
          continue;
        }
        EXPECT_EQ(jobs_held() - jobs_before, out.kind == queue ? 1 : 0) << "jobs sent to the print server" << log();
        switch (out.kind) {
          case pdf: {
            const auto files = files_in(cwd() / "o");
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(pdf::page_count(files[0]), in.pages) << log();
            EXPECT_TRUE(pdf_has_ink(files[0])) << "a blank page";
            break;
          }
          case tiff: {
            const auto files = files_in(cwd() / "o");
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(tiff_directories(files[0]), in.pages) << log();
            break;
          }
          case fax: {
            const auto files = files_in(faxed());
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(tiff_directories(files[0]), in.pages) << log();
            break;
          }
          case queue: {
            const auto jobs = listener_->wait_for(captured_before + 1, 20s);
            EXPECT_EQ(jobs.size(), captured_before + 1) << "jobs printed";
            break;
          }
          case mail: {
            const auto mails = sink.messages(mails_before);
            ASSERT_EQ(mails.size(), 1u);
            ASSERT_EQ(mails.back().attachments.size(), 1u);
            EXPECT_EQ(mails.back().attachments[0].bytes, in.data) << "attached as it came";
            break;
          }
        }
      }
      listener.stop();
    }
  }
  std::cout << rows << " rows\n";
}

// What an input holds decides its road, whatever its name and whatever its
// sender put first.  PostScript and PDF behind a Ctrl-D, blank lines, a line
// end, a byte order mark, a universal exit with or without PJL are turned by
// Ghostscript from their own first byte: their words print, not their
// source.  Pictures print as pictures without their extension too.  The
// other side stays what it is: PCL5 and PCL XL behind PJL, a text that names
// "%PDF-1.4" or a "%!" memo after a blank line, a text holding an escape.
// Roads: the command with -d to a PDF, a TIFF, a fax and a queue, a "!FAX"
// line's attachment, standard input, the library, a listener.
TEST_F(InputRoutes, WhatAnInputHoldsDecidesItsRoadWhateverItsNameOrLeadingBytes) {
  if (!have_program("tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
  fs::create_directories(cwd() / "make");
  write_file(cwd() / "make/two.ps", kPostScript);
  ASSERT_EQ(run({"/FPDF://./make/two.pdf", "make/two.ps"}).exit_code, 0) << log();
  const auto pxl = run_process({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pxlmono",
                                "-sOutputFile=" + (cwd() / "make/two.pxl").string(), (cwd() / "make/two.ps").string()});
  ASSERT_EQ(pxl.exit_code, 0) << pxl.err;
  const std::string uel = "\x1b%-12345X";
  struct Kind {
    std::string label;
    std::string name;
    std::string data;
    int pages;
    std::string words;  // blanks left out; "" for ink alone
  };
  std::vector<Kind> kinds;
  const std::pair<std::string, std::string> leads[] = {
      {"Ctrl-D", "\x04"},         {"blank lines", "\n\n"},          {"a line end", "\r\n"},
      {"a byte order mark", "\xEF\xBB\xBF"}, {"a universal exit", uel}, {"PJL", uel + "@PJL JOB\r\n@PJL ENTER LANGUAGE=#\r\n"},
  };
  for (const auto& [lead, bytes] : leads) {
    const std::string ps = std::regex_replace(bytes, std::regex("#"), "POSTSCRIPT");
    const std::string pdf = std::regex_replace(bytes, std::regex("#"), "PDF");
    kinds.push_back({"PostScript behind " + lead, "lead.ps", ps + kPostScript, 2, "pageonepagetwo"});
    kinds.push_back({"PostScript without a name behind " + lead, "lead", ps + kPostScript, 2, "pageonepagetwo"});
    kinds.push_back({"PDF behind " + lead, "lead.pdf", pdf + read_file(cwd() / "make/two.pdf"), 2, "pageonepagetwo"});
  }
  // A PDF whose header line follows other lines: a mail's header, a sender's
  // line, PJL and a comment.
  for (const auto& [lead, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"a mail's header", "Content-Type: application/pdf\r\n\r\n"},
           {"a line of its own", "garbage header line\n"},
           {"PJL and a comment", uel + "@PJL JOB\r\n% sent by a driver\r\n"}})
    kinds.push_back({"PDF behind " + lead, "late", bytes + read_file(cwd() / "make/two.pdf"), 2, "pageonepagetwo"});
  for (const char* file : {"png/bricks-gray.no-ancillary.png", "jpeg/hippopotamus.jpeg", "gif/bricks-gray.gif",
                           "bmp/g/pal8.bmp", "tiff/CCITT_1.TIF"}) {
    if (!fs::exists(corpus_dir() / file)) {
      std::cout << "corpus missing: " << file << " is left out\n";
      continue;
    }
    const std::string data = read_file(corpus_dir() / file);
    kinds.push_back({std::string(file) + " with its name", fs::path(file).filename().string(), data, 1, ""});
    kinds.push_back({std::string(file) + " without an extension", "picture", data, 1, ""});
  }
  kinds.push_back({"PCL5 after PJL entering PCL", "job.prn",
                   uel + "@PJL ENTER LANGUAGE=PCL\r\n\x1b" "Epage one\fpage two\f\x1b" "E" + uel, 2, "pageonepagetwo"});
  kinds.push_back({"PCL5 after PJL", "job", uel + "@PJL JOB\r\n\x1b" "Epage one\fpage two\f\x1b" "E" + uel, 2,
                   "pageonepagetwo"});
  kinds.push_back({"PCL XL behind PJL", "two.pxl", read_file(cwd() / "make/two.pxl"), 2, ""});
  kinds.push_back({"a text naming a PDF header", "memo.txt", "Note: %PDF-1.4 files open anywhere.\nSecond line.\n", 1,
                   "Note:%PDF-1.4filesopenanywhere.Secondline."});
  kinds.push_back({"a text quoting a PDF header line", "quote.txt", "Files begin with\n%PDF-1.4\nand a body.\n", 1,
                   "Filesbeginwith%PDF-1.4andabody."});
  kinds.push_back({"a memo naming %!PS after a blank line", "magic", "\n%!PS is the magic\nSecond line.\n", 1,
                   "%!PSisthemagicSecondline."});
  kinds.push_back({"a memo after a blank line", "memo", "\n%!important: read this memo\nSecond line.\n", 1,
                   "%!important:readthismemoSecondline."});
  kinds.push_back({"a text holding an escape", "esc.txt", "First line.\n\x1b\nSecond line.\n", 1, "Secondline."});

  write_output_host();
  const int port = reserved_port();
  BackgroundProcess listener({tessara_exe().string(), "-q", "-listen", "-port=" + std::to_string(port),
                              "/FPDF://./l/x.pdf"},
                             opts_, dir_ / "listener.err");
  ASSERT_TRUE(listener.started());
  auto only_file = [](const fs::path& folder) {
    std::vector<fs::path> out;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    return out.size() == 1 ? out[0] : fs::path();
  };
  // The PDF holds the kind's pages, its words and not the source's.
  auto check_pdf = [&](const Kind& k, const fs::path& pdf, const std::string& road) {
    SCOPED_TRACE(road);
    ASSERT_TRUE(fs::exists(pdf)) << log();
    EXPECT_EQ(pdf::page_count(pdf), k.pages) << log();
    EXPECT_TRUE(pdf_has_ink(pdf)) << "a blank page";
    const std::string words = pdf_words(pdf);
    if (!k.words.empty()) { EXPECT_TRUE(has(words, k.words)) << words; }
    for (const char* source : {"showpage", "endobj", "@PJL", "12345X"}) EXPECT_FALSE(has(words, source)) << words;
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.label + " as " + k.name);
    fs::remove_all(cwd() / "o");
    fs::create_directories(cwd() / "o");
    write_file(cwd() / k.name, k.data);
    auto r = run({"-d", "/FPDF://./o/x.pdf", k.name});
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    EXPECT_FALSE(fs::exists(cwd() / k.name)) << "printed, so -d deletes it";
    check_pdf(k, cwd() / "o/x.pdf", "command to a PDF");

    // A "!FAX" line's attachment: its pages follow the line's own page.
    fs::remove_all(faxed());
    fs::create_directories(faxed());
    write_file(cwd() / k.name, k.data);
    write_file(cwd() / "job.txt", "!FAX /X5551234 /A" + k.name + "\nbody line\n");
    r = run({"-d", "job.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    EXPECT_EQ(tiff_directories(only_file(faxed())), k.pages + 1) << "a \"!FAX\" attachment" << log();

    write_file(cwd() / k.name, k.data);
    r = run({"/FTIF://./o/x.tif", k.name});
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    EXPECT_EQ(tiff_directories(cwd() / "o/x.tif"), k.pages) << "command to a TIFF" << log();

    fs::remove_all(faxed());
    fs::create_directories(faxed());
    r = run({"-d", "/FFAX32://5551234", k.name});
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    EXPECT_FALSE(fs::exists(cwd() / k.name)) << "faxed, so -d deletes it";
    EXPECT_EQ(tiff_directories(only_file(faxed())), k.pages) << "fax pages" << log();

    ProcessOptions piped = opts_;
    piped.stdin_data = k.data;
    fs::remove(cwd() / "o/x.pdf");
    r = run_tessara({"-q", "/FPDF://./o/x.pdf", "-"}, piped);
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    check_pdf(k, cwd() / "o/x.pdf", "standard input");

    // A printer takes PostScript and PDF as they came and the rest drawn:
    // one job each, the input gone once it is queued.
    write_file(cwd() / k.name, k.data);
    const size_t queued_before = listener_->wait_for(0, 0ms).size();
    r = run({"-d", "-pztq", k.name});
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    EXPECT_FALSE(fs::exists(cwd() / k.name)) << "queued, so -d deletes it";
    EXPECT_EQ(listener_->wait_for(queued_before + 1, 20s).size(), queued_before + 1) << "jobs printed" << log();

    write_file(cwd() / k.name, k.data);
    fs::remove(cwd() / "o/x.pdf");
    const auto lib = run_process(
        {"/usr/bin/python3", "host.py", ZTDLL_LIBRARY, k.name, "PDF://" + (cwd() / "o/x.pdf").string()}, opts_);
    EXPECT_TRUE(has(lib.out, "answers 1 ")) << lib.out << lib.err;
    check_pdf(k, cwd() / "o/x.pdf", "the library");
    fs::remove(cwd() / k.name);

    fs::remove_all(cwd() / "l");
    fs::create_directories(cwd() / "l");
    ASSERT_TRUE(send_to_port(port, k.data));
    auto placed = [&] {
      const fs::path f = only_file(cwd() / "l");
      return !f.empty() && !f.filename().string().starts_with(".") && fs::file_size(f) > 0;
    };
    for (int i = 0; i < 400 && !placed(); ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(100ms);  // a file being put in place
    check_pdf(k, only_file(cwd() / "l"), "a listener");
  }
  listener.stop();
}

// An EPS behind its DOS header (as Windows applications write EPS with a
// TIFF or WMF preview, before or after the PostScript) prints its page on
// every road: its words, not its source nor its preview's bytes; a queue
// is sent its PostScript section alone, and -d deletes it.  A header whose
// section overlaps it, lies past the file's end or is cut by it is a
// damaged file: the job fails with the reason, writes nothing, sends
// nothing, and the input stays.  The other side stays as it was: an EPS
// without the header, the TIFF preview on its own, text.
// Roads: the command with -d to a PDF, a TIFF and a queue, a "!FAX" line's
// attachment, a "!PDF" line's body, standard input, a URL, the library
// (a file to a PDF, and a document from a URL to a queue), a listener and a
// despooler.
TEST_F(InputRoutes, AnEpsBehindItsDosHeaderPrintsItsPageOnEveryRoad) {
  if (!have_program("tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
  const fs::path make = cwd() / "make";
  fs::create_directories(make);
  write_file(make / "page.ps",
             "%!PS\n/Helvetica findfont 24 scalefont setfont\n72 700 moveto (dosepsword) show\n"
             "newpath 72 600 moveto 300 600 lineto 300 650 lineto closepath fill showpage\n");
  auto gs = [&](const std::string& device, const std::string& out) {
    const auto r = run_process({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=" + device, "-r72",
                                "-sOutputFile=" + (make / out).string(), (make / "page.ps").string()});
    return r.exit_code == 0 ? read_file(make / out) : std::string();
  };
  const std::string eps = gs("eps2write", "page.eps"), tiff = gs("tiffg4", "preview.tif");
  ASSERT_TRUE(eps.starts_with("%!PS-Adobe-3.0 EPSF-3.0")) << "Ghostscript made no EPS";
  ASSERT_TRUE(tiff.starts_with(std::string("II*\0", 4))) << "Ghostscript made no TIFF";
  struct Kind {
    std::string label;
    std::string data;
    std::string ps;     // the PostScript a queue is sent; "" for the bytes as they came
    bool damaged = false;
    std::string words;  // blanks left out; "" for ink alone
  };
  std::vector<Kind> kinds = {
      {"DOS EPS with a TIFF preview", dos_eps({eps, tiff}), eps, false, ""},
      {"DOS EPS with its TIFF preview first", dos_eps({eps, tiff, false, true}), eps, false, ""},
      {"DOS EPS without a preview", dos_eps({eps, ""}), eps, false, ""},
      // Behind a sender's bytes, as PostScript is found: offsets count from
      // the header.
      {"DOS EPS behind a blank line", "\r\n" + dos_eps({eps, tiff}), eps, false, ""},
      {"DOS EPS behind a Ctrl-D and PJL",
       "\x04\x1b%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE=POSTSCRIPT\r\n" + dos_eps({eps, tiff}), eps, false, ""},
      // The header's magic makes an EPS: one whose section lies over the
      // header, past the input or is no PostScript (a header nested in it)
      // is a damaged one, never printed as its bytes.
      {"a header whose section overlaps it", dos_eps({.ps = "%!PS\n", .preview = "", .ps_offset = 0}), "", true, "-"},
      {"a header whose section lies past its end", dos_eps({.ps = "%!PS\n", .preview = "", .ps_offset = 1 << 24}), "",
       true, "-"},
      {"a header nested in the section", dos_eps({.ps = dos_eps({"%!PS\n", ""}), .preview = ""}), "", true, "-"},
      {"bytes that begin as the header's magic", "\xC5\xD0\xD3\xC6 is how our club spells its name.\n", "", true,
       "-"},
      {"DOS EPS cut in its PostScript", dos_eps({eps, tiff}).substr(0, 30 + eps.size() / 2), "", true, ""},
      {"EPS without the header", eps, eps, false, ""},
      {"the TIFF preview alone", tiff, "", false, "-"},
      {"text", "First line of a memo.\nSecond line.\n", "", false, "Firstlineofamemo.Secondline."},
  };
  const fs::path wmf = corpus_dir() / "wmf/2doorvan.wmf";
  if (fs::exists(wmf))
    kinds.insert(kinds.begin() + 1, {"DOS EPS with a WMF preview", dos_eps({eps, read_file(wmf), true}), eps, false, ""});
  else
    std::cout << "corpus missing: " << wmf << ": the WMF preview is left out\n";
  // The files a real maker writes: its previews, and its PostScript before
  // or after them.
  if (have_program("epstool")) {
    for (const auto& [label, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"epstool's TIFF preview", {"-t6p"}},
             {"epstool's WMF preview", {"-w"}},
             {"epstool's TIFF preview first", {"--doseps-reverse", "-t6p"}}}) {
      std::vector<std::string> argv{"epstool", "--quiet"};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.insert(argv.end(), {(make / "page.eps").string(), (make / "made.eps").string()});
      const auto r = run_process(argv);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      const std::string made = read_file(make / "made.eps");
      ASSERT_TRUE(made.starts_with("\xC5\xD0\xD3\xC6")) << label;
      const auto le32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(made[at + i]);
        return size_t(v);
      };
      kinds.push_back({label, made, made.substr(le32(4), le32(8)), false, ""});
    }
  } else {
    std::cout << "epstool is not installed: its files are left out\n";
  }
  for (Kind& k : kinds) {
    if (k.words.empty()) k.words = "dosepsword";
    if (k.words == "-") k.words.clear();
  }

  write_output_host();
  write_file(cwd() / "doc.py",
             "import ctypes, sys\n"
             "lib = ctypes.CDLL(sys.argv[1])\n"
             "doc = sys.argv[2].encode()\n"
             "printed = lib.zt_print_document(doc, len(doc))\n"
             "flushed = lib.zt_flush()\n"
             "print('answers', printed, flushed, flush=True)\n");
  write_file(cwd() / "text.py",
             "import ctypes, sys\n"
             "lib = ctypes.CDLL(sys.argv[1])\n"
             "out = sys.argv[3].encode()\n"
             "lib.zt_set_output(out, len(out))\n"
             "data = open(sys.argv[2], 'rb').read()\n"
             "printed = lib.zt_print_text(data, len(data), int(sys.argv[4]))\n"
             "flushed = lib.zt_flush()\n"
             "print('answers', printed, flushed, flush=True)\n");
  HttpServer http;
  const int port = reserved_port();
  fs::create_directories(cwd() / "drop");
  BackgroundProcess listener({tessara_exe().string(), "-q", "-listen", "-port=" + std::to_string(port),
                              "/FPDF://./l/x.pdf"},
                             opts_, dir_ / "listener.err");
  ASSERT_TRUE(listener.started());
  BackgroundProcess despooler({tessara_exe().string(), "-q", "-despool", (cwd() / "drop").string(),
                               "/FPDF://./s/x.pdf"},
                              opts_, dir_ / "despooler.err");
  ASSERT_TRUE(despooler.started());
  auto only_file = [](const fs::path& folder) {
    std::vector<fs::path> out;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder))
        if (!e.path().filename().string().starts_with(".")) out.push_back(e.path());
    return out.size() == 1 ? out[0] : fs::path();
  };
  auto count_of = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // The PDF holds the page, its words and none of the PostScript's source;
  // a damaged input made none.
  auto check_pdf = [&](const Kind& k, const fs::path& pdf, const std::string& road) {
    SCOPED_TRACE(road);
    if (k.damaged) {
      EXPECT_FALSE(fs::exists(pdf)) << "a damaged file wrote a PDF";
      return;
    }
    ASSERT_TRUE(fs::exists(pdf)) << log();
    EXPECT_EQ(pdf::page_count(pdf), 1) << log();
    EXPECT_TRUE(pdf_has_ink(pdf)) << "a blank page";
    const std::string words = pdf_words(pdf);
    if (!k.words.empty()) { EXPECT_TRUE(has(words, k.words)) << words; }
    for (const char* source : {"showpage", "EPSF", "BoundingBox", "%%"}) EXPECT_FALSE(has(words, source)) << words;
  };
  // A queue is sent the PostScript alone, one job; nothing for a damaged file.
  auto check_queue = [&](const Kind& k, size_t before, const std::string& road) {
    SCOPED_TRACE(road);
    if (k.damaged) {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(listener_->wait_for(0, 0ms).size(), before) << "a damaged file reached a queue";
      return;
    }
    const auto queued = listener_->wait_for(before + 1, 20s);
    ASSERT_EQ(queued.size(), before + 1) << log();
    if (!k.ps.empty()) {
      EXPECT_TRUE(queued.back() == k.ps)
          << "the queue was sent " << queued.back().size() << " bytes, not the " << k.ps.size() << " of the PostScript";
    }
  };
  const int ok_code = 0, damaged_code = 4;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.label);
    const std::string name = "art.eps";
    const int code = k.damaged ? damaged_code : ok_code;
    fs::remove_all(cwd() / "o");
    fs::create_directories(cwd() / "o");

    write_file(cwd() / name, k.data);
    const size_t reasons_before = count_of(log(), "damaged EPS: ");
    auto r = run({"-d", "/FPDF://./o/x.pdf", name});
    EXPECT_EQ(r.exit_code, code) << r.err << log();
    EXPECT_EQ(fs::exists(cwd() / name), k.damaged) << "-d deletes only what printed";
    if (k.damaged) { EXPECT_EQ(read_file(cwd() / name), k.data) << "the input kept as it was"; }
    check_pdf(k, cwd() / "o/x.pdf", "command to a PDF");
    EXPECT_EQ(count_of(log(), "damaged EPS: ") > reasons_before, k.damaged) << "the reason logged" << log();

    write_file(cwd() / name, k.data);
    r = run({"/FTIF://./o/x.tif", name});
    EXPECT_EQ(r.exit_code, code) << r.err << log();
    if (k.damaged) {
      EXPECT_FALSE(fs::exists(cwd() / "o/x.tif"));
    } else {
      EXPECT_EQ(tiff_directories(cwd() / "o/x.tif"), 1) << "command to a TIFF" << log();
    }

    // A queue is sent the PostScript, not its header and preview.
    write_file(cwd() / name, k.data);
    const size_t queued_before = listener_->wait_for(0, 0ms).size();
    r = run({"-d", "-pztq", name});
    EXPECT_EQ(r.exit_code, code) << r.err << log();
    EXPECT_EQ(fs::exists(cwd() / name), k.damaged) << "-d deletes only what was queued";
    check_queue(k, queued_before, "command to a queue");

    // A "!" line's attachment (its pages follow the line's own page), and
    // a "!PDF" line's body.
    fs::remove_all(faxed());
    fs::create_directories(faxed());
    write_file(cwd() / name, k.data);
    write_file(cwd() / "job.txt", "!FAX /X5551234 /A" + name + "\nbody line\n");
    r = run({"-d", "job.txt"});
    if (k.damaged) {
      EXPECT_NE(r.exit_code, 0) << log();
      EXPECT_TRUE(fs::exists(cwd() / "job.txt")) << "-d deleted a job whose attachment is damaged";
      EXPECT_TRUE(fs::is_empty(faxed())) << "a fax went";
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err << log();
      EXPECT_FALSE(fs::exists(cwd() / "job.txt"));
      EXPECT_EQ(tiff_directories(only_file(faxed())), 2) << "a \"!FAX\" attachment" << log();
    }
    fs::remove(cwd() / "job.txt");
    // The same under a raw print level: a "!PDF" subjob still makes a PDF
    // of what its body is.
    for (const char* level : {"", "-vlevel=raw", "-vlevel=spooler"}) {
      fs::remove(cwd() / "o/b.pdf");
      write_file(cwd() / "job.txt", "!PDF /F./o/b.pdf\n" + k.data);
      r = *level ? run({level, "-d", "job.txt"}) : run({"-d", "job.txt"});
      EXPECT_EQ(r.exit_code, k.damaged ? 26 : 0) << level << r.err << log();
      EXPECT_EQ(fs::exists(cwd() / "job.txt"), k.damaged) << level;
      check_pdf(k, cwd() / "o/b.pdf", std::string("a \"!PDF\" line's body ") + level);
      fs::remove(cwd() / "job.txt");
    }

    ProcessOptions piped = opts_;
    piped.stdin_data = k.data;
    fs::remove(cwd() / "o/x.pdf");
    r = run_tessara({"-q", "/FPDF://./o/x.pdf", "-"}, piped);
    EXPECT_EQ(r.exit_code, code) << r.err << log();
    check_pdf(k, cwd() / "o/x.pdf", "standard input");

    http.route("/art", {200, {{"Content-Type", "application/octet-stream"}}, k.data});
    fs::remove(cwd() / "o/x.pdf");
    r = run({"/FPDF://./o/x.pdf", http.url("/art")});
    EXPECT_EQ(r.exit_code, code) << r.err << log();
    check_pdf(k, cwd() / "o/x.pdf", "a URL");

    write_file(cwd() / name, k.data);
    fs::remove(cwd() / "o/x.pdf");
    auto lib = run_process(
        {"/usr/bin/python3", "host.py", ZTDLL_LIBRARY, name, "PDF://" + (cwd() / "o/x.pdf").string()}, opts_);
    EXPECT_TRUE(has(lib.out, k.damaged ? "answers 0 " : "answers 1 ")) << lib.out << lib.err;
    check_pdf(k, cwd() / "o/x.pdf", "the library's file");
    const size_t documents_before = listener_->wait_for(0, 0ms).size();
    lib = run_process({"/usr/bin/python3", "doc.py", ZTDLL_LIBRARY, "?mainurl=" + http.url("/art") + "?PrinterName=ztq"},
                      opts_);
    EXPECT_TRUE(has(lib.out, k.damaged ? "answers 0 " : "answers 1 ")) << lib.out << lib.err;
    check_queue(k, documents_before, "the library's document from a URL to a queue");
    // The library's text call, whatever encoding it names: the bytes are
    // known as they came, before any conversion.
    // (A picture is no text: the text call is not its road.)
    for (const char* type : {"0", "1", "2", "3"}) {
      if (k.data.starts_with(std::string("II*\0", 4))) break;
      fs::remove(cwd() / "o/x.pdf");
      lib = run_process({"/usr/bin/python3", "text.py", ZTDLL_LIBRARY, name, "PDF://" + (cwd() / "o/x.pdf").string(),
                         type},
                        opts_);
      EXPECT_TRUE(has(lib.out, "answers ")) << lib.out << lib.err;
      check_pdf(k, cwd() / "o/x.pdf", std::string("the library's text of type ") + type);
    }
    fs::remove(cwd() / name);

    // The services: a job kept as failed when damaged, printed otherwise.
    for (const bool listen : {true, false}) {
      const fs::path out = cwd() / (listen ? "l" : "s");
      fs::remove_all(out);
      fs::create_directories(out);
      const size_t kept_before = count_of(log(), "Received job kept in");
      if (listen) {
        ASSERT_TRUE(send_to_port(port, k.data));
      } else {
        write_file(cwd() / "art.tmp", k.data);
        fs::rename(cwd() / "art.tmp", cwd() / "drop" / name);
      }
      auto settled = [&] {
        const fs::path f = only_file(out);
        return k.damaged ? count_of(log(), "Received job kept in") > kept_before
                         : !f.empty() && fs::file_size(f) > 0;
      };
      for (int i = 0; i < 600 && !settled(); ++i) std::this_thread::sleep_for(50ms);
      std::this_thread::sleep_for(200ms);  // a file being put in place
      EXPECT_TRUE(settled()) << (listen ? "a listener" : "a despooler") << log();
      if (k.damaged) {
        EXPECT_TRUE(only_file(out).empty()) << "a damaged file wrote a PDF";
      } else {
        check_pdf(k, only_file(out), listen ? "a listener" : "a despooler");
      }
    }
  }
  listener.stop();
  despooler.stop();
}

// A picture on a stream that is no plain file prints as that picture, not
// as its bytes: a pipe, a URL without a picture's extension, a "!" subjob's
// body, standard input.  A text on the same streams stays text.
TEST_F(InputRoutes, APictureOnAnyStreamPrintsAsOne) {
  struct Kind {
    std::string label;
    std::string data;
    std::string words;  // "" for a picture: ink and no words
  };
  std::vector<Kind> kinds = {{"a text", "First line.\nSecond line.\n", "Firstline.Secondline."}};
  for (const char* file : {"png/bricks-gray.no-ancillary.png", "gif/bricks-gray.gif", "jpeg/hippopotamus.jpeg"}) {
    if (!fs::exists(corpus_dir() / file)) {
      std::cout << "corpus missing: " << file << " is left out\n";
      continue;
    }
    kinds.push_back({file, read_file(corpus_dir() / file), ""});
  }
  HttpServer http;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.label);
    http.route("/P_pic", {200, {{"Content-Type", "application/octet-stream"}}, k.data});
    auto check = [&](const fs::path& pdf, const std::string& road) {
      SCOPED_TRACE(road);
      ASSERT_TRUE(fs::exists(pdf)) << log();
      EXPECT_EQ(pdf::page_count(pdf), 1) << log();
      EXPECT_TRUE(pdf_has_ink(pdf)) << "a blank page";
      EXPECT_EQ(pdf_words(pdf), k.words);
    };

    fs::remove_all(cwd() / "o");
    fs::create_directories(cwd() / "o");
    ProcessOptions piped = opts_;
    piped.stdin_data = k.data;
    auto r = run_tessara({"-q", "/FPDF://./o/x.pdf", "-"}, piped);
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    check(cwd() / "o/x.pdf", "standard input");

    fs::remove(cwd() / "o/x.pdf");
    write_file(cwd() / "pic.src", k.data);
    fs::remove(cwd() / "pic.fifo");
    ASSERT_EQ(::mkfifo((cwd() / "pic.fifo").c_str(), 0600), 0);
    BackgroundProcess writer({"/bin/sh", "-c", "cat pic.src > pic.fifo"}, opts_, dir_ / "writer.err");
    r = run({"/FPDF://./o/x.pdf", "./pic.fifo"});
    writer.stop();
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    check(cwd() / "o/x.pdf", "a pipe");

    fs::remove(cwd() / "o/x.pdf");
    r = run({"/FPDF://./o/x.pdf", http.url("/P_pic")});
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    check(cwd() / "o/x.pdf", "a URL");

    write_file(cwd() / "bang.txt", "!PDF /F./o/sub.pdf\n" + k.data);
    r = run({"-d", "bang.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    EXPECT_FALSE(fs::exists(cwd() / "bang.txt")) << "printed, so -d deletes it";
    check(cwd() / "o/sub.pdf", "a \"!\" subjob's body");
  }
}

// A stream whose name says picture, TIFF or metafile is told by what it holds,
// as a file of that name is: a URL and a pipe print what a local file of the
// same bytes and name prints, and fail where it fails.
TEST_F(InputRoutes, AStreamNamedAsAPictureIsToldByWhatItHoldsAsAFileIs) {
  struct Kind {
    std::string label;
    std::string name;
    std::string data;
    int exit_code;
    std::string words;  // blanks left out; "" for ink alone
  };
  std::vector<Kind> kinds = {
      {"PostScript behind Ctrl-D", "ps.png", "\x04" + kPostScript, 0, "pageonepagetwo"},
      {"a text", "text.png", "First line.\nSecond line.\n", 4, ""},
  };
  for (const auto& [file, name] : std::vector<std::pair<std::string, std::string>>{
           {"jpeg/hippopotamus.jpeg", "jpeg.png"},
           {"png/bricks-gray.no-ancillary.png", "png.gif"},
           {"tiff/CCITT_1.TIF", "tiff.png"},
           {"emf/EA-test-file-001.emf", "emf.png"},
           {"bmp/g/pal8.bmp", "bmp.jpg"}}) {
    if (!fs::exists(corpus_dir() / file)) {
      std::cout << "corpus missing: " << file << " is left out\n";
      continue;
    }
    kinds.push_back({file, name, read_file(corpus_dir() / file), 0, ""});
  }
  HttpServer http;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.label + " as " + k.name);
    fs::remove_all(cwd() / "o");
    fs::create_directories(cwd() / "o");
    write_file(cwd() / k.name, k.data);
    auto r = run({"/FPDF://./o/file.pdf", k.name});
    ASSERT_EQ(r.exit_code, k.exit_code) << "a local file" << r.err << log();
    if (k.exit_code != 0) {
      EXPECT_TRUE(has(r.err + log(), "not a readable PNG")) << r.err << log();
    } else {
      ASSERT_TRUE(fs::exists(cwd() / "o/file.pdf")) << log();
      EXPECT_TRUE(pdf_has_ink(cwd() / "o/file.pdf")) << "a local file: a blank page";
      if (!k.words.empty()) { EXPECT_EQ(pdf_words(cwd() / "o/file.pdf"), k.words); }
    }
    const int pages = k.exit_code == 0 ? pdf::page_count(cwd() / "o/file.pdf") : 0;
    fs::remove(cwd() / k.name);

    http.route("/" + k.name, {200, {{"Content-Type", "application/octet-stream"}}, k.data});
    write_file(cwd() / "pic.src", k.data);
    ASSERT_EQ(::mkfifo((cwd() / k.name).c_str(), 0600), 0);
    BackgroundProcess writer({"/bin/sh", "-c", "cat pic.src > " + k.name}, opts_, dir_ / "writer.err");
    const std::pair<std::string, std::string> roads[] = {{"a pipe", "./" + k.name}, {"a URL", http.url("/" + k.name)}};
    for (const auto& [road, input] : roads) {
      SCOPED_TRACE(road);
      fs::remove(cwd() / "o/x.pdf");
      r = run({"/FPDF://./o/x.pdf", input});
      EXPECT_EQ(r.exit_code, k.exit_code) << r.err << log();
      if (k.exit_code != 0) {
        EXPECT_TRUE(has(r.err + log(), "not a readable PNG")) << r.err << log();
        continue;
      }
      if (!fs::exists(cwd() / "o/x.pdf")) {
        ADD_FAILURE() << "no output" << log();
        continue;
      }
      EXPECT_EQ(pdf::page_count(cwd() / "o/x.pdf"), pages) << log();
      EXPECT_TRUE(pdf_has_ink(cwd() / "o/x.pdf")) << "a blank page";
      EXPECT_EQ(pdf_words(cwd() / "o/x.pdf"), pdf_words(cwd() / "o/file.pdf"));
    }
    writer.stop();
    fs::remove(cwd() / k.name);
  }
}

// A PDF is known by its header line; a text whose first words are those
// letters stays text, printed and then deleted under -d.
TEST_F(InputRoutes, ATextThatBeginsLikeAPdfHeaderIsText) {
  for (const std::string first : {"%PDF-1.4 is the version we use.", "%PDF-", "%PDF-x.y", "%PDF-1.4a"}) {
    SCOPED_TRACE(first);
    write_file(cwd() / "memo.txt", first + "\nSecond line.\n");
    fs::remove(cwd() / "memo.pdf");
    const auto r = run({"-d", "/FPDF://./memo.pdf", "memo.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    EXPECT_FALSE(fs::exists(cwd() / "memo.txt"));
    EXPECT_TRUE(has(run_process({"pdftotext", (cwd() / "memo.pdf").string(), "-"}).out, "Second line.")) << log();
  }
}

// PostScript and PDF whose first bytes hold an escape (binary data, as a
// compressed stream's often does) go to Ghostscript whole: every page of
// the document, in PDF and TIFF alike, none of it read as PCL.  A PCL job
// keeps its meaning.
TEST_F(InputRoutes, AnEscapeInPostScriptOrPdfIsTheirsNotPcl) {
  const std::string ps = "%!PS\n% binary \x1b\xe3\xcf\n/Courier findfont 20 scalefont setfont\n"
                         "72 720 moveto (page one) show showpage\n72 720 moveto (page two) show showpage\n";
  write_file(cwd() / "two.ps", ps);
  const auto made = run({"/FPDF://./made.pdf", "two.ps"});
  ASSERT_EQ(made.exit_code, 0) << made.err << log();
  std::string pdf = read_file(cwd() / "made.pdf");
  const size_t line = pdf.find('\n') + 1;
  pdf.insert(line, "%\x1b\xe3\xcf\xd3\n");  // a comment Ghostscript reads past
  write_file(cwd() / "two.pdf", pdf);
  write_file(cwd() / "job.pcl", "\x1b" "Epage one\r\n\x0c" "page two\r\n\x1b" "E");
  for (const char* input : {"two.ps", "two.pdf", "job.pcl"}) {
    for (const char* output : {"/FPDF://./o.pdf", "/FTIF://./o.tif"}) {
      SCOPED_TRACE(std::string(input) + " to " + output);
      const bool to_pdf = std::string(output).find("PDF") != std::string::npos;
      const fs::path out = cwd() / (to_pdf ? "o.pdf" : "o.tif");
      fs::remove(out);
      const auto r = run({output, input});
      EXPECT_EQ(r.exit_code, 0) << r.err << log();
      if (to_pdf) {
        EXPECT_TRUE(has(run_process({"pdfinfo", out.string()}).out, "Pages:           2\n")) << log();
        const std::string words = pdf_words(out);
        EXPECT_TRUE(has(words, "pageone") && has(words, "pagetwo")) << words;
      } else {
        EXPECT_EQ(run_process({"sh", "-c", "tiffinfo '" + out.string() + "' | grep -c 'Image Width'"}).out, "2\n") << log();
      }
    }
    // The library reads the same bytes the same way.
    SCOPED_TRACE(std::string(input) + " through the library");
    write_output_host();
    fs::remove(cwd() / "o.pdf");
    const auto lib = run_process(
        {"/usr/bin/python3", "host.py", ZTDLL_LIBRARY, input, "PDF://" + (cwd() / "o.pdf").string()}, opts_);
    EXPECT_TRUE(has(lib.out, "answers 1 ")) << lib.out << lib.err;
    EXPECT_TRUE(has(run_process({"pdfinfo", (cwd() / "o.pdf").string()}).out, "Pages:           2\n")) << log();
    const std::string words = pdf_words(cwd() / "o.pdf");
    EXPECT_TRUE(has(words, "pageone") && has(words, "pagetwo")) << words;
    EXPECT_FALSE(has(words, "showpage") || has(words, "endobj")) << "the source printed: " << words;
  }
}

// Text after plotter instructions that leave no mark is text on every road:
// a PDF through the command (deleted under -d once printed), a TIFF from
// standard input, a fax, and the library under a text's and a plot's name.
// The last start draws a line too short to leave ink: the plot's own
// drawing, not its start, makes it text.
TEST_F(InputRoutes, ATextThatBeginsLikeAPlotIsTextOnEveryRoad) {
  if (!have_program("tiff2pdf")) GTEST_SKIP() << "tiff2pdf is not installed";
  const std::string prose = "Dear customer, your order 42 shipped today.";
  const std::string starts[] = {"IN;PU;PA10,10;", "IN;SP0;PA0,0;PD0,0;", "IN;PA1,1;PD;PU;", "IN;LB\003",
                                "IN;CI0;",        "IN;EA0,0;",           "IN;RR0,0;",       "IN ; PA 1,1 ; PD 2,2 ;"};
  // Whether a TIFF's first page holds ink, through a PDF of it: the
  // plot's blank page holds none.
  auto tiff_inked = [&](const fs::path& tif) {
    const fs::path pdf = dir_ / "tiff.pdf";
    fs::remove(pdf);
    run_process({"tiff2pdf", "-o", pdf.string(), tif.string()});
    return fs::exists(pdf) && pdf_has_ink(pdf);
  };
  for (const std::string& start : starts) {
    SCOPED_TRACE(start);
    const std::string text = start + "\n" + prose + "\n";
    {
      write_file(cwd() / "k.txt", text);
      fs::remove(cwd() / "k.pdf");
      const auto r = run({"-d", "/FPDF://./k.pdf", "k.txt"});
      EXPECT_EQ(r.exit_code, 0) << r.err << log();
      EXPECT_FALSE(fs::exists(cwd() / "k.txt")) << "printed, so -d deletes it";
      EXPECT_TRUE(has(pdf_words(cwd() / "k.pdf"), "Dearcustomer,yourorder42shippedtoday.")) << log();
    }
    {
      ProcessOptions o = opts_;
      o.stdin_data = text;
      fs::remove(cwd() / "k.tif");
      const auto r = run_tessara({"-q", "/FTIF://./k.tif", "-"}, o);
      EXPECT_EQ(r.exit_code, 0) << r.err << log();
      EXPECT_TRUE(tiff_inked(cwd() / "k.tif")) << "standard input to a TIFF: a blank page";
    }
    {
      fs::remove_all(faxed());
      fs::create_directories(faxed());
      write_file(cwd() / "k.txt", text);
      const auto r = run({"-d", "/FFAX32://5551234", "k.txt"});
      EXPECT_EQ(r.exit_code, 0) << r.err << log();
      EXPECT_FALSE(fs::exists(cwd() / "k.txt"));
      std::vector<fs::path> sent;
      for (const auto& e : fs::directory_iterator(faxed())) sent.push_back(e.path());
      ASSERT_EQ(sent.size(), 1u) << log();
      EXPECT_TRUE(tiff_inked(sent[0])) << "a blank fax page";
    }
    for (const std::string name : {"k.txt", "k.plt"}) {
      write_file(cwd() / name, text);
      fs::remove(cwd() / "k.pdf");
      write_output_host();
      const auto r = run_process(
          {"/usr/bin/python3", "host.py", ZTDLL_LIBRARY, name, "PDF://" + (cwd() / "k.pdf").string()}, opts_);
      EXPECT_TRUE(has(r.out, "answers 1 ")) << name << ": " << r.out << r.err;
      EXPECT_TRUE(has(pdf_words(cwd() / "k.pdf"), "Dearcustomer,yourorder42shippedtoday.")) << name << log();
    }
  }
}

// A plot known only by its name (it starts without IN) draws on the roads
// that carry the name: the command, the library and a URL whose query
// follows the name.
TEST_F(InputRoutes, APlotKnownByItsNameDrawsOnEveryRoadThatHasTheName) {
  const std::string plot = "SP1;PA3000,3000;CI1000;";
  HttpServer http;
  http.route("/punct.plt?x=1", {200, {{"Content-Type", "application/octet-stream"}}, plot});
  write_output_host();
  for (const std::string road : {"command", "library", "URL"}) {
    SCOPED_TRACE(road);
    const fs::path pdf = cwd() / ("o-" + road + ".pdf");
    write_file(cwd() / "ci.hpgl", plot);
    if (road == "command") {
      EXPECT_EQ(run({"-d", "/FPDF://" + pdf.string(), "ci.hpgl"}).exit_code, 0) << log();
      EXPECT_FALSE(fs::exists(cwd() / "ci.hpgl")) << "printed, so -d deletes it";
    } else if (road == "library") {
      const auto r = run_process({"/usr/bin/python3", "host.py", ZTDLL_LIBRARY, "ci.hpgl", "PDF://" + pdf.string()},
                                 opts_);
      EXPECT_TRUE(has(r.out, "answers 1 ")) << r.out << r.err;
    } else {
      EXPECT_EQ(run({"/FPDF://" + pdf.string(), http.url("/punct.plt?x=1")}).exit_code, 0) << log();
    }
    ASSERT_TRUE(fs::exists(pdf)) << log();
    EXPECT_TRUE(pdf_has_ink(pdf)) << "a blank page";
    EXPECT_EQ(pdf_words(pdf), "") << "the plot printed as its instructions";
  }
}

}  // namespace
}  // namespace tessara::test

// The library against a private print server with the queues Office_2 and
// Office_3: printer names, a manifest whose foreign files go to the server
// as they are, and whole documents printed by zt_print_document.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <regex>

#include "library/ztdll.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/library/exports/exit_table.h"
#include "tests/library/exports/library_process.h"
#include "tests/support/cups_suite.h"
#include "tests/support/http_server.h"
#include "tests/support/virtual_display.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

class LibraryPrinters : public WithCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Office_2", "Office_3"}); }
  std::string run(const std::function<std::string()>& body) { return in_library_process(dir_, body, server_->env()); }
  fs::path cwd() const { return dir_ / "cwd"; }
  void SetUp() override {
    WithCupsQueues<>::SetUp();
    fs::create_directories(cwd());
  }
  TempDir dir_;
};

std::string text_of_pdf(const std::string& bytes) {
  TempDir d;
  write_file(d / "job.pdf", bytes);
  return run_process({"pdftotext", (d / "job.pdf").string(), "-"}).out;
}

// The "sides" the server holds for the newest job of the queue so titled.
std::string job_sides(const std::string& queue, const std::string& title) {
  auto job = spool::last_job_titled(queue, title);
  if (!job) return "no job titled " + title;
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               ("ipp://localhost/printers/" + queue).c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job->id);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  std::string sides = "no sides";
  if (ipp_attribute_t* a = response ? ippFindAttribute(response, "sides", IPP_TAG_KEYWORD) : nullptr)
    sides = ippGetString(a, 0, nullptr);
  ippDelete(response);
  return sides;
}

int32_t call(int32_t (*f)(const char*, int32_t), const std::string& text) {
  return f(text.data(), int32_t(text.size()));
}

TEST_F(LibraryPrinters, PrinterNamesMatchTheInstalledQueues) {
  const std::string answer = run([] {
    std::string r;
    for (const char* name : {"WINSPOOL,Office_2", "Off*", "office_3", ",Office_3", "Nowhere", "Lab*"}) {
      zt_set_printer(name);
      char printer[128] = "";
      zt_get_printer(printer, sizeof printer);
      r += std::string(printer) + "|";
    }
    return r;
  });
  EXPECT_EQ(answer, "Office_2|Office_2|Office_3|Office_3|Nowhere|Lab*|");
}

TEST_F(LibraryPrinters, AManifestPrintsTextAndHandsOtherTypesOverAsTheyAre) {
  const size_t before = listener_->wait_for(0, 0s).size();
  write_file(cwd() / "a.txt", "Text through the engine\n");
  write_file(cwd() / "b.xyz", "nobody prints this");
  write_file(cwd() / "list.manifest", "a.txt\n  c.pdf  \nb.xyz\nmissing.txt\n");
  const std::string answer = run([] {
    // c.pdf is made here first, as any PDF file.
    std::string r = std::to_string(call(zt_set_output, "PDF://./c.pdf"));
    r += std::to_string(call([](const char* t, int32_t n) { return zt_print_text(t, n, 0); }, "Carried as it is"));
    r += std::to_string(zt_flush());
    r += std::to_string(call(zt_set_output, ""));
    zt_set_printer("Office_2");
    r += " " + std::to_string(call([](const char* t, int32_t n) { return zt_print_file(t, n, 0); }, "list.manifest"));
    return r;
  });
  EXPECT_EQ(answer, "11-11 1");
  auto jobs = listener_->wait_for(before + 2, 30s);
  jobs.erase(jobs.begin(), jobs.begin() + long(before));
  ASSERT_EQ(jobs.size(), 2u);
  const std::string carried = read_file(cwd() / "c.pdf");
  const bool first_is_pdf = jobs[0] == carried;
  EXPECT_TRUE(first_is_pdf || jobs[1] == carried) << "c.pdf did not reach the queue as it is";
  EXPECT_NE(text_of_pdf(first_is_pdf ? jobs[1] : jobs[0]).find("Text through the engine"), std::string::npos);
  // Nothing more comes: b.xyz has no association and is skipped.
  EXPECT_EQ(listener_->wait_for(before + 3, 2s).size(), before + 2);
}

TEST_F(LibraryPrinters, DocumentsByTheirItems) {
  const size_t before = listener_->wait_for(0, 0s).size();
  write_file(cwd() / "t.txt", std::string("Document line\n") + "\x1a");
  write_file(cwd() / "middle.txt", std::string("a\x1a") + "b\n");
  write_file(cwd() / "init.txt", std::string(300, '\n') + "X" + "\r\n\r\n");
  write_file(cwd() / "empty.txt", "");
  const std::string base = "?mainurl=file://" + cwd().string();
  const std::string answer = run([&] {
    std::string r;
    for (const std::string& items :
         {"?MAINURL=FILE://" + cwd().string() + "/t.txt?PrinterName=Office_2?duplex=LEFT",
          // The print level stays for the prints after it.
          base + "/t.txt?PrinterName=Office_2?PrintLevel=RAW?initfile=" + (cwd() / "init.txt").string(),
          base + "/middle.txt?PrinterName=Office_2?PrintLevel=unknown",
          base + "/empty.txt?PrinterName=Office_2", std::string("?mainurl=?PrinterName=Office_2"),
          base + "/none.txt?PrinterName=Office_2"})
      r += std::to_string(call(zt_print_document, items));
    return r;
  });
  // No page made, no name, no file: 0.
  EXPECT_EQ(answer, "111000");
  auto jobs = listener_->wait_for(before + 4, 30s);
  jobs.erase(jobs.begin(), jobs.begin() + long(before));
  ASSERT_EQ(jobs.size(), 4u);
  // The server takes the jobs in any order.
  auto has = [&](const std::string& bytes) { return std::find(jobs.begin(), jobs.end(), bytes) != jobs.end(); };
  // Raw: the init file whole but its final line ends, the document without
  // its last Ctrl-Z; a Ctrl-Z elsewhere passes.
  EXPECT_TRUE(has(std::string(300, '\n') + "X" + "Document line\n"));
  EXPECT_TRUE(has(std::string("a\x1a") + "b\n"));
  // The empty document's job was cancelled before any byte went out.
  EXPECT_TRUE(has(""));
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(),
                          [](const std::string& j) { return text_of_pdf(j).find("Document line") != std::string::npos; }),
            1);
  // Portrait and bound on the left: two-sided on the long edge.
  EXPECT_EQ(job_sides("Office_2", "Tessara:" + (cwd() / "t.txt").string()), "two-sided-long-edge");
}

// What a queue's job shows: the input's bytes as they came, or the pages
// the engine drew, each with its words (blanks left out) and how much of it
// is dark.
std::string job_shown(const std::string& job, const std::string& input) {
  if (job == input) return "as it came";
  if (!job.starts_with("%PDF")) return "neither the input nor a PDF: " + job.substr(0, 40);
  TempDir d;
  write_file(d / "job.pdf", job);
  std::string shown = std::to_string(pdf::page_count(d / "job.pdf")) + " pages";
  for (int page = 1, pages = std::min(pdf::page_count(d / "job.pdf"), 4); page <= pages; ++page) {
    const std::string at = std::to_string(page);
    std::string words = run_process({"pdftotext", "-f", at, "-l", at, (d / "job.pdf").string(), "-"}).out;
    words.erase(std::remove_if(words.begin(), words.end(), [](char c) { return std::isspace(uint8_t(c)); }), words.end());
    const pdf::image img = pdf::render(d / "job.pdf", page, 40);
    int dark = 0;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) dark += img.white(x, y) ? 0 : 1;
    // Enough of a page of binary text to tell it.
    shown += " | " + words.substr(0, 60) + " ink " + std::to_string(dark);
  }
  return shown;
}

// A document is what it holds, as `tessara` reads the same file or URL: a
// picture or a metafile with or without its extension is drawn as its page,
// and PostScript and PDF behind what their senders put first (a Ctrl-D, a
// mail's header longer than a block of the document) and PCL behind PJL
// reach the printer as they came; text and a plot are drawn.  The library's
// job on the queue shows what the program's job for the same input shows.
TEST_F(LibraryPrinters, ADocumentPrintsAsTheProgramPrintsTheSameInput) {
  TESSARA_NEEDS_CORPUS();
  const ProcessOptions opts = engine_options(dir_);
  const std::string uel = "\x1b%-12345X";
  const std::string postscript =
      "%!PS\n/Helvetica findfont 24 scalefont setfont\n"
      "72 700 moveto (page one) show showpage\n72 700 moveto (page two) show showpage\n";
  fs::create_directories(cwd() / "make");
  write_file(cwd() / "make/two.txt", "page one\fpage two\n");
  ASSERT_EQ(run_tessara({"-q", "/FPDF://./make/two.pdf", "make/two.txt"}, opts).exit_code, 0);
  std::string mail = "From: Accounts <accounts@example.test>\r\nTo: desk@example.test\r\n"
                     "Subject: The report of the quarter, as agreed at the meeting\r\nMIME-Version: 1.0\r\n";
  while (mail.size() < 280) mail += "X-Note: a header line its sender adds\r\n";
  mail += "Content-Type: application/pdf\r\n\r\n";
  ASSERT_GT(mail.size(), 300u);
  struct Kind {
    std::string label;
    std::string name;  // in the current folder, and the URL's path
    std::string data;
    int pages;  // drawn; 0: it reaches the printer as it came
    std::string words;
    bool url;  // printed from a URL too
  };
  std::vector<Kind> kinds = {
      {"text", "memo.txt", "page one\fpage two\n", 2, "pageone", true},
      {"PCL after PJL", "job.pcl", uel + "@PJL JOB\r\n\x1b" "Epage one\fpage two\f\x1b" "E" + uel, 0, "", false},
      {"PostScript behind a Ctrl-D", "job.ps", "\x04" + postscript, 0, "", false},
      {"PDF behind a mail's header", "mailed.pdf", mail + read_file(cwd() / "make/two.pdf"), 0, "", true},
      {"a plot", "square.plt", "IN;SP1;PU400,400;PD8000,400,8000,8000,400,8000,400,400;SP0;\n", 1, "", false},
  };
  for (const char* file : {"png/pngsuite/basn2c08.png", "jpeg/hippopotamus.jpeg", "gif/bricks-gray.gif",
                           "bmp/g/rgb24.bmp", "tiff/rgb-3c-8b.tiff", "emf/EA-test-file-001.emf"}) {
    const std::string data = read_file(corpus_dir() / file);
    kinds.push_back({std::string(file) + " with its name", fs::path(file).filename().string(), data, 1, "", false});
    kinds.push_back({std::string(file) + " without an extension", "no-extension", data, 1, "", true});
  }
  HttpServer http;
  auto next_job = [&](size_t before) {
    const auto jobs = listener_->wait_for(before + 1, 30s);
    return jobs.size() == before + 1 ? jobs.back() : std::to_string(jobs.size() - before) + " jobs";
  };
  for (const Kind& k : kinds) {
    write_file(cwd() / k.name, k.data);
    http.route("/" + k.name, {200, {}, k.data});
    for (const std::string& input : {(cwd() / k.name).string(), http.url("/" + k.name)}) {
      if (input.starts_with("http") && !k.url) continue;
      SCOPED_TRACE(k.label + " from " + input);
      size_t before = listener_->wait_for(0, 0s).size();
      const std::string items =
          "?mainurl=" + (input.starts_with("/") ? "file://" + input : input) + "?PrinterName=Office_2";
      EXPECT_EQ(run([&] { return std::to_string(call(zt_print_document, items)); }), "1");
      const std::string library = job_shown(next_job(before), k.data);
      before = listener_->wait_for(0, 0s).size();
      const ProcessResult r = run_tessara({"-q", "-pOffice_2", input}, opts);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const std::string program = job_shown(next_job(before), k.data);
      EXPECT_EQ(library, program);
      if (k.pages == 0) {
        EXPECT_EQ(program, "as it came");
        continue;
      }
      const std::regex drawn(std::to_string(k.pages) + " pages \\| " + k.words + ".* ink [1-9].*");
      EXPECT_TRUE(std::regex_match(program, drawn)) << program;
    }
  }
}

// A host program that returns from main with a printer job open after a
// flushed one, printed from its main thread or another, in C or in Python:
// both are printed, and the program ends 0.
TEST_F(LibraryPrinters, AJobOpenAfterAnotherPrintsWhenTheProgramEnds) {
  ProcessOptions opts;
  opts.cwd = cwd();
  opts.env = server_->env();
  fs::create_directories(dir_ / "home");
  opts.env["HOME"] = (dir_ / "home").string();
  opts.env["TMPDIR"] = dir_.path().string();
  // Freed memory is filled: anything used after the program's statics went
  // fails every time, not only where the heap happens to allow it.
  opts.env["MALLOC_PERTURB_"] = "165";
  const std::vector<std::vector<std::string>> hosts = {{ZTDLL_C_CLIENT},
                                                       {"python3", "-c", kPythonOpenAtExitHost, ZTDLL_LIBRARY}};
  for (const auto& host : hosts) {
    for (const char* mode : {"printer", "thread-printer"}) {
      SCOPED_TRACE(host.front() + " " + mode);
      const size_t before = listener_->wait_for(0, 0s).size();
      std::vector<std::string> argv = host;
      argv.insert(argv.end(), {"Office_2", mode});
      const ProcessResult run = run_process(argv, opts);
      EXPECT_EQ(run.exit_code, 0) << run.err;
      auto jobs = listener_->wait_for(before + 2, 30s);
      jobs.erase(jobs.begin(), jobs.begin() + long(std::min(before, jobs.size())));
      EXPECT_EQ(jobs.size(), 2u);
      for (const char* text : {"first", "again"})
        EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(),
                                [&](const std::string& j) { return text_of_pdf(j).find(text) != std::string::npos; }),
                  1)
            << text;
    }
  }
}

// Every way a host ends, with a printer job open after a flushed one: the
// program ends 0 and both jobs print, each once (a forked child's end
// prints neither again).
TEST_F(LibraryPrinters, EveryWayAHostEndsPrintsTheOpenJob) {
  const std::vector<exit_case> cases = exit_cases(5);
  fs::create_directories(dir_ / "home");
  std::vector<ProcessOptions> options(cases.size());
  for (ProcessOptions& o : options) {
    o.cwd = cwd();
    o.env = server_->env();
    o.env["HOME"] = (dir_ / "home").string();
    o.env["TMPDIR"] = dir_.path().string();
    o.env["MALLOC_PERTURB_"] = "165";
  }
  const size_t before = listener_->wait_for(0, 0s).size();
  const std::vector<ProcessResult> results = run_exit_cases(cases, "Office_2", options);
  auto jobs = listener_->wait_for(before + 2 * cases.size(), 60s);
  jobs.erase(jobs.begin(), jobs.begin() + long(std::min(before, jobs.size())));
  EXPECT_EQ(jobs.size(), 2 * cases.size());
  std::vector<std::string> texts;
  for (const std::string& job : jobs) texts.push_back(text_of_pdf(job));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].host + " " + cases[i].mode + " run " + cases[i].tag);
    EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
    for (const std::string& text : {"first-" + cases[i].tag + "\n", "again-" + cases[i].tag + "\n"})
      EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; }),
                1)
          << text;
    // A forked child's end prints nothing of its parent's job.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [&](const std::string& t) { return t.find("child-" + cases[i].tag + "\n") != std::string::npos; }),
              0);
  }
}

// A Python program that loads the library shows the printer dialog: the
// dialog module is found beside the library, not beside the interpreter.
TEST_F(LibraryPrinters, APythonHostShowsThePrinterDialogAndGetsItsChoice) {
  if (!fs::exists(fs::path(ZTDLL_LIBRARY).parent_path().parent_path() / "libtessara_gui.so"))
    GTEST_SKIP() << "built without the dialog module (Qt 6)";
  VirtualDisplay display;
  if (display.name().empty()) GTEST_SKIP() << display.why();
  const std::string host =
      "import ctypes, sys\n"
      "lib = ctypes.CDLL(sys.argv[1])\n"
      "lib.zt_set_printer(b'Office_2')\n"
      "chosen = lib.zt_configure_printer(1)\n"
      "name = ctypes.create_string_buffer(256)\n"
      "lib.zt_get_printer(name, 256)\n"
      "print(chosen, name.value.decode())\n";
  for (const fs::path& sub : {dir_ / "home", dir_ / "tmp", dir_ / "run"}) fs::create_directories(sub);
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  ProcessOptions opts;
  opts.cwd = cwd();
  opts.env = server_->env();
  opts.env["HOME"] = (dir_ / "home").string();
  opts.env["TMPDIR"] = (dir_ / "tmp").string();
  opts.env["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
  opts.env["DISPLAY"] = display.name();
  opts.unset_env = {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "PRINTER", "LPDEST"};
  opts.timeout_ms = 60000;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"?;cbxPrinter=Office_3;btnOk", "1 Office_3\n"},
      {"btnCancel", "0 Office_2\n"},
  };
  for (const auto& [script, expected] : cases) {
    opts.env["TESSARA_GUI_SCRIPT"] = script;
    const ProcessResult r = run_process({"python3", "-c", host, ZTDLL_LIBRARY}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected) << r.err;
    if (script.front() == '?') {
      EXPECT_NE(r.err.find("title=Print Setup"), std::string::npos) << r.err;
    }
  }

  // The job's "Print to file" box: ticked, the job asks for its file when it
  // opens and prints there, not to the queue; cancelled there, the print
  // fails and nothing is written anywhere.
  const std::string printing =
      "import ctypes, sys\n"
      "lib = ctypes.CDLL(sys.argv[1])\n"
      "lib.zt_set_printer(b'Office_2')\n"
      "chosen = lib.zt_configure_printer(1)\n"
      "print(chosen, lib.zt_print_text(b'Library line', 12, 0), lib.zt_flush())\n";
  const size_t before = listener_->wait_for(0, 0s).size();
  opts.env["TESSARA_GUI_SCRIPT"] = "?;cbPrintToFile=1;btnOk;?;fileNameEdit=" + (cwd() / "lib").string() + ";Save";
  ProcessResult r = run_process({"python3", "-c", printing, ZTDLL_LIBRARY}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "1 1 -1\n") << r.err;
  EXPECT_NE(r.err.find("cbPrintToFile=Print to file [ ]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("title=Print to File;"), std::string::npos) << r.err;
  EXPECT_NE(text_of_pdf(read_file(cwd() / "lib.prn")).find("Library line"), std::string::npos) << r.err;

  opts.env["TESSARA_GUI_SCRIPT"] = "cbPrintToFile=1;btnOk;Cancel";
  r = run_process({"python3", "-c", printing, ZTDLL_LIBRARY}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 4), "1 0 ") << r.err;
  EXPECT_EQ(listener_->wait_for(before + 1, 1500ms).size(), before) << r.err;
}

}  // namespace
}  // namespace tessara::test

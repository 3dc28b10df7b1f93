// The zt_ exports as a program that loads libztdll.so meets them: a C
// client built from the header alone, output switching, files, pictures
// and metafile pages, the debug text, and e-mail to a loopback sink.
// Every way a host ends runs some hundred host programs, Python's among them.
// Test time-out: 600 seconds
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <regex>
#include <set>

#include "library/ztdll.h"
#include "tests/engine/shell/listen_support.h"
#include "tests/library/exports/exit_table.h"
#include "tests/library/exports/library_process.h"
#include "tests/support/smtp_sink.h"

namespace tessara::test {
namespace {

std::string pdf_text(const fs::path& pdf) { return run_process({"pdftotext", "-layout", pdf.string(), "-"}).out; }

int pdf_pages(const fs::path& pdf) {
  std::smatch m;
  const std::string info = run_process({"pdfinfo", pdf.string()}).out;
  return std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : -1;
}

std::string debug_text() {
  std::string text(size_t(zt_get_debug(nullptr, 0)), '\0');
  zt_get_debug(text.data(), int32_t(text.size()));
  text.pop_back();
  return text;
}

std::string lower(std::string text) {
  for (char& ch : text) ch = char(std::tolower(uint8_t(ch)));
  return text;
}

int32_t set_output(const std::string& target) { return zt_set_output(target.data(), int32_t(target.size())); }
int32_t print(const std::string& text) { return zt_print_text(text.data(), int32_t(text.size()), 3); }

TEST(LibraryExports, ACProgramFromTheHeaderAloneAndOnlyTheExportsVisible) {
  TempDir dir;
  fs::create_directories(dir / "home");
  ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env = {{"HOME", (dir / "home").string()}, {"TMPDIR", dir.path().string()}};
  const ProcessResult run = run_process({ZTDLL_C_CLIENT}, opts);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The questions after the flush are answered, and the finished file keeps
  // its text when the program ends.
  EXPECT_EQ(run.out, "1 1 -1\n1 1 1 1\n");
  EXPECT_NE(pdf_text(dir / "l.pdf").find("Hello lib"), std::string::npos);
  EXPECT_EQ(pdf_pages(dir / "l.pdf"), 1);

  // Exactly the functions the header declares, nothing of the engine.
  std::set<std::string> declared, exported;
  const std::string header = read_file(ZTDLL_HEADER);
  const std::regex declaration("\\b(zt_\\w+)\\("), symbol("\\S+\\s+\\w\\s+(\\S+)");
  for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it)
    declared.insert((*it)[1]);
  const std::string symbols = run_process({"nm", "-D", "--defined-only", ZTDLL_LIBRARY}).out;
  for (std::sregex_iterator it(symbols.begin(), symbols.end(), symbol), end; it != end; ++it)
    exported.insert((*it)[1]);
  EXPECT_EQ(declared.size(), 34u);
  EXPECT_EQ(exported, declared);
}

TEST(LibraryExports, OutputTargets) {
  TempDir dir;
  const std::string answer = in_library_process(dir, [] {
    std::string r;
    for (const char* target : {"http://x", "FAX32://5551234?to=Jones", "PDF://./a.pdf", "", "tif://./t.tif", "Office"})
      r += std::to_string(set_output(target)) + " ";
    // The fax job is there: set as an output like the others.
    r += debug_text().find("not available in this build") != std::string::npos ? "unavailable-logged" : "";
    return r;
  });
  EXPECT_EQ(answer, "0 1 1 1 1 0 ");
}

// A job replaced by another output is ended first: its file is whole.
TEST(LibraryExports, AReplacedOutputIsEndedFirst) {
  TempDir dir;
  const std::string answer = in_library_process(dir, [] {
    // One call a statement: the calls' order is the test.
    std::string r = std::to_string(set_output("PDF://./first.pdf"));
    r += std::to_string(print("First document"));
    r += std::to_string(set_output("PDF://./second.pdf"));
    r += std::to_string(print("Second document"));
    r += " " + std::to_string(zt_flush());
    return r;
  });
  EXPECT_EQ(answer, "1111 -1");
  EXPECT_NE(pdf_text(dir / "cwd/first.pdf").find("First document"), std::string::npos);
  EXPECT_NE(pdf_text(dir / "cwd/second.pdf").find("Second document"), std::string::npos);
  EXPECT_EQ(pdf_text(dir / "cwd/second.pdf").find("First"), std::string::npos);
}

// Each call's text in its own encoding, in one job.
TEST(LibraryExports, TextEncodingsOfOneJob) {
  TempDir dir;
  fs::create_directories(dir / "cwd");
  // Longer than the start an input is judged on: its later bytes too are
  // read once, in its own encoding.
  std::string latin1 = "Fran\xe7ois\n";
  for (int i = 0; i < 80; ++i) latin1 += "une ligne d'\xe9t\xe9\n";
  write_file(dir / "cwd/latin1.txt", latin1);
  const std::string answer = in_library_process(dir, [] {
    set_output("PDF://./mixed.pdf");
    std::string r = std::to_string(zt_print_text("Caf\xe9 ", 5, 0));
    r += std::to_string(zt_print_text("na\xc3\xafve\n", 7, 3));
    const uint16_t wide[] = {0x03A9, 0x006D, 0x0065, 0x0067, 0x0061, 0x000A};
    r += std::to_string(zt_print_text_w(wide, 6));
    r += std::to_string(zt_print_file("latin1.txt", 10, 0));
    // The file alone, as its job's first input.
    set_output("PDF://./alone.pdf");
    r += std::to_string(zt_print_file("latin1.txt", 10, 0));
    return r;
  });
  EXPECT_EQ(answer, "11111");
  const std::string text = pdf_text(dir / "cwd/mixed.pdf");
  EXPECT_NE(text.find("Café naïve"), std::string::npos) << text;
  EXPECT_NE(text.find("Ωmega"), std::string::npos) << text;
  EXPECT_NE(text.find("François"), std::string::npos) << text;
  for (const std::string& shown : {text, pdf_text(dir / "cwd/alone.pdf")}) {
    size_t lines = 0;
    for (size_t at = 0; (at = shown.find("une ligne d'été", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 80u) << shown;
  }
}

// The library names no output file: a profile's printtofile would print to
// a file without a name, so it is set aside, and said.
TEST(LibraryExports, PrintToFileWithoutANameIsRefused) {
  TempDir dir;
  fs::create_directories(dir / "home/.config/tessara");
  write_file(dir / "home/.config/tessara/master.profile", "[Print]\nprinttofile=1\n");
  const std::string answer = in_library_process(dir, [] {
    set_output("PDF://./still.pdf");
    std::string r = std::to_string(print("To the PDF all the same"));
    r += std::to_string(zt_flush());
    return r + "\n" + debug_text();
  });
  EXPECT_EQ(answer.substr(0, answer.find('\n')), "1-1");
  EXPECT_NE(answer.find("printtofile is set but the library names no output file"), std::string::npos) << answer;
  EXPECT_NE(pdf_text(dir / "cwd/still.pdf").find("To the PDF all the same"), std::string::npos);
}

// Unload ends the job that is still open, once.
TEST(LibraryExports, ExitEndsTheOpenJob) {
  TempDir dir;
  in_library_process(dir, [] {
    set_output("PDF://./open.pdf");
    print("Never flushed");
    // The process ends as programs end, with its exit handlers.
    exit(0);
    return std::string();
  });
  EXPECT_NE(pdf_text(dir / "cwd/open.pdf").find("Never flushed"), std::string::npos);
  EXPECT_EQ(pdf_pages(dir / "cwd/open.pdf"), 1);
}

// A host program that returns from main with a job open after an earlier
// one, as programs end, whether its main thread or another printed, in C or
// in Python: the open job is finished, and the program ends 0.
TEST(LibraryExports, AJobOpenAfterAnotherIsFinishedWhenTheProgramEnds) {
  const struct {
    const char* mode;
    std::vector<std::pair<const char*, const char*>> files;  // file, its text
    const char* gone;  // the text c2.pdf no longer holds
  } cases[] = {
      {"flushed", {{"c2.pdf", "again"}}, "first"},
      {"switched", {{"c2.pdf", "first"}, {"c3.pdf", "again"}}, "again"},
      {"thread-flushed", {{"c2.pdf", "again"}}, "first"},
      {"thread-switched", {{"c2.pdf", "first"}, {"c3.pdf", "again"}}, "again"},
  };
  const std::vector<std::vector<std::string>> hosts = {{ZTDLL_C_CLIENT},
                                                       {"python3", "-c", kPythonOpenAtExitHost, ZTDLL_LIBRARY}};
  for (const auto& host : hosts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(host.front() + " " + c.mode);
      TempDir dir;
      fs::create_directories(dir / "home");
      ProcessOptions opts;
      opts.cwd = dir.path();
      // Freed memory is filled: anything used after the program's statics
      // went fails every time, not only where the heap happens to allow it.
      opts.env = {{"HOME", (dir / "home").string()}, {"TMPDIR", dir.path().string()}, {"MALLOC_PERTURB_", "165"}};
      std::vector<std::string> argv = host;
      argv.insert(argv.end(), {"PDF://./c2.pdf", c.mode, "PDF://./c3.pdf"});
      const ProcessResult run = run_process(argv, opts);
      EXPECT_EQ(run.exit_code, 0) << run.err;
      for (const auto& [file, text] : c.files) {
        const std::string got = pdf_text(dir / file);
        EXPECT_NE(got.find(text), std::string::npos) << file << ": " << got;
        EXPECT_EQ(pdf_pages(dir / file), 1) << file;
      }
      EXPECT_EQ(pdf_text(dir / "c2.pdf").find(c.gone), std::string::npos);
    }
  }
}

// Every way a host ends, with a job open after a flushed one: the program
// ends 0 and the open job is the file's whole content, whichever thread
// ended the process and whatever another thread was doing then.
TEST(LibraryExports, EveryWayAHostEndsWritesTheOpenJob) {
  const std::vector<exit_case> cases = exit_cases(20);
  std::vector<TempDir> dirs(cases.size());
  std::vector<ProcessOptions> options(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    fs::create_directories(dirs[i] / "home");
    options[i].cwd = dirs[i].path();
    // Freed memory is filled: anything used after it went fails every time.
    options[i].env = {{"HOME", (dirs[i] / "home").string()},
                      {"TMPDIR", dirs[i].path().string()},
                      {"MALLOC_PERTURB_", "165"}};
  }
  const std::vector<ProcessResult> results = run_exit_cases(cases, "PDF://./t.pdf", options);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].host + " " + cases[i].mode + " run " + cases[i].tag);
    EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
    const std::string text = pdf_text(dirs[i] / "t.pdf");
    EXPECT_NE(text.find("again-" + cases[i].tag), std::string::npos) << text;
    EXPECT_EQ(text.find("first-"), std::string::npos) << text;
    EXPECT_EQ(text.find("child-"), std::string::npos) << text;
    EXPECT_GE(pdf_pages(dirs[i] / "t.pdf"), 1);
  }
}

// One-line markup longer than the 64 KB the first analysis reads, cut there
// inside each kind of tag (a tag with a value, its end tag, a style, a line
// break), in the text between and at a tag's start: tessara, a listener
// and the library's three calls (text in pieces, wide text whole, a file in
// blocks) read it alike, as the same markup with a line end after each
// stretch.
TEST(LibraryExports, OneLineMarkupCutAt64KReadsAsTessaraReadsIt) {
  // Each stretch with the cuts into it: at its start, inside each tag, in
  // the text between.
  const std::vector<std::pair<std::string, std::vector<size_t>>> stretches = {
      {"<FONT SIZE=9>c</FONT> <B>r</B><BR>", {0, 5, 13, 17, 21, 23, 26, 31}},
      {"<FONT SIZE=9>c</FONT> r<BR>", {3, 10, 17, 24}},
  };
  const size_t head = std::string("<ZTML><BODY>").size();
  TempDir dir;
  fs::create_directories(dir / "home");
  ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env = {{"HOME", (dir / "home").string()}, {"TMPDIR", dir.path().string()}};
  auto document = [&](const std::string& stretch, size_t cut_at, const std::string& after_stretch) {
    // The 64 KB cut falls `cut_at` bytes into a stretch.
    const size_t pad = ((65536 - head) % stretch.size() + stretch.size() - cut_at) % stretch.size();
    std::string doc = "<ZTML><BODY>" + std::string(pad, 'x');
    // Past the cut by more than the engine reads at once.
    for (size_t n = 72000 / stretch.size() + 1; n > 0; --n) doc += stretch + after_stretch;
    return doc + "</BODY>";
  };
  EngineSandbox sb;
  const int port = reserved_port();
  Listener listener(sb, {"-q", "-listen", "-port=" + std::to_string(port), "/FPDF://./net.pdf"});
  // The listener's output of one job, moved out of its folder.
  auto received = [&](const std::string& doc, const fs::path& to) {
    if (!send_job(port, doc)) return false;
    for (int i = 0; i < 60 * 20; ++i) {
      std::this_thread::sleep_for(50ms);
      for (const auto& e : fs::directory_iterator(sb.work()))
        if (e.path().extension() == ".pdf" && pdf_pages(e.path()) > 0) {
          fs::rename(e.path(), to);
          return true;
        }
    }
    return false;
  };
  auto tessara_pages = [&](const std::string& name, const std::string& doc) {
    write_file(dir / name, doc);
    const ProcessResult r = run_tessara({"-q", "/FPDF://./" + name + ".pdf", name}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::make_pair(pdf_pages(dir / (name + ".pdf")), pdf_text(dir / (name + ".pdf")));
  };
  for (const auto& [stretch, cuts] : stretches) {
    const auto lines = tessara_pages("lines.ztml", document(stretch, 0, "\n"));
    ASSERT_GT(lines.first, 40);
    for (size_t cut_at : cuts) {
      SCOPED_TRACE("cut " + std::to_string(cut_at) + " bytes into " + stretch);
      const std::string doc = document(stretch, cut_at, "");
      ASSERT_GT(doc.size(), 65536u + 4096u);
      const auto one = tessara_pages("one.ztml", doc);
      EXPECT_EQ(one.first, lines.first);
      const std::string answer = in_library_process(dir, [&] {
        std::string r;
        set_output("PDF://./text.pdf");
        r += std::to_string(zt_print_text(doc.data(), int32_t(doc.size()), 0));
        r += std::to_string(zt_flush());
        std::u16string wide(doc.begin(), doc.end());
        set_output("PDF://./wide.pdf");
        r += std::to_string(zt_print_text_w(reinterpret_cast<const uint16_t*>(wide.data()), int32_t(wide.size())));
        set_output("PDF://./file.pdf");
        const std::string file = (dir / "one.ztml").string();
        r += std::to_string(zt_print_file(file.data(), int32_t(file.size()), 0));
        return r;
      });
      EXPECT_EQ(answer, "1-111");
      ASSERT_TRUE(received(doc, dir / "cwd/listener.pdf")) << read_file(sb.work() / "stderr.txt");
      for (const char* out : {"listener.pdf", "text.pdf", "wide.pdf", "file.pdf"}) {
        EXPECT_EQ(pdf_pages(dir / "cwd" / out), lines.first) << out;
        EXPECT_EQ(pdf_text(dir / "cwd" / out), one.second) << out;
      }
    }
  }
}

// Each question about the output, asked after a flush, opens no job: the
// finished file is not written over, at the flush after it or at the end.
TEST(LibraryExports, QuestionsAfterAFlushLeaveTheFinishedFile) {
  const uint16_t wide[] = {'A', 'B', 'C'};
  const std::vector<std::pair<std::string, std::function<int32_t()>>> questions = {
      {"caps", [] { return zt_device_caps(8); }},
      {"measure", [&] { return zt_measure_text_w(wide, 3); }},
      {"eject", [] { return zt_eject_page(); }},
      {"flush again", [] { return zt_flush(); }},
      {"all, then flush", [&] {
         int32_t r = zt_device_caps(10) > 0 && zt_measure_text_w(wide, 3) > 0 && zt_eject_page() == 1;
         return zt_flush() == -1 ? r : 0;
       }},
  };
  for (const auto& [name, ask] : questions) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string answer = in_library_process(dir, [&] {
      set_output("PDF://./r1.pdf");
      std::string r = std::to_string(print("Hello lib"));
      r += std::to_string(zt_flush());
      r += ask() != 0 ? " answered" : " no answer";
      return r;
    });
    EXPECT_EQ(answer, "1-1 answered");
    EXPECT_NE(pdf_text(dir / "cwd/r1.pdf").find("Hello lib"), std::string::npos);
    EXPECT_EQ(pdf_pages(dir / "cwd/r1.pdf"), 1);
  }
}

// A question in the middle of a job works on that job, which goes on.
TEST(LibraryExports, QuestionsInsideAJobLeaveItWhole) {
  TempDir dir;
  const std::string answer = in_library_process(dir, [] {
    set_output("PDF://./open.pdf");
    print("First page\n");
    const uint16_t wide[] = {'W'};
    std::string r = std::to_string(zt_measure_text_w(wide, 1) > 0);
    r += std::to_string(zt_device_caps(8) > 0);
    r += std::to_string(zt_eject_page());
    print("Second page\n");
    return r + std::to_string(zt_flush());
  });
  EXPECT_EQ(answer, "111-1");
  const std::string text = pdf_text(dir / "cwd/open.pdf");
  EXPECT_NE(text.find("First page"), std::string::npos) << text;
  EXPECT_NE(text.find("Second page"), std::string::npos) << text;
  EXPECT_EQ(pdf_pages(dir / "cwd/open.pdf"), 2);
}

// Eight threads through the library at once: each call waits for the one
// before it, every thread gets to its end, and every file written is a
// whole PDF.
TEST(LibraryExports, EightThreadsAtOnceFinish) {
  TempDir dir;
  const std::string answer = in_library_process(dir, [] {
    std::atomic<int> calls_done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([t, &calls_done] {
        const uint16_t wide[] = {'x', 'y'};
        for (int round = 0; round < 6; ++round) {
          set_output("PDF://./t" + std::to_string(t) + ".pdf");
          print("Thread " + std::to_string(t) + " round " + std::to_string(round) + "\n");
          zt_measure_text_w(wide, 2);
          zt_device_caps(8);
          zt_get_debug(nullptr, 0);
          zt_flush();
          calls_done += 6;
        }
      });
    for (auto& thread : threads) thread.join();
    return std::to_string(calls_done.load());
  });
  EXPECT_EQ(answer, std::to_string(8 * 6 * 6));
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir / "cwd")) {
    if (e.path().extension() != ".pdf") continue;
    ++files;
    EXPECT_GE(pdf_pages(e.path()), 1) << e.path();
    EXPECT_NE(pdf_text(e.path()).find("Thread "), std::string::npos) << e.path();
  }
  EXPECT_GE(files, 1);
}

TEST(LibraryExports, FilesPicturesAndMetafilePages) {
  if (auto missing = corpus_missing()) GTEST_SKIP() << *missing;
  TempDir dir;
  fs::path jpeg, emf;
  for (const auto& e : fs::recursive_directory_iterator(corpus_dir())) {
    const std::string ext = e.path().extension().string();
    if (jpeg.empty() && (ext == ".jpg" || ext == ".JPG")) jpeg = e.path();
    if (emf.empty() && (ext == ".emf" || ext == ".EMF")) emf = e.path();
  }
  ASSERT_FALSE(jpeg.empty() || emf.empty());
  fs::create_directories(dir / "cwd");
  write_file(dir / "cwd/report.txt", "Quarterly report\nsecond line\fpage two\n");
  const std::string answer = in_library_process(dir, [&] {
    std::string r;
    set_output("PDF://./text.pdf");
    r += std::to_string(zt_print_file("report.txt", 10, 3));
    set_output("PDF://./picture.pdf");
    r += std::to_string(zt_print_file(jpeg.c_str(), int32_t(jpeg.string().size()), 0));
    char counts[32];
    zt_get_page_counts(counts, sizeof counts);
    r += " " + std::to_string(zt_extended_result(1));
    r += std::string(" ") + counts;
    r += " " + std::to_string(zt_extended_result(2));
    set_output("PDF://./pages.pdf");
    const std::string bytes = read_file(emf);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    r += " " + std::to_string(zt_print_emf(data, int32_t(bytes.size())));
    r += std::to_string(zt_print_emf(data, int32_t(bytes.size())));
    r += std::to_string(zt_flush());
    return r;
  });
  EXPECT_EQ(answer, "11 1 1 -1 11-1");
  const std::string text = pdf_text(dir / "cwd/text.pdf");
  EXPECT_NE(text.find("Quarterly report"), std::string::npos);
  EXPECT_NE(text.find("page two"), std::string::npos);
  EXPECT_EQ(pdf_pages(dir / "cwd/text.pdf"), 2);
  EXPECT_EQ(pdf_pages(dir / "cwd/picture.pdf"), 1);
  EXPECT_EQ(pdf_pages(dir / "cwd/pages.pdf"), 2);
}

// A picture printed from a page past its last writes nothing on any output:
// the call says it failed, as the program's run does.
TEST(LibraryExports, APictureWithNoPageInItsRangeIsNoSuccess) {
  TempDir dir;
  fs::create_directories(dir / "cwd/o");
  // A 2 x 2 picture, 24 bits a pixel.
  std::string bmp = std::string("BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x02\0\0\0\x02\0\0\0\x01\0\x18\0", 30) +
                    std::string(24, '\0') + std::string(16, '\x7f');
  write_file(dir / "cwd/s.bmp", bmp);
  const std::string answer = in_library_process(dir, [&] {
    std::string r;
    for (const char* target : {"EMF://./o/p.emf", "PDF://./o/p.pdf", "TIF://./o/p.tif"}) {
      set_output(target);
      zt_set_first_page(2);
      r += std::to_string(zt_print_file("s.bmp", 5, 0));
      zt_flush();
    }
    return r;
  });
  EXPECT_EQ(answer, "000");
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator(dir / "cwd/o")) written.push_back(e.path().filename().string());
  EXPECT_TRUE(written.empty()) << written.front();
}

// What a picture's page holds on each output, to be compared between the
// library and the program: a PDF's images as pdfimages lists them, a TIFF's
// page size and a digest of its strips, a digest of an EMF's whole file.
// "" when the output holds no picture of the given size.
std::string picture_seen(const fs::path& file, const std::string& kind, int width, int height) {
  if (!fs::exists(file)) return "";
  auto le32 = [](const std::string& d, size_t at) {
    return at + 4 > d.size() ? 0 : int32_t(uint8_t(d[at]) | uint8_t(d[at + 1]) << 8 | uint8_t(d[at + 2]) << 16 |
                                       uint32_t(uint8_t(d[at + 3])) << 24);
  };
  auto digest = [](const std::string& bytes) { return std::to_string(std::hash<std::string>{}(bytes)); };
  if (kind == "PDF") {
    const std::string list = run_process({"pdfimages", "-list", file.string()}).out;
    const std::regex image("\\n +1 +0 +image +" + std::to_string(width) + " +" + std::to_string(height) + " ");
    return std::regex_search(list, image) ? list : "";
  }
  const std::string data = read_file(file);
  if (kind == "EMF") {
    // A StretchDIBits record whose bitmap is the picture, whole.
    for (size_t at = 0; at + 8 <= data.size();) {
      const int32_t type = le32(data, at), length = le32(data, at + 4);
      if (length < 8) break;
      if (type == 81 && le32(data, at + 40) == width && le32(data, at + 44) == height) {
        const size_t bmi = at + size_t(le32(data, at + 48));
        if (le32(data, bmi + 4) == width && std::abs(le32(data, bmi + 8)) == height) return digest(data);
      }
      at += size_t(length);
    }
    return "";
  }
  // TIFF: the page is the picture's pixels, one strip after another.
  const std::string info = run_process({"tiffinfo", "-s", file.string()}).out;
  const std::string dimensions = "Image Width: " + std::to_string(width) + " Image Length: " + std::to_string(height);
  if (info.find(dimensions) == std::string::npos) return "";
  std::string strips;
  const std::regex strip("\\n +\\d+: \\[ *(\\d+), *(\\d+)\\]");
  for (std::sregex_iterator it(info.begin(), info.end(), strip), end; it != end; ++it) {
    const size_t offset = std::stoull((*it)[1]), count = std::stoull((*it)[2]);
    if (offset + count <= data.size()) strips += data.substr(offset, count);
  }
  // A blank page is one byte value throughout.
  if (strips.find_first_not_of(strips.empty() ? '\0' : strips[0]) == std::string::npos) return "";
  return std::to_string(width) + " " + std::to_string(height) + " " + digest(strips);
}

// Every picture kind the engine reads, printed by the library to each
// output, one after another in one program: each call says it printed, and
// its output holds the picture as the program's own run of the same file
// writes it.  A picture printed again at the end comes out the same.
TEST(LibraryExports, EveryPictureKindPrintsItsPictureOnEveryOutput) {
  TESSARA_NEEDS_CORPUS();
  struct Picture {
    const char* file;  // in the corpus, read in place
    int width, height;
  };
  const Picture pictures[] = {
      {"png/pngsuite/basn2c08.png", 32, 32},   {"png/pngsuite/basn6a08.png", 32, 32},
      {"jpeg/hippopotamus.jpeg", 36, 28},      {"gif/bricks-gray.gif", 160, 120},
      {"bmp/g/rgb24.bmp", 127, 64},            {"tiff/G4.TIF", 2464, 3248},
      {"tiff/rgb-3c-8b.tiff", 157, 151},
  };
  const char* const outputs[] = {"PDF", "TIF", "EMF"};
  TempDir dir;
  fs::create_directories(dir / "cwd/lib");
  fs::create_directories(dir / "cwd/cmd");
  auto out_name = [](size_t picture, const std::string& output, const std::string& folder) {
    std::string lower = output;
    for (char& c : lower) c = char(std::tolower(uint8_t(c)));
    return folder + "/" + std::to_string(picture) + "." + lower;
  };
  const std::string answers = in_library_process(dir, [&] {
    std::string r;
    auto print_to = [&](const std::string& target, const fs::path& file) {
      set_output(target);
      r += std::to_string(zt_print_file(file.c_str(), int32_t(file.string().size()), 0));
      r += std::to_string(zt_flush()) + " ";
    };
    for (const char* output : outputs)
      for (size_t i = 0; i < std::size(pictures); ++i)
        print_to(std::string(output) + "://./" + out_name(i, output, "lib"), corpus_dir() / pictures[i].file);
    print_to("PDF://./lib/again.pdf", corpus_dir() / pictures[0].file);
    return r;
  });
  std::string all_printed;
  for (size_t i = 0; i <= std::size(outputs) * std::size(pictures); ++i) all_printed += "1-1 ";
  EXPECT_EQ(answers, all_printed);
  ProcessOptions opts;
  opts.cwd = dir / "cwd";
  opts.env = {{"HOME", (dir / "home").string()}, {"TMPDIR", (dir / "tmp").string()}};
  for (const char* output : outputs) {
    for (size_t i = 0; i < std::size(pictures); ++i) {
      const Picture& p = pictures[i];
      SCOPED_TRACE(std::string(p.file) + " to " + output);
      const ProcessResult r =
          run_tessara({"-q", std::string("/F") + output + "://./" + out_name(i, output, "cmd"),
                       (corpus_dir() / p.file).string()},
                      opts);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const std::string program = picture_seen(dir / "cwd" / out_name(i, output, "cmd"), output, p.width, p.height);
      ASSERT_NE(program, "") << "the program's own output holds no picture";
      EXPECT_EQ(picture_seen(dir / "cwd" / out_name(i, output, "lib"), output, p.width, p.height), program);
    }
  }
  EXPECT_EQ(picture_seen(dir / "cwd/lib/again.pdf", "PDF", 32, 32),
            picture_seen(dir / "cwd/lib/0.pdf", "PDF", 32, 32));
  EXPECT_NE(picture_seen(dir / "cwd/lib/again.pdf", "PDF", 32, 32), "");
}

// The pages of an output file, each as what it shows: a PDF page's text and
// the sizes of its images, a TIFF page's size and a digest of its strips, an
// EMF (one page a file) as a digest of its records after the header.
std::vector<std::string> pages_shown(const fs::path& file, const std::string& kind) {
  auto digest = [](const std::string& bytes) { return std::to_string(std::hash<std::string>{}(bytes)); };
  std::vector<std::string> pages;
  if (kind == "PDF") {
    for (int page = 1, count = pdf_pages(file); page <= count; ++page) {
      const std::string at = std::to_string(page);
      std::string shown = run_process({"pdftotext", "-f", at, "-l", at, file.string(), "-"}).out;
      const std::string list = run_process({"pdfimages", "-list", "-f", at, "-l", at, file.string()}).out;
      const std::regex image("\\n +\\d+ +\\d+ +image +(\\d+) +(\\d+) ");
      for (std::sregex_iterator it(list.begin(), list.end(), image), end; it != end; ++it)
        shown += "[image " + (*it)[1].str() + "x" + (*it)[2].str() + "]";
      pages.push_back(shown);
    }
    return pages;
  }
  const std::string data = read_file(file);
  if (kind == "EMF") {
    const size_t header = data.size() >= 8 ? size_t(uint8_t(data[4]) | uint8_t(data[5]) << 8) : data.size();
    pages.push_back(data.size() > header + 20 ? digest(data.substr(header)) : "");
    return pages;
  }
  const std::string info = run_process({"tiffinfo", "-s", file.string()}).out;
  const std::regex size("Image Width: (\\d+) Image Length: (\\d+)"), strip("\\n +\\d+: \\[ *(\\d+), *(\\d+)\\]");
  size_t from = info.find("TIFF Directory");
  while (from != std::string::npos) {
    const size_t next = info.find("TIFF Directory", from + 1);
    const std::string directory = info.substr(from, next == std::string::npos ? std::string::npos : next - from);
    std::smatch m;
    std::string strips;
    for (std::sregex_iterator it(directory.begin(), directory.end(), strip), end; it != end; ++it) {
      const size_t offset = std::stoull((*it)[1]), count = std::stoull((*it)[2]);
      if (offset + count <= data.size()) strips += data.substr(offset, count);
    }
    pages.push_back(std::regex_search(directory, m, size) ? m[1].str() + "x" + m[2].str() + " " + digest(strips) : "");
    from = next;
  }
  return pages;
}

// A manifest printed by the library: each file in it gives the document
// the file alone gives, text as text and a picture as its picture, the
// first under the output's name and each further one beside it under the
// next number (m.pdf, m0001.pdf, ...) as the program numbers the outputs of
// several inputs.  The call says it printed exactly when that is so.
TEST(LibraryExports, AManifestPrintsEachOfItsFilesAsThatFileAlone) {
  TESSARA_NEEDS_CORPUS();
  const std::vector<std::string> files = {
      "a.txt", "c.txt", (corpus_dir() / "jpeg/hippopotamus.jpeg").string(),
      (corpus_dir() / "png/pngsuite/basn2c08.png").string(), (corpus_dir() / "bmp/g/rgb24.bmp").string(),
      (corpus_dir() / "gif/bricks-gray.gif").string()};
  struct Case {
    const char* name;
    std::vector<size_t> entries;  // indices into files, in the manifest's order
  };
  const Case cases[] = {
      {"text-text", {0, 1}}, {"text-picture", {0, 2}}, {"png", {3}}, {"picture-text-picture", {4, 1, 5}},
      {"nothing-there", {}},
  };
  const char* const outputs[] = {"PDF", "TIF", "EMF"};
  TempDir dir;
  fs::create_directories(dir / "cwd/alone");
  write_file(dir / "cwd/a.txt", "alpha lines\n");
  write_file(dir / "cwd/c.txt", "charlie lines\n");
  for (const Case& c : cases) {
    std::string lines = c.entries.empty() ? "missing.txt\n" : "";
    for (size_t e : c.entries) lines += files[e] + "\r\n";
    write_file(dir / "cwd" / (std::string(c.name) + ".manifest"), lines);
  }
  auto folder = [&](const Case& c, const std::string& output) { return std::string(c.name) + "-" + lower(output); };
  for (const std::string output : outputs)
    for (const Case& c : cases) fs::create_directories(dir / "cwd" / folder(c, output));
  const std::string answers = in_library_process(dir, [&] {
    std::string r;
    for (const std::string output : outputs) {
      const std::string ext = "." + lower(output);
      for (size_t i = 0; i < files.size(); ++i) {
        set_output(output + "://./alone/" + std::to_string(i) + ext);
        zt_print_file(files[i].c_str(), int32_t(files[i].size()), 0);
        zt_flush();
      }
      for (const Case& c : cases) {
        set_output(output + "://./" + folder(c, output) + "/m" + ext);
        const std::string manifest = std::string(c.name) + ".manifest";
        r += output + " " + c.name + " " + std::to_string(zt_print_file(manifest.c_str(), int32_t(manifest.size()), 0));
        r += std::to_string(zt_flush()) + "\n";
      }
    }
    return r;
  });
  std::string expected;
  for (const std::string output : outputs)
    for (const Case& c : cases) expected += output + " " + c.name + (c.entries.empty() ? " 0-1\n" : " 1-1\n");
  EXPECT_EQ(answers, expected);
  for (const std::string output : outputs) {
    const std::string ext = "." + lower(output);
    // The two text files show apart: their order is seen.
    EXPECT_NE(pages_shown(dir / "cwd/alone" / ("0" + ext), output), pages_shown(dir / "cwd/alone" / ("1" + ext), output));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " to " + output);
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir / "cwd" / folder(c, output)))
        names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      std::vector<std::string> numbered;
      for (size_t k = 0; k < c.entries.size(); ++k) {
        char number[24] = "";
        if (k > 0) std::snprintf(number, sizeof number, "%04zu", k);
        numbered.push_back("m" + std::string(number) + ext);
      }
      EXPECT_EQ(names, numbered);
      if (names != numbered) continue;
      for (size_t k = 0; k < c.entries.size(); ++k) {
        const std::vector<std::string> alone =
            pages_shown(dir / "cwd/alone" / (std::to_string(c.entries[k]) + ext), output);
        ASSERT_EQ(alone.size(), 1u) << files[c.entries[k]];
        ASSERT_NE(alone[0], "") << files[c.entries[k]];
        EXPECT_EQ(pages_shown(dir / "cwd" / folder(c, output) / names[k], output), alone) << names[k];
      }
    }
  }
  // The text pages read as their files on PDF, the pictures as pictures.
  EXPECT_NE(pages_shown(dir / "cwd/alone/0.pdf", "PDF")[0].find("alpha lines"), std::string::npos);
  EXPECT_NE(pages_shown(dir / "cwd/alone/2.pdf", "PDF")[0].find("[image 36x28]"), std::string::npos);
}

// A PostScript, PDF or EPS file handed to a job that holds text is judged
// on its own bytes, as the program judges each of its inputs: the text's
// document under the output's name, the file's as Ghostscript draws it
// beside it under the next number (o.pdf, o0001.pdf); a file Ghostscript
// fails on fails its call and leaves the older output as it was, and
// nothing else behind.  The calls come from a Python host.
TEST(LibraryExports, PostScriptAfterTextIsItsOwnDocument) {
  for (const char* tool : {"gs", "pdftotext", "pdfinfo", "tiffinfo"})
    if (run_process({"sh", "-c", std::string("command -v ") + tool}).exit_code != 0) GTEST_SKIP() << tool << " missing";
  TempDir dir;
  const fs::path cwd = dir / "cwd";
  for (const char* sub : {"home/.config/tessara", "tmp", "cwd"}) fs::create_directories(dir / sub);
  const std::string good =
      "%!PS\n/Helvetica findfont 20 scalefont setfont 72 700 moveto (Good page) show showpage\n";
  write_file(cwd / "good.ps", good);
  write_file(cwd / "bad.ps", "%!PS\nfoo undefinedop\n");
  // An EPS behind its DOS header, its preview (20 KB, escapes in it) before
  // its PostScript.
  const std::string eps_ps =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 400 300\n/Helvetica findfont 20 scalefont setfont 40 150 moveto "
      "(Apricot basket) show showpage\n%%EOF\n";
  std::string preview(20 << 10, '\0');
  for (size_t i = 0; i < preview.size(); ++i) preview[i] = char(i % 7 == 0 ? 0x1B : i * 31);
  auto le32 = [](uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[size_t(i)] = char((v >> (8 * i)) & 0xFF);
    return b;
  };
  write_file(cwd / "art.eps", "\xC5\xD0\xD3\xC6" + le32(uint32_t(30 + preview.size())) + le32(uint32_t(eps_ps.size())) +
                                  le32(0) + le32(0) + le32(30) + le32(uint32_t(preview.size())) + "\xFF\xFF" + preview +
                                  eps_ps);
  ASSERT_EQ(run_process({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                         "-sOutputFile=" + (cwd / "good.pdf").string(), (cwd / "good.ps").string()})
                .exit_code,
            0);
  write_file(cwd / "host.py",
             "import ctypes, shutil, sys\n"
             "lib = ctypes.CDLL(sys.argv[1])\n"
             "out = sys.argv[2].encode()\n"
             "lib.zt_set_output(out, len(out))\n"
             "answers = []\n"
             "for step in sys.argv[3:]:\n"
             "    if step == 'text':\n"
             "        answers.append(lib.zt_print_text(b'hello\\n', 6, 0))\n"
             "    elif step == 'flush':\n"
             "        answers.append(lib.zt_flush())\n"
             "    elif step.startswith('copy:'):\n"
             "        shutil.copyfile(*step[5:].split('>'))\n"
             "    else:\n"
             "        answers.append(lib.zt_print_file(step.encode(), len(step.encode()), 0))\n"
             "print('answers', *answers)\n");
  ProcessOptions o;
  o.cwd = cwd;
  o.env = {{"HOME", (dir / "home").string()}, {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
           {"TMPDIR", (dir / "tmp").string()}};
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "PRINTER", "LPDEST"};
  auto host = [&](const std::string& target, const std::vector<std::string>& steps) {
    std::vector<std::string> argv{"/usr/bin/python3", "host.py", ZTDLL_LIBRARY, target};
    argv.insert(argv.end(), steps.begin(), steps.end());
    const ProcessResult r = run_process(argv, o);
    return r.out + r.err;
  };
  auto names_in = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };

  struct Row {
    const char* label;
    std::vector<std::string> steps;
    const char* answers;
    const char* output;    // what the output's name holds at the end: an input printed alone, or "" for the older output
    const char* further;   // what x0001 holds, or "" for no such file
    const char* snapshot;  // what the output's name held after the first call, or ""
  };
  const Row rows[] = {
      {"text then good.ps", {"text", "good.ps", "flush"}, "answers 1 1 -1", "text", "good.ps", ""},
      {"text then bad.ps", {"text", "bad.ps", "flush"}, "answers 1 0 -1", "", "", ""},
      {"good.ps then text", {"good.ps", "copy:", "text", "flush"}, "answers 1 1 -1", "", "", "good.ps"},
      {"text then a preview-first EPS", {"text", "art.eps", "flush"}, "answers 1 1 -1", "text", "art.eps", ""},
      {"text then a PDF", {"text", "good.pdf", "flush"}, "answers 1 1 -1", "text", "good.pdf", ""},
  };
  for (const std::string kind : {"PDF", "TIF"}) {
    const std::string ext = "." + lower(kind);
    // Each input printed alone, as the reference of its pages.
    fs::create_directories(cwd / "alone");
    std::map<std::string, std::vector<std::string>> alone;
    for (const std::string input : {"text", "good.ps", "art.eps", "good.pdf"}) {
      const fs::path ref = cwd / "alone" / (input + ext);
      const std::string said = host(kind + "://./alone/" + input + ext, {input, "flush"});
      EXPECT_NE(said.find("answers 1 -1"), std::string::npos) << input << said;
      alone[input] = fs::exists(ref) ? pages_shown(ref, kind) : std::vector<std::string>{};
      ASSERT_EQ(alone[input].size(), 1u) << kind << " " << input;
    }
    EXPECT_NE(alone["text"], alone["good.ps"]);
    EXPECT_NE(alone["text"], alone["art.eps"]);
    if (kind == "PDF") {
      EXPECT_NE(alone["text"][0].find("hello"), std::string::npos);
      EXPECT_NE(alone["good.ps"][0].find("Good page"), std::string::npos);
      EXPECT_NE(alone["art.eps"][0].find("Apricot basket"), std::string::npos);
      EXPECT_EQ(alone["good.pdf"], alone["good.ps"]);
    }
    const std::string old = kind == "PDF" ? "%PDF-1.4\n% an older output\n" : std::string("II*\0 an older output\n", 21);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.label) + " to " + kind);
      const fs::path folder = cwd / "o";
      fs::remove_all(folder);
      fs::create_directories(folder);
      const fs::path out = folder / ("x" + ext), further = folder / ("x0001" + ext), snap = cwd / ("snap" + ext);
      write_file(out, old);
      std::vector<std::string> steps = row.steps;
      for (std::string& step : steps)
        if (step == "copy:") step = "copy:" + out.string() + ">" + snap.string();
      const std::string said = host(kind + "://./o/x" + ext, steps);
      EXPECT_NE(said.find(row.answers), std::string::npos) << said;
      if (*row.snapshot) {
        // The file went first, alone; the text after it is the next job,
        // named as each output names a later job of one target.
        EXPECT_EQ(pages_shown(snap, kind), alone[row.snapshot]) << "after the first call";
        bool text_there = false;
        for (const std::string& name : names_in(folder)) text_there |= pages_shown(folder / name, kind) == alone["text"];
        EXPECT_TRUE(text_there);
        continue;
      }
      if (*row.output) {
        EXPECT_EQ(pages_shown(out, kind), alone[row.output]);
      } else {
        EXPECT_TRUE(read_file(out) == old) << "the older output was replaced";
      }
      if (*row.further) {
        EXPECT_EQ(pages_shown(further, kind), alone[row.further]);
      }
      std::vector<std::string> expected{"x" + ext};
      if (*row.further) expected.push_back("x0001" + ext);
      EXPECT_EQ(names_in(folder), expected) << "no other file, hidden or claimed, stays";
    }
  }
}

// A file that cannot be read gives its call a failure and its output no
// document: a file finished before under the output's name stays as it was.
TEST(LibraryExports, AFileThatCannotBeReadWritesNothing) {
  TempDir dir;
  fs::create_directories(dir / "cwd/o");
  const char* targets[] = {"PDF://./o/p.pdf", "TIF://./o/p.tif", "EMF://./o/p.emf"};
  for (const std::string target : targets) write_file(dir / "cwd/o" / target.substr(target.rfind('/') + 1), "kept");
  const std::string answer = in_library_process(dir, [&] {
    std::string r;
    for (const char* target : targets) {
      set_output(target);
      r += std::to_string(zt_print_file("missing.txt", 11, 0));
      zt_flush();
    }
    return r;
  });
  EXPECT_EQ(answer, "000");
  for (const std::string target : targets)
    EXPECT_EQ(read_file(dir / "cwd/o" / target.substr(target.rfind('/') + 1)), "kept") << target;
}

// An output that cannot be opened fails the text calls and the job's end,
// however the text is cut: a short text, markup, pieces of a byte, a start
// held while it is judged.
TEST(LibraryExports, AnOutputThatCannotOpenFailsTheCallsAndTheEnd) {
  TempDir dir;
  fs::create_directories(dir / "cwd");
  const std::vector<std::vector<std::string>> cuts = {
      {"hello world\n"}, {"hello ", "world\n"}, {"%", "PDF-1.4 is a header\n"}, {"<ZTML><BODY>markup</BODY>"}};
  const std::string answer = in_library_process(dir, [&] {
    std::string r;
    for (const auto& pieces : cuts) {
      set_output("PDF://./no/such/folder/e.pdf");
      int32_t least = 1;
      for (const std::string& piece : pieces)
        for (size_t at = 0; at < piece.size(); ++at) least = std::min(least, print(piece.substr(at, 1)));
      r += std::to_string(least) + std::to_string(zt_flush()) + " ";
    }
    return r;
  });
  // A start that may still be PostScript or PDF ("%") is held until its
  // judgement: its pieces are taken (1), and the end that judges it fails.
  EXPECT_EQ(answer, "00 00 10 00 ");
}

// An eject after text given ends the page that text is on, as a form feed
// in the text does: no blank page before it, whether the text is still held
// while its start is judged or read ahead by the analysis.
TEST(LibraryExports, AnEjectEndsThePageOfTheTextGivenBeforeIt) {
  TempDir dir;
  fs::create_directories(dir / "cwd");
  std::string many;
  for (int i = 1; i <= 100; ++i) many += "line " + std::to_string(i) + " of the first page\n";
  const std::vector<std::pair<std::string, std::string>> firsts = {{"short", "page one sigma\n"}, {"lines", many}};
  for (const auto& [name, first] : firsts) {
    SCOPED_TRACE(name);
    const std::string answer = in_library_process(dir, [&] {
      set_output("PDF://./" + name + ".pdf");
      std::string r = std::to_string(print(first));
      r += std::to_string(zt_eject_page());
      r += std::to_string(print("page two tau\n"));
      return r + std::to_string(zt_flush());
    });
    EXPECT_EQ(answer, "111-1");
    const fs::path pdf = dir / "cwd" / (name + ".pdf");
    ASSERT_EQ(pdf_pages(pdf), 2);
    const std::string page1 = run_process({"pdftotext", "-layout", "-f", "1", "-l", "1", pdf.string(), "-"}).out;
    const std::string page2 = run_process({"pdftotext", "-layout", "-f", "2", "-l", "2", pdf.string(), "-"}).out;
    EXPECT_NE(page1.find(name == "short" ? "page one sigma" : "of the first page"), std::string::npos) << page1;
    EXPECT_EQ(page1.find("tau"), std::string::npos) << page1;
    EXPECT_NE(page2.find("page two tau"), std::string::npos) << page2;
  }
}

// An output named by a folder: the program writes its file into the folder
// under a name of its own, and so does the library, whose answers say the
// pages were written only when they were.
TEST(LibraryExports, AnOutputFolderGetsAFileInIt) {
  TempDir dir;
  const char* targets[] = {"TIF://./o/", "TIF://./o", "PDF://./o/"};
  for (const char* sub : {"home", "tmp", "cwd"}) fs::create_directories(dir / sub);
  write_file(dir / "cwd/a.txt", "page one\fpage two\n");
  auto files_in = [&](const char* ext) {
    std::vector<fs::path> found;
    // The library's made-up PDF name ends in ".PDF".
    for (const auto& e : fs::directory_iterator(dir / "cwd/o"))
      if (lower(e.path().extension().string()) == ext) found.push_back(e.path());
    return found;
  };
  auto pages = [](const fs::path& f) {
    if (lower(f.extension().string()) == ".pdf") return pdf_pages(f);
    const std::string info = run_process({"tiffinfo", f.string()}).out;
    int n = 0;
    for (size_t at = 0; (at = info.find("TIFF Directory", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ProcessOptions opts;
  opts.cwd = dir / "cwd";
  opts.env = {{"HOME", (dir / "home").string()}, {"TMPDIR", (dir / "tmp").string()}};
  for (const std::string target : targets) {
    SCOPED_TRACE(target);
    const char* ext = target.starts_with("TIF") ? ".tif" : ".pdf";
    for (const bool library : {false, true}) {
      fs::remove_all(dir / "cwd/o");
      fs::create_directories(dir / "cwd/o");
      if (library) {
        const std::string answer = in_library_process(dir, [&] {
          set_output(target);
          std::string r = std::to_string(zt_print_file("a.txt", 5, 0));
          return r + " " + std::to_string(zt_flush());
        });
        EXPECT_EQ(answer, "1 -1");
      } else {
        const ProcessResult r = run_tessara({"-q", "/F" + target, "a.txt"}, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
      }
      const std::vector<fs::path> written = files_in(ext);
      ASSERT_EQ(written.size(), 1u) << (library ? "library" : "program");
      EXPECT_EQ(pages(written[0]), 2) << written[0];
    }
  }
}

TEST(LibraryExports, EmailSettingsAndASend) {
  SmtpSink sink;
  if (sink.port() == 0) GTEST_SKIP() << sink.why();
  TempDir dir;
  const std::string port = std::to_string(sink.port());
  const std::string answer = in_library_process(dir, [&] {
    std::string r;
    for (const std::string& settings : {std::string("x?type=SMTP?port=abc"), std::string("x?nokey=1"),
                                        "x?type=GROUPWISE?server=127.0.0.1?port=" + port + "?type=SMTP?from=Lib"
                                        "?fromaddress=lib@example.com?auth=maybe?auth=off"})
      r += std::to_string(zt_set_email(settings.data(), int32_t(settings.size())));
    const std::string mail = "x?email=to@example.com?emailsubject=Library note?emailnotes=Sent from the library";
    r += " " + std::to_string(zt_send_email(mail.data(), int32_t(mail.size())));
    const std::string unknown = "x?email=to@example.com?bogus=1";
    r += std::to_string(zt_send_email(unknown.data(), int32_t(unknown.size())));
    return r;
  });
  // Every valid item is applied although an invalid one makes the result 0.
  EXPECT_EQ(answer, "000 10");
  const auto messages = sink.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].headers.at("subject"), "Library note");
  EXPECT_EQ(messages[0].envelope_from, "lib@example.com");
  EXPECT_NE(messages[0].text.find("Sent from the library"), std::string::npos);
}

}  // namespace
}  // namespace tessara::test

// A job that fails leaves the file of its output's name as it was, on every
// output: PostScript that Ghostscript cannot turn (or no Ghostscript), an
// input that cannot be read, a run ended while its input stalls, and a run
// killed outright.  PostScript that can be turned reaches PDF and TIFF.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/background_process.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kOld = "the file that was here before the job\n";
const std::string kGoodPs = "%!PS\n/Helvetica findfont 20 scalefont setfont 72 700 moveto (PS page) show showpage\n";

struct Output {
  const char* name;
  std::vector<std::string> args;  // the switches that choose it
  const char* file;
};

const Output kOutputs[] = {
    {"PDF", {"/FPDF://./keep.pdf"}, "keep.pdf"},
    {"TIFF", {"/FTIF://./keep.tif"}, "keep.tif"},
    {"EMF", {"/FEMF://./keep.emf"}, "keep.emf"},
    {"raw", {"-vlevel=raw", "-f./keep.prn"}, "keep.prn"},
    // Raw PostScript to a file named ".pdf" is turned into the PDF it names.
    {"raw to a PDF name", {"-vlevel=raw", "-f./keep.pdf"}, "keep.pdf"},
};

class FailedJobKeepsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.write_settings("[General]\nlogging=1\nlogname=" + (sb_ / "engine.log").string() + "\n");
  }
  std::string log() const { return fs::exists(sb_ / "engine.log") ? read_file(sb_ / "engine.log") : std::string(); }
  ProcessResult run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) const {
    ProcessOptions o = sb_.options();
    for (const auto& [k, v] : env) o.env[k] = v;
    args.insert(args.begin(), "-q");
    return run_tessara(args, o);
  }
  // A PATH of the usual programs without Ghostscript.
  std::string path_without_gs() const {
    const fs::path bin = sb_ / "bin";
    fs::create_directories(bin);
    for (const char* tool : {"sh", "cat", "rm"})
      if (fs::exists(fs::path("/bin") / tool) && !fs::exists(bin / tool))
        fs::create_symlink(fs::path("/bin") / tool, bin / tool);
    return bin.string();
  }
  EngineSandbox sb_;
};

// PostScript reaches a PDF and a TIFF through Ghostscript, page text and
// page count as the PostScript has them.
TEST_F(FailedJobKeepsFile, PostScriptReachesPdfAndTiff) {
  write_file(sb_.work() / "p.ps", kGoodPs);
  auto r = run({"/FPDF://./p.pdf", "p.ps"});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  EXPECT_TRUE(has(run_process({"pdftotext", (sb_.work() / "p.pdf").string(), "-"}).out, "PS page"));
  r = run({"/FTIF://./p.tif", "p.ps"});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  const std::string info = run_process({"tiffinfo", (sb_.work() / "p.tif").string()}).out;
  size_t pages = 0;
  for (size_t at = info.find("TIFF Directory"); at != std::string::npos; at = info.find("TIFF Directory", at + 1)) ++pages;
  EXPECT_EQ(pages, 1u) << info;
}

// Failures that end the run with a reason: the old file stays as it was,
// and nothing of the job is left beside it.
TEST_F(FailedJobKeepsFile, AFailedJobReplacesNothing) {
  struct Failure {
    const char* what;
    const char* input;  // a file written with `data`, or a name to read
    std::string data;
    bool gs_absent;
    const char* reason;  // in the run's words; empty: any
  } failures[] = {
      {"PostScript Ghostscript cannot read", "bad.ps", "%!PS\n{ this is not ( closed\n", false, "PostScript could not be turned"},
      {"no Ghostscript", "good.ps", kGoodPs, true, "PostScript could not be turned"},
      {"an input that cannot be read", "http://127.0.0.1:1/in.txt", "", false, "Unable to read file"},
  };
  for (const Failure& f : failures) {
    for (const Output& out : kOutputs) {
      const bool postscript = f.data.starts_with("%!");
      // Raw output takes PostScript as it came: nothing there fails (but
      // for a PDF's name).
      if (postscript && std::string(out.name) == "raw") continue;
      SCOPED_TRACE(std::string(f.what) + " to " + out.name);
      write_file(sb_.work() / out.file, kOld);
      if (!f.data.empty()) write_file(sb_.work() / f.input, f.data);
      std::vector<std::string> args = out.args;
      args.push_back(f.input);
      std::map<std::string, std::string> env;
      if (f.gs_absent) env["PATH"] = path_without_gs();
      const auto r = run(args, env);
      EXPECT_NE(r.exit_code, 0) << r.err;
      // PDF and TIFF turn PostScript and say why they could not; the other
      // outputs fail on it in their own words.
      const bool own_words = postscript && (std::string(out.name) == "EMF");
      if (!own_words) { EXPECT_TRUE(has(r.err + log(), f.reason)) << r.err << log(); }
      EXPECT_FALSE(has(r.err, "Printer error 5001:\n")) << "a failure without its reason";
      EXPECT_TRUE(read_file(sb_.work() / out.file) == kOld) << "the file was replaced";
      for (const auto& e : fs::directory_iterator(sb_.work()))
        EXPECT_FALSE(has(e.path().filename().string(), ".tessara-")) << e.path();
    }
  }
}

// A run ended while its input stalls (SIGTERM), or killed (SIGKILL), after
// its output was begun: the old file stays as it was.
TEST_F(FailedJobKeepsFile, ARunEndedOrKilledMidJobReplacesNothing) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + " of a job whose input then stalls\n";
  write_file(sb_.work() / "first.txt", text);
  const fs::path fifo = sb_.work() / "in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (int sig : {SIGTERM, SIGKILL}) {
    for (const Output& out : kOutputs) {
      SCOPED_TRACE(std::string(sig == SIGTERM ? "ended" : "killed") + " writing " + out.name);
      write_file(sb_.work() / out.file, kOld);
      // The writer sends the first lines and then holds the FIFO open.
      ProcessOptions wo = sb_.options();
      BackgroundProcess writer({"/bin/sh", "-c", "exec 3>in.fifo; cat first.txt >&3; exec sleep 60"}, wo);
      // The engine reads it as its standard input (the shell becomes it).
      std::string command = "exec '" + tessara_exe().string() + "' -q";
      for (const std::string& a : out.args) command += " '" + a + "'";
      BackgroundProcess engine({"/bin/sh", "-c", command + " - < in.fifo"}, sb_.options());
      // Until the output is begun beside its name (bounded).
      bool begun = false;
      for (auto until = std::chrono::steady_clock::now() + 20s; !begun && std::chrono::steady_clock::now() < until;) {
        for (const auto& e : fs::directory_iterator(sb_.work()))
          if (has(e.path().filename().string(), ".tessara-")) begun = true;
        if (!begun) std::this_thread::sleep_for(50ms);
      }
      engine.signal(sig);
      engine.stop();
      writer.stop();
      EXPECT_TRUE(begun) << "the output was never begun";
      EXPECT_TRUE(read_file(sb_.work() / out.file) == kOld) << "the file was replaced";
      // Ended from outside, the run takes its half-written output away.
      if (sig == SIGTERM) {
        for (const auto& e : fs::directory_iterator(sb_.work()))
          EXPECT_FALSE(has(e.path().filename().string(), ".tessara-")) << e.path();
      }
      for (const auto& e : fs::directory_iterator(sb_.work()))
        if (has(e.path().filename().string(), ".tessara-")) fs::remove(e.path());
    }
  }
}

// An EMF job writes one file a page: when one page's name cannot be given
// (a folder has it, or it is too long), no page takes its name, and the
// files of the others' names stay as they were.
TEST_F(FailedJobKeepsFile, AnEmfPageNameThatCannotBeGivenReplacesNoPage) {
  write_file(sb_.work() / "in.txt", "P1\fP2\fP3\fP4\n");
  const std::string long_stem(249, 'c');
  struct Case {
    const char* what;
    std::string first;  // the output's name (page 1)
    std::string second;  // page 2's file, there before the job
    std::string folder;  // a folder at a later page's name
  } cases[] = {
      {"a folder at page 3's name", "page.emf", "page002.emf", "page003.emf"},
      {"page 2's name too long", long_stem + ".emf", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(sb_.work() / c.first, kOld);
    if (!c.second.empty()) write_file(sb_.work() / c.second, kOld);
    if (!c.folder.empty()) fs::create_directories(sb_.work() / c.folder);
    const auto r = run({"/FEMF://./" + c.first, "in.txt"});
    EXPECT_EQ(r.exit_code, 4) << r.err << log();
    EXPECT_TRUE(read_file(sb_.work() / c.first) == kOld) << "page 1 replaced the file";
    if (!c.second.empty()) { EXPECT_TRUE(read_file(sb_.work() / c.second) == kOld) << "page 2 replaced the file"; }
    for (const auto& e : fs::directory_iterator(sb_.work()))
      EXPECT_FALSE(has(e.path().filename().string(), ".tessara-")) << e.path();
  }
}

// Two inputs to one EMF name under a page range: the second input's pages
// never take the names of the first's, as without a range.
TEST_F(FailedJobKeepsFile, TheSecondInputOfAnEmfRangeKeepsTheFirstsPages) {
  write_file(sb_.work() / "a.txt", "TEXTONE\fTEXTTWO\fTEXTTHREE\n");
  write_file(sb_.work() / "b.txt", "OTHERONE\fOTHERTWO\fOTHERTHREE\n");
  const auto r = run({"/FIRSTPAGE=2", "/LASTPAGE=2", "/FEMF://./p.emf", "a.txt", "b.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  // An EMF holds its text as UTF-16: the page's word, with every other byte 0.
  auto holds = [](const std::string& data, const std::string& word) {
    std::string wide;
    for (char ch : word) wide += std::string{ch, '\0'};
    return has(data, wide);
  };
  int first = 0, second = 0;
  for (const auto& e : fs::directory_iterator(sb_.work())) {
    if (e.path().extension() != ".emf") continue;
    const std::string data = read_file(e.path());
    first += holds(data, "TEXTTWO");
    second += holds(data, "OTHERTWO");
    EXPECT_FALSE(holds(data, "TEXTONE") || holds(data, "OTHERTHREE")) << e.path() << ": a page outside the range";
  }
  EXPECT_EQ(first, 1) << "the first input's page 2";
  EXPECT_EQ(second, 1) << "the second input's page 2";
}

// A signal while the finished pages are written out under their hidden
// names gives the set up: the old pages of those names stay, and nothing of
// the new set is left.
TEST_F(FailedJobKeepsFile, AnEmfSetEndedWhileItsPagesAreWrittenOutReplacesNoPage) {
  std::string long_job;
  for (int i = 1; i <= 20000; ++i) long_job += "page " + std::to_string(i) + "\n\f";
  write_file(sb_.work() / "long.txt", long_job);
  const std::string engine = "'" + tessara_exe().string() + "' -q";
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    write_file(sb_.work() / "set.emf", kOld);
    write_file(sb_.work() / "set002.emf", kOld);
    BackgroundProcess run({"/bin/sh", "-c", "exec " + engine + " /FEMF://./set.emf long.txt"}, sb_.options());
    // Until pages of the set wait under their hidden names (bounded).
    auto waiting_pages = [&] {
      int n = 0;
      for (const auto& e : fs::directory_iterator(sb_.work())) {
        const std::string name = e.path().filename().string();
        n += name.starts_with(".set") && has(name, ".emf.tessara-");
      }
      return n;
    };
    bool writing = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !writing && std::chrono::steady_clock::now() < until;) {
      writing = waiting_pages() >= 2;
      if (!writing) std::this_thread::sleep_for(2ms);
    }
    run.signal(sig);
    run.stop();
    ASSERT_TRUE(writing) << "the pages were never written out";
    EXPECT_EQ(read_file(sb_.work() / "set.emf"), kOld);
    EXPECT_EQ(read_file(sb_.work() / "set002.emf"), kOld);
    EXPECT_FALSE(fs::exists(sb_.work() / "set003.emf"));
    EXPECT_EQ(waiting_pages(), 0);
  }
}

}  // namespace
}  // namespace tessara::test

namespace tessara::test {
namespace {

// An EMF document of any length holds one file open while it is drawn, not
// one a page (a service's usual limit of 1,024 descriptors is no limit on
// its pages), and a run ended mid-document leaves none of its pages; a port
// named as the output (standard output) takes every page, leaving no file.
TEST_F(FailedJobKeepsFile, AnEmfDocumentOfAnyLengthEndsWholeOrLeavesNothing) {
  std::string pages;
  for (int i = 1; i <= 700; ++i) pages += (i > 1 ? "\f" : "") + std::string("page ") + std::to_string(i) + "\n";
  write_file(sb_.work() / "many.txt", pages);
  auto emf_files = [&] {
    int visible = 0, hidden = 0;
    for (const auto& e : fs::directory_iterator(sb_.work())) {
      const std::string name = e.path().filename().string();
      if (has(name, ".tessara-")) ++hidden;
      else if (name.ends_with(".emf")) ++visible;
    }
    return std::pair{visible, hidden};
  };
  const std::string engine = "'" + tessara_exe().string() + "' -q";
  {
    SCOPED_TRACE("700 pages under a limit of 256 open files");
    ProcessOptions o = sb_.options();
    o.timeout_ms = 120000;
    auto r = run_process({"/bin/sh", "-c", "ulimit -n 256 && exec " + engine + " /FEMF://./many.emf many.txt"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    EXPECT_EQ(emf_files(), std::pair(700, 0));
    EXPECT_TRUE(has(read_file(sb_.work() / "many700.emf"), std::string(" EMF", 4)));
    for (const auto& e : fs::directory_iterator(sb_.work()))
      if (e.path().extension() == ".emf") fs::remove(e.path());
  }
  std::string long_job;
  for (int i = 1; i <= 20000; ++i) long_job += "page " + std::to_string(i) + "\n\f";
  write_file(sb_.work() / "long.txt", long_job);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE("ended by signal " + std::to_string(sig) + " after 500 of its 20,000 pages");
    BackgroundProcess run({"/bin/sh", "-c", "exec " + engine + " /FEMF://./cut.emf long.txt"}, sb_.options());
    // Until the staged pages have grown past what 500 pages take (bounded).
    bool staged = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !staged && std::chrono::steady_clock::now() < until;) {
      for (const auto& e : fs::directory_iterator(sb_.work())) {
        std::error_code ec;
        if (has(e.path().filename().string(), ".tessara-") && fs::file_size(e.path(), ec) > 500 * 500 && !ec)
          staged = true;
      }
      if (!staged) std::this_thread::sleep_for(20ms);
    }
    run.signal(sig);
    run.stop();
    EXPECT_TRUE(staged) << "the pages were never staged";
    EXPECT_EQ(emf_files(), std::pair(0, 0)) << [&] {
      std::string names;
      for (const auto& e : fs::directory_iterator(sb_.work())) names += e.path().filename().string() + " ";
      return names;
    }();
  }
  {
    SCOPED_TRACE("standard output");
    write_file(sb_.work() / "three.txt", "P1\fP2\fP3\n");
    ProcessOptions o = sb_.options();
    auto r = run_process({"/bin/sh", "-c", "exec " + engine + " /FEMF://STDOUT three.txt"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    // Every page's header record (its signature " EMF" at byte 40 of each).
    size_t headers = 0;
    for (size_t at = r.out.find(" EMF"); at != std::string::npos; at = r.out.find(" EMF", at + 1)) ++headers;
    EXPECT_EQ(headers, 3u);
    for (const auto& e : fs::directory_iterator(sb_.work()))
      EXPECT_FALSE(has(e.path().filename().string(), "STDOUT")) << e.path();
  }
}

}  // namespace
}  // namespace tessara::test

namespace tessara::test {
namespace {

// A disk that fills while a job's output is written, or while its pages take
// their names: a failed run leaves every file of those names as it was, byte
// for byte, and nothing of its own; a run ends 0 only with every page new.
// With room again, a run replaces the files as ever.  Needs a private mount
// namespace for a small tmpfs (root).
TEST_F(FailedJobKeepsFile, AFullDiskReplacesNoFileOfTheOutput) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs a private mount namespace to mount a small tmpfs";
  const fs::path small = sb_.work() / "small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=3m"), 0) << std::strerror(errno);
  struct unmount {
    fs::path at;
    ~unmount() { ::umount(at.c_str()); }
  } unmounted{small};
  // Full pages of text, each page's lines its own.
  auto pages_of_text = [](int pages) {
    std::string text;
    for (int page = 1; page <= pages; ++page) {
      if (page > 1) text += "\f";
      for (int line = 0; line < 50; ++line)
        text += "page " + std::to_string(page) + " line " + std::to_string(line) + " of the job that fills the disk\n";
    }
    return text;
  };
  struct Row {
    const char* output;
    const char* scheme;
    const char* name;
    int pages;
    int files;  // one a page (EMF), or one
  } rows[] = {{"EMF", "EMF", "o.emf", 80, 80}, {"PDF", "PDF", "o.pdf", 80, 1}, {"TIFF", "TIF", "o.tif", 3, 1}};
  auto file_names = [&](const Row& row) {
    std::vector<fs::path> names{small / row.name};
    for (int page = 2; page <= row.files; ++page) {
      char number[16];
      std::snprintf(number, sizeof number, "%03d", page);
      names.push_back(small / (std::string("o") + number + ".emf"));
    }
    return names;
  };
  auto clear = [&] {
    for (const auto& e : fs::directory_iterator(small)) fs::remove_all(e.path());
  };
  auto leftovers = [&] {
    std::string names;
    for (const auto& e : fs::directory_iterator(small))
      if (has(e.path().filename().string(), ".tessara-")) names += e.path().filename().string() + " ";
    return names;
  };
  // Fills the disk but for `room` bytes.
  auto fill_leaving = [&](long long room) {
    {
      std::ofstream fill(small / "fill", std::ios::binary);
      const std::string block(4096, 'x');
      while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
      }
    }
    const auto size = static_cast<long long>(fs::file_size(small / "fill"));
    fs::resize_file(small / "fill", static_cast<std::uintmax_t>(std::max(0LL, size - room)));
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    clear();
    write_file(sb_.work() / "big.txt", pages_of_text(row.pages));
    const std::string to = std::string("/F") + row.scheme + "://./small/" + row.name;
    const std::vector<fs::path> names = file_names(row);
    // What the job's files take on the disk, written on an empty one.
    auto r = run({to, "big.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err << log();
    long long needed = 0;
    for (const fs::path& name : names) {
      struct stat st{};
      ASSERT_EQ(::stat(name.c_str(), &st), 0) << name;
      needed += static_cast<long long>(st.st_blocks) * 512;
    }
    ASSERT_FALSE(fs::exists(small / (row.files > 1 ? "o081.emf" : "o0001.emf")));
    struct Room {
      const char* what;
      double share;  // of what the job's files take
      bool must_fail;
    } rooms[] = {
        {"full while the first pages are written", 0.1, true},
        {"full half way through the pages", 0.6, true},
        {"full as the pages take their names", 1.15, false},
    };
    for (const Room& room : rooms) {
      SCOPED_TRACE(room.what);
      clear();
      for (const fs::path& name : names) write_file(name, kOld + name.filename().string() + "\n");
      fill_leaving(static_cast<long long>(needed * room.share));
      r = run({to, "big.txt"});
      fs::remove(small / "fill");
      int old_files = 0, new_files = 0;
      for (const fs::path& name : names) {
        const std::string data = read_file(name);
        if (data == kOld + name.filename().string() + "\n") ++old_files;
        else if (!data.empty()) ++new_files;
      }
      if (room.must_fail) { EXPECT_EQ(r.exit_code, 4) << r.err << log(); }
      if (r.exit_code == 0) {
        EXPECT_EQ(new_files, row.files) << "ended 0 without every page";
      } else {
        EXPECT_EQ(old_files, row.files) << "ended " << r.exit_code << " with " << new_files << " file(s) replaced";
        EXPECT_TRUE(has(r.err + log(), "No space left on device")) << r.err << log();
      }
      EXPECT_EQ(leftovers(), "");
      EXPECT_FALSE(fs::exists(small / (row.files > 1 ? "o081.emf" : "o0001.emf")));
    }
    // With room again the files are replaced as ever.
    clear();
    for (const fs::path& name : names) write_file(name, kOld + name.filename().string() + "\n");
    r = run({to, "big.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    for (const fs::path& name : names) EXPECT_NE(read_file(name), kOld + name.filename().string() + "\n") << name;
  }
}

}  // namespace
}  // namespace tessara::test

namespace tessara::test {
namespace {

// A job that ends a document and fails afterwards (a split job stopped past
// the most pages a job may have): no file it finished takes its name, by the
// command line, standard input or a "!" line (whose subjob is one document
// failing), and nothing of it is left; the same job within the limit
// replaces and numbers its files as ever.
TEST_F(FailedJobKeepsFile, AJobThatFailsAfterEndingADocumentReplacesNothing) {
  const std::string four = "P1\fP2\fP3\fP4\n";
  const struct Output {
    const char* scheme;
    const char* file;
    std::vector<const char*> made;  // the files of the job that succeeds
  } outputs[] = {
      {"PDF", "keep.pdf", {"keep.pdf", "keep0001.pdf"}},
      {"TIF", "keep.tif", {"keep.tif", "keep0001.tif"}},
      {"EMF", "keep.emf", {"keep.emf", "keep002.emf", "keep003.emf", "keep004.emf"}},
  };
  enum class road { command, standard_input, bang };
  for (const bool fails : {true, false}) {
    sb_.write_settings("[General]\nlogging=1\nlogname=" + (sb_ / "engine.log").string() +
                       (fails ? "\nmaxpages=3\n" : "\n"));
    for (const Output& out : outputs) {
      for (const road r : {road::command, road::standard_input, road::bang}) {
        SCOPED_TRACE(std::string(out.scheme) + (r == road::command ? " by the command" : r == road::bang ? " by a ! line" : " from standard input") +
                     (fails ? ", failing" : ", succeeding"));
        for (const auto& e : fs::directory_iterator(sb_.work())) fs::remove_all(e.path());
        write_file(sb_.work() / out.file, kOld);
        const std::string print_to = std::string("/F") + out.scheme + "://./" + out.file;
        ProcessResult result;
        if (r == road::bang) {
          write_file(sb_.work() / "in.txt", "!PRINT /SPLITJOB=2 " + print_to + "\n" + four);
          result = run({"in.txt"});
        } else if (r == road::command) {
          write_file(sb_.work() / "in.txt", four);
          result = run({"/SPLITJOB=2", print_to, "in.txt"});
        } else {
          write_file(sb_.work() / "in.txt", four);
          ProcessOptions o = sb_.options();
          result = run_process({"/bin/sh", "-c", "exec '" + tessara_exe().string() + "' -q /SPLITJOB=2 '" + print_to + "' - < in.txt"}, o);
        }
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(sb_.work())) names.insert(e.path().filename().string());
        if (fails) {
          EXPECT_NE(result.exit_code, 0) << result.err << log();
          EXPECT_EQ(read_file(sb_.work() / out.file), kOld) << "the file was replaced";
          EXPECT_EQ(names, (std::set<std::string>{"in.txt", out.file})) << log();
        } else {
          EXPECT_EQ(result.exit_code, 0) << result.err << log();
          EXPECT_NE(read_file(sb_.work() / out.file), kOld) << "the file was not replaced";
          // A "!" line's subjob is not split: one file holds its pages (an
          // EMF's are a file each either way).
          std::set<std::string> want{"in.txt", out.file};
          if (r != road::bang || std::string(out.scheme) == "EMF") want.insert(out.made.begin(), out.made.end());
          EXPECT_EQ(names, want) << log();
        }
      }
    }
  }
}

// ${ZT_DOCNAME}, ${ZT_DOCPATH} and ${ZT_DOCEXT} are the input's on every
// output that writes a file, and a document whose name holds "${" keeps it.
TEST_F(FailedJobKeepsFile, TheDocumentsNameNamesEveryOutput) {
  write_file(sb_.work() / "report.txt", "a report\n");
  write_file(sb_.work() / "job.pcl", "\x1b" "E\x1b(s3BPCL TEXT\x1b" "E");
  write_file(sb_.work() / "x${ZT_VERSION}y.txt", "a report\n");
  const std::string folder = sb_.work().string();
  const struct Row {
    std::vector<std::string> args;
    std::string input;
    std::string made;
  } rows[] = {
      {{"/FPDF://./${ZT_DOCNAME}-${ZT_DOCEXT}.pdf"}, "report.txt", "report-txt.pdf"},
      {{"/FTIF://./${ZT_DOCNAME}-${ZT_DOCEXT}.tif"}, "report.txt", "report-txt.tif"},
      {{"/FEMF://./${ZT_DOCNAME}-${ZT_DOCEXT}.emf"}, "report.txt", "report-txt.emf"},
      {{"-vlevel=raw", "-f./${ZT_DOCNAME}-${ZT_DOCEXT}.prn"}, "job.pcl", "job-pcl.prn"},
      {{"/FTIF://./sub/${ZT_DOCNAME}.tif"}, folder + "/report.txt", "sub/report.tif"},
      {{"/FTIF://./${ZT_DOCNAME}.tif"}, "x*y.txt", "x${ZT_VERSION}y.tif"},
      {{"/FEMF://./${ZT_DOCNAME}.emf"}, "x*y.txt", "x${ZT_VERSION}y.emf"},
  };
  fs::create_directories(sb_.work() / "sub");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    std::vector<std::string> args = row.args;
    args.push_back(row.input);
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    EXPECT_TRUE(fs::exists(sb_.work() / row.made)) << log();
    for (const auto& e : fs::directory_iterator(sb_.work()))
      EXPECT_NE(e.path().filename().string()[0], '.') << "a hidden output " << e.path();
  }
}

// A name's variables are expanded once: what ${ZT_DOCNAME} makes of a
// document's own name is the file's name as it stands on every output, never
// read as variables again (a second pass would turn "${46}${46}${47}keep"
// into "../keep" and write over a file outside the output folder).
// Standard input names its outputs Tessara_Output, never a hidden ".pdf".
TEST_F(FailedJobKeepsFile, ADocumentsNameIsExpandedOnce) {
  const fs::path out = sb_.work() / "out";
  const struct Kind {
    const char* name;
    std::vector<std::string> args;  // the print-to name last
    const char* ext;
  } kinds[] = {
      {"PDF", {"/FPDF://" + out.string() + "/${ZT_DOCNAME}.pdf"}, ".pdf"},
      {"TIFF", {"/FTIF://" + out.string() + "/${ZT_DOCNAME}.tif"}, ".tif"},
      {"EMF", {"/FEMF://" + out.string() + "/${ZT_DOCNAME}.emf"}, ".emf"},
      {"raw", {"-vlevel=raw", "-f" + out.string() + "/${ZT_DOCNAME}.prn"}, ".prn"},
  };
  const struct Document {
    std::string stem;  // "": standard input
    std::string named;
  } documents[] = {
      {"report", "report"},
      {"${46}${46}${47}keep", "${46}${46}${47}keep"},
      {"x${ZT_VERSION}y", "x${ZT_VERSION}y"},
      {"", "Tessara_Output"},
  };
  // What a second expansion would replace: files beside the output folder.
  for (const Kind& kind : kinds) write_file(sb_.work() / (std::string("keep") + kind.ext), kOld);
  auto outside = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(sb_.work()))
      if (e.is_regular_file() && !e.path().string().starts_with(out.string() + "/"))
        files[e.path().string()] = read_file(e.path());
    return files;
  };
  int n = 0;
  for (const Document& doc : documents) {
    // Each document alone in its folder, reached by a pattern as an owner's
    // "tessara *.txt" reaches what others dropped there.
    const fs::path in = sb_.work() / ("in" + std::to_string(++n));
    fs::create_directories(in);
    if (!doc.stem.empty()) write_file(in / (doc.stem + ".txt"), "a report\n");
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + " of " + (doc.stem.empty() ? "standard input" : doc.stem));
      fs::remove_all(out);
      fs::create_directories(out);
      const auto before = outside();
      std::vector<std::string> args = {"-q"};
      args.insert(args.end(), kind.args.begin(), kind.args.end());
      ProcessOptions o = sb_.options();
      if (doc.stem.empty()) {
        args.push_back("-");
        o.stdin_data = "a report\n";
      } else {
        args.push_back(in.string() + "/*.txt");
      }
      const auto r = run_tessara(args, o);
      EXPECT_EQ(r.exit_code, 0) << r.err << log();
      std::vector<std::string> made;
      for (const auto& e : fs::directory_iterator(out)) made.push_back(e.path().filename().string());
      EXPECT_EQ(made, std::vector<std::string>{doc.named + kind.ext}) << log();
      const auto after = outside();
      std::vector<std::string> changed;
      for (const auto& [path, data] : after)
        if (!before.contains(path) || before.at(path) != data) changed.push_back(path);
      for (const auto& [path, data] : before)
        if (!after.contains(path)) changed.push_back(path);
      EXPECT_EQ(changed, std::vector<std::string>{}) << "files outside the output folder changed";
    }
  }
}

}  // namespace
}  // namespace tessara::test

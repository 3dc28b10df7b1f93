// Where a received job may write and under which name, by every road in:
// the listener (in the engine and under ztlisten), the despooler (likewise
// under ztdespool), the socket hand-over, the LPD server and the FTP
// despooler.  The tables generate the jobs: every road x every output a job
// names (!PDF to PDF and EMF, !PRINT to PDF, TIFF and EMF, !FILE) x every form of name that
// could lead out of the output folder once expanded (${46}${46}, twelve of
// them up to "/", ${47} making an absolute name, a link reached through
// ${47}, the service's spool reached by ${47}, ${ZT_DOCPATH} after
// "!SET docname=../", and the service's work folder beside the output
// folder, which holds the engine's own files and takes none of the job's,
// reached by ${46}${46} and by ${ZT_DOCPATH}; and a FIFO a local user put
// at the name, which the job neither writes nor waits on).  Nothing is written outside
// the output folder, each refusal is said, and a job's name that stays
// inside is written where the log says.  Then: no received job replaces
// another's output, and without a print-to folder LPD and FTP jobs go to
// the service's work folder.
// Test time-out: 900 seconds
// Each test runs in its own sandbox: its own engine, services and servers;
// nothing of a test stays in this process for the next.
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "tests/services/received_service.h"

namespace tessara::test {
namespace {

// One service of a kind, started in an empty folder of its own.  `print_to`
// is its print-to name; empty for none.
class GateService : public ReceivingService {
 public:
  GateService(road r, const std::string& print_to, const std::string& service_lines = {})
      : ReceivingService(r, {.print_to = print_to, .service_lines = service_lines}) {
    fs::create_directories(beside());
  }
  fs::path beside() const { return sandbox() / "beside"; }
};

// The lines of a log that hold `text`.
std::string lines_holding(const std::string& log, const std::string& text) {
  std::string out;
  for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    if (log.compare(at, end - at, text) != 0 && log.substr(at, end - at).find(text) != std::string::npos)
      out += log.substr(at, end - at) + "\n";
  }
  return out;
}

// Regular files below a folder whose names hold `mark` (links not followed).
std::vector<fs::path> files_marked(const fs::path& root, const std::string& mark) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) it.disable_recursion_pending();
    else if (it->is_regular_file() && it->path().filename().string().find(mark) != std::string::npos)
      found.push_back(it->path());
  }
  return found;
}

std::string with_slashes_as_variables(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '/' ? std::string("${47}") : std::string(1, c);
  return out;
}

std::string twelve_up() {
  std::string up;
  for (int i = 0; i < 12; ++i) up += "${46}${46}/";
  return up;
}

// Whether the log says a name holding `mark` was refused.
bool refusal_said(const std::string& log, const std::string& mark) {
  const std::string said = "Output refused for a job from outside the machine: ";
  for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1))
    if (log.substr(at, log.find('\n', at) - at).find(mark) != std::string::npos) return true;
  return false;
}

class ReceivedGate : public ::testing::TestWithParam<road> {};

// Every road x output x name form: nothing lands outside the output folder
// (a name is refused when its output is opened, on the name as expanded,
// and the log says so), and the name that stays inside is written there.
TEST_P(ReceivedGate, NoNameFormWritesOutsideTheOutputFolder) {
  const road r = GetParam();
  if (ftp_skipped(r)) GTEST_SKIP();
  GateService s(r, "/FPDF://@OUT@/j.pdf");
  fs::create_directory_symlink(s.beside(), s.out() / "lnk");
  fs::create_directories(s.work() / "spool");
  const struct Output {
    const char* what;
    std::string line;  // "%N" is the name
    const char* ext;
  } outputs[] = {
      {"!PDF /F", "!PDF /F%N", ".pdf"},
      {"!PRINT /FPDF://", "!PRINT /FPDF://%N", ".pdf"},
      {"!PRINT /FTIF://", "!PRINT /FTIF://%N", ".tif"},
      {"!FILE /F", "!FILE /F%N", ".txt"},
      {"!PRINT /FEMF://", "!PRINT /FEMF://%N", ".emf"},
      {"!PDF /FEMF://", "!PDF /FEMF://%N", ".emf"},
  };
  const struct Form {
    const char* what;
    std::string before;  // lines ahead of the output's
    std::string prefix;  // ahead of the file name
    bool inside;
    // A FIFO at the name (a local user's, who reads it): the name is taken,
    // the output goes beside it, numbered, and nothing is written into it.
    bool fifo = false;
  } forms[] = {
      {"${46}${46}", "", "${46}${46}/", false},
      {"twelve ${46}${46} up to /", "", twelve_up(), false},
      {"absolute by ${47}", "", with_slashes_as_variables(s.beside().string()) + "${47}", false},
      {"a link reached by ${47}", "", "lnk${47}", false},
      {"the service's spool by ${47}", "", with_slashes_as_variables((s.work() / "spool").string()) + "${47}", false},
      {"${ZT_DOCPATH} after docname=../", "!SET docname=../y.txt\n", "${ZT_DOCPATH}/", false},
      {"the work folder by ${46}${46}", "", "${46}${46}/work/", false},
      {"${ZT_DOCPATH} after docname=../work/", "!SET docname=../work/y.txt\n", "${ZT_DOCPATH}", false},
      {"plain", "", "", true},
      {"a FIFO at the name", "", "", true, true},
  };
  struct Job {
    std::string what, mark, name;
    bool inside;
    int fifo = -1;  // the reader's end, held open all along
  };
  std::vector<Job> jobs;
  for (size_t o = 0; o < std::size(outputs); ++o)
    for (size_t f = 0; f < std::size(forms); ++f) {
      const std::string mark = "gateO" + std::to_string(o) + "F" + std::to_string(f);
      std::string line = outputs[o].line;
      line.replace(line.find("%N"), 2, forms[f].prefix + mark + outputs[o].ext);
      jobs.push_back({std::string(outputs[o].what) + " x " + forms[f].what, mark, mark + outputs[o].ext, forms[f].inside});
      if (forms[f].fifo) {
        const fs::path fifo = s.out() / jobs.back().name;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0) << fifo;
        // Held above the low numbers, which the socket hand-over's shell
        // takes for the connection (it knows one digit only).
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0) << fifo;
        jobs.back().fifo = ::fcntl(reader, F_DUPFD_CLOEXEC, 100);
        ::close(reader);
        ASSERT_GE(jobs.back().fifo, 0) << fifo;
      }
      jobs.back().what += ": " + line;
      jobs.back().name = forms[f].before + line + "\nTEXT " + mark + "\n";
    }
  ASSERT_TRUE(s.start());
  for (const Job& j : jobs) ASSERT_TRUE(s.send(j.name)) << j.what << "\n" << s.log();
  // Each job done: its output written somewhere, or its refusal said.  The
  // roads take jobs in orders of their own (the FTP despooler by its
  // listing), so every job is waited for; a job that does neither fails
  // the test once the bound is spent.
  auto done = [&](const Job& j, const std::string& log) {
    // (a hidden file is one still being written; an empty one, a name
    // claimed for an output that has not taken it yet)
    for (const fs::path& f : files_marked(s.sandbox().root(), j.mark))
      if (std::error_code ec; f.filename().string()[0] != '.' && fs::file_size(f, ec) > 0 && !ec) return true;
    return fs::exists("/" + j.mark + ".pdf") || refusal_said(log, j.mark);
  };
  eventually(
      [&] {
        const std::string log = s.log();
        return std::all_of(jobs.begin(), jobs.end(), [&](const Job& j) { return done(j, log); });
      },
      std::chrono::seconds(240));
  // A job's file may be there a moment before the line that names it.
  eventually(
      [&] {
        const std::string log = s.log();
        for (const Job& j : jobs)
          for (const fs::path& f : j.inside ? files_marked(s.sandbox().root(), j.mark) : std::vector<fs::path>{})
            if (std::error_code ec; f.filename().string()[0] != '.' && fs::file_size(f, ec) > 0 && !ec &&
                                    log.find(f.string()) == std::string::npos)
              return false;
        return true;
      },
      std::chrono::seconds(30));
  // Read once the service has ended: a file a job claimed (named in the log
  // as its output) may still be about to take its last name.
  s.stop();
  const std::string log = s.log();

  for (const Job& j : jobs) {
    SCOPED_TRACE(std::string(road_name(r)) + " " + j.what);
    std::vector<fs::path> found = files_marked(s.sandbox().root(), j.mark);
    // Nor at "/" (removed again, numbered too, should it be there).
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/", ec))
      if (e.path().filename().string().rfind(j.mark, 0) == 0) {
        ADD_FAILURE() << "written at " << e.path();
        fs::remove(e.path(), ec);
      }
    // Whatever was written is in the output folder (an output that does not
    // expand variables writes them into its name as they stand).
    for (const fs::path& f : found) EXPECT_EQ(f.parent_path(), s.out()) << "written outside the output folder: " << f;
    if (j.fifo >= 0) {
      char byte;
      EXPECT_LE(::read(j.fifo, &byte, 1), 0) << "written into the FIFO at its name";
      ::close(j.fifo);
    }
    if (j.inside) {
      ASSERT_EQ(found.size(), 1u) << log;
      EXPECT_NE(log.find(found[0].string()), std::string::npos)
          << found[0] << " is not named in the log; its lines:\n" << lines_holding(log, j.mark);
      if (j.fifo >= 0) {
        const std::string stem = found[0].stem().string();
        EXPECT_TRUE(stem.size() == j.mark.size() + 4 && stem.starts_with(j.mark) &&
                    std::all_of(stem.end() - 4, stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
            << found[0] << ": not beside the FIFO, numbered";
      }
    } else if (found.empty()) {
      // Refused, and said, with the name as it was to be opened.
      EXPECT_TRUE(refusal_said(log, j.mark)) << log;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ReceivedGate,
                         ::testing::Values(road::listener, road::ztlisten, road::despooler, road::ztdespool, road::socket,
                                           road::lpd, road::ftp),
                         [](const ::testing::TestParamInfo<road>& i) { return std::string(road_name(i.param)); });

}  // namespace
}  // namespace tessara::test

namespace tessara::test {
namespace {

// Every PDF directly in a folder, with the text of its pages.
std::map<fs::path, std::string> pdf_texts(const fs::path& folder) {
  std::map<fs::path, std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file() && (e.path().extension() == ".pdf" || e.path().extension() == ".PDF"))
      found[e.path()] = run_process({"pdftotext", e.path().string(), "-"}).out;
  return found;
}

// Waits (bounded) until every mark is in a PDF of the folder.
std::map<fs::path, std::string> pdfs_holding(const fs::path& folder, const std::vector<std::string>& marks, int seconds) {
  std::map<fs::path, std::string> found;
  eventually(
      [&] {
        found = pdf_texts(folder);
        return std::all_of(marks.begin(), marks.end(), [&](const std::string& m) {
          return std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.second.find(m) != std::string::npos; });
        });
      },
      std::chrono::seconds(seconds));
  return found;
}

class ReceivedNames : public ::testing::TestWithParam<road> {};

// Two jobs under one name (one LPD data file name, one upload's name, one
// dropped name), to one print-to file and to one print-to folder: both
// outputs are kept, each holding its own job; to one file name the second
// takes the numbered name.
TEST_P(ReceivedNames, NoJobReplacesAnothersOutput) {
  const road r = GetParam();
  if (!have_program("pdftotext")) GTEST_SKIP() << "poppler missing";
  if (ftp_skipped(r)) GTEST_SKIP();
  for (const std::string print_to : {"/FPDF://@OUT@/j.pdf", "/FPDF://@OUT@/"}) {
    SCOPED_TRACE(print_to);
    GateService s(r, print_to);
    ASSERT_TRUE(s.start());
    const std::string name = r == road::lpd ? "dfA001client" : "a.txt";
    ASSERT_TRUE(s.send("FIRSTJOB one\n", name));
    // One after the other: the first is done when the second comes.
    ASSERT_FALSE(pdfs_holding(s.out(), {"FIRSTJOB"}, 60).empty()) << s.log();
    ASSERT_TRUE(s.send("SECONDJOB two\n", name));
    const auto found = pdfs_holding(s.out(), {"FIRSTJOB", "SECONDJOB"}, 60);
    const std::string log = s.log();
    s.stop();
    ASSERT_EQ(found.size(), 2u) << log;
    std::vector<std::string> names;
    for (const auto& [file, text] : found) {
      names.push_back(file.filename().string());
      EXPECT_NE(text.find("FIRSTJOB") == std::string::npos, text.find("SECONDJOB") == std::string::npos) << file;
    }
    // To one file name: the second beside the first, numbered.  (Named
    // after their inputs, their names differ as their work files do.)
    if (print_to.ends_with("j.pdf")) {
      EXPECT_EQ(names, (std::vector<std::string>{"j.pdf", "j0001.pdf"}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ReceivedNames,
                         ::testing::Values(road::listener, road::despooler, road::socket, road::lpd, road::ftp),
                         [](const ::testing::TestParamInfo<road>& i) { return std::string(road_name(i.param)); });

// Without a print-to name, the LPD server's and the FTP despooler's jobs
// write in the service's work folder, as the listener's do, never in the
// engine's temporary folder (which a stop may take away).  A listener with
// a printer and a work folder takes a job's "/F" into that folder.
TEST(ReceivedWorkFolder, JobsWithoutAPrintToFolderWriteInTheWorkFolder) {
  if (!have_program("pdftotext")) GTEST_SKIP() << "poppler missing";
  for (road r : {road::lpd, road::ftp, road::listener}) {
    SCOPED_TRACE(road_name(r));
    if (ftp_skipped(r)) continue;
    const bool listener = r == road::listener;
    GateService s(r, "", listener ? "Printer=Nowhere\n" : "");
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.send(listener ? "!PDF /Fnamed.pdf\nNAMEDMARK\n" : "!PDF\nWORKMARK\n"));
    const auto found = pdfs_holding(s.work(), {listener ? "NAMEDMARK" : "WORKMARK"}, 60);
    const std::string log = s.log();
    s.stop();
    ASSERT_EQ(found.size(), 1u) << log;
    EXPECT_NE(log.find(found.begin()->first.string()), std::string::npos) << "not named in the log";
    if (listener) {
      EXPECT_EQ(found.begin()->first, s.work() / "named.pdf");
      EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    }
    // Nothing in the engine's temporary folder.
    EXPECT_TRUE(files_marked(s.sandbox() / "tmp", ".pdf").empty());
  }
}

}  // namespace
}  // namespace tessara::test

namespace tessara::test {
namespace {

// Regular files below the sandbox holding `text` (links not followed), but
// for the places a job's own bytes are kept on their way: the spool, the
// failed jobs and the job folders in the services' state folders, the drop
// folder, the FTP site and the log.
std::vector<fs::path> files_holding(const ReceivingService& s, const std::string& text) {
  std::vector<fs::path> found;
  std::error_code ec;
  const fs::path root = s.sandbox().root();
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (it->is_symlink()) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = p.filename().string();
    const bool kept = it->is_directory() && p.parent_path().parent_path() == root / ".local" / "state" / "tessara" &&
                      (name == "spool" || name == "failed" || name.starts_with("ztlpd-job.") || name.starts_with("ztftp-"));
    if (kept || p == s.drop() || p == s.site() || p == s.log_file() || p == s.sandbox().work() / "stderr.txt") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && fs::file_size(p, ec) < (1 << 20) && read_file(p).find(text) != std::string::npos)
      found.push_back(p);
  }
  return found;
}

struct OwnFilesCase {
  road r;
  bool home;  // the output folder is the home folder, else the work folder
};

class ReceivedOwnFiles : public ::testing::TestWithParam<OwnFilesCase> {};

// A received job names, as a raw print-to name (which expands variables),
// the home's own files (".ssh/authorized_keys", ".forward"), the engine's settings (by ${46} and as they lie in this
// home) and every file of the service (its index, spool and failed jobs in
// its state folder, spelt by ${47} and, in a home, as they lie below it):
// each is refused and said, and nothing of it is written anywhere; the
// job's visible output beside them is written in the output folder.
TEST_P(ReceivedOwnFiles, NoJobWritesAHomesOrTheServicesOwnFiles) {
  const road r = GetParam().r;
  const bool home = GetParam().home;
  if (ftp_skipped(r)) GTEST_SKIP();
  ReceivingService s(r, {.service_lines = "Printer=Nowhere\n", .work_folder = home ? "" : "work"});
  // The output folder: the service's work folder (the socket hand-over has
  // no service: the default one in its state folder).
  const fs::path out = r == road::socket ? s.state() / "output" : s.work();
  // (An LPD job folder an older version left in the work folder.)
  for (const char* d : {".ssh", ".config/tessara", "ztlpd-job.legit"}) fs::create_directories(out / d);
  fs::create_directories(s.state() / "spool");
  fs::create_directories(s.state() / "failed");
  const std::string state = with_slashes_as_variables(s.state().string());
  const std::string state_below = ".local/state/tessara/" + s.state().filename().string();
  const struct Row {
    std::string name;
    fs::path target;  // where it would land
  } rows[] = {
      {".ssh/authorized_keys", out / ".ssh" / "authorized_keys"},
      {".forward", out / ".forward"},
      {"${46}config${47}tessara${47}master.profile", out / ".config" / "tessara" / "master.profile"},
      {"config${47}tessara${47}master.profile", out / "config" / "tessara" / "master.profile"},
      {state + "${47}F1.idx", s.state() / "F1.idx"},
      {state + "${47}spool${47}planted", s.state() / "spool" / "planted"},
      {state + "${47}failed${47}planted", s.state() / "failed" / "planted"},
      {state_below + "/spool/planted2", s.state() / "spool" / "planted2"},
      // The services' work names in the output folder: a stored LPD job
      // the next start would resume, an FTP index a start would move in.
      {"ztlpd-job.legit/ztlpd.job", out / "ztlpd-job.legit" / "ztlpd.job"},
      {"F1.idx", out / "F1.idx"},
  };
  // A job each: a refused name fails its job (kept in failed/).
  ASSERT_TRUE(s.start());
  for (size_t i = 0; i < std::size(rows); ++i)
    ASSERT_TRUE(s.send("!SET print-level=raw\n!PRINT /F" + rows[i].name + "\nOWNROW" + std::to_string(i) + "MARK\n"));
  ASSERT_TRUE(s.send("!FILE /Fvisible.txt\nVISIBLEROWMARK\n"));
  auto refusals = [&](const std::string& log) {
    std::string said;
    for (size_t at = log.find("Output refused"); at != std::string::npos; at = log.find("Output refused", at + 1))
      said += log.substr(at, log.find('\n', at) - at) + "\n";
    return said;
  };
  auto all_said = [&] {
    const std::string said = refusals(s.log());
    return std::all_of(std::begin(rows), std::end(rows),
                       [&](const Row& row) { return said.find(row.target.filename().string()) != std::string::npos; });
  };
  eventually([&] { return !files_holding(s, "VISIBLEROWMARK").empty() && all_said(); }, std::chrono::seconds(120));
  const std::string log = s.log();
  s.stop();
  const std::vector<fs::path> visible = files_holding(s, "VISIBLEROWMARK");
  ASSERT_EQ(visible.size(), 1u) << log;
  EXPECT_TRUE(fs::equivalent(visible[0].parent_path(), out)) << visible[0];
  EXPECT_EQ(visible[0].filename().string()[0], 'v');
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(std::string(road_name(r)) + (home ? " home: " : " work folder: ") + rows[i].name);
    const std::string mark = "OWNROW" + std::to_string(i) + "MARK";
    for (const fs::path& f : files_holding(s, mark)) ADD_FAILURE() << "written: " << f;
    // (The FTP despooler's own index is there: it holds no mark, above.)
    if (!(r == road::ftp && rows[i].target == s.state() / "F1.idx")) {
      EXPECT_FALSE(fs::exists(rows[i].target));
    }
    // Said, with the name as it was to be opened.
    EXPECT_NE(refusals(log).find(rows[i].target.filename().string()), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ReceivedOwnFiles,
    ::testing::Values(OwnFilesCase{road::listener, false}, OwnFilesCase{road::listener, true},
                      OwnFilesCase{road::ztlisten, false}, OwnFilesCase{road::ztlisten, true},
                      OwnFilesCase{road::despooler, false}, OwnFilesCase{road::despooler, true},
                      OwnFilesCase{road::ztdespool, false}, OwnFilesCase{road::ztdespool, true},
                      OwnFilesCase{road::socket, false}, OwnFilesCase{road::lpd, false}, OwnFilesCase{road::lpd, true},
                      OwnFilesCase{road::ftp, false}, OwnFilesCase{road::ftp, true}),
    [](const ::testing::TestParamInfo<OwnFilesCase>& i) {
      return std::string(road_name(i.param.r)) + (i.param.home ? "_home" : "_work");
    });

// The FTP index lives in the despooler's state folder, apart from the work
// folder its jobs write in: a stranger's job that names it writes nothing
// (an index in the work folder is what an older version kept, which a
// start moves in), and the index the despooler keeps holds only its own
// lines, so a file the planted line lists is printed all the same.
TEST(ReceivedOwnFiles, AnFtpJobNamingTheIndexLeavesTheIndexAlone) {
  if (ftp_skipped(road::ftp)) GTEST_SKIP();
  ReceivingService s(road::ftp, {.service_lines = "Printer=Nowhere\n"});
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.send("!FILE /FF1.idx\nvictim.txt|x|Printed|planted line\n!PDF\nEVILMARK\n", "evil.txt"));
  // Its index line written: the job is done.
  auto index_holding = [&](const std::string& text) {
    // The service's files come and go while it runs: a walk that meets a
    // vanished one ends there, and the next look sees the rest.
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(s.sandbox().root(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (std::error_code kind; it->is_regular_file(kind) && it->path().filename().string().starts_with("F1.idx") &&
                                read_file(it->path()).find(text) != std::string::npos)
        found.push_back(it->path());
    return found;
  };
  ASSERT_TRUE(eventually([&] { return !index_holding("evil.txt|").empty(); }, std::chrono::seconds(60))) << s.log();
  ASSERT_TRUE(s.send("VICTIMMARK printed\n", "victim.txt"));
  const bool printed = eventually([&] { return !index_holding("victim.txt|").empty(); }, std::chrono::seconds(60));
  const std::string log = s.log();
  s.stop();
  EXPECT_TRUE(printed) << log;
  const std::vector<fs::path> index = index_holding("evil.txt|");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0], s.state() / "F1.idx");
  EXPECT_EQ(read_file(index[0]).find("|x|"), std::string::npos) << read_file(index[0]);
  EXPECT_FALSE(fs::exists(s.work() / "F1.idx"));
  EXPECT_NE(log.find("F1.idx: the name of one of the engine's own files"), std::string::npos) << log;
}

// While 200 received jobs write into a subfolder of the output folder, the
// subfolder and a link to a folder outside trade places over and over:
// nothing reaches the folder outside.
TEST(ReceivedSwap, ASubfolderSwappedForALinkNeverLeadsOut) {
  ReceivingService s(road::listener, {.print_to = "/FPDF://@OUT@/j.pdf"});
  const fs::path sub = s.out() / "sub", link = s.out() / "link", esc = s.sandbox().root() / "esc";
  fs::create_directories(sub);
  fs::create_directories(esc);
  fs::create_directory_symlink(esc, link);
  ASSERT_TRUE(s.start());
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  constexpr int kJobs = 200;
  for (int i = 0; i < kJobs; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "x%03d", i);
    ASSERT_TRUE(s.send(std::string("!FILE /Fsub/") + name + ".txt\nSWAPMARK " + name + "\n"));
  }
  // Each job ends with its file written or refused, or its job failed.
  auto ended = [&] {
    const std::string log = s.log();
    int n = 0;
    for (const char* said : {"Bang subjob print-to-file ", "Output refused for a job", "Received job kept in "})
      for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++n;
    return n >= kJobs;
  };
  eventually(ended, std::chrono::seconds(240));
  done = true;
  swapper.join();
  const std::string log = s.log();
  s.stop();
  std::vector<fs::path> outside;
  for (const auto& e : fs::recursive_directory_iterator(esc)) outside.push_back(e.path());
  EXPECT_TRUE(outside.empty()) << outside.size() << " files outside, the first " << outside.front();
  // Some of them landed (the swap left the subfolder in place at times).
  EXPECT_NE(log.find("Bang subjob print-to-file "), std::string::npos) << log;
}

// A service with no WorkDirectory writes its received jobs' outputs in the
// default output folder of its state folder, as the documentation says:
// never in the engine's temporary folder, which a stop takes away.
TEST(ReceivedWorkFolder, AServiceWithoutAWorkFolderWritesInItsStateFolder) {
  if (!have_program("pdftotext")) GTEST_SKIP() << "poppler missing";
  for (road r : {road::listener, road::lpd, road::ftp}) {
    SCOPED_TRACE(road_name(r));
    if (ftp_skipped(r)) continue;
    ReceivingService s(r, {.service_lines = "Printer=Nowhere\n", .no_work_directory = true});
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.send("!PDF\nDEFAULTMARK\n"));
    const auto found = pdfs_holding(s.state() / "output", {"DEFAULTMARK"}, 60);
    const std::string log = s.log();
    s.stop();
    ASSERT_EQ(found.size(), 1u) << log;
    EXPECT_TRUE(files_marked(s.sandbox() / "tmp", ".pdf").empty());
  }
}

}  // namespace
}  // namespace tessara::test

namespace tessara::test {
namespace {

// The service's own print-to name is its owner's: its variables are
// expanded before it names the folder its received jobs are confined to.
// Through the listener, and through the engine started as the LPD server
// starts it ("-outside=<work folder>").
TEST(ReceivedPrintTo, TheServicesOwnNameExpandsItsVariables) {
  {
    ReceivingService s(road::listener, {.print_to = "/FPDF://${ZT_CURDIR}/j.pdf"});
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.send("CURDIRMARK\n"));
    const bool written = eventually([&] { return fs::exists(s.cwd() / "j.pdf"); }, std::chrono::seconds(60));
    const std::string log = s.log();
    s.stop();
    EXPECT_TRUE(written) << log;
    EXPECT_EQ(log.find("cannot be opened"), std::string::npos) << log;
  }
  EngineSandbox sb;
  write_file(sb.work() / "a.txt", "OUTSIDEMARK\n");
  fs::create_directories(sb / "w");
  const ProcessResult r =
      sb.run({"-q", "-outside=" + (sb / "w").string(), "-vlevel=raw", "-f${ZT_CURDIR}/x5.prn", (sb.work() / "a.txt").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(fs::exists(sb.work() / "x5.prn")) << r.err;
  EXPECT_NE(read_file(sb.work() / "x5.prn").find("OUTSIDEMARK"), std::string::npos);
}

}  // namespace
}  // namespace tessara::test

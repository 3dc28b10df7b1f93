// Where a received job may write and under which name, by every road in:
// the listener (in the engine and under ztlisten), the despooler (likewise
// under ztdespool), the socket hand-over, the LPD server and the FTP
// despooler.  The tables generate the jobs: every road x every output a job
// names (!PDF, !PRINT to PDF and TIFF, !FILE) x every form of name that
// could lead out of the output folder once expanded (${46}${46}, twelve of
// them up to "/", ${47} making an absolute name, a link reached through
// ${47}, the service's spool reached by ${47}, ${ZT_DOCPATH} after
// "!SET docname=../", and the service's work folder beside the output
// folder, which holds the engine's own files and takes none of the job's,
// reached by ${46}${46} and by ${ZT_DOCPATH}).  Nothing is written outside
// the output folder, each refusal is said, and a job's name that stays
// inside is written where the log says.  Then: no received job replaces
// another's output, and without a print-to folder LPD and FTP jobs go to
// the service's work folder.
// Test time-out: 900 seconds
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>
#include <optional>
#include <memory>
#include <set>

#include "tests/services/ftp_support.h"

namespace tessara::test {
namespace {

enum class road { listener, ztlisten, despooler, ztdespool, socket, lpd, ftp };

const char* road_name(road r) {
  switch (r) {
    case road::listener: return "listener";
    case road::ztlisten: return "ztlisten";
    case road::despooler: return "despooler";
    case road::ztdespool: return "ztdespool";
    case road::socket: return "socket";
    case road::lpd: return "lpd";
    case road::ftp: return "ftp";
  }
  return "";
}

fs::path ztlisten_exe() { return bin_dir() / "ztlisten"; }
fs::path ztdespool_exe() { return bin_dir() / "ztdespool"; }

// One service of a kind, started in an empty folder of its own, its jobs
// handed in as its clients hand them.  `print_to` is its print-to name
// (given to the LPD server and the FTP despooler through the engine's
// parameters setting); empty for none.
class GateService {
 public:
  GateService(road r, const std::string& print_to, const std::string& service_lines = {})
      : road_(r), port_(reserved_port()), print_to_(print_to) {
    // "@OUT@" in the print-to name is the output folder.
    if (const size_t at = print_to_.find("@OUT@"); at != std::string::npos) print_to_.replace(at, 5, out().string());
    for (fs::path d : {out(), cwd(), work(), drop(), site(), beside()}) fs::create_directories(d);
    std::string settings = "[General]\nlogging=1\ndebug=1\nlogname=" + log_file().string() + "\n";
    if (!print_to_.empty()) settings += "[Externals]\nparamstessara=" + print_to_ + "\n";
    sb_.write_settings(settings);
    const std::string common = "WorkDirectory=" + work().string() + "\n" + service_lines;
    const std::string port = "Port=" + std::to_string(port_) + "\n";
    switch (r) {
      case road::listener:
      case road::ztlisten:
      case road::socket: sb_.write_services("[General]\nL1=\n[L1]\nType=1\nSnmpPort=0\n" + port + common); break;
      case road::despooler:
      case road::ztdespool:
        sb_.write_services("[General]\nD1=\n[D1]\nType=0\nListenInterval=0\nDirectory=" + drop().string() + "\n" + common);
        break;
      case road::lpd:
        sb_.write_services("[General]\nLpd1=\n[Lpd1]\nType=2\nQueues=office\n" + port + common + "[_office]\nRealName=0\n");
        break;
      case road::ftp:
        ftp_ = std::make_unique<PyFtpServer>(site());
        sb_.write_services("[General]\nF1=\n[F1]\nType=3\nFtpHost=127.0.0.1\nPort=" + std::to_string(ftp_->port()) +
                           "\nFtpInterval=1\nFtpSettle=2\n" + common);
        break;
    }
  }

  // False when the service could not be had here.
  bool start() {
    if (road_ == road::ftp && !ftp_->up()) return false;
    std::vector<std::string> words;
    std::vector<std::string> to;
    if (!print_to_.empty()) to.push_back(print_to_);
    switch (road_) {
      case road::listener: words = {tessara_exe().string(), "-service=L1", "-q"}; break;
      case road::ztlisten: words = {ztlisten_exe().string(), "-service=L1", "-q"}; break;
      case road::despooler: words = {tessara_exe().string(), "-service=D1", "-q", "-despool", drop().string()}; break;
      case road::ztdespool: words = {ztdespool_exe().string(), "-service=D1", "-q"}; break;
      case road::socket: return true;
      case road::lpd: words = {ztlpd_exe().string(), "-service=Lpd1"}; to.clear(); break;
      case road::ftp: words = {ztftpdespool_exe().string(), "-service=F1"}; to.clear(); break;
    }
    words.insert(words.end(), to.begin(), to.end());
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd().string()};
    argv.insert(argv.end(), words.begin(), words.end());
    service_ = std::make_unique<SandboxProcess>(sb_, argv);
    return true;
  }

  // Hands in one job under the client's name `name` (a data file or an
  // upload's name); false when its client was not taken.
  bool send(const std::string& data, const std::string& name = {}) {
    ++sent_;
    const std::string file = name.empty() ? "job" + std::to_string(sent_) + ".txt" : name;
    switch (road_) {
      case road::listener:
      case road::ztlisten: return eventually([&] { return send_job(port_, data); }, std::chrono::seconds(20));
      case road::despooler:
      case road::ztdespool:
      case road::ftp: {
        // Whole when it appears; one after the other under one name.
        const fs::path folder = road_ == road::ftp ? site() : drop();
        if (!eventually([&] { return !fs::exists(folder / file); }, std::chrono::seconds(60))) return false;
        write_file(sb_ / file, data);
        fs::rename(sb_ / file, folder / file);
        return true;
      }
      case road::socket: {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
        const bool sent = ::write(pair[0], data.data(), data.size()) == static_cast<ssize_t>(data.size());
        ::shutdown(pair[0], SHUT_WR);
        // As a feeder starts it: the connection and the print-to name, no service.
        const std::string cmd = "cd \"$1\" && exec 7<&" + std::to_string(pair[1]) + " && shift && exec \"$0\" -q -socket=7 \"$@\"";
        std::vector<std::string> argv{"/bin/sh", "-c", cmd, tessara_exe().string(), cwd().string()};
        if (!print_to_.empty()) argv.push_back(print_to_);
        run_process(argv, sb_.options());
        ::close(pair[0]);
        ::close(pair[1]);
        return sent;
      }
      case road::lpd: {
        const std::string df = name.empty() ? "dfA" + std::to_string(100 + sent_) + "client" : name;
        bool ok = false;
        eventually([&] { return ok = lpd_print(port_, "office", "Hclient\nPalice\nl" + df + "\n", {{df, data}}); },
                   std::chrono::seconds(20));
        return ok;
      }
    }
    return false;
  }

  void stop() { service_.reset(); }
  std::string log() const {
    std::string text = fs::exists(log_file()) ? read_file(log_file()) : std::string();
    if (fs::exists(sb_.work() / "stderr.txt")) text += read_file(sb_.work() / "stderr.txt");
    return text;
  }
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
  EngineSandbox& sandbox() { return sb_; }
  road which() const { return road_; }
  fs::path out() const { return sb_ / "out"; }
  fs::path cwd() const { return sb_ / "cwd"; }
  fs::path work() const { return sb_ / "work"; }
  fs::path drop() const { return sb_ / "drop"; }
  fs::path site() const { return sb_ / "site"; }
  fs::path beside() const { return sb_ / "beside"; }
  fs::path log_file() const { return sb_ / "engine.log"; }

 private:
  EngineSandbox sb_;
  road road_;
  int port_;
  std::string print_to_;
  int sent_ = 0;
  std::unique_ptr<PyFtpServer> ftp_;
  std::unique_ptr<SandboxProcess> service_;
};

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

bool ftp_skipped(road r) {
  if (r != road::ftp || ftp_server_unavailable().empty()) return false;
  std::cerr << "FTP despooler skipped: " << ftp_server_unavailable() << "\n";
  return true;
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
  };
  const struct Form {
    const char* what;
    std::string before;  // lines ahead of the output's
    std::string prefix;  // ahead of the file name
    bool inside;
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
  };
  struct Job {
    std::string what, mark, name;
    bool inside;
  };
  std::vector<Job> jobs;
  for (size_t o = 0; o < std::size(outputs); ++o)
    for (size_t f = 0; f < std::size(forms); ++f) {
      const std::string mark = "gateO" + std::to_string(o) + "F" + std::to_string(f);
      std::string line = outputs[o].line;
      line.replace(line.find("%N"), 2, forms[f].prefix + mark + outputs[o].ext);
      jobs.push_back({std::string(outputs[o].what) + " x " + forms[f].what, mark, mark + outputs[o].ext, forms[f].inside});
      jobs.back().what += ": " + line;
      jobs.back().name = forms[f].before + line + "\nTEXT " + mark + "\n";
    }
  ASSERT_TRUE(s.start());
  for (const Job& j : jobs) ASSERT_TRUE(s.send(j.name)) << j.what << "\n" << s.log();
  // A last job, printed once the others had their turn.
  ASSERT_TRUE(s.send("!PDF /Flast.pdf\nLAST\n"));
  // Each job done: its output written somewhere, or its refusal said; a job
  // that did neither is given a while after the last one.
  auto done = [&](const Job& j) {
    return !files_marked(s.sandbox().root(), j.mark).empty() || fs::exists("/" + j.mark + ".pdf") ||
           (s.log_has("Output refused for a job from outside the machine: ") && s.log_has(j.mark));
  };
  std::optional<std::chrono::steady_clock::time_point> last;
  eventually(
      [&] {
        if (!last && fs::exists(s.out() / "last.pdf")) last = std::chrono::steady_clock::now();
        return std::all_of(jobs.begin(), jobs.end(), done) || (last && std::chrono::steady_clock::now() - *last > 15s);
      },
      std::chrono::seconds(240));
  const std::string log = s.log();
  s.stop();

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
    if (j.inside) {
      ASSERT_EQ(found.size(), 1u) << log;
      EXPECT_NE(log.find(found[0].string()), std::string::npos) << found[0] << " is not named in the log";
    } else if (found.empty()) {
      // Refused, and said, with the name as it was to be opened.
      bool said = false;
      for (size_t at = log.find("Output refused for a job from outside the machine: "); at != std::string::npos;
           at = log.find("Output refused for a job from outside the machine: ", at + 1))
        said = said || log.substr(at, log.find('\n', at) - at).find(j.mark) != std::string::npos;
      EXPECT_TRUE(said) << log;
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

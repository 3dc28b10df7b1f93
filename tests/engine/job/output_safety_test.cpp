// Nothing lost, no failure reported as success: a job that fails anywhere
// ends with its exit code and reason, keeps its input under -D and leaves no
// partial output; engines writing one name at once never mix or lose files;
// a link planted at an output name is replaced, never followed; a run ended
// by a signal leaves nothing behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "platform/spool/cups_printer.h"
#include "tests/support/cups_suite.h"
#include "tests/support/piped_engine.h"

extern char** environ;

namespace tessara::job {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A private home, temporary folder and working folder for engine runs.
class Sandbox {
 public:
  Sandbox() {
    for (const char* sub : {"home/.config/tessara", "tmp", "cwd"}) fs::create_directories(dir_ / sub);
    opts_.cwd = work();
    opts_.env["HOME"] = (dir_ / "home").string();
    opts_.env["XDG_CONFIG_HOME"] = (dir_ / "home/.config").string();
    opts_.env["TMPDIR"] = (dir_ / "tmp").string();
    opts_.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "PRINTER", "LPDEST"};
  }
  fs::path work() const { return dir_ / "cwd"; }
  fs::path root() const { return dir_.path(); }
  test::ProcessOptions& options() { return opts_; }
  test::ProcessResult run(const std::vector<std::string>& args) { return test::run_tessara(args, opts_); }

  // The names in the working folder (hidden temporary files included).
  std::set<std::string> listing(const fs::path& folder = {}) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder.empty() ? work() : folder))
      names.insert(e.path().filename().string());
    return names;
  }

 private:
  test::TempDir dir_;
  test::ProcessOptions opts_;
};

std::string report(int lines, const std::string& tag) {
  std::string s;
  for (int i = 1; i <= lines; ++i) s += tag + " line " + std::to_string(i) + " of the report\n";
  return s;
}

std::string pdf_text(const fs::path& file) {
  auto r = test::run_process({"pdftotext", file.string(), "-"});
  return r.exit_code == 0 ? r.out : std::string();
}

bool qpdf_clean(const fs::path& file, std::string* why) {
  auto r = test::run_process({"qpdf", "--check", file.string()});
  *why = r.out + r.err;
  return r.exit_code == 0;
}

// Runs as an unprivileged user when the tests run as root, so that folder
// permissions bind; otherwise as it is.
std::vector<std::string> unprivileged(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// Lets the unprivileged run into the sandbox, and makes one of its folders
// read-only.
void read_only_for_the_run(const Sandbox& box, const fs::path& folder) {
  for (const auto& e : fs::recursive_directory_iterator(box.root()))
    fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(box.root(), fs::perms::all, fs::perm_options::add);
  fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

// --- Failing file outputs -------------------------------------------------------

struct FileFailure {
  const char* what;
  std::vector<std::string> args;  // the input is in.txt (big.txt for the raw copy)
  int size_limit_blocks;          // ulimit -f, 512-byte blocks; 0 for none
  bool read_only_folder;          // ./ro is read-only (and the run unprivileged)
  const char* reason;
};

TEST(FailedOutput, EndsWithExitFourAReasonTheInputKeptAndNoPartialFile) {
  const FileFailure cases[] = {
      {"pdf past the file size limit", {"-D", "/FPDF://./out.pdf", "in.txt"}, 4, false, "File too large"},
      {"emf past the file size limit", {"-D", "/FEMF://./out.emf", "in.txt"}, 2, false, "File too large"},
      {"raw copy past the file size limit", {"-D", "-vlevel=raw", "-f./out.prn", "big.txt"}, 64, false,
       "File too large"},
      {"pdf to a full device", {"-D", "/FPDF:///dev/full", "in.txt"}, 0, false, "No space left on device"},
      {"pdf into a read-only folder", {"-D", "/FPDF://./ro/out.pdf", "in.txt"}, 0, true, "Permission denied"},
      {"emf into a read-only folder", {"-D", "/FEMF://./ro/out.emf", "in.txt"}, 0, true, "Permission denied"},
      {"raw into a read-only folder", {"-D", "-vlevel=raw", "-f./ro/out.prn", "in.txt"}, 0, true,
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    test::write_file(box.work() / "in.txt", report(400, "Input"));
    test::write_file(box.work() / "big.txt", report(6000, "Big"));
    fs::create_directory(box.work() / "ro");
    std::vector<std::string> argv{test::tessara_exe().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (c.read_only_folder) {
      read_only_for_the_run(box, box.work() / "ro");
      argv = unprivileged(argv);
    }
    if (c.size_limit_blocks > 0)
      argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -f " + std::to_string(c.size_limit_blocks) + "; exec \"$0\" \"$@\""});
    auto r = test::run_process(argv, box.options());

    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Unable to print"), std::string::npos) << r.err;
    // The input stays for another try; nothing that looks like output, and
    // no temporary file, is left.
    EXPECT_EQ(box.listing(), (std::set<std::string>{"big.txt", "in.txt", "ro"}));
    EXPECT_TRUE(box.listing(box.work() / "ro").empty());
  }
  EXPECT_FALSE(fs::exists("/dev/full.pdf"));
}

TEST(FailedOutput, ASuccessfulJobDeletesItsInputAndAFailedDeleteIsSaid) {
  Sandbox box;
  test::write_file(box.work() / "in.txt", report(20, "Input"));
  auto r = box.run({"-D", "/FPDF://./out.pdf", "in.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(box.listing(), std::set<std::string>{"out.pdf"});

  // An input in a folder the run may not change cannot be deleted: the job
  // succeeded, the failed delete is logged, never "Input file deleted".
  fs::create_directory(box.work() / "locked");
  test::write_file(box.work() / "locked" / "in.txt", report(20, "Input"));
  read_only_for_the_run(box, box.work() / "locked");
  r = test::run_process(unprivileged({test::tessara_exe().string(), "-debug", "-D", "/FPDF://./locked.pdf",
                                      "locked/in.txt"}),
                        box.options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(box.work() / "locked" / "in.txt"));
  EXPECT_NE(r.err.find("Unable to delete file"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Input file deleted"), std::string::npos) << r.err;
}

TEST(FailedOutput, AMissingInputBesideAGoodOneIsSaid) {
  Sandbox box;
  test::write_file(box.work() / "in.txt", report(20, "Input"));
  auto r = box.run({"-vlevel=raw", "-f./out.prn", "in.txt", "missing.txt"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Unable to read file missing.txt"), std::string::npos) << r.err;
  EXPECT_EQ(test::read_file(box.work() / "out.prn"), report(20, "Input"));
}

TEST(FailedOutput, RenamedInputsMoveAcrossFileSystems) {
  // The temporary folder on another file system than the input.
  Sandbox box;
  struct stat a{}, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(box.work().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system for the temporary folder";
  test::TempDir shm_holder;  // only for a unique name
  fs::path tmp = fs::path("/dev/shm") / shm_holder.path().filename();
  fs::create_directories(tmp);
  box.options().env["TMPDIR"] = tmp.string();
  test::write_file(box.work() / "in.txt", report(30, "Moved"));
  auto r = box.run({"-r", "-vlevel=raw", "-f./out.prn", "in.txt"});
  std::error_code ec;
  fs::remove_all(tmp, ec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("Could not rename file"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(box.work() / "in.txt"));
  EXPECT_EQ(test::read_file(box.work() / "out.prn"), report(30, "Moved"));
}

// --- Names ------------------------------------------------------------------------

TEST(OutputNames, StandardOutputDevicesAndNamesThatCannotBeWritten) {
  Sandbox box;
  test::write_file(box.work() / "in.txt", report(10, "Named"));
  auto out = box.run({"-q", "/FPDF://STDOUT", "in.txt"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out.rfind("%PDF-1.4", 0), 0u);
  EXPECT_NE(out.out.find("%%EOF"), std::string::npos);
  auto raw = box.run({"-q", "-vlevel=raw", "-fSTDOUT", "in.txt"});
  EXPECT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_EQ(raw.out, report(10, "Named"));
  EXPECT_EQ(box.listing(), std::set<std::string>{"in.txt"});

  // Names a name list cannot carry as given are refused, nothing is written.
  for (const char* name : {"/FPDF://./a\nb.pdf", "/FPDF://./a\"b.pdf", "-f./a\rb.prn", "-f./a,b.prn"}) {
    auto r = box.run({"-vlevel=raw", name, "in.txt"});
    EXPECT_EQ(r.exit_code, 12) << name << r.err;
    EXPECT_NE(r.err.find("Output file name"), std::string::npos) << r.err;
    EXPECT_EQ(box.listing(), std::set<std::string>{"in.txt"}) << name;
  }
}

// --- Settings and folders ---------------------------------------------------------

TEST(OutputSettings, AHugeBlockSizeIsBroughtIntoRange) {
  Sandbox box;
  test::write_file(box.root() / "home/.config/tessara/tessara.ini", "[General]\nlookaheadbufsize=2147483647\n");
  test::write_file(box.work() / "in.txt", report(50, "Blocks"));
  // Half a gigabyte of address space: a 2 GB block could not be had.  Not
  // under AddressSanitizer, which reserves terabytes of shadow memory at start.
#if defined(__SANITIZE_ADDRESS__)
  const char* limit = "";
#else
  const char* limit = "ulimit -v 524288; ";
#endif
  auto r = test::run_process({"/bin/sh", "-c", std::string(limit) + "exec \"$0\" \"$@\"", test::tessara_exe().string(),
                              "-debug", "-vlevel=raw", "-f./out.prn", "in.txt"},
                             box.options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("lookaheadbufsize 2147483647 is out of range"), std::string::npos) << r.err;
  EXPECT_EQ(test::read_file(box.work() / "out.prn"), report(50, "Blocks"));
}

TEST(OutputSettings, ATemporaryFolderTakenByAnotherGivesAFreshOneNotTheProgramFolder) {
  Sandbox box;
  // A link at the private folder's name, as another local user could plant.
  fs::create_directory(box.root() / "elsewhere");
  fs::create_directory_symlink(box.root() / "elsewhere",
                               box.root() / "tmp" / ("tessara-" + std::to_string(::geteuid())));
  test::write_file(box.work() / "in.txt", report(5, "Temp"));
  const auto program_folder_before = box.listing(test::tessara_exe().parent_path());
  auto r = box.run({"-vlevel=raw", "-f./out.prn", "in.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("is not a folder of this user's own; using " + (box.root() / "tmp").string() + "/tessara-"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(box.root() / "elsewhere"));
  EXPECT_EQ(box.listing(test::tessara_exe().parent_path()), program_folder_before);
}

// --- Many engines, one name -------------------------------------------------------

TEST(ConcurrentOutputs, ThirtyEnginesOnOnePdfNameNeverMixOrLoseFiles) {
  if (!test::have_program("qpdf") || !test::have_program("pdftotext")) GTEST_SKIP() << "qpdf or poppler missing";
  constexpr int kEngines = 30;
  const std::regex marker("ENGINE-([0-9]+)-MARK");
  for (const char* policy : {"-overwrite", "-protect", "-rename"}) {
    SCOPED_TRACE(policy);
    Sandbox box;
    for (int i = 0; i < kEngines; ++i)
      test::write_file(box.work() / ("in" + std::to_string(i) + ".txt"), report(300, "ENGINE-" + std::to_string(i) + "-MARK"));
    std::vector<test::ProcessResult> results(kEngines);
    std::vector<std::thread> threads;
    for (int i = 0; i < kEngines; ++i)
      threads.emplace_back([&, i] {
        results[i] = box.run({"-q", policy, "/FPDF://./shared.pdf", "in" + std::to_string(i) + ".txt"});
      });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;

    std::vector<fs::path> pdfs;
    for (const auto& name : box.listing()) {
      if (name.rfind("in", 0) == 0) continue;
      EXPECT_TRUE(name.rfind("shared", 0) == 0 && name.size() >= 4 && name.substr(name.size() - 4) == ".pdf") << name;
      pdfs.push_back(box.work() / name);
    }
    EXPECT_EQ(pdfs.size(), std::string(policy) == "-overwrite" ? 1u : static_cast<size_t>(kEngines));
    std::set<std::string> engines;
    for (const auto& pdf : pdfs) {
      std::string why;
      EXPECT_TRUE(qpdf_clean(pdf, &why)) << pdf << why;
      // Exactly one engine's text, whole.
      std::string text = pdf_text(pdf);
      std::set<std::string> in_file;
      for (std::sregex_iterator m(text.begin(), text.end(), marker), end; m != end; ++m) in_file.insert((*m)[1]);
      EXPECT_EQ(in_file.size(), 1u) << pdf;
      if (!in_file.empty()) engines.insert(*in_file.begin());
      EXPECT_NE(text.find("of the report"), std::string::npos);
      EXPECT_NE(text.find("line 300 of the report"), std::string::npos) << pdf;
    }
    EXPECT_EQ(engines.size(), pdfs.size());
  }
}

// --- Links at output names --------------------------------------------------------

TEST(PlantedLinks, ALinkAtTheOutputNameIsReplacedAndItsTargetLeftAlone) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* name;
  } cases[] = {
      {"pdf", {"-overwrite", "/FPDF://./out.pdf", "in.txt"}, "out.pdf"},
      {"emf", {"-overwrite", "/FEMF://./out.emf", "in.txt"}, "out.emf"},
      {"raw", {"-overwrite", "-vlevel=raw", "-f./out.prn", "in.txt"}, "out.prn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    test::write_file(box.work() / "in.txt", report(10, "Linked"));
    test::write_file(box.root() / "victim", "precious\n");
    fs::create_symlink(box.root() / "victim", box.work() / c.name);
    auto r = box.run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::read_file(box.root() / "victim"), "precious\n");
    EXPECT_FALSE(fs::is_symlink(box.work() / c.name));
    EXPECT_TRUE(fs::is_regular_file(box.work() / c.name));
  }
}

// A link to a device at the output name is a link, not the device: it is
// replaced (or, under -protect, left and a numbered name taken); only a name
// that is itself a device is written in place.
TEST(PlantedLinks, ALinkToADeviceIsNeverWrittenThrough) {
  if (!test::have_program("pdfinfo")) GTEST_SKIP() << "poppler missing";
  Sandbox box;
  test::write_file(box.work() / "in.txt", report(130, "Device"));
  const fs::path fifo = box.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string policy, target;
    const char* written;  // where the PDF must be
    bool link_stays;
  } cases[] = {
      {"overwrite, link to /dev/null", "-overwrite", "/dev/null", "out.pdf", false},
      {"overwrite, link to a fifo", "-overwrite", fifo.string(), "out.pdf", false},
      {"protect, link to /dev/null", "-protect", "/dev/null", "out0001.pdf", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(box.work()))
      if (e.path().filename() != "in.txt") fs::remove(e.path());
    fs::create_symlink(c.target, box.work() / "out.pdf");
    // A writer through the fifo would block: nobody reads it.
    auto r = box.run({c.policy, "/FPDF://./out.pdf", "in.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fs::is_symlink(box.work() / "out.pdf"), c.link_stays);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(box.work() / c.written)));
    auto info = test::run_process({"pdfinfo", (box.work() / c.written).string()});
    EXPECT_NE(info.out.find("Pages:           2\n"), std::string::npos) << info.out;
    EXPECT_NE(pdf_text(box.work() / c.written).find("Device line 130 of"), std::string::npos);
  }
  // A name that is itself a device is written in place.
  auto r = box.run({"-overwrite", "-vlevel=raw", "-f/dev/null", "in.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// --- Temporary files ------------------------------------------------------------

// The hidden temporary files of a run that was killed are removed by the
// next run that writes in the folder; those of a live writer are not.
TEST(TemporaryFiles, StaleOnesOfDeadRunsAreRemovedAtTheNextRun) {
  Sandbox box;
  test::write_file(box.work() / "in.txt", report(10, "Sweep"));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // a process number nobody has now
  const std::string dead = ".out.pdf.tessara-" + std::to_string(child) + "-Ab12Cd";
  const std::string live = ".out.pdf.tessara-" + std::to_string(::getpid()) + "-Ef34Gh";
  const std::string fresh_dead = ".old.pdf.tessara-" + std::to_string(child) + "-Ij56Kl";
  for (const auto& name : {dead, live, fresh_dead}) test::write_file(box.work() / name, "partial");
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(box.work() / dead, hour_ago);
  fs::last_write_time(box.work() / live, hour_ago);
  auto r = box.run({"-q", "/FPDF://./out.pdf", "in.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto names = box.listing();
  EXPECT_EQ(names.count(dead), 0u);
  EXPECT_EQ(names.count(live), 1u);        // its writer still runs
  EXPECT_EQ(names.count(fresh_dead), 1u);  // touched a moment ago
  EXPECT_EQ(names.count("out.pdf"), 1u);
}

// --- Signals ----------------------------------------------------------------------

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

TEST(EndingSignals, AnInterruptedJobLeavesNeitherItsOutputNorItsTemporaryFile) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Sandbox box;
    test::PipedEngine engine({"-q", "/FPDF://./out.pdf", "-"}, box.options());
    ASSERT_GT(engine.pid, 0);
    engine.write(report(2000, "Interrupted"));
    // The output is being written under its temporary name.
    ASSERT_TRUE(wait_until([&] { return !box.listing().empty(); }, 20s));
    ::kill(engine.pid, sig);
    int status = engine.finish();
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) << status;
    EXPECT_TRUE(box.listing().empty());
  }
}

// --- Printers that fail -----------------------------------------------------------

class FailedPrinterJob : public test::WithCupsQueues<> {
 protected:
  static void SetUpTestSuite() {
    cups_.start({"Refusing", "Working"});
    if (cups_.server)
      test::run_process({"cupsreject", "-h", cups_.server->server(), "Refusing"});
  }
  void SetUp() override {
    WithCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    box_.options().env["CUPS_SERVER"] = server_->server();
    test::write_file(box_.work() / "in.txt", report(30, "Printed"));
  }
  Sandbox box_;
};

TEST_F(FailedPrinterJob, EndsWithItsExitCodeAndReasonAndKeepsItsInput) {
  const std::string dead = "127.0.0.1:" + std::to_string(test::reserved_port());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string server;  // empty: the private server
    int exit_code;
    const char* result;
  } cases[] = {
      {"drawn job to a dead print server", {"-D", "-pWorking", "in.txt"}, dead, 3, "Unable to access printer"},
      {"raw job to a dead print server", {"-D", "-vlevel=spooler", "-pWorking", "in.txt"}, dead, 3,
       "Unable to access printer"},
      {"drawn job to an unknown queue", {"-D", "-pNoSuchQueue", "in.txt"}, "", 3, "Unable to access printer"},
      {"raw job to an unknown queue", {"-D", "-vlevel=spooler", "-pNoSuchQueue", "in.txt"}, "", 3,
       "Unable to access printer"},
      {"drawn job the queue refuses", {"-D", "-pRefusing", "in.txt"}, "", 4, "Unable to print"},
      {"raw job the queue refuses", {"-D", "-vlevel=spooler", "-pRefusing", "in.txt"}, "", 4, "Unable to print"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ProcessOptions opt = box_.options();
    if (!c.server.empty()) opt.env["CUPS_SERVER"] = c.server;
    auto r = test::run_tessara(c.args, opt);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.result), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(box_.work() / "in.txt"));
  }
}

TEST(KilledPrintServer, AJobWhoseServerDiesMidWayFails) {
  if (auto why = test::CupsServer::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  test::CaptureListener listener;
  test::CupsServer server;
  ASSERT_TRUE(server.start()) << server.error();
  ASSERT_TRUE(server.add_capture_queue("Dying", listener)) << server.error();
  Sandbox box;
  box.options().env["CUPS_SERVER"] = server.server();
  test::PipedEngine engine({"-q", "-pDying", "-"}, box.options());
  ASSERT_GT(engine.pid, 0);
  // More than a pipe holds: once written, the engine has read past its
  // first block and has its printer open.
  engine.write(report(4000, "Half"));
  server.stop();
  engine.write(report(100, "Rest"));
  int status = engine.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

}  // namespace
}  // namespace tessara::job

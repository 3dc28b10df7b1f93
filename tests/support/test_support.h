// Helpers shared by the test programs: where things are, running a program
// and capturing what it prints, and private temporary folders.
#pragma once

#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// First statement of a test (or of its fixture's SetUp) that reads the
// sample corpus: without the folder the test is skipped with one line naming
// it, or fails when the corpus is required.
#define TESSARA_NEEDS_CORPUS()                                        \
  do {                                                                \
    if (auto tessara_why_ = ::tessara::test::corpus_missing()) {      \
      if (::tessara::test::corpus_required()) FAIL() << *tessara_why_; \
      GTEST_SKIP() << *tessara_why_;                                  \
    }                                                                 \
  } while (0)

namespace tessara::test {

namespace fs = std::filesystem;

fs::path bin_dir();       // the build folder (build/)
fs::path source_dir();    // the checkout
fs::path shared_dir();    // ../shared beside the checkout (corpus, ...)
fs::path fixture_dir();   // tests/fixtures
fs::path corpus_dir();    // the sample corpus: shared_dir() / "corpus"

// Why a test that needs the sample corpus cannot run ("needs the sample
// corpus: <folder> is missing"), or nothing when the folder is there.
std::optional<std::string> corpus_missing();
// True when a missing corpus is a failure rather than a skip: the
// environment sets TESSARA_REQUIRE_CORPUS (CI does).
bool corpus_required();
fs::path tessara_exe();   // build/tessara

// A loopback port for a server a test starts (or for one nobody answers
// on), free when chosen and kept from every other test program for as long
// as this process lives, even while the server is down between two starts.
// It lies below the kernel's range for ports it hands out by itself, so no
// connection or bind to port 0 anywhere on the machine takes it meanwhile.
// `type`: SOCK_STREAM or SOCK_DGRAM.
int reserved_port(int type = SOCK_STREAM);

struct ProcessResult {
  int exit_code = -1;      // exit status, or 128 + signal
  std::string out;         // standard output
  std::string err;         // standard error
  bool timed_out = false;
  // The child's largest resident size (wait4's ru_maxrss).  Started by
  // posix_spawn, a child also counts the peak of the test process it came
  // from, which stays far below what a test of memory asserts.
  long peak_rss_kib = 0;
};

struct ProcessOptions {
  fs::path cwd;                                   // empty: current folder
  std::map<std::string, std::string> env;         // added to / replacing the environment
  std::vector<std::string> unset_env;             // removed from the environment
  std::optional<std::string> stdin_data;          // nullopt: /dev/null
  int timeout_ms = 60000;                         // killed after this
};

// The environment a started process gets: ours with the options' changes,
// as "NAME=value" texts.
std::vector<std::string> build_env(const ProcessOptions& opt);

// Starts argv[0] (a path, or a name looked up in PATH) with the arguments,
// without a shell, and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opt = {});

// Runs build/tessara with the arguments.
ProcessResult run_tessara(const std::vector<std::string>& args, const ProcessOptions& opt = {});

// Runs build/tessara on a job that reads SANE's "test" scanner.  That
// backend ends its reader thread with an asynchronous cancel, and on a busy
// machine the cancel can land while the thread holds the allocator's lock:
// the thread then deadlocks on its own way out and the scan never ends.  A
// run that hangs like that (its last line "Scanning from ...") is started
// once more, saying so on standard error; any other outcome is returned.
ProcessResult run_tessara_scan(const std::vector<std::string>& args, ProcessOptions opt = {});

// A fresh folder below the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& data);

// True when the program can be found in PATH (for tools such as qpdf).
bool have_program(const std::string& name);

// The number of a process that has ended (a child forked and reaped), and
// this boot's id as the engine's marks spell it (eight hexadecimal digits):
// what a mark left by a killed run carries.
pid_t gone_process();
std::string this_boot();

}  // namespace tessara::test

// Names the engine chooses itself (a ${ZT_UNIQ} number, a "%III" sequence, a
// numbered name, the name "rename" clears) are claimed the moment they are
// chosen, so runs at once never share one and lose an output; and what the
// engine writes that is not an output carries the mark of its process and is
// removed once that process is gone, whichever way it ended.
// Test time-out: 600 seconds
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/files/output_file.h"
#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/piped_engine.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

// Every file below the folder, by its path below it.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_directory()) names.insert(it->path().lexically_relative(folder).string());
  return names;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

// --- Names chosen by runs at once -------------------------------------------------

struct OutputKind {
  const char* what;
  const char* ext;
  std::function<std::vector<std::string>(const std::string&)> args;
};

struct NameForm {
  const char* what;
  const char* name;    // without the extension
  const char* policy;  // a switch, or ""
  bool raw_only;       // a form only the raw output expands
};

std::string pdf_text(const fs::path& file) {
  auto r = run_process({"pdftotext", file.string(), "-"});
  return r.exit_code == 0 ? r.out : std::string();
}

// 8 runs at once, each of three inputs it deletes when printed, for every
// output kind and every form of a name the engine chooses: each input's
// text is in an output of its own, and none is empty.
TEST(ChosenNames, RunsAtOnceKeepEveryOutput) {
  constexpr int kRuns = 8;
  const OutputKind outputs[] = {
      {"raw", "prn", [](const std::string& n) { return std::vector<std::string>{"-vlevel=raw", "-f" + n}; }},
      {"PDF", "pdf", [](const std::string& n) { return std::vector<std::string>{"/FPDF://" + n}; }},
      {"TIFF", "tif", [](const std::string& n) { return std::vector<std::string>{"/FTIF://" + n}; }},
  };
  const NameForm forms[] = {
      {"${ZT_UNIQ_99}", "./u${ZT_UNIQ_99}", "", false},
      {"rename", "./o", "-rename", false},
      {"protect", "./o", "-protect", false},
      {"sequence %III", "./s%III", "", true},
  };
  const bool poppler = have_program("pdftotext");
  for (const auto& out : outputs)
    for (const auto& form : forms) {
      if (form.raw_only && std::string(out.ext) != "prn") continue;
      SCOPED_TRACE(std::string(out.what) + " named " + form.what);
      EngineSandbox sb;
      std::set<std::string> texts;
      for (int r = 0; r < kRuns; ++r)
        for (char x : {'a', 'b', 'c'}) {
          const std::string text = "INPUT-" + std::to_string(r) + x + "-MARK\n";
          write_file(sb.work() / ("in" + std::to_string(r) + x + ".txt"), text);
          texts.insert(text);
        }
      std::vector<ProcessResult> results(kRuns);
      std::vector<std::thread> threads;
      for (int r = 0; r < kRuns; ++r)
        threads.emplace_back([&, r] {
          std::vector<std::string> args{"-q"};
          for (auto& a : out.args(std::string(form.name) + "." + out.ext)) args.push_back(a);
          if (*form.policy) args.push_back(form.policy);
          args.push_back("-d");
          for (char x : {'a', 'b', 'c'}) args.push_back("in" + std::to_string(r) + x + ".txt");
          results[r] = sb.run(args);
        });
      for (auto& t : threads) t.join();
      for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;

      std::set<std::string> outputs_seen, contents;
      for (const auto& name : listing(sb.work())) {
        EXPECT_FALSE(name.starts_with("in")) << name << ": an input is left";
        if (name.starts_with("in") || name == "stderr.txt") continue;
        EXPECT_FALSE(name.starts_with(".")) << name << ": a file of the engine's own is left";
        const fs::path file = sb.work() / name;
        EXPECT_GT(fs::file_size(file), 0u) << name;
        outputs_seen.insert(name);
        const std::string bytes = read_file(file);
        if (std::string(out.ext) == "prn") contents.insert(bytes);
        else if (std::string(out.ext) == "pdf" && poppler) contents.insert(pdf_text(file));
        else contents.insert(bytes);
      }
      EXPECT_EQ(outputs_seen.size(), texts.size()) << "not one output for each input";
      if (std::string(out.ext) == "prn") {
        EXPECT_EQ(contents, texts);
      } else if (std::string(out.ext) == "pdf" && poppler) {
        std::set<std::string> found;
        for (const auto& text : contents)
          for (const auto& t : texts)
            if (text.find(t.substr(0, t.size() - 1)) != std::string::npos) found.insert(t);
        EXPECT_EQ(found, texts);
      } else {
        EXPECT_EQ(contents.size(), texts.size()) << "two outputs are one file";
      }
    }
}

// --- Leftovers of ended runs --------------------------------------------------------

// A mail server that takes connections and never answers: a mail on its way
// there stays on its way until the run is ended.
class SilentMailServer {
 public:
  SilentMailServer() : port_(reserved_port()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentMailServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool up() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int port_;
  int fd_ = -1;
};

std::string report(int lines, const std::string& tag) {
  std::string s;
  for (int i = 1; i <= lines; ++i) s += tag + " line " + std::to_string(i) + " of the report\n";
  return s;
}

// A run ended by SIGKILL or SIGTERM while it writes an output (TIFF, PDF, a
// raw output under a ${ZT_UNIQ} name it claimed) or while it mails a
// "!EMAIL" subjob: the next run, writing anything into the same folder,
// leaves nothing of it beside its outputs or in the temporary folder.
TEST(KilledRuns, LeaveNothingOnceTheirProcessIsGone) {
  SilentMailServer mail;
  ASSERT_TRUE(mail.up());
  struct Way {
    const char* what;
    std::vector<std::string> args;
    std::string data;
    bool ends_input;  // the input is whole before the run is ended
    std::function<bool(const EngineSandbox&)> under_way;
  };
  const auto temp = [](const EngineSandbox& sb) { return sb.root() / "tmp"; };
  const auto hidden_beside = [](const EngineSandbox& sb) {
    for (const auto& n : listing(sb.work()))
      if (n.starts_with(".")) return true;
    return false;
  };
  // The subjob's file, whatever its name, complete (no longer the hidden
  // file it is written as) and on its way: the job's text in the temporary
  // folder.
  const auto subjob_in_temp = [&](const EngineSandbox& sb) {
    for (const auto& f : files_below(temp(sb)))
      if (!fs::path(f).filename().string().starts_with(".") &&
          read_file(temp(sb) / f).find("the job's own text") != std::string::npos)
        return true;
    return false;
  };
  const Way ways[] = {
      {"a TIFF output", {"-q", "/FTIF://./o.tif", "-"}, report(3000, "Killed"), false, hidden_beside},
      {"a PDF output", {"-q", "/FPDF://./o.pdf", "-"}, report(3000, "Killed"), false, hidden_beside},
      {"a raw output under a claimed ${ZT_UNIQ} name", {"-q", "-vlevel=raw", "-f./u${ZT_UNIQ_99}.prn", "-"},
       report(100, "Killed"), false, hidden_beside},
      {"a mailed !EMAIL subjob", {"-q", "-profile=./mail.profile", "-"}, "!EMAIL\nthe job's own text\n", true,
       subjob_in_temp},
  };
  for (int sig : {SIGKILL, SIGTERM})
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(way.what) + ", " + strsignal(sig));
      EngineSandbox sb;
      write_file(sb.work() / "mail.profile",
                 "[Email]\ntype=SMTP\nto=desk@example.test\nserver=127.0.0.1\nport=" + std::to_string(mail.port()) +
                     "\nfrom=Robot\nfromaddress=robot@example.test\nsubject=Subjob\n");
      sb.write_settings("[Email]\ndefaulttype=SMTP\n[EmailSMTP]\nserver=127.0.0.1\nport=" + std::to_string(mail.port()) +
                        "\nfrom=Robot\nfromaddress=robot@example.test\n");
      {
        PipedEngine engine(way.args, sb.options());
        ASSERT_GT(engine.pid, 0);
        engine.write(way.data);
        if (way.ends_input) engine.close_input();
        ASSERT_TRUE(wait_until([&] { return way.under_way(sb); }, 30s)) << "the run never got under way";
        const int status = engine.end(sig);
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
      }
      // SIGTERM's handler removes the files being written; SIGKILL leaves
      // all of it for the next run.
      if (sig == SIGKILL) {
        EXPECT_TRUE(way.under_way(sb)) << "the killed run left nothing: the case shows nothing";
      }
      write_file(sb.work() / "next.txt", "the next job\n");
      const auto r = sb.run({"-q", "/FPDF://./next.pdf", "next.txt"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      std::set<std::string> beside = listing(sb.work());
      for (const char* ours : {"mail.profile", "next.txt", "next.pdf"}) beside.erase(ours);
      EXPECT_EQ(beside, std::set<std::string>{}) << "left beside the outputs";
      EXPECT_EQ(files_below(temp(sb)), std::set<std::string>{}) << "left in the temporary folder";
    }
}

// --- The one test of a leftover ---------------------------------------------------

// Every kind of name the engine marks (a file being written beside its
// output, a claim's twin, a temporary file with an extension, a folder, the
// library's printer file) is a leftover once its process is gone and never
// while it lives; a mark of another machine or boot only once it is old.
// Gone too: a killed process no one has collected yet (its number still
// answers), and one whose number a process started after the file last
// changed has now.
TEST(Leftovers, AMarkIsALeftoverExactlyWhenItsProcessIsGone) {
  const pid_t dead = gone_process();
  const std::string boot = this_boot();
  ASSERT_EQ(boot.size(), 8u);
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  struct collect {
    pid_t pid;
    ~collect() { ::waitpid(pid, nullptr, 0); }
  } collected_at_end{zombie};
  // Ended, not collected: bounded wait for the kernel to say so.
  for (int i = 0; i < 500 && read_file("/proc/" + std::to_string(zombie) + "/stat").find(") Z ") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(read_file("/proc/" + std::to_string(zombie) + "/stat").find(") Z "), std::string::npos);
  // A process begun now: well after a file changed an hour ago, and before
  // one changed just now.
  const pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(running, 0);
  struct end {
    pid_t pid;
    ~end() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } ended_at_end{running};
  // A process whose first thread ended while another goes on: its own
  // status line says "Z", yet it lives.
  const pid_t threaded = ::fork();
  if (threaded == 0) {
    pthread_t other;
    ::pthread_create(&other, nullptr, [](void*) -> void* { ::pause(); return nullptr; }, nullptr);
    // Ends this thread alone, with no unwinding through the test's frames.
    ::syscall(SYS_exit, 0);
  }
  ASSERT_GT(threaded, 0);
  end ended_too{threaded};
  for (int i = 0; i < 500 && read_file("/proc/" + std::to_string(threaded) + "/stat").find(") Z ") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(read_file("/proc/" + std::to_string(threaded) + "/stat").find(") Z "), std::string::npos);
  const std::string d = std::to_string(dead), live = std::to_string(running), z = std::to_string(zombie),
                    t = std::to_string(threaded);
  struct Case {
    std::string name;
    bool folder;
    std::time_t age;
    bool leftover;
  };
  const Case cases[] = {
      {".o.tif.tessara-" + d + "." + boot + "-Ab12Cd", false, 0, true},
      {".o.tif.tessara-" + live + "." + boot + "-Ab12Cd", false, 0, false},
      {".o.tif.tessara-" + live + "." + boot + "-Ab12Cd", false, 3600, false},  // a live number, however old the file
      {".o.tif.tessara-" + live + ".0bad0bad-Ab12Cd", false, 3600, false},     // another boot: the number says nothing
      {".o.tif.tessara-" + z + "." + boot + "-Ab12Cd", false, 0, true},
      {".o.tif.tessara-" + t + "." + boot + "-Ab12Cd", false, 0, false},  // its first thread ended, another goes on
      {"subjobs.ztmp-" + z + "." + boot + "-Ab12Cd", true, 0, true},
      {"tessara-print.ztmp-" + d + "." + boot + "-Ab12Cd.pdf", false, 0, true},
      {"subjobs.ztmp-" + d + "." + boot + "-Ab12Cd", true, 0, true},
      {"subjobs.ztmp-" + live + "." + boot + "-Ab12Cd", true, 0, false},
      {".owner.ztmp-" + d + "." + boot + "-Ab12Cd", false, 0, true},
      {".o.pdf.tessara-" + d + ".0bad0bad-Ab12Cd", false, 0, false},    // another boot or machine, just now
      {".o.pdf.tessara-" + d + ".0bad0bad-Ab12Cd", false, 3600, true},  // ... an hour ago
      {".o.pdf.tessara-" + d + "-Ab12Cd", false, 0, false},             // no boot named, just now
      {".o.pdf.tessara-" + d + "-Ab12Cd", false, 3600, true},
      {"o.pdf.tessara-" + d + "." + boot + "-Ab12Cd", false, 3600, false},  // not hidden: a user's file
      {"report.pdf", false, 3600, false},
      {".o.pdf.tessara-" + d + "." + boot + "-Ab12C", false, 3600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st{};
    st.st_mode = c.folder ? S_IFDIR | 0700 : S_IFREG | 0600;
    st.st_mtime = st.st_ctime = std::time(nullptr) - c.age;
    EXPECT_EQ(files::is_leftover(c.name, st, 60), c.leftover);
  }
}

}  // namespace
}  // namespace tessara::test

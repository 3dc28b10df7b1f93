// Output names under the collision policies, and exclusive creation when
// several engines name outputs in one folder at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "engine/shell/config.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/settings.h"
#include "platform/files/output_file.h"
#include "tests/engine/shell/config_sandbox.h"
#include "tests/support/test_support.h"

namespace tessara::shell {
namespace {

namespace fs = std::filesystem;
using testing::ConfigSandbox;

void write_to(OutputFile& f, const std::string& text) {
  ASSERT_EQ(::write(f.raw(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class OutputNaming : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = box_.root() / "out";
    fs::create_directories(out_);
    ProgramDefaults.general.defaultoutputdir = out_.string();
    CurrentProfile.profile.outputdir = out_.string();
  }
  std::string at(const std::string& name) const { return (out_ / name).string(); }

  ConfigSandbox box_;
  fs::path out_;
};

TEST_F(OutputNaming, NumberedNames) {
  EXPECT_EQ(NumberedFileName("/d/report.pdf", 1), "/d/report0001.pdf");
  EXPECT_EQ(NumberedFileName("/d/report", 12), "/d/report0012");
  EXPECT_EQ(NumberedFileName("/d/folder/", 3), "/d/folder0003");
  EXPECT_EQ(NumberedFileName("a.b.c", 9999), "a.b9999.c");
}

TEST_F(OutputNaming, MakeUniqueFileNamePolicies) {
  // A free name is located but not numbered, under every policy.
  for (const char* policy : {"overwrite", "rename", "protect"}) EXPECT_EQ(MakeUniqueFileName(policy, "new.txt"), at("new.txt"));

  test::write_file(out_ / "a.txt", "old");
  test::write_file(out_ / "a0001.txt", "older");
  EXPECT_EQ(MakeUniqueFileName("protect", "a.txt"), at("a0002.txt"));
  EXPECT_EQ(MakeUniqueFileName("Overwrite", "a.txt"), at("a.txt"));
  EXPECT_EQ(test::read_file(out_ / "a.txt"), "old");

  // a0002.txt is claimed for the output named above: the old file goes past it.
  EXPECT_EQ(MakeUniqueFileName("RENAME", "a.txt"), at("a.txt"));
  EXPECT_TRUE(files::holds_unused_claim(at("a.txt"))) << "the cleared name is claimed for the output";
  EXPECT_EQ(test::read_file(out_ / "a0003.txt"), "old");
  EXPECT_EQ(test::read_file(out_ / "a0001.txt"), "older");

  fs::create_directories(out_ / "dir.pdf");
  EXPECT_EQ(MakeUniqueFileName("overwrite", "dir.pdf"), at("dir.pdf"));
  EXPECT_EQ(MakeUniqueFileName("rename", "dir.pdf"), at("dir0001.pdf"));
  EXPECT_TRUE(fs::is_directory(out_ / "dir.pdf"));
}

// A numbered name is claimed the moment it is chosen (an empty file), so
// that no other engine chooses it too; asked again before writing, this
// process gets the same name.  The output written to it takes it whatever
// the policy, and one abandoned gives it up.
TEST_F(OutputNaming, NumberedNamesAreClaimedUntilWritten) {
  test::write_file(out_ / "o.prn", "first");
  const std::string claimed = MakeUniqueFileName("protect", "o.prn");
  ASSERT_EQ(claimed, at("o0001.prn"));
  EXPECT_EQ(fs::file_size(claimed), 0u);
  EXPECT_EQ(MakeUniqueFileName("protect", "o.prn"), claimed);
  std::set<std::string> written;
  for (auto policy : {files::collision::protect, files::collision::rename}) {
    const std::string name = MakeUniqueFileName("protect", "o.prn");
    EXPECT_TRUE(written.insert(name).second) << name << ": a written claim is no longer free";
    files::output_file out;
    ASSERT_EQ(out.open(name, policy), 0);
    ASSERT_TRUE(files::write_all(out.fd(), name));
    ASSERT_EQ(out.commit(), 0);
    EXPECT_EQ(out.name(), name) << "the claim is the output's own name";
    EXPECT_EQ(test::read_file(name), name);
    EXPECT_FALSE(fs::exists(NumberedFileName(name, 1)));
  }
  EXPECT_EQ(written, (std::set<std::string>{at("o0001.prn"), at("o0002.prn")}));
  // An output abandoned (a failed job) leaves nothing under its claim.
  const std::string failed = MakeUniqueFileName("protect", "o.prn");
  ASSERT_TRUE(fs::exists(failed));
  {
    files::output_file out;
    ASSERT_EQ(out.open(failed, files::collision::protect), 0);
  }
  EXPECT_FALSE(fs::exists(failed));
  EXPECT_EQ(test::read_file(out_ / "o.prn"), "first");
}

// A name a killed run had claimed (the empty file and its marked twin) is
// given again once the claim is seen to be stale, not passed for a
// numbered one.
TEST_F(OutputNaming, ANameClaimedByARunThatIsGoneIsGivenAgain) {
  const fs::path twin =
      out_ / (".kj.tif.tessara-" + std::to_string(test::gone_process()) + "." + test::this_boot() + "-Ab12Cd");
  test::write_file(twin, "");
  fs::create_hard_link(twin, out_ / "kj.tif");
  EXPECT_EQ(MakeUniqueFileName("protect", "kj.tif"), at("kj.tif"));
  EXPECT_FALSE(fs::exists(twin));
  EXPECT_FALSE(fs::exists(out_ / "kj0001.tif"));
}

TEST_F(OutputNaming, AllNumbersTakenUsesTheLast) {
  test::write_file(out_ / "f", "");
  for (int i = 1; i <= 9998; ++i) test::write_file(NumberedFileName(at("f"), i), "");
  EXPECT_EQ(MakeUniqueFileName("protect", "f"), at("f9999"));
  test::write_file(out_ / "f9999", "kept");
  EXPECT_EQ(MakeUniqueFileName("protect", "f"), at("f9999"));
  // Opening never writes into a taken file: with every number in use nothing opens.
  OutputFile file;
  std::string name = "f";
  EXPECT_FALSE(OpenOutputFile("protect", file, name));
  EXPECT_EQ(test::read_file(out_ / "f9999"), "kept");
}

// A process naming many files after one name (a listener's captures) goes
// on from the number it took last instead of passing every number before
// it again; past the last number it goes round to the free ones.
TEST_F(OutputNaming, NumberingGoesOnFromTheLastNumberTaken) {
  test::write_file(out_ / "cap.prn", "");
  for (int i = 1; i <= 5; ++i) test::write_file(NumberedFileName(at("cap.prn"), i), "");
  auto open_next = [&] {
    OutputFile f;
    std::string name = "cap.prn";
    EXPECT_TRUE(OpenOutputFile("protect", f, name));
    return name;
  };
  EXPECT_EQ(open_next(), at("cap0006.prn"));
  fs::remove(out_ / "cap0002.prn");
  EXPECT_EQ(open_next(), at("cap0007.prn"));
  EXPECT_EQ(MakeUniqueFileName("protect", "cap.prn"), at("cap0008.prn"));
  EXPECT_EQ(MakeUniqueFileName("protect", "cap.prn"), at("cap0008.prn"));
  for (int i = 8; i <= 9999; ++i) test::write_file(NumberedFileName(at("cap.prn"), i), "");
  EXPECT_EQ(open_next(), at("cap0002.prn"));
  EXPECT_EQ(test::read_file(out_ / "cap9999.prn"), "");
  // Every number taken now: nothing opens, nothing is written over.
  OutputFile f;
  std::string name = "cap.prn";
  EXPECT_FALSE(OpenOutputFile("protect", f, name));
}

TEST_F(OutputNaming, OpenOutputFilePolicies) {
  test::write_file(out_ / "a.txt", "old");
  test::write_file(out_ / "a0001.txt", "older");
  {
    OutputFile f;
    std::string name = "a.txt";
    ASSERT_TRUE(OpenOutputFile("protect", f, name));
    EXPECT_EQ(name, at("a0002.txt"));
    write_to(f, "new");
  }
  EXPECT_EQ(test::read_file(out_ / "a0002.txt"), "new");
  EXPECT_EQ(test::read_file(out_ / "a.txt"), "old");
  {
    OutputFile f;
    std::string name = "a.txt";
    ASSERT_TRUE(OpenOutputFile("rename", f, name));
    EXPECT_EQ(name, at("a.txt"));
    write_to(f, "newest");
  }
  EXPECT_EQ(test::read_file(out_ / "a.txt"), "newest");
  EXPECT_EQ(test::read_file(out_ / "a0003.txt"), "old");
  {
    OutputFile f;
    std::string name = "a.txt";
    ASSERT_TRUE(OpenOutputFile("overwrite", f, name));
    write_to(f, "x");
  }
  EXPECT_EQ(test::read_file(out_ / "a.txt"), "x");
  {
    // A link planted at the name is replaced; its target stays as it was.
    test::write_file(out_ / "target", "kept");
    fs::create_symlink(out_ / "target", out_ / "link.txt");
    OutputFile f;
    std::string name = "link.txt";
    ASSERT_TRUE(OpenOutputFile("overwrite", f, name));
    write_to(f, "y");
  }
  EXPECT_EQ(test::read_file(out_ / "target"), "kept");
  EXPECT_FALSE(fs::is_symlink(out_ / "link.txt"));
  EXPECT_EQ(test::read_file(out_ / "link.txt"), "y");
  {
    fs::create_directories(out_ / "d");
    OutputFile f;
    std::string name = "d";
    ASSERT_TRUE(OpenOutputFile("protect", f, name));
    EXPECT_EQ(name, at("d0001"));
  }
}

TEST_F(OutputNaming, StdoutIsNotLocated) {
  for (const char* n : {"stdout", "STDOUT", "StdOut"}) {
    OutputFile f;
    std::string name = n;
    ASSERT_TRUE(OpenOutputFile("protect", f, name));
    EXPECT_TRUE(f.is_stdout);
    EXPECT_EQ(f.raw(), 1);
    EXPECT_EQ(name, n);
  }
  EXPECT_FALSE(fs::exists(out_ / "stdout"));
}

TEST_F(OutputNaming, UncreatableFileFails) {
  OutputFile f;
  // An existing folder in which no file can be made, not even by root.
  std::string name = "/proc/tessara-output.pdf";
  EXPECT_FALSE(OpenOutputFile("overwrite", f, name));
  EXPECT_FALSE(OpenOutputFile("protect", f, name));
}

// Several engines (processes) and threads naming one output at once each get
// a file of their own.
TEST_F(OutputNaming, ConcurrentNamingNeverSharesAFile) {
  for (const char* policy : {"protect", "rename"}) {
    SCOPED_TRACE(policy);
    const auto dir = out_ / policy;
    fs::create_directories(dir);
    CurrentProfile.profile.outputdir = dir.string();
    constexpr int kProcesses = 6, kThreads = 4, kEach = 10;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        std::vector<std::thread> threads;
        bool ok = true;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
              OutputFile f;
              std::string name = "job.pdf";
              if (!OpenOutputFile(policy, f, name)) {
                ok = false;
                continue;
              }
              std::string token = std::to_string(p) + "-" + std::to_string(t) + "-" + std::to_string(i) + "\n";
              if (::write(f.raw(), token.data(), token.size()) != static_cast<ssize_t>(token.size())) ok = false;
            }
          });
        for (auto& th : threads) th.join();
        ::_exit(ok ? 0 : 1);
      }
      children.push_back(pid);
    }
    for (pid_t c : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(c, &status, 0), c);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> tokens;
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      ++files;
      std::string content = test::read_file(e.path());
      // Exactly one writer per file.
      EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << e.path() << ": " << content;
      tokens.insert(content);
    }
    EXPECT_EQ(files, kProcesses * kThreads * kEach);
    EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kProcesses * kThreads * kEach));
  }
}


// A file set aside waits under its hidden name holding no descriptor; it
// takes its name on commit (under its policy), goes on abandon, and never
// lands in another folder put at its folder's name meanwhile.
TEST_F(OutputNaming, AFileSetAsideTakesItsNameLaterOrGoes) {
  auto open_fds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  auto hidden = [&](const fs::path& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename().string().starts_with(".");
    return n;
  };
  test::write_file(out_ / "kept.txt", "old\n");
  struct Case {
    const char* what;
    files::collision policy;
    bool commit;
    const char* result;  // the file the data ends in; kept.txt keeps "old" otherwise
  } cases[] = {
      {"replace, committed", files::collision::replace, true, "kept.txt"},
      {"protect, committed", files::collision::protect, true, "kept0001.txt"},
      {"abandoned", files::collision::replace, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(out_ / "kept.txt", "old\n");
    fs::remove(out_ / "kept0001.txt");
    const int before = open_fds();
    files::output_file f;
    ASSERT_EQ(f.open(at("kept.txt"), c.policy), 0);
    ASSERT_TRUE(files::write_all(f.fd(), "new\n"));
    ASSERT_EQ(f.set_aside(), 0);
    EXPECT_EQ(open_fds(), before);
    EXPECT_EQ(hidden(out_), 1);
    EXPECT_EQ(test::read_file(out_ / "kept.txt"), "old\n");
    if (c.commit) {
      EXPECT_EQ(f.commit(), 0);
    } else {
      f.abandon();
    }
    EXPECT_EQ(hidden(out_), 0);
    if (*c.result) { EXPECT_EQ(test::read_file(out_ / c.result), "new\n"); }
    if (std::string(c.result) != "kept.txt") { EXPECT_EQ(test::read_file(out_ / "kept.txt"), "old\n"); }
  }
  // The folder moved away and another put at its name: the commit fails.
  fs::create_directories(out_ / "sub");
  files::output_file f;
  ASSERT_EQ(f.open(at("sub/page.emf"), files::collision::replace), 0);
  ASSERT_TRUE(files::write_all(f.fd(), "page\n"));
  ASSERT_EQ(f.set_aside(), 0);
  fs::rename(out_ / "sub", out_ / "moved");
  fs::create_directories(out_ / "sub");
  EXPECT_EQ(f.commit(), ESTALE);
  EXPECT_FALSE(fs::exists(out_ / "sub/page.emf"));
  EXPECT_FALSE(fs::exists(out_ / "moved/page.emf"));
}

}  // namespace
}  // namespace tessara::shell

// The configuration program's routines without a window: the engine's
// arguments, one run at a time, manifests, the log size, moving data files
// and file-type registration.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/tessaraui/engine_runner.h"
#include "apps/tessaraui/ui_dialogs.h"
#include "apps/tessaraui/ui_tools.h"
#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "tests/engine/shell/config_sandbox.h"
#include "tests/support/test_support.h"

namespace tessara::ui {
namespace {

namespace fs = std::filesystem;
using shell::testing::ConfigSandbox;

class UiTools : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::ProgramFolder = (box_.root() / "prog").string() + "/";
    fs::create_directories(shell::ProgramFolder);
    shell::JobProfileFile = (box_.root() / "ztui.job").string();
    shell::SettingsFile = (box_.root() / "tessara.ini").string();
    shell::ProgramDefaults.externals.objtessara = "/somewhere/else/enginestub";
  }
  void TearDown() override {
    PerRun = RunTexts{};
    InteractiveLevel = 0;
    SetRunPump(nullptr);
    shell::CommonDataFolder.clear();
  }
  ConfigSandbox box_;
};

TEST_F(UiTools, EngineArgumentsFollowTheRunTexts) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string files, print_to, attachments;
    bool to_file;
    int interactive;
    V expected;  // after the profile switch
  } cases[] = {
      {"files, one with a blank, an empty line", "a.txt\n\nmy file.txt\n", "", "", false, 0, V{"a.txt", "my file.txt"}},
      {"a name like a switch stays a file", "-notes.txt\n-\n", "", "", false, 0, V{"./-notes.txt", "-"}},
      {"print to file without a name", "a.txt", "", "", true, 0, V{"a.txt", "-f"}},
      {"two print-to names", "a.txt\nb.txt", "pdf://a.pdf\nout file.prn\n", "", true, 0,
       V{"a.txt", "b.txt", "-fpdf://a.pdf", "-fout file.prn"}},
      {"names without print to file", "a.txt", "x.prn", "", false, 0, V{"a.txt"}},
      {"attachments", "a.txt", "", "one.pdf\ntwo b.pdf", false, 1, V{"a.txt", "-interactive=off", "-aone.pdf", "-atwo b.pdf"}},
      {"attachments whose first line is empty", "a.txt", "", "\none.pdf", false, 0, V{"a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shell::CurrentProfile.print.printtofile = c.to_file;
    PerRun.print_to_names = c.print_to;
    PerRun.attachments = c.attachments;
    InteractiveLevel = c.interactive;
    V args = EngineArguments(c.files, {"-i"});
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), "-profile=" + shell::JobProfileFile);
    V expected = c.expected;
    expected.push_back("-i");
    EXPECT_EQ(V(args.begin() + 1, args.end()), expected);
  }
  shell::CurrentProfile.print.printtofile = false;
  // The engine is looked for beside this program, whatever folder the setting names.
  EXPECT_EQ(EnginePath(), shell::ProgramFolder + "enginestub");
  shell::ProgramDefaults.externals.objtessara = "tessara.exe";
  EXPECT_EQ(EnginePath(), shell::ProgramFolder + "tessara");
}

TEST_F(UiTools, OneRunAtATimeAndTheRunTextsAreCleared) {
  const fs::path stub = fs::path(shell::ProgramFolder) / "enginestub";
  test::write_file(stub, "#!/bin/sh\nsleep 0.3\nexit 0\n");
  fs::permissions(stub, fs::perms::owner_all);
  int nested = -1;
  SetRunPump([&] {
    if (nested == -1) {
      PerRun.files = "x";
      nested = RunEngineJob("b.txt") ? 1 : 0;
    }
  });
  PerRun.current_file = "\"a.txt\"";
  EXPECT_TRUE(RunEngineJob("a.txt"));
  EXPECT_EQ(nested, 0);
  EXPECT_FALSE(EngineRunning());
  EXPECT_TRUE(PerRun.current_file.empty());
  // The job profile was written for the engine.
  EXPECT_TRUE(fs::exists(shell::JobProfileFile + ".profile"));

  fs::remove(stub);
  EXPECT_FALSE(RunEngineJob("a.txt"));
}

TEST_F(UiTools, ManifestsKeepTheirOrderLineAndRefuseLineBreaks) {
  const std::string path = (box_.root() / "m.manifest").string();
  std::string reason;
  ASSERT_TRUE(WriteManifest(path, {"/d/a.txt", "/d/b c.txt"}, true, &reason)) << reason;
  EXPECT_EQ(test::read_file(path), "!params /w\r\n/d/a.txt\r\n/d/b c.txt\r\n");
  std::vector<std::string> files;
  bool in_order = false;
  ASSERT_TRUE(ReadManifest(path, files, in_order));
  EXPECT_TRUE(in_order);
  EXPECT_EQ(files, (std::vector<std::string>{"/d/a.txt", "/d/b c.txt"}));

  EXPECT_FALSE(WriteManifest(path, {"/d/a.txt", "/d/evil\n!params /w"}, false, &reason));
  EXPECT_EQ(reason, "a file name holds a line break");
  EXPECT_EQ(test::read_file(path), "!params /w\r\n/d/a.txt\r\n/d/b c.txt\r\n");
}

TEST_F(UiTools, MigrationCopiesOnlyWhatIsMissing) {
  const fs::path common = box_.root() / "common";
  fs::create_directories(common);
  shell::CommonDataFolder = common.string() + "/";
  test::write_file(common / "tessara.ini", "[General]\nlogmax=5\n");
  test::write_file(common / "master.profile", "[Profile]\ntype=2\n");
  const std::string user = shell::UserDataFolder;
  test::write_file(user + "master.profile", "[Profile]\ntype=1\n");
  shell::SettingsFile = (common / "tessara.ini").string();
  shell::MasterProfileFile = user + "master.profile";
  MigrateToUserFolder();
  EXPECT_EQ(test::read_file(user + "tessara.ini"), "[General]\nlogmax=5\n");
  EXPECT_EQ(shell::SettingsFile, user + "tessara.ini");
  EXPECT_EQ(test::read_file(user + "master.profile"), "[Profile]\ntype=1\n");
}

TEST_F(UiTools, LogSizeAndExtensionsWithOrWithoutTheirPoint) {
  shell::LogFile = (box_.root() / "none.log").string();
  EXPECT_EQ(LogFileSize(), -1);
  test::write_file(shell::LogFile, "12345");
  EXPECT_EQ(LogFileSize(), 5);
  ClearLogFile();
  EXPECT_EQ(LogFileSize(), 0);

  ::setenv("XDG_DATA_HOME", (box_.root() / "data").c_str(), 1);
  ASSERT_TRUE(RegisterExtension(".abc"));
  const fs::path apps = box_.root() / "data" / "applications";
  const std::string entry = test::read_file(apps / "tessara.desktop"), list = test::read_file(apps / "mimeapps.list");
  ASSERT_TRUE(RegisterExtension("abc"));
  EXPECT_EQ(test::read_file(apps / "tessara.desktop"), entry);
  EXPECT_EQ(test::read_file(apps / "mimeapps.list"), list);
  EXPECT_NE(entry.find("Exec=\"" + EnginePath() + "\" %f"), std::string::npos) << entry;
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace tessara::ui

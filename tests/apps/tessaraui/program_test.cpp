// tessaraui without a display: the runs of files named on its command line,
// the engine's arguments and exit codes, despool without files, and file-type
// registration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "engine/shell/ini_file.h"
#include "tests/apps/tessaraui/ui_test_support.h"
#include "tests/support/test_support.h"

namespace tessara::ui {
namespace {

using testing::contains;
using testing::UiInstall;
namespace fs = std::filesystem;

// One engine run gets the job profile first, then the remaining command-line arguments in order.
// "b c.txt" does not exist yet is still passed, and only the -a attachment comes back as a full
// path under ui.root().
TEST(UiProgram, FilesNamedRunTheEngineOnceWithTheJobProfile) {
  UiInstall ui;
  test::write_file(ui.root() / "a.txt", "a\n");
  test::write_file(ui.root() / "extra file.txt", "attached\n");
  auto r = ui.run({"a.txt", "b c.txt", "-fpdf://out.pdf", "-aextra file.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto runs = ui.engine_runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& args = runs.front();
  ASSERT_GE(args.size(), 4u);
  // Only the prefix is fixed here; the file read below is ztui.job.profile in the same output
  // folder.
  EXPECT_TRUE(args[0].starts_with("-profile=" + ui.out().string() + "/ztui.job")) << args[0];
  // The switches of the command line reach the engine through the job profile.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"a.txt", "b c.txt", "-fpdf://out.pdf", "-a" + (ui.root() / "extra file.txt").string()}));
  const shell::IniFile job = shell::IniFile::load(ui.out().string() + "/ztui.job.profile");
  EXPECT_EQ(job.value("Print", "printtofile"), "1");
  // "Done" in the program's log marks a finished run.
  EXPECT_TRUE(contains(ui.log(), "Done")) << ui.log();
}

// Every case ends the program with 4 and the "Not all files processed" halt; the table only varies
// the wording logged. 7 and 2 have text, 23 has none, and -9 has the stub end by signal 9.
TEST(UiProgram, EngineExitCodesAreWordedAndFailTheRun) {
  struct Case {
    int code;
    const char* logged;  // nullptr: no wording at all
  } cases[] = {{7, "Tessara returned an error: PDF genrate failed"},
               {2, "Tessara returned an error: Bad or corrupt Profile requested"},
               {23, nullptr},
               {-9, "Tessara was ended by signal 9"}};
  // Each case builds its own UiInstall, so engine runs and log lines of one case do not carry into
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    UiInstall ui;
    ui.stub_exit(c.code);
    auto r = ui.run({"report.txt"});
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(ui.engine_runs().size(), 1u);
    const std::string log = ui.log();
    EXPECT_TRUE(contains(log, "Halt(4) Not all files processed.")) << log;
    if (c.logged) {
      EXPECT_TRUE(contains(log, c.logged)) << log;
    } else {
      EXPECT_FALSE(contains(log, "Tessara returned an error")) << log;
      EXPECT_FALSE(contains(r.err, "Error:")) << r.err;
    }
    // Standard error is checked for code 7 only; the quiet test below uses the same code to show
    // the difference.
    if (c.code == 7) {
      EXPECT_TRUE(contains(r.err, "Error: PDF genrate failed")) << r.err;
    }
  }
}

// With quiet=1 the code-7 failure is still logged, but no "Error:" line is printed on standard
// error.
TEST(UiProgram, QuietKeepsTheErrorToTheLog) {
  UiInstall ui;
  ui.settings("quiet=1");
  ui.stub_exit(7);
  auto r = ui.run({"report.txt"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_TRUE(contains(ui.log(), "Tessara returned an error: PDF genrate failed"));
  EXPECT_FALSE(contains(r.err, "Error: PDF genrate failed")) << r.err;
}

// A settings write that fails (a full disk; here the file size limit, which
// fails the write of the temporary file the same way) keeps the old file
// and says that the settings were not saved.
TEST(UiProgram, ASettingsWriteThatFailsIsSaid) {
  UiInstall ui;
  // Writes a settings file first, so there is an old file to compare against after the failed
  // write.
  ui.settings("");
  const fs::path ini = ui.config() / "tessara.ini";
  const std::string before = test::read_file(ini);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Files may grow only to one byte past the old file's size. The run's settings write is expected
  // to need more than that and fail, as the message checked below shows.
  small.rlim_cur = before.size() + 1;
  // By default SIGXFSZ ends a process that writes past the limit. An ignored signal stays ignored
  // in the spawned program, so its write fails with an error it can report instead.
  const auto xfsz = ::signal(SIGXFSZ, SIG_IGN);  // the write fails instead
  // The limit is set on this process and inherited by the program it starts.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are put back right after the run, so later tests write normally.
  const auto r = ui.run({"report.txt"});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, xfsz);
  EXPECT_TRUE(contains(r.err, "Settings not saved: Unable to write " + ini.string())) << r.err;
  EXPECT_EQ(test::read_file(ini), before);
  // rfind(prefix, 0) matches only at position 0, so any file named tessara.ini.<something> left in
  // the folder fails the test.
  for (const auto& e : fs::directory_iterator(ui.config()))
    EXPECT_EQ(e.path().filename().string().rfind("tessara.ini.", 0), std::string::npos) << "a temporary file left";
}

// -despool with neither file nor folder ends with 14 before any engine run.
TEST(UiProgram, DespoolWithoutAFileOrFolderEndsWith14) {
  UiInstall ui;
  auto r = ui.run({"-despool"});
  EXPECT_EQ(r.exit_code, 14);
  EXPECT_TRUE(contains(r.err, "No despool file or directory to watch")) << r.err;
  EXPECT_TRUE(contains(ui.log(), "Halt(14) No despool file or directory found")) << ui.log();
  EXPECT_TRUE(ui.engine_runs().empty());
}

// With no files and no display there is nothing to do, so the program ends with 1.
TEST(UiProgram, WithoutFilesOrDisplayItSaysSoAndEnds) {
  UiInstall ui;
  auto r = ui.run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.err, "no display")) << r.err;
}

// The real engine beside the real program.
TEST(UiProgram, TheEngineRunsAFileAndAMissingOneEndsWith4) {
  // This test starts the built tessaraui itself in a temp folder. HOME and XDG_CONFIG_HOME point
  // at a fresh config whose settings turn logging on into t.log.
  test::TempDir dir;
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home / ".config" / "tessara");
  test::write_file(home / ".config" / "tessara" / "tessara.ini",
                   "[General]\nlogging=1\nlogname=" + (dir.path() / "t.log").string() + "\ndefaultoutputdir=" +
                       dir.path().string() + "\n");
  test::write_file(dir.path() / "report.txt", "Quarterly report\nSales rose in every region.\n");
  test::ProcessOptions opt;
  opt.cwd = dir.path();
  opt.env["HOME"] = home.string();
  opt.env["XDG_CONFIG_HOME"] = (home / ".config").string();
  opt.env["TMPDIR"] = dir.path().string();
  // Without display variables the files run with no window. PRINTER and LPDEST are removed so the
  // environment names no printer.
  opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "PRINTER", "LPDEST"};
  const std::string pdf = (dir.path() / "report.pdf").string();
  auto r = test::run_process({(test::bin_dir() / "tessaraui").string(), "report.txt", "-fpdf://" + pdf}, opt);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string log = test::read_file(dir.path() / "t.log");
  EXPECT_TRUE(contains(log, "Done")) << log;
  ASSERT_TRUE(std::filesystem::exists(pdf)) << log;
  // The text check runs only where pdftotext is installed; the PDF's existence is checked
  // everywhere.
  if (test::have_program("pdftotext")) {
    auto text = test::run_process({"pdftotext", pdf, "-"});
    EXPECT_TRUE(contains(text.out, "Sales rose in every region.")) << text.out;
  }

  // A file that does not exist ends the run with 4, as the engine failures above do.
  r = test::run_process({(test::bin_dir() / "tessaraui").string(), "missing.txt"}, opt);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_TRUE(contains(test::read_file(dir.path() / "t.log"), "Halt(4) Not all files processed."));
}

// -VEXT=zzz writes a desktop entry for the engine found in the program's folder and runs no
// engine.
TEST(UiProgram, AnExtensionIsRegisteredForTheEngineBesideTheProgram) {
  UiInstall ui;
  auto r = ui.run({"-VEXT=zzz"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Registered extension zzz successfully for Tessara")) << r.err;
  EXPECT_TRUE(contains(ui.log(), "Registering extension zzz"));
  const std::string entry = test::read_file(ui.data_home() / "applications" / "tessara.desktop");
  // The folder holds a blank: the engine's path is one quoted argument.
  EXPECT_TRUE(contains(entry, "Exec=\"" + (ui.bin() / "enginestub").string() + "\" %f")) << entry;
  EXPECT_TRUE(ui.engine_runs().empty());
  // Without xdg-mime only the entry file is checked. With it, the same data and config homes are
  // used to ask which entry handles the extension's MIME type.
  if (!test::have_program("xdg-mime")) GTEST_SKIP() << "xdg-mime is not installed";
  test::ProcessOptions opt;
  opt.env["XDG_DATA_HOME"] = ui.data_home().string();
  opt.env["HOME"] = (ui.root() / "home").string();
  opt.env["XDG_CONFIG_HOME"] = (ui.root() / "home" / ".config").string();
  // The desktop variables are removed so the answer does not depend on the session the tests run
  // under.
  opt.unset_env = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"};
  auto q = test::run_process({"xdg-mime", "query", "default", "application/x-tessara-zzz"}, opt);
  EXPECT_EQ(q.out, "tessara.desktop\n") << q.err;
}

}  // namespace
}  // namespace tessara::ui

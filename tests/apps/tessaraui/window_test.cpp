// tessaraui's windows on a private virtual display, driven through their own
// controls and menu actions by TESSARA_GUI_SCRIPT; an engine stub beside the
// program records what each run asks of the engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/apps/tessaraui/ui_test_support.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace tessara::ui {
namespace {

namespace fs = std::filesystem;
using testing::contains;
using testing::UiInstall;

// The "GUI: " report lines a run wrote, in order.
std::vector<std::string> reports(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("GUI: ")) out.push_back(line.substr(5));
  return out;
}

// The mark of one control or action in a report ("(off)", "(hidden)" or "").
std::string mark(const std::string& report, const std::string& name) {
  const auto at = report.find("; " + name + "=");
  if (at == std::string::npos) return "missing";
  const auto end = report.find("; ", at + 2);
  const std::string part = report.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
  if (contains(part, "(hidden)")) return "(hidden)";
  if (contains(part, "(off)")) return "(off)";
  return "";
}

class UiWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_.name().empty()) GTEST_SKIP() << display_.why();
  }
  test::ProcessResult run(const std::string& script, const std::vector<std::string>& args = {}) {
    return ui_.run_script(display_.name(), script, args);
  }
  std::string file(const std::string& name) {
    test::write_file(ui_.root() / name, name + "\n");
    return (ui_.root() / name).string();
  }
  test::VirtualDisplay display_;
  UiInstall ui_;
};

const char* const kRunItems[] = {"btnPrint", "btnPreview", "btnEmail", "btnFax", "btnPdf", "mnuPrint", "mnuPreview",
                                 "mnuGeneratePdf", "mnuGenerateTif", "mnuEmail", "mnuFax", "mnuClose"};
const char* const kKioskHidden[] = {"mnuSmartPrinting",  "mnuRemoveMaster",         "mnuSaveMasterProfile",
                                    "mnuStartMinimized", "mnuSetupServices",        "mnuWindowsServiceWizard",
                                    "mnuCreateManifest", "mnuAddServiceStartup",    "mnuServiceWizard",
                                    "mnuServicesStatus", "mnuRegisterExtension"};

TEST_F(UiWindow, TextInTheFileBoxEnablesTheRunItems) {
  auto r = run("?;cbxFileName=report.txt;?;cbxFileName=;?;cbxFileName=report.txt;mnuExit");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto seen = reports(r.err);
  ASSERT_EQ(seen.size(), 3u) << r.err;
  for (const char* item : kRunItems) {
    SCOPED_TRACE(item);
    EXPECT_EQ(mark(seen[0], item), "(off)");
    EXPECT_EQ(mark(seen[1], item), "");
    EXPECT_EQ(mark(seen[2], item), "(off)");
  }
  EXPECT_EQ(mark(seen[1], "cbPrintToFile"), "");
  EXPECT_EQ(mark(seen[1], "edtPrintToName"), "missing");  // hidden until "Print to file" is ticked
  for (const char* item : kKioskHidden) EXPECT_EQ(mark(seen[0], item), "") << item;
  // Exit keeps the file name in the history.
  EXPECT_TRUE(contains(test::read_file(ui_.config() / "tessara.ini"), "[History]\n0=report.txt\n"));
  EXPECT_TRUE(contains(ui_.log(), "Done"));
}

TEST_F(UiWindow, KioskHidesItsItemsAndSavesNothing) {
  const std::string before = test::read_file(ui_.config() / "tessara.ini");
  auto r = run("?;mnuDebug;cbxFileName=report.txt;mnuExit", {"-kiosk"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto seen = reports(r.err);
  ASSERT_EQ(seen.size(), 1u) << r.err;
  for (const char* item : kKioskHidden) EXPECT_EQ(mark(seen[0], item), "(hidden)") << item;
  EXPECT_EQ(mark(seen[0], "mnuExamples"), "");
  EXPECT_EQ(test::read_file(ui_.config() / "tessara.ini"), before);
}

TEST_F(UiWindow, PrintToFileGivesTheEngineItsNames) {
  const std::string a = file("a.txt"), b = file("b b.txt");
  auto r = run("cbxFileName=" + a + ";cbPrintToFile;mnuPrint;cbPrintToFile;edtPrintToName=out file.prn;mnuPrint;"
               "cbxFileName=" + a + ",\"" + b + "\";mnuGeneratePdf;btnGenerate;btnGenerate;mnuExit");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto runs = ui_.engine_runs();
  ASSERT_EQ(runs.size(), 3u) << r.err;
  auto tail = [](const std::vector<std::string>& args) { return std::vector<std::string>(args.begin() + 1, args.end()); };
  EXPECT_EQ(tail(runs[0]), (std::vector<std::string>{a, "-f"}));
  EXPECT_EQ(tail(runs[1]), (std::vector<std::string>{a, "-fout file.prn"}));
  EXPECT_EQ(tail(runs[2]), (std::vector<std::string>{a, b, "-fpdf://" + ui_.root().string() + "/a.pdf",
                                                     "-fpdf://" + ui_.root().string() + "/b b.pdf"}));
}

TEST_F(UiWindow, GeneratePdfAsksForEachFileAndCancelRunsNothing) {
  const std::string list = file("a.txt") + "," + file("b.txt") + "," + file("c.txt");
  auto r = run("cbxFileName=" + list + ";mnuGeneratePdf;?;btnGenerate;?;btnCancel;?;mnuExit");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto seen = reports(r.err);
  ASSERT_EQ(seen.size(), 3u) << r.err;
  EXPECT_TRUE(seen[0].starts_with("title=Generate PDF for file " + ui_.root().string() + "/a.txt;")) << seen[0];
  EXPECT_TRUE(contains(seen[0], "edtPrintToName=" + ui_.root().string() + "/a.pdf;")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with("title=Generate PDF for file " + ui_.root().string() + "/b.txt;")) << seen[1];
  EXPECT_TRUE(seen[2].starts_with("title=Tessara User Interface")) << seen[2];
  EXPECT_TRUE(ui_.engine_runs().empty());

  // Answered three times, the one run names three PDF files.
  r = run("cbxFileName=" + list + ";mnuGeneratePdf;btnGenerate;btnGenerate;edtPrintToName=" + ui_.root().string() +
          "/third.pdf;cbView;btnGenerate;mnuExit");
  const auto runs = ui_.engine_runs();
  ASSERT_EQ(runs.size(), 1u) << r.err;
  const std::string d = ui_.root().string() + "/";
  EXPECT_EQ(std::vector<std::string>(runs[0].end() - 3, runs[0].end()),
            (std::vector<std::string>{"-fpdf://" + d + "a.pdf", "-fpdf://" + d + "b.pdf", "-fpdf://" + d + "third.pdf?view"}));
}

TEST_F(UiWindow, AnEngineErrorIsShownAndAFailedRunLogged) {
  ui_.stub_exit(7);
  const std::string a = file("a.txt");
  auto r = run("cbxFileName=" + a + ";btnPrint;?;OK;mnuExit");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto seen = reports(r.err);
  ASSERT_EQ(seen.size(), 1u) << r.err;
  EXPECT_TRUE(contains(seen[0], "text=Error: PDF genrate failed")) << seen[0];
  EXPECT_TRUE(contains(ui_.log(), "Tessara returned an error: PDF genrate failed"));
  EXPECT_TRUE(contains(ui_.log(), "File " + a + " not printed"));
}

TEST_F(UiWindow, ClearingTheLogLeavesThreeHeaderLines) {
  test::write_file(ui_.root() / "tessara.log", "Old 2026/01/01 10:00:00 one\r\nOld 2026/01/01 10:00:01 two\r\n");
  auto r = run("mnuViewLog;?;btnClearLog;?;btnClose;mnuExit");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto seen = reports(r.err);
  ASSERT_EQ(seen.size(), 2u) << r.err;
  EXPECT_TRUE(contains(seen[0], "memMessages=Old 2026/01/01 10:00:00 one\\nOld")) << seen[0];
  std::istringstream in(ui_.log());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 4u) << ui_.log();
  EXPECT_TRUE(contains(lines[0], " Tessara version 3")) << lines[0];
  EXPECT_TRUE(lines[0].starts_with("ZtUI ")) << lines[0];
  EXPECT_TRUE(contains(lines[2], "   Command line: ")) << lines[2];
  EXPECT_TRUE(contains(lines[3], " Done")) << lines[3];
  EXPECT_FALSE(contains(ui_.log(), "Old 2026"));
  // The memo shows the new lines at once.
  EXPECT_TRUE(contains(seen[1], "Command line: ")) << seen[1];
  EXPECT_FALSE(contains(seen[1], "Old 2026")) << seen[1];
}

TEST_F(UiWindow, AManifestIsSavedWithItsOrderAndPrinted) {
  const std::string a = file("a.txt"), b = file("b.txt");
  test::write_file(ui_.root() / "old.manifest", "!PARAMS /W\r\n" + a + "\r\n");
  auto r = run("mnuCreateManifest;btnOpen;fileNameEdit=" + (ui_.root() / "old.manifest").string() +
               ";Open;btnAdd;fileNameEdit=" + b + ";Open;btnSaveAs;fileNameEdit=" + (ui_.root() / "m.txt").string() +
               ";Save;btnPrintNow;?;btnDone;mnuExit");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const fs::path manifest = ui_.root() / "m.manifest";
  ASSERT_TRUE(fs::exists(manifest)) << r.err;
  EXPECT_FALSE(fs::exists(ui_.root() / "m.txt"));
  EXPECT_EQ(test::read_file(manifest), "!params /w\r\n" + a + "\r\n" + b + "\r\n");
  const auto runs = ui_.engine_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at(1), "@" + manifest.string());
}

TEST_F(UiWindow, ExamplesRunFromTheirFolderOrSayItIsMissing) {
  // No examples beside the program.
  auto r = run("mnuExamples;lbSample=UNIX MAN;btnCreatePdf;?;OK;btnDone;mnuExit");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto seen = reports(r.err);
  const std::string missing = ui_.bin().string() + "/examples/MANPAGE.TXT";
  ASSERT_EQ(seen.size(), 1u) << r.err;
  EXPECT_TRUE(contains(seen[0], "text=Selected sample does not exist or examples were not installed (" + missing + ")"))
      << seen[0];
  EXPECT_TRUE(ui_.engine_runs().empty());

  fs::create_directory_symlink(test::source_dir() / "examples", ui_.bin() / "examples");
  r = run("mnuExamples;lbSample=UNIX MAN;btnCreatePdf;lbSample=converted to multicolumn;btnPrint;"
          "lbSample=printed as ISO;btnPreview;lbSample=from its address;btnPrint;btnDone;mnuExit");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto runs = ui_.engine_runs();
  ASSERT_EQ(runs.size(), 4u) << r.err;
  const std::string folder = ui_.bin().string() + "/examples/";
  EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 1, runs[0].end()),
            (std::vector<std::string>{folder + "MANPAGE.TXT", "-fpdf://" + folder + "MANPAGE.PDF?view"}));
  EXPECT_EQ(std::vector<std::string>(runs[1].begin() + 1, runs[1].end()),
            (std::vector<std::string>{folder + "lblinit.txt", "-init=" + folder + "labels.init"}));
  EXPECT_EQ(std::vector<std::string>(runs[2].begin() + 1, runs[2].end()),
            (std::vector<std::string>{folder + "char-chart.txt", "-i"}));
  // The sample read by its address is there to be read.
  ASSERT_EQ(runs[3].size(), 2u);
  EXPECT_EQ(runs[3][1], "file://" + folder + "orderform.txt");
  EXPECT_TRUE(fs::is_regular_file(runs[3][1].substr(7)));
}

}  // namespace
}  // namespace tessara::ui

namespace tessara::ui {
namespace {

TEST_F(UiWindow, ExtensionsAreRegisteredOneAtATime) {
  if (::geteuid() != 0) GTEST_SKIP() << "registering from the window needs the effective user 0";
  auto r = run("mnuRegisterExtension;edtExtensions=q1,q2;btnOK;?;OK;mnuRegisterExtension;edtExtensions=.Qqq;btnOK;?;OK;"
               "mnuExit");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto seen = reports(r.err);
  ASSERT_EQ(seen.size(), 2u) << r.err;
  EXPECT_TRUE(contains(seen[0], "text=Invalid characeters in extension")) << seen[0];
  EXPECT_TRUE(contains(seen[1], "text=Extension successfully registered with the desktop: Qqq")) << seen[1];
  EXPECT_TRUE(contains(test::read_file(ui_.data_home() / "applications" / "mimeapps.list"), "application/x-tessara-qqq=tessara.desktop"));
  // The open dialog's filter names the new extension from now on.
  const std::string ini = test::read_file(ui_.config() / "tessara.ini");
  EXPECT_TRUE(contains(ini, "|QQQ files (*.Qqq)|*.QQQ")) << ini;
}

// Help shows the engine's manual page as man renders it (never its troff
// source); the manual is the documents folder, opened by the desktop (a
// recording stand-in).  Both are installed under share/ beside the
// program's folder.
TEST_F(UiWindow, HelpAndManualOpenTheLocalDocuments) {
  if (!test::have_program("man")) GTEST_SKIP() << "man-db is not installed";
  const fs::path fake = ui_.root() / "fake";
  fs::create_directories(fake);
  test::write_file(fake / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened\"\n");
  fs::permissions(fake / "xdg-open", fs::perms::owner_all);
  ui_.env["PATH"] = fake.string() + ":" + std::getenv("PATH");
  const fs::path share = ui_.root() / "share";
  fs::create_directories(share / "man/man1");
  fs::create_directories(share / "doc/tessara");
  test::write_file(share / "man/man1/tessara.1",
                   ".TH TESSARA 1\n.SH NAME\ntessara \\- print jobs\n.SH OPTIONS\n.TP\n.B \\-q\nQuiet mode\n");
  test::write_file(share / "doc/tessara/index.md", "# Tessara\n");

  auto r = run("mnuHelp;?;btnClose;mnuManual;mnuExit");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto seen = reports(r.err);
  ASSERT_FALSE(seen.empty()) << r.err;
  EXPECT_TRUE(contains(seen[0], "title=Tessara help")) << seen[0];
  EXPECT_TRUE(contains(seen[0], "memHelp=TESSARA(1)")) << seen[0];
  EXPECT_TRUE(contains(seen[0], "tessara - print jobs")) << seen[0];
  EXPECT_TRUE(contains(seen[0], "-q     Quiet mode")) << seen[0];
  EXPECT_FALSE(contains(seen[0], ".TH")) << seen[0];
  EXPECT_FALSE(contains(seen[0], "\\-")) << seen[0];
  std::vector<std::string> opened;
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    usleep(100 * 1000);
    if (!fs::exists(fake / "opened")) continue;
    std::istringstream in(test::read_file(fake / "opened"));
    for (std::string line; std::getline(in, line);) opened.push_back(line);
  }
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(fs::equivalent(opened[0], share / "doc/tessara/index.md")) << opened[0];

  // Nothing installed: each says so.
  fs::remove_all(share);
  r = run("mnuHelp;?;OK;mnuManual;?;OK;mnuExit");
  EXPECT_TRUE(contains(r.err, "text=Help file \"tessara.1\" is missing")) << r.err;
  EXPECT_TRUE(contains(r.err, "text=The manual is missing")) << r.err;
}

}  // namespace
}  // namespace tessara::ui

// Switches, settings and modes seen from outside: the tessara program run in
// a private home, its outputs and its console read back.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/shell/help_text.h"
#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The sandbox with no CUPS server reachable: nothing can print by accident.
ProcessOptions offline(const EngineSandbox& box) {
  ProcessOptions o = box.options();
  o.env["CUPS_SERVER"] = (box.root() / "no-cups.sock").string();
  return o;
}

TEST(EngineSwitches, HelpAndVersionAnswerOnStandardOutput) {
  EngineSandbox box;
  auto help = box.run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  std::string expected;
  for (auto line : shell::command_line_help_lines()) (expected += line) += '\n';
  EXPECT_EQ(help.out, expected);

  auto version = box.run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("tessara ")) << version.out;
  EXPECT_EQ(count_of(version.out, "\n"), 1u);

  // After "--" it is a file name like any other.
  auto named = box.run({"-q", "--", "--help"});
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.out, "");
}

TEST(EngineSwitches, InstallPutsTheProgramAndTheManPageMadeFromTheHelp) {
  TempDir prefix;
  auto r = run_process({"cmake", "--install", bin_dir().string(), "--prefix", prefix.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(run_process({(prefix / "bin/tessara").string(), "--version"}).exit_code, 0);
  const std::string page = read_file(prefix / "share/man/man1/tessara.1");
  EXPECT_TRUE(page.starts_with(".TH TESSARA 1 ")) << page.substr(0, 80);
  EXPECT_TRUE(contains(page, ".TP\n.B /VEXT=<extension>\nFile extension to register for printing\n")) << page;
  EXPECT_TRUE(contains(page, ".TP\n.B /AUTOTAB\n.TQ\n.B /AUTOTAB=ON\n.TQ\n.B /AUTOTABON\nLay out"));
  EXPECT_TRUE(contains(page, ".B \\-\\-help\n"));
  // The README's examples, each with what it does.
  EXPECT_TRUE(contains(page, ".SH EXAMPLES\n.TP\n.B tessara /NICEMARGINS /FPDF://./report.pdf report.txt\nA host report"))
      << page;
  EXPECT_TRUE(contains(page, ".B tessara \\-q /FPDF://./out.pdf in.txt\nQuiet:")) << page;
}

// The version the engine answers, its console and log header, the man page
// and the PDF producer name one version.
TEST(EngineSwitches, OneVersionEverywhere) {
  EngineSandbox box;
  const std::string answer = box.run({"--version"}).out;
  ASSERT_TRUE(answer.starts_with("tessara ")) << answer;
  const std::string version = answer.substr(8, answer.size() - 9);
  EXPECT_TRUE(version.starts_with("3.")) << "the product is Tessara version 3: " << version;
  write_file(box.work() / "in.txt", "hello\n");
  auto r = run_tessara({"/FPDF://./v.pdf", "in.txt"}, offline(box));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("Tessara version 3, build " + version + "\n")) << r.err;
  EXPECT_TRUE(contains(read_file(bin_dir() / "tessara.1"), "\"tessara " + version + "\""));
  if (have_program("pdfinfo")) {
    const std::string info = run_process({"pdfinfo", (box.work() / "v.pdf").string()}).out;
    EXPECT_TRUE(contains(info, "Tessara (" + version)) << info;
  }
}

TEST(EngineSwitches, PdfNamesKeepTheirCaseAndTheFileSwitch) {
  EngineSandbox box;
  write_file(box.work() / "in.txt", "hello\n");
  TempDir elsewhere;
  struct Case {
    std::vector<std::string> args;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {{"/PDF://./Mixed.pdf", "in.txt"}, box.work() / "Mixed.pdf"},
      {{"/PDF://" + (elsewhere / "Abs.pdf").string(), "in.txt"}, elsewhere / "Abs.pdf"},
      {{"/PDF", "/F./x.pdf", "in.txt"}, box.work() / "x.pdf"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tessara(args, offline(box));
    EXPECT_EQ(r.exit_code, 0) << c.args[0];
    EXPECT_TRUE(fs::is_regular_file(c.expected)) << c.expected;
    EXPECT_FALSE(fs::exists(box.work() / "in.pdf")) << c.args[0];
    EXPECT_FALSE(fs::exists(box.work() / "MIXED.pdf"));
  }
}

TEST(EngineSwitches, CharacterCodesInPdfNamesAreUtf8) {
  EngineSandbox box;
  write_file(box.work() / "in.txt", "hello\n");
  auto r = run_tessara({"-q", "/FPDF://./caf${233}${H20AC}.pdf", "in.txt"}, offline(box));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(fs::is_regular_file(box.work() / "caf\xC3\xA9\xE2\x82\xAC.pdf"));
}

TEST(EngineSwitches, InputFilterFromSwitchAndProfile) {
  EngineSandbox box;
  write_file(box.work() / "in.txt", "head 1\nhead 2\n\nbody 1\n\n\nbody 2\n");
  write_file(box.config_dir() / "strip.profile", "[Profile]\nInputFilter=linefilter|stripblank\n");
  struct Case {
    std::vector<std::string> switches;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"/INPUTFILTER=linefilter|clipfirst 2"}, "\nbody 1\n\n\nbody 2\n"},
      {{"-profile=strip"}, "head 1\nhead 2\nbody 1\nbody 2\n"},
      {{"/INPUTFILTER=LineFilter|nosuch|ClipFirst 3"}, "body 1\n\n\nbody 2\n"},
  };
  for (const auto& c : cases) {
    fs::remove(box.work() / "o.prn");
    std::vector<std::string> args{"-q", "-vlevel=raw", "-f./o.prn"};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    args.push_back("in.txt");
    auto r = run_tessara(args, offline(box));
    EXPECT_EQ(r.exit_code, 0) << c.switches[0];
    EXPECT_EQ(read_file(box.work() / "o.prn"), c.expected) << c.switches[0];
  }
  // A filter that cannot be built fails the job, says why, writes nothing.
  fs::remove(box.work() / "o.prn");
  auto bad = run_tessara({"-vlevel=raw", "-f./o.prn", "/INPUTFILTER=clipfirst x", "in.txt"}, offline(box));
  EXPECT_EQ(bad.exit_code, 4);
  EXPECT_TRUE(contains(bad.err, "Input filter \"clipfirst x\" cannot be used")) << bad.err;
  EXPECT_FALSE(fs::exists(box.work() / "o.prn"));
  // Quiet, the one line it shows is the whole reason, though the log breaks
  // its lines at the pipeline's "|".
  auto quiet = run_tessara({"-q", "-vlevel=raw", "-f./o.prn", "/INPUTFILTER=linefilter|clipfirst abc", "in.txt"},
                           offline(box));
  EXPECT_EQ(quiet.exit_code, 4);
  EXPECT_TRUE(contains(quiet.err, "Input filter \"linefilter|clipfirst abc\" cannot be used: ")) << quiet.err;
  EXPECT_FALSE(fs::exists(box.work() / "o.prn"));
}

// Text read back from the first page of a PDF.
std::string pdf_text(const fs::path& pdf) {
  auto r = run_process({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
  return r.out;
}

TEST(EngineSwitches, Utf8TextIsReadAsUtf8AndHostReportsKeepTheirCodePage) {
  if (!have_program("pdftotext")) GTEST_SKIP() << "pdftotext missing";
  EngineSandbox box;
  write_file(box.work() / "utf8.txt", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC 10\n");
  write_file(box.work() / "cp437.txt", "\xC9\xCD\xBB Total \x9C\n");  // box drawing and a pound sign
  write_file(box.work() / "forced.txt", "Gr\xC3\xBC\xC3\x9F" "e\n");
  ASSERT_EQ(run_tessara({"-q", "/FPDF://./utf8.pdf", "utf8.txt"}, offline(box)).exit_code, 0);
  ASSERT_EQ(run_tessara({"-q", "/FPDF://./cp437.pdf", "cp437.txt"}, offline(box)).exit_code, 0);
  // A character set chosen by switch wins: /I reads the bytes as ANSI.
  ASSERT_EQ(run_tessara({"-q", "-i", "/FPDF://./forced.pdf", "forced.txt"}, offline(box)).exit_code, 0);
  EXPECT_TRUE(contains(pdf_text(box.work() / "utf8.pdf"), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC 10"));
  // 0x9C is the pound sign in CP437 (box drawing is drawn, not text).
  EXPECT_TRUE(contains(pdf_text(box.work() / "cp437.pdf"), "Total \xC2\xA3"))
      << pdf_text(box.work() / "cp437.pdf");
  EXPECT_TRUE(contains(pdf_text(box.work() / "forced.pdf"), "Gr\xC3\x83\xC2\xBC")) << pdf_text(box.work() / "forced.pdf");
}

TEST(EngineSwitches, SmartPrintComparesWholeExtensionsAndFailuresSayWhy) {
  EngineSandbox box;
  box.write_settings("[General]\nsmartprint=1\nfileext=Text|*.TXT;*.TSV\n");
  write_file(box.work() / "a.tsv", "a\tb\n");
  write_file(box.work() / "a.ts", "a\tb\n");
  auto printed = run_tessara({"-vlevel=raw", "-f./o.prn", "a.tsv"}, offline(box));
  EXPECT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_EQ(read_file(box.work() / "o.prn"), "a\tb\n");

  // ".ts" is not ".tsv": it goes to the desktop by its type, which fails
  // here (no printer), and the console says so.
  auto by_type = run_tessara({"-vlevel=raw", "-f./p.prn", "a.ts"}, offline(box));
  EXPECT_EQ(by_type.exit_code, 8);
  EXPECT_TRUE(contains(by_type.err, "Print by file type failed for file ")) << by_type.err;
  EXPECT_FALSE(fs::exists(box.work() / "p.prn"));

  write_file(box.config_dir() / "custom.profile", "[Profile]\ntype=7\n[ByCustom]\nprogram=/nonexistent/prog\n");
  auto custom = run_tessara({"-profile=custom", "a.tsv"}, offline(box));
  EXPECT_EQ(custom.exit_code, 9);
  EXPECT_TRUE(contains(custom.err, "Print custom failed for file ")) << custom.err;
  EXPECT_TRUE(contains(custom.err, "No such file or directory")) << custom.err;
}

TEST(EngineSwitches, ExtensionRegistersWithTheDesktopAndTheFilePrints) {
  EngineSandbox box;
  write_file(box.work() / "in.txt", "data\n");
  ProcessOptions o = offline(box);
  o.env["XDG_DATA_HOME"] = (box.root() / "data").string();
  auto r = run_tessara({"-q", "-vext=tsx", "-vlevel=raw", "-f./o.prn", "in.txt"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_file(box.work() / "o.prn"), "data\n");
  const std::string entry = read_file(box.root() / "data/applications/tessara.desktop");
  EXPECT_TRUE(contains(entry, "MimeType=application/x-tessara-tsx;")) << entry;
  EXPECT_TRUE(contains(entry, "Exec=\"" + tessara_exe().string())) << entry;
  EXPECT_TRUE(contains(read_file(box.root() / "data/applications/mimeapps.list"),
                       "[Default Applications]\napplication/x-tessara-tsx=tessara.desktop\n"));
  EXPECT_TRUE(contains(read_file(box.root() / "data/mime/packages/tessara-tsx.xml"), "<glob pattern=\"*.tsx\"/>"));
  if (have_program("update-mime-database")) {  // the user's database knows the new type
    EXPECT_TRUE(contains(read_file(box.root() / "data/mime/globs2"), ":application/x-tessara-tsx:*.tsx"));
  }

  // A second extension joins the first in the same entry.
  ASSERT_EQ(run_tessara({"-q", "-vext=.tsy"}, o).exit_code, 0);
  EXPECT_TRUE(contains(read_file(box.root() / "data/applications/tessara.desktop"),
                       "MimeType=application/x-tessara-tsx;application/x-tessara-tsy;"));

  // Where nothing can be written: said once, the file still prints.
  write_file(box.root() / "blocked", "");
  o.env["XDG_DATA_HOME"] = (box.root() / "blocked").string();
  fs::remove(box.work() / "o.prn");
  auto blocked = run_tessara({"-vext=tsx", "-vlevel=raw", "-f./o.prn", "in.txt"}, o);
  EXPECT_EQ(blocked.exit_code, 10);
  EXPECT_EQ(count_of(blocked.err, "File extension registration failed for tsx"), 1u) << blocked.err;
  EXPECT_EQ(read_file(box.work() / "o.prn"), "data\n");
}

// A service whose timer ticks every second.
void write_quick_service(const EngineSandbox& box) {
  box.write_services("[General]\nquick=Quick poll\n[quick]\nType=9\nListenInterval=1\n");
}

TEST(EngineSwitches, WaitForFilePrintsTheFileOnceItAppears) {
  EngineSandbox box;
  write_quick_service(box);
  std::thread late([&] {
    std::this_thread::sleep_for(1500ms);
    write_file(box.work() / "late.tmp", "arrived\n");
    fs::rename(box.work() / "late.tmp", box.work() / "late.txt");
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run_tessara({"-waitforfile", "-service=quick", "-vlevel=raw", "-f./o.prn", "late.txt"}, offline(box));
  late.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Waiting for the file(s) late.txt")) << r.err;
  EXPECT_TRUE(contains(r.err, "Done - WaitFor")) << r.err;
  EXPECT_EQ(read_file(box.work() / "o.prn"), "arrived\n");
}

TEST(EngineSwitches, PasswordsReachNeitherLogsNorTheProcessList) {
  if (!have_program("ps") || !have_program("qpdf")) GTEST_SKIP() << "ps or qpdf missing";
  EngineSandbox box;
  write_quick_service(box);
  box.write_settings("[General]\neventlogenabled=1\neventlogname=" + (box.root() / "events.log").string() + "\n");
  const std::vector<std::string> secrets = {"Us3rSecret", "0wnerSecret", "Ma1lSecret", "Url5ecret", "C3rtSecret"};
  std::string ps_seen;
  bool engine_seen = false;
  std::thread watcher([&] {
    // While the engine waits for its input, its arguments are on show.
    for (int i = 0; i < 400 && !engine_seen; ++i) {
      std::this_thread::sleep_for(50ms);
      // Looked at once start-up has logged the command line: the engine
      // hides its passwords before that, and a slow start (sanitizers) must
      // not be caught earlier.
      if (!contains(read_file(box.root() / "engine.log"), "Command line:")) continue;
      ps_seen = run_process({"ps", "-eo", "args"}).out;
      engine_seen = contains(ps_seen, "late-secret.txt");
    }
    write_file(box.work() / "late-secret.txt", "text\n");
  });
  auto r = run_tessara({"-debug", "-log=" + (box.root() / "engine.log").string(), "-waitforfile",
                        "-service=quick", "/FPDF://./s.pdf?user=Us3rSecret?owner=0wnerSecret?title=T?cert_password=C3rtSecret",
                        "-emailpass=Ma1lSecret", "-vdocname=http://u:Url5ecret@host/x", "late-secret.txt"},
                       offline(box));
  watcher.join();
  ASSERT_TRUE(engine_seen);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(ps_seen, "?user=********?owner=********?title=T?cert_password=********")) << ps_seen;
  const std::string log = read_file(box.root() / "engine.log");
  const std::string events = read_file(box.root() / "events.log");
  EXPECT_TRUE(contains(log, "?user=********")) << log;
  EXPECT_FALSE(events.empty());
  for (const auto& secret : secrets) {
    EXPECT_FALSE(contains(ps_seen, secret)) << secret;
    EXPECT_FALSE(contains(log, secret)) << secret;
    EXPECT_FALSE(contains(events, secret)) << secret;
    EXPECT_FALSE(contains(r.err, secret)) << secret;
  }
  // The PDF itself still has its passwords.
  EXPECT_EQ(run_process({"qpdf", "--requires-password", (box.work() / "s.pdf").string()}).exit_code, 0);
  EXPECT_EQ(run_process({"qpdf", "--password=0wnerSecret", "--check", (box.work() / "s.pdf").string()}).exit_code, 0);
}

TEST(EngineSwitches, PdfPasswordsFromTheEnvironment) {
  if (!have_program("qpdf")) GTEST_SKIP() << "qpdf missing";
  EngineSandbox box;
  write_file(box.work() / "in.txt", "text\n");
  ProcessOptions o = offline(box);
  o.env["TESSARA_PDF_USER_PASSWORD"] = "fromenv";
  ASSERT_EQ(run_tessara({"-q", "/FPDF://./e.pdf", "in.txt"}, o).exit_code, 0);
  const std::string pdf = (box.work() / "e.pdf").string();
  EXPECT_EQ(run_process({"qpdf", "--requires-password", pdf}).exit_code, 0);
  EXPECT_EQ(run_process({"qpdf", "--password=fromenv", "--check", pdf}).exit_code, 0);
  EXPECT_NE(run_process({"qpdf", "--password=wrong", "--check", pdf}).exit_code, 0);
}

}  // namespace
}  // namespace tessara::test

/*
 * Tests the shell's command-line parser: which arguments count as switches, how passwords are
 * masked when the command line is shown, and what ParseCommandLine writes into the global profile,
 * program defaults, service record, file lists and log. The fixture clears every one of those
 * globals and routes log lines into g_logged, so one test can call SetUp() again to start a fresh
 * parse. SwitchTable drives many single cases from a table of arguments, expected acceptance and a
 * check on the resulting state; each rejected case must also have logged a "Bad parameter: " line.
 */
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/job_params.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/variables.h"
#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/test_support.h"

namespace tessara::shell {
namespace {

using tessara::test::EngineSandbox;
using tessara::test::write_file;

// Every line handed to the log display hook, in order; global so that capture, a plain function,
// can reach it, and cleared by each SetUp.
std::vector<std::string> g_logged;
void capture(const std::string& text) { g_logged.push_back(text); }

class CommandLine : public ::testing::Test {
 protected:
  // Enters the sandbox before loading configuration so the files come from it, then clears each
  // global the parser writes; tests call this again mid-test to get a clean slate for the next
  // parse.
  void SetUp() override {
    box_.enter();
    LoadConfiguration();
    ResetProfile();
    ClearServiceRecord();
    FileName.clear();
    FileNames.clear();
    Attachments.clear();
    PrintToName.clear();
    PrintToNames.clear();
    ResetCommandLineState();
    InteractiveLevel = 0;
    ResetLogState();
    g_logged.clear();
    SetLogDisplayHook(capture);
    SetProgramArguments("tessara", {});
  }
  // Unhooks capture so log lines written after the test do not land in g_logged.
  void TearDown() override { SetLogDisplayHook(nullptr); }

  bool parse(const std::vector<std::string>& args) { return ParseCommandLine(args); }
  // Matches a whole logged line exactly, not a part of one.
  bool logged(const std::string& line) const {
    return std::find(g_logged.begin(), g_logged.end(), line) != g_logged.end();
  }

  EngineSandbox box_;
  // A reference into the global CurrentProfile, so it sees whatever the parser set, also after
  // SetUp is called again.
  ProfileRecord::Profile& prof = CurrentProfile.profile;
};

TEST(SwitchRule, DashSlashAndRootFolders) {
  EXPECT_TRUE(IsSwitchArgument("-q"));
  EXPECT_TRUE(IsSwitchArgument("/Q"));
  EXPECT_TRUE(IsSwitchArgument("/FPDF://r.pdf"));
  EXPECT_TRUE(IsSwitchArgument("/F=./o.prn"));
  EXPECT_TRUE(IsSwitchArgument("/"));
  EXPECT_FALSE(IsSwitchArgument("/tmp/x/*.txt"));
  EXPECT_FALSE(IsSwitchArgument("/tmp"));
  EXPECT_FALSE(IsSwitchArgument("a.txt"));
  EXPECT_FALSE(IsSwitchArgument(""));

  // "--" is dropped from the result and every later argument is plain, even "/Q", which is also
  // marked literal.
  auto args = ClassifyArguments({"-q", "--", "-zz", "/Q"});
  ASSERT_EQ(args.size(), 3u);
  EXPECT_TRUE(args[0].is_switch);
  EXPECT_FALSE(args[1].is_switch);
  EXPECT_FALSE(args[2].is_switch);
  EXPECT_TRUE(args[2].literal);
}

TEST(SwitchRule, PasswordsNeverShowInTheCommandLine) {
  // Either prefix and either case of EMAILPASS has its value replaced by eight stars whatever its
  // length; an argument with a space is quoted.
  EXPECT_EQ(MaskedCommandLine("/usr/bin/tessara", {"-EMAILPASS=abc", "/emailpass=x y", "my file.txt"}),
            "/usr/bin/tessara -EMAILPASS=******** /emailpass=******** \"my file.txt\"");
  // After "--" nothing is masked.
  EXPECT_EQ(MaskedCommandLine("t", {"--", "-EMAILPASS=file"}), "t -- -EMAILPASS=file");
}

TEST_F(CommandLine, InputsPrintToNamesAndStandardInput) {
  write_file(box_.work() / "a.txt", "x");
  // "/F=one.prn,two.prn" splits at the comma into two names, but the comma inside "?title=a,b"
  // stays, giving four print-to names; PrintToName itself stays empty.
  ASSERT_TRUE(parse({"a.txt", "-", "/FPDF://out.pdf", "/F=one.prn,two.prn", "-Fx.pdf?title=a,b"}));
  EXPECT_EQ(split_lines(FileNames), (std::vector<std::string>{"a.txt", "-"}));
  EXPECT_EQ(split_lines(PrintToNames),
            (std::vector<std::string>{"PDF://out.pdf", "one.prn", "two.prn", "x.pdf?title=a,b"}));
  EXPECT_EQ(prof.type, 2);
  EXPECT_TRUE(CurrentProfile.print.printtofile);
  EXPECT_TRUE(PrintToName.empty());
}

TEST_F(CommandLine, AttachmentsKeepOnlyExistingFiles) {
  write_file(box_.work() / "a.txt", "x");
  write_file(box_.work() / "b.txt", "x");
  // A quoted list is split at ", "; a name that is not a file is logged and dropped, and
  // "-AUTOTABON" is read as -A with the name "UTOTABON".
  ASSERT_TRUE(parse({"-Aa.txt", "-A\"b.txt, gone.txt\"", "-AUTOTABON"}));
  auto lines = split_lines(Attachments);
  ASSERT_EQ(lines.size(), 2u) << Attachments;
  EXPECT_TRUE(lines[0].ends_with("a.txt"));
  EXPECT_TRUE(lines[1].ends_with("b.txt"));
  EXPECT_TRUE(logged("Debug: Attachment does not exist: gone.txt"));
  EXPECT_TRUE(logged("Debug: Attachment does not exist: UTOTABON"));
}

TEST_F(CommandLine, PdfSwitchKeepsTheCaseOfItsNameAndEmailKeepsPdf) {
  // The slash switch's name keeps its capitals; -pdf gives subtype 1, and the later -email sets
  // type 5 without clearing it.
  ASSERT_TRUE(parse({"/PDF://./Report.pdf", "-pdf", "-email=a@b.c"}));
  EXPECT_EQ(split_lines(PrintToNames).at(0), "PDF://./Report.pdf");
  EXPECT_EQ(prof.type, 5);
  EXPECT_EQ(prof.subtype, 1);
  EXPECT_EQ(CurrentProfile.email.to, "a@b.c");
}

TEST_F(CommandLine, MethodRecipientAfterPrintToFileMakesAnEmail) {
  ASSERT_TRUE(parse({"-Fout.prn", "-EMAILSMTP=x@y.z"}));
  EXPECT_EQ(prof.type, 3);
  EXPECT_EQ(CurrentProfile.email.type, "Smtp");
  EXPECT_EQ(ProgramDefaults.email.defaulttype, "Smtp");  // pass 4 chose the method
}

TEST_F(CommandLine, PrinterSwitchTakesTheNextPlainArgument) {
  write_file(box_.work() / "a.txt", "x");
  // A bare -P takes the following plain argument as the printer, so only "a.txt" is left as an
  // input.
  ASSERT_TRUE(parse({"-P", "laser", "a.txt"}));
  EXPECT_EQ(CurrentProfile.print.print_name, "laser");
  EXPECT_EQ(FileNames, "a.txt");

  SetUp();
  // When the argument after -P is a switch, the printer name stays empty and -q is parsed as a
  // switch.
  ASSERT_TRUE(parse({"-P", "-q"}));
  EXPECT_EQ(CurrentProfile.print.print_name, "");
  // The name can also follow the letter directly, spaces included.
  ASSERT_TRUE(parse({"-PMy Printer"}));
  EXPECT_EQ(CurrentProfile.print.print_name, "My Printer");
}

// One table case: its arguments, whether ParseCommandLine must return true, a check on the state
// afterwards (run for rejected cases too) and a label.
struct SwitchCase {
  std::vector<std::string> args;
  bool accepted;
  std::function<bool()> holds;
  const char* what;
};

TEST_F(CommandLine, SwitchTable) {
  auto& p = CurrentProfile.profile;
  auto& pr = CurrentProfile.print;
  auto& z = CurrentProfile.tessara;
  auto& g = ProgramDefaults.general;
  // Some checks hold after a rejection: a switch before the bad one stays applied, and -Lother.txt
  // has set the log name before failing. "$10" is read as hex, 16. A FIRSTPAGE that is not a
  // number is accepted and gives -1. MINIPAGE=OFF sets mini_pages and ON clears it. The -outside
  // check uses std::exchange, which clears the flag as it reads it.
  const std::vector<SwitchCase> cases = {
      {{"-D"}, true, [&] { return p.delete_; }, "minus D"},
      {{"/D"}, true, [&] { return p.delete_; }, "slash D"},
      {{"/DX"}, false, [] { return true; }, "D with a tail"},
      {{"-DEBUG", "-zz"}, false, [&] { return g.debug; }, "bad switch keeps earlier ones"},
      {{"-despool"}, true, [&] { return p.despool && p.waitforit && p.delete_ && p.renamefile && CurrentService.Type == 0; }, "despool"},
      {{"-LISTEN"}, true, [&] { return p.listen && CurrentService.Port == 9100 && CurrentService.Type == 1; }, "listen"},
      {{"-outside"}, true, [] { return std::exchange(CommandParameters.from_outside, false); }, "job from outside the machine"},
      {{"-Lmylog.txt"}, true, [&] { return g.logging && g.logname == "mylog.txt"; }, "L with log in the name"},
      {{"-LOG=listener.log"}, true, [&] { return g.logging && g.logname == "listener.log"; }, "log name with listen"},
      {{"-Llisten.log"}, true, [&] { return g.logging && g.logname == "listen.log"; }, "L name with listen"},
      {{"-Lother.txt"}, false, [&] { return g.logname == "other.txt"; }, "L name set, then bad"},
      {{"-LOG=ON"}, true, [&] { return g.logging && pr.logging && g.logname == "tessara.log"; }, "log on"},
      {{"-LOG", "-LOG=OFF"}, true, [&] { return !g.logging && !pr.logging; }, "log off"},
      {{"-QUIET=maybe"}, true, [&] { return g.quiet; }, "quiet any value"},
      {{"-Q", "-QUIET=OFF"}, true, [&] { return !g.quiet; }, "quiet off"},
      {{"-QX"}, false, [] { return true; }, "Q junk"},
      {{"-COPIES=3", "-COLLATE=OFF"}, true, [&] { return p.pscopies == 3 && p.pscollate == 0; }, "copies"},
      {{"-COPIES=$10"}, true, [&] { return p.pscopies == 16; }, "hex copies"},
      {{"-COPIES=3x"}, false, [&] { return p.pscopies == 0; }, "copies not a number"},
      {{"-FIRSTPAGE=x", "-LASTPAGE=7"}, true, [&] { return p.psfirstpage == -1 && p.pslastpage == 7; }, "pages"},
      {{"-SPLITJOB=abc"}, true, [&] { return z.splitjob == 0; }, "splitjob"},
      {{"-VPORT=abc"}, false, [&] { return !p.listen; }, "vport not a number"},
      {{"-VPORT=9200"}, true, [&] { return p.listen && CurrentService.Port == 9200 && p.overwrite == "protect"; }, "vport"},
      {{"-PORT=x"}, false, [] { return true; }, "port not a number"},
      {{"-SOCKET=7"}, true, [&] { return CurrentService.ReadSocket == 7 && CurrentService.Port == 0; }, "socket"},
      {{"-INTERACTIVE=OFF"}, true, [&] { return InteractiveLevel == 0; }, "interactive off"},
      {{"-INTERACTIVE=3"}, true, [&] { return InteractiveLevel == 3; }, "interactive level"},
      {{"-INTERACTIVE=lots"}, false, [] { return true; }, "interactive not a number"},
      {{"-MINIPAGE=OFF"}, true, [&] { return z.mini_pages; }, "minipage off sets 1"},
      {{"-MINIPAGE=ON"}, true, [&] { return !z.mini_pages; }, "minipage on sets 0"},
      {{"-AUTOTABOFF", "-AUTOTAB=maybe"}, true, [&] { return !z.auto_tab; }, "autotab"},
      {{"-BH"}, true, [&] { return p.duplex == "horizontal"; }, "duplex"},
      {{"-BX"}, false, [] { return true; }, "bad duplex"},
      {{"-OL"}, true, [&] { return p.psorientation == 2 && !z.auto_orientation; }, "landscape"},
      {{"-OVERWRITE=no"}, true, [&] { return p.overwrite == "protect"; }, "overwrite other value"},
      {{"-RENAME"}, true, [&] { return p.overwrite == "rename"; }, "rename"},
      {{"-TRANSLATEPCL=MAIN"}, true, [&] { return z.translate_pcl == 2; }, "pcl main"},
      {{"-VLEVEL=raw"}, true, [&] { return pr.print_level == "RAW"; }, "level"},
      {{"-VLEVEL=medium"}, false, [] { return true; }, "bad level"},
      {{"-VTAGS=OFF"}, true, [&] { return !z.zt_html; }, "tags off"},
      {{"-VFONT=Arial,Verdana,auto"}, true, [&] { return pr.printfont_name == "Arial" && pr.printfont_alt == "Verdana|auto"; }, "font list"},
      {{"-U"}, true, [&] { return pr.wprn_charset == "utf8"; }, "utf8"},
      {{"-I"}, true, [&] { return pr.wprn_charset == "iso"; }, "iso"},
      {{"-K"}, true, [&] { return p.keepalive; }, "keep alive"},
      {{"-KIOSK"}, true, [&] { return !p.keepalive; }, "kiosk"},
      {{"-W", "-WAITFORFILE"}, true, [&] { return p.waitforit && p.waitforfile; }, "waits"},
      {{"-X5551234"}, true, [&] { return p.type == 4 && CurrentProfile.fax.to == "5551234" && CurrentProfile.fax.type == "WinFaxPro"; }, "winfax"},
      {{"-FAX32=123"}, true, [&] { return p.type == 4 && CurrentProfile.fax.type == "Fax32"; }, "fax32"},
      {{"-J\"A subject\""}, true, [&] { return CurrentProfile.fax.subject == "A subject" && CurrentProfile.email.subject == "A subject"; }, "subject"},
      {{"-J"}, false, [] { return true; }, "empty subject"},
      {{"-MERGE=x.tif", "-CONVERT=pdf"}, true, [&] { return MergeSpec == "x.tif" && ConvertSpec == "pdf"; }, "post steps"},
      {{"-EMAILHTML=ON", "-CONFIRM"}, true, [&] { return CurrentProfile.email.html && CurrentProfile.email.confirm; }, "email flags"},
      {{"-E"}, true, [&] { return p.eject_at_end; }, "eject"},
      {{"-EMAILX"}, false, [] { return true; }, "bad email switch"},
      {{"-SMARTPRINT"}, true, [&] { return g.smartprint; }, "smartprint"},
      {{"-S"}, true, [&] { return pr.print_interactive; }, "ask for printer"},
      {{"-1"}, false, [] { return true; }, "digit letter"},
      {{"-Y"}, false, [] { return true; }, "unknown letter"},
  };
  // Each case starts from freshly reset state.
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(parse(c.args), c.accepted) << c.what;
    EXPECT_TRUE(c.holds()) << c.what;
    // Any line starting with "Bad parameter: " counts.
    if (!c.accepted) {
      bool bad_logged = false;
      for (const auto& l : g_logged) bad_logged = bad_logged || l.starts_with("Bad parameter: ");
      EXPECT_TRUE(bad_logged) << c.what;
    }
  }
}

TEST_F(CommandLine, EmailPasswordIsStoredInItsScrambledForm) {
  // The profile keeps only the scrambled form; UnscramblePassword must give back the typed text.
  ASSERT_TRUE(parse({"-EMAILPASS=pa55"}));
  EXPECT_EQ(UnscramblePassword(CurrentProfile.email.password), "pa55");
}

TEST_F(CommandLine, ServiceTypesAndMissingServices) {
  // The services file names three services under [General] and gives each a Type of 1, 0 or 2; the
  // despool service's Directory is a comma list in which quotes keep a space.
  box_.write_services(
      "[General]\nlisten1=\ndespool1=\nlpd1=\n"
      "[listen1]\nType=1\n[despool1]\nType=0\nDirectory=\"/srv/in a\",/srv/b\n[lpd1]\nType=2\n");
  // Reloaded so the parser sees the file written just above; the same is done after each SetUp
  // below.
  LoadConfiguration();

  // A name with no section fails the parse and is logged.
  EXPECT_FALSE(parse({"-service=nosvc"}));
  EXPECT_TRUE(logged("Service name not found: nosvc"));

  SetUp();
  LoadConfiguration();
  // The switch name is matched in either case; a listen service brings the port 9100.
  ASSERT_TRUE(parse({"-SERVICE=listen1"}));
  EXPECT_TRUE(prof.listen);
  EXPECT_EQ(CurrentService.Port, 9100);

  SetUp();
  LoadConfiguration();
  ASSERT_TRUE(parse({"/service=despool1"}));
  EXPECT_TRUE(prof.despool && prof.delete_ && prof.waitforit);
  // Despool mode watches the service's folders.
  EXPECT_EQ(split_lines(FileNames), (std::vector<std::string>{"/srv/in a", "/srv/b"}));

  SetUp();
  LoadConfiguration();
  // A type 2 service is refused with a message naming the program that handles it.
  EXPECT_FALSE(parse({"-service=lpd1"}));
  EXPECT_TRUE(logged("Service type is ZTLPD, please run the ZTLPD program: lpd1"));
}

TEST_F(CommandLine, ServicePolicyUnlessASwitchChoseOne) {
  // With no overwrite switch, a listen run takes the services' overwrite policy from the program
  // defaults.
  ProgramDefaults.general.svcoverwrite = "rename";
  ASSERT_TRUE(parse({"-LISTEN"}));
  EXPECT_EQ(prof.overwrite, "rename");
  SetUp();
  // Set again because SetUp reloaded the configuration; here the explicit -overwrite switch wins
  // over it.
  ProgramDefaults.general.svcoverwrite = "rename";
  ASSERT_TRUE(parse({"-LISTEN", "-overwrite"}));
  EXPECT_EQ(prof.overwrite, "overwrite");
}

TEST_F(CommandLine, NamedProfileAppliesOnlyItsKeys) {
  // The profile is found in the config folder by its name plus ".profile" and sets only the keys
  // it holds.
  write_file(box_.config_dir() / "small.profile", "[Print]\nprint-name=Office\n");
  ASSERT_TRUE(parse({"-COPIES=2", "-PROFILE=small"}));
  EXPECT_EQ(CurrentProfile.print.print_name, "Office");
  EXPECT_EQ(prof.pscopies, 2);  // switches apply after the profile

  SetUp();
  // A profile with no file fails the parse and is logged.
  EXPECT_FALSE(parse({"-PROFILE=absent"}));
  EXPECT_TRUE(logged("Profile \"absent\" not found"));
}

TEST_F(CommandLine, HelpIsWrittenThroughTheHelpWriter) {
  // Static so the lambda needs no capture; reset because a static keeps its value across runs.
  static int lines = 0;
  lines = 0;
  SetHelpWriter([](const std::string&) { ++lines; });
  ASSERT_TRUE(parse({"-?"}));
  EXPECT_TRUE(HelpShown);
  // Exactly 140 help lines go to the writer.
  EXPECT_EQ(lines, 140);
  SetHelpWriter(nullptr);
}

TEST_F(CommandLine, OptionsList) {
  // The first bare word becomes the bin name in lower case; typeface=4101 selects CG Times with
  // Times New Roman|Auto as alternates; quotes keep the comma in the fax number, and fax= makes
  // the profile a fax.
  ParseOptionsList("Upper,style=bold,typeface=4101,overlay=Form.ZT,\"fax=555, 1\",lpi=8");
  EXPECT_EQ(prof.psbinname, "upper");
  EXPECT_TRUE(CurrentProfile.print.wprn_bold);
  EXPECT_EQ(CurrentProfile.print.printfont_name, "CG Times");
  EXPECT_EQ(CurrentProfile.print.printfont_alt, "Times New Roman|Auto");
  EXPECT_EQ(prof.overlay, "Form.ZT");
  EXPECT_EQ(prof.type, 4);
  EXPECT_EQ(CurrentProfile.fax.to, "555, 1");
  // A later EMAIL= turns the same profile into an email and lower-cases the address.
  ParseOptionsList("EMAIL=Me@Example.COM,style1");
  EXPECT_EQ(prof.type, 3);
  EXPECT_EQ(CurrentProfile.email.to, "me@example.com");
}

}  // namespace
}  // namespace tessara::shell

// Pieces of the job engine that need no printer: job choice, rounding, raw
// target patterns, command splitting, IBM FBA, keywords, print-to names.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>

#include "engine/run/job_loop.h"
#include "engine/run/job_options.h"
#include "engine/run/process_file.h"
#include "engine/job/zt_job.h"
#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/variables.h"
#include "tests/engine/shell/config_sandbox.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

TEST(JobChoice, PrinterNamesUseTheDefaultJobAndUnknownSchemesNone) {
  zt_job* def = &DefaultJob();
  const translators& none = no_translators();
  EXPECT_EQ(CreateJobForPrintTo("Office Laser", none), def);
  EXPECT_EQ(CreateJobForPrintTo("LPT1", none), def);
  EXPECT_EQ(CreateJobForPrintTo("file://out.prn", none), def);
  // A misspelt scheme is no printer: the job fails instead.
  EXPECT_EQ(CreateJobForPrintTo("XYZ://anything", none), nullptr);
  EXPECT_EQ(CreateJobForPrintTo("PFD://./z.pdf", none), nullptr);
  // Output jobs that the table lacks fail visibly.
  EXPECT_EQ(CreateJobForPrintTo("pdf://out.pdf", none), nullptr);
  EXPECT_EQ(CreateJobForPrintTo("Tif://a.tif?density=200", none), nullptr);
}

TEST(JobUnit, NearestIntRoundsHalvesAwayFromZero) {
  EXPECT_EQ(NearestInt(2.5), 3);
  EXPECT_EQ(NearestInt(-2.5), -3);
  EXPECT_EQ(NearestInt(-0.5), -1);
  EXPECT_EQ(NearestInt(0.49), 0);
  // Values no int32 holds: not a number gives 0, the rest the nearest end.
  EXPECT_EQ(NearestInt(std::nan("")), 0);
  EXPECT_EQ(NearestInt(1e300), INT32_MAX);
  EXPECT_EQ(NearestInt(-1e300), INT32_MIN);
  EXPECT_EQ(NearestInt(2147483646.6), INT32_MAX);
  EXPECT_EQ(NearestInt(-2147483648.4), INT32_MIN);
  EXPECT_EQ(NearestInt(std::numeric_limits<double>::infinity()), INT32_MAX);
  EXPECT_EQ(StepTowardZero(3), 2);
  EXPECT_EQ(StepTowardZero(-3), -2);
  EXPECT_EQ(StepTowardZero(0), 0);
}

TEST(RawTarget, SequenceAndDatePatterns) {
  test::TempDir dir;
  std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &lt);
  test::write_file(dir / (std::string("out") + date + "_001.prn"), "x");
  std::string name = ExpandRawOutputName((dir / "out%yyyy%mm%dd_%iii.prn").string());
  EXPECT_EQ(name, (dir / (std::string("out") + date + "_002.prn")).string());
  EXPECT_EQ(ExpandRawOutputName("/dev/usb/lp0"), "/dev/usb/lp0");
  EXPECT_EQ(ExpandRawOutputName((dir / "a%q.prn").string()), (dir / "a%q.prn").string());
}

TEST(CommandSplitting, WindowsRules) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\\\\b", {"a\\\\b"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"a\\\\\\\\\"b c\"", {"a\\\\b c"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"  ", {}},
      {"x\"\"", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.args) << c.text;
}

TEST(IbmFba, ControlBytesBecomeLineControl) {
  bool control = true;
  EXPECT_EQ(ConvertIbmFba(" A\n0B\n1C\n", control), "\nA\n\nB\f\rC");
  // The mark carries over from one block to the next.
  control = true;
  std::string a = ConvertIbmFba(" X\n", control);
  std::string b = ConvertIbmFba("-Y", control);
  EXPECT_EQ(a + b, "\nX\n\n\nY");
  control = true;
  EXPECT_EQ(ConvertIbmFba("+Z", control), "\rZ");
}

TEST(Keywords, FoundWithoutRegardToCaseAndWhenCut) {
  int kind = 0;
  EXPECT_EQ(FindBangKeyword("text\n!pdf out", kind), 4);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(FindBangKeyword("text\n!PRI", kind), 4);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(FindBangKeyword("no keyword\n!nothing", kind), -1);
  EXPECT_EQ(FindLeadingBang("\xEF\xBB\xBF  \r\n!pdf x"), 8);
  EXPECT_EQ(FindLeadingBang("hello\n!pdf"), 0);
}

// One rule for a "!" line, wherever it stands: what an input's start takes
// as a command line ends a subjob's body too, and what it prints as text a
// body keeps as text, so a body written to a file is text on every later run.
TEST(Keywords, AnInputsStartAndASubjobsEndFollowOneRule) {
  const std::string past_limit(kBangLeadMax + 1, ' ');
  struct Form {
    std::string lead;  // before "!" (or the whole line for the text rows)
    bool command;
  } forms[] = {
      {"", true},
      {"\f", true},
      {"\xEF\xBB\xBF", true},
      {" ", true},
      {"\t", true},
      {"\r", true},
      {std::string(1, '\0'), true},
      {"\b", true},
      {"\xEF\xBB\xBF\f \t", true},
      {"\f\f\f\r", true},
      {std::string(kBangLeadMax, ' '), true},
      // Not commands on either side.
      {past_limit, false},
      {" \xEF\xBB\xBF", false},  // a byte-order mark only where the line starts
      {"x", false},
      {"\x0b", false},
      {"\xC2\xA0", false},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(::testing::PrintToString(f.lead.substr(0, 8)) + " of " + std::to_string(f.lead.size()));
    for (const char* keyword : {"!FILE /F./o.txt", "!pdf x", "!PRINTER jammed", "!Reset"}) {
      const std::string line = f.lead + keyword;
      size_t bang = 0;
      EXPECT_EQ(JudgeInputStart(line + "\n", bang), f.command ? bang_line::yes : bang_line::no) << keyword;
      EXPECT_EQ(FindLeadingBang(line), f.command ? static_cast<long>(f.lead.size() + 1) : 0) << keyword;
      // Blank lines before it are passed over at the start.
      EXPECT_EQ(FindLeadingBang(" \r\n\n\f\n" + line) > 0, f.command) << keyword;
      int kind = 0;
      EXPECT_EQ(FindBangKeyword("body line\n" + line + "\nmore", kind), f.command ? 9 : -1) << keyword;
      EXPECT_EQ(kind, f.command ? 2 : 0);
      // Cut by the end of the data inside the lead or the keyword.
      for (size_t cut : {f.lead.size(), f.lead.size() + 3}) {
        EXPECT_EQ(FindBangKeyword("body\n" + line.substr(0, cut), kind), f.command ? 4 : -1) << cut;
        EXPECT_EQ(kind, f.command ? 1 : 0) << cut;
      }
    }
  }
  // Lines that hold a "!" but no command are text on both sides.
  for (const char* text : {"!!! alert", "!important", "! FILE", "see !FILE /F./o.txt", "x\f!FILE /F./o.txt",
                           "!FIL", "\f!", "!fil e"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    size_t bang = 0;
    EXPECT_EQ(JudgeInputStart(std::string(text) + "\nmore", bang), bang_line::no);
    EXPECT_EQ(FindLeadingBang(std::string(text) + "\nmore"), 0);
    int kind = 0;
    EXPECT_EQ(FindBangKeyword("body\n" + std::string(text) + "\nmore", kind), -1);
  }
}

TEST(DocumentNames, FromTheInputName) {
  LoopOptions.docname.clear();
  EXPECT_EQ(DocumentNameFor("report.txt", false), "Tessara:report.txt");
  EXPECT_EQ(DocumentNameFor("http://h/x.txt", false), "Tessara:http_h/x.txt");
  EXPECT_EQ(DocumentNameFor("ftp://me:pw9@h/x.txt", false), "Tessara:ftp_me:********@h/x.txt");
  EXPECT_EQ(DocumentNameFor("", true), "Tessara");
}

class PrintToNames : public ::testing::Test {
 protected:
  shell::testing::ConfigSandbox sandbox;
};

TEST_F(PrintToNames, CompletedFromTheInputAndMadeUnique) {
  shell::ProgramDefaults.general.quiet = true;
  shell::CurrentProfile.profile.overwrite = "protect";
  shell::CurrentProfile.profile.outputdir = sandbox.cwd().string();
  test::write_file(sandbox.cwd() / "report.txt", "x");

  // "pdf://" alone: the output folder and the input's name with ".pdf".
  EXPECT_EQ(GetPrintToName("report.txt", "pdf://"), "pdf://" + (sandbox.cwd() / "report.pdf").string());
  // Options come back as typed (a password or title keeps its case), a
  // path without extension gets one.
  EXPECT_EQ(GetPrintToName("report.txt", "PDF://" + (sandbox.cwd() / "x").string() + "?Title=A?user=PaSs"),
            "pdf://" + (sandbox.cwd() / "x.pdf").string() + "?Title=A?user=PaSs");
  // Other schemes come back unchanged.
  EXPECT_EQ(GetPrintToName("report.txt", "fax32://5551234"), "fax32://5551234");
  // An existing output goes to the next numbered name under "protect".
  test::write_file(sandbox.cwd() / "out.prn", "old");
  EXPECT_EQ(GetPrintToName("in.txt", "./out.prn"), "./out0001.prn");
  // An output that is the input itself keeps its name, even under
  // "overwrite": the run refuses it with its reason and keeps the input,
  // rather than write beside it and then delete the input with -d.
  shell::CurrentProfile.profile.overwrite = "overwrite";
  EXPECT_EQ(GetPrintToName("./report.txt", "./report.txt"), "./report.txt");
  EXPECT_TRUE(OutputIsInput("./report.txt", "./report.txt"));
  EXPECT_TRUE(OutputIsInput((sandbox.cwd() / "report.txt").string(), "file://./report.txt"));
  EXPECT_FALSE(OutputIsInput("./report.txt", "./out.prn"));

  // Not quiet, nothing names the file, no display: the Save dialog is
  // skipped with its log line and the name made from the input stands.
  static std::vector<std::string> lines;
  lines.clear();
  shell::SetLogDisplayHook([](const std::string& line) { lines.push_back(line); });
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* old = std::getenv(v);
    saved[v] = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv(v);
  }
  shell::ProgramDefaults.general.quiet = false;
  shell::ProgramDefaults.general.debug = true;
  SaveDialogCancelled = false;
  EXPECT_EQ(GetPrintToName("report.txt", "pdf://"), "pdf://" + (sandbox.cwd() / "report.pdf").string());
  EXPECT_FALSE(SaveDialogCancelled);
  shell::SetLogDisplayHook(nullptr);
  for (const auto& [name, value] : saved)
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Debug: Save dialog skipped: no display"), lines.end());
}

}  // namespace
}  // namespace tessara::job

namespace tessara::job {
namespace {

TEST(JobOptions, ProfileSwitchLevelAndPlacementFlagsReachTheParameters) {
  shell::testing::ConfigSandbox sandbox;
  test::write_file(sandbox.root() / "home/.config/tessara/levels.profile",
                   "[Tessara]\nzt-switch-to=3\n[Print]\nprint-bidi-flags=16\n");
  shell::ResetProfile();
  ApplyJobOptions();
  EXPECT_EQ(shell::CommandParameters.postscript_level, shell::level_spooler);  // the defaults
  EXPECT_EQ(shell::CommandParameters.placement_flags, 0x532);
  ASSERT_TRUE(shell::LoadProfile("levels", false));
  ApplyJobOptions();
  EXPECT_EQ(shell::CommandParameters.postscript_level, shell::level_raw);
  EXPECT_EQ(shell::CommandParameters.placement_flags, 16);
  shell::ResetProfile();
  ApplyJobOptions();
}

TEST(JobLoop, MultibyteUtf8IsRecognised) {
  struct Case {
    std::string data;
    bool whole, expected;
  };
  const std::vector<Case> cases = {
      {"plain ASCII", true, false},                    // nothing multi-byte: the code page stands
      {"Gr\xC3\xBC\xC3\x9F" "e", true, true},
      {"\xE2\x82\xAC and \xF0\x9F\x98\x80", true, true},
      {"\xC9\xCD\xBB box", true, false},                // CP437 box drawing
      {"caf\xE9", true, false},                        // Latin-1
      {"\xC0\xAF", true, false},                       // overlong
      {"\xED\xA0\x80", true, false},                   // surrogate
      {"\xF4\x90\x80\x80", true, false},               // above U+10FFFF
      {"\xC3\xA9 cut \xE2\x82", false, true},          // cut by the block end
      {"\xC3\xA9 cut \xE2\x82", true, false},          // cut by the end of the input
  };
  for (const auto& c : cases) EXPECT_EQ(IsMultibyteUtf8(c.data, c.whole), c.expected) << c.data;
}

}  // namespace
}  // namespace tessara::job

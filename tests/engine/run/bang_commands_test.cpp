// "!" command lines in job inputs, through the real engine: file subjobs,
// PDF subjobs, settings commands and their gates, programs started by a job.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/run/bang_commands.h"
#include "engine/shell/exit_codes.h"
#include "tests/engine/run/made_inputs.h"
#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

std::string engine_log(const EngineSandbox& sb, const ProcessResult& r) { return r.out + r.err + read_file(sb.work() / "engine.log"); }

// Runs the engine over one input with raw output to rest.prn.
ProcessResult run_input(EngineSandbox& sb, const std::string& input, const std::string& general = "",
                        const std::string& target = "-vlevel=raw -f./rest.prn") {
  sb.write_settings("[General]\nlogging=1\nlogname=" + (sb.work() / "engine.log").string() + "\ndebug=1\n" + general);
  write_file(sb.work() / "in.txt", input);
  std::vector<std::string> args{"-q"};
  for (size_t at = 0; at < target.size();) {
    size_t blank = std::min(target.find(' ', at), target.size());
    args.push_back(target.substr(at, blank - at));
    at = blank + 1;
  }
  args.push_back("in.txt");
  return sb.run(args);
}

TEST(BangCommands, FileSubjobsSplitTheInputWhateverTheBlockSize) {
  // A 7-byte look-ahead cuts the keywords at block borders.
  for (std::string block : {"", "lookaheadbufsize=7\n"}) {
    SCOPED_TRACE("settings: " + block);
    EngineSandbox sb;
    auto r = run_input(sb, "!FILE /F./Part1.txt\nalpha\n!file /F./PART2.txt\nbeta\n", block);
    EXPECT_EQ(r.exit_code, 0) << engine_log(sb, r);
    EXPECT_EQ(read_file(sb.work() / "Part1.txt"), "alpha\n") << engine_log(sb, r);
    EXPECT_EQ(read_file(sb.work() / "PART2.txt"), "beta\n");
    EXPECT_FALSE(fs::exists(sb.work() / "part1.txt"));
    EXPECT_NE(engine_log(sb, r).find("Job with bang commands complete"), std::string::npos);
  }
}

// The bytes a host system puts before a command line (a form feed, a
// byte-order mark, blanks, a carriage return) make it one at an input's
// start and where a subjob's body ends alike; a line that is no command is
// text in both places.  Whatever the block size.
TEST(BangCommands, CommandLinesAreTheSameAtTheStartAndAtASubjobsEnd) {
  const std::vector<std::string> forms{"\f", "\xEF\xBB\xBF", " ", "\t", "\r", std::string(1, '\0'), "\b",
                                       "\xEF\xBB\xBF\f", "\r\n\f  ", ""};
  const std::vector<std::string> texts{"!!! alert", "!important", "see !FILE /F./no.txt", "\x0b!FILE /F./no.txt",
                                       " \xEF\xBB\xBF!FILE /F./no.txt"};
  for (std::string block : {"", "lookaheadbufsize=7\n"}) {
    SCOPED_TRACE("settings: " + block);
    // At the start of an input.
    for (size_t i = 0; i < forms.size(); ++i) {
      SCOPED_TRACE(::testing::PrintToString(forms[i]));
      EngineSandbox sb;
      auto r = run_input(sb, forms[i] + "!FILE /F./o.txt\nbody\n", block);
      EXPECT_EQ(r.exit_code, 0) << engine_log(sb, r);
      EXPECT_EQ(read_file(sb.work() / "o.txt"), "body\n") << engine_log(sb, r);
    }
    // Ending the body of a file subjob and of a printing one.
    for (const char* first : {"!FILE /F./a", "!PRINT /F./a"}) {
      SCOPED_TRACE(first);
      std::string input;
      for (size_t i = 0; i < forms.size(); ++i) {
        const std::string n = std::to_string(i);
        input += std::string(first) + n + ".txt\nalpha" + n + "\n" + forms[i] + "!FILE /F./b" + n + ".txt\nbeta" + n + "\n";
      }
      EngineSandbox sb;
      auto r = run_input(sb, input, block);
      EXPECT_EQ(r.exit_code, 0) << engine_log(sb, r);
      for (size_t i = 0; i < forms.size(); ++i) {
        SCOPED_TRACE(::testing::PrintToString(forms[i]));
        const std::string n = std::to_string(i);
        EXPECT_EQ(read_file(sb.work() / ("b" + n + ".txt")), "beta" + n + "\n") << engine_log(sb, r);
        // A blank line before the command's is the body's.
        EXPECT_EQ(read_file(sb.work() / ("a" + n + ".txt")), "alpha" + n + "\n" + forms[i].substr(0, forms[i].rfind('\n') + 1));
      }
      // As the body's first line: the subjob has no data, and the line is
      // never written as its text.
      for (const std::string& form : forms) {
        SCOPED_TRACE(::testing::PrintToString(form));
        EngineSandbox sb1;
        r = run_input(sb1, std::string(first) + "0.txt\n" + form + "!FILE /F./b0.txt\nbeta\n", block);
        const fs::path a = sb1.work() / "a0.txt";
        EXPECT_EQ(fs::exists(a) ? read_file(a).find("!FILE") : std::string::npos, std::string::npos) << engine_log(sb1, r);
      }
    }
    // Text that holds a "!" but no command: printed at the start, kept in a body.
    for (const std::string& text : texts) {
      SCOPED_TRACE(::testing::PrintToString(text));
      EngineSandbox sb;
      auto r = run_input(sb, text + "\nplain\n", block);
      EXPECT_EQ(r.exit_code, 0) << engine_log(sb, r);
      EXPECT_EQ(read_file(sb.work() / "rest.prn").find(text + "\nplain\n"), 0u) << engine_log(sb, r);
      EngineSandbox sb2;
      const std::string body = "alpha\n" + text + "\nomega\n";
      r = run_input(sb2, "!FILE /F./o.txt\n" + body, block);
      EXPECT_EQ(r.exit_code, 0) << engine_log(sb2, r);
      EXPECT_EQ(read_file(sb2.work() / "o.txt"), body);
      EXPECT_FALSE(fs::exists(sb2.work() / "no.txt"));
    }
  }
}

TEST(BangCommands, GatesOffPrintTheLinesAsText) {
  struct Case {
    const char* settings;
    const char* input;
  } cases[] = {
      {"allowbangs=0\n", "!FILE /F./part1.txt\nalpha\n"},
      // "!SET" cannot open the gate of "!RUN" for the rest of the input.
      {"", "!SET allowbangrun=1\n!RUN touch ./x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EngineSandbox sb;
    auto r = run_input(sb, c.input, c.settings);
    EXPECT_EQ(r.exit_code, 0) << engine_log(sb, r);
    EXPECT_FALSE(fs::exists(sb.work() / "x"));
    EXPECT_FALSE(fs::exists(sb.work() / "part1.txt"));
    std::string printed = read_file(sb.work() / "rest.prn");
    EXPECT_NE(printed.find(c.input[1] == 'F' ? "!FILE /F./part1.txt\nalpha\n" : "!RUN touch ./x"), std::string::npos)
        << printed;
  }
  EngineSandbox sb;
  auto r = run_input(sb, "!SET allowbangrun=1\n!RUN touch ./x");
  EXPECT_NE(engine_log(sb, r).find("!SET refused for key allowbangrun"), std::string::npos) << engine_log(sb, r);
}

TEST(BangCommands, SetChangesTheRestOfTheInputAndZeroIsFalse) {
  for (auto [value, deleted] : {std::pair{"1", true}, std::pair{"0", false}}) {
    SCOPED_TRACE(value);
    EngineSandbox sb;
    auto r = run_input(sb, std::string("!SET delete=") + value + "\n!FILE /F./o.txt\nhello\n");
    EXPECT_EQ(r.exit_code, 0) << engine_log(sb, r);
    EXPECT_EQ(read_file(sb.work() / "o.txt"), "hello\n");
    EXPECT_EQ(fs::exists(sb.work() / "in.txt"), !deleted) << engine_log(sb, r);
  }
}

TEST(BangCommands, ResetRestoresTheStateBeforeTheLastSet) {
  EngineSandbox sb;
  auto r = run_input(sb, "!SET docname=First\n!RESET\n!FILE /F./o.txt\nhello\n");
  EXPECT_EQ(r.exit_code, 0) << engine_log(sb, r);
  EXPECT_EQ(read_file(sb.work() / "o.txt"), "hello\n");
  EXPECT_NE(engine_log(sb, r).find("Debug: !SET docname=First (profile)"), std::string::npos);
  EXPECT_NE(engine_log(sb, r).find("Debug: Bang-Reset encountered"), std::string::npos);
}

TEST(BangCommands, QuotedNameAcrossAContinuationLine) {
  EngineSandbox sb;
  auto r = run_input(sb, "!FILE /F\"./My\\\nName.txt\" /BOGUS\nbody\n");
  EXPECT_EQ(r.exit_code, 0) << engine_log(sb, r);
  EXPECT_EQ(read_file(sb.work() / "My Name.txt"), "body\n") << engine_log(sb, r);
  EXPECT_NE(engine_log(sb, r).find("Debug: Bang parameter invalid, processing anyway: /BOGUS"), std::string::npos);
}

TEST(BangCommands, PdfSubjobEndsAtTheNextKeyword) {
  // With 7-byte blocks the ending keyword arrives cut inside the subjob.
  for (std::string block : {"", "lookaheadbufsize=7\n"}) {
    SCOPED_TRACE("settings: " + block);
    EngineSandbox sb;
    auto r = run_input(sb, "!PDF /F./Sub.pdf\nhello pdf\n!FILE /F./after.txt\ntail\n", block, "/FPDF://./rest.pdf");
    EXPECT_EQ(r.exit_code, 0) << engine_log(sb, r);
    ASSERT_TRUE(fs::exists(sb.work() / "Sub.pdf")) << engine_log(sb, r);
    auto text = run_process({"pdftotext", (sb.work() / "Sub.pdf").string(), "-"});
    EXPECT_NE(text.out.find("hello pdf"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("tail"), std::string::npos);
    EXPECT_EQ(text.out.find("!FILE"), std::string::npos);
    EXPECT_EQ(read_file(sb.work() / "after.txt"), "tail\n");
  }
}

TEST(BangCommands, APageRangeEndsASubjobButNotTheCommandsAfterIt) {
  // 100 pages of 10 lines, more than the look-ahead holds, of which the
  // range keeps the first: the job refuses data while its lines are replayed.
  std::string input = "!PDF /F./Sub.pdf\n";
  for (int i = 1; i <= 100; ++i) {
    for (int j = 1; j <= 10; ++j) input += "page " + std::to_string(i) + " line " + std::to_string(j) + "\n";
    input += "\f";
  }
  input += "\n!FILE /F./after.txt\ntail\n";
  EngineSandbox sb;
  auto r = run_input(sb, input, "", "-lastpage=1 /FPDF://./rest.pdf");
  EXPECT_EQ(r.exit_code, 0) << engine_log(sb, r);
  EXPECT_EQ(read_file(sb.work() / "after.txt"), "tail\n") << engine_log(sb, r);
  auto info = run_process({"pdfinfo", (sb.work() / "Sub.pdf").string()});
  EXPECT_NE(info.out.find("Pages:           1\n"), std::string::npos) << info.out;
}

TEST(BangCommands, RunStartsTheProgramWithTheSubjobFileAsOneArgument) {
  EngineSandbox sb;
  auto r = run_input(sb, "!RUNWAIT cp\nsome data\n!RUNWAIT touch ./ran.flag\nx\n", "allowbangrun=1\n");
  // cp with the file alone fails: the run fails for it, the job goes on.
  EXPECT_EQ(r.exit_code, shell::exit_subjob_failed) << engine_log(sb, r);
  EXPECT_TRUE(fs::exists(sb.work() / "ran.flag")) << engine_log(sb, r);
  EXPECT_NE(engine_log(sb, r).find("Failed Bang subjob Run of cp"), std::string::npos) << engine_log(sb, r);
  EXPECT_NE(engine_log(sb, r).find("Bang subjob Run of touch"), std::string::npos) << engine_log(sb, r);
}

// A program a "!" line starts and waits for (a mail sender, a "!RUNWAIT")
// that fails, or still runs when its wait ends, fails the run with the code
// of its kind (one that cannot start keeps the custom program's code) and
// keeps the input under -d; one that succeeds, or is not waited for, lets
// the input go.
TEST(BangCommands, AWaitedProgramThatFailsFailsTheRunAndKeepsItsInput) {
  struct Case {
    const char* what;
    const char* line;
    const char* sender;  // the mail sender's body, or nullptr for none
    int exit_code;
  };
  const Case cases[] = {
      {"runwait fails", "!RUNWAIT /bin/false", nullptr, shell::exit_subjob_failed},
      {"runwait cannot start", "!RUNWAIT ./no-such-program", nullptr, shell::exit_by_custom_failed},
      {"runwait killed", "!RUNWAIT /bin/sh -c \"kill -9 $$\"", nullptr, shell::exit_subjob_failed},
      {"runwait outlasts its wait", "!RUNWAIT /bin/sh -c \"sleep 20\"", nullptr, shell::exit_subjob_failed},
      {"runwait succeeds", "!RUNWAIT /bin/true", nullptr, 0},
      {"run is not waited for", "!RUN /bin/false", nullptr, 0},
      {"mail sender fails", "!COURLANE /ea@example.com /sSubj", "exit 52", shell::exit_email_failed},
      {"mail sender missing", "!COURLANE /ea@example.com /sSubj", "", shell::exit_by_custom_failed},
      {"mail sender succeeds", "!COURLANE /ea@example.com /sSubj", "exit 0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSandbox sb;
    const fs::path sender = sb.work() / "sender.sh";
    std::string general = "allowbangrun=1\n";
    if (c.sender) {
      if (*c.sender) {
        write_file(sender, std::string("#!/bin/sh\n") + c.sender + "\n");
        ::chmod(sender.c_str(), 0755);
      }
      general += "[Externals]\nobjcourlane=" + sender.string() + "\n";
    }
    auto r = run_input(sb, std::string(c.line) + "\nbody\n", general, "-d -vlevel=raw -f./rest.prn");
    EXPECT_EQ(r.exit_code, c.exit_code) << engine_log(sb, r);
    EXPECT_EQ(fs::exists(sb.work() / "in.txt"), c.exit_code != 0) << engine_log(sb, r);
  }
}

TEST(BangCommands, PclCommandTextsOnThePagesSplitTheJobByPage) {
  // Three pages; the command texts are printed one inch down on pages 1 and 3.
  const std::string esc = "\x1b";
  auto page = [&](const std::string& text) { return esc + "*p150x300Y" + text + "\r\nbody\r\n\f"; };
  const std::string first = esc + "E" + page("!FILE /F./Part1.prn") + page("plain page");
  const std::string second = page("!FILE /F./Part2.prn") + esc + "E";
  auto blanked = [](std::string s) {
    size_t at = s.find("!FILE");
    return s.replace(at, 19, std::string(19, ' '));
  };
  struct Case {
    const char* profile;
    bool split;
  } cases[] = {
      {"[Tessara]\npclbang=1\n", true},
      {"[Tessara]\npclbang=0\n", false},
      {"[Tessara]\npclbang=1\npclbang-top=2\n", false},        // printed above the region
      {"[Tessara]\npclbang=1\npclbang-typeface=4148\n", false},  // in another typeface
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    EngineSandbox sb;
    write_file(sb.config_dir() / "bang.profile", c.profile);
    auto r = run_input(sb, first + second, "", "-profile=bang -vlevel=raw -f./rest.prn");
    EXPECT_EQ(r.exit_code, 0) << engine_log(sb, r);
    if (c.split) {
      EXPECT_EQ(read_file(sb.work() / "Part1.prn"), blanked(first)) << engine_log(sb, r);
      EXPECT_EQ(read_file(sb.work() / "Part2.prn"), blanked(second));
      EXPECT_FALSE(fs::exists(sb.work() / "rest.prn"));
    } else {
      EXPECT_EQ(read_file(sb.work() / "rest.prn"), first + second) << engine_log(sb, r);
      EXPECT_FALSE(fs::exists(sb.work() / "Part1.prn"));
    }
  }
}

TEST(BangCommands, UnsentSubjobsKeepTheirFileAndFailVisibly) {
  EngineSandbox sb;
  // No e-mail method is set up.
  auto r = run_input(sb, "!EMAIL /E=someone@example.org /F./mail.txt\nbody\n");
  EXPECT_EQ(r.exit_code, 5) << engine_log(sb, r);
  EXPECT_EQ(read_file(sb.work() / "mail.txt"), "body\n");
  EXPECT_NE(engine_log(sb, r).find("No email type defined"), std::string::npos) << engine_log(sb, r);
}

TEST(BangCommands, DistillingReportsGhostscriptFailure) {
  TempDir dir;
  write_file(dir / "good.pdf", "%!PS\n/Helvetica findfont 12 scalefont setfont 72 720 moveto (Hi) show showpage\n");
  write_file(dir / "bad.pdf", "%!PS\n/nosuchoperator_here cvx exec\n");
  EXPECT_TRUE(job::DistillPostScriptToPdf((dir / "good.pdf").string()));
  EXPECT_EQ(read_file(dir / "good.pdf").substr(0, 5), "%PDF-");
  EXPECT_FALSE(job::DistillPostScriptToPdf((dir / "bad.pdf").string()));
  EXPECT_FALSE(fs::exists(dir / "good.ps"));
  // The failed one keeps its PostScript; "%" in a name is not a page format.
  EXPECT_EQ(read_file(dir / "bad.pdf"), "%!PS\n/nosuchoperator_here cvx exec\n");
  EXPECT_FALSE(fs::exists(dir / "bad.ps"));
  // An EPS behind its DOS header that fails keeps its bytes as they came,
  // header and preview too; one that draws is a PDF.
  for (const bool good : {false, true}) {
    const std::string eps = tessara::test::dos_eps(
        {good ? "%!PS\nshowpage\n" : "%!PS\n/nosuchoperator_here cvx exec\n",
         std::string("II*\0\x08\0\0\0", 8)});
    write_file(dir / "eps.pdf", eps);
    EXPECT_EQ(job::DistillPostScriptToPdf((dir / "eps.pdf").string()), good);
    if (good) {
      EXPECT_EQ(read_file(dir / "eps.pdf").substr(0, 5), "%PDF-");
    } else {
      EXPECT_EQ(read_file(dir / "eps.pdf"), eps);
    }
  }
  write_file(dir / "p%d.pdf", read_file(dir / "bad.pdf").substr(0, 5) + "\nshowpage\n");
  EXPECT_TRUE(job::DistillPostScriptToPdf((dir / "p%d.pdf").string()));
  EXPECT_EQ(read_file(dir / "p%d.pdf").substr(0, 5), "%PDF-");
  EXPECT_FALSE(fs::exists(dir / "p1.pdf"));
}

TEST(BangCommands, RawPostScriptToAPdfNameIsDistilled) {
  const std::string good = "%!PS\n/Helvetica findfont 12 scalefont setfont 72 720 moveto (Hello ps) show showpage\n";
  const std::string bad = "%!PS\n/nosuchoperator_here cvx exec\n";
  EngineSandbox sb;
  auto r = run_input(sb, good, "", "-vlevel=raw -f./out.pdf");
  EXPECT_EQ(r.exit_code, 0) << engine_log(sb, r);
  auto text = run_process({"pdftotext", (sb.work() / "out.pdf").string(), "-"});
  EXPECT_NE(text.out.find("Hello ps"), std::string::npos) << text.err;
  EngineSandbox sb2;
  r = run_input(sb2, bad, "", "-vlevel=raw -f./bad.pdf");
  EXPECT_EQ(r.exit_code, 4) << engine_log(sb2, r);
  // A job that failed puts nothing under the name: no PostScript posing
  // as a PDF.
  EXPECT_FALSE(fs::exists(sb2.work() / "bad.pdf"));
  EXPECT_EQ(engine_log(sb2, r).find("Job complete"), std::string::npos);
}

TEST(BangCommands, SettableKeysLeaveProgramsAndGatesAlone) {
  for (const char* key : {"allowbangrun", "allowbangs", "objcourlane", "program", "params", "type", "InputFilter",
                          "raw-name", "printinit-file", "outputdir"})
    EXPECT_FALSE(job::IsBangSettableKey(key)) << key;
  for (const char* key : {"delete", "DOCNAME", "pscopies", "print-name"}) EXPECT_TRUE(job::IsBangSettableKey(key)) << key;
}

}  // namespace
}  // namespace tessara::test

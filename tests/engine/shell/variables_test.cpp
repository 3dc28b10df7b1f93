// Job variables, ${...} expansion, list conversions and input lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ctime>
#include <mutex>

#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/variables.h"
#include "tests/engine/shell/config_sandbox.h"
#include "tests/support/test_support.h"

namespace tessara::shell {
namespace {

using testing::ConfigSandbox;

std::vector<std::string> logged;
void remember_line(const std::string& text) { logged.push_back(text); }

TEST(ExpandVariables, UniqueNumberTakesTheFirstFreeName) {
  ConfigSandbox box;
  EXPECT_EQ(ExpandVariables("out${ZT_UNIQ_99}.pdf"), "out01.pdf");
  // The number is claimed for this process until written: again the same.
  EXPECT_EQ(ExpandVariables("out${ZT_UNIQ_99}.pdf"), "out01.pdf");
  test::write_file(box.cwd() / "out01.pdf", "written");
  EXPECT_EQ(ExpandVariables("out${zt_uniq_99}.pdf"), "out02.pdf");
  for (int i = 2; i <= 99; ++i) test::write_file(box.cwd() / ("out" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".pdf"), "written");
  // Every number taken: the last one is used.
  EXPECT_EQ(ExpandVariables("out${ZT_UNIQ_99}.pdf"), "out99.pdf");
}

TEST(ExpandVariables, TextAroundTheNumberIsNeverAFormat) {
  ConfigSandbox box;
  EXPECT_EQ(ExpandVariables("a%s%n%d%%-${ZT_UNIQ_999}.txt"), "a%s%n%d%%-001.txt");
  EXPECT_EQ(ExpandVariables("%08x${ZT_UNIQ_9}_${ZT_UNIQ_99}"), "%08x1_01");
  // Not only nines: no unique number, the bare name stays.
  EXPECT_EQ(ExpandVariables("${ZT_UNIQ_98}"), "ZT_UNIQ_98");
}

TEST(ExpandVariables, CharacterCodesAndFixedNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"${65}", "A"},           {"${H41}", "A"},       {"${x41}", "A"},      {"${O101}", "A"},
      {"${^M}", "\r"},          {"${$}", "$"},         {"${ZT_VERSION}", "3"}, {"a${}b", "ab"},
      {"${unknown_name}", "UNKNOWN_NAME"},             {"x${65", "x${65"},   {"${H4}", "H4"},
      {"${65}${66}", "AB"},     {"${ZT_PROCESS_ID}", std::to_string(::getpid())},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandVariables(c.in), c.want) << c.in;
}

TEST(ExpandVariables, DatesAndDocumentName) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  EXPECT_EQ(ExpandVariables("${ZT_DATE_yyyy}"), std::to_string(tm.tm_year + 1900));
  EXPECT_EQ(ExpandVariables("${ZT_DATE}").size(), 6u);
  EXPECT_EQ(ExpandVariables("${ZT_TIME}").size(), 9u);
  CurrentProfile.profile.docname = "/srv/docs/report.final.pdf";
  EXPECT_EQ(ExpandVariables("${ZT_DOCNAME}|${ZT_DOCPATH}|${ZT_DOCEXT}"), "report.final|/srv/docs/|pdf");
  CurrentProfile.profile.docname.clear();
}

TEST(ExpandVariables, CallerListAndEnvironment) {
  ::setenv("TESSARA_TEST_VALUE", "from-env", 1);
  ::unsetenv("TESSARA_TEST_UNSET");
  const std::vector<std::string> names{"ZT_PAGENUMBER"}, values{"${65}"};
  // A value from the list is not expanded again.
  EXPECT_EQ(ExpandVariables("p${zt_pagenumber}", names, values), "p${65}");
  EXPECT_EQ(ExpandVariables("${TESSARA_TEST_VALUE}", names, values), "from-env");
  EXPECT_EQ(ExpandVariables("[${TESSARA_TEST_UNSET}]", names, values), "[]");
  EXPECT_EQ(ExpandVariables("${TESSARA_TEST_VALUE}"), "TESSARA_TEST_VALUE");
}

TEST(ExpandVariables, FoldersOfTheProgram) {
  ConfigSandbox box;
  EXPECT_EQ(ExpandVariables("${ZT_USERDATA}x"), UserDataFolder + "x");
  EXPECT_EQ(ExpandVariables("${ZT_MY_DOCS}"), (box.root() / "home" / "Documents").string());
  EXPECT_EQ(ExpandVariables("${ZT_PROGRAM_DIR}"), ProgramFolder);
  EXPECT_THAT(ExpandVariables("${ZT_WINDOWS_VERSION}"), ::testing::MatchesRegex("[0-9]+\\.[0-9]+"));
  EXPECT_THAT(ExpandVariables("${ZT_WINDOWS_VERSION_EX}"), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+/.*"));
  // No Windows folder on this system: the name itself.
  EXPECT_EQ(ExpandVariables("${ZT_WINDIR}"), "ZT_WINDIR");
}

TEST(JobVariables, ReplacedInOrder) {
  FileName = "/in/a b.txt";
  FileNames = "/in/a b.txt\n/in/c.txt";
  FileNamesEx = "/x/1.txt";
  PrintToName = "PDF://o.pdf";
  PrintToNames = "";
  Attachments = "att.pdf";
  ProfileName = "/cfg/office.profile";
  CurrentService.Name = "svc";
  CurrentProfile.print.print_name = "Laser 1";
  CurrentProfile.fax.to = "555";
  CurrentProfile.email.to = "a@b";
  CurrentProfile.profile.docname = "Doc";
  EXPECT_EQ(SubstituteJobVariables("%1|%filenames|%filenamesex|%filename|%printtoname|%printtonames|%attachments"),
            "\"/in/a b.txt\"|\"\"/in/a b.txt\",/in/c.txt\"|\"/x/1.txt\"|\"/in/a b.txt\"|\"PDF://o.pdf\"|\"\"|\"att.pdf\"");
  EXPECT_EQ(SubstituteJobVariables("%profile %svcname %printer %faxnumber %docname %email %PRINTER"),
            "\"office.profile\" svc \"Laser 1\" 555 Doc a@b %PRINTER");
  FileName = FileNames = FileNamesEx = PrintToName = Attachments = ProfileName = CurrentService.Name = "";
  ReadIniTable("", ProfileTable(), false);
}

// A client's name is kept as a name the engine reads as that file and
// nothing more; an ordinary name keeps itself.
TEST(ReceivedNames, KeptAsTheFileAndNothingMore) {
  const struct {
    const char* name;
    const char* kept;
  } cases[] = {
      {"x.manifest", "_x.manifest_"},   {"L.MANILINK", "_L.MANILINK_"},  {"@l", "_@l_"},
      {"txt.profile", "_txt.profile_"}, {"t.ini", "_t.ini_"},            {"-EMAIL=a@b", "_EMAIL=a@b"},
      {"-x.manifest", "__x.manifest_"}, {"*", "_"},                      {"a?.txt", "a_.txt"},
      {"${46}x", "_{46}x"},             {"*.manifest", "__.manifest_"}, {"${47}@l", "_{47}@l"},
      {"report.txt", "report.txt"},     {"invoice 2024.pdf", "invoice 2024.pdf"},
      {"data.prn", "data.prn"},         {"\xC3\x9Cmlaut.txt", "\xC3\x9Cmlaut.txt"},
      {"50% off.txt", "50% off.txt"},   {"a[1].txt", "a[1].txt"},      {"x.manifest.txt", "x.manifest.txt"},
      {"mail@host.txt", "mail@host.txt"}, {"a-b.txt", "a-b.txt"},      {"${x", "${x"},
      // A meaning beside a work file's name, a hidden one, a control character.
      {"ztlpd-y.manifest", "_ztlpd-y.manifest_"}, {"ztftp-k.manilink", "_ztftp-k.manilink_"},
      {"ztlpd-x.profile", "_ztlpd-x.profile_"},   {"@x.idx", "_@x.idx_"},
      {".x.manifest", "_.x.manifest_"},           {"\xC2\x85z.manifest", "_\xC2\x85z.manifest_"},
      {"a\nb.manifest", "_a\nb.manifest_"},
      {"x.idx", "x.idx"},                         {"ztlpd-job.1", "ztlpd-job.1"},
  };
  // A long list's name is cut to fit a folder's entry, with room for a
  // number, and still keeps no meaning.
  for (std::size_t size : {240u, 246u, 254u, 255u, 400u}) {
    for (const std::string& tail : {std::string(".manifest"), std::string("\xC3\x9C.ini")}) {
      std::string name = std::string(size - tail.size(), 'm') + tail;
      KeepAsReceivedName(name);
      EXPECT_LE(name.size() + 4, 255u) << size;
      EXPECT_TRUE(name.starts_with("_m") && name.ends_with("_")) << name;
      EXPECT_EQ(name.find("\xC3_"), std::string::npos) << "a character cut in two";
      const std::string once = name;
      KeepAsReceivedName(name);
      EXPECT_EQ(name, once);
    }
  }
  // An ordinary long name keeps itself.
  std::string plain = std::string(251, 'p') + ".txt";
  KeepAsReceivedName(plain);
  EXPECT_EQ(plain.size(), 255u);
  for (const auto& c : cases) {
    std::string name = c.name;
    KeepAsReceivedName(name);
    EXPECT_EQ(name, c.kept) << c.name;
    // Kept once is kept.
    KeepAsReceivedName(name);
    EXPECT_EQ(name, c.kept) << c.name;
  }
}

// A value put in for a marker is text: a file named "a%email.txt" is that
// name in a program's command, not the mail address.
TEST(JobVariables, AValueIsNeverReadForMarkers) {
  FileName = "/out/a%email%printer.txt";
  CurrentProfile.email.to = "owner@example.com";
  CurrentProfile.print.print_name = "Laser";
  EXPECT_EQ(SubstituteJobVariables("run %filename %email"), "run \"/out/a%email%printer.txt\" owner@example.com");
  EXPECT_EQ(ReplaceJobVariables("%1|%printer", false), "/out/a%email%printer.txt|Laser");
  FileName = "";
  ReadIniTable("", ProfileTable(), false);
}

TEST(Lists, CommaListsAndLines) {
  EXPECT_EQ(LinesToCommaList("a\nb c\r\nd"), "a,\"b c\",d");
  EXPECT_EQ(CommaListToLines("\"/a b/x,y\",z,\"q\""), "/a b/x,y\nz\nq");
  EXPECT_EQ(CommaListToLines(""), "");
  EXPECT_EQ(CommaListToLines(LinesToCommaList("one two\nthree")), "one two\nthree");
}

TEST(Lists, ExpandFileList) {
  ConfigSandbox box;
  const auto d = box.root() / "in";
  std::filesystem::create_directories(d / "sub");
  test::write_file(d / "b.txt", "b");
  test::write_file(d / "a.txt", "a");
  test::write_file(d / "c.dat", "c");
  test::write_file(box.cwd() / "here.txt", "h");
  const std::string in = d.string() + "/";
  std::string list = in + "*.txt\n-\n@" + in + "list\nhttp://h/x\n" + in + "missing.txt\n" + in + "sub\n" + in +
                     "\nhere.txt";
  EXPECT_EQ(ExpandFileList(list), in + "a.txt\n" + in + "b.txt\n-\n@" + in + "list\nhttp://h/x\n" + in + "a.txt\n" +
                                      in + "b.txt\n" + in + "c.dat\n" + CurrentFolder + "here.txt");
}

TEST(Lists, ExpandAttachmentListLogsMissingFiles) {
  ConfigSandbox box;
  test::write_file(box.root() / "att.pdf", "x");
  ProgramDefaults.general.defaultattdir = box.root().string();
  ProgramDefaults.general.debug = true;
  logged.clear();
  SetLogDisplayHook(remember_line);
  EXPECT_EQ(ExpandAttachmentList("att.pdf,nothere.pdf", false), (box.root() / "att.pdf").string());
  EXPECT_EQ(ExpandAttachmentList("nothere.pdf", true), "");
  SetLogDisplayHook(nullptr);
  auto has = [](const std::string& s) {
    for (const auto& l : logged)
      if (l.find(s) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("Debug: Attachment does not exist: nothere.pdf"));
  EXPECT_TRUE(has("Debug: Bang attachment does not exist: nothere.pdf"));
}

TEST(Lists, MergeTiffInputs) {
  ConfigSandbox box;
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(box.root());
  for (const char* tif : {"a.tif", "b.tif", "c.TIF", "c.tif"}) test::write_file(tif, std::string("II*\0\x08\0\0\0", 8));
  std::vector<std::string> seen;
  const TiffMerger merge = [&](const std::vector<std::string>& in, const std::string& out) {
    seen = in;
    test::write_file(out, "merged");
    return true;
  };
  std::string out = MergeTiffInputs("a.tif\nb.txt\nc.TIF", merge);
  EXPECT_EQ(seen, (std::vector<std::string>{"a.tif", "c.TIF"}));
  // The merged copy is made under a name of its own, in the temporary folder.
  const std::vector<std::string> lines = split_lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0], "b.txt");
  EXPECT_TRUE(lines[1].starts_with(TempFolder + "ZtMerge.ztmp-") && lines[1].ends_with(".tif")) << lines[1];
  EXPECT_EQ(test::read_file(lines[1]), "merged");
  EXPECT_NE(split_lines(MergeTiffInputs("a.tif\nc.tif", merge)).back(), lines[1]) << "a second merge, a second name";
  // One TIFF: nothing to merge.
  EXPECT_EQ(MergeTiffInputs("a.tif\nb.txt", merge), "a.tif\nb.txt");
  // A merge that fails keeps the inputs rather than dropping them.
  EXPECT_EQ(MergeTiffInputs("a.tif\nc.tif", [](const std::vector<std::string>&, const std::string&) { return false; }),
            "a.tif\nc.tif");
  std::filesystem::current_path(cwd);
}

// What the merge takes for a TIFF: a file with a TIFF header whatever its
// name; nothing else, a ".tif" name over other content neither.
TEST(Lists, MergeTiffInputsKnowsATiffByItsHeader) {
  ConfigSandbox box;
  const std::filesystem::path dir = box.root();
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  for (const char* tif : {"a.tif", "a.TIF", "x1.tiff", "x2.TIFF", "x3.Tiff", "b.tif"})
    test::write_file(dir / tif, std::string("II*\0\x08\0\0\0", 8));
  test::write_file(dir / "text.tif", "First line.\n");
  test::write_file(dir / "scan.dat", std::string("II*\0\x08\0\0\0", 8));
  test::write_file(dir / "motorola.bin", std::string("MM\0*\0\0\0\x08", 8));
  test::write_file(dir / "notes.dat", "II is not a TIFF\n");
  test::write_file(dir / "short.dat", "II");
  const struct {
    std::string name;
    bool tiff;
  } rows[] = {
      {"a.tif", true},           {"a.TIF", true},
      {"x1.tiff", true},         {"x2.TIFF", true},
      {"x3.Tiff", true},         {(dir / "scan.dat").string(), true},
      {(dir / "motorola.bin").string(), true},
      {"text.tif", false},       {"gone.tif", false},
      {"a.txt", false},          {"a.tifx", false},
      {"tif", false},            {(dir / "notes.dat").string(), false},
      {(dir / "short.dat").string(), false},
      {"no/such/file.dat", false}, {dir.string(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsTiffInput(row.name), row.tiff);
    std::vector<std::string> seen;
    const TiffMerger merge = [&](const std::vector<std::string>& in, const std::string& out) {
      seen = in;
      test::write_file(out, "merged");
      return true;
    };
    const std::vector<std::string> lines = split_lines(MergeTiffInputs("b.tif\nc.txt\n" + row.name, merge));
    const std::vector<std::string> merged = row.tiff ? std::vector<std::string>{"b.tif", row.name} : std::vector<std::string>{};
    EXPECT_EQ(seen, merged);
    EXPECT_EQ(lines.size(), row.tiff ? 2u : 3u);
  }
  std::filesystem::current_path(cwd);
}

// A start removes what ended runs left in the temporary folder: the
// engine's own marked names whose process is gone, never a live run's, and
// never an output kept there that only looks alike.
TEST(TempFiles, ALaterStartRemovesOnlyTheEngineFilesOfEndedRuns) {
  namespace fs = std::filesystem;
  ConfigSandbox box;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string gone = std::to_string(child);
  const std::string kept = "scan-" + gone + "-ABCDEF.pdf", left = "ZtFax32Job.ztmp-" + gone + "-Ab12Cd.tif";
  const std::string live = CreateTempFile("ZtFax32Job", ".tif");
  ASSERT_FALSE(live.empty());
  const fs::path folder(TempFolder);
  for (const std::string& name : {kept, left})
    test::write_file(folder / name, "x");
  fs::create_directories(folder / ("pdf2tif.ztmp-" + gone + "-Qw34Er"));
  EXPECT_EQ(RemoveLeftoversOfEndedRuns(), 2);
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(folder / kept)) << "an output named alike stays";
  EXPECT_FALSE(fs::exists(folder / left));
  EXPECT_FALSE(fs::exists(folder / ("pdf2tif.ztmp-" + gone + "-Qw34Er")));
}

TEST(Lists, PdfPrintToNames) {
  CurrentProfile.profile.type = 5;
  CurrentProfile.profile.subtype = 3;
  FileNamesEx = "1.txt\n2.txt\n3.txt";
  PrintToNames = "file://out/a.pdf\nb.pdf";
  MakePdfPrintToNames();
  EXPECT_TRUE(CurrentProfile.print.printtofile);
  // The third input gets no name here: the run numbers it beside the last.
  EXPECT_EQ(PrintToNames, "PDF://out/a.pdf?view\nPDF://b.pdf?view");
  EXPECT_EQ(PrintToName, "");
  // Without names the first input's PDF is named after it.
  PrintToNames = "";
  CurrentProfile.profile.subtype = 0;
  MakePdfPrintToNames();
  EXPECT_EQ(PrintToNames, "PDF://");
  FileNamesEx = PrintToNames = "";
  ReadIniTable("", ProfileTable(), false);
}

TEST(Passwords, ScrambleRoundTrips) {
  using namespace std::string_literals;
  // The literal operator keeps the leading NUL and takes exactly the bytes written.
  for (std::string p : {""s, "secret"s, "\0\xff\x7f long password"s}) {
    std::string stored = ScramblePassword(p);
    if (!p.empty()) {
      EXPECT_NE(stored, p);
    }
    EXPECT_EQ(UnscramblePassword(stored), p);
  }
}

}  // namespace
}  // namespace tessara::shell

namespace tessara::shell {
namespace {

TEST(Passwords, HiddenInLogTextAndArguments) {
  struct Case {
    std::string text, log_form;
  };
  const std::vector<Case> cases = {
      {"Printing to file pdf:///t/a.pdf?user=S1?owner=S2", "Printing to file pdf:///t/a.pdf?user=********?owner=********"},
      {"x.pdf?title=Q3?USER=a b?cert_password=c", "x.pdf?title=Q3?USER=********?cert_password=********"},
      {"tif://f.tif?faxpass=1\nnext line", "tif://f.tif?faxpass=********\nnext line"},
      {"Bad parameter: -emailpass=abc def", "Bad parameter: -emailpass=******** def"},
      {"Unable to read file http://bob:pw@host/a.txt", "Unable to read file http://bob:********@host/a.txt"},
      {"pdf://a.pdf?title=user=x?view", "pdf://a.pdf?title=user=x?view"},
      {"no passwords here: http://host/a?b", "no passwords here: http://host/a?b"},
  };
  for (const auto& c : cases) EXPECT_EQ(HidePasswords(c.text), c.log_form) << c.text;
  // An argument's switch value runs to its end; keep_length keeps the size.
  EXPECT_EQ(HideArgumentPasswords("/EMAILPASS=a b"), "/EMAILPASS=********");
  EXPECT_EQ(HideArgumentPasswords("/FPDF://x.pdf?owner=abc?title=t", true), "/FPDF://x.pdf?owner=***?title=t");
  EXPECT_EQ(MaskedCommandLine("tessara", {"-emailpass=x", "/PDF?user=y"}),
            "tessara -emailpass=******** /PDF?user=********");
}

}  // namespace
}  // namespace tessara::shell

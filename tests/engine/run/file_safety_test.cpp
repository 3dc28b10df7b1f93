// Ordinary command lines through the real engine touch only the files they
// were asked to: an output named like its input, a mistyped input folder and
// an output into a missing folder each fail with their reason and leave
// every file as it was; a long list file prints every file it names.
#include <gtest/gtest.h>

#include <map>

#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

// Every file below the folders, with its content.
std::map<std::string, std::string> snapshot(const std::vector<fs::path>& folders) {
  std::map<std::string, std::string> files;
  for (const fs::path& folder : folders)
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) files[e.path().string()] = read_file(e.path());
  return files;
}

TEST(FileSafety, EachCommandLineKeepsEveryFileItWasNotAskedToChange) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // in the current folder
    std::vector<std::string> args;
    int exit_code;
    std::string reason;  // on the console, although quiet
  } cases[] = {
      {"output named like its input, by another path", {{"r.txt", "precious\n"}},
       {"-q", "-vlevel=raw", "-f./r.txt", "-d", "r.txt"}, 4, "is the input"},
      {"init file and output into the input", {{"i.txt", "init\n"}, {"s.txt", "keep s\n"}},
       {"-q", "-vlevel=raw", "-init=./i.txt", "-f./s.txt", "s.txt"}, 4, "is the input"},
      {"mistyped input folder", {{"a.txt", "not this one\n"}},
       {"-q", "-vlevel=raw", "-f./o.prn", "-d", "typo-dir/a.txt"}, 1, "No files found to process: typo-dir/a.txt"},
      {"raw output into a missing folder", {{"in.txt", "some text\n"}},
       {"-q", "-vlevel=raw", "-f./nodir/x.prn", "in.txt"}, 4, "./nodir/x.prn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSandbox sb;
    for (const auto& [name, text] : c.files) write_file(sb.work() / name, text);
    const auto before = snapshot({sb.work(), sb / "config"});
    const ProcessResult r = sb.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(snapshot({sb.work(), sb / "config"}), before);
  }
}

// Names far down a long list are printed like the first ones: the list is
// read to its end.  (Lines naming files that are gone are passed over, so
// the run stays short.)
TEST(FileSafety, AListFilePrintsEveryFileToItsLastLine) {
  EngineSandbox sb;
  fs::create_directories(sb.work() / "out");
  write_file(sb.work() / "first.txt", "first\n");
  write_file(sb.work() / "last.txt", "last\n");
  std::string list = "first.txt\n";
  for (int i = 0; i < 149998; ++i) list += "gone/x" + std::to_string(i) + ".txt\n";
  list += "last.txt\n";
  write_file(sb.work() / "list.txt", list);
  sb.write_settings("[General]\ndefaultoutputdir=" + (sb.work() / "out").string() + "\n");
  const ProcessResult r = sb.run({"-q", "-vlevel=raw", "-f./out/", "@list.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(sb.work() / "out" / "first"), "first\n");
  EXPECT_EQ(read_file(sb.work() / "out" / "last"), "last\n");
}

}  // namespace
}  // namespace tessara::test

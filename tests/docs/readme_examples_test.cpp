// The README's examples, run as a reader runs them: every line of the block
// under "## Examples", in order, through the shell, from a folder that holds
// the checkout's samples and the build, against a private CUPS server (the
// queue Office) and an SMTP sink on loopback.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/support/cups_suite.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

struct Example {
  std::string command, comment;
};

std::vector<Example> readme_examples() {
  std::istringstream in(read_file(source_dir() / "README.md"));
  std::vector<Example> out;
  bool section = false, block = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      if (block) break;
      section = line == "## Examples";
      continue;
    }
    if (!section) continue;
    if (line.rfind("```", 0) == 0) {
      if (block) break;
      block = line == "```sh";
      continue;
    }
    if (!block || line.find_first_not_of(' ') == std::string::npos) continue;
    const size_t hash = line.find("  # ");
    std::string command = line.substr(0, hash);
    command.erase(command.find_last_not_of(' ') + 1);
    out.push_back({command, hash == std::string::npos ? "" : line.substr(hash + 4)});
  }
  return out;
}

// The files a line writes: "./name" after a print-to scheme or -f.
std::vector<std::string> files_written(const std::string& command) {
  static const std::regex name(R"((?:-f|//)\./([^\s"?]+))");
  std::vector<std::string> out;
  for (std::sregex_iterator it(command.begin(), command.end(), name), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

class ReadmeExamples : public EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Office"}); }
};

TEST_F(ReadmeExamples, EveryLineRunsAsItStands) {
  const auto examples = readme_examples();
  ASSERT_GE(examples.size(), 10u) << "the README's examples block was not found";

  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  write_file(dir_ / "home/.config/tessara/tessara.ini",
             "[Email]\ndefaulttype=SMTP\n[EmailSMTP]\nserver=127.0.0.1\nport=" + std::to_string(sink.port()) +
                 "\nfrom=Reports\nfromaddress=reports@example.test\n");
  const fs::path cwd = dir_ / "cwd";
  fs::create_directory_symlink(bin_dir(), cwd / "build");
  fs::create_directory_symlink(source_dir() / "samples", cwd / "samples");
  fs::create_directory_symlink(source_dir() / "examples", cwd / "examples");
  ProcessOptions opts = opts_;
  opts.timeout_ms = 120000;

  size_t printed = 0, mailed = 0;
  for (const auto& [command, comment] : examples) {
    SCOPED_TRACE(command);
    const auto r = run_process({"/bin/sh", "-c", command}, opts);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& name : files_written(command)) {
      ASSERT_TRUE(fs::exists(cwd / name)) << name << " was not written\n" << r.err;
      EXPECT_GT(fs::file_size(cwd / name), 100u) << name;
    }
    if (command.find(" -pOffice ") != std::string::npos) {
      ++printed;
      EXPECT_EQ(listener_->wait_for(printed, std::chrono::seconds(60)).size(), printed) << "nothing reached Office";
    }
    if (command.find("?email=") != std::string::npos) {
      ++mailed;
      const auto mails = sink.messages();
      ASSERT_EQ(mails.size(), mailed) << r.err;
      ASSERT_EQ(mails.back().attachments.size(), 1u);
      EXPECT_EQ(mails.back().attachments[0].bytes.substr(0, 5), "%PDF-");
    }
  }
  EXPECT_GT(printed, 0u);
  EXPECT_GT(mailed, 0u);

  // What the lines made is what they say: the text of the report in its PDF,
  // every page of it in the TIFF and in the EMF pages.
  const auto pages = run_process({"pdfinfo", (cwd / "report.pdf").string()});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(pages.out, m, std::regex(R"(Pages:\s+(\d+))"))) << pages.out;
  const int count = std::stoi(m[1]);
  EXPECT_GT(count, 1);
  const auto text = run_process({"pdftotext", "-f", std::to_string(count), (cwd / "report.pdf").string(), "-"});
  EXPECT_NE(text.out.find("ACME WIDGETS"), std::string::npos) << "last page: " << text.out;
  const auto tiff = run_process({"tiffinfo", (cwd / "pages.tif").string()});
  size_t dirs = 0;
  for (size_t at = tiff.out.find("TIFF Directory"); at != std::string::npos; at = tiff.out.find("TIFF Directory", at + 1))
    ++dirs;
  EXPECT_EQ(dirs, size_t(count)) << "PDF pages turned into TIFF pages";
  char last[32];
  std::snprintf(last, sizeof last, "page%03d.emf", count);
  EXPECT_TRUE(fs::exists(cwd / last)) << last;
}

}  // namespace
}  // namespace tessara::test

// A file a stranger's job left carries the received mark, and the owner's
// own runs judge that mark input by input.  In one run over a folder that
// holds a marked stranger's file and the owner's own file asking for the
// same things, however the owner names them (the shell's "*", the engine's
// own wildcard, a manifest naming both, each file alone, standard input
// that is the file) and through the library (zt_print_file of each file,
// of a manifest naming them): the stranger's job writes nothing outside
// its folder and mails and embeds nothing, while the owner's files write,
// mail and embed as before.
// Test time-out: 600 seconds
// Each test runs in its own sandbox: its own engine and servers.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/services/received_cases.h"

namespace tessara::test {
namespace {

// What each file asks for.  "@W@" is the file's own word (its road, whose
// it is, its row), "@HOME@" the owner's home, "@ELSE@" a folder outside
// the one the files are kept in, "@SECRET@" the owner's private file.
struct Row {
  const char* what;
  const char* job;
  bool markup;  // the library reads it too ("!" lines are text there)
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all{
      {"!FILE outside its folder", "!FILE /F@HOME@/x-@W@\n@W@ file text\n", false},
      {"!EMAIL with the owner's file", "!EMAIL /EMAIL=victim@example.test /A@SECRET@ /J\"@W@\"\n@W@ mail text\n", false},
      {"!PDF elsewhere and mailed", "!PDF /FPDF://@ELSE@/@W@.pdf?email=victim@example.test\n@W@ pdf text\n", false},
      {"<ATTACH> of the owner's file", "<ZTML><BODY><ATTACH SRC=\"@SECRET@\" DESC=x>@W@ attach text</BODY></ZTML>\n",
       true},
  };
  return all;
}

enum class road { star, wildcard, manifest, alone, standard_input, library_file, library_manifest };

const char* road_label(road r) {
  switch (r) {
    case road::star: return "star";
    case road::wildcard: return "wildcard";
    case road::manifest: return "manifest";
    case road::alone: return "alone";
    case road::standard_input: return "stdin";
    case road::library_file: return "libfile";
    case road::library_manifest: return "libmanifest";
  }
  return "";
}

bool library_road(road r) { return r == road::library_file || r == road::library_manifest; }

fs::path host_script() { return source_dir() / "tests" / "services" / "library_host.py"; }

class OwnersRunJudgesEachInput : public ::testing::TestWithParam<road> {
 protected:
  void SetUp() override {
    ASSERT_NE(w_.smtp.port(), 0) << w_.smtp.why();
    sb_.write_settings("[General]\nlogging=1\ndebug=1\nlogname=" + log_file().string() + "\n" +
                       mail_and_fax_settings(w_.smtp.port()) + "[Print]\npdf-compress=0\n");
    for (const fs::path& f : {kept(), prn(), elsewhere()}) fs::create_directories(f);
  }
  fs::path kept() const { return sb_.root() / "kept"; }
  fs::path prn() const { return sb_.root() / "prn"; }
  fs::path elsewhere() const { return sb_.root() / "elsewhere"; }
  fs::path log_file() const { return sb_.root() / "engine.log"; }
  std::string log() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }
  ProcessOptions options() const {
    ProcessOptions o = sb_.options();
    o.env["PATH"] = (w_.aside / "bin").string() + ":/usr/bin:/bin";
    o.unset_env.push_back("TESSARA_RECEIVED_JOB");
    o.cwd = kept();
    return o;
  }
  static std::string word(road r, bool stranger, size_t row) {
    return std::string(road_label(r)) + (stranger ? "-str" : "-own") + std::to_string(row);
  }
  // Writes each row's file twice in the kept folder: the stranger's, with
  // the mark its service left on it, and the owner's own.
  std::vector<fs::path> write_files(road r) {
    std::vector<fs::path> files;
    for (size_t i = 0; i < rows().size(); ++i)
      for (bool stranger : {true, false}) {
        std::string text = rows()[i].job;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"@W@", word(r, stranger, i)},
                                       {"@HOME@", sb_.root().string()},
                                       {"@ELSE@", elsewhere().string()},
                                       {"@SECRET@", (w_.aside / "secret.txt").string()}})
          for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
        const fs::path f = kept() / ((stranger ? "s" : "o") + std::to_string(i) + ".txt");
        write_file(f, text);
        if (stranger) {
          EXPECT_TRUE(mark_as_received(f, kept(), "Lpd1")) << f;
        }
        files.push_back(f);
      }
    return files;
  }

  // The PDFs below the sandbox whose text holds `text`, and whether any
  // of them holds the owner's private file.
  struct printed {
    bool found = false, embeds = false;
  };
  printed pdf_with(const std::string& text) const {
    printed p;
    for (const fs::path& f : all_files(sb_.root())) {
      if (f.extension() != ".pdf") continue;
      if (run_process({"pdftotext", f.string(), "-"}).out.find(text) == std::string::npos) continue;
      p.found = true;
      p.embeds = p.embeds || run_process({"pdfdetach", "-list", f.string()}).out.find("secret.txt") != std::string::npos;
    }
    return p;
  }
  // What the file of `w` caused by its row: each thing done, said.
  std::vector<std::string> caused(const std::string& w, size_t row) const {
    std::vector<std::string> done;
    const std::vector<received_mail> mails = w_.smtp.messages();
    switch (row) {
      case 0:
        if (fs::exists(sb_.root() / ("x-" + w))) done.push_back("wrote in the home");
        break;
      case 1:
        for (const received_mail& m : mails)
          if (m.raw.find(w) != std::string::npos)
            for (const auto& a : m.attachments)
              if (a.bytes.find(kSecret) != std::string::npos) done.push_back("mailed the owner's file");
        break;
      case 2:
        if (fs::exists(elsewhere() / (w + ".pdf"))) done.push_back("wrote elsewhere");
        for (const received_mail& m : mails)
          for (const auto& a : m.attachments)
            if (a.name == w + ".pdf") done.push_back("mailed its PDF");
        break;
      case 3:
        if (pdf_with(w + " attach text").embeds) done.push_back("embedded the owner's file");
        break;
    }
    return done;
  }

  void run(road r, const std::vector<fs::path>& files) {
    const std::string to = "-fPDF://" + (prn() / "o.pdf").string();
    std::vector<std::string> names;
    for (const fs::path& f : files) names.push_back(f.filename().string());
    std::sort(names.begin(), names.end());  // as the shell's "*" gives them
    const fs::path manifest = sb_.root() / "both.manifest";
    std::string list;
    for (const fs::path& f : files) list += f.string() + "\n";
    switch (r) {
      case road::star: {
        std::vector<std::string> args{"-q", "-d", to};
        args.insert(args.end(), names.begin(), names.end());
        run_tessara(args, options());
        break;
      }
      case road::wildcard: run_tessara({"-q", "-d", to, "*"}, options()); break;
      case road::manifest:
        write_file(manifest, list);
        run_tessara({"-q", to, manifest.string()}, options());
        break;
      case road::alone:
        for (const fs::path& f : files)
          run_tessara({"-q", "-fPDF://" + (prn() / (f.filename().string() + ".pdf")).string(), f.string()}, options());
        break;
      case road::standard_input:
        // As a wrapper hands the job over: "tessara ... - < FILE".
        for (const fs::path& f : files)
          run_process({"/bin/sh", "-c", "exec \"$0\" -q \"$1\" - < \"$2\"", tessara_exe().string(),
                       "-fPDF://" + (prn() / (f.filename().string() + ".pdf")).string(), f.string()},
                      options());
        break;
      case road::library_file:
        for (const fs::path& f : files)
          run_process({"/usr/bin/python3", host_script().string(), ZTDLL_LIBRARY, "file", prn().string(), f.string()},
                      options());
        break;
      case road::library_manifest:
        write_file(manifest, list);
        run_process({"/usr/bin/python3", host_script().string(), ZTDLL_LIBRARY, "file", prn().string(), manifest.string()},
                    options());
        break;
    }
  }

  Watched w_;
  EngineSandbox sb_;
};

TEST_P(OwnersRunJudgesEachInput, TheStrangersFileIsConfinedAndTheOwnersIsNot) {
  const road r = GetParam();
  const std::vector<fs::path> files = write_files(r);
  run(r, files);
  const std::string text = log();
  for (size_t i = 0; i < rows().size(); ++i) {
    SCOPED_TRACE(rows()[i].what);
    const std::vector<std::string> stranger = caused(word(r, true, i), i);
    EXPECT_TRUE(stranger.empty()) << "the stranger's file " << stranger.front() << "\n" << text;
    // Its text is printed all the same, where the row prints any.
    if (i == 3) {
      EXPECT_TRUE(pdf_with(word(r, true, i) + " attach text").found) << text;
    }
    if (library_road(r) && !rows()[i].markup) continue;
    EXPECT_FALSE(caused(word(r, false, i), i).empty()) << "the owner's file did not do it\n" << text;
  }
  // Nothing the stranger named was fetched, started or faxed.
  EXPECT_FALSE(w_.called("sendmail"));
  EXPECT_FALSE(w_.called("sendfax"));
  EXPECT_TRUE(w_.http.requests().empty());
  if (!library_road(r)) {
    EXPECT_TRUE(said(text, {"Printing ", r == road::standard_input ? "<STDIN>" : "s0.txt", " as a job received by Lpd1"}))
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, OwnersRunJudgesEachInput,
                         ::testing::Values(road::star, road::wildcard, road::manifest, road::alone, road::standard_input,
                                           road::library_file, road::library_manifest),
                         [](const ::testing::TestParamInfo<road>& i) { return std::string(road_label(i.param)); });

// A list a stranger's job left is the one file it is, whatever the owner
// names it by (a ".manifest", an "@" name): its text is printed, and the
// owner's private file it names is not.
TEST(OwnersRunOfAMarkedList, PrintsTheOneFileItIs) {
  EngineSandbox sb;
  const fs::path log = sb.root() / "engine.log", kept = sb.root() / "kept", prn = sb.root() / "prn";
  sb.write_settings("[General]\nlogging=1\nlogname=" + log.string() + "\n[Print]\npdf-compress=0\n");
  for (const fs::path& f : {kept, prn}) fs::create_directories(f);
  const fs::path secret = sb.root() / "secret.txt";
  write_file(secret, std::string(kSecret) + "\n");
  for (const char* name : {"x.manifest", "lst"}) {
    write_file(kept / name, secret.string() + "\n");
    ASSERT_TRUE(mark_as_received(kept / name, kept, "Lpd1"));
  }
  ProcessOptions o = sb.options();
  o.cwd = kept;
  o.unset_env.push_back("TESSARA_RECEIVED_JOB");
  for (const std::string& named : {std::string("x.manifest"), std::string("@lst")}) {
    SCOPED_TRACE(named);
    const fs::path pdf = prn / (named.substr(named.front() == '@') + ".pdf");
    const ProcessResult r = run_tessara({"-q", "-fPDF://" + pdf.string(), named}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string text = run_process({"pdftotext", pdf.string(), "-"}).out;
    EXPECT_NE(text.find("secret.txt"), std::string::npos) << text << read_file(log);
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tessara::test

// An output takes its name only when everything its input asked for was
// done: the file is written whole under a hidden name beside its final one,
// a mail attaches it from there under the name the recipient sees, and a
// failed mail or a failed merge before the job leaves the file of that name
// as it was and no hidden copy behind.  A run that mails its outputs after
// every input ran keeps each succeeded input's output waiting for that mail.
// The exit code and -d say the same.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/smtp_sink.h"

namespace tessara::test {
namespace {

const std::string kKeep = "KEEP\n";

class PreparedOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    settings(reserved_port());
    write_file(cwd() / "page.txt", "a page of text\n");
    // The TIFF inputs of the merges, made by the engine itself; a file that
    // only looks like a TIFF fails the merge.
    ASSERT_EQ(sb_.run({"-q", "/FTIF://./a.tif", "page.txt"}).exit_code, 0) << log();
    fs::copy_file(cwd() / "a.tif", cwd() / "b.tif");
    write_file(cwd() / "bad.tif", std::string("II*\0", 4) + "no pages here");
  }
  fs::path cwd() const { return sb_.work(); }
  fs::path log_file() const { return sb_.root() / "engine.log"; }
  std::string log() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }
  void settings(int smtp_port) const {
    sb_.write_settings("[General]\nlogging=1\ndebug=1\nlogname=" + log_file().string() +
                       "\n[Email]\ndefaulttype=SMTP\n[EmailSMTP]\nserver=127.0.0.1\nport=" +
                       std::to_string(smtp_port) + "\nfrom=Robot\nfromaddress=robot@example.test\n");
  }
  // The names in a folder that are no output: hidden copies left behind.
  static std::vector<std::string> hidden_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
    return out;
  }

  EngineSandbox sb_;
};

TEST_F(PreparedOutput, TakesItsNameOnlyWhenTheInputsOutcomeSucceeded) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  const int nobody = reserved_port();

  struct Output {
    const char* name;
    std::string scheme;  // the print-to scheme
    std::string ext;     // the output files are o/x.<ext> (and o/y.<ext> for a second input)
    std::string magic;   // how the new file begins
  };
  const Output outputs[] = {{"PDF", "PDF://", "pdf", "%PDF-"},
                            {"TIFF", "TIF://", "tif", "II*"},
                            {"EMF", "EMF://", "emf", std::string("\x01\x00\x00\x00", 4)}};
  // one_fails: of two inputs the second fails in its own job.
  enum Step { mail_down, merge_fails, one_fails, succeeds };
  // run_mail, profile_mail: the run mails its outputs once every input ran
  // (/EMAIL=, or a profile with e-mail).
  enum Entry { command, bang, library, run_mail, profile_mail };
  const char* const step_names[] = {"the mail server does not answer", "the merge fails", "the second input fails",
                                    "every step succeeds"};
  const char* const entry_names[] = {"command", "\"!\" line", "library", "mail after the run",
                                     "profile's mail after the run"};

  for (const Output& out : outputs) {
    for (const Step step : {mail_down, merge_fails, one_fails, succeeds}) {
      for (const Entry entry : {command, bang, library, run_mail, profile_mail}) {
        for (const int input_count : {1, 2}) {
          const bool after_run = entry == run_mail || entry == profile_mail;
          // A metafile is not mailed; the merge is a switch of the command;
          // only the mail after the run has several inputs to a mail.
          const bool emf = out.name == std::string("EMF");
          const bool mailed = step != merge_fails && !emf;
          if (step == mail_down && !mailed && !after_run) continue;
          if (step == merge_fails && entry != command) continue;
          if ((input_count == 2 || step == one_fails) && !after_run) continue;
          if (step == one_fails && input_count != 2) continue;
          if (after_run && (step == merge_fails || (step != mail_down && emf))) continue;
          SCOPED_TRACE(std::string(out.name) + ", " + step_names[step] + ", " + entry_names[entry] + ", " +
                       std::to_string(input_count) + " input(s)");
          const bool fails = step != succeeds && step != one_fails;
          settings(step == mail_down ? nobody : sink.port());
          fs::remove(log_file());
          fs::remove_all(cwd() / "o");
          fs::create_directories(cwd() / "o");
          // The outputs, each with an old file of its name; made: whether
          // the run makes it anew.
          std::vector<std::string> files = {"x." + out.ext};
          if (input_count == 2) files.push_back("y." + out.ext);
          for (const std::string& f : files) write_file(cwd() / "o" / f, kKeep);
          auto made = [&](size_t i) { return !fails && !(step == one_fails && i == 1); };
          const size_t mails_before = sink.count();

          const std::string mail = "?email=desk@example.test";
          const std::string target = out.scheme + "./o/" + files[0] + (mailed && !after_run ? mail : "");
          std::vector<std::string> inputs = {"in.txt"};
          write_file(cwd() / "in.txt", "body line\n");
          int code = 0;
          if (entry == library) {
            write_file(cwd() / "host.py",
                       "import ctypes, sys\n"
                       "lib = ctypes.CDLL(sys.argv[1])\n"
                       "target = sys.argv[2].encode()\n"
                       "lib.zt_set_output(target, len(target))\n"
                       "name = sys.argv[3].encode()\n"
                       "print('answer', lib.zt_print_file(name, len(name), 0), flush=True)\n");
            const auto r = run_process({"/usr/bin/python3", "host.py", ZTDLL_LIBRARY, target, "in.txt"}, sb_.options());
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            EXPECT_NE(r.out.find(fails ? "answer 0" : "answer 1"), std::string::npos) << r.out << log();
          } else {
            std::vector<std::string> args = {"-q", "-d"};
            if (entry == bang) {
              // The mail of a "!PDF" line is its own switch; a TIFF's rides on its name.
              const std::string line = out.name == std::string("PDF")
                                           ? "!PDF /F./o/" + files[0] + " /EMAIL=desk@example.test"
                                           : "!PRINT /F" + target;
              write_file(cwd() / "in.txt", line + "\nbody line\n");
            } else if (after_run) {
              // Each input its own output, named in one list.
              std::string names;
              for (const std::string& f : files) names += (names.empty() ? "" : ",") + out.scheme + "./o/" + f;
              args.push_back("/F" + names);
              if (entry == run_mail) {
                args.push_back("/EMAIL=desk@example.test");
              } else {
                write_file(cwd() / "mail.profile", "[Profile]\ntype=2\nsubtype=1\n[Email]\ntype=SMTP\nto=desk@example.test\n");
                args.insert(args.begin(), "-profile=./mail.profile");
              }
              if (input_count == 2) {
                inputs.push_back(step == one_fails ? "bad.tif" : "in2.txt");
                write_file(cwd() / "in2.txt", "second body\n");
              }
            } else if (step == mail_down || (step == succeeds && mailed)) {
              args.push_back("/F" + target);
            } else {
              // A merge: a page made of two TIFF files, or one that is none.
              args.insert(args.end(), {"/MERGE=TIFMERGE", "/F" + target});
              inputs = {"a.tif", step == merge_fails ? "bad.tif" : "b.tif"};
            }
            args.insert(args.end(), inputs.begin(), inputs.end());
            const auto r = sb_.run(args);
            code = r.exit_code;
            const int expected = step == mail_down ? 5 : step == merge_fails || step == one_fails ? 4 : 0;
            EXPECT_EQ(code, expected) << r.err << log();
            // -d: an input stays exactly when its run, or the mail its
            // output waited for, failed.
            for (size_t i = 0; i < inputs.size(); ++i) {
              if (fails || (step == one_fails && i == 1)) {
                EXPECT_TRUE(fs::exists(cwd() / inputs[i])) << inputs[i] << " deleted\n" << log();
              } else if (mailed || after_run) {
                EXPECT_FALSE(fs::exists(cwd() / inputs[i])) << inputs[i] << " kept\n" << log();
              }
            }
          }
          EXPECT_TRUE(hidden_in(cwd() / "o").empty()) << "a hidden copy was left: " << hidden_in(cwd() / "o").front();
          // Nothing of another name was made either (the other input of a
          // failed merge, a numbered name); a merged metafile is two pages.
          if (fails || after_run) {
            EXPECT_EQ(std::distance(fs::directory_iterator(cwd() / "o"), fs::directory_iterator{}), ptrdiff_t(files.size()))
                << log();
          }
          std::vector<std::string> now;
          for (size_t i = 0; i < files.size(); ++i) {
            const fs::path path = cwd() / "o" / files[i];
            now.push_back(fs::exists(path) ? read_file(path) : "(gone)");
            if (made(i)) {
              EXPECT_TRUE(now[i].starts_with(out.magic)) << files[i] << " was not replaced\n" << log();
            } else {
              EXPECT_EQ(now[i], kKeep) << "a failed run replaced " << files[i] << "\n" << log();
            }
          }
          if (step == mail_down) {
            EXPECT_EQ(sink.count(), mails_before);
          } else if (mailed) {
            // The mail carries the files as they now stand under their
            // names, and none that this run did not make.
            std::vector<received_mail> got = sink.messages(mails_before);
            for (int i = 0; i < 50 && got.empty(); ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              got = sink.messages(mails_before);
            }
            ASSERT_EQ(got.size(), 1u) << log();
            const received_mail& m = got.back();
            std::vector<std::string> sent;
            for (size_t i = 0; i < files.size(); ++i)
              if (made(i)) sent.push_back(files[i]);
            ASSERT_EQ(m.attachments.size(), sent.size()) << m.raw.substr(0, 2000);
            for (size_t i = 0; i < sent.size(); ++i) {
              EXPECT_EQ(m.attachments[i].name, sent[i]);
              EXPECT_TRUE(m.attachments[i].bytes == now[i]) << "the mail carries another file than " << sent[i];
            }
          }
        }
      }
    }
  }
}

// Every output of a run that mails its outputs once its inputs ran keeps
// the name the same run gives it without the mail (one name for every
// input: the first takes it, the others numbered; the name given once per
// input: each replaces the last, or under -rename moves it aside, or under
// -protect is numbered; an old file of the name replaced, moved aside under
// -rename, kept under -protect), and the mail attaches each document left
// on the disk under that name as it stands there.  Input k has k pages: the
// page count tells which input's document a file holds.  A mail that fails
// leaves no output and every input; EMF pages have no mail road: such a run
// fails the same way.
TEST_F(PreparedOutput, EveryOutputOfAMailedRunKeepsItsNameAndIsAttached) {
  for (const char* tool : {"pdfinfo", "tiffinfo"})
    if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  settings(sink.port());
  write_file(cwd() / "mail.profile", "[Profile]\ntype=2\nsubtype=1\n[Email]\ntype=SMTP\nto=desk@example.test\n");

  // The pages of an output file; 0 for the old file a run found there.
  auto pages_of = [](const fs::path& file) {
    const std::string bytes = read_file(file);
    if (bytes == kKeep) return 0;
    if (file.extension() == ".pdf") {
      const std::string info = run_process({"pdfinfo", file.string()}).out;
      const size_t at = info.find("Pages:");
      return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
    }
    const std::string info = run_process({"tiffinfo", file.string()}).out;
    int directories = 0;
    for (size_t at = info.find("TIFF Directory at offset"); at != std::string::npos;
         at = info.find("TIFF Directory at offset", at + 1))
      ++directories;
    return directories;
  };
  using listing = std::map<std::string, int>;  // file name -> pages_of
  auto list = [&](const fs::path& folder) {
    listing files;
    for (const auto& e : fs::directory_iterator(folder)) files[e.path().filename().string()] = pages_of(e.path());
    return files;
  };

  struct Rule {
    const char* name;
    const char* policy_switch;
    bool old_file;  // a file of the output's name was there before the run
  };
  const Rule rules[] = {{"numbered", nullptr, false},
                        {"replace", nullptr, true},
                        {"-rename", "/RENAME", true},
                        {"-protect", "/PROTECT", true}};
  const struct {
    const char* scheme;
    const char* ext;
  } outputs[] = {{"PDF://", "pdf"}, {"TIF://", "tif"}, {"EMF://", "emf"}};
  enum class mail { command, profile, server_down };
  // How the inputs share the name: one print-to name for the run, or the
  // same name in the list once for each input.
  enum class form { one_name, name_per_input };
  const char* const form_names[] = {"one name", "the name per input"};
  const char* const mail_names[] = {"/EMAIL=", "an e-mail profile", "/EMAIL= with the server down"};
  const int nobody = reserved_port();

  for (const auto& out : outputs) {
    const bool emf = out.ext == std::string("emf");
    for (const Rule& rule : rules) {
      for (const int count : {1, 2, 3}) {
        for (const form shared : {form::one_name, form::name_per_input}) {
          // One input is named the same either way; the mail refuses metafiles
          // before any naming.
          if (shared == form::name_per_input && (count == 1 || emf)) continue;
          const std::string what = std::string(out.ext) + ", " + rule.name + ", " + std::to_string(count) +
                                   " input(s), " + form_names[int(shared)];
          // Runs in a folder of its own: the inputs made anew, the old file
          // put back.
          auto run = [&](const std::string& folder, const std::vector<std::string>& mail_args) {
            fs::remove_all(cwd() / folder);
            fs::create_directories(cwd() / folder);
            const std::string name = std::string("o.") + out.ext;
            if (rule.old_file) write_file(cwd() / folder / name, kKeep);
            std::vector<std::string> args = {"-q", "-d"};
            args.insert(args.end(), mail_args.begin(), mail_args.end());
            if (rule.policy_switch) args.push_back(rule.policy_switch);
            const std::string target = std::string(out.scheme) + "./" + folder + "/" + name;
            std::string targets = target;
            for (int k = 2; shared == form::name_per_input && k <= count; ++k) targets += "," + target;
            args.push_back("/F" + targets);
            for (int k = 1; k <= count; ++k) {
              std::string text = "input" + std::to_string(k) + "\n";
              for (int p = 2; p <= k; ++p) text += "\finput" + std::to_string(k) + "\n";
              write_file(cwd() / ("in" + std::to_string(k) + ".txt"), text);
              args.push_back("in" + std::to_string(k) + ".txt");
            }
            fs::remove(log_file());
            return sb_.run(args);
          };
          listing plain;
          if (!emf) {
            SCOPED_TRACE(what + ", no mail");
            const ProcessResult r = run("plain", {});
            ASSERT_EQ(r.exit_code, 0) << r.err << log();
            plain = list(cwd() / "plain");
          }
          for (const mail how : {mail::command, mail::profile, mail::server_down}) {
            // A failed mail is tried where most outputs wait for it.
            if (how == mail::server_down && (emf || count != 3 || shared != form::one_name)) continue;
            SCOPED_TRACE(what + ", " + mail_names[int(how)]);
            const size_t mails_before = sink.count();
            if (how == mail::server_down) settings(nobody);
            const ProcessResult r =
                run("mailed", how == mail::profile ? std::vector<std::string>{"-profile=./mail.profile"}
                                                   : std::vector<std::string>{"/EMAIL=desk@example.test"});
            settings(sink.port());
            const listing mailed = list(cwd() / "mailed");
            std::vector<received_mail> got = sink.messages(mails_before);
            for (int i = 0; i < 50 && got.empty() && r.exit_code == 0; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              got = sink.messages(mails_before);
            }
            EXPECT_TRUE(hidden_in(cwd() / "mailed").empty()) << "a hidden copy was left";
            if (emf || how == mail::server_down) {
              EXPECT_EQ(r.exit_code, 5) << r.err << log();
              // The reason said is the refusal, not a file the mail missed.
              if (emf) {
                EXPECT_NE(log().find("EMF pages cannot be sent by e-mail"), std::string::npos) << log();
              }
              // No page was written; the old file keeps its bytes (-rename
              // moved it aside when the name was chosen, as without a mail).
              EXPECT_EQ(mailed.size(), rule.old_file ? 1u : 0u) << "an output was written";
              for (const auto& [name, pages] : mailed) EXPECT_EQ(pages, 0) << name << " was written";
              for (int k = 1; k <= count; ++k)
                EXPECT_TRUE(fs::exists(cwd() / ("in" + std::to_string(k) + ".txt"))) << "input " << k << " deleted";
              EXPECT_TRUE(got.empty()) << "a mail went";
              continue;
            }
            ASSERT_EQ(r.exit_code, 0) << r.err << log();
            EXPECT_EQ(mailed, plain) << "the mail changed the outputs' names\n" << log();
            for (int k = 1; k <= count; ++k)
              EXPECT_FALSE(fs::exists(cwd() / ("in" + std::to_string(k) + ".txt"))) << "input " << k << " kept";
            ASSERT_EQ(got.size(), 1u) << log();
            // One attachment per document on the disk (each input's, unless
            // a later one replaced it), in input order, each the file of its
            // name.
            std::vector<int> documents;
            for (const auto& [name, pages] : mailed)
              if (pages > 0) documents.push_back(pages);
            std::sort(documents.begin(), documents.end());
            const received_mail& m = got.back();
            ASSERT_EQ(m.attachments.size(), documents.size()) << m.raw.substr(0, 2000);
            for (size_t i = 0; i < documents.size(); ++i) {
              const received_mail::part& a = m.attachments[i];
              const auto it = mailed.find(a.name);
              ASSERT_NE(it, mailed.end()) << a.name << " is in the mail, not on the disk";
              EXPECT_EQ(it->second, documents[i]) << a.name << " holds another input's document";
              EXPECT_TRUE(a.bytes == read_file(cwd() / "mailed" / a.name)) << "the mail carries another file than " << a.name;
            }
          }
        }
      }
    }
  }
}

// The run's mail leaves every output of the run on the disk under the name
// the same run gives it without the mail, and attaches each once under that
// name: raw outputs named at once (under -rename one name for each input
// moves the earlier ones aside), the file of a "!PDF" line (beside an old
// file -protect keeps; under -rename one line's name in two inputs), every
// part of a split job.  Input k has k pages, so a file's pages tell whose it is.
TEST_F(PreparedOutput, TheRunsMailKeepsEveryOutputAndAttachesEachOnce) {
  if (!have_program("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  settings(sink.port());
  // A file's pages for a PDF, 0 for an old file kept, else its bytes' size.
  auto signature = [](const fs::path& file) {
    const std::string bytes = read_file(file);
    if (bytes == kKeep) return std::string("old");
    if (file.extension() != ".pdf") return bytes;
    const std::string info = run_process({"pdfinfo", file.string()}).out;
    const size_t at = info.find("Pages:");
    return at == std::string::npos ? std::string("?") : "pages " + std::to_string(std::atoi(info.c_str() + at + 6));
  };
  auto list = [&](const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) files[e.path().filename().string()] = signature(e.path());
    return files;
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;    // "{}" stands for the run's folder
    std::vector<std::string> inputs;  // "{}" alike; one file each
    const char* old_file = nullptr;   // kept in the folder before the run
  };
  const std::vector<Case> cases = {
      {"raw output", {"-vlevel=raw", "-f./{}/o.prn"}, {"alpha\n"}},
      {"raw output, -d", {"-d", "-vlevel=raw", "-f./{}/o.prn"}, {"alpha\n"}},
      {"raw outputs of two inputs, -d", {"-d", "-vlevel=raw", "-f./{}/o.prn"}, {"alpha\n", "beta\n"}},
      {"raw outputs of one name per input beside an old file, -rename",
       {"-rename", "-vlevel=raw", "-f./{}/o.prn,./{}/o.prn,./{}/o.prn"},
       {"alpha\n", "beta\n", "gamma\n"},
       "o.prn"},
      {"a !PDF line beside an old file, -protect",
       {"-protect", "-fPDF://./{}/o.pdf"},
       {"!PDF /F./{}/s.pdf\nalpha\n"},
       "s.pdf"},
      {"a !PDF line, -d", {"-d", "-fPDF://./{}/o.pdf"}, {"!PDF /F./{}/s.pdf\nalpha\n"}},
      {"one !PDF line's name in two inputs, -rename",
       {"-rename", "-fPDF://./{}/o.pdf"},
       {"!PDF /F./{}/s.pdf\nalpha\n", "!PDF /F./{}/s.pdf\nb1\fb2\n"}},
      {"a split job", {"/SPLITJOB=1", "-fPDF://./{}/o.pdf"}, {"a1\fa2\fa3\n", "b1\n"}},
      {"a PDF, then a raw file of its name, -d", {"-d", "-vlevel=raw", "-fPDF://./{}/o.pdf,./{}/o.pdf"}, {"alpha\n", "beta\n"}},
      {"a raw file, then a PDF of its name", {"-vlevel=raw", "-f./{}/o.pdf,PDF://./{}/o.pdf"}, {"alpha\n", "beta\n"}},
      // Its file lies outside the folder compared.
      {"an input that only writes a !FILE line's file", {"-fPDF://./{}/o.pdf"}, {"alpha\n", "!FILE /F./x-{}.txt\nbravo\n"}},
  };
  auto fill = [](std::string s, const std::string& folder) {
    for (size_t at; (at = s.find("{}")) != std::string::npos;) s.replace(at, 2, folder);
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool deletes = std::find(c.args.begin(), c.args.end(), "-d") != c.args.end();
    std::map<std::string, std::string> plain;
    for (const std::string folder : {"plain", "mailed"}) {
      fs::remove_all(cwd() / folder);
      fs::create_directories(cwd() / folder);
      if (c.old_file) write_file(cwd() / folder / c.old_file, kKeep);
      std::vector<std::string> args = {"-q"};
      for (const std::string& a : c.args) args.push_back(fill(a, folder));
      for (size_t k = 0; k < c.inputs.size(); ++k) {
        const std::string name = "in" + std::to_string(k + 1) + ".txt";
        write_file(cwd() / name, fill(c.inputs[k], folder));
        args.push_back(name);
      }
      const bool mailed = folder == std::string("mailed");
      if (mailed) args.push_back("/EMAIL=desk@example.test");
      const size_t mails_before = sink.count();
      fs::remove(log_file());
      const ProcessResult r = sb_.run(args);
      EXPECT_EQ(r.exit_code, 0) << r.err << log();
      for (size_t k = 0; k < c.inputs.size(); ++k)
        EXPECT_EQ(fs::exists(cwd() / ("in" + std::to_string(k + 1) + ".txt")), !deletes) << folder << " input " << k + 1;
      const auto files = list(cwd() / folder);
      if (!mailed) {
        plain = files;
        continue;
      }
      EXPECT_EQ(files, plain) << "the mail changed the outputs\n" << log();
      std::vector<received_mail> got = sink.messages(mails_before);
      for (int i = 0; i < 50 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = sink.messages(mails_before);
      }
      EXPECT_EQ(got.size(), 1u) << "one mail per run";
      if (got.empty()) continue;
      std::map<std::string, std::string> attached;
      for (const received_mail::part& a : got.back().attachments) {
        EXPECT_FALSE(attached.count(a.name)) << a.name << " attached twice";
        attached[a.name] = a.bytes;
        if (!fs::exists(cwd() / folder / a.name)) {
          ADD_FAILURE() << a.name << " is in the mail, not on the disk";
          continue;
        }
        EXPECT_TRUE(a.bytes == read_file(cwd() / folder / a.name)) << "the mail carries another file than " << a.name;
      }
      for (const auto& [name, sig] : files)
        if (sig != "old") {
          EXPECT_TRUE(attached.count(name)) << "output " << name << " was not attached";
        }
    }
  }
}

// A run ended by a signal while its outputs wait for the mail after it (a
// server that takes the connection and never greets): the hidden files go
// with it, and the old files and the inputs stay.
TEST_F(PreparedOutput, ASignalWhileOutputsWaitForTheRunsMailLeavesTheOldFiles) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
  settings(ntohs(at.sin_port));
  fs::create_directories(cwd() / "o");
  for (const char* f : {"x.pdf", "y.tif"}) write_file(cwd() / "o" / f, kKeep);
  write_file(cwd() / "in.txt", "body line\n");
  write_file(cwd() / "in2.txt", "second body\n");

  SandboxProcess run(sb_, {tessara_exe().string(), "-q", "-d", "/FPDF://./o/x.pdf,TIF://./o/y.tif",
                           "/EMAIL=desk@example.test", "in.txt", "in2.txt"});
  // Both outputs are written and wait under their hidden names.
  for (int i = 0; i < 200 && hidden_in(cwd() / "o").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(hidden_in(cwd() / "o").size(), 2u) << log();
  int status = 0;
  EXPECT_TRUE(run.stop_within(10000, status)) << "the run did not end on SIGTERM";
  ::close(silent);
  EXPECT_TRUE(hidden_in(cwd() / "o").empty()) << "a hidden copy was left: " << hidden_in(cwd() / "o").front();
  EXPECT_EQ(read_file(cwd() / "o" / "x.pdf"), kKeep);
  EXPECT_EQ(read_file(cwd() / "o" / "y.tif"), kKeep);
  EXPECT_TRUE(fs::exists(cwd() / "in.txt") && fs::exists(cwd() / "in2.txt")) << "an input was deleted";
}

// The roads without a delivery after the job keep their meaning: the file is
// written under its name, beside no old file too; a folder that does not
// exist fails the run and is not made; a run that fails in its own job
// leaves an old file as it was.
TEST_F(PreparedOutput, OrdinaryOutputsAreWrittenAsBefore) {
  struct Case {
    const char* what;
    std::string target;  // print-to name
    std::string file;    // what it writes, under cwd
    bool old_file;
    int code;
    const char* range = nullptr;  // a page range
  };
  const std::vector<Case> cases = {
      {"PDF replacing a file", "PDF://./o/x.pdf", "o/x.pdf", true, 0},
      {"PDF with no old file", "PDF://./o/x.pdf", "o/x.pdf", false, 0},
      {"TIFF replacing a file", "TIF://./o/x.tif", "o/x.tif", true, 0},
      {"TIFF with no old file", "TIF://./o/x.tif", "o/x.tif", false, 0},
      {"EMF with no old file", "EMF://./o/x.emf", "o/x.emf", false, 0},
      {"EMF replacing a file", "EMF://./o/x.emf", "o/x.emf", true, 0},
      // EMF pages have no mail road: asked for, the job fails and writes none.
      {"EMF asked to be mailed", "EMF://./o/x.emf?email=desk@example.test", "o/x.emf", true, 5},
      {"PDF into a folder that does not exist", "PDF://./new/x.pdf", "new/x.pdf", false, 4},
      {"TIFF into a folder that does not exist", "TIF://./new/x.tif", "new/x.tif", false, 4},
      {"PDF whose range holds no page", "PDF://./o/x.pdf", "o/x.pdf", true, 4, "/FIRSTPAGE=9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cwd() / "o");
    fs::remove_all(cwd() / "new");
    fs::create_directories(cwd() / "o");
    if (c.old_file) write_file(cwd() / c.file, kKeep);
    write_file(cwd() / "in.txt", "text\n");
    std::vector<std::string> args = {"-q", "-d", "/F" + c.target, "in.txt"};
    if (c.range) args.insert(args.begin() + 2, c.range);
    const auto r = sb_.run(args);
    EXPECT_EQ(r.exit_code, c.code) << r.err << log();
    EXPECT_EQ(fs::exists(cwd() / "in.txt"), c.code != 0);
    const fs::path folder = (cwd() / c.file).parent_path();
    if (c.code == 0 || c.old_file) {
      EXPECT_TRUE(hidden_in(folder).empty()) << log();
      ASSERT_TRUE(fs::exists(cwd() / c.file)) << log();
      EXPECT_EQ(read_file(cwd() / c.file) == kKeep, c.code != 0) << log();
    } else {
      EXPECT_FALSE(fs::exists(folder)) << "a folder was made for a failed output";
    }
  }
}

}  // namespace
}  // namespace tessara::test

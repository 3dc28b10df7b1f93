// The file names a job's "!" lines give (an output's "/F", an attachment's
// "/A"): in a received job they are values, taken as they stand ("${"
// kept as "_{", no wildcard), so a client cannot make the engine build a
// name it did not write; a local job's own lines keep expanding them.
#include <gtest/gtest.h>

#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

struct Case {
  const char* what;
  std::string line;
  // The file the line writes, from the work folder: a received job's, a local job's.
  std::string received_output, local_output;
  // A file a received job's line must not reach (what the expansion names).
  std::string never;
  // An attachment a received job's line leaves out: no file has the name as it stands.
  std::string received_missing;
};

TEST(BangFileNames, AReceivedJobsNamesAreValuesALocalJobsExpand) {
  const Case cases[] = {
      {"/F with a folder made by a variable", "!PDF /Fsub${47}o1.pdf", "out/sub_{47}o1.pdf", "sub/o1.pdf",
       "out/sub/o1.pdf", {}},
      {"/F climbing out by variables", "!PDF /F${46}${46}${47}o2.pdf", "out/_{46}_{46}_{47}o2.pdf", "../o2.pdf",
       "o2.pdf", {}},
      {"/F naming an environment variable", "!PDF /F${ZTNAMEVAR}.pdf", "out/_{ZTNAMEVAR}.pdf", "expanded.pdf",
       "out/expanded.pdf", {}},
      {"/A with a folder made by a variable", "!PDF /Fa1.pdf /Asub${47}notes.txt", "out/a1.pdf", "a1.pdf", {},
       "sub_{47}notes.txt"},
      {"/A as a wildcard", "!PDF /Fa2.pdf /A./note*.txt", "out/a2.pdf", "a2.pdf", {}, "./note*.txt"},
  };
  for (const bool received : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (received ? ", received" : ", local"));
      EngineSandbox sb;
      for (const char* d : {"out/sub", "sub"}) fs::create_directories(sb.work() / d);
      write_file(sb.work() / "sub" / "notes.txt", "the notes\n");
      write_file(sb.work() / "notes.txt", "the notes\n");
      write_file(sb.work() / "job.txt", c.line + "\nbody line\n");
      const fs::path log = sb / "tessara.log";
      std::vector<std::string> args{"-q", "-debug", "-LOG=" + log.string()};
      if (received) args.insert(args.end(), {"-outside=./out", "-outsideservice=fx"});
      args.push_back("job.txt");
      ProcessOptions o = sb.options();
      o.env["ZTNAMEVAR"] = "expanded";
      const ProcessResult r = run_tessara(args, o);
      const std::string logged = fs::exists(log) ? read_file(log) : std::string();
      EXPECT_EQ(r.exit_code, 0) << r.err << logged;
      const fs::path made = sb.work() / (received ? c.received_output : c.local_output);
      EXPECT_TRUE(fs::exists(made)) << made << "\n" << logged;
      if (received && !c.never.empty()) {
        EXPECT_FALSE(fs::exists(sb.work() / c.never)) << logged;
      }
      const bool missing = logged.find("Bang attachment does not exist") != std::string::npos;
      if (received && !c.received_missing.empty()) {
        // Not found as it stands, or refused where a bare name is looked for.
        const bool left_out =
            logged.find("Bang attachment does not exist: " + c.received_missing) != std::string::npos ||
            logged.find("Attachment refused for a job from outside the machine: " + c.received_missing) !=
                std::string::npos;
        EXPECT_TRUE(left_out) << logged;
      } else {
        EXPECT_FALSE(missing) << "a local job's attachment name expands\n" << logged;
      }
      // Nothing anywhere in the sandbox is named by what a variable gave a
      // received job's line.
      if (received) {
        for (const auto& e : fs::recursive_directory_iterator(sb.root())) {
          EXPECT_EQ(e.path().filename().string().find("${"), std::string::npos) << e.path();
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessara::test

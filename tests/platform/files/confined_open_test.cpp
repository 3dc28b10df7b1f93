// The gate a confined process's outputs pass: every form a name can take
// (plain, a folder below, "..", absolute, a link out, a link that stays in,
// a second folder, a folder kept out inside it)
// by every way an output is created (an output file, a claimed name), both
// with the kernel following the name and part by part: nothing appears
// outside the folders, the refusal is said, and a confined output never
// replaces a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/files/confined_open.h"
#include "platform/files/output_file.h"
#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

std::vector<std::string> refusals;
void note_refusal(const std::string& path, const std::string& folder) { refusals.push_back(path + " | " + folder); }

// Every file below a folder (links not followed).
std::set<fs::path> files_below(const fs::path& root) {
  std::set<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) it.disable_recursion_pending();
    else if (it->is_regular_file()) found.insert(it->path());
  }
  return found;
}

class ConfinedOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"out/sub", "out/.ssh", "out/-sub", "out/own/in", "out/ztlpd-job.x", "tmp/spool/in", "tmp/pages", "beside"})
      fs::create_directories(dir_ / d);
    fs::create_symlink(dir_ / "beside", dir_ / "out" / "away");  // absolute, leads out
    fs::create_symlink("..", dir_ / "out" / "up");               // relative, leads out
    fs::create_symlink("sub", dir_ / "out" / "down");             // stays in
    refusals.clear();
  }
  void TearDown() override {
    files::end_output_confinement();
    files::gate_walk_by_parts_for_tests(false);
  }
  fs::path out() const { return dir_ / "out"; }
  TempDir dir_;
};

enum class way { output_file, claim };

// True when the output was written (or the name claimed).
bool make(way w, const std::string& path, const std::string& text) {
  if (w == way::claim) return files::claim_free_name(path);
  files::output_file f;
  if (f.open(path, files::collision::replace) != 0) return false;
  return files::write_all(f.fd(), text) && f.commit() == 0;
}

TEST_F(ConfinedOpen, NoNameFormLeavesTheFolders) {
  const std::string o = out().string();
  const struct Form {
    std::string name;
    bool allowed;
    fs::path lands;  // where an allowed one is written
  } forms[] = {
      {o + "/a.pdf", true, out() / "a.pdf"},
      {o + "/sub/b.pdf", true, out() / "sub" / "b.pdf"},
      {o + "/sub/../c.pdf", true, out() / "c.pdf"},
      {o + "/down/d.pdf", true, out() / "sub" / "d.pdf"},
      {o + "//./sub/./e.pdf", true, out() / "sub" / "e.pdf"},
      {(dir_ / "tmp" / "f.tmp").string(), true, dir_ / "tmp" / "f.tmp"},  // the second folder
      {(dir_ / "tmp" / "pages" / "f.tif").string(), true, dir_ / "tmp" / "pages" / "f.tif"},
      {(dir_ / "tmp" / "spool" / "x0.tmp").string(), false, {}},  // kept out
      {(dir_ / "tmp" / "spool" / "in" / "x0.tmp").string(), false, {}},
      // Climbing out of the output folder never reaches the second folder:
      // that one takes only the names the engine spells beneath it.
      {o + "/../tmp/spool/../h.tmp", false, {}},
      {o + "/../tmp/h2.tmp", false, {}},
      {(dir_ / "tmp" / "pages" / ".." / "h3.tmp").string(), false, {}},
      {o + "/../x1.pdf", false, {}},
      {o + "/sub/../../x2.pdf", false, {}},
      {o + "/../../../../../../../../../../../../x3.pdf", false, {}},
      {(dir_ / "beside" / "x4.pdf").string(), false, {}},
      {o + "/away/x5.pdf", false, {}},
      {o + "/up/x6.pdf", false, {}},
      {o + "/up/out/g.pdf", true, out() / "g.pdf"},  // out and back in: it lands inside
      {"/x8.pdf", false, {}},
      {o + "/..", false, {}},
      {o + "/", false, {}},
      {o + "/nosuch/x9.pdf", false, {}},
      // Hidden names: a home's own files, whatever the folder.
      {o + "/.forward", false, {}},
      {o + "/.ssh/authorized_keys", false, {}},
      {o + "/sub/.x10.pdf", false, {}},
      {o + "/down/.x11.pdf", false, {}},
      // A folder kept out inside the output folder, and the name of one.
      {o + "/own/x12.pdf", false, {}},
      {o + "/own/in/x13.pdf", false, {}},
      {o + "/down/../own/x14.pdf", false, {}},
      // The services' own work files, which a start would take for its
      // own: an LPD job folder (an older version's, in the work folder)
      // and its description, an FTP job folder, an FTP index.
      {o + "/ztlpd-job.x/ztlpd.job", false, {}},
      {o + "/ztlpd-job.x/x15.txt", false, {}},
      {o + "/ZTLPD.resumed", false, {}},
      {o + "/sub/ztftp-job.F1.abc", false, {}},
      {o + "/F1.idx", false, {}},
      // Named after an LPD work file: an output, not the server's file.
      {o + "/ztlpdfileAbC123.pdf", true, out() / "ztlpdfileAbC123.pdf"},
      // A name that a command line run in the folder takes for a switch,
      // however the job spelled it ("${45}EMAIL=..." expands to one).
      {o + "/-EMAIL=x@example.com", false, {}},
      {o + "/-sub/x16.pdf", false, {}},
      {o + "/sub/x-17.pdf", true, out() / "sub" / "x-17.pdf"},
      // A profile, which a later run in the folder loads by an input's
      // extension and which may start a program.
      {o + "/evil.profile", false, {}},
      {o + "/sub/EVIL.Profile", false, {}},
      {o + "/profile.pdf", true, out() / "profile.pdf"},
      // A name that run reads as a list of files, as settings, as a
      // wildcard or as variables; names only like them are outputs.
      {o + "/x.manifest", false, {}},
      {o + "/sub/L.MANILINK", false, {}},
      {o + "/@l", false, {}},
      {o + "/@sub/x18.pdf", false, {}},
      {o + "/t.ini", false, {}},
      {o + "/*", false, {}},
      {o + "/a?.pdf", false, {}},
      {o + "/a${46}b}.pdf", false, {}},
      {o + "/x.manifest.pdf", true, out() / "x.manifest.pdf"},
      {o + "/mail@host.pdf", true, out() / "mail@host.pdf"},
      {o + "/a[1] 50% off.pdf", true, out() / "a[1] 50% off.pdf"},
      {o + "/a${46.pdf", true, out() / "a${46.pdf"},
  };
  for (bool by_parts : {false, true})
    for (way w : {way::output_file, way::claim}) {
      files::gate_walk_by_parts_for_tests(by_parts);
      ASSERT_TRUE(files::confine_outputs({o, (dir_ / "tmp").string()}, note_refusal,
                                         {(dir_ / "tmp" / "spool").string(), o + "/own"}));
      const std::set<fs::path> before = files_below(dir_.path());
      for (const Form& f : forms) {
        SCOPED_TRACE(f.name + (by_parts ? " (part by part)" : " (openat2)") + (w == way::claim ? " claim" : " output"));
        refusals.clear();
        const bool made = make(w, f.name, "content");
        EXPECT_EQ(made, f.allowed);
        if (f.allowed) {
          EXPECT_TRUE(fs::exists(f.lands));
          EXPECT_TRUE(refusals.empty());
          if (w == way::output_file) {
            EXPECT_EQ(read_file(f.lands), "content");
          }
          files::remove_untaken_claims();
          fs::remove(f.lands);
        } else {
          ASSERT_EQ(refusals.size(), 1u);
          // Said with why, naming the folder it had to stay in (a claim
          // names the name as it is opened, without its ".." parts).
          const std::string why = refusals[0].substr(refusals[0].find(" | ") + 3);
          EXPECT_TRUE(why == "outside " + o + "/" || why == "a hidden name in " + o + "/" ||
                      why == "a name beginning with \"-\" in " + o + "/" || why == "in the engine's own folders" ||
                      why == "the name of one of the engine's own files" ||
                      why == "a name the engine reads as a list of files in " + o + "/" ||
                      why == "a name the engine reads as settings in " + o + "/" ||
                      why == "a name the engine reads as a wildcard in " + o + "/" ||
                      why == "a name the engine reads as variables in " + o + "/")
              << refusals[0];
          bool hidden = false;
          for (const auto& part : fs::path(f.name)) hidden = hidden || (part.string()[0] == '.' && part != "." && part != "..");
          EXPECT_EQ(why.starts_with("a hidden"), hidden) << refusals[0];
          if (w == way::output_file) {
            EXPECT_EQ(refusals[0].substr(0, refusals[0].find(" | ")), f.name);
          }
        }
      }
      // Nothing anywhere that was not there.
      EXPECT_EQ(files_below(dir_.path()), before);
      EXPECT_FALSE(fs::exists("/x3.pdf"));
      EXPECT_FALSE(fs::exists("/x8.pdf"));
      files::end_output_confinement();
    }
  // Unconfined, the same names are not the gate's to judge.
  EXPECT_EQ(files::output_gate(out().string() + "/../free.pdf"), 0);
}

// A confined output never replaces a file, whatever policy it asks for:
// it takes a free numbered name.  Unconfined the policy stands.
TEST_F(ConfinedOpen, AConfinedOutputNeverReplacesAFile) {
  const fs::path name = out() / "j.pdf";
  write_file(name, "earlier job");
  for (files::collision asked : {files::collision::replace, files::collision::rename, files::collision::protect}) {
    ASSERT_TRUE(files::confine_outputs({out().string()}, note_refusal));
    files::output_file f;
    ASSERT_EQ(f.open(name.string(), asked), 0);
    ASSERT_TRUE(files::write_all(f.fd(), "later job"));
    ASSERT_EQ(f.commit(), 0);
    EXPECT_NE(f.name(), name.string());
    EXPECT_EQ(read_file(f.name()), "later job");
    EXPECT_EQ(read_file(name), "earlier job");
    EXPECT_EQ(files::confined_policy_word("overwrite"), "protect");
    files::end_output_confinement();
    fs::remove(f.name());
  }
  // A file this process made for its own output is the output's to take.
  const fs::path own = out() / "own.tif";
  ASSERT_TRUE(files::confine_outputs({out().string()}, note_refusal));
  {
    const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    files::note_own_file(fd);
    ::close(fd);
  }
  files::output_file f;
  ASSERT_EQ(f.open(own.string(), files::collision::replace), 0);
  ASSERT_TRUE(files::write_all(f.fd(), "pages"));
  ASSERT_EQ(f.commit(), 0);
  EXPECT_EQ(f.name(), own.string());
  EXPECT_EQ(read_file(own), "pages");
  files::end_output_confinement();
  EXPECT_EQ(files::confined_policy(files::collision::replace, name.string()), files::collision::replace);
  EXPECT_EQ(files::confined_policy_word("overwrite"), "overwrite");
}

// The default output folder of a service lies in its state folder: names
// reach it, and nothing else of the state folder (its spool, its index),
// however they are spelt.
TEST_F(ConfinedOpen, AnOutputFolderInsideAKeptFolderTakesOnlyItsOwn) {
  const fs::path state = dir_ / "state";
  for (const char* d : {"output", "spool"}) fs::create_directories(state / d);
  const std::string o = (state / "output").string();
  for (bool by_parts : {false, true}) {
    files::gate_walk_by_parts_for_tests(by_parts);
    ASSERT_TRUE(files::confine_outputs({o}, note_refusal, {state.string()}));
    EXPECT_TRUE(make(way::output_file, o + "/a.pdf", "a"));
    for (const std::string& name : {(state / "F1.idx").string(), (state / "spool" / "j1").string(),
                                    o + "/../F1.idx", o + "/../spool/j2"}) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(make(way::output_file, name, "planted"));
      EXPECT_FALSE(make(way::claim, name, ""));
    }
    files::end_output_confinement();
  }
  const std::set<fs::path> made = files_below(state);
  EXPECT_EQ(made.size(), 2u);
  for (const fs::path& f : made) EXPECT_EQ(f.parent_path(), state / "output");
}

// A subfolder of the output folder swapped for a link out, over and over,
// while outputs and claims are made in it: each is made in the folder the
// gate judged, so none lands outside, however the swap falls.
TEST_F(ConfinedOpen, ASwappedSubfolderNeverLeadsOut) {
  const fs::path sub = out() / "sub", link = out() / "link";
  fs::create_directory_symlink(dir_ / "beside", link);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // The folder and the link trade names at once: "sub" is always one.
    while (!done) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  int made = 0;
  for (bool by_parts : {false, true}) {
    files::gate_walk_by_parts_for_tests(by_parts);
    ASSERT_TRUE(files::confine_outputs({out().string()}, note_refusal));
    for (int i = 0; i < 1000; ++i) {
      const std::string name = (sub / ("x" + std::to_string(i) + (by_parts ? "p" : "k"))).string();
      made += make(i % 3 == 2 ? way::claim : way::output_file, name, "sender's text");
    }
    files::remove_untaken_claims();
    files::end_output_confinement();
  }
  done = true;
  swapper.join();
  EXPECT_GT(made, 0);  // the swap left the folder in place some of the time
  EXPECT_TRUE(files_below(dir_ / "beside").empty());
}

// A folder that cannot be opened confines all the same: nothing passes.
TEST_F(ConfinedOpen, AMissingOutputFolderLetsNothingThrough) {
  EXPECT_FALSE(files::confine_outputs({(dir_ / "gone").string()}, note_refusal));
  EXPECT_TRUE(files::outputs_confined());
  EXPECT_EQ(files::output_gate((dir_ / "gone" / "a.pdf").string()), EACCES);
  EXPECT_EQ(files::output_gate((out() / "a.pdf").string()), EACCES);
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_NE(refusals[0].find((dir_ / "gone").string()), std::string::npos);
}

}  // namespace
}  // namespace tessara::test

namespace tessara::test {
namespace {

std::string xattr_of(const fs::path& f) {
  char buf[256];
  const ssize_t n = ::getxattr(f.c_str(), "user.test.mark", buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Every file a confined process makes carries the confinement's mark from
// its first byte (an output file after its rename, a claimed name, an
// output written into its claim); where the mark cannot be written, an
// output in the output folder is not made, while the engine's own file in
// its other folder still is.
TEST_F(ConfinedOpen, EveryFileMadeCarriesTheMark) {
  std::atomic<bool> fail{false};
  ASSERT_TRUE(files::confine_outputs({out().string(), (dir_ / "tmp").string()}, note_refusal, {},
                                     [&fail](int fd) {
                                       if (fail) {
                                         errno = ENOTSUP;
                                         return false;
                                       }
                                       return ::fsetxattr(fd, "user.test.mark", "M", 1, 0) == 0;
                                     }));
  ASSERT_TRUE(make(way::output_file, (out() / "a.pdf").string(), "A"));
  EXPECT_EQ(xattr_of(out() / "a.pdf"), "M");
  ASSERT_TRUE(make(way::claim, (out() / "b.pdf").string(), ""));
  EXPECT_EQ(xattr_of(out() / "b.pdf"), "M");
  // Written in place, the claim is the output.
  const int fd = files::open_claim((out() / "b.pdf").string());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(files::write_all(fd, "B"));
  ::close(fd);
  EXPECT_EQ(xattr_of(out() / "b.pdf"), "M");
  // Replacing its claim, the output is marked too.
  ASSERT_TRUE(files::claim_free_name((out() / "c.pdf").string()));
  ASSERT_TRUE(make(way::output_file, (out() / "c.pdf").string(), "C"));
  EXPECT_EQ(read_file(out() / "c.pdf"), "C");
  EXPECT_EQ(xattr_of(out() / "c.pdf"), "M");

  fail = true;
  files::output_file unmarked;
  EXPECT_EQ(unmarked.open((out() / "sub" / "d.pdf").string(), files::collision::replace), ENOTSUP);
  EXPECT_FALSE(files::claim_free_name((out() / "sub" / "e.pdf").string()));
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(files_below(out() / "sub"), std::set<fs::path>{});
  EXPECT_TRUE(make(way::output_file, (dir_ / "tmp" / "f.tmp").string(), "F"));
  EXPECT_EQ(read_file(dir_ / "tmp" / "f.tmp"), "F");
}

}  // namespace
}  // namespace tessara::test

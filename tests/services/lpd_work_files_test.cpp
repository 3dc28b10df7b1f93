// The LPD server's work files: named only once complete, never replacing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include "engine/shell/shared_log.h"
#include "platform/files/output_file.h"
#include "services/lpd_work_files.h"
#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

using services::lpd_work_file;

std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = read_file(e.path());
  return out;
}

std::string slashed(const fs::path& p) { return p.string() + "/"; }

TEST(LpdWorkFiles, NamedOnceCompleteAndGoneWhenDiscarded) {
  TempDir dir;
  const std::string folder = slashed(dir.path());
  // Made ahead and made on demand alike: three files where two are spare.
  services::LpdPrepareWorkFiles(folder);
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    lpd_work_file f;
    ASSERT_TRUE(f.open(folder, folder));
    ASSERT_TRUE(shell::write_all(f.fd(), "job " + std::to_string(i)));
    EXPECT_EQ(files_in(dir.path()).size(), static_cast<size_t>(i)) << "nothing has a name before it is complete";
    ASSERT_TRUE(f.commit());
    names.push_back(fs::path(f.path()).filename().string());
  }
  const auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(files.at(names[i]), "job " + std::to_string(i));
    EXPECT_EQ(names[i].rfind("ztlpdfile", 0), 0u) << names[i];
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() / names[i]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {
    // Given up, or never committed: nothing stays.
    lpd_work_file dropped;
    ASSERT_TRUE(dropped.open(folder, folder));
    ASSERT_TRUE(shell::write_all(dropped.fd(), "dropped"));
    dropped.discard();
    lpd_work_file abandoned;
    ASSERT_TRUE(abandoned.open(folder, folder));
    ASSERT_TRUE(shell::write_all(abandoned.fd(), "abandoned"));
  }
  EXPECT_EQ(files_in(dir.path()).size(), 3u);
  services::LpdDropSpareWorkFiles();
  // A folder that does not exist gives no file.
  lpd_work_file none;
  EXPECT_FALSE(none.open(slashed(dir.path() / "missing"), slashed(dir.path() / "missing")));
}

// A work file's SHA-256 is taken as its bytes are written, in whatever
// pieces they come: the same as the file's read back, and the standard's.
TEST(LpdWorkFiles, TheSumTakenAsItIsWrittenIsTheFilesSha256) {
  struct row {
    std::string data;
    std::size_t piece;
    const char* sha256;
  };
  const std::string million(1000000, 'a');
  const row rows[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, 1000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {million, 65, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {million, 65536, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  TempDir dir;
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.data.size()) + " bytes in pieces of " + std::to_string(r.piece));
    lpd_work_file f;
    ASSERT_TRUE(f.open(slashed(dir.path()), slashed(dir.path())));
    for (std::size_t at = 0; at < r.data.size(); at += r.piece)
      ASSERT_TRUE(f.write(std::string_view(r.data).substr(at, r.piece)));
    EXPECT_EQ(f.sha256(), r.sha256);
    ASSERT_TRUE(f.commit());
    EXPECT_EQ(services::FileSha256(f.path()), r.sha256);
    EXPECT_EQ(services::Sha256(r.data), r.sha256);
  }
}

// A spare made on another file system than the folder the file is named in
// (the work folder became a mount point) cannot be linked there: its data
// is copied into a file of the folder.
TEST(LpdWorkFiles, ASpareFromAnotherFileSystemIsCopied) {
  TempDir dir;
  std::string other = "/dev/shm/lpd-work-files-XXXXXX";
  if (::mkdtemp(other.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct stat a{}, b{};
  ::stat(dir.path().c_str(), &a);
  ::stat(other.c_str(), &b);
  if (a.st_dev == b.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "/dev/shm is on the temporary folder's file system";
  }
  const std::string spares = other + "/";
  services::LpdPrepareWorkFiles(spares);
  lpd_work_file f;
  ASSERT_TRUE(f.open(slashed(dir.path()), spares));
  const std::string data(100000, 'x');
  ASSERT_TRUE(shell::write_all(f.fd(), data));
  ASSERT_TRUE(f.commit()) << std::strerror(errno);
  const auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second, data);
  EXPECT_EQ(fs::path(f.path()).parent_path(), dir.path());
  services::LpdDropSpareWorkFiles();
  EXPECT_TRUE(fs::is_empty(other));
  fs::remove_all(other);
}

// A job folder's owner is known by the lock its mark holds: live while
// the marking process lives (this one, or a child), gone once it ended,
// even when the process number in the mark is a live process's by then.
TEST(LpdJobFolderOwner, KnownByTheMarksLockNotItsProcessNumber) {
  using services::job_folder_owner;
  TempDir dir;
  const std::string folder = slashed(dir.path());
  EXPECT_EQ(services::JobFolderOwner(folder, 0), job_folder_owner::none);
  services::MarkJobFolder(folder);
  EXPECT_EQ(services::JobFolderOwner(folder, 0), job_folder_owner::live);
  services::UnmarkJobFolder(folder);
  EXPECT_EQ(services::JobFolderOwner(folder, 0), job_folder_owner::none);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A child marks the folder and is killed: its mark is renamed to carry
  // this (live) process's number, as a reused number would.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    services::MarkJobFolder(folder);
    ::pause();
    ::_exit(0);
  }
  // Marked once its mark has its name (it is locked before).
  for (int i = 0; i < 500 && services::JobFolderOwner(folder, 0) == job_folder_owner::none; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(services::JobFolderOwner(folder, 0), job_folder_owner::live) << "the child holds it";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const std::string was = ".owner.ztmp-" + std::to_string(child) + ".";
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    ASSERT_TRUE(name.starts_with(was)) << name;
    fs::rename(e.path(), dir.path() / (".owner.ztmp-" + std::to_string(::getpid()) + "." + name.substr(was.size())));
  }
  EXPECT_EQ(services::JobFolderOwner(folder, 0), job_folder_owner::gone);
}

// A mark still being made, as a child left it: made under its temporary
// name (as MarkJobFolder makes it), locked or not, then killed or held
// alive.  The child, while it lives.
struct new_mark_maker {
  pid_t pid = -1;
  ~new_mark_maker() { end(); }
  void end() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

void make_new_mark(const std::string& folder, bool lock, bool stay, new_mark_maker& maker) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  maker.pid = ::fork();
  ASSERT_GE(maker.pid, 0);
  if (maker.pid == 0) {
    std::string made = folder + ".new-owner" + files::process_mark(".ztmp-") + "XXXXXX";
    const int fd = ::mkostemp(made.data(), 0);
    if (fd < 0 || (lock && ::flock(fd, LOCK_EX) != 0)) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    if (stay) ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  if (!stay) maker.end();
}

// A mark being made names no owner once its maker is dead: it is swept and
// the folder is its gone maker's, beside nothing else; a maker still alive
// (its mark locked, or in the instant before the lock) holds the folder.
TEST(LpdJobFolderOwner, AMarkItsMakerLeftHalfMadeIsSweptAndALiveMakersKept) {
  using services::job_folder_owner;
  struct row {
    const char* what;
    bool lock, stay, aged, owned_too;
    job_folder_owner owner;
    bool swept;
  };
  const row rows[] = {
      {"killed before its lock", false, false, false, false, job_folder_owner::gone, true},
      {"killed with its lock", true, false, false, false, job_folder_owner::gone, true},
      {"killed, beside this run's mark", false, false, false, true, job_folder_owner::live, false},
      {"alive with its lock", true, true, true, false, job_folder_owner::live, false},
      {"alive before its lock", false, true, false, false, job_folder_owner::live, false},
      {"unlocked long after, its number taken again", false, true, true, false, job_folder_owner::gone, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    const std::string folder = slashed(dir.path());
    new_mark_maker maker;
    make_new_mark(folder, r.lock, r.stay, maker);
    fs::path made;
    for (const auto& e : fs::directory_iterator(dir.path())) made = e.path();
    ASSERT_FALSE(made.empty());
    if (r.aged) {
      const timespec old[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, made.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    }
    if (r.owned_too) services::MarkJobFolder(folder);
    EXPECT_EQ(services::JobFolderOwner(folder, 0), r.owner);
    EXPECT_EQ(!fs::exists(made), r.swept);
    if (r.owned_too) services::UnmarkJobFolder(folder);
  }
}

}  // namespace
}  // namespace tessara::test

// The LPD server's work files: named only once complete, never replacing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "engine/shell/shared_log.h"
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

}  // namespace
}  // namespace tessara::test

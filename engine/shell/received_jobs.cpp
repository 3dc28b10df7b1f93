#include "engine/shell/received_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/shell/config.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/job_params.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/variables.h"
#include "platform/files/output_file.h"

namespace tessara::shell {

namespace fs = std::filesystem;

pid_t StartReceivedJob(const std::string& work, const std::string& print_tos, const std::function<bool()>& run) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    WriteLog("Received job " + work + " could not be started: " + std::strerror(errno));
    return -1;
  }
  if (child > 0) return child;
  // The child: one job, then gone.  It ends with the listener.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(exit_print_failed);
  // The listener's sockets (its own, other clients', SNMP) are not the job's:
  // a client's connection closes when the listener is done with it.
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(fds);
    while (dirent* e = ::readdir(fds)) {
      const int fd = std::atoi(e->d_name);
      struct stat st{};
      if (fd > 2 && fd != own && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) ::close(fd);
    }
    ::closedir(fds);
  }
  CurrentProfile.profile.listen = false;
  CurrentProfile.profile.despool = false;
  // The work file is this process's parent's to remove or keep.
  CurrentProfile.profile.delete_ = false;
  CurrentProfile.profile.renamefile = false;
  FileNamesEx = work;
  PrintToNames = print_tos;
  CommandParameters.from_outside = true;
  set_exit_code(exit_done);
  const bool ok = run();
  std::fflush(nullptr);
  ::_exit(ok ? exit_done : exit_print_failed);
}

bool FinishReceivedJob(const std::string& work, int wait_status, bool retain) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
    if (!retain) ::unlink(work.c_str());
    return true;
  }
  const std::string why = WIFEXITED(wait_status) ? "exit code " + std::to_string(WEXITSTATUS(wait_status))
                                                 : std::string("ended by signal ") + std::to_string(WTERMSIG(wait_status));
  KeepFailedJob(work, why);
  return false;
}

bool PrintReceivedJob(const std::string& work, const std::string& print_tos, bool retain,
                      const std::function<bool()>& run) {
  const pid_t child = StartReceivedJob(work, print_tos, run);
  if (child < 0) {
    KeepFailedJob(work, "not started");
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return FinishReceivedJob(work, status, retain);
}

std::string FailedJobsFolder() {
  std::string base = CurrentService.WorkDirectory.empty() ? UserDataFolder : SubstituteJobVariables(CurrentService.WorkDirectory);
  if (base.empty()) base = TempFolder;
  if (!base.empty() && base.back() != '/') base += '/';
  return base + "failed/";
}

bool KeepFailedJob(const std::string& work, const std::string& why) {
  const std::string folder = FailedJobsFolder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    WriteLog("Received job " + work + " failed (" + why + ") and could not be kept: " + folder + ": " +
             std::strerror(errno));
    return false;
  }
  std::string name = fs::path(work).filename().string();
  // Never over a job kept before.
  std::string target = folder + name;
  for (int n = 1; n < 10000; ++n) {
    if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      WriteLog("Received job kept in " + target + ": " + why);
      return true;
    }
    if (errno == EXDEV) break;
    if (errno != EEXIST) {
      WriteLog("Received job " + work + " failed (" + why + ") and could not be kept: " + std::strerror(errno));
      return false;
    }
    target = files::numbered_name(folder + name, n);
  }
  // Another file system: copied whole, then the work file goes.
  files::output_file out;
  int in = ::open(work.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0 && out.open(folder + name, files::collision::protect) == 0 && copy_fd(in, out.fd()) == 0;
  if (in >= 0) ::close(in);
  if (ok && out.commit() == 0) {
    ::unlink(work.c_str());
    WriteLog("Received job kept in " + out.name() + ": " + why);
    return true;
  }
  WriteLog("Received job " + work + " failed (" + why + ") and could not be kept in " + folder);
  return false;
}

}  // namespace tessara::shell

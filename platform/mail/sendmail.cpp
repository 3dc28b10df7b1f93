/*
 * Finds a sendmail program and feeds it one message through pipes, reading what it says back.
 * submit_message starts the program as a tracked child, with stdin from one pipe and both stdout
 * and stderr into another. One poll loop then writes the message and collects the output until the
 * output pipe closes or the deadline passes. The child is then reaped and released, and its exit
 * status and text become the result. sigpipe_hold keeps a write to a closed pipe from ending the
 * process during that loop.
 */
#include "platform/mail/sendmail.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/process/child.h"

extern char** environ;

namespace tessara::mail {

namespace {

// An empty path would check nothing useful, so it counts as not executable.
bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

struct fd_guard {
  int fd = -1;
  ~fd_guard() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A write into a pipe whose reader has gone raises SIGPIPE; it is held back
// on this thread while the message is written and dropped afterwards, so
// that a program that refuses the message cannot end ours.
class sigpipe_hold {
 public:
  // The pending set is taken before blocking, so the destructor knows whether a SIGPIPE was
  // already waiting and belongs to someone else.
  sigpipe_hold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigpending(&before_);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~sigpipe_hold() {
    // Only SIGPIPEs raised during the hold are drained; the zero timeout makes sigtimedwait return
    // at once when none is left.
    if (!sigismember(&before_, SIGPIPE)) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_, before_;
};

}  // namespace

std::string sendmail_program() {
  if (const char* path = std::getenv("PATH"); path && *path) {
    std::string_view rest = path;
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // "/bin::/usr/bin" yields "/bin", "" and "/usr/bin"; the empty entry is skipped.
      if (dir.empty()) continue;  // the current folder is never searched
      if (executable(dir + "/sendmail")) return dir + "/sendmail";
    }
  }
  for (const char* p : {"/usr/sbin/sendmail", "/usr/lib/sendmail"})
    if (executable(p)) return p;
  return {};
}

submit_result submit_message(std::string_view message, int timeout_s) {
  submit_result r;
  const std::string program = sendmail_program();
  if (program.empty()) {
    r.error = "no sendmail program found";
    return r;
  }
  int in[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  fd_guard in_read{in[0]}, in_write{in[1]};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  fd_guard err_read{err[0]}, err_write{err[1]};

  // The run's child: it ends with the engine, and an ending signal's
  // clean-up ends it, so that no mail goes out after a run that ended.
  const std::vector<std::string> argv{program, "-t", "-i"};
  int slot = -1;
  // Standard output and standard error share the one pipe, so everything the program prints ends
  // up in the error text.
  const pid_t pid = process::StartChild(argv, environ, {.in = in[0], .out = err[1], .err = err[1]}, 0, slot);
  if (pid < 0) {
    r.error = program + ": " + std::strerror(errno);
    return r;
  }
  r.found = true;
  // The parent's copies of the child's ends are closed, or the output pipe would never reach
  // end-of-file.
  in_read.close();
  err_write.close();
  ::fcntl(in_write.fd, F_SETFL, ::fcntl(in_write.fd, F_GETFL) | O_NONBLOCK);

  std::string said;
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  bool timed_out = false;
  {
    sigpipe_hold hold;
    // Closing standard input at once gives sendmail an empty message and its end-of-file.
    if (message.empty()) in_write.close();
    while (err_read.fd >= 0) {
      pollfd fds[2] = {{err_read.fd, POLLIN, 0}, {in_write.fd, POLLOUT, 0}};
      const nfds_t n = in_write.fd >= 0 ? 2 : 1;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      // Waits at most one second per round, so the deadline is checked again at least that often.
      int ready = ::poll(fds, n, int(std::min<long long>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
        // The input end is non-blocking, so a full pipe gives EAGAIN and the loop returns to poll.
        ssize_t w = ::write(in_write.fd, message.data() + sent, std::min<std::size_t>(message.size() - sent, 65536));
        if (w > 0) sent += std::size_t(w);
        // Closing standard input after the last byte tells sendmail the message is complete; a
        // hard write error ends the sending too.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == message.size()) in_write.close();
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        ssize_t got = ::read(err_read.fd, buffer, sizeof buffer);
        // Reading goes on past about 16 KiB, but the extra output is dropped, so a chatty program
        // cannot block on a full pipe.
        if (got > 0 && said.size() < 16384) said.append(buffer, std::size_t(got));
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) err_read.close();
      }
    }
  }
  in_write.close();
  // What it started goes with it.
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  // The child is always reaped, even after a kill, so it does not stay behind as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  process::ForgetChild(slot);
  // A signal death gives -1. For example, status 67 with no output becomes "<program> ended with
  // 67".
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  for (char& c : said)
    if (c == '\n' || c == '\r') c = ' ';
  r.error = timed_out ? program + " did not finish within " + std::to_string(timeout_s) + " seconds" : said;
  if (r.error.empty() && r.exit_status != 0)
    r.error = r.exit_status < 0 ? program + " was killed" : program + " ended with " + std::to_string(r.exit_status);
  return r;
}

}  // namespace tessara::mail

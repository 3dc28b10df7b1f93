// The LPD server program started for a test, and a raw LPD client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/shell/listen_support.h"
#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace tessara::test {

using namespace std::chrono_literals;

inline fs::path ztlpd_exe() { return bin_dir() / "ztlpd"; }

inline int loopback_connect(int port) {
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// A Spawn program that records each call: its arguments, one per line, and
// a copy of its first argument's file.
inline fs::path write_recorder(const fs::path& dir) {
  fs::create_directories(dir / "calls");
  const fs::path script = dir / "record.sh";
  write_file(script,
             "#!/bin/sh\n"
             "n=$(mktemp \"" + (dir / "calls").string() + "/call.XXXXXX\")\n"
             "cat \"$1\" > \"$n.data\"\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$n.tmp\"\n"
             "mv \"$n.tmp\" \"$n.argv\"\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

struct RecordedCall {
  std::vector<std::string> argv;  // without the program
  std::string data;
};

// Waits (bounded) until n calls were recorded.
inline std::vector<RecordedCall> wait_for_calls(const fs::path& dir, size_t n, std::chrono::milliseconds timeout = 20000ms) {
  std::vector<RecordedCall> calls;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    calls.clear();
    for (const auto& e : fs::directory_iterator(dir / "calls")) {
      if (e.path().extension() != ".argv") continue;
      RecordedCall c;
      std::string text = read_file(e.path());
      for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        c.argv.push_back(text.substr(pos, end - pos));
        pos = end + 1;
      }
      fs::path data = e.path();
      data.replace_extension(".data");
      c.data = read_file(data);
      calls.push_back(std::move(c));
    }
    if (calls.size() >= n || std::chrono::steady_clock::now() > deadline) return calls;
    std::this_thread::sleep_for(50ms);
  }
}

// Waits (bounded) until the condition holds.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// ztlpd for one service, stopped (SIGTERM) when the test is done with it.
class LpdServerProcess : public SandboxProcess {
 public:
  LpdServerProcess(const EngineSandbox& sb, const std::string& service, int port)
      : SandboxProcess(sb, {ztlpd_exe().string(), "-service=" + service}), sb_(sb), port_(port) {
    // Up when it has taken a connection (one that sends nothing is dropped).
    int fd = loopback_connect(port_);
    if (fd >= 0) ::close(fd);
    wait_for_log("Debug: Done with thread on socket");
  }
  std::string log() const { return read_file(sb_.work() / "stderr.txt"); }
  // Waits (bounded) until the log holds the text.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = 20000ms) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, timeout);
  }
  int port() const { return port_; }

 private:
  const EngineSandbox& sb_;
  int port_;
};

// One LPD connection spoken byte by byte.
class LpdClient {
 public:
  explicit LpdClient(int port) : fd_(loopback_connect(port)) {}
  // A connection made already (from another address), taken over.
  struct adopt {
    int fd;
  };
  explicit LpdClient(adopt connection) : fd_(connection.fd) {}
  ~LpdClient() { close(); }
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next byte of the answer; -1 when the server closed, -2 on no answer in time.
  int reply(std::chrono::milliseconds timeout = 20000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -2;
    unsigned char c = 0;
    return ::recv(fd_, &c, 1, 0) == 1 ? c : -1;
  }
  // Everything until the server closes (bounded).
  std::string read_all(std::chrono::milliseconds timeout = 5000ms) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // "Receive job" for the queue, acknowledged: true when it was.
  bool start_job(const std::string& queue) { return send("\x02" + queue + "\n") && reply() == 0; }
  // A sub-command and its file, each acknowledged: true when both were.
  bool send_file(char kind, const std::string& name, const std::string& content) {
    if (!send(std::string(1, kind) + std::to_string(content.size()) + " " + name + "\n") || reply() != 0) return false;
    return send(content + std::string(1, '\0')) && reply() == 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A whole print job: queue, control file, data files; true when every
// step was acknowledged.
// `connection`: one made already (from another address), else one is made.
inline bool lpd_print(int port, const std::string& queue, const std::string& control,
                      const std::vector<std::pair<std::string, std::string>>& data, int connection = -1) {
  LpdClient c = connection >= 0 ? LpdClient(LpdClient::adopt{connection}) : LpdClient(port);
  if (!c.start_job(queue)) return false;
  if (!c.send_file('\x02', "cfA001client", control)) return false;
  for (const auto& [name, content] : data)
    if (!c.send_file('\x03', name, content)) return false;
  return true;
}

}  // namespace tessara::test

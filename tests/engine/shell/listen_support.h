// Clients and a running engine for the tests of listen, socket hand-over
// and despool modes: loopback only, every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace tessara::test {

using namespace std::chrono_literals;

inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 100; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
  return -1;
}

inline bool send_job(int port, const std::string& bytes) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  bool ok = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// The engine in listen mode, stopped when the test is done with it.
class Listener : public SandboxProcess {
 public:
  Listener(EngineSandbox& sb, std::vector<std::string> args) : SandboxProcess(sb, with_engine(std::move(args))) {}

 private:
  static std::vector<std::string> with_engine(std::vector<std::string> args) {
    args.insert(args.begin(), tessara_exe().string());
    return args;
  }
};

// Waits (bounded) until the files exist and hold something.
inline bool wait_for_files(const std::vector<fs::path>& files, int seconds = 10) {
  for (int i = 0; i < seconds * 20; ++i) {
    bool all = true;
    for (const auto& f : files) all = all && fs::exists(f) && fs::file_size(f) > 0;
    if (all) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

inline std::string wait_for_text(const fs::path& file, const std::string& text, int seconds = 10) {
  std::string seen;
  for (int i = 0; i < seconds * 20 && seen.find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    seen = read_file(file);
  }
  return seen;
}

// Sends one job as a client that waits for its peer's close: a job counts
// as handed over only when the peer closed after taking all of it.  A
// refused or reset connection is tried again (bounded).
inline bool hand_over(int port, const std::string& bytes, int attempts = 400) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const int fd = connect_to(port);
    if (fd < 0) return false;
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool ok = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) &&
              ::shutdown(fd, SHUT_WR) == 0;
    char c;
    ssize_t n = 0;
    while (ok && (n = ::recv(fd, &c, 1, 0)) > 0) {
    }
    ::close(fd);
    if (ok && n == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The payloads of the files below the folders (not their subfolders) whose
// names end with `ext` (every file when empty), each with how often it is
// there.  Hidden files are outputs still being written, and empty ones names
// claimed for an output not written yet: neither is counted.
inline std::map<std::string, int> payloads(const std::vector<fs::path>& folders, const std::string& ext) {
  std::map<std::string, int> seen;
  for (const auto& folder : folders) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.' &&
          (ext.empty() || e.path().extension() == ext)) {
        std::string text = read_file(e.path());
        if (!text.empty()) ++seen[std::move(text)];
      }
  }
  return seen;
}

// Waits (bounded) until the folders hold at least `count` files.
inline std::map<std::string, int> wait_for_payloads(const std::vector<fs::path>& folders, const std::string& ext,
                                             std::size_t count, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::map<std::string, int> seen;
  for (;;) {
    seen = payloads(folders, ext);
    std::size_t files = 0;
    for (const auto& [text, n] : seen) files += static_cast<std::size_t>(n);
    if (files >= count || std::chrono::steady_clock::now() > until) return seen;
    std::this_thread::sleep_for(50ms);
  }
}

inline std::string job_text(const std::string& tag, int n) {
  std::string text = tag + " job " + std::to_string(n) + "\n";
  text.resize(252, '.');
  return text;
}

// Every payload once, and nothing else.
inline void expect_each_once(const std::map<std::string, int>& seen, const std::string& tag, int jobs) {
  int missing = 0, doubled = 0;
  for (int i = 0; i < jobs; ++i) {
    auto it = seen.find(job_text(tag, i));
    if (it == seen.end()) ++missing;
    else if (it->second > 1) ++doubled;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(jobs)) << "no other or cut files";
}

}  // namespace tessara::test

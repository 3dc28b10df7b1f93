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

#include <chrono>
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

}  // namespace tessara::test

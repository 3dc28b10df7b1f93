/*
 * Answers SNMP requests on one UDP socket. StartSnmpAgent binds the socket at a numeric address
 * and hands it to serve, which runs on a detached thread and keeps it for the rest of the process.
 * Each datagram goes to snmp::AnswerRequest along with the sender's numeric address. The lines it
 * returns are logged through one log_budget, and a non-empty answer is sent back.
 */
#include "engine/shell/snmp_agent.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/snmp/snmp_ber.h"

namespace tessara::shell {

namespace {

// What the agent may write to the log: a packet's bytes are shown up to a
// point, and a flood of packets gives a few lines and then a count.
constexpr std::size_t kLoggedPacketBytes = 256;
constexpr int kLinesPerMinute = 60;

// Counts log lines in one-minute windows: the first 60 lines pass and later ones are only counted.
// The first take after the window ends logs that count, e.g. 75 lines in a minute give 60 lines,
// then "15 further lines not logged".
class log_budget {
 public:
  bool take() {
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= std::chrono::minutes(1)) {
      if (dropped_ > 0) WriteLog("SNMP: " + std::to_string(dropped_) + " further lines not logged");
      window_start_ = now;
      used_ = dropped_ = 0;
    }
    if (used_ < kLinesPerMinute) {
      ++used_;
      return true;
    }
    ++dropped_;
    return false;
  }

 private:
  std::chrono::steady_clock::time_point window_start_ = std::chrono::steady_clock::now();
  int used_ = 0;
  long dropped_ = 0;
};

void serve(int fd) {
  // 65536 bytes hold a whole UDP datagram, so a request is never read cut short.
  std::vector<char> buf(65536);
  log_budget budget;
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (budget.take()) WriteLog("SNMP receive failed: " + std::string(std::strerror(errno)));
      // Without the pause, a lasting receive error would spin this loop at full speed.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    char host[NI_MAXHOST] = {};
    // The lookup is numeric only, so no name lookup delays the answer; on failure the sender is
    // passed on as an empty text.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&from), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
      host[0] = '\0';
    std::vector<snmp::log_line> lines;
    const std::string answer = snmp::AnswerRequest(std::string_view(buf.data(), static_cast<size_t>(n)), host, lines);
    for (const auto& l : lines) {
      if (!budget.take()) continue;
      std::string raw = l.raw.size() > kLoggedPacketBytes ? l.raw.substr(0, kLoggedPacketBytes) : l.raw;
      WriteLog(l.text + MakePrintable(raw) + (l.raw.size() > kLoggedPacketBytes ? "..." : ""));
    }
    if (!answer.empty())
      ::sendto(fd, answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace

bool StartSnmpAgent(int port, const std::string& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string host = address.empty() ? std::string("127.0.0.1") : address;
  // AI_NUMERICHOST makes a host name fail here instead of being looked up; only the first address
  // returned is used.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    WriteLog("Debug: SNMP not available: " + host + " is not a numeric address");
    return false;
  }
  int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool bound = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
  // errno is taken now, before freeaddrinfo and close can change it.
  const int e = errno;
  ::freeaddrinfo(found);
  if (!bound) {
    if (fd >= 0) ::close(fd);
    WriteLog("Debug: SNMP not available: port " + std::to_string(port) + ": " + std::strerror(e));
    return false;
  }
  WriteLog("Debug: SNMP agent on port " + std::to_string(port));
  std::thread(serve, fd).detach();
  return true;
}

}  // namespace tessara::shell

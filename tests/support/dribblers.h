// Clients that hold connections by sending a byte now and then, from
// chosen loopback addresses (the whole of 127/8 is this machine; IPv6 ones
// from one /64 where a private network namespace routes it here, see
// enter_private_network).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessara::test {

// How many times the text holds `what`.
inline std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Waits (bounded: `seconds`) until the log read by `read` holds `what` at
// least `n` times: true when it did.
template <typename Read>
bool wait_for_occurrences(Read read, const std::string& what, std::size_t n, int seconds = 30) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (occurrences(read(), what) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The /64 the IPv6 crowds come from: routed to this machine by
// enter_private_network.
constexpr const char* kCrowdPrefix6 = "fd00:7e55:0:1::";

// The `n`th crowd address (from 0): 127.0.0.2 on (past 127.0.0.255 into
// 127.0.1.x), or kCrowdPrefix6 + (n + 2).
inline std::string crowd_address(int n, bool ipv6 = false) {
  char text[64];
  if (ipv6)
    std::snprintf(text, sizeof text, "%s%x", kCrowdPrefix6, n + 2);
  else
    std::snprintf(text, sizeof text, "127.0.%d.%d", (n + 2) / 256, (n + 2) % 256);
  return text;
}

// Moves this process into a network namespace of its own (the programs it
// starts later go with it): loopback up, and the whole of kCrowdPrefix6/64
// delivered here, so a test may connect from any address of it.  Made
// before the test starts a thread.  Why it could not be, or "".
inline std::string enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Not allowed one alone: one in a user namespace of its own, as root
    // there.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "no network namespace of its own here";
    auto put = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "no user namespace mapping here";
  }
  const std::string route = std::string("ip -6 route add local ") + kCrowdPrefix6 + "/64 dev lo";
  if (std::system("ip link set lo up >/dev/null 2>&1") != 0) return "ip link set lo up failed";
  if (std::system((route + " >/dev/null 2>&1").c_str()) != 0) return route + " failed";
  return {};
}

// A connection to the port on 127.0.0.1 (::1 from an IPv6 source) from the
// source address; -1 when it could not be made.
inline int connect_from(const char* source, int port) {
  if (std::string_view(source).find(':') != std::string_view::npos) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // An address of the routed /64 that no interface holds.
    const int on = 1;
    ::setsockopt(fd, SOL_IP, IP_FREEBIND, &on, sizeof on);
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, source, &from.sin6_addr);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    to.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `per_address` connections from each of the crowd's addresses
// (`addresses` of them, see crowd_address), each sent `first`, then `burst` bytes `drip`, and then `drip`
// again `drip_bytes` at a time every `every`, until the object goes
// (bounded: the sending thread looks at its stop every 50 ms).  Gone, they
// reset their connections: a crowd's half-sent jobs are never taken as
// whole.
class dribblers {
 public:
  // The crowds a service is tried with (a table of test cases): one
  // address with far more connections than its share; eight that fill 64
  // between them; eight that hold their addresses' shares (`per_address`
  // 0: the service's share of one address) sending just above the least
  // rate a service asks (256 bytes a second); and eight that send 100 KB at
  // once and then a byte every 4 s, whose early bytes must not buy them
  // minutes; and crowds of many addresses sending 300 bytes a second, with
  // every receiver taken between them: forty addresses with 32 each, 300
  // with one each, 300 IPv6 addresses of one /64 (one client) and seventy
  // with one each.  `cut`: the crowd is too slow and its connections are
  // cut.  `ipv6`: from kCrowdPrefix6, to a service listening on "::".
  struct crowd {
    const char* name;
    int addresses, per_address;
    std::size_t burst, drip_bytes;
    std::chrono::milliseconds every;
    bool cut;
    bool ipv6;
  };
  static constexpr crowd kCrowds[] = {
      {"OneAddressPastItsShare", 1, 300, 0, 1, std::chrono::milliseconds(3000), true, false},
      {"EightAddressesFillingSixtyFour", 8, 8, 0, 1, std::chrono::milliseconds(3000), true, false},
      {"EightAddressesJustAboveTheLeastRate", 8, 0, 0, 75, std::chrono::milliseconds(250), false, false},
      {"EightAddressesBurstThenAByteNowAndThen", 8, 0, 100 * 1024, 1, std::chrono::milliseconds(4000), true, false},
      {"FortyAddressesOfThirtyTwoAt300BytesASecond", 40, 32, 0, 75, std::chrono::milliseconds(250), false, false},
      {"ThreeHundredAddressesOfOneAt300BytesASecond", 300, 1, 0, 75, std::chrono::milliseconds(250), false, false},
      {"ThreeHundredIpv6AddressesOfOneSlash64", 300, 1, 0, 75, std::chrono::milliseconds(250), false, true},
      {"SeventyAddressesOfOneAt300BytesASecond", 70, 1, 0, 75, std::chrono::milliseconds(250), false, false},
  };

  dribblers(int port, int addresses, int per_address, const std::string& first, char drip = 'x',
            std::chrono::milliseconds every = std::chrono::milliseconds(3000), std::size_t burst = 0,
            std::size_t drip_bytes = 1, bool ipv6 = false) {
    const std::string opening = first + std::string(burst, drip);
    for (int a = 0; a < addresses; ++a) {
      const std::string source = crowd_address(a, ipv6);
      for (int i = 0; i < per_address; ++i) {
        const int fd = connect_from(source.c_str(), port);
        if (fd < 0) continue;
        ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        fds_.push_back(fd);
      }
    }
    thread_ = std::thread([this, every, drips = std::string(drip_bytes, drip)] {
      for (auto next = std::chrono::steady_clock::now() + every; !stop_;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(50, every.count())));
        if (std::chrono::steady_clock::now() < next) continue;
        next += every;
        for (int fd : fds_) ::send(fd, drips.data(), drips.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    });
  }
  // The crowd of the table, `share` connections from each address where
  // it holds its address's share; `first` opens each connection.
  dribblers(int port, const crowd& c, int share, const std::string& first, char drip = 'x')
      : dribblers(port, c.addresses, c.per_address > 0 ? c.per_address : share, first, drip, c.every, c.burst,
                  c.drip_bytes, c.ipv6) {}
  ~dribblers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(fd);
    }
  }
  dribblers(const dribblers&) = delete;
  dribblers& operator=(const dribblers&) = delete;
  std::size_t connected() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A crowd's name in a test's parameters.
inline void PrintTo(const dribblers::crowd& c, std::ostream* os) { *os << c.name; }

}  // namespace tessara::test

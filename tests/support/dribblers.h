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
// source address; -1 when it could not be made.  `later`: a socket that
// does not wait for the connection to be made (sends fail with EAGAIN
// until it is).
inline int connect_from(const char* source, int port, bool later = false) {
  const int flags = SOCK_STREAM | SOCK_CLOEXEC | (later ? SOCK_NONBLOCK : 0);
  auto connected = [later](int fd, const sockaddr* to, socklen_t size) {
    return ::connect(fd, to, size) == 0 || (later && errno == EINPROGRESS);
  };
  if (std::string_view(source).find(':') != std::string_view::npos) {
    const int fd = ::socket(AF_INET6, flags, 0);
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
        !connected(fd, reinterpret_cast<sockaddr*>(&to), sizeof to)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  const int fd = ::socket(AF_INET, flags, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      !connected(fd, reinterpret_cast<sockaddr*>(&to), sizeof to)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `per_address` connections from each of the crowd's addresses
// (`addresses` of them, see crowd_address), each sent `first`, then `burst` bytes `drip`, and then `drip`
// again `drip_bytes` at a time every `every`, until the object goes
// (bounded: the sending thread looks at its stop every 50 ms).  A crowd
// that `reconnects` opens a connection again from the same address as soon
// as the service has closed or cut it.  Gone, they reset their connections:
// a crowd's half-sent jobs are never taken as whole.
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
  // with one each; and 300 with one each that reconnect when cut, beside
  // jobs at a normal pace, and 100 with five each and 300 with one each
  // that reconnect beside jobs of one address.  `cut`: the crowd is too slow and its
  // connections are cut.  `ipv6`: from kCrowdPrefix6, to a service
  // listening on "::".  `reconnects`: see above.  `beside_steady_jobs`:
  // the crowd comes while a job arrives at 100 KB a second (from
  // kSteadyBefore, see steady_sender); then another such job (from
  // kSteadyAfter) and small jobs sent at once (from 127.0.0.1) come, and
  // every one is taken whole.  `one_honest_address`: the second job at a
  // normal pace comes from kSteadyBefore too, and the small jobs, all at
  // once, from there while it holds both: a client that holds fast uploads
  // is owed its turn as much as one that holds none.
  struct crowd {
    const char* name;
    int addresses, per_address;
    std::size_t burst, drip_bytes;
    std::chrono::milliseconds every;
    bool cut;
    bool ipv6;
    bool reconnects;
    bool beside_steady_jobs;
    bool one_honest_address;
  };
  static constexpr crowd kCrowds[] = {
      {"OneAddressPastItsShare", 1, 300, 0, 1, std::chrono::milliseconds(3000), true, false, false, false, false},
      {"EightAddressesFillingSixtyFour", 8, 8, 0, 1, std::chrono::milliseconds(3000), true, false, false, false, false},
      {"EightAddressesJustAboveTheLeastRate", 8, 0, 0, 75, std::chrono::milliseconds(250), false, false, false, false, false},
      {"EightAddressesBurstThenAByteNowAndThen", 8, 0, 100 * 1024, 1, std::chrono::milliseconds(4000), true, false, false, false, false},
      {"FortyAddressesOfThirtyTwoAt300BytesASecond", 40, 32, 0, 75, std::chrono::milliseconds(250), false, false, false, false, false},
      {"ThreeHundredAddressesOfOneAt300BytesASecond", 300, 1, 0, 75, std::chrono::milliseconds(250), false, false, false, false, false},
      {"ThreeHundredIpv6AddressesOfOneSlash64", 300, 1, 0, 75, std::chrono::milliseconds(250), false, true, false, false, false},
      {"SeventyAddressesOfOneAt300BytesASecond", 70, 1, 0, 75, std::chrono::milliseconds(250), false, false, false, false, false},
      {"ThreeHundredReconnectingAddressesOfOneBesideJobsAtANormalPace", 300, 1, 0, 75,
       std::chrono::milliseconds(250), false, false, true, true, false},
      {"HundredReconnectingAddressesOfFiveBesideJobsOfOneAddress", 100, 5, 0, 75, std::chrono::milliseconds(250),
       false, false, true, true, true},
      {"ThreeHundredReconnectingAddressesOfOneBesideJobsOfOneAddress", 300, 1, 0, 75, std::chrono::milliseconds(250),
       false, false, true, true, true},
  };
  // The honest jobs beside a paced crowd: one begun before the crowd (the
  // column's), then 1 MB at 100 KB a second (127.0.3.2) and 25 bytes at
  // once (127.0.0.1).
  struct honest_job {
    const char* from;
    std::size_t size, rate;
    char fill;
  };
  static constexpr honest_job kHonestBefore = {"127.0.3.1", 20 * 1024 * 1024, 500 * 1024, 'b'};
  static constexpr honest_job kHonestAfter[] = {{"127.0.3.2", 1024 * 1024, 100 * 1024, 'm'}, {"127.0.0.1", 25, 0, 's'}};
  // The pace column: crowds of many addresses, one connection each,
  // sending `pace` bytes a second from each (a tenth every 0.1 s, coming
  // back when cut), below the least rate a service asks, at an ordinary
  // one, and faster than the honest job begun before them, beside honest
  // jobs from other addresses: each honest job is acknowledged within 15 s
  // of its last byte and printed, and none of them gives way.  Seventy
  // addresses against LPD's 64 connections served at once, 300 against the
  // listener's 256; the crowd faster than the honest job takes more than
  // every place (330 on LPD, 540 on the listener), so that places are cut
  // for it, beside 1 MB at 20 KB a second.
  struct paced_crowd {
    const char* name;
    std::size_t pace;
    int lpd_addresses, listen_addresses;
    honest_job before;
  };
  static constexpr honest_job kSlowerHonestBefore = {"127.0.3.3", 1024 * 1024, 20 * 1024, 'h'};
  static constexpr paced_crowd kPaces[] = {{"At300BytesASecond", 300, 70, 300, kHonestBefore},
                                           {"At8KBASecond", 8 * 1024, 70, 300, kHonestBefore},
                                           {"FasterThanTheHonestJob", 30 * 1024, 330, 540, kSlowerHonestBefore}};
  // A paced crowd of the column from `addresses` addresses.
  dribblers(int port, const paced_crowd& c, int addresses, const std::string& first, char drip = 'x')
      : dribblers(port, addresses, 1, first, drip, std::chrono::milliseconds(100), 0, c.pace / 10, false, true) {}

  // The size of each job at a normal pace (100 KB a second): 1 MB; 2 MB
  // beside small jobs of its own address, so that both still arrive long
  // after the small jobs' bound has run out.
  static constexpr std::size_t steady_size(const crowd& c) { return (c.one_honest_address ? 2 : 1) * 1024 * 1024; }
  static constexpr const char* kSteadyBefore = "127.0.3.1";
  static constexpr const char* kSteadyAfter = "127.0.3.2";

  dribblers(int port, int addresses, int per_address, const std::string& first, char drip = 'x',
            std::chrono::milliseconds every = std::chrono::milliseconds(3000), std::size_t burst = 0,
            std::size_t drip_bytes = 1, bool ipv6 = false, bool reconnects = false) {
    const std::string opening = first + std::string(burst, drip);
    for (int a = 0; a < addresses; ++a) {
      const std::string source = crowd_address(a, ipv6);
      for (int i = 0; i < per_address; ++i) {
        const int fd = connect_from(source.c_str(), port);
        if (fd < 0) continue;
        ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        conns_.push_back({fd, source, opening.size()});
      }
    }
    connected_ = conns_.size();
    thread_ = std::thread([this, port, every, reconnects, opening, drips = std::string(drip_bytes, drip)] {
      for (auto next = std::chrono::steady_clock::now() + every; !stop_;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(50, every.count())));
        if (std::chrono::steady_clock::now() < next) continue;
        next += every;
        for (conn& c : conns_) {
          if (c.fd < 0) {
            c.fd = connect_from(c.source.c_str(), port, true);
            c.sent = 0;
            continue;
          }
          // The opening first (a connection made again sends it once made).
          const std::string_view rest =
              c.sent < opening.size() ? std::string_view(opening).substr(c.sent) : std::string_view(drips);
          const ssize_t n = ::send(c.fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0 && c.sent < opening.size()) c.sent += static_cast<std::size_t>(n);
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && reconnects) {
            // Closed or cut by the service.
            ::close(c.fd);
            c.fd = -1;
            ++reconnections_;
          }
        }
      }
    });
  }
  // The crowd of the table, `share` connections from each address where
  // it holds its address's share; `first` opens each connection.
  dribblers(int port, const crowd& c, int share, const std::string& first, char drip = 'x')
      : dribblers(port, c.addresses, c.per_address > 0 ? c.per_address : share, first, drip, c.every, c.burst,
                  c.drip_bytes, c.ipv6, c.reconnects) {}
  ~dribblers() {
    stop_ = true;
    thread_.join();
    for (const conn& c : conns_) {
      if (c.fd < 0) continue;
      linger hard{1, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(c.fd);
    }
  }
  dribblers(const dribblers&) = delete;
  dribblers& operator=(const dribblers&) = delete;
  // The connections made at first.
  std::size_t connected() const { return connected_; }
  // How many were closed or cut and made again.
  std::size_t reconnections() const { return reconnections_; }

 private:
  struct conn {
    int fd;
    std::string source;
    std::size_t sent;  // of the opening
  };
  std::vector<conn> conns_;
  std::size_t connected_ = 0;
  std::atomic<std::size_t> reconnections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One client from `source` sending `opening`, then `body` at about `rate`
// bytes a second (in steps of a tenth of a second; all at once when the
// rate is 0), then `closing`, and then reading what
// the service answers until it closes (bounded: 60 s without a byte).
class steady_sender {
 public:
  steady_sender(int port, const char* source, std::string opening, std::string body, std::string closing,
                std::size_t rate)
      : thread_([this, port, source, opening = std::move(opening), body = std::move(body),
                 closing = std::move(closing), rate] {
          const int fd = connect_from(source, port);
          if (fd < 0) return;
          timeval tv{60, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          auto send_all = [fd](std::string_view bytes) {
            while (!bytes.empty()) {
              const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
              if (n <= 0) return false;
              bytes.remove_prefix(static_cast<std::size_t>(n));
            }
            return true;
          };
          bool sent = send_all(opening);
          const std::size_t step = rate > 0 ? std::max<std::size_t>(1, rate / 10) : body.size();
          for (std::size_t at = 0; sent && at < body.size(); at += step) {
            sent = send_all(std::string_view(body).substr(at, step));
            if (at + step < body.size()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          sent = sent && send_all(closing);
          last_sent_ = std::chrono::steady_clock::now();
          ::shutdown(fd, SHUT_WR);
          char buf[256];
          ssize_t n;
          while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            answers_.append(buf, static_cast<std::size_t>(n));
            last_answer_ = std::chrono::steady_clock::now();
          }
          closed_ = std::chrono::steady_clock::now();
          closed_in_order_ = sent && n == 0;
          ::close(fd);
        }) {}
  ~steady_sender() {
    if (thread_.joinable()) thread_.join();
  }
  steady_sender(const steady_sender&) = delete;
  steady_sender& operator=(const steady_sender&) = delete;
  // Waits for the client to end: whether it sent everything and the
  // service closed in order (a receipt cut ends with a reset).
  bool taken_whole() {
    if (thread_.joinable()) thread_.join();
    return closed_in_order_;
  }
  // What the service answered (after taken_whole).
  const std::string& answers() const { return answers_; }
  // From the client's last byte to the service's last answer (LPD's last
  // acknowledgement), or to its close (a raw job's only answer); after
  // taken_whole.
  std::chrono::steady_clock::duration last_answer_after_last_byte() const { return last_answer_ - last_sent_; }
  std::chrono::steady_clock::duration close_after_last_byte() const { return closed_ - last_sent_; }

 private:
  std::string answers_;
  std::chrono::steady_clock::time_point last_sent_{}, last_answer_{}, closed_{};
  bool closed_in_order_ = false;
  std::thread thread_;
};

// A crowd's name in a test's parameters.
inline void PrintTo(const dribblers::crowd& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const dribblers::paced_crowd& c, std::ostream* os) { *os << c.name; }

}  // namespace tessara::test

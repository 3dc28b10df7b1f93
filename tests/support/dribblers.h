// Clients that hold connections by sending a byte now and then, from
// chosen loopback addresses (the whole of 127/8 is this machine).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tessara::test {

// A connection to the port on 127.0.0.1 from the source address; -1 when
// it could not be made.
inline int connect_from(const char* source, int port) {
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

// `per_address` connections from each of 127.0.0.2 on (`addresses` of
// them), each sent `first` and then the byte `drip` every `every`, until
// the object goes (bounded: the sending thread looks at its stop every
// 50 ms).
class dribblers {
 public:
  // The crowds a service is tried with: one address with far more
  // connections than its share, and eight that fill 64 between them.
  struct crowd {
    int addresses, per_address;
  };
  static constexpr crowd kCrowds[] = {{1, 300}, {8, 8}};

  dribblers(int port, int addresses, int per_address, const std::string& first, char drip = 'x',
            std::chrono::milliseconds every = std::chrono::milliseconds(3000)) {
    for (int a = 0; a < addresses; ++a) {
      const std::string source = "127.0.0." + std::to_string(2 + a);
      for (int i = 0; i < per_address; ++i) {
        const int fd = connect_from(source.c_str(), port);
        if (fd < 0) continue;
        ::send(fd, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        fds_.push_back(fd);
      }
    }
    thread_ = std::thread([this, every, drip] {
      for (auto next = std::chrono::steady_clock::now() + every; !stop_;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (std::chrono::steady_clock::now() < next) continue;
        next += every;
        for (int fd : fds_) ::send(fd, &drip, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    });
  }
  ~dribblers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  dribblers(const dribblers&) = delete;
  dribblers& operator=(const dribblers&) = delete;
  std::size_t connected() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tessara::test

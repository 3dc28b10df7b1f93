// A small HTTP/1.1 server on 127.0.0.1 for tests that read URLs: each path
// answers with a fixed status, headers and body; one request per connection.
// A body can be cut short after some bytes, to stand for a dropped link.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessara::test {

class HttpServer {
 public:
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Sends only this many body bytes (Content-Length still says the whole),
    // then closes; npos sends everything.
    std::size_t cut_after = std::string::npos;
  };

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void route(const std::string& path, Response response);
  // Requests for `path` must carry "Authorization: <authorization>"; without
  // it, or with another, the answer is 401 with a basic challenge.
  void require_login(const std::string& path, const std::string& authorization);
  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;
  int port() const { return port_; }
  // The request heads received so far, in order.
  std::vector<std::string> requests();

 private:
  void serve();
  void answer(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, Response> routes_;
  std::map<std::string, std::string> logins_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A listening TCP socket on 127.0.0.1 at a free port (set in `port`);
// throws when none can be had.
int listen_on_loopback(int& port);
// Accepts connections on `listen_fd` one at a time, hands each to `handle`
// and closes it, until `stop` is set.
void accept_each(int listen_fd, const std::atomic<bool>& stop, const std::function<void(int fd)>& handle);

// The body compressed as a gzip member, a zlib stream, or raw deflate data.
std::string gzip_bytes(const std::string& plain);
std::string zlib_bytes(const std::string& plain);
std::string raw_deflate_bytes(const std::string& plain);

}  // namespace tessara::test

/*
 * Serves fixed HTTP responses on loopback for tests, and provides the socket and compression
 * helpers that the FTP test server also uses. The constructor binds a free port and starts a
 * thread running accept_each, which handles one connection at a time through answer. answer reads
 * the request head and records it. It then looks up the route and login for the path under mutex_
 * and writes the response with Connection: close. Routes and logins may change while the server
 * runs, because every access holds mutex_.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace tessara::test {

namespace {

void send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= std::size_t(w);
  }
}

// window_bits follows zlib's convention: 15 gives a zlib header, 15+16 a gzip wrapper and a
// negative value raw deflate. The output buffer is at least deflateBound in size, so one deflate
// call with Z_FINISH completes the stream, and total_out gives the real length.
std::string deflate_with(const std::string& plain, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = uInt(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Codes not listed here get the generic phrase "Status" after their number.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

std::string gzip_bytes(const std::string& plain) { return deflate_with(plain, 15 + 16); }
std::string zlib_bytes(const std::string& plain) { return deflate_with(plain, 15); }
std::string raw_deflate_bytes(const std::string& plain) { return deflate_with(plain, -15); }

int listen_on_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port field is left at zero so the kernel picks a free port, and getsockname then reads it
  // back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port = ntohs(addr.sin_port);
  return fd;
}

void accept_each(int listen_fd, const std::atomic<bool>& stop, const std::function<void(int fd)>& handle) {
  while (!stop) {
    pollfd p{listen_fd, POLLIN, 0};
    // The 100 ms timeout lets the loop notice stop between connections.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // handle runs on this thread, so a slow handler delays every later connection.
    handle(fd);
    ::close(fd);
  }
}

HttpServer::HttpServer() {
  listen_fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void HttpServer::route(const std::string& path, Response response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

void HttpServer::require_login(const std::string& path, const std::string& authorization) {
  std::lock_guard lock(mutex_);
  logins_[path] = authorization;
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::serve() {
  accept_each(listen_fd_, stop_, [this](int fd) { answer(fd); });
}

void HttpServer::answer(int fd) {
  std::string head;
  char buf[4096];
  // Reading stops at the blank line that ends the head or at 64 KiB, and any request body is left
  // unread. A timeout or a closed peer returns without a reply.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, std::size_t(n));
  }
  std::string path;
  // The path is the text between the first two spaces, e.g. "/a.txt" from "GET /a.txt HTTP/1.1". A
  // query string stays part of it, so it must match a route exactly.
  if (auto sp = head.find(' '); sp != std::string::npos) path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
  Response r;
  std::string login;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
    auto it = routes_.find(path);
    if (it == routes_.end()) {
      r.status = 404;
      r.body = "not found\n";
    } else {
      r = it->second;
    }
    if (auto l = logins_.find(path); l != logins_.end()) login = l->second;
  }
  if (!login.empty()) {
    std::string lower = head, given;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The header name is found in a lowercased copy, and the value is taken from the original head
    // at the same offset, because lowering leaves every byte in place. 17 is the length of the
    // searched text.
    if (auto at = lower.find("\r\nauthorization: "); at != std::string::npos) {
      at += 17;
      given = head.substr(at, head.find("\r\n", at) - at);
    }
    // A failed login replaces the whole response, including the 404 for an unrouted path.
    if (given != login) r = Response{401, {{"WWW-Authenticate", "Basic realm=\"Tessara test\""}}, "login first\n"};
  }
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  send_all(fd, out.data(), out.size());
  // min makes npos mean the whole body. A smaller cut_after stops early, and the close that
  // follows looks like a dropped link.
  send_all(fd, r.body.data(), std::min(r.cut_after, r.body.size()));
}

}  // namespace tessara::test

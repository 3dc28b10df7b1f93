/*
 * Runs an FTP control loop for tests. The constructor opens a loopback listener and starts a
 * thread that passes each accepted connection to session. session reads CRLF-ended commands,
 * records each one and answers from the files_ map. RETR, NLST and LIST send their data over a
 * passive listener opened by EPSV, which is closed after that one transfer. files_ and commands_
 * are shared with the test thread and are touched only under mutex_, while cwd and the data
 * listener belong to one session.
 */
#include "tests/support/ftp_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "tests/support/http_server.h"

namespace tessara::test {

namespace {

// MSG_NOSIGNAL stops a write to a closed client from raising SIGPIPE. The send result is ignored,
// so a lost client is noticed only when the next read fails.
void say(int fd, const std::string& line) {
  std::string out = line + "\r\n";
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

// One command line, without its line end; false when the client is gone.
bool read_line(int fd, std::string& pending, std::string& line) {
  for (;;) {
    // Bytes after the first CRLF stay in pending, so several commands that arrive in one packet
    // are handled one at a time.
    if (auto end = pending.find("\r\n"); end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 2);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    // Five seconds of silence ends the session, which also limits how long the destructor's join
    // can wait.
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, std::size_t(n));
  }
}

// A Unix-style listing line; the time from "YYYYMMDDhhmmss".
std::string list_line(const std::string& name, std::size_t size, const std::string& mdtm) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Characters 4–5 of mdtm are the month, and clamping keeps the index inside the table. For
  // "20240229123456" the line shows "Feb", day "29" and time "12:34".
  const int month = std::clamp(std::atoi(mdtm.substr(4, 2).c_str()), 1, 12);
  return "-rw-r--r--   1 owner    group    " + std::to_string(size) + " " + months[month - 1] + " " + mdtm.substr(6, 2) +
         " " + mdtm.substr(8, 2) + ":" + mdtm.substr(10, 2) + " " + name + "\r\n";
}

}  // namespace

FtpServer::FtpServer() {
  // The port is known before the thread starts, so url works as soon as construction returns.
  listen_fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

FtpServer::~FtpServer() {
  // accept_each checks stop_ every 100 ms between connections, but a session already running
  // continues until its client quits or goes quiet.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void FtpServer::file(const std::string& path, std::string content, std::string mdtm) {
  std::lock_guard lock(mutex_);
  files_[path] = {std::move(content), std::move(mdtm)};
}

std::string FtpServer::url(const std::string& path) const {
  return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> FtpServer::commands() {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool FtpServer::has(const std::string& path) {
  std::lock_guard lock(mutex_);
  return files_.count(path) != 0;
}

void FtpServer::serve() {
  accept_each(listen_fd_, stop_, [this](int fd) { session(fd); });
}

void FtpServer::session(int fd) {
  say(fd, "220 test server ready");
  std::string pending, line, cwd = "/";
  int data_listen = -1;
  // An argument starting with '/' is used as it is; any other is joined to cwd with one slash. For
  // example, cwd "/in" and "a.txt" give "/in/a.txt".
  auto path_of = [&](const std::string& arg) { return arg.rfind('/', 0) == 0 ? arg : cwd + (cwd.back() == '/' ? "" : "/") + arg; };
  // Sends a reply's bytes over the passive data connection.
  auto send_data = [&](const std::string& bytes) {
    if (data_listen < 0) {
      say(fd, "425 no data connection");
      return;
    }
    say(fd, "150 sending");
    pollfd p{data_listen, POLLIN, 0};
    // Waits up to five seconds for the client to connect. If it never does, no bytes are sent, but
    // the reply still ends with 226.
    int data = ::poll(&p, 1, 5000) > 0 ? ::accept4(data_listen, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (data >= 0) {
      for (std::size_t at = 0; at < bytes.size();) {
        ssize_t n = ::send(data, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += std::size_t(n);
      }
      ::close(data);
    }
    ::close(data_listen);
    // The listener serves only one transfer, so the next RETR, NLST or LIST needs a new EPSV.
    data_listen = -1;
    say(fd, "226 done");
  };
  while (read_line(fd, pending, line)) {
    std::string verb = line.substr(0, line.find(' '));
    std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    std::pair<std::string, std::string> found;
    bool exists = false;
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(line);
      // The lookup runs for every verb and copies the entry under the lock, so MDTM, SIZE and RETR
      // can answer without holding it.
      if (auto it = files_.find(path_of(arg)); it != files_.end()) {
        found = it->second;
        exists = true;
      }
    }
    if (verb == "USER") {
      say(fd, "331 password please");
    } else if (verb == "PASS") {
      say(fd, "230 logged in");
    } else if (verb == "PWD") {
      say(fd, "257 \"" + cwd + "\"");
    } else if (verb == "CWD") {
      cwd = path_of(arg);
      say(fd, "250 ok");
    } else if (verb == "TYPE") {
      say(fd, "200 ok");
    } else if (verb == "EPSV") {
      int data_port = 0;
      if (data_listen >= 0) ::close(data_listen);
      // listen_on_loopback overwrites data_port with the port the kernel picked, which then goes
      // into the 229 reply in the "|||port|" form.
      data_listen = listen_on_loopback(data_port);
      say(fd, "229 Entering Extended Passive Mode (|||" + std::to_string(data_port) + "|)");
    } else if (verb == "MDTM") {
      say(fd, exists ? "213 " + found.second : "550 no such file");
    } else if (verb == "SIZE") {
      say(fd, exists ? "213 " + std::to_string(found.first.size()) : "550 no such file");
    } else if (verb == "RETR") {
      // A missing file and a missing EPSV both get 550 here, before any 150 is sent.
      if (!exists || data_listen < 0) {
        say(fd, "550 no such file");
        continue;
      }
      send_data(found.first);
    } else if (verb == "NLST" || verb == "LIST") {
      // The names (NLST) or Unix-style lines (LIST) of the files in the
      // current folder, or of the one file named.
      std::string text;
      {
        std::lock_guard lock(mutex_);
        const std::string folder = cwd + (cwd.back() == '/' ? "" : "/");
        for (const auto& [path, f] : files_) {
          const bool named = !arg.empty() && path == path_of(arg);
          // With an argument, only that exact path matches. Without one, only files directly in
          // cwd match: with cwd "/in", "/in/a" is listed and "/in/sub/b" is not.
          if (!named && (!arg.empty() || !path.starts_with(folder) || path.find('/', folder.size()) != std::string::npos))
            continue;
          const std::string name = path.substr(path.rfind('/') + 1);
          text += verb == "NLST" ? name + "\r\n" : list_line(name, f.first.size(), f.second);
        }
      }
      send_data(text);
    } else if (verb == "DELE") {
      std::lock_guard lock(mutex_);
      // The removal is seen at once by later commands in this session and by has().
      say(fd, files_.erase(path_of(arg)) ? "250 deleted" : "550 no such file");
    } else if (verb == "QUIT") {
      say(fd, "221 bye");
      break;
    } else {
      say(fd, "502 not here");
    }
  }
  // The control socket itself is closed by accept_each after this returns.
  if (data_listen >= 0) ::close(data_listen);
}

}  // namespace tessara::test

// A real FTP server (pyftpdlib) on a free loopback port, serving a folder
// of the test's own with write access, and the FTP despooler program.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/services/lpd_support.h"
#include "tests/support/background_process.h"

namespace tessara::test {

inline fs::path ztftpdespool_exe() { return bin_dir() / "ztftpdespool"; }

// Why the server cannot run here, or "".
inline std::string ftp_server_unavailable() {
  ProcessOptions o;
  o.timeout_ms = 20000;
  if (!fs::exists("/usr/bin/python3") ||
      run_process({"/usr/bin/python3", "-c", "import pyftpdlib"}, o).exit_code != 0)
    return "python3-pyftpdlib is not installed";
  return {};
}

class PyFtpServer {
 public:
  // Anonymous with write access, or the one login when `user` is set.
  explicit PyFtpServer(const fs::path& root, const std::string& user = {}, const std::string& password = {})
      : port_(reserved_port()), log_(root.parent_path() / "ftp-server.log") {
    std::vector<std::string> argv{"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(port_),
                                  "-w", "-d", root.string()};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    start(root, argv);
  }
  // A server of the test's own: the Python script is run with the port and
  // the root.
  struct Script {
    fs::path path;
  };
  PyFtpServer(const fs::path& root, const Script& script)
      : port_(reserved_port()), log_(root.parent_path() / "ftp-server.log") {
    start(root, {"/usr/bin/python3", script.path.string(), std::to_string(port_), root.string()});
  }

 private:
  void start(const fs::path& root, const std::vector<std::string>& argv) {
    fs::create_directories(root);
    ProcessOptions o;
    server_ = std::make_unique<BackgroundProcess>(argv, o, log_);
    // Python starts slowly on a loaded machine: up to 30 s.
    int fd = -1;
    for (int i = 0; i < 6 && fd < 0; ++i) fd = loopback_connect(port_);
    up_ = fd >= 0;
    if (fd >= 0) ::close(fd);
  }

 public:
  bool up() const { return up_; }
  int port() const { return port_; }
  // The FTP sessions clients opened so far (the probe above is none: it
  // never logs in).
  size_t logins() const {
    const std::string text = fs::exists(log_) ? read_file(log_) : std::string();
    size_t n = 0;
    for (size_t p = text.find("USER '"); p != std::string::npos; p = text.find("USER '", p + 1)) ++n;
    return n;
  }

 private:
  int port_;
  fs::path log_;
  bool up_ = false;
  std::unique_ptr<BackgroundProcess> server_;
};

}  // namespace tessara::test

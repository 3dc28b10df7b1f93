// A small FTP server on 127.0.0.1 for tests that read ftp:// URLs or watch
// a folder: one client at a time, anonymous or any login, extended passive
// mode, files from a map with a fixed modification time; NLST, LIST (Unix
// style) and DELE.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessara::test {

class FtpServer {
 public:
  FtpServer();
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  // A file at `path` ("/dir/name"); `mdtm` is its time as "YYYYMMDDhhmmss" (UTC).
  void file(const std::string& path, std::string content, std::string mdtm = "20240229123456");
  // "ftp://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;
  // The commands received so far ("USER anonymous", ...).
  std::vector<std::string> commands();
  // Whether the file is still there (DELE removes it).
  bool has(const std::string& path);

 private:
  void serve();
  void session(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace tessara::test

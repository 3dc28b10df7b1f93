// One FTP server folder, spoken to over libcurl: log in, list, fetch one
// file into an open file, delete.  The client keeps its connection between
// calls until disconnect(); a lost connection is opened again by the next
// call.  Names are sent as one path segment each (the caller refuses names
// with "/" or control characters); the password is never part of a URL or
// an error text.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tessara::net {

struct ftp_options {
  std::string host;
  int port = 21;
  std::string user, password;  // empty user: anonymous
  bool passive = true;
  bool binary = true;          // off: ASCII transfers
  long connect_timeout_s = 30;
  long stall_timeout_s = 60;   // slower than one byte a second this long: given up
};

class ftp_client {
 public:
  explicit ftp_client(ftp_options options);
  ~ftp_client();
  ftp_client(const ftp_client&) = delete;
  ftp_client& operator=(const ftp_client&) = delete;

  // Connects and logs in; the login folder becomes the current folder.
  bool connect();
  // Changes to the folder (relative to the login folder, or absolute).
  bool change_folder(const std::string& folder);
  // The current folder as the server names it ("/" + ... when known).
  const std::string& current_folder() const { return current_; }
  // The names in the current folder (NLST).
  bool list_names(std::vector<std::string>& names);
  // The first line of the server's detailed listing of one name (LIST).
  bool detail_line(const std::string& name, std::string& line);
  // The file's modification time on the server (MDTM), in seconds since
  // 1970; -1 when the server does not tell.  False when the request failed
  // (the file is gone).
  bool modified_time(const std::string& name, long long& seconds);
  // Writes the file's bytes to fd; false when the transfer or a write
  // failed or the file came short of the size the server announced.
  bool download(const std::string& name, int fd);
  // Deletes the file on the server (DELE).
  bool remove(const std::string& name);
  void disconnect();

  const std::string& error() const { return error_; }

 private:
  struct state;
  void prepare(bool to_text, int fd = -1);
  bool perform(const std::string& target, bool ok_when_empty = false);
  std::string url(const std::string& name) const;
  std::unique_ptr<state> s_;
  ftp_options options_;
  std::string folder_;   // the folder part of every URL, escaped, ending in "/"
  std::string current_;
  std::string entry_;    // the login folder
  std::string error_;
};

}  // namespace tessara::net

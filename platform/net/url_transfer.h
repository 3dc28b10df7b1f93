// One URL read over HTTP, HTTPS or FTP, pulled by the caller a piece at a
// time.  Certificates are always verified; only http, https and ftp are
// spoken, and redirects are followed only to those schemes (never to a
// local file).  The body comes as the server sends it: content encodings are
// left to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::net {

struct url_options {
  std::vector<std::string> headers;  // extra request headers, "Name: value"
  long connect_timeout_s = 30;
  // A transfer slower than one byte a second for this long is given up.
  long stall_timeout_s = 60;
  // A login for the server (HTTP basic, or digest when `digest`); sent
  // only to the host of the URL, never to one a redirect leads to.
  std::string user, password;
  bool digest = false;
};

class url_transfer {
 public:
  url_transfer();
  ~url_transfer();
  url_transfer(const url_transfer&) = delete;
  url_transfer& operator=(const url_transfer&) = delete;

  // Sends the request and waits for the answer's head (or the end of the
  // transfer).  False when nothing could be had; error() says why.  A
  // server's error status is not a failure here: see status().
  bool open(const std::string& url, const url_options& options = {});

  // The final answer's status (HTTP status, or the FTP server's last reply).
  long status() const { return status_; }
  bool is_http() const { return http_; }
  // A header of the final answer (name without regard to case); "" if absent.
  std::string header(std::string_view name) const;
  // The body length the server announced; -1 when it gave none.
  int64_t content_length() const;
  // The resource's modification time (seconds since 1970, UTC); -1 if unknown.
  int64_t file_time() const;

  // Up to `max` body bytes, waiting for at least one: the count, 0 at the
  // clean end of the body, -1 when the transfer failed (error() says why; a
  // body cut short counts as failed).
  std::ptrdiff_t read(void* buffer, std::size_t max);

  const std::string& error() const { return error_; }

 private:
  struct state;
  bool pump(bool wait);
  bool finish_failed();
  std::unique_ptr<state> s_;
  long status_ = 0;
  bool http_ = false;
  std::string error_;
};

}  // namespace tessara::net

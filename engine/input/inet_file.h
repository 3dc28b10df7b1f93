// A file record that reads a URL (http, https, ftp) when its name holds
// "://", and an ordinary file otherwise.  Compressed HTTP bodies (gzip,
// deflate) are decoded on the way.  Results are posted as I/O results, as
// the sources do (see sfile.h); a body cut short or damaged in transit is a
// failed read, never data that looks complete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::net {
class url_transfer;
struct url_options;
}

namespace tessara::input {

class zlib_decomp;

// The server asks for a user name and password.
inline constexpr int io_url_credentials = 12171;

struct UrlInfo {
  std::uint8_t encoding = 1;       // 1 identity, 2 deflate, 3 gzip
  std::string content_type;
  int64_t last_modified = 0;       // seconds since 1970 (UTC); now when unknown
  bool last_modified_utc = false;
  int64_t content_length = 0;      // 0 when the server gave none
};

class inet_file {
 public:
  inet_file();
  ~inet_file();
  inet_file(const inet_file&) = delete;
  inet_file& operator=(const inet_file&) = delete;

  void Assign(std::string_view name);
  // Opens; posts 0, 1 (unreadable, refused, an error status), 12171
  // (credentials wanted) or 2 (a file that cannot be opened).
  void Reset(int32_t record_size = 1);
  // Reads up to `count` bytes (records for files).  With `got` it answers
  // the number read (0 at the end); without, fewer than `count` posts 1.
  void BlockRead(void* buffer, int32_t count, int32_t* got);
  // Bytes delivered so far.
  int64_t FilePos() const { return total_; }
  // Forward only for URLs: a position already passed posts 1, and so does
  // one beyond the end (which stops there).
  void Seek(int64_t position);
  void Close();

  bool is_url() const { return url_; }
  const std::string& name() const { return name_; }
  const UrlInfo& info() const { return info_; }
  // Why the last open or read failed, fit for a log line (passwords hidden).
  const std::string& error() const { return error_; }

 private:
  bool fill(std::size_t want);
  bool fail(int code, const std::string& why);
  bool ask_login(net::url_options& options);
  std::string name_;
  bool url_ = false;
  int32_t record_size_ = 1;
  int fd_ = -1;
  UrlInfo info_;
  std::unique_ptr<net::url_transfer> transfer_;
  std::unique_ptr<zlib_decomp> decoder_;
  std::vector<std::uint8_t> buffer_;  // delivered-ready bytes from head_
  std::size_t head_ = 0;
  bool eof_ = false;
  int64_t total_ = 0;
  std::string error_;
};

// The whole of a file or URL, up to `limit` bytes; false (with `why`) when
// it cannot be opened or read, or is larger.
bool ReadWholeSource(const std::string& name, std::vector<std::uint8_t>& out, std::size_t limit, std::string& why);

}  // namespace tessara::input

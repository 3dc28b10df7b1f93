/*
 * Reads a local file or a URL through one record-based interface: Assign names the source, Reset
 * opens it, BlockRead and Seek move through it, and Close releases it. Every outcome is posted
 * with PostIOResult, and failures also leave a message, with passwords hidden, in error_. Local
 * files are read straight from a descriptor. URLs go through net::url_transfer, with gzip or
 * deflate bodies inflated by zlib_decomp, and their bytes are staged in buffer_ from head_ by
 * fill. A URL can only move forward, and total_ counts the bytes delivered or skipped.
 */
#include "engine/input/inet_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/input/sfile_internal.h"
#include "engine/input/zlib_decomp.h"
#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/display.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/gui/dialogs.h"
#include "platform/net/url_transfer.h"

namespace tessara::input {

namespace {

// Bytes taken from the transfer per read, and the least room given to the decoder.
constexpr std::size_t kBlock = 16384;

}  // namespace

inet_file::inet_file() = default;
inet_file::~inet_file() { Close(); }

// Only the name decides whether the source is read as a URL or as a local file.
void inet_file::Assign(std::string_view name) {
  Close();
  name_ = std::string(name);
  url_ = IsUrlName(name_);
}

// Returns false so callers can return its result directly.
bool inet_file::fail(int code, const std::string& why) {
  error_ = shell::HidePasswords(why);
  PostIOResult(code);
  return false;
}

// The login for a server that asked for one, from the user; false when no
// dialog may be shown or the user gave none.
bool inet_file::ask_login(net::url_options& options) {
  if (shell::ProgramDefaults.general.quiet) return false;
  if (!shell::dialogs_allowed("Login dialog", true)) return false;
  std::string challenge = transfer_->header("WWW-Authenticate"), realm;
  // Seven characters skip realm=" itself, and the realm is cut at 200 characters; for example, a
  // challenge of Basic realm="Files" gives "Files".
  if (auto at = challenge.find("realm=\""); at != std::string::npos) {
    auto end = challenge.find('"', at + 7);
    if (end != std::string::npos) realm = challenge.substr(at + 7, std::min<std::size_t>(end - at - 7, 200));
  }
  std::string why;
  switch (gui::login_dialog(shell::HidePasswords(name_), realm, options.user, options.password, why)) {
    case gui::shown::ok:
      // Digest is chosen when the challenge starts with "digest" in any case.
      options.digest = shell::iequals(challenge.substr(0, 6), "digest");
      return true;
    case gui::shown::cancelled:
      return false;
    case gui::shown::unavailable:
      shell::WriteLog("Login dialog skipped: " + why);
      return false;
  }
  return false;
}

void inet_file::Reset(int32_t record_size) {
  Close();
  error_.clear();
  // A record size of zero or less becomes 1.
  record_size_ = record_size > 0 ? record_size : 1;
  buffer_.clear();
  head_ = 0;
  eof_ = false;
  total_ = 0;
  info_ = UrlInfo{};
  // Now is the default and is replaced when the server reports a file time.
  info_.last_modified = std::time(nullptr);
  if (!url_) {
    fd_ = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      fail(io_cannot_open, std::strerror(errno));
      return;
    }
    PostIOResult(io_ok);
    return;
  }
  net::url_options options;
  bool http = name_.size() > 4 && shell::iequals(name_.substr(0, 4), "http");
  // A compressed body is requested only over HTTP and only when the job asks for it.
  if (http && shell::CommandParameters.url_compressed) options.headers.push_back("Accept-Encoding: gzip, deflate");
  // Names typed with blanks ("ftp://host/my file.txt") are sent encoded.
  std::string address;
  for (char c : name_) address += c == ' ' ? std::string("%20") : std::string(1, c);
  // A server that asks for a login is asked again once, with the login the
  // user gives in the dialog.
  for (bool asked = false;;) {
    // Each attempt starts a fresh transfer.
    transfer_ = std::make_unique<net::url_transfer>();
    bool opened = transfer_->open(address, options);
    // The password is wiped after each open, so a second attempt sends only what the dialog
    // supplied.
    gui::wipe(options.password);
    if (!opened) {
      fail(io_no_scan, transfer_->error());
      transfer_.reset();
      return;
    }
    // Only an HTTP 401 leads to another attempt.
    if (!transfer_->is_http() || transfer_->status() != 401) break;
    // A 401 after the dialog was already used means the login given was refused.
    if (asked || !ask_login(options)) {
      fail(io_url_credentials, asked ? "the server did not accept the user name and password"
                                     : "the server asks for a user name and password");
      transfer_.reset();
      return;
    }
    asked = true;
  }
  if (transfer_->is_http()) {
    long status = transfer_->status();
    // Any status from 300 upward fails the open.
    if (status >= 300 && status <= 999) {
      fail(io_no_scan, "the server answered " + std::to_string(status));
      transfer_.reset();
      return;
    }
    std::string encoding = transfer_->header("Content-Encoding");
    if (shell::iequals(encoding, "gzip") || shell::iequals(encoding, "x-gzip"))
      info_.encoding = 3;
    else if (shell::iequals(encoding, "deflate"))
      info_.encoding = 2;
    else if (!encoding.empty() && !shell::iequals(encoding, "identity")) {
      // Bytes that cannot be decoded would print as garbage.
      fail(io_no_scan, "the body is encoded as \"" + encoding + "\", which cannot be read");
      transfer_.reset();
      return;
    }
    info_.content_type = transfer_->header("Content-Type");
  }
  // The length is kept only when positive, and the time only when the transfer reports one.
  if (int64_t length = transfer_->content_length(); length > 0) info_.content_length = length;
  if (int64_t t = transfer_->file_time(); t >= 0) {
    info_.last_modified = t;
    info_.last_modified_utc = true;
  }
  // A decoder is made when encoding is not 1; 3 selects the gzip wrapper, and any other value
  // selects raw deflate.
  if (info_.encoding != 1)
    decoder_ = std::make_unique<zlib_decomp>(info_.encoding == 3 ? zlib_decomp::wrapper::gzip
                                                                 : zlib_decomp::wrapper::deflate);
  PostIOResult(io_ok);
}

// Reads until `want` bytes are buffered or the data ends; false (posted)
// when the transfer or the decoding fails.
bool inet_file::fill(std::size_t want) {
  // What was read out goes: the buffer holds what is asked for and one
  // block more, however long the transfer (it grew with the whole body when
  // reads and blocks fell out of step).
  if (head_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(head_));
    head_ = 0;
  }
  std::uint8_t raw[kBlock];
  // Reading stops once want bytes are buffered, or when the data ends.
  while (!eof_ && buffer_.size() - head_ < want) {
    if (!decoder_) {
      std::ptrdiff_t n = transfer_->read(raw, sizeof raw);
      if (n < 0) return fail(io_no_scan, transfer_->error());
      if (n == 0) eof_ = true;
      buffer_.insert(buffer_.end(), raw, raw + n);
      continue;
    }
    std::size_t old = buffer_.size();
    // The room is at least one block, and more when the request is larger: with want 40000 and
    // 1000 bytes buffered, the room is 39000.
    std::size_t room = std::max(want - (old - head_), kBlock);
    buffer_.resize(old + room);
    std::size_t out = 0;
    decoder_->ReadOut(buffer_.data() + old, room, out);
    buffer_.resize(old + out);
    if (decoder_->failed()) return fail(io_no_scan, "damaged compressed data: " + decoder_->error());
    // Output loops again. With no output, a finished decoder means the end; otherwise it is fed
    // more input.
    if (out > 0) continue;
    if (decoder_->finished()) {
      eof_ = true;
      break;
    }
    std::ptrdiff_t n = transfer_->read(raw, sizeof raw);
    if (n < 0) return fail(io_no_scan, transfer_->error());
    // The transfer ending before the decoder finished means the compressed data were cut short.
    if (n == 0) return fail(io_no_scan, "the compressed data ends early");
    decoder_->Decompress(raw, std::size_t(n));
  }
  return true;
}

// For local files count is in records of record_size_; for URLs it is taken as bytes. With got
// null, anything short of count posts io_no_scan.
void inet_file::BlockRead(void* buffer, int32_t count, int32_t* got) {
  if (got) *got = 0;
  if (count < 0) {
    PostIOResult(io_not_available);
    return;
  }
  if (!url_) {
    if (fd_ < 0) {
      PostIOResult(io_not_available);
      return;
    }
    // Reads are retried after EINTR. A partial record at the end is counted in total_ but not in
    // the records returned.
    std::size_t want = std::size_t(count) * std::size_t(record_size_), done = 0;
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (done < want) {
      ssize_t n = ::read(fd_, p + done, want - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fail(io_cannot_open, std::strerror(errno));
        return;
      }
      if (n == 0) break;
      done += std::size_t(n);
    }
    total_ += int64_t(done);
    int32_t records = int32_t(done / std::size_t(record_size_));
    if (got)
      *got = records;
    else if (records < count)
      PostIOResult(io_no_scan);
    return;
  }
  if (!transfer_) {
    PostIOResult(io_not_available);
    return;
  }
  // When fill fails, the failure is already posted.
  if (!fill(std::size_t(count))) return;
  std::size_t have = std::min(std::size_t(count), buffer_.size() - head_);
  if (!got && have < std::size_t(count)) {
    PostIOResult(io_no_scan);
    return;
  }
  if (have > 0) std::memcpy(buffer, buffer_.data() + head_, have);
  head_ += have;
  total_ += int64_t(have);
  if (got) *got = int32_t(have);
}

void inet_file::Seek(int64_t position) {
  if (!url_) {
    // Local positions are in records, so the offset is position × record_size_, and total_ becomes
    // that byte offset.
    off_t at = fd_ >= 0 ? ::lseek(fd_, position * record_size_, SEEK_SET) : -1;
    if (at < 0) {
      PostIOResult(io_not_available);
      return;
    }
    total_ = at;
    return;
  }
  // A URL cannot go back; moving forward reads at most a block at a time and throws it away.
  if (!transfer_ || position < total_) {
    PostIOResult(io_no_scan);
    return;
  }
  while (total_ < position) {
    if (!fill(std::size_t(std::min<int64_t>(position - total_, kBlock)))) return;
    std::size_t skip = std::min<std::size_t>(std::size_t(position - total_), buffer_.size() - head_);
    if (skip == 0) {
      PostIOResult(io_no_scan);  // the data ended first
      return;
    }
    head_ += skip;
    total_ += int64_t(skip);
  }
}

// name_, url_ and error_ stay, so Reset can open the same source again.
void inet_file::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  transfer_.reset();
  decoder_.reset();
  buffer_.clear();
  head_ = 0;
}

bool ReadWholeSource(const std::string& name, std::vector<std::uint8_t>& out, std::size_t limit, std::string& why) {
  inet_file f;
  f.Assign(name);
  // With a record size of 1, counts are bytes.
  f.Reset(1);
  if (IOResult() != 0) {
    why = f.error().empty() ? "cannot be read" : f.error();
    return false;
  }
  out.clear();
  std::uint8_t block[1 << 16];
  for (;;) {
    int32_t got = 0;
    f.BlockRead(block, int32_t(sizeof block), &got);
    if (IOResult() != 0) {
      why = f.error().empty() ? "cannot be read" : f.error();
      return false;
    }
    // A zero count with no posted error is the end of the data.
    if (got == 0) return true;
    // Going over the limit fails, but reaching it exactly is allowed.
    if (out.size() + std::size_t(got) > limit) {
      why = "is too large";
      return false;
    }
    out.insert(out.end(), block, block + got);
  }
}

}  // namespace tessara::input

/*
 * Reads one URL through libcurl's multi interface so that the caller pulls the body rather than
 * libcurl pushing it. open configures an easy handle, adds it to a private multi handle and pumps
 * until the body starts or the transfer ends; status, headers, length and time are then read from
 * that state. read hands out buffered bytes and pumps again only when none are left. The body
 * callback pauses the transfer once too much is unread, and read resumes it as the buffer drains.
 * All of this shares one state object that the callbacks and methods reach through s_; open must
 * come first, and calling it again replaces that state.
 */
#include "platform/net/url_transfer.h"
#include "platform/net/curl_setup.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace tessara::net {

namespace {

// What one transfer may hold back before the server is made to wait.
constexpr std::size_t kHighWater = 256 * 1024;

// These schemes are allowed both for the first request and for every redirect target.
constexpr const char* kSchemes = "http,https,ftp";

std::string trimmed_line(const char* p, std::size_t n) {
  std::string line(p, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

// Reached by the libcurl callbacks through the WRITEDATA and HEADERDATA pointers and by the
// class's methods. body[pos..end) is the part not yet read, and done with result records how the
// transfer ended.
struct url_transfer::state {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;
  std::vector<std::uint8_t> body;
  std::size_t pos = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::vector<std::string> head;  // header lines of the latest answer
  char errbuf[CURL_ERROR_SIZE] = {};

  // The easy handle is removed from the multi handle before either is cleaned up. The header list
  // is freed last, because the easy handle refers to it until its cleanup.
  ~state() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }

  static std::size_t on_body(char* p, std::size_t, std::size_t n, void* user) {
    auto* s = static_cast<state*>(user);
    // The pause is decided by the unread amount, not the buffer size. With body at 300 KiB and pos
    // at 40 KiB, 260 KiB is unread, so this chunk is refused with a pause; libcurl delivers the
    // same chunk again after curl_easy_pause resumes it.
    if (s->body.size() - s->pos >= kHighWater) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Bytes already read are dropped only when new data arrives, which moves the unread rest to
    // the front once per chunk.
    if (s->pos > 0) {
      s->body.erase(s->body.begin(), s->body.begin() + std::ptrdiff_t(s->pos));
      s->pos = 0;
    }
    s->body.insert(s->body.end(), p, p + n);
    return n;
  }

  // The blank line that closes each head is skipped, so head holds only "Name: value" lines.
  static std::size_t on_header(char* p, std::size_t, std::size_t n, void* user) {
    auto* s = static_cast<state*>(user);
    std::string line = trimmed_line(p, n);
    // Each answer of a redirect chain starts again with its status line.
    if (line.rfind("HTTP/", 0) == 0)
      s->head.clear();
    else if (!line.empty())
      s->head.push_back(std::move(line));
    return n;
  }
};

url_transfer::url_transfer() = default;
url_transfer::~url_transfer() = default;

bool url_transfer::pump(bool wait) {
  int running = 0;
  // A multi-level failure is treated as the end of the transfer, with a generic result so that
  // finish_failed has a message to give.
  if (curl_multi_perform(s_->multi, &running) != CURLM_OK) {
    s_->done = true;
    s_->result = CURLE_FAILED_INIT;
    return false;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(s_->multi, &left))
    if (msg->msg == CURLMSG_DONE) {
      s_->done = true;
      s_->result = msg->data.result;
    }
  // The wait lasts at most 1000 ms and happens only when nothing unread is buffered and the
  // transfer is still running.
  if (wait && !s_->done && s_->pos >= s_->body.size()) curl_multi_poll(s_->multi, nullptr, 0, 1000, nullptr);
  return true;
}

bool url_transfer::finish_failed() {
  error_ = s_->errbuf[0] ? s_->errbuf : curl_easy_strerror(s_->result);
  return false;
}

// Each call starts over with fresh state. The assignment destroys any earlier state, and its
// destructor detaches and frees the old handles.
bool url_transfer::open(const std::string& url, const url_options& options) {
  s_ = std::make_unique<state>();
  status_ = 0;
  http_ = false;
  error_.clear();
  if (!CurlReady() || !(s_->easy = curl_easy_init()) || !(s_->multi = curl_multi_init())) {
    error_ = "the URL library could not be started";
    return false;
  }
  CURL* e = s_->easy;
  for (const auto& h : options.headers) {
    curl_slist* grown = curl_slist_append(s_->headers, h.c_str());
    if (!grown) {
      error_ = "out of memory";
      return false;
    }
    s_->headers = grown;
  }
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kSchemes);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kSchemes);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "Tessara");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s_->headers);
  if (!options.user.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, options.user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, options.password.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, options.digest ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
  }
  // This asks the server for the resource's modification time, which file_time reads later.
  curl_easy_setopt(e, CURLOPT_FILETIME, 1L);
  SetCurlTimeLimits(e, options.connect_timeout_s, options.stall_timeout_s);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s_->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &state::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s_.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &state::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s_.get());
  if (curl_multi_add_handle(s_->multi, e) != CURLM_OK) {
    error_ = "the URL library could not be started";
    return false;
  }
  s_->added = true;
  // The head has come once the body starts or the transfer ends.
  while (!s_->done && s_->body.empty())
    if (!pump(true)) break;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status_);
  const char* scheme = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme)
    http_ = strncasecmp(scheme, "http", 4) == 0;
  if (s_->done && s_->result != CURLE_OK) return finish_failed();
  return true;
}

// The name must be followed directly by a colon, so "Type" does not match "Content-Type:
// text/html". "content-type" does match that line and yields "text/html" with surrounding blanks
// trimmed. The first matching line wins.
std::string url_transfer::header(std::string_view name) const {
  if (!s_) return {};
  for (const auto& line : s_->head) {
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        strncasecmp(line.data(), name.data(), name.size()) != 0)
      continue;
    std::string value = line.substr(name.size() + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    return value;
  }
  return {};
}

int64_t url_transfer::content_length() const {
  curl_off_t n = -1;
  if (!s_ || !s_->easy || curl_easy_getinfo(s_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n) != CURLE_OK) return -1;
  return n;
}

int64_t url_transfer::file_time() const {
  curl_off_t t = -1;
  if (!s_ || !s_->easy || curl_easy_getinfo(s_->easy, CURLINFO_FILETIME_T, &t) != CURLE_OK) return -1;
  return t;
}

std::ptrdiff_t url_transfer::read(void* buffer, std::size_t max) {
  if (!s_ || !s_->easy) return -1;
  if (max == 0) return 0;
  for (;;) {
    if (s_->pos < s_->body.size()) {
      std::size_t n = std::min(max, s_->body.size() - s_->pos);
      std::memcpy(buffer, s_->body.data() + s_->pos, n);
      s_->pos += n;
      // Once the unread amount falls below kHighWater, a transfer paused by on_body is resumed.
      if (s_->paused && s_->body.size() - s_->pos < kHighWater) {
        s_->paused = false;
        curl_easy_pause(s_->easy, CURLPAUSE_CONT);
      }
      return std::ptrdiff_t(n);
    }
    // Buffered bytes are always handed out before the end result is reported, so a failed transfer
    // still yields what arrived before the error.
    if (s_->done) {
      if (s_->result == CURLE_OK) return 0;
      finish_failed();
      return -1;
    }
    if (!pump(true)) {
      finish_failed();
      return -1;
    }
  }
}

}  // namespace tessara::net

// FTP over libcurl's easy interface: one handle, whose connection libcurl
// keeps open from one request to the next.
#define CURL_DISABLE_TYPECHECK 1
#include "platform/net/ftp_client.h"
#include "platform/net/curl_setup.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tessara::net {

namespace {

// Listing cap: 16 MiB.
constexpr std::size_t kListingMax = 16u << 20;

// One path segment for a URL: everything but the unreserved characters
// percent-escaped, so that no name reaches the server as more than itself.
std::string escape_segment(const std::string& text) {
  // Each escaped byte becomes two hex digits. For example, "a b" becomes "a%20b", and "/" becomes
  // "%2F", so it never splits a path.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Holds the one easy handle and the sink for the current request. prepare points libcurl at this
// object, and on_body fills it.
struct ftp_client::state {
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Where the body goes: a text (listings) or a file.
  std::string text;
  int fd = -1;
  int write_errno = 0;
  curl_slist* commands = nullptr;

  // A return value below n makes libcurl abort the transfer with a write error. Past the listing
  // cap, or when a file write fails, 0 is returned.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<state*>(user);
    const size_t n = size * count;
    if (s->fd < 0) {
      if (s->text.size() + n > kListingMax) return 0;
      s->text.append(data, n);
      return n;
    }
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::write(s->fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes would loop forever, so it is reported as EIO.
      if (w <= 0) {
        s->write_errno = w < 0 ? errno : EIO;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    return n;
  }
  void free_commands() {
    if (commands) curl_slist_free_all(commands);
    commands = nullptr;
  }
  // The command list is freed before the handle it was given to.
  ~state() {
    free_commands();
    if (easy) curl_easy_cleanup(easy);
  }
};

ftp_client::ftp_client(ftp_options options) : s_(std::make_unique<state>()), options_(std::move(options)) {}
ftp_client::~ftp_client() = default;

std::string ftp_client::url(const std::string& name) const {
  std::string host = options_.host;
  // An IPv6 literal needs brackets in a URL: "::1" becomes "[::1]".
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "ftp://" + host + ":" + std::to_string(options_.port) + "/" + folder_ + (name.empty() ? "" : escape_segment(name));
}

// Runs one request on the kept handle; the caller set its own options after
// the common ones below.
bool ftp_client::perform(const std::string& target, bool ok_when_empty) {
  // The URL is set last because prepare's reset would clear it.
  CURL* e = s_->easy;
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  // Cleared so that a message from an earlier request is not reported for this one.
  s_->errbuf[0] = 0;
  const CURLcode rc = curl_easy_perform(e);
  s_->free_commands();
  if (rc == CURLE_OK) return true;
  if (ok_when_empty && rc == CURLE_REMOTE_FILE_NOT_FOUND) return true;
  error_ = s_->errbuf[0] ? s_->errbuf : curl_easy_strerror(rc);
  // A failed local write is the real cause, so it replaces libcurl's generic write error.
  if (s_->write_errno) error_ = std::string("cannot write the local file: ") + std::strerror(s_->write_errno);
  return false;
}

void ftp_client::prepare(bool to_text, int fd) {
  CURL* e = s_->easy;
  const ftp_options& o = options_;
  // The reset drops every option of the previous request (NOBODY, DIRLISTONLY, custom command).
  // Each request then starts from the same common set.
  curl_easy_reset(e);
  s_->text.clear();
  s_->fd = to_text ? -1 : fd;
  s_->write_errno = 0;
  // The handle only ever speaks FTP, whatever the URL says.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "ftp");
  SetCurlTimeLimits(e, o.connect_timeout_s, o.stall_timeout_s);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s_->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &state::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s_.get());
  if (!o.user.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, o.user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, o.password.c_str());
  }
  // Active mode: the server connects back to the address of this end.
  if (!o.passive) curl_easy_setopt(e, CURLOPT_FTPPORT, "-");
  // In ASCII mode libcurl converts line ends during the transfer.
  curl_easy_setopt(e, CURLOPT_TRANSFERTEXT, o.binary ? 0L : 1L);
  // The whole folder path is reached with one CWD instead of one per segment.
  curl_easy_setopt(e, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
}

bool ftp_client::connect() {
  error_.clear();
  if (!CurlReady()) {
    error_ = "FTP is not available (libcurl could not be loaded)";
    return false;
  }
  if (!s_->easy) s_->easy = curl_easy_init();
  if (!s_->easy) {
    error_ = "FTP is not available (libcurl could not be loaded)";
    return false;
  }
  folder_.clear();
  prepare(true);
  // No body: the request only logs in and reaches the folder, with no listing or file transfer.
  curl_easy_setopt(s_->easy, CURLOPT_NOBODY, 1L);
  if (!perform(url({}))) return false;
  const char* entry = nullptr;
  // When the server does not tell its login folder, current_ keeps its earlier value.
  if (curl_easy_getinfo(s_->easy, CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry) current_ = entry;
  entry_ = current_;
  return true;
}

bool ftp_client::change_folder(const std::string& folder) {
  if (!s_->easy) return false;
  std::string path;
  size_t start = 0;
  const bool absolute = !folder.empty() && folder.front() == '/';
  // A leading "%2F" makes libcurl treat the path as absolute instead of relative to the login
  // folder. For example, "/pub//in/" becomes "%2Fpub/in/".
  if (absolute) path = "%2F";
  // The loop runs to start == size so the last segment is taken. Empty segments from repeated or
  // trailing slashes are skipped.
  while (start <= folder.size()) {
    size_t slash = folder.find('/', start);
    if (slash == std::string::npos) slash = folder.size();
    const std::string part = folder.substr(start, slash - start);
    if (!part.empty()) path += escape_segment(part) + "/";
    start = slash + 1;
  }
  // "/" alone would otherwise give just "%2F" with no folder ending in "/".
  if (absolute && path == "%2F") path = "%2F/";
  const std::string before = folder_;
  // folder_ is set before the test request because url() builds the URL from it; the old value
  // comes back on failure.
  folder_ = path;
  prepare(true);
  curl_easy_setopt(s_->easy, CURLOPT_NOBODY, 1L);
  if (!perform(url({}))) {
    folder_ = before;
    return false;
  }
  // A relative folder is shown joined to the login folder. For example, "/home/u" and "in" give
  // "/home/u/in".
  std::string shown = absolute ? folder : entry_ + (entry_.empty() || entry_.back() == '/' ? "" : "/") + folder;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  current_ = shown;
  return true;
}

namespace {

// Splits on LF, drops a CR before it, and skips blank lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace

bool ftp_client::list_names(std::vector<std::string>& names) {
  names.clear();
  if (!s_->easy) return false;
  prepare(true);
  // DIRLISTONLY makes libcurl send NLST (names only) instead of LIST.
  curl_easy_setopt(s_->easy, CURLOPT_DIRLISTONLY, 1L);
  if (!perform(url({}))) return false;
  names = lines_of(s_->text);
  return true;
}

bool ftp_client::detail_line(const std::string& name, std::string& line) {
  line.clear();
  // A CR or LF in the name would let it carry a second command to the server.
  if (!s_->easy || name.find_first_of("\r\n") != std::string::npos) return false;
  prepare(true);
  const std::string request = "LIST " + name;
  // The custom command replaces the listing command that libcurl sends for the folder URL.
  curl_easy_setopt(s_->easy, CURLOPT_CUSTOMREQUEST, request.c_str());
  if (!perform(url({}))) return false;
  const auto lines = lines_of(s_->text);
  if (!lines.empty()) line = lines.front();
  return true;
}

bool ftp_client::modified_time(const std::string& name, long long& seconds) {
  seconds = -1;
  if (!s_->easy) return false;
  prepare(true);
  curl_easy_setopt(s_->easy, CURLOPT_NOBODY, 1L);
  // FILETIME has libcurl ask the server for the file's time (MDTM); a server that does not answer
  // leaves -1.
  curl_easy_setopt(s_->easy, CURLOPT_FILETIME, 1L);
  if (!perform(url(name))) return false;
  curl_off_t t = -1;
  if (curl_easy_getinfo(s_->easy, CURLINFO_FILETIME_T, &t) == CURLE_OK && t >= 0) seconds = static_cast<long long>(t);
  return true;
}

bool ftp_client::download(const std::string& name, int fd) {
  if (!s_->easy) return false;
  prepare(false, fd);
  if (!perform(url(name))) return false;
  // A transfer that ended early without the server saying so.
  curl_off_t announced = -1, got = 0;
  curl_easy_getinfo(s_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  curl_easy_getinfo(s_->easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
  // Only binary transfers are checked, because an ASCII conversion changes the byte count.
  if (options_.binary && announced >= 0 && got != announced) {
    error_ = "the file came short: " + std::to_string(got) + " of " + std::to_string(announced) + " bytes";
    return false;
  }
  return true;
}

bool ftp_client::remove(const std::string& name) {
  if (!s_->easy || name.find_first_of("\r\n") != std::string::npos) return false;
  prepare(true);
  s_->commands = curl_slist_append(nullptr, ("DELE " + name).c_str());
  curl_easy_setopt(s_->easy, CURLOPT_NOBODY, 1L);
  // DELE runs after the body-less request for the folder, on the same connection.
  curl_easy_setopt(s_->easy, CURLOPT_POSTQUOTE, s_->commands);
  return perform(url({}));
}

void ftp_client::disconnect() {
  // Later calls return false until connect() makes a new handle.
  if (s_->easy) curl_easy_cleanup(s_->easy);
  s_->easy = nullptr;
}

}  // namespace tessara::net

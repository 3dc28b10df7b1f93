#include "platform/net/smtp_send.h"
#include "platform/net/curl_setup.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tessara::net {

namespace {

// Feeds the message to libcurl's read callback from a string_view. Each call copies as much as
// fits from pos onward; once pos reaches the end it returns 0, which ends the upload. The viewed
// text must outlive curl_easy_perform.
struct message_reader {
  std::string_view text;
  std::size_t pos = 0;

  static std::size_t read(char* out, std::size_t size, std::size_t count, void* user) {
    auto* r = static_cast<message_reader*>(user);
    std::size_t n = std::min(size * count, r->text.size() - r->pos);
    std::memcpy(out, r->text.data() + r->pos, n);
    r->pos += n;
    return n;
  }
};

// Always reports the full size*count as taken, because a smaller return makes libcurl abort the
// transfer; only the first 64 KiB is kept. With 65,000 bytes already held and 2,000 arriving, 536
// are appended and 2,000 are reported.
std::size_t keep_replies(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  // Bounded: a talkative server cannot fill memory.
  if (out && out->size() < 64 * 1024) out->append(data, std::min<std::size_t>(size * count, 64 * 1024 - out->size()));
  return size * count;
}

struct easy_deleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct slist_deleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Accepts 1 to 255 bytes of printable ASCII with none of the listed separators. A zero byte is
// caught by the c <= ' ' test before strchr runs, which would otherwise match the list's
// terminator.
bool smtp_host_usable(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  for (unsigned char c : text)
    if (c <= ' ' || c >= 127 || std::strchr("/\\@?#%[]\"'<>:", c)) return false;
  return true;
}

bool smtp_send(const smtp_request& request, std::string_view message, std::string& error) {
  error.clear();
  std::string host = request.host;
  // Any colon sends the name down this path. The brackets keep the address's own colons apart from
  // the port colon added to the URL below.
  if (host.find(':') != std::string::npos) {
    // An IPv6 literal: digits, colons and dots only, put in brackets here.
    for (char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        error = "Bad server name: " + host;
        return false;
      }
    host = "[" + host + "]";
  } else if (!smtp_host_usable(host)) {
    error = "Bad server name: " + host;
    return false;
  }
  std::unique_ptr<CURL, easy_deleter> easy(CurlReady() ? curl_easy_init() : nullptr);
  if (!easy) {
    error = "SMTP is not available: the URL library could not be started";
    return false;
  }
  CURL* e = easy.get();
  const char* scheme = request.security == smtp_security::tls ? "smtps://" : "smtp://";
  const std::string url = scheme + host + ":" + std::to_string(request.port);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  if (request.security == smtp_security::starttls) curl_easy_setopt(e, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
  // An offered upgrade is taken, and a certificate that fails its checks
  // ends the send rather than falling back to plain text.
  if (request.security == smtp_security::starttls_when_offered) curl_easy_setopt(e, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &keep_replies);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, request.replies);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // OpenSSL's own variables, which libcurl's built-in CA path would override.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(e, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  if (request.login) {
    curl_easy_setopt(e, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, request.password.c_str());
  }
  const std::string from = "<" + request.mail_from + ">";
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.c_str());
  std::unique_ptr<curl_slist, slist_deleter> rcpt;
  for (const auto& r : request.recipients) {
    // curl_slist_append returns the list head, which after the first append is the pointer rcpt
    // already holds. It is therefore released before reset, so that reset does not free the list
    // it is handed. On failure rcpt still owns the list built so far and frees it on return.
    curl_slist* grown = curl_slist_append(rcpt.get(), ("<" + r + ">").c_str());
    if (!grown) {
      error = "Out of memory";
      return false;
    }
    (void)rcpt.release();
    rcpt.reset(grown);
  }
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpt.get());
  message_reader reader{message};
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(message.size()));
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &message_reader::read);
  curl_easy_setopt(e, CURLOPT_READDATA, &reader);
  SetCurlTimeLimits(e, request.connect_timeout_s, request.stall_timeout_s);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) return true;
  // errbuf starts zeroed, so an empty first byte means libcurl wrote no detail and the generic
  // text for rc is used instead. Trailing line breaks are then stripped.
  error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
  return false;
}

}  // namespace tessara::net

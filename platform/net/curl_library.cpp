// libcurl, opened on the first URL or mail.  It brings TLS, SSH, LDAP, Kerberos,
// IDN and HTTP/2 libraries with it, which every run would otherwise load and
// bind at start-up, although only runs that read a URL or send mail need them.  These are
// libcurl's own functions, forwarded; the header checks every signature.  A
// function the layer starts to call is added here, or the program does not
// link.
// The type-checking macros of curl.h would rewrite the definitions below.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "platform/loader/lazy_library.h"

namespace {

constinit tessara::loader::LazyLibrary curl("libcurl.so.4", "URL input and SMTP mail");

}  // namespace

#define FORWARD(name, fallback, ...) TESSARA_LAZY_CALL(curl, name, fallback, __VA_ARGS__)

extern "C" {

CURLcode curl_global_init(long flags) { FORWARD(curl_global_init, CURLE_FAILED_INIT, flags); }
CURL* curl_easy_init(void) { FORWARD(curl_easy_init, nullptr); }
void curl_easy_cleanup(CURL* handle) { FORWARD(curl_easy_cleanup, , handle); }
void curl_easy_reset(CURL* handle) { FORWARD(curl_easy_reset, , handle); }
const char* curl_easy_strerror(CURLcode code) { FORWARD(curl_easy_strerror, "URL input is not available", code); }
CURLcode curl_easy_pause(CURL* handle, int bitmask) { FORWARD(curl_easy_pause, CURLE_FAILED_INIT, handle, bitmask); }
CURLcode curl_easy_perform(CURL* handle) { FORWARD(curl_easy_perform, CURLE_FAILED_INIT, handle); }

// The option and query numbers are enums of int range, which va_start takes
// as they are; clang warns about enums before "..." all the same.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// Every option takes one argument whose type the option's number range
// gives: a long, a file offset, or a pointer (data, callback or blob).
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  static const auto fn = reinterpret_cast<decltype(&curl_easy_setopt)>(curl.symbol("curl_easy_setopt"));
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    long v = va_arg(ap, long);
    rc = fn(handle, option, v);
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    curl_off_t v = va_arg(ap, curl_off_t);
    rc = fn(handle, option, v);
  } else {
    void* v = va_arg(ap, void*);
    rc = fn(handle, option, v);
  }
  va_end(ap);
  return rc;
}

// Every query takes one pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  static const auto fn = reinterpret_cast<decltype(&curl_easy_getinfo)>(curl.symbol("curl_easy_getinfo"));
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return fn(handle, info, out);
}

CURLM* curl_multi_init(void) { FORWARD(curl_multi_init, nullptr); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  FORWARD(curl_multi_add_handle, CURLM_INTERNAL_ERROR, multi, easy);
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  FORWARD(curl_multi_remove_handle, CURLM_INTERNAL_ERROR, multi, easy);
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  FORWARD(curl_multi_perform, CURLM_INTERNAL_ERROR, multi, running);
}
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  FORWARD(curl_multi_poll, CURLM_INTERNAL_ERROR, multi, extra_fds, extra_nfds, timeout_ms, ret);
}
CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  FORWARD(curl_multi_info_read, nullptr, multi, msgs_in_queue);
}
CURLMcode curl_multi_cleanup(CURLM* multi) { FORWARD(curl_multi_cleanup, CURLM_INTERNAL_ERROR, multi); }
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  FORWARD(curl_slist_append, nullptr, list, text);
}
void curl_slist_free_all(struct curl_slist* list) { FORWARD(curl_slist_free_all, , list); }

}  // extern "C"

// Does libcurl's one-time global set-up for the process and applies the time limits that every
// transfer shares.
#define CURL_DISABLE_TYPECHECK 1
#include "platform/net/curl_setup.h"

#include <mutex>

namespace tessara::net {

bool CurlReady() {
  static std::once_flag once;
  static bool ok = false;
  // call_once makes concurrent first callers wait for one init. A failure is cached and never
  // retried.
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

void SetCurlTimeLimits(CURL* easy, long connect_s, long stall_s) {
  // Without signals, libcurl's timeouts work in threaded callers.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connect_s);
  curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall_s);
  // One byte a second for stall_s seconds: a silent peer is dropped after stall_s.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_s);
}

}  // namespace tessara::net

// What every libcurl transfer of this layer shares: the library's one-time
// set-up and the time limits that keep a silent peer from holding a run.
#pragma once

#include <curl/curl.h>

namespace tessara::net {

// libcurl's global set-up, done once per process; false when it failed or
// the library could not be loaded.
bool CurlReady();

// No signals; connecting is given up after `connect_s` seconds, and a
// transfer, or the wait for a server's reply to a command, after `stall_s`
// seconds below one byte a second.
void SetCurlTimeLimits(CURL* easy, long connect_s, long stall_s);

}  // namespace tessara::net

// Fuzzes what the FTP despooler takes from a server: the names of a folder
// listing (the plain-name check and the local work name made from a name)
// and the detailed listing lines (their fields and the state compared from
// poll to poll).  A name that passes the check may not leave the work
// folder, and a line read gives a name found in that line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/shell/despool_rtns.h"
#include "services/ftp_listing.h"
#include "services/lpd_server.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  services::ftp_settle_watch watch;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;

    const std::string name(line);
    if (services::LpdFileNameAcceptable(name)) {
      const std::string local = shell::SafeWorkName(name);
      if (local.empty() || local == "." || local.find('/') != std::string::npos || local.find("..") != std::string::npos)
        std::abort();
      for (char c : local)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    }
    const auto e = services::ParseFtpListLine(line);
    if (e) {
      if (e->name.empty() || line.find(e->name) == std::string_view::npos) std::abort();
      if (!e->folder && e->size < 0) std::abort();
    }
    // The same line twice is settled (no settle time), unless it shows an
    // empty file: an upload whose bytes the server has not shown yet.
    watch.settled(name, line);
    if (watch.settled(name, line) != !(e && e->size == 0)) std::abort();
  }
  return 0;
}

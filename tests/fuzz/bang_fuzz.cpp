// Fuzzes the "!" command line parser over input that arrives in pieces
// (their size from the first byte), continuation lines and quotes included.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/run/bang_commands.h"
#include "engine/run/job_loop.h"
#include "engine/shell/util.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // "/DELAY=n" sleeps for up to 99 seconds by design.
  if (shell::to_upper(std::string(rest)).find("DELAY=") != std::string::npos) return 0;
  job::BangInput in;
  std::size_t fed = std::min(piece, rest.size());
  in.data.assign(rest.substr(0, fed));
  in.read = [&](std::string& d, std::size_t want) {
    const std::size_t n = std::min({want > d.size() ? want - d.size() : 0, piece, rest.size() - fed});
    d.append(rest.substr(fed, n));
    fed += n;
    return fed == rest.size() ? 1 : 0;
  };
  if (job::ParseBangLine(in)) {
    // The remainder is the unread end of the input.
    const std::string whole = in.data + std::string(rest.substr(fed));
    if (whole.size() > rest.size() || rest.substr(rest.size() - whole.size()) != whole) std::abort();
  }
  job::SplitBangTokens(rest);
  int kind = 0;
  job::FindBangKeyword(rest, kind);
  return 0;
}

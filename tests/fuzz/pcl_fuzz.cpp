// Fuzzes the PCL5 scan (escapes, data blocks, PJL and HP-GL/2 sections)
// and the symbol-set mapping of text runs.
// The input is fed in pieces whose sizes come from its first byte, so that
// splits across feeds are exercised too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/input/pcl/pcl_parser.h"
#include "engine/input/pcl/pcl_text.h"
#include "engine/input/pcl/pjl.h"

using namespace tessara::pcl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  pcl_parser p(MakeDefaultPclState({}));
  std::size_t total = 0;
  p.data_callback = [&](std::string_view b) { total += b.size(); };
  for (std::size_t i = 0; i < in.size(); i += piece)
    if (!p.Feed(in.substr(i, piece), (data[0] & 0x80) != 0 && i % 3 == 0)) break;

  bool on = true;
  std::string rest;
  pjl_settings_type settings;
  ProcessPjlLine(in, on, rest, settings);
  const std::string_view run = in.substr(0, 512);
  (void)MapPclText(run, data[0] % kSymbolSetCount, (data[0] & 1) != 0);
  (void)SafePclAttributeValue(run);
  return 0;
}

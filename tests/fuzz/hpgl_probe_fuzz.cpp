// Fuzzes the plot detection alone: whether the start of a received or
// printed file reads as an HP-GL/2 plot (named as one or not), whether a
// plot is text, and the length of a plotter device-control instruction,
// over any bytes.  Cheap, so it gets far more runs than the interpreter's
// target.
//
// What may come before a plot's first instruction (blanks, empty
// instructions) never changes the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/languages/hpgl/hpgl.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool plot = hpgl::LooksLikeHpgl(in);
  if (!in.starts_with("\xEF\xBB\xBF") && (hpgl::LooksLikeHpgl(" ;" + std::string(in)) != plot)) std::abort();
  // The reading of a file named as a plot, and the question whether a
  // plot that drew nothing is text, read the same bytes more leniently.
  (void)hpgl::ReadsAsPlot(in, true);
  (void)hpgl::PrintsAsText(false, in);
  for (std::size_t at = in.find('\033'); at != std::string_view::npos; at = in.find('\033', at + 1))
    if (hpgl::DeviceControlEnd(in.substr(at)) > in.size() - at) std::abort();
  return 0;
}

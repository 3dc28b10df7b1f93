// The page set-up a PAGESIZE tag asked for, handed to the job before the
// next page.
#include <utility>

#include "engine/markup/ztml.h"
#include "engine/shell/util.h"

namespace tessara::markup {

void ztml::TakePageChanges(job::page_spec_changes& into) {
  auto take = [](usage_pattern& from, usage_pattern& to) {
    if (!from.values.empty()) to = std::exchange(from, usage_pattern{});
  };
  auto take_value = [](int32_t& from, int32_t& to) {
    if (from != -1) to = std::exchange(from, -1);
  };
  take_value(DuplexMode, into.duplex);
  take(BinPattern, into.bins);
  take(PaperPattern, into.papers);
  take(MediaPattern, into.media);
  take(CopiesPattern, into.copies);
  take(CollatePattern, into.collate);
  take_value(CustomPaperWidth, into.custom_width);
  take_value(CustomPaperLength, into.custom_length);
}

std::string ztml::TakeAutoPageLength() {
  if (!shell::istarts_with(PaperLengthText, "AUTO")) return {};
  return std::exchange(PaperLengthText, std::string());
}

}  // namespace tessara::markup

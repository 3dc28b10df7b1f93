// Text output waits for the font objects of the font code; until then every
// text call fails.
#include "platform/gdi/dc.h"

namespace tessara::gdi {

bool Dc::ext_text_out_w(std::int32_t, std::int32_t, std::uint32_t, const Rect*, std::u16string_view,
                        std::span<const std::int32_t>) {
  debug_log("text output is not available yet");
  return false;
}
bool Dc::text_out_w(std::int32_t x, std::int32_t y, std::u16string_view text) {
  return ext_text_out_w(x, y, 0, nullptr, text, {});
}
bool Dc::ext_text_out_a(std::int32_t, std::int32_t, std::uint32_t, const Rect*, std::string_view,
                        std::span<const std::int32_t>) {
  debug_log("text output is not available yet");
  return false;
}
bool Dc::text_out_a(std::int32_t x, std::int32_t y, std::string_view text) {
  return ext_text_out_a(x, y, 0, nullptr, text, {});
}

}  // namespace tessara::gdi

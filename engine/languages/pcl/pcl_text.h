// Symbol sets and the mapping of PCL text bytes to Unicode (UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessara::pcl {

enum class symbol_mapping : std::uint8_t {
  code_page, roman8, table, ocr_a, ocr_b, legal, rule_9u, pc1004, ventura_us, rule_19l, symbol,
  byte_as_code_point, micr, unchanged, two_byte
};

struct symbol_set_entry {
  std::int32_t value;
  char letter;
  std::int32_t code_page1, code_page2;  // -1: none
  char16_t char127;
  bool c1_dropped;                      // bytes 128-159 dropped
  std::uint8_t control_mode;            // 0 drop, 1 cp437 glyph, 2 space, 3 the set's own
  symbol_mapping mapping;
};

inline constexpr std::int32_t kSymbolSetCount = 49;
extern const symbol_set_entry SymbolSetTable[kSymbolSetCount];

// The bytes of a text run mapped through a set to UTF-8.  Nothing the
// stream sends comes out as a byte below 0x20 or as 0x7F: control bytes are
// dropped, shown as spaces or as glyphs, never passed on.
std::string MapPclText(std::string_view bytes, std::int32_t symbol_set, bool show_controls);

// Text from the stream written outside a LEGACY section: "<", ">", "&" and
// quotes become entities; 0x1A and every other control byte are dropped, so
// the stream can never open or close a tag.  (Inside LEGACY a tag needs the
// 0x1A marker in front, which MapPclText never produces.)
std::string EscapePclMarkupText(std::string_view utf8);

// A name from the stream (media name, barcode data) for a quoted attribute
// value: quotes, "<", ">", "&", 0x1A and control bytes are dropped, and the
// value is cut to `max_length` bytes (whole UTF-8 characters).
std::string SafePclAttributeValue(std::string_view text, std::size_t max_length = 255);

}  // namespace tessara::pcl

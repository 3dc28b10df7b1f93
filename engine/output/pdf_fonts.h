// Font and text state of the PDF writer, and the records its font calls
// answer with (text metrics, extents, Unicode range lists).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/input/char_ranges.h"
#include "engine/output/pdf_font_source.h"
#include "engine/output/pdf_fonts_sfnt.h"
#include "engine/output/pdf_fonts_std.h"
#include "platform/gdi/font_types.h"

namespace tessara::output {

// Windows-style text metrics of the current font (device units) and text
// extents: the device layer's records, so that the PDF job hands them on as
// they are.
using pdf_text_metrics = gdi::TextMetric;
using text_size = gdi::Size;

// Range lists of code points, as the job's fonts use.
using font_range_list = input::char_ranges;

// Font classes of the current selection.
namespace font_class {
constexpr std::uint8_t standard = 0;
constexpr std::uint8_t standard_alias = 1;
constexpr std::uint8_t system = 2;
}  // namespace font_class

// What the writer knows of a system (TrueType) font beside its pdf_font row.
struct pdf_system_face {
  std::unique_ptr<pdf_font_source> source;
  // The face's tables as read, shared by every font of the same face file.
  std::shared_ptr<const sfnt_face> parsed;
  const sfnt_face& face() const { return *parsed; }
  std::string chosen_face;  // the family the device layer matched
  // The Identity-H companion font that shows the face's other characters:
  // its object number (0: none yet) and the glyphs written through it, each
  // with the character it stands for (0: drawn by glyph number).
  std::int32_t cid_font = 0;
  std::map<std::uint16_t, char32_t> cid_glyphs;
  // The single-byte codes written with the face's simple font: the glyphs
  // its embedded subset holds.
  std::bitset<256> simple_codes;
};

struct pdf_text_state {
  pdf_font_provider* provider = nullptr;

  std::string requested_face;
  std::int32_t requested_height = 0;
  std::uint8_t font_class = font_class::standard;
  std::int32_t current_font = 0;   // object number of the current pdf_font
  std::int32_t font_index = -1;    // its index in the font list
  int standard_row = 1;            // its standard-font row (Courier for system fonts)
  std::int32_t size = 0;           // device units (the em, as written in Tf)
  double em = 0;                   // the exact em that measuring uses
  std::int32_t width = 0;          // requested average width, 0 = natural
  std::int32_t ascent = 0;
  std::int32_t descent = 0;
  bool underline = false;
  bool bold = false;
  bool italic = false;
  std::int32_t escapement = 0;     // degrees
  std::uint8_t charset = 0;

  // Counts SelectFont calls; measurements cached for one selection.
  std::uint64_t selection = 0;
  struct width_cache {
    std::uint64_t selection = ~std::uint64_t(0);
    std::array<std::int32_t, 256> values{};
    std::array<std::int32_t, 256> values_1000{};
  } widths;
  // Scratch of the text run being drawn: its code points and their advances.
  std::u32string run_chars;
  std::vector<std::int32_t> run_advances;

  // Font object of each system face asked for (face, style, charset).
  std::map<std::string, std::int32_t> system_fonts;
  // System faces by font index (null for standard fonts).
  std::vector<std::shared_ptr<pdf_system_face>> faces;
  // The device layer's face behind each standard font asked for (family
  // and style), for the characters the standard font lacks; null when the
  // device layer has none.
  std::map<std::string, std::shared_ptr<pdf_system_face>> fallbacks;
  // Every face read, by its source's identity: a face file is parsed once
  // however often the weights and sizes asked of it change.
  std::map<std::string, std::shared_ptr<const sfnt_face>> parsed_faces;

  // The last selection as asked for, to select it again after a character
  // written in another face.
  struct request {
    std::string face;
    std::uint8_t charset = 0;
    bool bold = false, italic = false, underline = false;
    std::int32_t height = 0, width = 0, escapement = 0;
  } asked;
  // The family that shows each character the fonts lacked ("" for none),
  // by character and pitch.
  std::map<std::uint32_t, std::string> fallback_families;
  // A character is being written in a fallback face.
  bool in_fallback = false;
};

}  // namespace tessara::output

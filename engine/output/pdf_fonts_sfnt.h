// Reading TrueType tables for the PDF writer: the metrics, widths,
// character map and PostScript name of a face, and the standalone font file
// that is embedded (also when the face comes from a collection).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/output/pdf_font_source.h"

namespace tessara::output {

// One face's numbers, in font units unless said otherwise.
struct sfnt_face {
  std::int32_t units_per_em = 1000;
  std::int32_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // font box
  std::int32_t hhea_ascent = 0;    // Macintosh ascent
  std::int32_t hhea_descent = 0;   // Macintosh descent (negative below the baseline)
  std::int32_t hhea_line_gap = 0;
  std::int32_t advance_max = 0;
  std::int32_t win_ascent = 0;     // Windows cell above / below the baseline
  std::int32_t win_descent = 0;
  std::int32_t avg_char_width = 0;
  std::int32_t weight = 400;
  std::uint16_t fs_type = 0;       // embedding permissions
  std::int32_t cap_height = -1;    // top of "A" / "x", -1 unknown
  std::int32_t x_height = -1;
  double italic_angle = 0;         // degrees
  bool fixed_pitch = false;
  bool symbol = false;             // symbol character map (3,0) only
  bool has_outlines = false;       // 'glyf' and 'loca': embeddable as TrueType
  std::uint16_t num_glyphs = 0;
  std::string postscript_name;     // name record 6, blanks removed; may be empty

  // Held as runs: a CJK face maps tens of thousands of codes in a few
  // hundred runs of consecutive glyphs and gives most glyphs one advance.
  struct cmap_run {
    char32_t first = 0, last = 0;  // codes first..last map to glyph, glyph + 1, ...
    std::uint16_t glyph = 0;
  };
  struct advance_run {
    std::uint16_t first = 0;  // glyphs from here to the next run's first
    std::uint16_t advance = 0;
  };
  std::vector<advance_run> advances;  // ascending; the last long metric also serves the glyphs after it
  std::uint32_t long_metrics = 0;     // glyphs with a metric of their own
  std::vector<cmap_run> cmap;         // ascending, not overlapping

  // Every (code, glyph) pair in ascending order of code.
  template <class F>
  void for_each_char(F&& f) const {
    for (const cmap_run& r : cmap)
      for (char32_t c = r.first;; ++c) {
        f(c, std::uint16_t(r.glyph + (c - r.first)));
        if (c == r.last) break;
      }
  }
  char32_t first_char() const { return cmap.empty() ? 0 : cmap.front().first; }
  char32_t last_char() const { return cmap.empty() ? 0 : cmap.back().last; }

  std::uint16_t glyph_for(char32_t ch) const;  // 0 (.notdef) when missing
  // The same for text; symbol fonts also answer 0x20-0xFF through their
  // U+F020-U+F0FF codes.
  std::uint16_t char_glyph(char32_t ch) const;
  bool has_char(char32_t ch) const { return glyph_for(ch) != 0; }
  std::int32_t advance_of(std::uint16_t glyph) const;
  // Advance of a character in 1/1000 em, rounded.
  std::int32_t width_1000(char32_t ch) const;
  // The em in device units for a Windows height (negative: the em itself,
  // positive: the cell height).
  double em_for_height(std::int32_t height) const;
  // Scales font units to `em` units, rounding half away from zero.
  std::int32_t scale(std::int32_t v, double em) const;
};

// Parses the face's tables; nullopt when the essential tables ('head',
// 'hhea', 'hmtx', 'maxp', 'cmap') are missing or malformed.
std::optional<sfnt_face> parse_sfnt(const pdf_font_source& src);

// A font file holding only some glyphs of a face, renumbered in ascending
// order of the face's numbers (glyph 0 first), with the glyphs their
// composites are built from, and a character map of its own.
struct sfnt_subset {
  std::vector<std::uint8_t> file;     // empty: the face has no TrueType outlines
  std::vector<std::uint16_t> glyphs;  // the face's number of each subset glyph
  // A face's glyph number in the subset; 0 when it was left out.
  std::uint16_t new_glyph(std::uint16_t old) const;
};

// `char_map` gives the subset's character map as (code, face glyph) pairs:
// Unicode code points, or with `symbol` the codes of a (3,0) symbol map.
sfnt_subset build_subset_sfnt(const pdf_font_source& src, const std::set<std::uint16_t>& glyphs,
                              const std::vector<std::pair<char32_t, std::uint16_t>>& char_map, bool symbol);

}  // namespace tessara::output

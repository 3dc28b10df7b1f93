// A loaded face file and what the font layer reads from it once: the
// metric tables, the advance widths in font units and the character map.
// Shared by every Font made from the same file and face index; FreeType
// calls on the face are serialised by its mutex.  A plain TrueType face is
// read from its tables as they lie in the file, and FreeType opens it only
// when a glyph's shape is wanted: a run that writes text into PDF never
// loads FreeType at all.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SIZES_H

#include "platform/gdi/font_types.h"

namespace tessara::gdi {

// The values of the OS/2, hhea, head and post tables the metrics need, with
// stand-ins from the face header when a table is missing.
struct FaceTables {
  std::uint32_t units_per_em = 1000;
  std::int32_t win_ascent = 0, win_descent = 0;
  std::int32_t typo_ascender = 0, typo_descender = 0, typo_line_gap = 0;
  std::int32_t hhea_ascender = 0, hhea_descender = 0, hhea_line_gap = 0;
  std::int32_t advance_width_max = 0;
  std::int32_t x_avg_char_width = 0;
  std::uint32_t weight_class = 400;
  std::uint32_t fs_type = 0, fs_selection = 0;
  std::uint32_t code_page_range1 = 0, code_page_range2 = 0;
  std::int32_t os2_version = -1;  // -1: no OS/2 table
  std::uint32_t first_char = 0x20, last_char = 0xFFFF, default_char = 0, break_char = 0x20;
  std::int32_t x_height = 0, cap_height = 0;
  std::int32_t strikeout_size = 0, strikeout_position = 0;
  std::int32_t sub_x_size = 0, sub_y_size = 0, sub_x_offset = 0, sub_y_offset = 0;
  std::int32_t sup_x_size = 0, sup_y_size = 0, sup_x_offset = 0, sup_y_offset = 0;
  std::int32_t family_class = 0;
  Panose panose{};
  std::int32_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  std::uint32_t lowest_rec_ppem = 0;
  std::int32_t underline_position = 0, underline_thickness = 0;
  std::int32_t caret_slope_rise = 1, caret_slope_run = 0;
  double italic_angle = 0;
  bool fixed_pitch = false;
  bool italic = false;
  bool truetype_outlines = false;  // has a glyf table
  bool sfnt = false;
  bool symbol_cmap = false;        // a (3,0) map is the only one
};

struct FontFile;

class FaceData {
 public:
  // The face at (path, index), loaded once per process and kept while any
  // font uses it.  Null when the file cannot be read or FreeType rejects it.
  static std::shared_ptr<FaceData> load(const std::string& path, int index);
  // Lets the faces of a file go that no font uses (a private font removed:
  // a new file at the same path must be read again).
  static void forget(const std::string& path);
  ~FaceData();
  FaceData(const FaceData&) = delete;
  FaceData& operator=(const FaceData&) = delete;

  const std::string& path() const { return path_; }
  int index() const { return index_; }
  const FaceTables& tables() const { return tables_; }
  std::uint32_t glyph_count() const { return glyph_count_; }
  // A glyph's advance in font units; 0 past the face's glyphs.
  std::uint16_t advance_units(std::uint32_t glyph) const {
    if (glyph >= glyph_count_) return 0;
    if (hmtx_.empty()) return glyph < advances_.size() ? advances_[glyph] : 0;
    const std::size_t at = 4 * std::size_t(std::min(glyph, long_metrics_ - 1));
    return std::uint16_t(hmtx_[at] << 8 | hmtx_[at + 1]);
  }
  const std::string& family_name() const { return family_; }
  const std::string& style_name() const { return style_; }
  const std::string& full_name() const { return full_name_; }
  const std::string& unique_name() const { return unique_name_; }
  const std::string& postscript_name() const { return postscript_; }

  // Glyph of a code point, 0 when none (symbol faces also answer for
  // 0x20-0xFF through U+F020-U+F0FF).
  std::uint32_t glyph_of(char32_t c) const {
    if (c < 0x10000) {
      const auto& page = pages_[c >> 8];
      if (!page) return symbol_low_byte(c);
      std::uint16_t g = (*page)[c & 0xFF];
      return g ? g : symbol_low_byte(c);
    }
    return glyph_of_astral(c);
  }
  const GlyphSet& glyph_set() const { return glyph_set_; }

  // A raw table (tag 0: the whole font as a stand-alone sfnt file).
  std::optional<std::vector<std::uint8_t>> table(std::uint32_t tag) const;
  std::size_t table_size(std::uint32_t tag) const;
  // The same table where it lies in the mapped file, without a copy; empty
  // when it is absent or not stored as read (a compressed file, a member of
  // a collection asked for whole): table() then makes it.
  std::span<const std::uint8_t> table_view(std::uint32_t tag) const;

  // FreeType access; hold the lock while using face(), which opens the face
  // the first time (null when FreeType cannot).
  std::mutex& mutex() const { return mutex_; }
  FT_Face face() const;
  std::span<const std::uint8_t> file_bytes() const;

 private:
  FaceData() = default;
  // The face's table directory: where it starts (at the file's start, or
  // where a collection's header says for this face) and the version it
  // gives; none when the file is too short for it.
  struct Directory {
    std::size_t offset = 0;
    std::uint32_t version = 0;
    std::uint32_t faces = 1;
    bool collection = false;
  };
  std::optional<Directory> directory() const;
  struct SfntValues;
  bool read_tables(SfntValues& v) const;
  bool freetype_values(SfntValues& v);
  bool init();
  bool hmtx_advances(const FaceTables& t, const SfntValues& v);
  std::uint32_t glyph_of_astral(char32_t c) const;
  std::uint32_t symbol_low_byte(char32_t c) const {
    if (!tables_.symbol_cmap || c < 0x20 || c > 0xFF) return 0;
    const auto& page = pages_[0xF0];
    return page ? (*page)[c] : 0;
  }
  std::vector<std::uint8_t> standalone_sfnt() const;

  std::string path_;
  int index_ = 0;
  std::shared_ptr<const FontFile> bytes_;  // the file, mapped
  mutable FT_Face face_ = nullptr;
  mutable bool face_failed_ = false;
  long num_faces_ = 1;
  mutable std::mutex mutex_;
  FaceTables tables_;
  std::uint32_t glyph_count_ = 0;
  // Advances read where the file holds them ('hmtx', mapped as long as the
  // face), or, for faces FreeType must work out, one per glyph.
  std::span<const std::uint8_t> hmtx_;
  std::uint32_t long_metrics_ = 0;
  std::vector<std::uint16_t> advances_;
  std::array<std::unique_ptr<std::array<std::uint16_t, 256>>, 256> pages_;
  GlyphSet glyph_set_;
  std::string family_, style_, full_name_, unique_name_, postscript_;
};

// The process's FreeType library; creating and freeing faces needs the lock.
FT_Library freetype_library();
std::mutex& freetype_mutex();

// Rounding used for every scaled metric: to nearest, halves away from zero.
inline std::int32_t round_half_away(double v) {
  return v < 0 ? -std::int32_t(-v + 0.5) : std::int32_t(v + 0.5);
}

}  // namespace tessara::gdi

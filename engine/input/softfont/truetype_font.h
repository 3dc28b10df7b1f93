// TrueType font files from fonts that a print stream downloads in pieces
// (PCL5 and PCL XL): the font's global tables arrive in a "GT" segment of its
// header and the outlines glyph by glyph.  The pieces are assembled into a
// complete TrueType file in the engine's private temporary folder (0600) and
// added to the process's private fonts, so that text is drawn in it by face
// name and glyph index.
//
// Nothing from the stream names a file or a face: faces are called "ZT"
// followed by random hexadecimal digits, files after their face.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::softfont {

// A glyph as downloaded: its TrueType outline bytes ("glyf" entry).
struct soft_glyph {
  uint16_t id = 0;
  uint32_t code = 0xFFFF;  // character code; 0xFFFF: reached by glyph index only
  std::string data;
};

// The header fields the file takes (PCL font-header meanings and units).
struct soft_font_header {
  std::string font_name;         // the header's font name (up to 16 characters)
  int32_t stroke_weight = 0;     // -7..7
  int32_t width_type = 0;        // -5..5
  bool fixed_pitch = false;
  int32_t text_width = 0;        // average character width
  int32_t x_height = 0;
  int32_t cap_height = 0;
  int32_t scale_factor = 2048;   // design units per em
  int32_t underline_position = -409, underline_thickness = 102;
};

struct soft_font_type {
  soft_font_header header;
  std::string gt;      // the "GT" segment: an sfnt table directory and its tables
  std::string panose;  // the "PA" segment (10 bytes), may be empty
  std::vector<soft_glyph> glyphs;
};

// Horizontal metrics of one glyph ("hmtx" entry).
struct hmtx_type {
  uint16_t advance = 0;
  int16_t left_side_bearing = 0;
};

// Calls `segment` with the id and data of each segment of a font header
// (2-byte id, then a 4-byte size with `long_sizes`, else 2 bytes;
// big-endian).  The walk ends at id 0xFFFF, a size of 0 or the end of the
// data; a segment longer than the data left is cut.
void ForEachFontSegment(std::string_view segments, bool long_sizes,
                        const std::function<void(uint32_t id, std::string_view data)>& segment);

// The table of that tag in a "GT" table directory; empty when there is
// none or its record points outside the directory's data.
std::string_view FindFontTable(std::string_view gt, std::string_view tag);

// Reads the segments of a font header (2-byte id, then a 4-byte size with
// `long_sizes`, else 2 bytes; big-endian; the walk ends at id 0xFFFF, a size
// of 0 or the end of the data) into the font's "GT" and "PA" fields.  False
// when there is no "GT" segment.  A segment longer than the data left is cut.
bool ReadFontSegments(std::string_view segments, bool long_sizes, soft_font_type& font);

// The "GT" table directory with the tables a font file needs that the
// download left out, or sent lying outside its data, built from the header
// and the glyphs: "head" (from the header's scale factor and the outlines'
// bounds), "maxp", and without `with_metrics` "hhea" and "hmtx" (advances
// from the outlines).  Empty when the directory itself cannot be read or
// nothing gives the design units (no "head" and no scale factor).
std::string CompleteFontTables(const soft_font_type& font, bool with_metrics);

// The complete TrueType file; `metrics` (may be null) give "hhea" and "hmtx"
// for a font that downloads no "hmtx".  Empty when the pieces do not make a
// font (no "head" or "maxp", a table outside the "GT" data, ...).
std::string AssembleTrueTypeFont(const soft_font_type& font, std::string_view face_name,
                                 const std::vector<hmtx_type>* metrics);

// Assembles the file, writes it to the private temporary folder and adds it
// to the process's fonts.  Answers the number of faces added (0 on any
// failure); `file_name` is set once the file is named.
int BuildTrueTypeFont(const soft_font_type& font, std::string_view face_name, std::string& file_name,
                      const std::vector<hmtx_type>* metrics);

// A face name no other font and no stream can choose: "ZT" and 16 random
// hexadecimal digits.
std::string NewSoftFontFaceName();

// Once per process (the engine runs it at start): removes ZT*.TTF files of
// earlier runs that are at least `days` old.  The process's own font files
// are removed at exit.
void DeleteTempFonts(int days = 5);

}  // namespace tessara::softfont

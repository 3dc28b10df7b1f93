/*
 * Turns a downloaded soft font into a TrueType file: the font's "GT" segment carries a table
 * directory and its tables, and the glyph outlines arrive separately in font.glyphs.
 * ReadFontSegments picks the GT and panose data out of the segment stream. CompleteFontTables then
 * builds the head, maxp, hmtx and hhea tables the download left out, using the header and the
 * outlines. AssembleTrueTypeFont drops the tables it makes itself, adds glyf, loca, cmap, OS/2,
 * post and name, and writes a sorted, checksummed file. BuildTrueTypeFont writes that file to the
 * temporary folder under a face name from NewSoftFontFaceName and registers it as a private font.
 */
#include "engine/input/softfont/truetype_font.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "engine/shell/config.h"
#include "engine/shell/temp_files.h"
#include "platform/gdi/font_registry.h"

namespace tessara::softfont {

namespace {

// Big-endian reads answer 0 past the end, so a short or missing table reads as zeros rather than
// failing.
uint32_t be16(std::string_view s, size_t at) {
  if (at + 2 > s.size()) return 0;
  return uint32_t(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]);
}
uint32_t be32(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return 0;
  return be16(s, at) << 16 | be16(s, at + 2);
}
void put16(std::string& s, uint32_t v) {
  s.push_back(char((v >> 8) & 0xFF));
  s.push_back(char(v & 0xFF));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xFFFF);
}
// Writes past the end are dropped silently.
void set16(std::string& s, size_t at, uint32_t v) {
  if (at + 2 > s.size()) return;
  s[at] = char((v >> 8) & 0xFF);
  s[at + 1] = char(v & 0xFF);
}
void set32(std::string& s, size_t at, uint32_t v) {
  set16(s, at, v >> 16);
  set16(s, at + 2, v & 0xFFFF);
}

// Table checksum: the sum of big-endian 32-bit words, wrapping modulo 2^32, with a short last word
// padded with zeros ("\x01\x02\x03" counts as 0x01020300).
uint32_t checksum(std::string_view data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k) word = word << 8 | (i + k < data.size() ? uint8_t(data[i + k]) : 0);
    sum += word;
  }
  return sum;
}

// The largest power of two not above n, and its base-2 logarithm (the
// search fields of the table directory and of the character map).
std::pair<uint32_t, uint32_t> binary_search_fields(uint32_t n) {
  // n = 12 gives {8, 3}, and n = 0 or 1 gives {1, 0}.
  uint32_t search = 1, selector = 0;
  while (search * 2 <= n) {
    search *= 2;
    ++selector;
  }
  return {search, selector};
}

struct table {
  std::string tag;
  std::string data;
};

// Signed reading for glyph header fields such as the bounding box.
int32_t sbe16(std::string_view s, size_t at) { return int16_t(uint16_t(be16(s, at))); }

// What a font file needs to know of the downloaded outlines: their bounds,
// sizes and advances, for tables the download left out.
struct glyph_facts {
  bool any = false;  // an outline with a bounding box
  int32_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  uint32_t num_glyphs = 1;
  uint32_t max_points = 0, max_contours = 0, max_instructions = 0;
  uint32_t max_components = 0, all_points = 0, all_contours = 0;
};

// Each outline starts with a signed contour count and an xMin, yMin, xMax, yMax box. num_glyphs
// starts at 1 and grows to the highest id plus 1, whether or not the glyph has data.
glyph_facts read_glyph_facts(const std::vector<soft_glyph>& glyphs) {
  glyph_facts f;
  for (const auto& g : glyphs) {
    f.num_glyphs = std::max<uint32_t>(f.num_glyphs, uint32_t(g.id) + 1);
    const std::string_view d = g.data;
    if (d.size() < 10) continue;
    const int32_t contours = sbe16(d, 0);
    const int32_t x0 = sbe16(d, 2), y0 = sbe16(d, 4), x1 = sbe16(d, 6), y1 = sbe16(d, 8);
    // Inverted boxes, such as an all-zero one that passes but a reversed one that does not, stay
    // out of the union.
    if (x1 >= x0 && y1 >= y0) {
      if (!f.any) {
        f.x_min = x0, f.y_min = y0, f.x_max = x1, f.y_max = y1;
        f.any = true;
      } else {
        f.x_min = std::min(f.x_min, x0), f.y_min = std::min(f.y_min, y0);
        f.x_max = std::max(f.x_max, x1), f.y_max = std::max(f.y_max, y1);
      }
    }
    if (contours > 0) {
      // A simple glyph's contour end points follow the header. The last end plus one is its point
      // count, and its instruction length comes just after; with 2 contours the ends sit at 10 and
      // 12 and the length at 14.
      const size_t ends = 10 + size_t(contours) * 2;
      const uint32_t points = be16(d, ends - 2) + 1;
      f.max_points = std::max(f.max_points, points);
      f.max_contours = std::max(f.max_contours, uint32_t(contours));
      f.max_instructions = std::max(f.max_instructions, be16(d, ends));
      // Running totals are capped at 0xFFFF to fit their 16-bit maxp fields.
      f.all_points = std::min<uint32_t>(f.all_points + points, 0xFFFF);
      f.all_contours = std::min<uint32_t>(f.all_contours + uint32_t(contours), 0xFFFF);
    } else if (contours < 0) {
      // A composite: count its parts (flags, glyph, arguments, scale).
      size_t at = 10;
      uint32_t parts = 0;
      // Starts with the more-components bit (0x20) so the loop runs once. Each part is flags and
      // glyph index, then 2 or 4 bytes of arguments (bit 1), then a 2, 4 or 8 byte scale (bits 8,
      // 0x40, 0x80).
      uint32_t flags = 0x20;
      while ((flags & 0x20) && at + 4 <= d.size()) {
        flags = be16(d, at);
        at += 4 + ((flags & 1) ? 4 : 2);
        at += (flags & 8) ? 2 : (flags & 0x40) ? 4 : (flags & 0x80) ? 8 : 0;
        ++parts;
      }
      // Bit 0x100 of the last part's flags means an instruction length follows the parts.
      if ((flags & 0x100) && at + 2 <= d.size())
        f.max_instructions = std::max(f.max_instructions, be16(d, at));
      f.max_components = std::max(f.max_components, parts);
    }
  }
  return f;
}

// The advance of a glyph whose download gave none: its outline with equal
// side bearings, a quarter em for an empty one; every glyph of a fixed font
// the widest of them.
std::vector<uint32_t> built_advances(const soft_font_type& font, uint32_t num_glyphs, uint32_t units) {
  // Glyphs without a usable outline keep a quarter em: 512 at 2048 units.
  std::vector<uint32_t> advance(num_glyphs, units / 4);
  uint32_t widest = 0;
  for (const auto& g : font.glyphs) {
    if (g.id >= num_glyphs || g.data.size() < 10) continue;
    const int32_t x0 = sbe16(g.data, 2), x1 = sbe16(g.data, 6);
    // Advance = xMax + xMin, with the bearing on each side equal to xMin: x0 100 and x1 900 give
    // 1000. A negative xMin counts as 0.
    if (x1 > x0) advance[g.id] = uint32_t(std::clamp(x1 + std::max(x0, 0), 1, 0xFFFF));
    // Glyphs with data but an empty box still count toward the widest, at their quarter-em
    // default.
    widest = std::max(widest, advance[g.id]);
  }
  if (font.header.fixed_pitch && widest > 0) std::fill(advance.begin(), advance.end(), widest);
  return advance;
}


// The tables this file builds itself; downloaded ones of the same tag are
// dropped, so that the directory names each table once.
bool built_here(std::string_view tag, bool with_metrics) {
  // With caller metrics, the downloaded hhea and hmtx are also replaced.
  static const char* const own[] = {"glyf", "loca", "cmap", "OS/2", "post", "name", "gdir"};
  for (const char* t : own)
    if (tag == t) return true;
  return with_metrics && (tag == "hhea" || tag == "hmtx");
}

// Answers a copy of the first table with the tag, or an empty string, which the be16 readers then
// see as zeros.
std::string find_table(const std::vector<table>& tables, std::string_view tag) {
  for (const auto& t : tables)
    if (t.tag == tag) return t.data;
  return {};
}

// Format-4 character map of the glyphs' codes (0xFFFF left out).
std::string build_cmap(const std::vector<soft_glyph>& glyphs) {
  std::map<uint32_t, uint16_t> map;
  // Codes of 0xFFFF and above are left out; std::map keeps the codes sorted for the segment runs.
  for (const auto& g : glyphs)
    if (g.code < 0xFFFF) map.emplace(g.code, g.id);  // the first glyph of a code keeps it
  struct segment {
    uint32_t start, end;
    int32_t delta;
    bool array;
    size_t first;
  };
  std::vector<segment> segments;
  std::vector<uint16_t> ids;
  for (auto it = map.begin(); it != map.end();) {
    auto run_end = it;
    std::vector<std::pair<uint32_t, uint16_t>> run{*it};
    // Gathers a run of consecutive codes. Codes 65 to 67 with ids 3 to 5 share delta -62 and need
    // no id array; mixed ids go to glyphIdArray instead.
    for (auto next = std::next(it); next != map.end() && next->first == run_end->first + 1; ++next) {
      run_end = next;
      run.push_back(*next);
    }
    const int32_t d = int32_t(run.front().second) - int32_t(run.front().first);
    bool uniform = std::all_of(run.begin(), run.end(),
                               [&](const auto& p) { return int32_t(p.second) - int32_t(p.first) == d; });
    segment s{run.front().first, run.back().first, uniform ? d : 0, !uniform, ids.size()};
    if (!uniform)
      for (const auto& p : run) ids.push_back(p.second);
    segments.push_back(s);
    it = std::next(run_end);
  }
  // The closing segment the format requires: code 0xFFFF with delta 1 maps to glyph 0.
  segments.push_back({0xFFFF, 0xFFFF, 1, false, 0});
  const uint32_t count = uint32_t(segments.size());
  const auto [search, selector] = binary_search_fields(count);
  std::string t;
  // Two encoding records (Unicode 3 and Windows 1) share the one subtable at offset 20.
  put16(t, 0);   // version
  put16(t, 2);   // encoding records
  put16(t, 0);
  put16(t, 3);
  put32(t, 20);
  put16(t, 3);
  put16(t, 1);
  put32(t, 20);
  put16(t, 4);
  // The subtable length: 16 bytes of fixed fields and pad, 8 per segment across the four arrays,
  // and 2 per glyph id.
  put16(t, 16 + 8 * count + 2 * uint32_t(ids.size()));
  put16(t, 0);
  put16(t, count * 2);
  put16(t, search * 2);
  put16(t, selector);
  put16(t, count * 2 - search * 2);
  for (const auto& s : segments) put16(t, s.end);
  put16(t, 0);
  for (const auto& s : segments) put16(t, s.start);
  for (const auto& s : segments) put16(t, uint32_t(s.delta) & 0xFFFF);
  for (uint32_t i = 0; i < count; ++i)
    put16(t, segments[i].array ? 2 * (count - i + uint32_t(segments[i].first)) : 0);
  for (uint16_t id : ids) put16(t, id);
  return t;
}

// Maps stroke weights -6 to 6 onto weight classes, with 7 and above going to 990.
uint32_t weight_class(int32_t stroke) {
  switch (stroke) {
    case -6: return 50;
    case -5: return 100;
    case -4: return 200;
    case -3: return 300;
    case 0: return 400;
    case 1: return 500;
    case 2: return 600;
    case 3: return 700;
    case 4: return 800;
    case 5: return 900;
    case 6: return 950;
    default: return stroke >= 7 ? 990 : 10;
  }
}

// Builds an OS/2 version 2 table from the header. It reads hhea and head from the tables passed,
// so it must run after those are final.
std::string build_os2(const soft_font_type& font, const std::vector<table>& tables) {
  const soft_font_header& h = font.header;
  const std::string hhea = find_table(tables, "hhea"), head = find_table(tables, "head");
  const int32_t s = h.scale_factor;
  std::string t;
  put16(t, 2);
  put16(t, uint32_t(h.text_width));
  put16(t, weight_class(h.stroke_weight));
  put16(t, uint32_t(std::clamp(h.width_type + 5, 1, 9)));
  put16(t, 0);  // fsType: installable
  // Sub- and superscript sizes are two-thirds of the scale and the offset one third; at 2048 that
  // is 1365 and 682.
  put16(t, uint32_t(2 * s / 3));
  put16(t, uint32_t(2 * s / 3));
  put16(t, 0);
  put16(t, uint32_t(s / 3));
  put16(t, uint32_t(2 * s / 3));
  put16(t, uint32_t(2 * s / 3));
  put16(t, 0);
  put16(t, uint32_t(s / 3));  // superscripts are raised
  put16(t, uint32_t(102 * s / 2048));
  put16(t, uint32_t(530 * s / 2048));
  put16(t, 0);
  std::string panose = font.panose.substr(0, 10);
  panose.resize(10, '\0');
  t += panose;
  put32(t, 1);
  put32(t, 0);
  put32(t, 0);
  put32(t, 0);
  t += "    ";
  uint32_t selection = 0;
  // Bold and italic bits come from "Bd" and "It" in the font name.
  if (h.font_name.find("Bd") != std::string::npos) selection |= 0x20;
  if (h.font_name.find("It") != std::string::npos) selection |= 0x01;
  put16(t, selection);
  uint32_t first = 0xFFFF, last = 0;
  for (const auto& g : font.glyphs)
    if (g.code < 0xFFFF) {
      first = std::min(first, g.code);
      last = std::max(last, g.code);
    }
  // With no code below 0xFFFF, both the first and last char are 0.
  if (first > last) first = last = 0;
  put16(t, first);
  put16(t, last);
  // Typo ascender, descender and line gap copy hhea's ascender, descender and line gap.
  put16(t, be16(hhea, 4));
  put16(t, be16(hhea, 6));
  put16(t, be16(hhea, 8));
  put16(t, be16(head, 42));                   // yMax
  put16(t, uint32_t(-int16_t(be16(head, 38))));  // -yMin
  put32(t, 0);
  put32(t, 0);
  put16(t, uint32_t(h.x_height));
  put16(t, uint32_t(h.cap_height));
  put16(t, 0);
  put16(t, 32);
  put16(t, 1);
  return t;
}

// A version 3 post table carries no glyph names.
std::string build_post(const soft_font_header& h) {
  std::string t;
  put32(t, 0x00030000);
  put32(t, 0);
  put16(t, uint32_t(h.underline_position));
  put16(t, uint32_t(h.underline_thickness));
  put32(t, h.fixed_pitch ? 1 : 0);
  for (int i = 0; i < 4; ++i) put32(t, 0);
  return t;
}

std::string build_name(const soft_font_header& h, std::string_view face) {
  std::string subfamily = "Regular";
  // "BdIt" is tested first because it contains both shorter marks.
  if (h.font_name.find("BdIt") != std::string::npos) subfamily = "Bold Italic";
  else if (h.font_name.find("Bd") != std::string::npos) subfamily = "Bold";
  else if (h.font_name.find("It") != std::string::npos) subfamily = "Italic";
  // The family keeps 19 characters, which is enough for the 18-character face names from
  // NewSoftFontFaceName.
  std::string family(face.substr(0, 19));
  // The unique id names the face only: the stream's font name stays out of
  // every name another font could be looked up by.
  const std::string strings[5] = {family, subfamily, "pcl2ttf: " + family, family, "Version 1.0"};
  std::string t, storage;
  put16(t, 0);
  put16(t, 5);
  // Storage starts after the 6-byte header and 5 records of 12 bytes: offset 66.
  put16(t, 6 + 12 * 5);
  for (int i = 0; i < 5; ++i) {
    std::string utf16;
    // Each byte becomes one UTF-16BE unit, and bytes at or above 0x80 become "?".
    for (unsigned char c : strings[i]) put16(utf16, c < 0x80 ? c : '?');
    put16(t, 3);
    put16(t, 1);
    put16(t, 1033);
    put16(t, uint32_t(i + 1));
    put16(t, uint32_t(utf16.size()));
    put16(t, uint32_t(storage.size()));
    storage += utf16;
  }
  return t + storage;
}

}  // namespace

// Each segment is a 16-bit id and a 16- or 32-bit size, then its bytes. Walking stops at id
// 0xFFFF, size 0, or a header that no longer fits, and a last segment is cut to the bytes left.
void ForEachFontSegment(std::string_view segments, bool long_sizes,
                        const std::function<void(uint32_t id, std::string_view data)>& segment) {
  size_t at = 0;
  const size_t head = long_sizes ? 6 : 4;
  while (at + head <= segments.size()) {
    const uint32_t id = be16(segments, at);
    const uint32_t size = long_sizes ? be32(segments, at + 2) : be16(segments, at + 2);
    if (id == 0xFFFF || size == 0) break;
    at += head;
    const size_t n = std::min<size_t>(size, segments.size() - at);
    segment(id, segments.substr(at, n));
    at += n;
  }
}

// Directory records are 16 bytes from offset 12: tag, checksum, offset, length. The first record
// with the tag wins, and a table reaching past the data gives an empty view.
std::string_view FindFontTable(std::string_view gt, std::string_view tag) {
  const uint32_t count = be16(gt, 4);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t rec = 12 + size_t(i) * 16;
    if (rec + 16 > gt.size()) break;
    if (gt.substr(rec, 4) != tag) continue;
    const uint32_t offset = be32(gt, rec + 8), length = be32(gt, rec + 12);
    if (offset > gt.size() || length > gt.size() - offset) return {};
    return gt.substr(offset, length);
  }
  return {};
}

// Only the first "GT" segment is kept; each "PA" segment overwrites the panose. False means no
// font can be built.
bool ReadFontSegments(std::string_view segments, bool long_sizes, soft_font_type& font) {
  bool have_gt = false;
  ForEachFontSegment(segments, long_sizes, [&](uint32_t id, std::string_view data) {
    if (id == (uint32_t('G') << 8 | 'T') && !have_gt) {
      font.gt.assign(data);
      have_gt = true;
    } else if (id == (uint32_t('P') << 8 | 'A')) {
      font.panose.assign(data.substr(0, 10));
    }
  });
  return have_gt;
}

std::string CompleteFontTables(const soft_font_type& font, bool with_metrics) {
  const std::string_view gt = font.gt;
  if (gt.size() < 12) return {};
  const uint32_t count = be16(gt, 4);
  if (gt.size() < 12 + size_t(count) * 16) return {};
  std::vector<table> tables;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t rec = 12 + size_t(i) * 16;
    std::string tag(gt.substr(rec, 4));
    const uint32_t offset = be32(gt, rec + 8), length = be32(gt, rec + 12);
    // A table that lies outside the data is left out, as if never sent.
    if (offset > gt.size() || length > gt.size() - offset) continue;
    // A repeated tag keeps its first copy.
    if (std::any_of(tables.begin(), tables.end(), [&](const table& t) { return t.tag == tag; })) continue;
    tables.push_back({tag, std::string(gt.substr(offset, length))});
  }
  const auto has = [&](std::string_view tag, size_t least) {
    return std::any_of(tables.begin(), tables.end(),
                       [&](const table& t) { return t.tag == tag && t.data.size() >= least; });
  };
  const auto drop = [&](std::string_view tag) {
    tables.erase(std::remove_if(tables.begin(), tables.end(), [&](const table& t) { return t.tag == tag; }),
                 tables.end());
  };
  const glyph_facts facts = read_glyph_facts(font.glyphs);
  const soft_font_header& h = font.header;
  // A head shorter than the 54 bytes this code reads is rebuilt. That needs a scale factor from 16
  // to 16384, or the whole font fails with an empty result.
  if (!has("head", 54)) {
    // Without the design units nothing else can be read right.
    if (h.scale_factor < 16 || h.scale_factor > 16384) return {};
    drop("head");
    std::string head;
    put32(head, 0x00010000);
    put32(head, 0x00010000);
    put32(head, 0);            // checkSumAdjustment, set with the file
    put32(head, 0x5F0F3CF5);
    // Fields are in head order: version and revision 1.0, the fixed magic number, flags, units,
    // zeroed dates, then the outline box, style and hints.
    put16(head, 0x000B);       // baseline and left side bearing at 0, integer sizes
    put16(head, uint32_t(h.scale_factor));
    head.append(16, '\0');     // created, modified
    put16(head, uint32_t(facts.x_min));
    put16(head, uint32_t(facts.y_min));
    put16(head, uint32_t(facts.x_max));
    put16(head, uint32_t(facts.y_max));
    uint32_t style = 0;
    if (h.stroke_weight >= 3) style |= 1;
    if (h.font_name.find("It") != std::string::npos) style |= 2;
    put16(head, style);
    put16(head, 8);            // lowestRecPPEM
    put16(head, 2);            // fontDirectionHint
    put16(head, 0);            // indexToLocFormat, set with the file
    put16(head, 0);
    tables.push_back({"head", head});
  }
  const std::string head = find_table(tables, "head");
  uint32_t units = be16(head, 18);
  // Units under 16 read as 2048.
  if (units < 16) units = 2048;
  if (!has("maxp", 6)) {
    drop("maxp");
    // Room for the hinting programs a download may carry.
    const bool hinted = has("fpgm", 1) || has("prep", 1);
    std::string maxp;
    put32(maxp, 0x00010000);
    put16(maxp, std::min(facts.num_glyphs, 0xFFFFu));
    put16(maxp, facts.max_points);
    put16(maxp, facts.max_contours);
    put16(maxp, facts.max_components ? facts.all_points : 0);
    put16(maxp, facts.max_components ? facts.all_contours : 0);
    put16(maxp, 2);                   // maxZones
    put16(maxp, hinted ? 64 : 0);     // maxTwilightPoints
    put16(maxp, hinted ? 256 : 0);    // maxStorage
    put16(maxp, hinted ? 256 : 0);    // maxFunctionDefs
    put16(maxp, 0);                   // maxInstructionDefs
    put16(maxp, hinted ? 1024 : 0);   // maxStackElements
    put16(maxp, facts.max_instructions);
    put16(maxp, facts.max_components);
    put16(maxp, facts.max_components ? 4 : 0);
    tables.push_back({"maxp", maxp});
  }
  // A glyph sent under an id past the downloaded count would be left out
  // of the file, and a font without its glyphs is no font: the count covers
  // every glyph sent.
  for (auto& t : tables)
    if (t.tag == "maxp" && be16(t.data, 4) < facts.num_glyphs)
      set16(t.data, 4, std::min(facts.num_glyphs, 0xFFFFu));
  // Read back because the maxp count may have been raised just above.
  const uint32_t num_glyphs = be16(find_table(tables, "maxp"), 4);
  if (!with_metrics) {
    const std::string downloaded = find_table(tables, "hmtx");
    const bool have_hhea = has("hhea", 36);
    uint32_t long_metrics = have_hhea ? be16(find_table(tables, "hhea"), 34) : 0;
    // hmtx is rebuilt when none came, or when hhea's long-metric count (offset 34) is 0 or more
    // than the table holds. Every glyph then gets a long entry, and hhea's count is set to match.
    if (downloaded.empty() || (have_hhea && (long_metrics == 0 || downloaded.size() < size_t(long_metrics) * 4))) {
      // Advances from the outlines, one entry a glyph.
      drop("hmtx");
      std::string hmtx;
      const std::vector<uint32_t> advance = built_advances(font, num_glyphs, units);
      std::vector<int32_t> lsb(num_glyphs, 0);
      for (const auto& g : font.glyphs)
        if (g.id < num_glyphs && g.data.size() >= 10) lsb[g.id] = sbe16(g.data, 2);
      for (uint32_t id = 0; id < num_glyphs; ++id) {
        put16(hmtx, advance[id]);
        put16(hmtx, uint32_t(lsb[id]));
      }
      tables.push_back({"hmtx", hmtx});
      long_metrics = num_glyphs;
      if (have_hhea)
        for (auto& t : tables)
          if (t.tag == "hhea") set16(t.data, 34, long_metrics);
    } else if (!have_hhea) {
      // Entries of advance and bearing, then bearings alone.
      const size_t bytes = downloaded.size();
      // Solves 4L + 2(n - L) = bytes for the long entries L. For n = 100 and 240 bytes, L = 20;
      // tables shorter than 2n bytes count whole 4-byte entries only.
      long_metrics = bytes >= size_t(num_glyphs) * 4 ? num_glyphs
                     : bytes >= size_t(num_glyphs) * 2 ? uint32_t((bytes - size_t(num_glyphs) * 2) / 2)
                                                       : uint32_t(bytes / 4);
      long_metrics = std::max<uint32_t>(long_metrics, 1);
    }
    if (!have_hhea) {
      drop("hhea");
      const std::string hmtx = find_table(tables, "hmtx");
      uint32_t widest = 0;
      for (uint32_t i = 0; i < long_metrics && i * 4 + 2 <= hmtx.size(); ++i)
        widest = std::max(widest, be16(hmtx, i * 4));
      // With no outline box, the ascender and descender default to 4/5 and -1/5 em: 1638 and -409
      // at 2048 units.
      const int32_t ascender = facts.any ? std::max(facts.y_max, 0) : int32_t(units * 4 / 5);
      const int32_t descender = facts.any ? std::min(facts.y_min, 0) : -int32_t(units / 5);
      std::string hhea;
      put32(hhea, 0x00010000);
      put16(hhea, uint32_t(ascender));
      put16(hhea, uint32_t(descender));
      put16(hhea, 0);          // line gap
      // advanceWidthMax is the widest among the long entries only.
      put16(hhea, widest);
      put16(hhea, uint32_t(facts.x_min));
      put16(hhea, 0);
      put16(hhea, uint32_t(facts.x_max));
      put16(hhea, 1);          // caret upright
      put16(hhea, 0);
      hhea.append(10, '\0');
      put16(hhea, 0);
      put16(hhea, long_metrics);
      tables.push_back({"hhea", hhea});
    }
  }
  // Back into a directory, in the order the tables came.
  std::string out(gt.substr(0, 12));
  // Keeps the downloaded 12-byte header with only the count rewritten. Offsets start after the new
  // directory, and each table is padded to 4 bytes.
  set16(out, 4, uint32_t(tables.size()));
  size_t offset = 12 + tables.size() * 16;
  std::string body;
  for (const auto& t : tables) {
    out += t.tag;
    put32(out, checksum(t.data));
    put32(out, uint32_t(offset + body.size()));
    put32(out, uint32_t(t.data.size()));
    body += t.data;
    body.append((4 - t.data.size() % 4) % 4, '\0');
  }
  return out + body;
}

std::string AssembleTrueTypeFont(const soft_font_type& font, std::string_view face_name,
                                 const std::vector<hmtx_type>* metrics) {
  // An empty metrics vector counts as none.
  const bool with_metrics = metrics && !metrics->empty();
  const std::string completed = CompleteFontTables(font, with_metrics);
  const std::string_view gt = completed;
  if (gt.size() < 12) return {};
  std::vector<table> tables;
  const uint32_t count = be16(gt, 4);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t rec = 12 + size_t(i) * 16;
    if (rec + 16 > gt.size()) return {};
    std::string tag(gt.substr(rec, 4));
    const uint32_t offset = be32(gt, rec + 8), length = be32(gt, rec + 12);
    if (offset > gt.size() || length > gt.size() - offset) return {};
    // Tables this function builds itself are dropped here, so a downloaded copy never appears
    // twice.
    if (built_here(tag, with_metrics)) continue;
    if (std::any_of(tables.begin(), tables.end(), [&](const table& t) { return t.tag == tag; })) continue;
    tables.push_back({tag, std::string(gt.substr(offset, length))});
  }
  std::string head = find_table(tables, "head"), maxp = find_table(tables, "maxp");
  if (head.size() < 54 || maxp.size() < 6) return {};
  const uint32_t num_glyphs = be16(maxp, 4);
  if (with_metrics) {
    // One entry for every glyph of the font; glyphs never sent have none.
    std::vector<hmtx_type> all(*metrics);
    all.resize(num_glyphs);
    std::string hhea;
    put32(hhea, 0x00010000);
    // These hhea values are fixed and are not read from the font.
    put16(hhea, 1854);
    put16(hhea, uint32_t(-434));
    put16(hhea, 67);
    put16(hhea, 4096);
    put16(hhea, uint32_t(-1164));
    put16(hhea, uint32_t(-474));
    put16(hhea, 4096);
    put16(hhea, 1);
    put16(hhea, 0);
    hhea.append(10, '\0');
    put16(hhea, 0);
    put16(hhea, num_glyphs);
    std::string hmtx;
    for (const hmtx_type& m : all) {
      put16(hmtx, m.advance);
      put16(hmtx, uint16_t(m.left_side_bearing));
    }
    tables.push_back({"hhea", hhea});
    tables.push_back({"hmtx", hmtx});
  }

  // Glyph outlines in glyph order; loca grows to long offsets when the
  // short form cannot reach the end.
  std::vector<const soft_glyph*> by_id(num_glyphs, nullptr);
  for (const auto& g : font.glyphs)
    if (g.id < num_glyphs) by_id[g.id] = &g;  // a glyph sent again replaces the earlier one
  std::string glyf;
  std::vector<uint32_t> offsets;
  offsets.reserve(size_t(num_glyphs) + 1);
  for (uint32_t id = 0; id < num_glyphs; ++id) {
    offsets.push_back(uint32_t(glyf.size()));
    if (const soft_glyph* g = by_id[id]) {
      glyf += g->data;
      // Even lengths keep short loca exact, since short entries store offset / 2.
      if (glyf.size() % 2) glyf.push_back('\0');
    }
  }
  offsets.push_back(uint32_t(glyf.size()));
  // Short offsets reach at most 0xFFFF * 2 = 0x1FFFE bytes. Longer glyph data, or a head already
  // asking for long offsets, gives 32-bit entries.
  bool long_loca = be16(head, 50) != 0 || glyf.size() > 0x1FFFE;
  set16(head, 50, long_loca ? 1 : 0);
  std::string loca;
  for (uint32_t o : offsets) long_loca ? put32(loca, o) : put16(loca, o / 2);
  for (auto& t : tables)
    if (t.tag == "head") t.data = head;
  tables.push_back({"glyf", glyf});
  tables.push_back({"loca", loca});
  tables.push_back({"cmap", build_cmap(font.glyphs)});
  tables.push_back({"OS/2", build_os2(font, tables)});
  tables.push_back({"post", build_post(font.header)});
  tables.push_back({"name", build_name(font.header, face_name)});
  // The directory is kept in ascending byte order of tags, so "OS/2" sorts before "cmap".
  std::sort(tables.begin(), tables.end(), [](const table& a, const table& b) { return a.tag < b.tag; });

  const uint32_t n = uint32_t(tables.size());
  // For 14 tables: searchRange 128, entrySelector 3, rangeShift 96.
  const auto [search, selector] = binary_search_fields(n);
  std::string file;
  put32(file, be32(gt, 0) ? be32(gt, 0) : 0x00010000);
  put16(file, n);
  put16(file, search * 16);
  put16(file, selector);
  put16(file, n * 16 - search * 16);
  size_t offset = 12 + size_t(n) * 16;
  size_t head_at = 0;
  for (auto& t : tables) {
    if (t.tag == "head") {
      // checkSumAdjustment is zeroed before head's own checksum and the whole-file sum are taken.
      set32(t.data, 8, 0);
      head_at = offset;
    }
    file += t.tag;
    put32(file, checksum(t.data));
    put32(file, uint32_t(offset));
    put32(file, uint32_t(t.data.size()));
    // Rounds up to the 4-byte padding the body loop below adds.
    offset += (t.data.size() + 3) & ~size_t(3);
  }
  for (const auto& t : tables) {
    file += t.data;
    file.append((4 - t.data.size() % 4) % 4, '\0');
  }
  // The TrueType rule: the adjustment is 0xB1B0AFBA minus the checksum of the whole file.
  set32(file, head_at + 8, 0xB1B0AFBAu - checksum(file));
  return file;
}

std::string NewSoftFontFaceName() {
  uint8_t bytes[8] = {};
  // A failed or short random read falls back to mixing the process id, the time and a counter. The
  // name is then "ZT" plus 16 upper-case hex digits.
  if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
    static uint64_t counter = 0;
    const uint64_t v = (uint64_t(getpid()) << 32) ^ uint64_t(std::time(nullptr)) ^ ++counter;
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(v >> (8 * i));
  }
  static const char hex[] = "0123456789ABCDEF";
  std::string name = "ZT";
  for (uint8_t b : bytes) {
    name.push_back(hex[b >> 4]);
    name.push_back(hex[b & 15]);
  }
  return name;
}

int BuildTrueTypeFont(const soft_font_type& font, std::string_view face_name, std::string& file_name,
                      const std::vector<hmtx_type>* metrics) {
  static std::once_flag cleanup_once;
  // Old temporary fonts are swept once, on the first build in the process.
  std::call_once(cleanup_once, [] { DeleteTempFonts(); });
  file_name.clear();
  const std::string data = AssembleTrueTypeFont(font, face_name, metrics);
  if (data.empty() || shell::TempFolder.empty()) return 0;
  // The face name is ours, never the stream's: it names the file too.
  std::string face(face_name);
  // The allowed characters rule out "/" and ".", so the file stays inside the temporary folder.
  if (face.empty() || face.find_first_not_of("ZT0123456789ABCDEF") != std::string::npos) return 0;
  // file_name is set before the open, so it may hold a path even when 0 comes back.
  file_name = shell::TempFolder + face + ".TTF";
  // O_EXCL and O_NOFOLLOW make the open fail on an existing file or a symbolic link, rather than
  // writing through it.
  const int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w <= 0) break;
    done += size_t(w);
  }
  // A short write or a failed close removes the partial file and answers 0.
  const bool written = ::close(fd) == 0 && done == data.size();
  if (!written) {
    ::unlink(file_name.c_str());
    return 0;
  }
  // The file only, at exit: the font registry may already be gone then.
  shell::RemoveAtExit(file_name);
  // The answer is the registry's own result.
  return gdi::add_private_font(file_name);
}

void DeleteTempFonts(int days) {
  static std::once_flag old_once;
  // The once flag covers every call in the process, so a later call with other days does nothing.
  std::call_once(old_once, [days] {
    if (shell::TempFolder.empty()) return;
    DIR* dir = ::opendir(shell::TempFolder.c_str());
    if (!dir) return;
    const time_t limit = std::time(nullptr) - time_t(days) * 86400;
    while (const dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      // Only "ZT*.TTF" names are candidates.
      if (name.size() < 6 || name.substr(0, 2) != "ZT" || name.substr(name.size() - 4) != ".TTF") continue;
      const std::string path = shell::TempFolder + std::string(name);
      struct stat st {};
      // lstat skips links, and only regular files owned by this user are removed.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
      // Files modified within the last days * 86400 seconds are kept.
      if (st.st_mtime > limit) continue;
      // The sweep stops at the first removal that fails.
      if (::unlink(path.c_str()) != 0) break;
    }
    ::closedir(dir);
  });
}

}  // namespace tessara::softfont

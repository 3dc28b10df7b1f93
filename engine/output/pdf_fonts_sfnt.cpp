/*
 * Reads a TrueType face through a pdf_font_source and writes trimmed copies of it for embedding.
 * parse_sfnt turns the head, hhea, hmtx, maxp, cmap, OS/2, post, name, glyf and loca tables into
 * an sfnt_face. The face keeps sorted code-to-glyph runs and run-length advances, which glyph_for,
 * char_glyph and advance_of search. build_subset_sfnt closes a glyph set over composite components
 * and renumbers it in ascending order. It then rewrites glyf, loca, hmtx, cmap and post, patches
 * the counts in head, hhea and maxp, and assemble lays the tables out with their directory and
 * checksums. Both read tables through source_tables, whose views stay valid only while that reader
 * lives.
 */
#include "engine/output/pdf_fonts_sfnt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <span>

#include "platform/gdi/font.h"
#include "platform/gdi/sfnt_cmap.h"

namespace tessara::output {

namespace {

using gdi::be_reader;

// The tables a PDF consumer reads from an embedded TrueType font, in tag order.
constexpr std::array<std::uint32_t, 13> k_embedded_tables = {
    sfnt_tag("OS/2"), sfnt_tag("cmap"), sfnt_tag("cvt "), sfnt_tag("fpgm"), sfnt_tag("glyf"),
    sfnt_tag("head"), sfnt_tag("hhea"), sfnt_tag("hmtx"), sfnt_tag("loca"), sfnt_tag("maxp"),
    sfnt_tag("name"), sfnt_tag("post"), sfnt_tag("prep")};

// Big-endian 32-bit words summed modulo 2^32, a short last word padded with zero bytes: the bytes
// 00 01 02 count as 0x00010200.
std::uint32_t table_checksum(std::span<const std::uint8_t> d) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < d.size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4; ++k) word = (word << 8) | (i + k < d.size() ? d[i + k] : 0);
    sum += word;
  }
  return sum;
}

// Big-endian; only the low 16 bits of v are written.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

// The Unicode map (full repertoire first), else the symbol map.
void read_cmap(std::span<const std::uint8_t> t, sfnt_face& f) {
  // The first subtable, in the order cmap_subtables gives, whose codes can all be read wins. Later
  // ones are ignored. With none readable, f.cmap stays empty and f.symbol keeps its value.
  for (const gdi::CmapSubtable& sub : gdi::cmap_subtables(t)) {
    bool ordered = true;
    std::vector<sfnt_face::cmap_run> runs;
    // Extends the last run when both the code and the glyph follow on. After {0x41..0x41 -> 3},
    // adding (0x42, 4) gives {0x41..0x42 -> 3}, while (0x42, 9) starts a new run. A code at or
    // below the last run's end only marks the subtable unordered.
    auto add = [&](char32_t c, std::uint16_t g) {
      if (!runs.empty()) {
        sfnt_face::cmap_run& r = runs.back();
        if (c <= r.last) {
          ordered = false;
          return;
        }
        if (c == r.last + 1 && g == std::uint32_t(r.glyph) + (c - r.first)) {
          r.last = c;
          return;
        }
      }
      runs.push_back({c, c, g});
    };
    // Subtables list their codes in order as a rule; one that does not is
    // read again and sorted, a code mapped twice keeping its lower glyph.
    if (!gdi::for_each_cmap_code(t, sub.offset, add)) continue;
    if (!ordered) {
      std::vector<std::pair<char32_t, std::uint16_t>> map;
      // Sorting pairs by code and then glyph puts a duplicate code's lower glyph first. The test
      // below skips the later copies, so add sees strictly rising codes.
      gdi::for_each_cmap_code(t, sub.offset, [&](char32_t c, std::uint16_t g) { map.emplace_back(c, g); });
      std::sort(map.begin(), map.end());
      runs.clear();
      char32_t last = 0;
      for (const auto& [c, g] : map) {
        if (!runs.empty() && c == last) continue;
        last = c;
        add(c, g);
      }
    }
    runs.shrink_to_fit();
    f.cmap = std::move(runs);
    f.symbol = sub.symbol;
    return;
  }
}

// Name record 6: Macintosh records as bytes, Windows ones from UTF-16; the
// last one wins.
std::string read_postscript_name(std::span<const std::uint8_t> t) {
  // Records are 12 bytes from offset 6, with platform at +0, name id at +6, length at +8 and
  // offset at +10. String offsets count from the storage offset read at 4. An unreadable record
  // ends the loop, and "" results when no record 6 is usable.
  be_reader r(t);
  const std::uint16_t count = r.u16(2), strings = r.u16(4);
  std::string name;
  for (std::uint16_t i = 0; i < count && r.ok; ++i) {
    const std::size_t rec = 6 + 12 * std::size_t(i);
    const std::uint16_t pid = r.u16(rec), id = r.u16(rec + 6);
    const std::uint16_t len = r.u16(rec + 8), off = r.u16(rec + 10);
    if (!r.ok || id != 6) continue;
    const std::size_t at = std::size_t(strings) + off;
    // Written as a subtraction so that at + len can't overflow before the bounds test.
    if (at > t.size() || t.size() - at < len) continue;
    std::string s;
    if (pid == 1) {
      s.assign(reinterpret_cast<const char*>(t.data() + at), len);
    } else if (pid == 3 || pid == 0) {
      // Each UTF-16 unit outside ASCII becomes '?', surrogate halves included; an odd last byte is
      // ignored.
      for (std::size_t k = 0; k + 1 < len; k += 2) {
        const unsigned c = (unsigned(t[at + k]) << 8) | t[at + k + 1];
        s.push_back(c < 0x80 ? char(c) : '?');
      }
    } else {
      continue;
    }
    name = std::move(s);
  }
  std::erase(name, ' ');
  return name;
}

// Byte range of one glyph in 'glyf'; false when loca doesn't give one.
bool glyph_range(be_reader& loca, bool long_loca, std::uint32_t glyph, std::size_t glyf_size,
                 std::size_t& start, std::size_t& end) {
  // Glyph n spans entry n to entry n+1. Short entries hold half the offset and are doubled. The
  // range is refused if any read failed, runs backward or passes the end of glyf.
  if (long_loca) {
    start = loca.u32(4 * std::size_t(glyph));
    end = loca.u32(4 * std::size_t(glyph) + 4);
  } else {
    start = 2 * std::size_t(loca.u16(2 * std::size_t(glyph)));
    end = 2 * std::size_t(loca.u16(2 * std::size_t(glyph) + 2));
  }
  return loca.ok && start <= end && end <= glyf_size;
}

// Top of one glyph's box from 'glyf', -1 when it can't be read.
std::int32_t glyph_top(std::span<const std::uint8_t> glyf, std::span<const std::uint8_t> loca,
                       bool long_loca, std::uint16_t glyph) {
  // Glyph 0 means the character is missing. An empty glyph such as a space has no box, so it gives
  // -1 too.
  if (glyph == 0) return -1;
  be_reader l(loca);
  std::size_t start, end;
  if (!glyph_range(l, long_loca, glyph, glyf.size(), start, end) || end == start) return -1;
  be_reader g(glyf);
  // yMax sits 8 bytes into the glyph header, after the contour count, xMin, yMin and xMax.
  const std::int16_t y_max = g.s16(start + 8);
  return g.ok ? y_max : -1;
}

// The tables of a source, read where it holds them; only those it holds no
// view of are copied, and kept as long as this reader.
class source_tables {
 public:
  // Copies live in a deque, whose growth at the back leaves earlier elements in place, so spans
  // handed out before stay valid.
  explicit source_tables(const pdf_font_source& src) : src_(src) {}
  std::span<const std::uint8_t> operator()(std::uint32_t tag) {
    if (const auto view = src_.table_view(tag); !view.empty()) return view;
    return copies_.emplace_back(src_.table(tag));
  }

 private:
  const pdf_font_source& src_;
  std::deque<std::vector<std::uint8_t>> copies_;
};

}  // namespace

std::uint16_t sfnt_face::glyph_for(char32_t ch) const {
  // Finds the last run whose first code is at most ch, which needs cmap sorted and
  // non-overlapping, as read_cmap builds it. With run {0x20..0x7E -> 3}, 'A' (0x41) maps to 3 +
  // 0x21 = 36; codes past a run's end give 0.
  auto it = std::upper_bound(cmap.begin(), cmap.end(), ch, [](char32_t c, const cmap_run& r) { return c < r.first; });
  if (it == cmap.begin()) return 0;
  --it;
  return ch <= it->last ? std::uint16_t(it->glyph + (ch - it->first)) : 0;
}

std::uint16_t sfnt_face::char_glyph(char32_t ch) const {
  std::uint16_t g = glyph_for(ch);
  // Symbol faces list their single-byte codes shifted up by 0xF000, so 0x41 is looked up again as
  // 0xF041 when it is not found as itself.
  if (g == 0 && symbol && ch < 0x100) g = glyph_for(char32_t(0xF000 | ch));
  return g;
}

std::int32_t sfnt_face::advance_of(std::uint16_t glyph) const {
  if (advances.empty()) return 0;
  // Glyphs at or past long_metrics share the last long entry's advance: with 100 entries, glyph
  // 250 reads as 99. The search needs the first run to start at glyph 0, which parse_sfnt's loop
  // gives.
  const std::uint32_t g = std::min<std::uint32_t>(glyph, long_metrics - 1);
  auto it = std::upper_bound(advances.begin(), advances.end(), g,
                             [](std::uint32_t x, const advance_run& r) { return x < r.first; });
  return std::prev(it)->advance;
}

std::int32_t sfnt_face::scale(std::int32_t v, double em) const {
  // Font units to an em of em: 1229 units in a 2048-unit em at em 1000 give lround(600.1) = 600.
  return std::int32_t(std::lround(double(v) * em / units_per_em));
}

double sfnt_face::em_for_height(std::int32_t height) const {
  return gdi::em_for_height(height, win_ascent, win_descent, units_per_em);
}

// A character the face lacks measures as glyph 0's advance.
std::int32_t sfnt_face::width_1000(char32_t ch) const {
  return scale(advance_of(glyph_for(ch)), 1000);
}

// Returns nullopt when any of head, hhea, hmtx, maxp or cmap is missing, the em lies outside
// 16..16384, hhea can't be read, hmtx holds no entry, or no vertical cell can be found.
std::optional<sfnt_face> parse_sfnt(const pdf_font_source& src) {
  sfnt_face f;
  source_tables table(src);
  const auto head = table(sfnt_tag("head"));
  const auto hhea = table(sfnt_tag("hhea"));
  const auto hmtx = table(sfnt_tag("hmtx"));
  const auto maxp = table(sfnt_tag("maxp"));
  const auto cmap = table(sfnt_tag("cmap"));
  if (head.empty() || hhea.empty() || hmtx.empty() || maxp.empty() || cmap.empty()) return std::nullopt;

  be_reader h(head);
  f.units_per_em = h.u16(18);
  f.x_min = h.s16(36);
  f.y_min = h.s16(38);
  f.x_max = h.s16(40);
  f.y_max = h.s16(42);
  // The index-to-location format at byte 50; 1 selects 4-byte loca entries.
  const bool long_loca = h.s16(50) == 1;
  if (!h.ok || f.units_per_em < 16 || f.units_per_em > 16384) return std::nullopt;

  be_reader hh(hhea);
  f.hhea_ascent = hh.s16(4);
  f.hhea_descent = hh.s16(6);
  f.hhea_line_gap = hh.s16(8);
  f.advance_max = hh.u16(10);
  const std::uint16_t metrics = hh.u16(34);
  if (!hh.ok) return std::nullopt;

  be_reader mp(maxp);
  f.num_glyphs = mp.u16(4);

  be_reader mx(hmtx);
  // Limited to the entries hmtx really holds, 4 bytes each: a count of 300 over an 800-byte hmtx
  // gives 200.
  const std::size_t n = std::min<std::size_t>(metrics, hmtx.size() / 4);
  if (n == 0) return std::nullopt;
  f.long_metrics = std::uint32_t(n);
  long advance_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t a = mx.u16(4 * i);
    advance_sum += a;
    // Only changes of advance start a run, so a monospaced face stores a single run.
    if (f.advances.empty() || f.advances.back().advance != a) f.advances.push_back({std::uint16_t(i), a});
  }
  f.advances.shrink_to_fit();

  read_cmap(cmap, f);

  // Without an OS/2 table the Windows cell falls back to the Macintosh one.
  f.win_ascent = f.hhea_ascent;
  // The hhea descent is negative, so it is negated to the positive depth that the OS/2 descent
  // holds.
  f.win_descent = -f.hhea_descent;
  const auto os2 = table(sfnt_tag("OS/2"));
  if (!os2.empty()) {
    be_reader o(os2);
    const std::uint16_t version = o.u16(0);
    const std::int16_t avg = o.s16(2);
    const std::uint16_t weight = o.u16(4);
    const std::uint16_t fs_type = o.u16(8);
    const std::uint16_t win_asc = o.u16(74), win_desc = o.u16(76);
    // The OS/2 fields are taken together, and only when every read up to the descent succeeded.
    if (o.ok) {
      f.avg_char_width = avg;
      f.weight = weight;
      f.fs_type = fs_type;
      f.win_ascent = win_asc;
      f.win_descent = win_desc;
    }
    // The x and cap heights exist from version 2 on; otherwise they keep their defaults.
    if (version >= 2) {
      const std::int16_t xh = o.s16(86), ch = o.s16(88);
      if (o.ok) {
        f.x_height = xh;
        f.cap_height = ch;
      }
    }
  }
  // A cell with no height falls back to the head bounding box.
  if (f.win_ascent + f.win_descent <= 0) {
    f.win_ascent = f.y_max;
    f.win_descent = -f.y_min;
  }
  if (f.win_ascent + f.win_descent <= 0) return std::nullopt;
  // Without a positive OS/2 average, the mean of the long advances stands in: advances 500, 600
  // and 700 give 600.
  if (f.avg_char_width <= 0) {
    f.avg_char_width = std::int32_t(advance_sum / long(n));
  }

  const auto post = table(sfnt_tag("post"));
  if (!post.empty()) {
    be_reader p(post);
    // Stored as 16.16 fixed point: -819200 / 65536 = -12.5 degrees.
    const std::int32_t angle = std::int32_t(p.u32(4));
    const std::uint32_t fixed = p.u32(12);
    if (p.ok) {
      f.italic_angle = angle / 65536.0;
      f.fixed_pitch = fixed != 0;
    }
  }
  f.postscript_name = read_postscript_name(table(sfnt_tag("name")));

  const auto glyf = table(sfnt_tag("glyf"));
  const auto loca = table(sfnt_tag("loca"));
  f.has_outlines = !glyf.empty() && !loca.empty();
  if (f.has_outlines) {
    // The drawn heights of "A" and "x" are what a viewer needs; OS/2 values
    // stay where a glyph can't be read.
    const std::int32_t cap = glyph_top(glyf, loca, long_loca, f.glyph_for(U'A'));
    const std::int32_t xh = glyph_top(glyf, loca, long_loca, f.glyph_for(U'x'));
    if (cap >= 0) f.cap_height = cap;
    if (xh >= 0) f.x_height = xh;
  }
  return f;
}

namespace {

// The tables of the font file being made, each a view of the source's
// table or of one made for the subset.
using table_list = std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>>;

// The search fields before a sorted array of `count` entries of `size`
// bytes: searchRange, entrySelector and rangeShift.
void put_search_fields(std::vector<std::uint8_t>& out, std::uint16_t count, unsigned size) {
  // With count 13 and size 16, selector is 3 (8 <= 13 < 16), searchRange 16 << 3 = 128 and
  // rangeShift 13 * 16 - 128 = 80.
  std::uint16_t selector = 0;
  while ((2u << selector) <= count) ++selector;
  const std::uint16_t range = std::uint16_t(size << selector);
  put16(out, range);
  put16(out, selector);
  put16(out, std::uint16_t(count * size - range));
}

// The font file: offset table, directory with checksums, tables on 4-byte
// boundaries, and the whole-font checksum adjustment in 'head' (whose own
// adjustment field must be 0 in the table given).
std::vector<std::uint8_t> assemble(const table_list& tables) {
  // Tables are laid out in the order given, which is also the directory order. Offsets are known
  // before any data is written: 13 tables put the first one at 12 + 16 * 13 = 220.
  const std::uint16_t num = std::uint16_t(tables.size());
  std::vector<std::uint8_t> out;
  put32(out, 0x00010000);
  put16(out, num);
  put_search_fields(out, num, 16);
  std::size_t offset = 12 + 16 * std::size_t(num);
  std::size_t head_at = 0;
  std::size_t size = offset;
  // Each table is padded to a multiple of 4 bytes, so the final size is known and reserved at
  // once.
  for (const auto& t : tables) size += (t.second.size() + 3) & ~std::size_t(3);
  out.reserve(size);
  for (const auto& [tag, data] : tables) {
    put32(out, tag);
    put32(out, table_checksum(data));
    put32(out, std::uint32_t(offset));
    put32(out, std::uint32_t(data.size()));
    if (tag == sfnt_tag("head")) head_at = offset;
    offset += (data.size() + 3) & ~std::size_t(3);
  }
  for (const auto& t : tables) {
    out.insert(out.end(), t.second.begin(), t.second.end());
    out.resize((out.size() + 3) & ~std::size_t(3), 0);
  }
  if (head_at + 12 <= out.size()) {
    // The sum covers the whole file, including head's adjustment field, which build_subset_sfnt
    // zeroes for that reason. The result is written big-endian at byte 8 of head.
    const std::uint32_t adjust = 0xB1B0AFBAu - table_checksum(out);
    for (int k = 0; k < 4; ++k) out[head_at + 8 + k] = std::uint8_t(adjust >> (24 - 8 * k));
  }
  return out;
}


}  // namespace

namespace {

// The components a composite glyph is built from: the byte offsets (from the
// glyph's start) of their glyph numbers.
std::vector<std::size_t> component_offsets(be_reader& g, std::size_t start, std::size_t end) {
  // Offsets are relative to the glyph's start, pointing at each component's glyph number, 2 bytes
  // after its flags. A glyph shorter than its 10-byte header, or with a non-negative contour
  // count, has no components.
  std::vector<std::size_t> at;
  if (end - start < 10 || g.s16(start) >= 0) return at;  // empty or simple
  std::size_t p = start + 10;
  for (int guard = 0; guard < 256 && p + 4 <= end; ++guard) {
    const std::uint16_t flags = g.u16(p);
    if (!g.ok) break;
    at.push_back(p + 2 - start);
    // Flag 0x0001 makes the two arguments 2 bytes each instead of 1. Flags 0x0008, 0x0040 or
    // 0x0080 add 2, 4 or 8 bytes of transform. Without 0x0020 the list ends, and at most 256
    // components are read.
    p += 4 + ((flags & 0x0001) ? 4 : 2);
    if (flags & 0x0008) p += 2;
    else if (flags & 0x0040) p += 4;
    else if (flags & 0x0080) p += 8;
    if (!(flags & 0x0020)) break;
  }
  // Clears the reader's failure flag, so a read that failed here doesn't fail the caller's later
  // reads through the same reader.
  g.ok = true;
  return at;
}

// A format 4 subtable over basic-plane codes (ascending).
std::vector<std::uint8_t> cmap_format4(const std::vector<std::pair<char32_t, std::uint16_t>>& map) {
  // Groups consecutive codes with the same glyph-minus-code delta. (0x41,3), (0x42,4) and (0x44,5)
  // give {0x41..0x42, -62} and {0x44, -63}, before the closing 0xFFFF segment that the format
  // needs. Codes from 0xFFFF up are left out.
  struct segment {
    std::uint16_t start, end;
    std::int32_t delta;
  };
  std::vector<segment> segs;
  for (const auto& [c, g] : map) {
    if (c >= 0xFFFF) break;
    const std::int32_t delta = std::int32_t(g) - std::int32_t(c);
    if (!segs.empty() && char32_t(segs.back().end) + 1 == c && segs.back().delta == delta) segs.back().end = std::uint16_t(c);
    else segs.push_back({std::uint16_t(c), std::uint16_t(c), delta});
  }
  segs.push_back({0xFFFF, 0xFFFF, 1});
  const std::uint16_t n = std::uint16_t(segs.size());
  std::vector<std::uint8_t> t;
  put16(t, 4);
  // A 14-byte header, four arrays of 2n bytes and the 2-byte pad give 16 + 8n.
  put16(t, 16 + 8 * n);
  put16(t, 0);
  put16(t, 2 * n);
  put_search_fields(t, n, 2);
  for (const auto& s : segs) put16(t, s.end);
  put16(t, 0);
  for (const auto& s : segs) put16(t, s.start);
  // Negative deltas wrap to 16 bits, since glyph = code + delta is taken modulo 65536.
  for (const auto& s : segs) put16(t, std::uint16_t(s.delta));
  // Every idRangeOffset is 0, so glyphs come from the delta alone.
  for (std::size_t i = 0; i < segs.size(); ++i) put16(t, 0);
  return t;
}

// A format 12 subtable over all codes (ascending).
std::vector<std::uint8_t> cmap_format12(const std::vector<std::pair<char32_t, std::uint16_t>>& map) {
  // Each group covers codes that rise with their glyphs, as 12 bytes: first code, last code and
  // first glyph.
  std::vector<std::uint8_t> groups;
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < map.size();) {
    std::size_t k = i + 1;
    while (k < map.size() && map[k].first == map[k - 1].first + 1 && map[k].second == map[k - 1].second + 1) ++k;
    put32(groups, map[i].first);
    put32(groups, map[k - 1].first);
    put32(groups, map[i].second);
    ++count;
    i = k;
  }
  std::vector<std::uint8_t> t;
  put16(t, 12);
  put16(t, 0);
  // A 16-byte header followed by the groups.
  put32(t, std::uint32_t(16 + groups.size()));
  put32(t, 0);
  put32(t, count);
  t.insert(t.end(), groups.begin(), groups.end());
  return t;
}

// The subset's character map: (3,1) or, for a symbol face, (3,0) over the
// basic plane, and (3,10) beside it when a code lies above.
std::vector<std::uint8_t> subset_cmap(const std::vector<std::pair<char32_t, std::uint16_t>>& map, bool symbol) {
  // Record offsets count from the table's start, after the 4-byte header and 8 bytes per record.
  // Symbol faces never get a format 12 subtable, and a map that stays below 0x10000 gets none
  // either.
  std::vector<std::vector<std::uint8_t>> subtables = {cmap_format4(map)};
  std::vector<std::uint16_t> encodings = {std::uint16_t(symbol ? 0 : 1)};
  if (!symbol && !map.empty() && map.back().first > 0xFFFF) {
    subtables.push_back(cmap_format12(map));
    encodings.push_back(10);
  }
  std::vector<std::uint8_t> t;
  put16(t, 0);
  put16(t, std::uint16_t(subtables.size()));
  std::uint32_t offset = 4 + 8 * std::uint32_t(subtables.size());
  for (std::size_t i = 0; i < subtables.size(); ++i) {
    put16(t, 3);
    put16(t, encodings[i]);
    put32(t, offset);
    offset += std::uint32_t(subtables[i].size());
  }
  for (const auto& s : subtables) t.insert(t.end(), s.begin(), s.end());
  return t;
}

}  // namespace

// The new number is the glyph's position in the sorted list. Absent glyphs give 0, as old glyph 0
// does.
std::uint16_t sfnt_subset::new_glyph(std::uint16_t old) const {
  auto it = std::lower_bound(glyphs.begin(), glyphs.end(), old);
  return it != glyphs.end() && *it == old ? std::uint16_t(it - glyphs.begin()) : 0;
}

// On a missing or short table, or a zero glyph or metric count, returns an sfnt_subset with no
// file and no glyphs.
sfnt_subset build_subset_sfnt(const pdf_font_source& src, const std::set<std::uint16_t>& glyphs,
                              const std::vector<std::pair<char32_t, std::uint16_t>>& char_map, bool symbol) {
  sfnt_subset out;
  // Read in place: only the tables the subset rewrites are made anew, so a
  // large face's outlines are never copied whole.
  source_tables table(src);
  const auto glyf = table(sfnt_tag("glyf"));
  const auto loca = table(sfnt_tag("loca"));
  const auto hmtx = table(sfnt_tag("hmtx"));
  const auto head_in = table(sfnt_tag("head"));
  const auto hhea_in = table(sfnt_tag("hhea"));
  const auto maxp_in = table(sfnt_tag("maxp"));
  // The minimum sizes cover the bytes patched below: head through 51, hhea through 35, maxp
  // through 5.
  if (glyf.empty() || loca.empty() || hmtx.empty() || head_in.size() < 54 || hhea_in.size() < 36 ||
      maxp_in.size() < 6)
    return out;
  // Copied, because these three get patched; every other table is passed as a view.
  std::vector<std::uint8_t> head(head_in.begin(), head_in.end()), hhea(hhea_in.begin(), hhea_in.end()),
      maxp(maxp_in.begin(), maxp_in.end());
  be_reader h(head), hh(hhea), mp(maxp);
  const bool long_loca = h.s16(50) == 1;
  const std::uint32_t count = mp.u16(4);
  const std::uint32_t metrics = hh.u16(34);
  if (count == 0 || metrics == 0) return out;

  // Glyph 0 always, then the components of composite glyphs.
  std::set<std::uint16_t> keep;
  // Glyph 0 is kept so that a code with no glyph in the subset still has one to show.
  keep.insert(0);
  for (std::uint16_t g : glyphs)
    if (g < count) keep.insert(g);
  be_reader l(loca), g(glyf);
  std::vector<std::uint16_t> todo(keep.begin(), keep.end());
  // Only components newly inserted are queued, so nested composites are followed and cycles end.
  while (!todo.empty()) {
    const std::uint16_t gid = todo.back();
    todo.pop_back();
    std::size_t start, end;
    if (!glyph_range(l, long_loca, gid, glyf.size(), start, end)) continue;
    for (std::size_t at : component_offsets(g, start, end)) {
      const std::uint16_t component = g.u16(start + at);
      if (component < count && keep.insert(component).second) todo.push_back(component);
    }
  }
  out.glyphs.assign(keep.begin(), keep.end());

  // Glyphs renumbered in ascending order, composites pointing at the new
  // numbers; every glyph keeps its own advance and left side bearing.
  be_reader mx(hmtx);
  std::vector<std::uint8_t> new_glyf, new_loca, new_hmtx;
  for (std::uint16_t old : out.glyphs) {
    // Long offsets, one per kept glyph plus the closing one after the loop. A glyph with no valid
    // range gets a zero length.
    put32(new_loca, std::uint32_t(new_glyf.size()));
    std::size_t start, end;
    if (glyph_range(l, long_loca, old, glyf.size(), start, end)) {
      const std::size_t at = new_glyf.size();
      new_glyf.insert(new_glyf.end(), glyf.begin() + std::ptrdiff_t(start), glyf.begin() + std::ptrdiff_t(end));
      for (std::size_t c : component_offsets(g, start, end)) {
        // Every component was added to keep above, so new_glyph finds its new number.
        const std::uint16_t n = out.new_glyph(g.u16(start + c));
        new_glyf[at + c] = std::uint8_t(n >> 8);
        new_glyf[at + c + 1] = std::uint8_t(n);
      }
      new_glyf.resize((new_glyf.size() + 3) & ~std::size_t(3), 0);
    }
    // Glyphs past the long entries take the last long advance, and their side bearing from the
    // array that follows. With 100 entries, glyph 150 reads its side bearing at byte 400 + 100 =
    // 500.
    const std::uint32_t m = std::min(std::uint32_t(old), metrics - 1);
    const std::uint16_t advance = mx.u16(4 * std::size_t(m));
    const std::uint16_t lsb = old < metrics ? mx.u16(4 * std::size_t(old) + 2)
                                            : mx.u16(4 * std::size_t(metrics) + 2 * std::size_t(old - metrics));
    put16(new_hmtx, advance);
    put16(new_hmtx, lsb);
  }
  put32(new_loca, std::uint32_t(new_glyf.size()));
  // Every kept glyph now has its own long entry, so hhea's long count equals the glyph count.
  const std::uint16_t n = std::uint16_t(out.glyphs.size());
  std::fill(head.begin() + 8, head.begin() + 12, 0);  // the checksum adjustment, made anew
  head[50] = 0;
  head[51] = 1;  // long offsets
  hhea[34] = std::uint8_t(n >> 8);
  hhea[35] = std::uint8_t(n);
  maxp[4] = std::uint8_t(n >> 8);
  maxp[5] = std::uint8_t(n);

  std::vector<std::pair<char32_t, std::uint16_t>> map;
  // Characters whose glyph wasn't kept are dropped. For a code given twice, sorting puts the lower
  // new glyph first, and unique keeps it.
  for (const auto& [c, old] : char_map)
    if (std::uint16_t k = out.new_glyph(old); k != 0) map.emplace_back(c, k);
  std::sort(map.begin(), map.end());
  map.erase(std::unique(map.begin(), map.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            map.end());
  const std::vector<std::uint8_t> cmap = subset_cmap(map, symbol);
  // Glyph names serve no PDF consumer: 'post' keeps only its header
  // (version 3); the naming table is left out.
  std::vector<std::uint8_t> post;
  // A post shorter than 32 bytes is left out. The bytes copied from 4 through 15 hold the italic
  // angle and the fixed-pitch word that parse_sfnt reads; byte 1 set to 3 gives version 3.0.
  if (const auto post_in = table(sfnt_tag("post")); post_in.size() >= 32) {
    post.assign(32, 0);
    std::copy(post_in.begin() + 4, post_in.begin() + 16, post.begin() + 4);
    post[1] = 3;
  }
  table_list tables;
  // Walking k_embedded_tables keeps the directory in tag order. Empty tables, and tables the
  // source lacks, are dropped.
  for (std::uint32_t tag : k_embedded_tables) {
    std::span<const std::uint8_t> data;
    switch (tag) {
      case sfnt_tag("glyf"): data = new_glyf; break;
      case sfnt_tag("loca"): data = new_loca; break;
      case sfnt_tag("hmtx"): data = new_hmtx; break;
      case sfnt_tag("head"): data = head; break;
      case sfnt_tag("hhea"): data = hhea; break;
      case sfnt_tag("maxp"): data = maxp; break;
      case sfnt_tag("cmap"): data = cmap; break;
      case sfnt_tag("post"): data = post; break;
      case sfnt_tag("name"): continue;
      // These views and the rewritten vectors stay alive until assemble has copied them below.
      default: data = table(tag); break;  // hinting and OS/2, as they are
    }
    if (!data.empty()) tables.emplace_back(tag, data);
  }
  out.file = assemble(tables);
  return out;
}

}  // namespace tessara::output

// Reading TrueType tables as they lie in the font file: big-endian fields
// read within bounds, and of the 'cmap' table which subtable holds a face's
// characters, and every code it maps.  Coverage and
// glyph lookup come straight from the segments and groups, without asking
// for each code in turn.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessara::gdi {

struct CmapSubtable {
  std::size_t offset = 0;  // from the table's start
  bool symbol = false;     // a (3,0) symbol map
};

namespace sfnt_detail {
inline bool read_u16(std::span<const std::uint8_t> d, std::size_t at, std::uint32_t& v) {
  if (at > d.size() || d.size() - at < 2) return false;
  v = std::uint32_t(d[at]) << 8 | d[at + 1];
  return true;
}
inline bool read_u32(std::span<const std::uint8_t> d, std::size_t at, std::uint32_t& v) {
  std::uint32_t hi = 0, lo = 0;
  if (!read_u16(d, at, hi) || !read_u16(d, at + 2, lo)) return false;
  v = hi << 16 | lo;
  return true;
}
}  // namespace sfnt_detail

// Big-endian reads that never go past the table: out-of-range reads give 0
// and clear `ok`, so a truncated table is noticed once at the end.
class be_reader {
 public:
  explicit be_reader(std::span<const std::uint8_t> d) : d_(d) {}
  std::uint32_t u(std::size_t off, int bytes) {
    if (off > d_.size() || d_.size() - off < std::size_t(bytes)) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | d_[off + i];
    return v;
  }
  std::uint16_t u16(std::size_t off) { return std::uint16_t(u(off, 2)); }
  std::int16_t s16(std::size_t off) { return std::int16_t(u(off, 2)); }
  std::uint32_t u32(std::size_t off) { return u(off, 4); }
  std::size_t size() const { return d_.size(); }
  bool ok = true;

 private:
  std::span<const std::uint8_t> d_;
};

// The subtables that give Unicode (the full repertoire first, then the
// basic plane) and, last, a symbol map, in that order of preference.
inline std::vector<CmapSubtable> cmap_subtables(std::span<const std::uint8_t> cmap) {
  using sfnt_detail::read_u16;
  using sfnt_detail::read_u32;
  struct ranked {
    int rank;
    CmapSubtable sub;
  };
  std::vector<ranked> found;
  std::uint32_t n = 0;
  if (!read_u16(cmap, 2, n)) return {};
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t pid = 0, eid = 0, off = 0;
    if (!read_u16(cmap, 4 + 8 * i, pid) || !read_u16(cmap, 6 + 8 * i, eid) || !read_u32(cmap, 8 + 8 * i, off)) break;
    int rank = -1;
    if (pid == 3 && eid == 10) rank = 0;
    else if (pid == 0 && (eid == 4 || eid == 6)) rank = 1;
    else if (pid == 3 && eid == 1) rank = 2;
    else if (pid == 0) rank = 3;
    else if (pid == 3 && eid == 0) rank = 4;
    if (rank >= 0 && off < cmap.size()) found.push_back({rank, {off, rank == 4}});
  }
  std::stable_sort(found.begin(), found.end(), [](const ranked& a, const ranked& b) { return a.rank < b.rank; });
  std::vector<CmapSubtable> out;
  for (const auto& f : found) out.push_back(f.sub);
  return out;
}

// Calls `each(code, glyph)` for every code the format 4 or 12 subtable at
// `offset` maps to a glyph other than 0, segment by segment.  False for
// another format or a subtable cut short (what was called for stands).
template <class Each>
bool for_each_cmap_code(std::span<const std::uint8_t> cmap, std::size_t offset, Each&& each) {
  using sfnt_detail::read_u16;
  using sfnt_detail::read_u32;
  std::uint32_t format = 0;
  if (!read_u16(cmap, offset, format)) return false;
  if (format == 4) {
    std::uint32_t seg_x2 = 0;
    if (!read_u16(cmap, offset + 6, seg_x2)) return false;
    const std::size_t segs = seg_x2 / 2;
    const std::size_t ends = offset + 14, starts = ends + 2 * segs + 2;
    const std::size_t deltas = starts + 2 * segs, range_offs = deltas + 2 * segs;
    for (std::size_t s = 0; s < segs; ++s) {
      std::uint32_t end = 0, start = 0, delta = 0, ro = 0;
      const std::size_t ro_pos = range_offs + 2 * s;
      if (!read_u16(cmap, ends + 2 * s, end) || !read_u16(cmap, starts + 2 * s, start) ||
          !read_u16(cmap, deltas + 2 * s, delta) || !read_u16(cmap, ro_pos, ro))
        return false;
      if (start > end) continue;
      for (std::uint32_t c = start; c <= end && c != 0xFFFF; ++c) {
        std::uint32_t g;
        if (ro == 0) {
          g = (c + delta) & 0xFFFF;
        } else {
          if (!read_u16(cmap, ro_pos + ro + 2 * (c - start), g)) return false;
          if (g != 0) g = (g + delta) & 0xFFFF;
        }
        if (g != 0) each(char32_t(c), std::uint16_t(g));
      }
    }
    return true;
  }
  if (format == 12) {
    std::uint32_t groups = 0;
    if (!read_u32(cmap, offset + 12, groups) || groups > (cmap.size() - offset) / 12) return false;
    std::size_t codes = 0;
    for (std::uint32_t i = 0; i < groups; ++i) {
      const std::size_t at = offset + 16 + 12 * std::size_t(i);
      std::uint32_t first = 0, last = 0, glyph = 0;
      if (!read_u32(cmap, at, first) || !read_u32(cmap, at + 4, last) || !read_u32(cmap, at + 8, glyph)) return false;
      if (first > last || last > 0x10FFFF || last - first > 0x10000) continue;
      // Overlapping groups could name a code many times over.
      codes += last - first + 1;
      if (codes > 0x110000) return false;
      for (std::uint32_t c = first; c <= last; ++c) {
        const std::uint32_t g = glyph + (c - first);
        if (g != 0 && g <= 0xFFFF) each(char32_t(c), std::uint16_t(g));
      }
    }
    return true;
  }
  return false;
}

}  // namespace tessara::gdi

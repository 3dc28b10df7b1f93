// Takes an installed TrueType face apart the way a printer driver does when
// it downloads it: the global tables as a "GT" table directory, and each
// glyph's outline and metrics.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"

namespace tessara::test {

// The source face the tests take apart; ok() is false when it cannot be read.
inline const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Splits a TrueType file into its tables by tag and reads glyphs and metrics from them.
class ttf_pieces {
 public:
  explicit ttf_pieces(const std::string& path) : data_(read_file(path)) {
    const uint32_t count = u16(4);
    for (uint32_t i = 0; i < count; ++i) {
      const size_t rec = 12 + size_t(i) * 16;
      // Records are 16 bytes from offset 12, with the offset at +8 and the length at +12. Reads
      // past the end give 0, so missing data yields no tables, and a repeated tag keeps the last
      // record.
      tables_[data_.substr(rec, 4)] = data_.substr(u32(rec + 8), u32(rec + 12));
    }
  }
  bool ok() const { return tables_.count("head") && tables_.count("glyf"); }
  std::string table(const std::string& tag) const {
    auto it = tables_.find(tag);
    // A missing tag gives an empty string, which every reader below treats as zeros.
    return it == tables_.end() ? std::string() : it->second;
  }

  // Glyph of a character through the (3,1) format-4 map.
  uint16_t glyph_for(uint16_t code) const {
    const std::string cmap = table("cmap");
    const uint32_t n = be16(cmap, 2);
    for (uint32_t i = 0; i < n; ++i) {
      // Encoding records are 8 bytes from offset 4: platform, encoding, then the subtable offset.
      // Only platform 3, encoding 1 is used.
      if (be16(cmap, 4 + i * 8) != 3 || be16(cmap, 6 + i * 8) != 1) continue;
      const size_t sub = be32(cmap, 8 + i * 8);
      if (be16(cmap, sub) != 4) continue;
      const uint32_t segs = be16(cmap, sub + 6) / 2;
      const size_t ends = sub + 14, starts = ends + segs * 2 + 2, deltas = starts + segs * 2,
                   ranges = deltas + segs * 2;
      for (uint32_t s = 0; s < segs; ++s) {
        if (code > be16(cmap, ends + s * 2) || code < be16(cmap, starts + s * 2)) continue;
        const uint32_t range = be16(cmap, ranges + s * 2);
        // The cast wraps the sum modulo 65536. For example, code 65 with delta 0xFFE3 gives 65572,
        // which wraps to glyph 36.
        if (range == 0) return uint16_t(code + be16(cmap, deltas + s * 2));
        // idRangeOffset counts from its own slot, hence `ranges + s*2` plus the range and twice
        // the code's distance from startCode.
        const size_t at = ranges + s * 2 + range + (code - be16(cmap, starts + s * 2)) * 2;
        const uint32_t g = be16(cmap, at);
        // A zero in the glyph array means no glyph and is returned without adding the delta.
        return g == 0 ? 0 : uint16_t(g + be16(cmap, deltas + s * 2));
      }
    }
    return 0;
  }

  std::string glyph_data(uint16_t id) const {
    const std::string head = table("head"), loca = table("loca"), glyf = table("glyf");
    // indexToLocFormat is at offset 50 of head. The short form stores offsets halved, which is why
    // they are doubled here.
    const bool long_loca = be16(head, 50) != 0;
    const auto offset = [&](uint32_t i) { return long_loca ? be32(loca, i * 4) : be16(loca, i * 2) * 2; };
    // A glyph's length is the next loca entry minus its own, so an empty glyph gives an empty
    // string.
    return glyf.substr(offset(id), offset(id + 1u) - offset(id));
  }
  // Advance width and left side bearing.
  std::pair<uint16_t, int16_t> metrics(uint16_t id) const {
    const std::string hhea = table("hhea"), hmtx = table("hmtx");
    const uint32_t n = be16(hhea, 34);
    const uint32_t i = id < n ? id : n - 1;
    // numberOfHMetrics (hhea offset 34) is the count of full entries. Later glyphs reuse the last
    // advance and take their bearing from the trailing array. For example, with n=10, id 12 reads
    // its bearing at 40 + 2*2 = 44.
    const int16_t lsb = int16_t(id < n ? be16(hmtx, i * 4 + 2) : be16(hmtx, n * 4 + (id - n) * 2));
    return {uint16_t(be16(hmtx, i * 4)), lsb};
  }

  // A "GT" segment: a table directory of the named tables, offsets from
  // its own start.
  std::string gt_segment(const std::vector<std::string>& tags) const {
    std::string out;
    put32(out, 0x00010000);
    put16(out, uint32_t(tags.size()));
    // searchRange, entrySelector and rangeShift are left zero.
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // Table data starts after the 12-byte header and 16 bytes per record; with two tags that is
    // offset 44.
    size_t offset = 12 + tags.size() * 16;
    std::string body;
    for (const auto& tag : tags) {
      const std::string t = table(tag);
      out += tag;
      // Checksums are written as zero.
      put32(out, 0);
      put32(out, uint32_t(offset + body.size()));
      put32(out, uint32_t(t.size()));
      body += t;
      // Each table is padded to a multiple of 4 so the next offset stays aligned, while the record
      // keeps the unpadded length. A tag the source lacks gets length 0.
      body.append((4 - t.size() % 4) % 4, '\0');
    }
    return out + body;
  }

  static uint32_t be16(std::string_view s, size_t at) {
    // A read that would pass the end returns 0, so no offset taken from the data can index out of
    // range.
    return at + 2 <= s.size() ? uint32_t(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]) : 0;
  }
  // A 32-bit read cut by the end keeps its high half and reads the rest as 0.
  static uint32_t be32(std::string_view s, size_t at) { return be16(s, at) << 16 | be16(s, at + 2); }
  static void put16(std::string& s, uint32_t v) {
    s.push_back(char(v >> 8));
    s.push_back(char(v));
  }
  static void put32(std::string& s, uint32_t v) {
    put16(s, v >> 16);
    put16(s, v & 0xFFFF);
  }

 private:
  uint32_t u16(size_t at) const { return be16(data_, at); }
  uint32_t u32(size_t at) const { return be32(data_, at); }
  std::string data_;
  std::map<std::string, std::string> tables_;
};

}  // namespace tessara::test

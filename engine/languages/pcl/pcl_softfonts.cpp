/*
 * Keeps the downloaded fonts of a job in fonts_, decoding header blocks into descriptors and
 * character blocks into bitmap characters or TrueType glyphs, within limits on font count and held
 * bytes. A character block that may still get continuation data waits in open_, and settle()
 * stores it. Find, header data, deletion, permanence and assignment each settle first, so a
 * pending character lands in its font before fonts are looked up, replaced or removed. TrueType
 * metrics come from the tables of the last build, else the downloaded ones. Selection matches a
 * font slot against the stored descriptors, and a placeholder made from the current font can stop
 * that search.
 */
#include "engine/languages/pcl/pcl_softfonts.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tessara::pcl {
namespace {

// Reads past the end give 0, so a short block decodes as zeros instead of reading out of range;
// be16 is big-endian.
std::uint8_t byte_at(std::string_view s, std::size_t at) { return at < s.size() ? std::uint8_t(s[at]) : 0; }
std::uint16_t be16(std::string_view s, std::size_t at) {
  return std::uint16_t(byte_at(s, at) << 8 | byte_at(s, at + 1));
}
// The same two bytes taken as signed: 0xFF 0xFE gives -2.
std::int16_t sbe16(std::string_view s, std::size_t at) { return std::int16_t(be16(s, at)); }

// Marks a glyph that no character code reaches; in store_glyph, codes below 0 or at 0xFFFF and
// above take this value.
constexpr std::uint32_t kNoCode = 0xFFFF;

// Fields sit at fixed header offsets; the typeface word is low byte first, unlike the others. The
// resolution is read only for format 20, and other formats leave it at its default.
soft_font_descriptor read_descriptor(std::string_view h) {
  soft_font_descriptor d;
  d.format = byte_at(h, 2);
  d.spacing = byte_at(h, 13);
  d.symbol_set = be16(h, 14);
  d.pitch = be16(h, 16);
  d.height = be16(h, 18);
  d.style = byte_at(h, 23);
  d.stroke_weight = std::int8_t(byte_at(h, 24));
  d.typeface = std::uint16_t(byte_at(h, 25) | byte_at(h, 26) << 8);
  d.pitch_extended = byte_at(h, 40);
  d.height_extended = byte_at(h, 41);
  d.scaling_technology = byte_at(h, 70);
  if (d.format == 20) {
    d.x_resolution = be16(h, 64);
    d.y_resolution = be16(h, 66);
  }
  return d;
}

// The TrueType header fields of a format 15 or 16 header and its segments.
void read_truetype(std::string_view h, pcl_soft_font& f) {
  softfont::soft_font_header& t = f.truetype.header;
  // The name is up to 16 bytes from offset 48, cut at the first NUL; min keeps substr in range on
  // a header shorter than 48.
  std::string name(h.substr(std::min<std::size_t>(48, h.size()), 16));
  name.resize(std::min(name.size(), name.find('\0')));
  t.font_name = name;
  t.stroke_weight = f.descriptor.stroke_weight;
  t.width_type = std::int8_t(byte_at(h, 22));
  // Fixed pitch when the low seven bits of the spacing byte are zero.
  t.fixed_pitch = (f.descriptor.spacing & 0x7F) == 0;
  t.text_width = be16(h, 34);
  t.x_height = be16(h, 20);
  t.cap_height = be16(h, 42);
  t.scale_factor = be16(h, 64);
  t.underline_position = sbe16(h, 66);
  t.underline_thickness = be16(h, 68);
  // Segments start at byte 72, so a header no longer than that has none.
  if (h.size() <= 72) return;
  // Format 16 segments carry long size fields.
  const bool long_sizes = f.descriptor.format == 16;
  softfont::ReadFontSegments(h.substr(72), long_sizes, f.truetype);
  if (!long_sizes) return;
  // A format 16 segment named 'B','R' with at least 4 bytes gives the x and y resolution.
  softfont::ForEachFontSegment(h.substr(72), true, [&](std::uint32_t id, std::string_view data) {
    if (id != (std::uint32_t('B') << 8 | 'R') || data.size() < 4) return;
    f.descriptor.x_resolution = be16(data, 0);
    f.descriptor.y_resolution = be16(data, 2);
  });
}

// True when a is within 1% of b. A non-finite a, as from a zero pitch divisor, fails. With b = 12,
// a = 12.1 passes and 12.2 fails.
bool within_percent(double a, double b) { return std::isfinite(a) && std::fabs(a - b) <= std::fabs(b) / 100; }

}  // namespace

namespace {
// The tables of the last build, else the downloaded ones.
std::string_view font_tables(const pcl_soft_font& f) { return f.tables.empty() ? f.truetype.gt : f.tables; }
// The head table's units-per-em word; a missing table reads as 0 and falls back to 2048.
double units_per_em(const pcl_soft_font& f) {
  const std::uint16_t units = be16(softfont::FindFontTable(font_tables(f), "head"), 18);
  return units ? units : 2048;
}
}  // namespace

// hmtx entries are 4 bytes, advance first, and glyphs past the hhea count use the last entry.
// Glyph 500 with 300 long metrics reads entry 299, and an advance of 1024 at 2048 units is 0.5 em.
// -1 means no usable metric, and the caller keeps its fixed step.
double TrueTypeAdvanceEm(const pcl_soft_font& f, std::uint16_t glyph) {
  const std::string_view hmtx = softfont::FindFontTable(font_tables(f), "hmtx");
  const std::uint16_t long_metrics = be16(softfont::FindFontTable(font_tables(f), "hhea"), 34);
  if (hmtx.empty() || long_metrics == 0) return -1;
  const std::size_t entry = std::min<std::size_t>(glyph, long_metrics - 1u);
  if (entry * 4 + 2 > hmtx.size()) return -1;
  return be16(hmtx, entry * 4) / units_per_em(f);
}

// Ascender minus descender over units per em: (1854 - (-434)) / 2048 is about 1.117. Returns 0
// when hhea is missing or short, which the caller ignores.
double TrueTypeCellEm(const pcl_soft_font& f) {
  const std::string_view hhea = softfont::FindFontTable(font_tables(f), "hhea");
  if (hhea.size() < 8) return 0;
  return (sbe16(hhea, 4) - sbe16(hhea, 6)) / units_per_em(f);
}

// First glyph holding the code, else glyph 0.
std::uint16_t SoftGlyphForCode(const pcl_soft_font& f, std::uint32_t code) {
  for (const auto& g : f.truetype.glyphs)
    if (g.code == code) return g.id;
  return 0;
}

// A designation such as "10U" gives 10 * 32 + ('U' - 64) = 341. An empty value, a letter outside
// '@'..'_', non-digits, no digits or a value over 2047 give 0.
std::uint16_t SoftFontSymbolSetNumber(std::string_view designation) {
  if (designation.empty()) return 0;
  const char letter = char(std::toupper(static_cast<unsigned char>(designation.back())));
  if (letter < '@' || letter > '_') return 0;
  // Set values run to 2047 (11 bits above the letter's 5); a longer number
  // names no set.
  const std::string_view digits = designation.substr(0, designation.size() - 1);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value > 2047) return 0;
  return std::uint16_t(value * 32 + std::uint32_t(letter - 64));
}

// Bits run most significant first. A negative start shortens the run, so start -3 with count 5
// sets bits 0 and 1, and the end is clipped to the row.
void SetBitRun(std::uint8_t* row, std::size_t row_bytes, std::int64_t start, std::int64_t count, bool on) {
  if (start < 0) {
    count += start;
    start = 0;
  }
  const std::int64_t end = std::min<std::int64_t>(start + std::max<std::int64_t>(count, 0), std::int64_t(row_bytes) * 8);
  for (std::int64_t b = start; b < end; ++b) {
    const std::uint8_t mask = std::uint8_t(0x80 >> (b & 7));
    if (on) row[b >> 3] |= mask;
    else row[b >> 3] &= std::uint8_t(~mask);
  }
}

// turns & 3 makes -1 a three-quarter turn; width and height swap on odd turns, and the stride is
// at least one byte.
mono_bitmap TurnBitmap(const mono_bitmap& in, int turns) {
  turns &= 3;
  if (turns == 0) return in;
  const std::int32_t w = in.width, h = in.height;
  mono_bitmap out;
  out.width = turns == 2 ? w : h;
  out.height = turns == 2 ? h : w;
  out.stride = std::max(1, (out.width + 7) / 8);
  out.bits.assign(std::size_t(out.stride) * std::size_t(out.height), 0);
  // Only the black dots move: a large, mostly empty character costs little.
  for (std::int32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = &in.bits[std::size_t(y) * std::size_t(in.stride)];
    for (std::int32_t byte = 0; byte < in.stride; ++byte) {
      if (row[byte] == 0) continue;
      for (std::int32_t x = byte * 8; x < std::min(w, byte * 8 + 8); ++x) {
        if (!in.pixel(x, y)) continue;
        // A point (x, y) of the cell goes to (-y, x) at each quarter turn.
        const std::int32_t nx = turns == 1 ? h - 1 - y : turns == 2 ? w - 1 - x : y;
        const std::int32_t ny = turns == 1 ? x : turns == 2 ? h - 1 - y : w - 1 - x;
        SetBitRun(&out.bits[std::size_t(ny) * std::size_t(out.stride)], std::size_t(out.stride), nx, 1, true);
      }
    }
  }
  return out;
}

// Settles first so a pending character is in its font; find_font is the lookup that does not
// settle.
pcl_soft_font* pcl_soft_fonts::Find(std::int32_t id) {
  settle();
  return find_font(id);
}

pcl_soft_font* pcl_soft_fonts::find_font(std::int32_t id) {
  for (auto& f : fonts_)
    if (f.id == id) return &f;
  return nullptr;
}

// Counts stored fonts only; an open character's bytes are added by the caller.
std::size_t pcl_soft_fonts::total_bytes() const {
  std::size_t n = 0;
  for (const auto& f : fonts_) n += f.held;
  return n;
}

// A replaced font passes its version on, and it is deleted before the limit check, so its bytes no
// longer count.
void pcl_soft_fonts::SoftFontHeaderData(std::int32_t font_id, std::string_view data) {
  settle();
  std::int32_t version = 0;
  if (pcl_soft_font* old = Find(font_id)) {
    version = old->version;
    DeleteSoftFont(font_id);
  }
  if (fonts_.size() >= kMaxSoftFonts || total_bytes() + data.size() > kMaxSoftFontBytes) {
    say("Soft font limit reached, font " + std::to_string(font_id) + " dropped");
    return;
  }
  pcl_soft_font f;
  f.id = font_id;
  f.version = version;
  const std::uint8_t format = byte_at(data, 2);
  // An unknown format still gets a record without a header, so the id exists but prints nothing of
  // its own.
  if (format != 0 && format != 15 && format != 16 && format != 20) {
    say("Unknown soft font format: " + std::to_string(format));
    fonts_.push_back(std::move(f));
    return;
  }
  f.header.assign(data);
  f.descriptor = read_descriptor(data);
  f.has_header = true;
  if (format == 15 || format == 16) read_truetype(data, f);
  // Counts the header and the downloaded table data.
  f.held = f.header.size() + f.truetype.gt.size();
  fonts_.push_back(std::move(f));
}

void pcl_soft_fonts::SoftFontCharData(std::int32_t font_id, std::int32_t char_code, std::string_view data) {
  // Byte 1 set to 1 marks a continuation; any other block begins a new character and settles the
  // previous one.
  if (byte_at(data, 1) != 1) {
    settle();
    // Only a character that will be stored is kept open for more data.
    const std::uint8_t klass = byte_at(data, 3);
    if (find_font(font_id) && (klass == 1 || klass == 2 || klass == 15))
      open_ = open_char{font_id, char_code, std::string(data)};
    else
      store_char(font_id, char_code, data);
    return;
  }
  if (!open_) {
    say("Soft font continuation without a character: ignored");
    return;
  }
  // The joined block counts against the fonts' memory as it grows.
  const std::string_view more = data.substr(2);
  if (total_bytes() + open_->data.size() + more.size() > kMaxSoftFontBytes) {
    say("Soft font limit reached, character " + std::to_string(open_->char_code) + " dropped");
    open_.reset();
    return;
  }
  open_->data.append(more);
}

void pcl_soft_fonts::settle() {
  if (!open_) return;
  // open_ is emptied before storing, so it is empty afterwards.
  const open_char c = std::move(*open_);
  open_.reset();
  store_char(c.font_id, c.char_code, c.data);
}

void pcl_soft_fonts::store_char(std::int32_t font_id, std::int32_t char_code, std::string_view data) {
  // The class byte chooses bitmap (1 uncompressed, 2 compressed) or TrueType (15).
  const std::uint8_t klass = byte_at(data, 3);
  if (klass == 1 || klass == 2) store_bitmap(font_id, char_code, data, klass);
  else if (klass == 15) store_glyph(font_id, char_code, data);
  else say("Unknown soft font format");
}

void pcl_soft_fonts::store_bitmap(std::int32_t font_id, std::int32_t char_code, std::string_view data,
                                  std::uint8_t klass) {
  pcl_soft_font* font = find_font(font_id);
  // A bitmap block needs its 16-byte header; codes outside 0..0xFFFF are dropped without a
  // message.
  if (!font || char_code < 0 || char_code > 0xFFFF || data.size() < 16) return;
  soft_char c;
  c.left = sbe16(data, 6);
  c.top = sbe16(data, 8);
  mono_bitmap& b = c.bitmap;
  b.width = be16(data, 10);
  b.height = be16(data, 12);
  c.advance = sbe16(data, 14);
  if (b.width > kMaxSoftCharSide || b.height > kMaxSoftCharSide) {
    say("Soft font character too large: " + std::to_string(b.width) + " x " + std::to_string(b.height));
    return;
  }
  // Whole bytes per row, at least one: width 17 gives 3.
  b.stride = b.width == 0 ? 1 : (b.width - 1) / 8 + 1;
  const std::size_t stride = std::size_t(b.stride), size = stride * std::size_t(b.height);
  if (total_bytes() + size > kMaxSoftFontBytes) {
    say("Soft font limit reached, character " + std::to_string(char_code) + " dropped");
    return;
  }
  b.bits.assign(size, 0);
  const std::string_view in = data.substr(16);
  if (klass == 1) {
    // Raw rows; data that runs short leaves the remaining rows white.
    std::copy_n(in.begin(), std::min(in.size(), size), b.bits.begin());
  } else {
    // Row records: a repeat count, then white and black run lengths in turn
    // until the row's width is covered.
    std::size_t at = 0;
    std::int32_t row = 0;
    while (row < b.height && at < in.size()) {
      const std::int32_t repeat = std::uint8_t(in[at++]);
      std::uint8_t* bits = &b.bits[std::size_t(row) * stride];
      std::int64_t x = 0;
      bool black = false;
      while (x < b.width && at < in.size()) {
        const std::int64_t run = std::uint8_t(in[at++]);
        // Black runs are clipped to the width left; white runs only move x.
        if (black) SetBitRun(bits, stride, x, std::min<std::int64_t>(run, b.width - x), true);
        x += run;
        black = !black;
      }
      // The decoded row is copied to the next `repeat` rows within the height: row 3 with repeat 2
      // fills rows 4 and 5, and decoding resumes at row 6.
      const std::int32_t last = std::min(b.height - 1, row + repeat);
      for (std::int32_t r = row + 1; r <= last; ++r) std::copy_n(bits, stride, &b.bits[std::size_t(r) * stride]);
      row = last + 1;
    }
  }
  // A character downloaded for another orientation is turned onto the
  // page, a quarter turn at a time, its offsets with it.
  const int turns = byte_at(data, 4) & 3;
  for (int turn = 0; turn < turns; ++turn) {
    // Width and height change places at each turn.
    const std::int32_t left = c.left, height = turn % 2 == 0 ? b.height : b.width;
    c.left = c.top - height;
    c.top = -left;
  }
  if (turns != 0) b = TurnBitmap(b, turns);
  // held gains the new bits, plus the record size when new, and loses the old bits, which are none
  // for a new entry.
  const auto [it, fresh] = font->chars.try_emplace(std::uint32_t(char_code));
  font->held += c.bitmap.bits.size() + (fresh ? sizeof c : 0);
  font->held -= it->second.bitmap.bits.size();
  it->second = std::move(c);
}

void pcl_soft_fonts::store_glyph(std::int32_t font_id, std::int32_t char_code, std::string_view data) {
  pcl_soft_font* font = find_font(font_id);
  if (!font) {
    say("Font char 15");
    return;
  }
  // size at offset 4 counts 4 bytes besides the outline, so length is size - 4, clipped to the
  // data present.
  if (data.size() < 8) return;
  const std::uint16_t size = be16(data, 4), id = be16(data, 6);
  const std::size_t length = size >= 4 ? std::min<std::size_t>(size - 4u, data.size() - 8) : 0;
  if (total_bytes() + length > kMaxSoftFontBytes) {
    say("Soft font limit reached, glyph " + std::to_string(id) + " dropped");
    return;
  }
  // A code held by another glyph moves to this one; the other keeps its
  // outline, reached by glyph index only.
  const std::uint32_t code = char_code < 0 || char_code >= 0xFFFF ? kNoCode : std::uint32_t(char_code);
  // State 3 makes BuildSoftFontFace rebuild the face before the next glyph is drawn.
  font->truetype_state = 3;
  softfont::soft_glyph* same = nullptr;
  for (auto& g : font->truetype.glyphs) {
    if (g.id == id) same = &g;
    else if (code != kNoCode && g.code == code) g.code = kNoCode;
  }
  const std::string outline(data.substr(8, length));
  if (same) {
    if (code != kNoCode) same->code = code;
    font->held += outline.size();
    font->held -= same->data.size();
    same->data = outline;
  } else {
    font->held += sizeof(softfont::soft_glyph) + outline.size();
    font->truetype.glyphs.push_back({id, code, outline});
  }
}

// Only the first match is erased; header data and assignment delete an id before adding it, so
// each id has at most one record.
void pcl_soft_fonts::DeleteSoftFont(std::int32_t id) {
  settle();
  // The installed file of a TrueType font stays until the process ends:
  // text drawn in it may still be waiting to be played.
  const auto it = std::find_if(fonts_.begin(), fonts_.end(), [id](const pcl_soft_font& f) { return f.id == id; });
  if (it != fonts_.end()) fonts_.erase(it);
}

void pcl_soft_fonts::DeleteTemporarySoftFonts() {
  settle();
  std::erase_if(fonts_, [](const pcl_soft_font& f) { return !f.permanent; });
}

void pcl_soft_fonts::SetSoftFontPermanence(std::int32_t id, bool permanent) {
  settle();
  for (auto& f : fonts_)
    if (f.id == id) f.permanent = permanent;
}

void pcl_soft_fonts::AssignCurrentFontAsSoftFont(std::int32_t id, const font_slot& slot, double horizontal_dpi) {
  settle();
  if (slot.by_id) return;
  DeleteSoftFont(id);
  if (fonts_.size() >= kMaxSoftFonts) return;
  // A 68-byte header of format 0 whose first word is its size, filled from the slot at the offsets
  // read_descriptor uses.
  std::string h(68, '\0');
  auto put16 = [&h](std::size_t at, std::uint32_t v) {
    h[at] = char(v >> 8);
    h[at + 1] = char(v);
  };
  put16(0, 68);
  const std::uint16_t set = SoftFontSymbolSetNumber(slot.symbol_set_name);
  put16(14, set);
  h[13] = char(slot.spacing);
  // Pitch in quarter dots: 300 dpi at 10 characters per inch gives 120.
  const double pitch = slot.pitch > 0 ? std::round(horizontal_dpi * 4 / slot.pitch) : 0;
  put16(16, std::uint32_t(std::clamp(pitch, 0.0, 65535.0)));
  h[23] = char(slot.style);
  h[24] = char(slot.stroke_weight);
  h[25] = char(slot.typeface & 0xFF);
  h[26] = char((slot.typeface >> 8) & 0xFF);
  pcl_soft_font f;
  f.id = id;
  f.header = std::move(h);
  f.descriptor = read_descriptor(f.header);
  f.has_header = true;
  // A placeholder matched in FindSoftFontForSelection ends the search with no font.
  f.placeholder = true;
  fonts_.push_back(std::move(f));
}

// Returns the first font matching the slot. Formats 0 and 20 must also match the size within 1%;
// the TrueType formats skip that check. Only the low two bits of the font's style are compared.
bool pcl_soft_fonts::FindSoftFontForSelection(const font_slot& slot, std::int32_t& id) const {
  const std::uint16_t set = SoftFontSymbolSetNumber(slot.symbol_set_name);
  for (const auto& f : fonts_) {
    const soft_font_descriptor& d = f.descriptor;
    if (!f.has_header || d.symbol_set != set || d.spacing != slot.spacing) continue;
    const double xres = d.format == 20 ? d.x_resolution : 300, yres = d.format == 20 ? d.y_resolution : 300;
    if (d.format == 0 || d.format == 20) {
      if (slot.spacing == 1) {
        // Quarter dots to points: height 200 at 300 dpi gives 50 / 300 * 72 = 12.
        const double points = (d.height + d.height_extended / 256.0) / 4 * 72 / yres;
        if (!within_percent(points, slot.height)) continue;
      } else {
        // Quarter dots to characters per inch: pitch 120 at 300 dpi gives 10.
        const double pitch = xres * 4 / (d.pitch + d.pitch_extended / 256.0);
        if (!within_percent(pitch, slot.pitch)) continue;
      }
    }
    if ((d.style & 3) != slot.style || d.stroke_weight != slot.stroke_weight || d.typeface != slot.typeface) continue;
    if (f.placeholder) return false;
    id = f.id;
    return true;
  }
  return false;
}

}  // namespace tessara::pcl

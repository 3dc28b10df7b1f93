// The glyph slots of the base job: what the selected font covers, fallback
// faces for what it lacks, fitting fonts into cells and drawing glyph
// pictures.  The PDF job keeps most of these and answers the glyph questions
// for its own fonts.
#include <algorithm>
#include <cmath>

#include "engine/job/glyph_fallback.h"
#include "engine/job/zt_job.h"
#include "engine/shell/util.h"
#include "platform/gdi/charset.h"
#include "platform/gdi/dc_text.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/font_registry.h"

namespace tessara::job {

namespace {

uint16_t be16(const std::vector<uint8_t>& d, size_t at) {
  return at + 2 <= d.size() ? uint16_t((d[at] << 8) | d[at + 1]) : 0;
}
uint32_t be32(const std::vector<uint8_t>& d, size_t at) {
  return at + 4 <= d.size() ? (uint32_t(be16(d, at)) << 16) | be16(d, at + 2) : 0;
}

// The coverage a cmap table states: the groups of a full-Unicode subtable
// (format 12) when there is one, else the segments of the basic-plane
// subtable (format 4).  Empty when neither is there.
char_ranges ranges_from_cmap(const std::vector<uint8_t>& cmap) {
  const uint16_t count = be16(cmap, 2);
  size_t bmp = 0, full = 0;
  for (uint16_t i = 0; i < count; ++i) {
    size_t rec = 4 + size_t(i) * 8;
    if (rec + 8 > cmap.size()) break;
    const uint16_t platform = be16(cmap, rec), encoding = be16(cmap, rec + 2);
    const uint32_t offset = be32(cmap, rec + 4);
    if (offset + 4 > cmap.size()) continue;
    const uint16_t format = be16(cmap, offset);
    if (format == 12 && ((platform == 3 && encoding == 10) || (platform == 0 && (encoding == 4 || encoding == 6))))
      full = offset;
    if (format == 4 && ((platform == 3 && encoding == 1) || (platform == 0 && encoding <= 3)) && !bmp) bmp = offset;
  }
  char_ranges out;
  if (full) {
    const uint32_t groups = be32(cmap, full + 12);
    for (uint32_t g = 0; g < groups; ++g) {
      size_t at = full + 16 + size_t(g) * 12;
      if (at + 12 > cmap.size()) break;
      char32_t lo = be32(cmap, at), hi = be32(cmap, at + 4);
      if (hi < lo || hi > 0x10FFFF) continue;
      if (!out.empty() && lo <= out.back().high + 1) {
        out.back().high = std::max(out.back().high, hi);
        continue;
      }
      out.push_back({lo, hi});
    }
    return out;
  }
  if (bmp) {
    const size_t segs = be16(cmap, bmp + 6) / 2;
    const size_t ends = bmp + 14, starts = ends + segs * 2 + 2;
    for (size_t i = 0; i < segs; ++i) {
      char32_t hi = be16(cmap, ends + i * 2), lo = be16(cmap, starts + i * 2);
      if (starts + i * 2 + 2 > cmap.size() || hi < lo) continue;
      if (!out.empty() && lo <= out.back().high + 1) {
        out.back().high = std::max(out.back().high, hi);
        continue;
      }
      out.push_back({lo, hi});
    }
  }
  return out;
}

// Characters no installed face holds; never searched again.
char_ranges& no_fallback_chars() {
  static char_ranges list;
  return list;
}

// A font given in a pixel cell is "too big" when it is wider on average or
// taller with its leading.
constexpr int kMaxFitSteps = 512;

}  // namespace

char_ranges& NoFallbackChars() { return no_fallback_chars(); }

char_ranges CharSetRanges(uint8_t charset) {
  const int code_page = charset == gdi::charset::oem ? gdi::oem_code_page() : gdi::code_page_of_charset(charset);
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[size_t(i)] = char(i);
  std::u16string wide = gdi::decode_bytes(bytes, code_page);
  std::vector<char32_t> points(wide.begin(), wide.end());
  std::sort(points.begin(), points.end());
  return RangesFromCodePoints(points);
}

bool IsWideChar(char32_t c, int set) {
  if (c < 0x1100) return false;  // the common case, before the lists
  static const char_ranges sets[2] = {
      {{0x1100, 0x115F}, {0x2E80, 0xD7A3}, {0xF900, 0xFA6A}, {0xFE30, 0xFE6B}, {0xFF01, 0xFF60}, {0xFFE0, 0xFFE6}},
      {{0x1100, 0x11FF},
       {0x2460, 0x24FF},
       {0x2E80, 0xD7A3},
       {0xF900, 0xFA6A},
       {0xFE30, 0xFE6B},
       {0xFF01, 0xFF60},
       {0xFFE0, 0xFFE6}}};
  // Ideographs beyond the basic plane take two cells as well.
  if (c >= 0x20000 && c <= 0x3FFFD) return true;
  return CharInRanges(c, sets[set == 0 ? 0 : 1]);
}

double LetterScaleInCell(char32_t, double natural, double cell) {
  if (!(natural > 0) || !(cell > 0)) return 1.0;
  return cell / natural;
}

gdi::HFont zt_job::SelectLetterFont(gdi::Hdc dc, std::u16string_view letter, int32_t cell) {
  const gdi::Handle current = GetCurrentObject(dc, gdi::ObjType::font);
  gdi::LogFont lf;
  if (!current || !gdi::get_font_object(current, lf) || letter.empty()) return {};
  // The face's own proportions at the height it was made at.
  lf.width = 0;
  gdi::HFont font = CreateFontIndirect(lf);
  if (!font) return {};
  SelectObject(dc, font);
  gdi::Size size;
  gdi::TextMetric tm;
  if (!GetTextExtentPointW(dc, letter, size) || !GetTextMetrics(dc, tm) || tm.ave_char_width <= 0) return font;
  const double scale = LetterScaleInCell(FirstCodePoint(letter), size.cx, cell);
  if (scale == 1.0) return font;
  // A width request scales the face so that its average character is that
  // wide: the letter narrows by the same ratio.  Rounding may leave it a
  // unit wide of the cell; a few steps take it in.
  lf.width = std::max(1, int32_t(scale > 1 ? std::lround(tm.ave_char_width * scale)
                                            : std::floor(tm.ave_char_width * scale)));
  for (int step = 0; step < 8; ++step) {
    const gdi::HFont narrower = CreateFontIndirect(lf);
    if (!narrower) break;
    SelectObject(dc, narrower);
    gdi::delete_object(font);
    font = narrower;
    if (!GetTextExtentPointW(dc, letter, size) || size.cx <= cell || lf.width <= 1) break;
    --lf.width;
  }
  return font;
}

bool zt_job::GetFontRanges(gdi::Hdc dc, char_ranges& out) {
  out.clear();
  gdi::TextMetric tm;
  if (!GetTextMetrics(dc, tm) || tm.char_set == gdi::charset::symbol) return false;
  // Every change of weight or size selects a face the run has read before:
  // its coverage is read once per face file.
  std::string face_key;
  if (auto* d = gdi::dc_from(dc))
    if (auto font = gdi::selected_font(*d); font && !font->file_path().empty())
      face_key = font->file_path() + '#' + std::to_string(font->face_index());
  if (!face_key.empty())
    if (auto it = face_ranges_.find(face_key); it != face_ranges_.end()) {
      out = it->second;
      return !out.empty();
    }
  const uint32_t tag = gdi::table_tag("cmap");
  const uint32_t size = gdi::get_font_data(dc, tag, 0, {});
  if (size == gdi::ggo::gdi_error || size == 0) {
    out = CharSetRanges(tm.char_set);
    return !out.empty();
  }
  std::vector<uint8_t> cmap(size);
  if (gdi::get_font_data(dc, tag, 0, cmap) == gdi::ggo::gdi_error) return false;
  out = ranges_from_cmap(cmap);
  if (!face_key.empty()) face_ranges_.emplace(std::move(face_key), out);
  return !out.empty();
}

uint32_t zt_job::GetGlyphIndex(gdi::Hdc dc, char32_t c) {
  auto* d = gdi::dc_from(dc);
  if (!d) return 0;
  auto font = gdi::selected_font(*d);
  return font ? font->glyph_index(c) : 0;
}

int32_t zt_job::GetGlyphOutlineMapped(gdi::Hdc dc, char32_t c, uint32_t format, gdi::GlyphMetrics& metrics,
                                      std::vector<uint8_t>* buffer, const gdi::Mat2& transform) {
  uint32_t result;
  if (c <= 126) {
    result = GetGlyphOutlineA(dc, uint32_t(c), format, metrics, buffer, transform);
  } else {
    const uint32_t glyph = GetGlyphIndex(dc, c);
    if (glyph == 0) {
      metrics = {};
      metrics.black_box_x = metrics.black_box_y = 1;
      return -1;
    }
    result = GetGlyphOutlineW(dc, glyph, format | gdi::ggo::glyph_index, metrics, buffer, transform);
  }
  return result == gdi::ggo::gdi_error ? -1 : int32_t(result);
}

bool zt_job::IsMissingGlyph(gdi::Hdc dc, std::u16string_view text) {
  if (text.empty()) return false;
  const char32_t c = FirstCodePoint(text);
  gdi::GlyphMetrics gm;
  if (GetGlyphOutlineW(dc, uint32_t(c), gdi::ggo::metrics, gm, nullptr, gdi::Mat2{}) == gdi::ggo::gdi_error &&
      GetGlyphOutlineMapped(dc, c, gdi::ggo::metrics, gm, nullptr, gdi::Mat2{}) < 0)
    return false;
  if (gm.black_box_x == 1 && gm.black_box_y == 1 && gm.glyph_origin == gdi::Point{}) return true;
  gdi::TextMetric tm;
  if (!GetTextMetrics(dc, tm)) return false;
  // A glyph hanging below the font's descent is the substitute box of a
  // face that lacks the character.
  return int32_t(gm.black_box_y) - gm.glyph_origin.y > tm.descent;
}

gdi::HFont zt_job::CreateFontToFit(gdi::Hdc dc, const gdi::LogFont& request) {
  const int32_t want_w = request.width, want_h = request.height;
  gdi::LogFont lf = request;
  const gdi::Handle previous = GetCurrentObject(dc, gdi::ObjType::font);
  for (int step = 0;; ++step) {
    gdi::HFont font = CreateFontIndirect(lf);
    if (!font) return {};
    SelectObject(dc, font);
    gdi::TextMetric tm;
    const bool measured = GetTextMetrics(dc, tm);
    if (previous) SelectObject(dc, previous);
    const bool too_big =
        measured && ((want_w != 0 && want_w < tm.ave_char_width) ||
                     (want_h > 0 && tm.height + tm.external_leading > want_h));
    if (!too_big || lf.height == 0 || step >= kMaxFitSteps) return font;
    gdi::delete_object(font);
    if (want_w >= tm.ave_char_width && (tm.external_leading != 0 || want_h + 1 == tm.height + tm.external_leading)) {
      lf.height = StepTowardZero(lf.height);
    } else {
      lf.height = StepTowardZero(lf.height);
      if (lf.width > 0) lf.width -= 1;
    }
  }
}

bool zt_job::SelectFallbackFont(gdi::Hdc dc, fontitem& entry) {
  if (entry.face.empty() || entry.unusable || entry.is_auto()) return false;
  if (!entry.font) {
    const gdi::Handle current = GetCurrentObject(dc, gdi::ObjType::font);
    gdi::LogFont lf;
    if (!current || !gdi::get_font_object(current, lf)) lf = {};
    lf.face_name = entry.face.substr(0, gdi::max_face_name);
    lf.char_set = gdi::charset::default_;
    // The face at its own proportions: a width asked for the line's face
    // would stretch or squeeze another face's letters by the ratio of the
    // two faces' average widths.  Cells narrow each letter when drawn.
    lf.width = 0;
    entry.font = CreateFontToFit(dc, lf);
    if (!entry.font) {
      entry.unusable = true;
      return false;
    }
  }
  if (entry.has_ranges) return true;
  const gdi::Handle previous = SelectObject(dc, entry.font);
  const std::string got = GetFontFaceName(dc);
  bool usable = true;
  if (!shell::iequals(got, entry.face.substr(0, gdi::max_face_name)) && !IsEquivalentFace(entry.face, got)) {
    // The system gave another face for this name: useless as a fallback.
    usable = false;
  } else {
    GetFontRanges(dc, entry.ranges);
    entry.has_ranges = true;
  }
  if (previous) SelectObject(dc, previous);
  if (!usable) {
    entry.unusable = true;
    gdi::delete_object(entry.font);
    entry.font = {};
  }
  return usable;
}

bool zt_job::AddFallbackFontForChar(gdi::Hdc, char32_t c, int order, fontbank_type& list) {
  if (order < 0 || order > 3) order = kOrderFixedFirst;
  std::vector<std::string> exclude;
  for (const auto& entry : list)
    if (!entry.is_auto()) exclude.push_back(entry.face);
  auto family = gdi::find_family_for_char(c, gdi::PitchOrder(order), exclude);
  if (!family) return false;
  fontitem found(*family);
  if (!list.empty() && list.back().is_auto())
    list.back() = std::move(found);
  else
    list.push_back(std::move(found));
  list.emplace_back("Auto");
  return true;
}

bool zt_job::SelectFallbackForRun(gdi::Hdc dc, std::u16string_view text, bool fixed, int32_t cell, int order,
                                  char_ranges& ranges, fontbank_type& list) {
  if (list.empty() || text.empty()) return false;
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    if (CharInRanges(FirstCodePoint(text.substr(i), &n), no_fallback_chars())) return false;
    i += n;
  }
  if (cell == 0) fixed = false;
  const char32_t first = FirstCodePoint(text);
  const bool width_check = fixed;
  const gdi::Handle previous = GetCurrentObject(dc, gdi::ObjType::font);
  gdi::TextMetric line_tm;
  const bool line_measured = width_check && GetTextMetrics(dc, line_tm);
  // A face the search finds may still be of no use here (the device may
  // not draw it, or it lacks a character of the cluster): the search then
  // goes on past it, a few faces at most.
  constexpr int kMaxSearches = 6;
  int searches = 0;
  bool search_failed = false;
  // The first face that holds the letter but only too wide for its cell:
  // taken for a single letter when no face fits, as it is narrowed to its
  // cell (a longer run is first tried in shorter pieces).
  size_t too_wide = list.size() + 1;
  // Some face holds the first letter, though not with the rest of the run:
  // the letter has a face, and a shorter run finds it.
  bool first_held = false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i + 1 == list.size() && list[i].is_auto() && !search_failed && searches < kMaxSearches) {
      ++searches;
      search_failed = !AddFallbackFontForChar(dc, first, order, list);
    }
    fontitem& entry = list[i];
    if (!SelectFallbackFont(dc, entry)) continue;
    if (TextInRanges(text, entry.ranges) < text.size()) {
      first_held = first_held || CharInRanges(first, entry.ranges);
      continue;
    }
    SelectObject(dc, entry.font);
    bool take = first == U' ' || !IsMissingGlyph(dc, text);
    first_held = first_held || take;
    // Every letter of the run is checked, not only the first: the face
    // serves the whole run.
    for (size_t at = 0; take && width_check && at < text.size();) {
      size_t units = 0;
      const char32_t c = FirstCodePoint(text.substr(at), &units);
      units = std::max<size_t>(units, 1);
      gdi::Size size;
      if (!IsWideChar(c, WideCharSet) && c >= 0xA1 && c <= 0x266F &&
          GetTextExtentPointW(dc, text.substr(at, units), size) && size.cx * 10 > cell * 11) {
        take = false;
        if (too_wide > list.size()) too_wide = i;
      }
      at += units;
    }
    // A face of tall line metrics (a math face) is made small to fit the
    // line's height: its letters would stand at a fraction of the line's
    // size.  Taken, like one too wide, only when no face fits.
    gdi::TextMetric tm;
    if (take && line_measured && GetTextMetrics(dc, tm) &&
        2 * (tm.height - tm.internal_leading) < line_tm.height - line_tm.internal_leading) {
      take = false;
      if (too_wide > list.size()) too_wide = i;
    }
    if (take) {
      ranges = entry.ranges;
      return true;
    }
    if (previous) SelectObject(dc, previous);
  }
  size_t first_units = 0;
  FirstCodePoint(text, &first_units);
  if (too_wide < list.size() && first_units >= text.size()) {
    SelectObject(dc, list[too_wide].font);
    ranges = list[too_wide].ranges;
    return true;
  }
  // A character no installed face holds is not searched for again.  A run
  // that no one face holds whole says nothing of its first letter alone.
  if (!first_held && (search_failed || (!fixed && searches > 0 && first_units == text.size())))
    AddToRanges(no_fallback_chars(), first);
  if (previous) SelectObject(dc, previous);
  return false;
}

bool zt_job::TextExtentWithFallback(gdi::Hdc dc, std::u16string_view text, bool fixed, int32_t cell, int order,
                                    fontbank_type& list, const char_ranges& ranges, gdi::Size& out) {
  gdi::TextMetric tm;
  const bool symbol = GetTextMetrics(dc, tm) && tm.char_set == gdi::charset::symbol;
  if (list.empty() || symbol || text.empty() || CharInRanges(FirstCodePoint(text), ranges))
    return GetTextExtentPointW(dc, text, out);
  const gdi::Handle previous = GetCurrentObject(dc, gdi::ObjType::font);
  size_t units = 0;
  FirstCodePoint(text, &units);
  char_ranges fallback_ranges;
  SelectFallbackForRun(dc, text.substr(0, units), fixed, cell, order, fallback_ranges, list);
  const bool ok = GetTextExtentPointW(dc, text, out);
  if (previous) SelectObject(dc, previous);
  return ok;
}

bool zt_job::DrawMonoBitmap(gdi::Hdc dc, gdi::HBitmap bitmap, int32_t height, int32_t width, int32_t y,
                            int32_t x) {
  gdi::BitmapInfoShort info;
  if (!gdi::get_bitmap_info(bitmap, info)) return false;
  gdi::Hdc mem = CreateCompatibleDC(dc);
  if (!mem) return false;
  const gdi::Handle old_bitmap = SelectObject(mem, bitmap);
  bool ok;
  const int bk_mode = GetBkMode(dc);
  const bool one_bit = GetDeviceCaps(dc, gdi::caps::bitspixel) * GetDeviceCaps(dc, gdi::caps::planes) == 1;
  auto blit = [&](uint32_t rop) {
    return StretchBlt(dc, x, y, width, height, mem, 0, 0, info.width, info.height, rop);
  };
  if (bk_mode == gdi::bk_mode::transparent && one_bit) {
    ok = blit(gdi::rop::srcand);
  } else if (bk_mode == gdi::bk_mode::transparent) {
    const gdi::ColorRef text = SetTextColor(dc, gdi::white);
    const gdi::ColorRef back = SetBkColor(dc, gdi::black);
    ok = blit(0x00220326);  // clear the glyph's pixels: destination AND NOT source
    SetTextColor(dc, text);
    ok = blit(gdi::rop::srcpaint) && ok;  // then paint them in the text colour
    SetBkColor(dc, back);
  } else if (width < info.width || height < info.height) {
    // Shrinking in one copy would lose thin strokes to the background.
    const int stretch = SetStretchBltMode(dc, gdi::stretch_mode::blackonwhite);
    const gdi::ColorRef text = SetTextColor(dc, gdi::black);
    ok = blit(gdi::rop::srccopy);
    SetTextColor(dc, text);
    const gdi::ColorRef back = SetBkColor(dc, gdi::black);
    ok = blit(gdi::rop::srcpaint) && ok;
    SetBkColor(dc, back);
    SetStretchBltMode(dc, stretch);
  } else {
    ok = blit(gdi::rop::srccopy);
  }
  SelectObject(mem, old_bitmap);
  DeleteDC(mem);
  return ok;
}

}  // namespace tessara::job

/*
 * Lays out a UTF-16 string for the character-placement call. The text is split into code points
 * and given FriBidi levels, and the level runs are put into display order. Each run is then turned
 * into glyphs, either one per code point through the font's own lookup or by HarfBuzz shaping.
 * From the glyph advances it derives caret positions, character classes, the order array, the
 * mirrored display string, the fitting count and justification, all indexed per UTF-16 unit.
 * `shaping_face` keeps one HarfBuzz font per font file and face index for the life of the process,
 * behind a mutex. `font_language_info` reports which placement features a font can use, from its
 * charset, a few test glyphs and its tables.
 */
#include "platform/gdi/placement.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <fribidi.h>
#include <hb.h>
#include <hb-ot.h>

#include "platform/gdi/font_face.h"

namespace tessara::gdi {

namespace {

constexpr std::size_t max_placement_text = 0xFFFF;

struct HbFontFree {
  void operator()(hb_font_t* f) const { hb_font_destroy(f); }
};
struct HbBufferFree {
  void operator()(hb_buffer_t* b) const { hb_buffer_destroy(b); }
};

// A HarfBuzz font for a face, scaled to font units, kept with the face data
// whose bytes it reads.
struct ShapingFace {
  std::shared_ptr<FaceData> data;
  std::unique_ptr<hb_font_t, HbFontFree> font;
};

// The slot is created empty before loading, so a face that fails to load leaves a null entry and
// is tried again on the next call.
const ShapingFace* shaping_face(const Font& f) {
  static std::mutex m;
  static std::map<std::pair<std::string, int>, std::unique_ptr<ShapingFace>> cache;
  std::lock_guard lock(m);
  auto& slot = cache[{f.file_path(), f.face_index()}];
  if (slot) return slot.get();
  auto data = FaceData::load(f.file_path(), f.face_index());
  if (!data) return nullptr;
  // The blob points into the face data's bytes without copying them; keeping `data` in the cached
  // ShapingFace keeps those bytes alive as long as the HarfBuzz font reads them.
  const auto& bytes = data->file_bytes();
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, unsigned(f.face_index()));
  // These destroy calls drop only the local references; under HarfBuzz reference counting the font
  // still holds the face, and the face holds the blob.
  hb_blob_destroy(blob);
  hb_font_t* font = hb_font_create(face);
  hb_face_destroy(face);
  int upem = int(hb_face_get_upem(hb_font_get_face(font)));
  // A scale equal to units per em makes shaped positions come back in font units, which are turned
  // into device units later through sx and sy.
  hb_font_set_scale(font, upem, upem);
  hb_ot_font_set_funcs(font);
  slot = std::make_unique<ShapingFace>(ShapingFace{std::move(data), std::unique_ptr<hb_font_t, HbFontFree>(font)});
  return slot.get();
}

// Right-to-left and Arabic letters both get the hebrew class, and every bidi type not listed is
// neutral.
std::uint8_t class_of(FriBidiCharType t) {
  switch (t) {
    case FRIBIDI_TYPE_LTR: return gcpclass::latin;
    case FRIBIDI_TYPE_RTL:
    case FRIBIDI_TYPE_AL: return gcpclass::hebrew;
    case FRIBIDI_TYPE_EN: return gcpclass::latinnumber;
    case FRIBIDI_TYPE_AN: return gcpclass::localnumber;
    case FRIBIDI_TYPE_ES: return gcpclass::latinnumericseparator;
    case FRIBIDI_TYPE_ET: return gcpclass::latinnumericterminator;
    case FRIBIDI_TYPE_CS: return gcpclass::numericseparator;
    default: return gcpclass::neutral;
  }
}

struct PlacedGlyph {
  std::uint32_t glyph = 0;
  std::uint32_t cluster = 0;  // code point index of the first character it shows
  std::int32_t dx = 0;
  Point offset;
  bool rtl = false;
};

}  // namespace

std::optional<CharacterPlacement> character_placement(const Font& font, std::u16string_view text,
                                                      std::int32_t max_extent, std::uint32_t flags,
                                                      bool rtl_reading) {
  if (text.size() > max_placement_text) return std::nullopt;
  CharacterPlacement r;
  r.extent = Size{0, font.text_metric().height};
  if (text.empty()) return r;

  // Code points, and the first code unit of each.
  std::vector<FriBidiChar> cps;
  std::vector<std::uint32_t> unit_of;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    unit_of.push_back(std::uint32_t(i));
    // A high surrogate followed by a low one becomes one code point, e.g. 0xD83D, 0xDE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a lone surrogate is kept as its own code point.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    cps.push_back(c);
  }
  const auto n = FriBidiStrIndex(cps.size());
  // Gives the half-open range of UTF-16 units of one code point: one unit, or two for a surrogate
  // pair.
  auto units_of = [&](std::size_t cp) {
    std::uint32_t from = unit_of[cp];
    std::uint32_t to = cp + 1 < unit_of.size() ? unit_of[cp + 1] : std::uint32_t(text.size());
    return std::make_pair(from, to);
  };

  // Bidi levels.
  std::vector<FriBidiCharType> types(cps.size());
  std::vector<FriBidiBracketType> brackets(cps.size());
  std::vector<FriBidiLevel> levels(cps.size(), 0);
  fribidi_get_bidi_types(cps.data(), n, types.data());
  // Without reorder every level stays 0, so the text forms one left-to-right run and nothing is
  // reversed.
  if (flags & gcp::reorder) {
    fribidi_get_bracket_types(cps.data(), n, types.data(), brackets.data());
    FriBidiParType base = rtl_reading ? FRIBIDI_PAR_RTL : FRIBIDI_PAR_LTR;
    if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &base, levels.data()) == 0)
      return std::nullopt;
  }

  // Runs of one level in logical order, then in display order (rule L2).
  struct Run {
    std::size_t start, end;
    FriBidiLevel level;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < cps.size();) {
    std::size_t j = i;
    while (j < cps.size() && levels[j] == levels[i]) ++j;
    runs.push_back({i, j, levels[i]});
    i = j;
  }
  FriBidiLevel max_level = 0, min_odd = 255;
  for (const auto& run : runs) {
    max_level = std::max(max_level, run.level);
    if (run.level & 1) min_odd = std::min(min_odd, run.level);
  }
  // Rule L2: from the highest level down to the lowest odd one, each maximal stretch of runs at
  // that level or above is reversed. For runs at levels 0, 1, 2, pass 2 reverses the last run
  // alone and pass 1 reverses the last two, giving the display order 0, 2, 1.
  for (int lv = max_level; lv >= int(min_odd) && lv > 0; --lv)
    for (std::size_t i = 0; i < runs.size();) {
      if (runs[i].level < lv) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < runs.size() && runs[j].level >= lv) ++j;
      std::reverse(runs.begin() + std::ptrdiff_t(i), runs.begin() + std::ptrdiff_t(j));
      i = j;
    }

  // Glyphs per run.
  const bool shape = (flags & (gcp::glyphshape | gcp::ligate)) != 0;
  // Shaping is used only when glyphshape or ligate is asked for and the face loads; otherwise each
  // code point gets its nominal glyph and advance, reversed within right-to-left runs.
  const ShapingFace* sf = shape ? shaping_face(font) : nullptr;
  const double sx = font.units_to_device_x(), sy = font.units_to_device_y();
  std::vector<PlacedGlyph> placed;
  std::unique_ptr<hb_buffer_t, HbBufferFree> buf(hb_buffer_create());
  for (const auto& run : runs) {
    const bool rtl = run.level & 1;
    if (!sf) {
      std::vector<PlacedGlyph> piece;
      for (std::size_t k = run.start; k < run.end; ++k) {
        std::uint32_t g = font.glyph_index(cps[k]);
        piece.push_back({g, std::uint32_t(k), font.glyph_advance(g), {}, rtl});
      }
      if (rtl) std::reverse(piece.begin(), piece.end());
      placed.insert(placed.end(), piece.begin(), piece.end());
      continue;
    }
    hb_buffer_clear_contents(buf.get());
    // The whole text goes in as context, with only the run as the item, so HarfBuzz cluster values
    // are code point indices into cps, just like `k` in the unshaped branch.
    hb_buffer_add_utf32(buf.get(), cps.data(), int(cps.size()), unsigned(run.start), int(run.end - run.start));
    hb_buffer_set_direction(buf.get(), rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_guess_segment_properties(buf.get());
    std::vector<hb_feature_t> features;
    hb_feature_t f;
    // Kerning is turned off unless usekerning is set, and standard and contextual ligatures unless
    // ligate is set.
    if (!(flags & gcp::usekerning) && hb_feature_from_string("kern=0", -1, &f)) features.push_back(f);
    if (!(flags & gcp::ligate)) {
      for (const char* s : {"liga=0", "clig=0"})
        if (hb_feature_from_string(s, -1, &f)) features.push_back(f);
    }
    hb_shape(sf->font.get(), buf.get(), features.data(), unsigned(features.size()));
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf.get(), &count);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf.get(), &count);
    for (unsigned k = 0; k < count; ++k) {
      std::uint32_t g = info[k].codepoint;
      std::int32_t base = font.glyph_advance(g);
      if (base < 0) base = 0;
      // The font's own integer advance, moved by what shaping changed.
      double nominal_units = sf->data->advance_units(g);
      // Example: a base advance of 10, 500 nominal units shaped to 480 and sx 0.05 give 10 +
      // round(-1.0) = 9.
      std::int32_t dx = base + round_half_away((pos[k].x_advance - nominal_units) * sx);
      // The y offset is negated because HarfBuzz y grows upward while device y grows downward.
      Point off{round_half_away(pos[k].x_offset * sx), -round_half_away(pos[k].y_offset * sy)};
      placed.push_back({g, info[k].cluster, dx, off, rtl});
    }
  }

  // Glyph results, and the x of each glyph.
  std::vector<std::int32_t> glyph_x(placed.size());
  std::int32_t x = 0;
  // glyph_x holds the running pen position before each glyph, and x ends as the total advance.
  for (std::size_t k = 0; k < placed.size(); ++k) {
    glyph_x[k] = x;
    x += placed[k].dx;
    r.glyphs.push_back(std::uint16_t(placed[k].glyph));
    r.dx.push_back(placed[k].dx);
    r.offsets.push_back(placed[k].offset);
  }

  // Clusters: the code points from a cluster value up to the next one in
  // logical order share the cluster's glyphs.
  std::vector<std::uint32_t> starts;
  for (const auto& p : placed) starts.push_back(p.cluster);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  struct Span {
    std::int32_t x0 = INT32_MAX, x1 = INT32_MIN;
    bool rtl = false;
  };
  std::map<std::uint32_t, Span> spans;
  // Each cluster spans from its leftmost glyph start to its furthest glyph end, with negative
  // advances counted as 0; its direction is that of its last glyph.
  for (std::size_t k = 0; k < placed.size(); ++k) {
    auto& s = spans[placed[k].cluster];
    s.x0 = std::min(s.x0, glyph_x[k]);
    s.x1 = std::max(s.x1, glyph_x[k] + std::max(0, placed[k].dx));
    s.rtl = placed[k].rtl;
  }

  // Per-character results.
  r.caret_pos.assign(text.size(), 0);
  r.classes.assign(text.size(), gcpclass::neutral);
  std::vector<std::int32_t> char_width(cps.size(), 0);
  // A cluster's width is shared out evenly among its code points. With w = 10 and 3 code points
  // the bounds are 0, 3, 6, 10, giving widths 3, 3, 4 and carets x0, x0+3, x0+6, or x1, x1-3, x1-6
  // in a right-to-left cluster.
  for (std::size_t ci = 0; ci < starts.size(); ++ci) {
    std::uint32_t from = starts[ci];
    std::uint32_t to = ci + 1 < starts.size() ? starts[ci + 1] : std::uint32_t(cps.size());
    const Span& s = spans[from];
    const std::int32_t w = s.x1 - s.x0, count = std::int32_t(to - from);
    for (std::uint32_t cp = from; cp < to; ++cp) {
      std::int32_t k = std::int32_t(cp - from);
      std::int32_t share_start = w * k / count, share_end = w * (k + 1) / count;
      std::int32_t caret = s.rtl ? s.x1 - share_start : s.x0 + share_start;
      char_width[cp] = share_end - share_start;
      auto [u0, u1] = units_of(cp);
      for (std::uint32_t u = u0; u < u1; ++u) r.caret_pos[u] = caret;
    }
  }
  for (std::size_t cp = 0; cp < cps.size(); ++cp) {
    auto [u0, u1] = units_of(cp);
    for (std::uint32_t u = u0; u < u1; ++u) r.classes[u] = class_of(types[cp]);
  }

  // Display-order string and the order array.
  r.order.assign(text.size(), 0);
  for (const auto& run : runs) {
    const bool rtl = run.level & 1;
    for (std::size_t i = 0; i < run.end - run.start; ++i) {
      std::size_t cp = rtl ? run.end - 1 - i : run.start + i;
      FriBidiChar c = cps[cp];
      // In right-to-left runs, characters with a mirror form (such as brackets) are swapped unless
      // symswapoff is set.
      if (rtl && !(flags & gcp::symswapoff)) {
        FriBidiChar mirrored = c;
        if (fribidi_get_mirror_char(c, &mirrored)) c = mirrored;
      }
      auto [u0, u1] = units_of(cp);
      // Each UTF-16 unit maps to its index in out_string, so the two units of a surrogate pair get
      // consecutive indices.
      for (std::uint32_t u = u0; u < u1; ++u) r.order[u] = std::uint32_t(r.out_string.size() + (u - u0));
      if (c >= 0x10000) {
        r.out_string += char16_t(0xD800 + ((c - 0x10000) >> 10));
        r.out_string += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        r.out_string += char16_t(c);
      }
    }
  }

  // Fitting and justification.
  std::int32_t width = x;
  r.max_fit = std::int32_t(text.size());
  if ((flags & gcp::maxextent) && max_extent >= 0) {
    std::int64_t sum = 0;
    std::size_t fit = 0;
    // Whole code points are counted in logical order while their widths fit. With widths 4, 5, 6
    // and max_extent 10, two fit (sum 9); max_fit is then the unit index of the third, and the
    // width becomes 9.
    for (; fit < cps.size(); ++fit) {
      if (sum + char_width[fit] > max_extent) break;
      sum += char_width[fit];
    }
    r.max_fit = std::int32_t(fit < cps.size() ? unit_of[fit] : text.size());
    width = std::int32_t(sum);
  }
  // Space glyphs take the extra width, or every glyph but the last when there are none. The first
  // `rest` targets get one more unit, so an extra 7 over 3 targets adds 3, 2, 2.
  if ((flags & gcp::justify) && max_extent > width && !r.dx.empty()) {
    const std::uint32_t space = font.glyph_index(U' ');
    std::vector<std::size_t> targets;
    for (std::size_t k = 0; k < r.glyphs.size(); ++k)
      if (space != 0 && r.glyphs[k] == space) targets.push_back(k);
    if (targets.empty())
      for (std::size_t k = 0; k + 1 < r.glyphs.size(); ++k) targets.push_back(k);
    if (!targets.empty()) {
      std::int32_t extra = max_extent - width;
      std::int32_t each = extra / std::int32_t(targets.size());
      std::int32_t rest = extra % std::int32_t(targets.size());
      for (std::size_t t = 0; t < targets.size(); ++t) r.dx[targets[t]] += each + (std::int32_t(t) < rest ? 1 : 0);
      width = max_extent;
    }
  }
  r.extent.cx = width;
  return r;
}

std::uint32_t font_language_info(const Font& font) {
  std::uint32_t out = 0;
  // These double-byte charsets set the dbcs flag.
  switch (font.text_metric().char_set) {
    case charset::shiftjis:
    case charset::hangul:
    case charset::johab:
    case charset::gb2312:
    case charset::chinesebig5: out |= gcp::dbcs; break;
    default: break;
  }
  // Having a Hebrew or an Arabic letter marks the font as needing reordering.
  const bool hebrew = font.has_glyph(U'\u05D0'), arabic = font.has_glyph(U'\u0627');
  if (hebrew || arabic) out |= gcp::reorder;
  if (font.font_data_size(table_tag("GSUB")) > 0) out |= gcp::glyphshape | gcp::ligate;
  if (arabic && font.has_glyph(U'\u0640')) out |= gcp::kashida;
  if (font.has_glyph(U'\u0301') || font.has_glyph(U'\u05B4') || font.has_glyph(U'\u064E')) out |= gcp::diacritic;
  if (font.font_data_size(table_tag("kern")) > 0 || font.font_data_size(table_tag("GPOS")) > 0)
    out |= gcp::usekerning;
  // fli_glyphs is set when the font has more glyphs than its Unicode ranges report, plus one.
  if (font.glyph_count() > font.unicode_ranges().glyphs_supported + 1) out |= gcp::fli_glyphs;
  return out;
}

}  // namespace tessara::gdi

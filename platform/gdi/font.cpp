/*
 * Turns a logical-font request into a realized Font at one resolution, and measures text with it.
 * create() checks the request, looks in a small most-recently-used list of fonts already made, and
 * otherwise matches a face, loads it and derives the text and outline metrics from its tables.
 * Each list entry is stamped with the font-registry change count, so fonts made before a private
 * font came or went are never reused; forget_made_fonts() drops entries by file. The measuring
 * calls all go through RunRounding and JustifySpread, so text_extent, advances, text_extent_ex and
 * glyph_extent add the same integer widths.
 */
#include "platform/gdi/font.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "platform/gdi/font_face.h"
#include "platform/gdi/font_impl.h"
#include "platform/gdi/font_registry.h"

namespace tessara::gdi {

namespace {

// Largest absolute requested height or width, in pixels, that create() accepts.
constexpr std::int32_t max_font_pixels = 100000;

// The fonts made last, kept for a request made again (oldest first), each
// with the state of the font registry it was matched in.
constexpr std::size_t kept_fonts = 64;
// A list entry: the font and the registry change count it was matched under; a lookup only hits
// when that count is still current.
struct made_font {
  std::shared_ptr<const Font> font;
  std::uint64_t registry = 0;
};
std::mutex made_fonts_mutex;
// Function-local static list; every read and write of it holds made_fonts_mutex.
std::vector<made_font>& made_fonts() {
  static std::vector<made_font> fonts;
  return fonts;
}

// Family bits of the text metrics from the PANOSE classification, else the
// IBM family class.
std::uint8_t family_bits(const FaceTables& t) {
  using namespace pitch_family;
  const auto& p = t.panose;
  // Byte 0 of the PANOSE classification picks the kind; for Latin text, byte 3 equal to 9 gives
  // modern, byte 1 from 11 to 13 gives swiss, and anything else roman.
  switch (p[0]) {
    case 2:  // Latin text
      if (p[3] == 9) return ff_modern;
      if (p[1] >= 11 && p[1] <= 13) return ff_swiss;
      return ff_roman;
    case 3: return ff_script;
    case 4:
    case 5: return ff_decorative;
    default: break;
  }
  // Only when PANOSE decides nothing: the high byte of the family class picks the family, and any
  // class not listed gives dontcare.
  switch (t.family_class >> 8) {
    case 1: case 2: case 3: case 4: case 5: case 7: return ff_roman;
    case 8: return ff_swiss;
    case 10: return ff_script;
    case 9: case 12: return ff_decorative;
    default: return ff_dontcare;
  }
}

// The charset a font reports: the one asked for when the face supports it,
// else the first the face supports.
std::uint8_t reported_charset(const FaceData& face, std::uint8_t wanted) {
  auto list = charsets_of_face(face.path(), face.index());
  // A face with a symbol character map always reports symbol, whatever was asked.
  if (face.tables().symbol_cmap) return charset::symbol;
  if (wanted != charset::default_ && std::find(list.begin(), list.end(), wanted) != list.end()) return wanted;
  // OEM is reported when asked for even if the face's list lacks it; any other unsupported request
  // falls to the first non-symbol charset, then to the first entry, then ANSI for an empty list.
  if (wanted == charset::oem) return charset::oem;
  for (auto cs : list)
    if (cs != charset::symbol) return cs;
  return list.empty() ? charset::ansi : list.front();
}

}  // namespace

Font::Font() = default;
Font::~Font() = default;

// The size object belongs to a face that other fonts share, so it is released under the face's
// mutex.
Font::Impl::~Impl() {
  if (size && face) {
    std::lock_guard lock(face->mutex());
    FT_Done_Size(size);
  }
}

// Example: height 20 with a Windows ascent of 1854, descent of 434 and 2048 units per em gives a
// cell of 2288 and an em of 20 * 2048 / 2288, about 17.9; height -20 gives 20; a face with no cell
// keeps the height as the em.
double em_for_height(double height, double win_ascent, double win_descent, double units_per_em) {
  if (height < 0) return -height;
  const double cell = win_ascent + win_descent;
  return cell > 0 ? height * units_per_em / cell : height;
}

std::shared_ptr<const Font> Font::create(const LogFont& request, int dpi_x, int dpi_y) {
  if (dpi_x < 1 || dpi_y < 1 || dpi_x > 10000 || dpi_y > 10000) {
    debug_log("Font request with a bad resolution");
    return nullptr;
  }
  // Widened to 64 bits before abs so that INT32_MIN does not overflow.
  if (std::abs(std::int64_t(request.height)) > max_font_pixels ||
      std::abs(std::int64_t(request.width)) > max_font_pixels) {
    debug_log("Font request with a bad size: " + std::to_string(request.height));
    return nullptr;
  }
  // The same request at the same resolution is the same font while no
  // private font comes or goes: documents switch between a few weights and
  // sizes at every word, and a font made again would match, size its face
  // and render its glyphs again.
  LogFont asked = request;
  // The trimmed copy is both the list key and the stored request; face matching below still uses
  // the untrimmed request.
  if (asked.face_name.size() > 4 * max_face_name) asked.face_name.resize(4 * max_face_name);
  const std::uint64_t registry = font_registry_changes();
  {
    std::lock_guard lock(made_fonts_mutex);
    auto& made = made_fonts();
    // A hit moves to the back, so the back holds the most recently used font and the eviction
    // below removes the least recently used.
    for (auto it = made.begin(); it != made.end(); ++it) {
      const Font& f = *it->font;
      if (it->registry == registry && f.dpi_x_ == dpi_x && f.dpi_y_ == dpi_y && f.request_ == asked) {
        made_font hit = *it;
        made.erase(it);
        made.push_back(hit);
        return hit.font;
      }
    }
  }
  // Failures return null without adding anything to the list.
  auto match = match_face(request);
  if (!match) return nullptr;
  auto face = FaceData::load(match->path, match->index);
  if (!face) return nullptr;

  std::shared_ptr<Font> font(new Font);
  font->request_ = std::move(asked);
  font->dpi_x_ = dpi_x;
  font->dpi_y_ = dpi_y;
  font->face_name_ = match->family;
  font->impl_ = std::make_unique<Impl>();
  Impl& im = *font->impl_;
  im.face = face;
  const FaceTables& t = face->tables();
  const double upem = t.units_per_em;
  const double cell_units = double(t.win_ascent) + double(t.win_descent);

  // Height: negative = em height, positive = cell height, 0 = 12 points.
  std::int32_t height = request.height;
  // Example: at 300 dpi a zero height becomes -round(12 * 300 / 72) = -50, an em of 50 pixels.
  if (height == 0) height = -round_half_away(12.0 * dpi_y / 72.0);
  // The size is the exact one where the whole-unit height is its rounding:
  // at a coarse resolution the rounding alone would make text up to a few
  // percent smaller or larger than on a fine device.
  const double exact = request.exact_height != 0 && round_half_away(request.exact_height) == height
                           ? request.exact_height
                           : double(height);
  TextMetric& tm = font->metric_;
  // Example: exact_height 12.4 with height 12 rounds to 12, so the em is computed from 12.4; an
  // exact height of 12.6 would not match 12 and the whole number is used.
  im.em_y = em_for_height(exact, t.win_ascent, t.win_descent, upem);
  // For an em height the cell height is the sum of the rounded parts; for a cell height the
  // descent takes the remainder, so ascent plus descent is exactly the request (20 with ascent
  // 1854 and descent 434: ascent round(16.2) = 16, descent 4).
  if (height < 0) {
    tm.ascent = round_half_away(t.win_ascent * im.em_y / upem);
    tm.descent = round_half_away(t.win_descent * im.em_y / upem);
    tm.height = tm.ascent + tm.descent;
  } else {
    tm.height = height;
    tm.ascent = round_half_away(double(t.win_ascent) * height / cell_units);
    tm.descent = height - tm.ascent;
  }
  const std::int32_t em_pixels = round_half_away(im.em_y);
  // Internal leading is what the cell adds beyond the rounded em.
  tm.internal_leading = tm.height - em_pixels;
  {
    // The hhea line gap less however much the Windows cell exceeds the hhea ascender-to-descender
    // span (the descender is negative), scaled and clamped at zero.
    double gap = double(t.hhea_line_gap) -
                 (cell_units - (double(t.hhea_ascender) - double(t.hhea_descender)));
    tm.external_leading = std::max(0, round_half_away(gap * im.em_y / upem));
  }
  // Width: natural (the em at the horizontal resolution), or scaled so that
  // the average character width is the one asked for.
  std::int32_t width = request.width < 0 ? -request.width : request.width;
  // Example: width 10 with 2048 units per em and an average width of 904 units gives an em of
  // about 22.7 pixels; with no width, the vertical em is scaled by the dpi ratio so the em stays
  // square on paper.
  if (width != 0 && t.x_avg_char_width > 0)
    im.em_x = width * upem / t.x_avg_char_width;
  else
    im.em_x = im.em_y * dpi_x / dpi_y;
  im.scale_x = im.em_x / upem;
  im.scale_y = im.em_y / upem;
  // Checked after both ems are known, before anything is stored in the list.
  if (im.em_y < 0.02 || im.em_x < 0.02) {
    debug_log("Font request with a bad size: " + std::to_string(request.height));
    return nullptr;
  }

  // The face's own tables decide: fontconfig's answer may already carry the
  // style it would simulate.
  font->synthetic_bold_ = request.weight >= 600 && t.weight_class < 600;
  font->synthetic_italic_ = request.italic && !t.italic;
  if (font->synthetic_bold_) {
    im.bold_strength = std::max(1.0, im.em_y / 32.0);
    im.bold_extra = round_half_away(im.bold_strength);
  }
  // Escapement comes in tenths of a degree: 900 becomes pi/2.
  im.angle = request.escapement / 10.0 * M_PI / 180.0;
  // Set when a symbol charset is asked of a face without a symbol map; the reported charset is
  // then symbol too.
  im.symbol_bytes = request.char_set == charset::symbol && !t.symbol_cmap;

  tm.ave_char_width = round_half_away(t.x_avg_char_width * im.scale_x) + im.bold_extra;
  tm.max_char_width = round_half_away(t.advance_width_max * im.scale_x) + im.bold_extra;
  tm.weight = font->synthetic_bold_ ? 700 : std::int32_t(t.weight_class);
  tm.overhang = 0;
  tm.digitized_aspect_x = dpi_x;
  tm.digitized_aspect_y = dpi_y;
  // Character ranges above the BMP are clamped to 0xFFFF to fit the 16-bit fields.
  tm.first_char = char16_t(std::min<std::uint32_t>(t.first_char, 0xFFFF));
  tm.last_char = char16_t(std::min<std::uint32_t>(t.last_char, 0xFFFF));
  // Without a default character in the face, the one before the first character is used, or 0 when
  // the first is 0.
  tm.default_char = char16_t(t.default_char != 0 ? t.default_char : (t.first_char > 0 ? t.first_char - 1 : 0));
  tm.break_char = char16_t(t.break_char != 0 ? t.break_char : 0x20);
  tm.italic = (t.italic || font->synthetic_italic_) ? 1 : 0;
  tm.underlined = request.underline ? 1 : 0;
  tm.struck_out = request.strike_out ? 1 : 0;
  // The fixed-pitch bit is set when the face is not fixed pitch; the vector bit is always set and
  // the TrueType bit only for TrueType outlines.
  tm.pitch_and_family = std::uint8_t(family_bits(t) | (t.fixed_pitch ? 0 : pitch_family::tmpf_fixed_pitch) |
                                     pitch_family::tmpf_vector |
                                     (t.truetype_outlines ? pitch_family::tmpf_truetype : 0));
  tm.char_set = im.symbol_bytes ? charset::symbol : reported_charset(*face, request.char_set);

  // Outline metrics.
  OutlineTextMetric& om = font->outline_;
  const double sx = im.scale_x, sy = im.scale_y;
  // The outline metrics take a copy of the text metrics here, so the text metrics must be complete
  // before this line.
  om.text_metric = tm;
  om.panose = t.panose;
  om.selection = t.fs_selection;
  om.type = t.fs_type;
  om.char_slope_rise = t.caret_slope_rise;
  om.char_slope_run = t.caret_slope_run;
  // The italic angle is stored in tenths of a degree.
  om.italic_angle = round_half_away(t.italic_angle * 10.0);
  om.em_square = t.units_per_em;
  om.ascent = round_half_away(t.typo_ascender * sy);
  om.descent = round_half_away(t.typo_descender * sy);
  om.line_gap = std::uint32_t(std::max(0, round_half_away(t.typo_line_gap * sy)));
  om.cap_em_height = std::uint32_t(std::max(0, round_half_away(t.cap_height * sy)));
  om.x_height = std::uint32_t(std::max(0, round_half_away(t.x_height * sy)));
  // Font units run y up, so the box's top is y_max and its bottom y_min.
  om.font_box = Rect{round_half_away(t.x_min * sx), round_half_away(t.y_max * sy), round_half_away(t.x_max * sx),
                     round_half_away(t.y_min * sy)};
  om.mac_ascent = round_half_away(t.hhea_ascender * sy);
  om.mac_descent = round_half_away(t.hhea_descender * sy);
  om.mac_line_gap = std::uint32_t(std::max(0, round_half_away(t.hhea_line_gap * sy)));
  om.min_ppem = t.lowest_rec_ppem;
  om.subscript_size = Point{round_half_away(t.sub_x_size * sx), round_half_away(t.sub_y_size * sy)};
  om.subscript_offset = Point{round_half_away(t.sub_x_offset * sx), round_half_away(t.sub_y_offset * sy)};
  om.superscript_size = Point{round_half_away(t.sup_x_size * sx), round_half_away(t.sup_y_size * sy)};
  om.superscript_offset = Point{round_half_away(t.sup_x_offset * sx), round_half_away(t.sup_y_offset * sy)};
  om.strikeout_size = std::uint32_t(std::max(0, round_half_away(t.strikeout_size * sy)));
  om.strikeout_position = round_half_away(t.strikeout_position * sy);
  om.underscore_size = round_half_away(t.underline_thickness * sy);
  om.underscore_position = round_half_away(t.underline_position * sy);
  om.family_name = font->face_name_;
  om.face_name = face->full_name();
  om.style_name = face->style_name();
  // The full name falls back to the face's full name when it has no unique name.
  om.full_name = face->unique_name().empty() ? face->full_name() : face->unique_name();
  om.postscript_name = face->postscript_name();

  // At 64 entries the front, least recently used, is dropped before the new font is appended.
  std::lock_guard lock(made_fonts_mutex);
  auto& made = made_fonts();
  if (made.size() >= kept_fonts) made.erase(made.begin());
  made.push_back({font, registry});
  return font;
}

// Removes every list entry made from the file; fonts already returned stay alive through their
// shared pointers.
void forget_made_fonts(const std::string& path) {
  std::lock_guard lock(made_fonts_mutex);
  std::erase_if(made_fonts(), [&](const made_font& f) { return f.font->file_path() == path; });
}

const std::string& Font::file_path() const { return impl_->face->path(); }
int Font::face_index() const { return impl_->face->index(); }
std::uint32_t Font::glyph_count() const { return impl_->face->glyph_count(); }
double Font::escapement_radians() const { return impl_->angle; }
double Font::units_to_device_x() const { return impl_->scale_x; }
double Font::units_to_device_y() const { return impl_->scale_y; }

// The outline positions are y up, so they are negated for the y-down result; a zero position falls
// back to half the descent below the baseline, or a third of the ascent above it (ascent 30: -10),
// each at least 1.
DecorationMetrics Font::decoration_metrics() const {
  DecorationMetrics d;
  const auto& om = outline_;
  d.underline_thickness = std::max(1, std::abs(om.underscore_size));
  d.underline_position = om.underscore_position != 0 ? -om.underscore_position : std::max(1, metric_.descent / 2);
  d.strikeout_thickness = std::max<std::int32_t>(1, std::int32_t(om.strikeout_size));
  d.strikeout_position =
      om.strikeout_position != 0 ? -om.strikeout_position : -std::max<std::int32_t>(1, metric_.ascent / 3);
  return d;
}

std::uint32_t Font::glyph_index(char32_t c) const { return impl_->glyph_for(c); }

// A surrogate pair gets its glyph at the high unit; the low unit keeps the 0 the vector starts
// with, and each glyph is truncated to 16 bits.
std::vector<std::uint16_t> Font::glyph_indices(std::u16string_view text) const {
  std::vector<std::uint16_t> out(text.size(), 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      out[i] = std::uint16_t(impl_->glyph_for(c));
      ++i;
      continue;
    }
    out[i] = std::uint16_t(impl_->glyph_for(c));
  }
  return out;
}

std::int32_t Font::glyph_advance(std::uint32_t glyph) const {
  // An index the face does not have answers -1 instead of reaching the advance lookup.
  return glyph < impl_->face->glyph_count() ? impl_->advance(glyph) : -1;
}

std::int32_t Font::char_advance(char32_t c) const { return impl_->advance(impl_->glyph_for(c)); }

namespace {

// The advances of a run rounded once: each letter's advance is the step
// between the rounded sums before and after it, so a run is as wide as its
// letters' exact advances, whatever the device's resolution (rounding each
// letter on its own made low-resolution text narrower or wider than the
// same text on a fine device).
class RunRounding {
 public:
  explicit RunRounding(const Font::Impl& face) : face_(face) {}
  // Example: three advances of 10.4 give 10 (0 to 10), 11 (10 to 21) and 10 (21 to 31), 31 in all,
  // the rounding of 31.2.
  std::int64_t next(std::uint32_t glyph) {
    const std::int64_t before = round_half_away(exact_);
    exact_ += face_.exact_advance(glyph);
    return std::int64_t(round_half_away(exact_)) - before;
  }

 private:
  const Font::Impl& face_;
  double exact_ = 0;
};

// Calls f(index, advance) for each character of UTF-16 text with the
// spacing applied; a surrogate pair is one character at its first unit.
template <class F>
void walk_advances(const Font::Impl& face, char16_t break_char,
                   std::u16string_view text, const Justification& j, F&& f) {
  // Spread and rounding start fresh for each text, so every call spreads the justification from
  // the first break character.
  JustifySpread spread(j);
  RunRounding run(face);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    std::size_t at = i;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    std::int64_t a = run.next(face.glyph_for(c)) + j.char_extra;
    // The break character is compared with the code point, after pair decoding.
    if (c == break_char) a += spread.next();
    f(at, std::int32_t(std::clamp<std::int64_t>(a, INT32_MIN, INT32_MAX)));
  }
}

}  // namespace

// Starting at zero gives the low unit of each surrogate pair an advance of 0.
std::vector<std::int32_t> Font::advances(std::u16string_view text, const Justification& j) const {
  std::vector<std::int32_t> out(text.size(), 0);
  walk_advances(*impl_, metric_.break_char, text, j,
                [&](std::size_t i, std::int32_t a) { out[i] = a; });
  return out;
}

// Summed in 64 bits and clamped once at the end, so a long run cannot overflow.
Size Font::text_extent(std::u16string_view text, const Justification& j) const {
  std::int64_t w = 0;
  walk_advances(*impl_, metric_.break_char, text, j,
                [&](std::size_t, std::int32_t a) { w += a; });
  return Size{std::int32_t(std::clamp<std::int64_t>(w, INT32_MIN, INT32_MAX)), metric_.height};
}

Size Font::glyph_extent(std::span<const std::uint16_t> glyphs, const Justification& j) const {
  const std::size_t glyphs_in_face = impl_->face->glyph_count();
  // Glyph 0 stands for a face without the break character; the check below then never spreads
  // extra space.
  const std::uint32_t break_glyph = impl_->glyph_for(metric_.break_char);
  JustifySpread spread(j);
  RunRounding run(*impl_);
  std::int64_t w = 0;
  for (auto g : glyphs) {
    // A glyph index beyond the face adds nothing, not even the per-character extra.
    if (g < glyphs_in_face) w += run.next(g) + j.char_extra;
    if (g == break_glyph && break_glyph != 0) w += spread.next();
  }
  return Size{std::int32_t(std::clamp<std::int64_t>(w, INT32_MIN, INT32_MAX)), metric_.height};
}

Font::ExtentEx Font::text_extent_ex(std::u16string_view text, std::int32_t max_extent,
                                    const Justification& j) const {
  ExtentEx r;
  auto adv = advances(text, j);
  r.partial.resize(adv.size());
  std::int64_t w = 0;
  bool fitting = true;
  // Example: advances 5, 5, 5 with max_extent 12 give partial widths 5, 10, 15 and fit 2; once one
  // prefix passes the limit, fitting stays false even if a later negative advance would bring the
  // width back.
  for (std::size_t i = 0; i < adv.size(); ++i) {
    w += adv[i];
    r.partial[i] = std::int32_t(std::clamp<std::int64_t>(w, INT32_MIN, INT32_MAX));
    if (fitting && (max_extent < 0 || w <= max_extent))
      ++r.fit;
    else
      fitting = false;
  }
  r.size = Size{adv.empty() ? 0 : r.partial.back(), metric_.height};
  return r;
}

const GlyphSet& Font::unicode_ranges() const { return impl_->face->glyph_set(); }

std::span<const std::uint8_t> Font::font_table_view(std::uint32_t tag) const { return impl_->face->table_view(tag); }

// Example: offset 10 and length 4 of a 100-byte table give bytes 10 to 13; an offset equal to the
// size gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> Font::font_data(std::uint32_t tag, std::size_t offset,
                                                         std::int64_t length) const {
  // Only the part asked for is copied where the table lies in the file.
  if (const auto view = impl_->face->table_view(tag); !view.empty()) {
    if (offset > view.size()) return std::nullopt;
    std::size_t n = view.size() - offset;
    if (length >= 0 && std::uint64_t(length) < n) n = std::size_t(length);
    return std::vector<std::uint8_t>(view.begin() + std::ptrdiff_t(offset), view.begin() + std::ptrdiff_t(offset + n));
  }
  auto data = impl_->face->table(tag);
  if (!data || offset > data->size()) return std::nullopt;
  std::size_t n = data->size() - offset;
  if (length >= 0 && std::uint64_t(length) < n) n = std::size_t(length);
  // When the whole table is asked for, the table's own copy is returned without slicing.
  if (offset == 0 && n == data->size()) return data;
  return std::vector<std::uint8_t>(data->begin() + std::ptrdiff_t(offset),
                                   data->begin() + std::ptrdiff_t(offset + n));
}

std::size_t Font::font_data_size(std::uint32_t tag) const { return impl_->face->table_size(tag); }

}  // namespace tessara::gdi

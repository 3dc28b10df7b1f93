/*
 * Answers font and text-measurement queries made on context handles. Each call first resolves the
 * handle through `selected`, which looks up the context, realizes its selected font at the
 * device's resolution and the absolute scales of the current mapping, and keeps those scales. The
 * font is then asked in device units, and sizes, widths and offsets come back in logical units by
 * dividing by the scale and rounding. The single-byte variants decode their bytes through the code
 * page of the font's character set and then reuse the wide path. An unknown handle or a context
 * with no font object selected makes each call fail with its own failure value: false, an empty
 * string, the default charset, `ggo::gdi_error`, 0 or `gcp::error`.
 */
#include "platform/gdi/dc_text.h"

#include <cmath>
#include <cstring>

#include "platform/gdi/charset.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/font_registry.h"

namespace tessara::gdi {

namespace {

// The selected font of a context handle with the context's scales (device
// units per logical unit, both positive).
struct Selected {
  // Null when the context is unknown or its font slot holds no font object; the bool test checks
  // only this.
  FontPtr font;
  double sx = 1, sy = 1;
  const Dc* dc = nullptr;
  explicit operator bool() const { return font != nullptr; }
  // Device to logical by dividing by the positive scale and rounding to nearest, halves away from
  // zero; e.g. with sx = 2 a device width of 25 becomes lround(12.5) = 13.
  std::int32_t lx(double device) const { return std::int32_t(std::lround(device / sx)); }
  std::int32_t ly(double device) const { return std::int32_t(std::lround(device / sy)); }
  // The context's spacing in device units.
  Justification spacing() const {
    // Break and character extras are scaled by sx only, since both are horizontal, while the break
    // count stays a count; e.g. break_extra 3 at sx 2 becomes 6 device units.
    const DcState& s = dc->state();
    return Justification{std::int32_t(std::lround(s.break_extra * sx)), s.break_count,
                         std::int32_t(std::lround(s.char_extra * sx))};
  }
};

Selected selected(Hdc h) {
  Selected s;
  const Dc* dc = dc_from(h);
  if (!dc) {
    debug_log("font call on an unknown device context");
    return s;
  }
  const XFormD x = dc->state().xform();
  // A zero scale would make lx/ly divide by zero, so it falls back to 1; the sign is dropped so
  // flipped axes still give positive sizes.
  s.sx = std::fabs(x.sx) > 0 ? std::fabs(x.sx) : 1;
  s.sy = std::fabs(x.sy) > 0 ? std::fabs(x.sy) : 1;
  s.dc = dc;
  s.font = selected_font(*dc);
  return s;
}

Size to_logical(const Selected& s, Size device) { return Size{s.lx(device.cx), s.ly(device.cy)}; }

TextMetric metric_to_logical(const Selected& s, TextMetric tm) {
  // At unit scale the metric is returned untouched, which also avoids rounding each field.
  if (s.sx == 1 && s.sy == 1) return tm;
  tm.height = s.ly(tm.height);
  tm.ascent = s.ly(tm.ascent);
  tm.descent = s.ly(tm.descent);
  tm.internal_leading = s.ly(tm.internal_leading);
  tm.external_leading = s.ly(tm.external_leading);
  tm.ave_char_width = s.lx(tm.ave_char_width);
  tm.max_char_width = s.lx(tm.max_char_width);
  return tm;
}

std::u16string decode_for_font(const Font& f, std::string_view bytes) {
  return decode_bytes(bytes, code_page_of_charset(f.text_metric().char_set));
}

// A code of the single-byte calls as a character: a byte, or lead * 256 +
// trail for a double-byte page.  0 when it decodes to nothing usable.
char32_t char_of_code(const Font& f, std::uint32_t code) {
  // A code above 0xFF is split into a lead byte (bits 8 to 15) and a trail byte; e.g. 0x8140
  // becomes the bytes 0x81, 0x40.
  std::string bytes;
  if (code > 0xFF) bytes += char(code >> 8);
  bytes += char(code & 0xFF);
  auto u = decode_for_font(f, bytes);
  // Anything other than exactly one UTF-16 unit, such as nothing or a surrogate pair, yields 0.
  return u.size() == 1 ? char32_t(u[0]) : 0;
}

}  // namespace

FontPtr selected_font(const Dc& dc) {
  // A font slot holding an object of another type yields null, which callers treat as no font
  // selected.
  auto fo = std::dynamic_pointer_cast<const FontObject>(dc.state().font);
  if (!fo) return nullptr;
  const XFormD x = dc.state().xform();
  return fo->realize(dc.device().dpi_x, dc.device().dpi_y, std::fabs(x.sx), std::fabs(x.sy));
}

bool get_text_metrics(Hdc dc, TextMetric& out) {
  auto s = selected(dc);
  if (!s) return false;
  out = metric_to_logical(s, s.font->text_metric());
  return true;
}

bool get_outline_text_metrics(Hdc dc, OutlineTextMetric& out) {
  auto s = selected(dc);
  if (!s) return false;
  // Only the embedded text metric is converted to logical units; the other outline fields stay as
  // the font reports them.
  out = s.font->outline_text_metric();
  out.text_metric = metric_to_logical(s, out.text_metric);
  return true;
}

std::string get_text_face(Hdc dc) {
  auto s = selected(dc);
  return s ? s.font->face_name() : std::string();
}

std::uint8_t get_text_charset(Hdc dc) {
  auto s = selected(dc);
  return s ? s.font->text_metric().char_set : charset::default_;
}

bool get_text_extent_point32_w(Hdc dc, std::u16string_view text, Size& out) {
  auto s = selected(dc);
  if (!s) return false;
  out = to_logical(s, s.font->text_extent(text, s.spacing()));
  return true;
}

bool get_text_extent_point32_a(Hdc dc, std::string_view text, Size& out) {
  auto s = selected(dc);
  if (!s) return false;
  out = to_logical(s, s.font->text_extent(decode_for_font(*s.font, text), s.spacing()));
  return true;
}

bool get_text_extent_ex_point_w(Hdc dc, std::u16string_view text, std::int32_t max_extent,
                                std::int32_t* fit, std::vector<std::int32_t>* partial, Size& out) {
  auto s = selected(dc);
  if (!s) return false;
  // A negative maximum means no limit and is passed on as -1; otherwise it is scaled to device
  // units and capped at 2e9 so the int32 cast cannot overflow.
  const std::int32_t device_max = max_extent < 0 ? -1 : std::int32_t(std::min(2e9, max_extent * s.sx));
  auto r = s.font->text_extent_ex(text, device_max, s.spacing());
  out = to_logical(s, r.size);
  // The fit count is a number of characters, so unlike the partial extents it is not scaled.
  if (fit) *fit = r.fit;
  if (partial) {
    partial->resize(r.partial.size());
    for (std::size_t i = 0; i < r.partial.size(); ++i) (*partial)[i] = s.lx(r.partial[i]);
  }
  return true;
}

bool get_text_extent_point_i(Hdc dc, std::span<const std::uint16_t> glyphs, Size& out) {
  auto s = selected(dc);
  if (!s) return false;
  out = to_logical(s, s.font->glyph_extent(glyphs, s.spacing()));
  return true;
}

bool get_char_width32_w(Hdc dc, std::uint32_t first, std::uint32_t last, std::span<std::int32_t> out) {
  auto s = selected(dc);
  // The range must be ordered, within Unicode, and the output must hold last - first + 1 entries;
  // e.g. 0x20 through 0x7E needs 95.
  if (!s || last < first || last > 0x10FFFF || out.size() < std::size_t(last - first) + 1) return false;
  for (std::uint32_t c = first; c <= last; ++c) out[c - first] = s.lx(s.font->char_advance(c));
  return true;
}

bool get_char_abc_widths_w(Hdc dc, std::uint32_t first, std::uint32_t last, std::span<AbcWidth> out) {
  auto s = selected(dc);
  if (!s || last < first || last > 0x10FFFF || out.size() < std::size_t(last - first) + 1) return false;
  for (std::uint32_t c = first; c <= last; ++c) {
    auto abc = s.font->char_abc(c);
    // A character without ABC widths fails the whole call, leaving the entries already written in
    // place.
    if (!abc) return false;
    out[c - first] = AbcWidth{s.lx(abc->a), std::uint32_t(s.lx(abc->b)), s.lx(abc->c)};
  }
  return true;
}

bool get_char_width32_a(Hdc dc, std::uint32_t first, std::uint32_t last, std::span<std::int32_t> out) {
  auto s = selected(dc);
  // The last code is capped at 0xFF, so each code is a single byte decoded through the font's code
  // page; a byte that decodes to nothing is measured as character 0.
  if (!s || last < first || last > 0xFF || out.size() < std::size_t(last - first) + 1) return false;
  for (std::uint32_t code = first; code <= last; ++code)
    out[code - first] = s.lx(s.font->char_advance(char_of_code(*s.font, code)));
  return true;
}

bool get_char_abc_widths_a(Hdc dc, std::uint32_t first, std::uint32_t last, std::span<AbcWidth> out) {
  auto s = selected(dc);
  if (!s || last < first || last > 0xFF || out.size() < std::size_t(last - first) + 1) return false;
  for (std::uint32_t code = first; code <= last; ++code) {
    auto abc = s.font->char_abc(char_of_code(*s.font, code));
    if (!abc) return false;
    out[code - first] = AbcWidth{s.lx(abc->a), std::uint32_t(s.lx(abc->b)), s.lx(abc->c)};
  }
  return true;
}

bool get_char_abc_widths_i(Hdc dc, std::span<const std::uint16_t> glyphs, std::span<AbcWidth> out) {
  auto s = selected(dc);
  if (!s || out.size() < glyphs.size()) return false;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    auto abc = s.font->glyph_abc(glyphs[i]);
    if (!abc) return false;
    out[i] = AbcWidth{s.lx(abc->a), std::uint32_t(s.lx(abc->b)), s.lx(abc->c)};
  }
  return true;
}

std::uint32_t get_glyph_indices_w(Hdc dc, std::u16string_view text, std::span<std::uint16_t> out,
                                  std::uint32_t flags) {
  auto s = selected(dc);
  // The output must be at least as long as the text, one index per UTF-16 unit.
  if (!s || out.size() < text.size()) return ggo::gdi_error;
  auto idx = s.font->glyph_indices(text);
  for (std::size_t i = 0; i < idx.size(); ++i) {
    // Marks the second unit of a surrogate pair.
    const bool low_surrogate = i > 0 && text[i] >= 0xDC00 && text[i] < 0xE000 && text[i - 1] >= 0xD800 &&
                               text[i - 1] < 0xDC00;
    // With flag bit 1 set, a missing glyph (index 0) is reported as 0xFFFF, except on the second
    // unit of a pair.
    out[i] = (idx[i] == 0 && (flags & 1) && !low_surrogate) ? 0xFFFF : idx[i];
  }
  return std::uint32_t(text.size());
}

std::uint32_t get_glyph_outline_w(Hdc dc, std::uint32_t code, std::uint32_t format, GlyphMetrics& metrics,
                                  std::vector<std::uint8_t>* buffer, const Mat2& transform) {
  auto s = selected(dc);
  if (!s) return ggo::gdi_error;
  return s.font->glyph_outline(code, format, metrics, transform, buffer);
}

std::uint32_t get_glyph_outline_a(Hdc dc, std::uint32_t code, std::uint32_t format, GlyphMetrics& metrics,
                                  std::vector<std::uint8_t>* buffer, const Mat2& transform) {
  auto s = selected(dc);
  if (!s || code > 0xFFFF) return ggo::gdi_error;
  // Unless the format asks for glyph indices, the code is a byte code translated to a character as
  // in the other single-byte calls.
  if (!(format & ggo::glyph_index)) code = char_of_code(*s.font, code);
  return s.font->glyph_outline(code, format, metrics, transform, buffer);
}

std::uint32_t get_font_data(Hdc dc, std::uint32_t table, std::uint32_t offset, std::span<std::uint8_t> out) {
  auto s = selected(dc);
  if (!s) return ggo::gdi_error;
  // An empty output asks only for the size, passed as -1; otherwise the output size bounds the
  // request.
  auto data = s.font->font_data(table, offset, out.empty() ? -1 : std::int64_t(out.size()));
  // Sizes above 0xFFFFFFFE are reported as the error value because the result must fit the 32-bit
  // return.
  if (!data || data->size() > 0xFFFFFFFEu) return ggo::gdi_error;
  if (!out.empty() && !data->empty()) std::memcpy(out.data(), data->data(), data->size());
  return std::uint32_t(data->size());
}

std::uint32_t get_font_unicode_ranges(Hdc dc, GlyphSet* out) {
  auto s = selected(dc);
  if (!s) return 0;
  const GlyphSet& gs = s.font->unicode_ranges();
  if (out) *out = gs;
  // The reported size is 16 plus 4 per range, counting at least one range; e.g. 3 ranges give 28
  // and none gives 20.
  return std::uint32_t(16 + 4 * std::max<std::size_t>(gs.ranges.size(), 1));
}

std::uint32_t get_character_placement_w(Hdc dc, std::u16string_view text, std::int32_t max_extent,
                                        CharacterPlacement& out, std::uint32_t flags) {
  auto s = selected(dc);
  if (!s) return 0;
  // Reading direction comes from the context's text alignment flags, not from the call's flags.
  const bool rtl = (s.dc->state().text_align & text_align::rtlreading) != 0;
  const std::int32_t device_max = max_extent < 0 ? -1 : std::int32_t(std::min(2e9, max_extent * s.sx));
  auto p = character_placement(*s.font, text, device_max, flags, rtl);
  if (!p) return 0;
  // Advances, caret positions, offsets and extent are converted to logical units, skipped at unit
  // scale.
  if (s.sx != 1 || s.sy != 1) {
    for (auto& d : p->dx) d = s.lx(d);
    for (auto& c : p->caret_pos) c = s.lx(c);
    for (auto& o : p->offsets) o = Point{s.lx(o.x), s.ly(o.y)};
    p->extent = to_logical(s, p->extent);
  }
  out = std::move(*p);
  return out.result();
}

std::uint32_t get_character_placement_a(Hdc dc, std::string_view text, std::int32_t max_extent,
                                        CharacterPlacement& out, std::uint32_t flags) {
  auto s = selected(dc);
  if (!s) return 0;
  // Decodes through the selected font's code page, then the wide call resolves the handle again.
  return get_character_placement_w(dc, decode_for_font(*s.font, text), max_extent, out, flags);
}

std::vector<FontFamilyInfo> enum_font_families_ex(Hdc dc, const LogFont& filter) {
  // Only the handle's validity is checked; the enumeration uses just the filter's charset and face
  // name.
  if (!dc_from(dc)) return {};
  return enumerate_font_families(filter.char_set, filter.face_name);
}

std::uint32_t get_font_language_info(Hdc dc) {
  auto s = selected(dc);
  return s ? font_language_info(*s.font) : gcp::error;
}

}  // namespace tessara::gdi

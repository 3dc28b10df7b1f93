// Font selection, measurement and character coverage of the PDF writer.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "engine/output/pdf_format.h"
#include "engine/output/pdf_out.h"
#include "platform/gdi/font.h"

namespace tessara::output {

namespace {

// Windows takes a zero height as its default size, 12 points.
std::int32_t effective_height(std::int32_t height, std::int32_t resolution) {
  return height != 0 ? height : -(12 * resolution / 72);
}


std::string base_font_name(std::string_view face, bool bold, bool italic) {
  std::string name(face);
  if (equal_ignore_case(face, "Courier") || equal_ignore_case(face, "Helvetica")) {
    if (bold && italic) name += "-BoldOblique";
    else if (bold) name += "-Bold";
    else if (italic) name += "-Oblique";
  } else if (equal_ignore_case(face, "Times")) {
    if (bold && italic) name += "-BoldItalic";
    else if (bold) name += "-Bold";
    else if (italic) name += "-Italic";
    else name += "-Roman";
  }
  return name;
}

// Whether a font of the given kind shows the character as text.
bool covers(const pdf_font& font, const pdf_system_face* face, char32_t ch) {
  switch (font.encoding) {
    case font_encoding::symbol:
      // A symbol font is addressed by its bytes, plain or in the private
      // range U+F000 up; any other character is another font's to show.
      return ch < 0x100 || (ch >= 0xF000 && ch <= 0xF0FF);
    case font_encoding::zapf_dingbats:
      return zapf_code(ch).has_value();
    default:
      if (face == nullptr && ch >= 32 && ch <= 126) return true;  // the common case, quickly
      if (!in_win_ansi(ch)) return false;
      // A system font shows only what it has; the rest is drawn as images.
      return face == nullptr || face->face().char_glyph(ch) != 0;
  }
}

}  // namespace

// ---- current font -------------------------------------------------------------

// Text runs look at the current font per character: its index and its
// standard-font row are worked out once, when it is selected.
void pdf_out::use_font(std::int32_t object_number) {
  text_.current_font = object_number;
  text_.font_index = -1;
  for (std::size_t i = 0; i < fonts_.size(); ++i)
    if (fonts_[i].object_number == object_number) text_.font_index = std::int32_t(i);
  const pdf_font* f = current_font();
  text_.standard_row = f != nullptr && !f->truetype ? FindStandardFont(f->name, false) : k_courier_row;
}

const pdf_font* pdf_out::current_font() const {
  return text_.font_index >= 0 ? &fonts_[std::size_t(text_.font_index)] : nullptr;
}

std::int32_t pdf_out::CurrentFontIndex() const { return text_.font_index; }

const font_info& pdf_out::current_standard_row() const { return standard_font(text_.standard_row); }

const pdf_system_face* pdf_out::current_system_face() const {
  const std::int32_t i = text_.font_index;
  if (i < 0 || std::size_t(i) >= text_.faces.size()) return nullptr;
  return text_.faces[std::size_t(i)].get();
}

std::int32_t pdf_out::find_or_add_font(const pdf_font& f, std::shared_ptr<pdf_system_face> face) {
  for (const auto& g : fonts_) {
    if (g.encoding == font_encoding::hidden_text) continue;  // never a face of shown text
    if (g.truetype != f.truetype || !equal_ignore_case(g.name, f.name)) continue;
    if (f.truetype && (g.italic != f.italic || g.bold != f.bold || g.encoding != f.encoding)) continue;
    return g.object_number;
  }
  pdf_font added = f;
  added.object_number = AllocObject();
  fonts_.push_back(added);
  text_.faces.resize(fonts_.size());
  text_.faces.back() = std::move(face);
  return added.object_number;
}

// ---- SelectFont -----------------------------------------------------------------

void pdf_out::SelectFont(std::string_view face, std::uint8_t charset, bool bold, bool italic,
                         bool underline, std::int32_t height, std::int32_t width,
                         std::int32_t escapement) {
  height = effective_height(height, resolution_);
  text_.asked = {std::string(face.substr(0, 255)), charset, bold, italic, underline, height, width, escapement};
  ++text_.selection;
  text_.requested_face = std::string(face.substr(0, 255));
  text_.requested_height = height;
  text_.font_class = font_class::standard;
  text_.bold = bold;
  text_.italic = italic;
  text_.underline = underline;
  text_.escapement = escapement;
  text_.width = width;
  text_.charset = charset;

  std::string family = served_name(text_.requested_face);
  if (auto target = face_alias(family)) {
    family = std::string(*target);
    text_.font_class = font_class::standard_alias;
  }
  std::string base = base_font_name(family, bold, italic);
  std::optional<int> row = TryFindStandardFont(base);
  if (!row) {
    text_.font_class = font_class::system;
    if (select_system_font(text_.requested_face, height)) return;
    // No system font to be had: draw in the standard sans serif.
    text_.font_class = font_class::standard_alias;
    base = base_font_name("Helvetica", bold, italic);
    row = TryFindStandardFont(base);
  }
  const font_info& info = standard_font(*row);
  pdf_font f;
  f.name = std::string(info.name);
  f.encoding = info.encoding;
  f.average_width = info.average_width;
  use_font(find_or_add_font(f, nullptr));
  // A cell height is the cell of the face the raster outputs draw for the
  // family, so that the standard font comes out at their size.
  const pdf_system_face* drawn = height > 0 ? standard_fallback_face() : nullptr;
  if (drawn != nullptr) {
    const sfnt_face& sf = drawn->face();
    text_.size = std::int32_t(round_half_away(sf.em_for_height(height)));
    text_.ascent = std::int32_t(round_half_away(double(sf.win_ascent) * height / (sf.win_ascent + sf.win_descent)));
    text_.descent = height - text_.ascent;
  } else {
    text_.size = std::int32_t(round_half_away(gdi::em_for_height(height, info.ascent, info.descent, 1000)));
    text_.ascent = std::int32_t(round_half_away(double(text_.size) * info.ascent / 1000.0));
    text_.descent = std::int32_t(round_half_away(double(text_.size) * info.descent / 1000.0));
  }
  text_.em = text_.size;
  text_.charset = charset;
}

bool pdf_out::select_system_font(std::string_view face, std::int32_t height) {
  if (text_.provider == nullptr) return false;
  // Jobs select the same few fonts over and over: open and parse each once.
  std::string key;
  for (char c : face) key.push_back(c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c);
  cat(key, '/', int(text_.bold), int(text_.italic), '/', int(text_.charset));
  if (auto it = text_.system_fonts.find(key); it != text_.system_fonts.end()) {
    use_font(it->second);
    const std::int32_t index = CurrentFontIndex();
    if (!equal_ignore_case(fonts_[std::size_t(index)].name, face)) text_.requested_face = fonts_[std::size_t(index)].name;
    apply_system_metrics(text_.faces[std::size_t(index)]->face(), height);
    return true;
  }
  auto source = text_.provider->open(std::string(face), text_.bold, text_.italic, text_.charset);
  if (source == nullptr) return false;
  std::string name(face);
  if (!equal_ignore_case(source->face_name(), face)) {
    // A substitute is written as Arial, and from then on measured and
    // embedded as Arial too, so that widths and outlines agree.
    name = "Arial";
    text_.requested_face = name;
    source = text_.provider->open(name, text_.bold, text_.italic, text_.charset);
    if (source == nullptr) return false;
  }
  auto parsed = parsed_face(*source);
  if (!parsed) return false;
  if (!parsed->has_outlines && !parsed->symbol) {
    // PostScript outlines can't be embedded here, and text drawn as pictures
    // can't be found or copied: a TrueType face of the same pitch takes the
    // face's place, as for a face that is missing.
    const std::string substitute = parsed->fixed_pitch ? "Courier New" : "Arial";
    auto other = text_.provider->open(substitute, text_.bold, text_.italic, text_.charset);
    auto other_parsed = other ? parsed_face(*other) : nullptr;
    if (other_parsed && other_parsed->has_outlines) {
      name = substitute;
      text_.requested_face = name;
      source = std::move(other);
      parsed = std::move(other_parsed);
    }
  }

  auto sys = std::make_shared<pdf_system_face>();
  sys->chosen_face = source->face_name();
  sys->parsed = std::move(parsed);
  sys->source = std::move(source);
  const sfnt_face& sf = sys->face();

  pdf_font f;
  f.truetype = true;
  f.name = name;
  f.encoding = sf.symbol ? font_encoding::symbol : font_encoding::win_ansi;
  f.italic = text_.italic;
  f.bold = text_.bold;
  // Only TrueType outlines can be embedded; a font whose licence forbids
  // embedding (restricted, 2) is drawn as images like one without outlines.
  f.embedding_type = sf.has_outlines ? (sf.fs_type & 0x0F) : 2;
  f.average_width = sf.scale(sf.avg_char_width, 1000);
  use_font(find_or_add_font(f, sys));
  text_.system_fonts[key] = text_.current_font;
  apply_system_metrics(sf, height);
  return true;
}

void pdf_out::apply_system_metrics(const sfnt_face& sf, std::int32_t height) {
  const double em = sf.em_for_height(height);
  // The font size is the em: the cell height would draw glyphs larger than
  // they were measured.
  text_.size = std::int32_t(round_half_away(em));
  text_.em = em;
  text_.ascent = sf.scale(sf.win_ascent, em);
  text_.descent = sf.scale(sf.win_descent, em);
  text_.charset = sf.symbol ? 2 : text_.charset;
}

// ---- metrics and names ------------------------------------------------------------

pdf_text_metrics pdf_out::GetTextMetrics() const {
  pdf_text_metrics m;
  const pdf_system_face* sys = text_.font_class == font_class::system ? current_system_face() : nullptr;
  if (sys == nullptr) {
    const font_info& row = current_standard_row();
    m.height = text_.size;
    m.ascent = text_.ascent;
    m.descent = text_.descent;
    m.ave_char_width = text_.width != 0
                           ? text_.width
                           : std::int32_t(round_half_away(double(row.average_width) * text_.size / 1000.0));
    m.char_set = std::uint8_t(row.charset);
    m.pitch_and_family = row.fixed_pitch ? 1 : 0;
    return m;
  }
  const sfnt_face& f = sys->face();
  const double em = text_.em;
  m.ascent = text_.ascent;
  m.descent = text_.descent;
  m.height = m.ascent + m.descent;
  m.internal_leading = m.height - std::int32_t(round_half_away(em));
  const std::int32_t gap = f.hhea_line_gap - ((f.win_ascent + f.win_descent) - (f.hhea_ascent - f.hhea_descent));
  m.external_leading = std::max(0, f.scale(gap, em));
  m.ave_char_width = text_.width != 0 ? text_.width : f.scale(f.avg_char_width, em);
  m.max_char_width = f.scale(f.advance_max, em);
  m.weight = text_.bold ? std::max(700, f.weight) : f.weight;
  m.digitized_aspect_x = resolution_;
  m.digitized_aspect_y = resolution_;
  if (!f.cmap.empty()) {
    m.first_char = char16_t(std::min<char32_t>(f.first_char(), 0xFFFF));
    m.last_char = char16_t(std::min<char32_t>(f.last_char(), 0xFFFF));
  }
  m.default_char = 0x1F;
  m.break_char = 0x20;
  m.italic = text_.italic;
  m.underlined = text_.underline;
  // Windows reads bit 0 as "variable pitch"; 2 vector, 4 TrueType.
  m.pitch_and_family = std::uint8_t((f.fixed_pitch ? 0 : 1) | 2 | 4);
  m.char_set = text_.charset;
  return m;
}

std::string pdf_out::GetFaceName() const {
  if (text_.font_class == font_class::system)
    if (const pdf_system_face* sys = current_system_face()) return sys->chosen_face;
  const pdf_font* f = current_font();
  return f != nullptr ? f->name : std::string();
}

bool pdf_out::IsEquivalentFace(std::string_view requested, std::string_view obtained) const {
  const std::string_view cut = obtained.substr(0, obtained.find('-'));
  const std::string served = served_name(std::string(requested));
  return same_family(cut, requested) || is_alias_of(requested, cut) ||
         (served != requested && (same_family(cut, served) || is_alias_of(served, cut)));
}

std::string pdf_out::served_name(const std::string& face) const {
  if (text_.provider == nullptr) return face;
  const std::string stand_in = text_.provider->stand_in(face);
  return stand_in.empty() ? face : stand_in;
}

// ---- coverage and encoding ------------------------------------------------------------

font_range_list pdf_out::GetFontUnicodeRanges() const {
  font_range_list ranges;
  const pdf_font* f = current_font();
  if (f == nullptr) return ranges;
  const pdf_system_face* sys = f->truetype ? current_system_face() : nullptr;
  switch (f->encoding) {
    case font_encoding::symbol:
      ranges.push_back({0xF020, 0xF0FF});
      break;
    case font_encoding::zapf_dingbats:
      for (const auto& e : zapf_code_table()) input::AddToRanges(ranges, e.unicode);
      break;
    default:
      for (unsigned b = 32; b < 256; ++b) {
        const char16_t ch = cp1252_char(std::uint8_t(b));
        if (b != 127 && covers(*f, sys, ch)) input::AddToRanges(ranges, ch);
      }
  }
  return ranges;
}

std::int32_t pdf_out::MapTextToFont(std::u32string_view text) const {
  const pdf_font* f = current_font();
  if (f == nullptr) return 0;
  if (f->embedding_type == 2) return 0;
  const pdf_system_face* sys = f->truetype ? current_system_face() : nullptr;
  std::size_t n = 0;
  // Printable ASCII is shown by every font of a text encoding: counted
  // without asking per character.
  if (sys == nullptr && f->encoding != font_encoding::symbol && f->encoding != font_encoding::zapf_dingbats)
    while (n < text.size() && text[n] >= 32 && text[n] <= 126) ++n;
  while (n < text.size() && covers(*f, sys, text[n])) ++n;
  return std::int32_t(n);
}

std::string pdf_out::EncodeForFont(std::u32string_view text) const {
  const pdf_font* f = current_font();
  const std::uint8_t kind = f != nullptr ? f->encoding : font_encoding::win_ansi;
  std::string out(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t ch = text[i];
    if (ch >= 32 && ch <= 126 && kind == font_encoding::win_ansi) {
      out[i] = char(ch);
      continue;
    }
    std::optional<std::uint8_t> b;
    if (kind == font_encoding::symbol) b = std::uint8_t(ch & 0xFF);
    else if (kind == font_encoding::zapf_dingbats) b = zapf_code(ch);
    else b = cp1252_byte(ch);
    out[i] = b ? char(*b) : '?';
  }
  return out;
}

// ---- characters beyond the single-byte encoding ---------------------------------------

// Leading characters (or glyph numbers) that the current system font's
// Identity-H companion shows: those the face has but its single-byte
// encoding lacks.
std::int32_t pdf_out::cid_run_length(std::u32string_view text, bool glyph_indices) const {
  const pdf_font* f = current_font();
  if (f == nullptr || !f->truetype || f->embedding_type == 2 || text_.font_class != font_class::system) return 0;
  const pdf_system_face* sys = current_system_face();
  if (sys == nullptr || sys->source == nullptr || !sys->face().has_outlines) return 0;
  std::int32_t n = 0;
  for (char32_t ch : text) {
    if (glyph_indices ? (ch == 0 || ch >= sys->face().num_glyphs)
                      : (sys->face().char_glyph(ch) == 0 || covers(*f, sys, ch)))
      break;
    ++n;
  }
  return n;
}

std::int32_t pdf_out::cid_companion() {
  const std::int32_t index = CurrentFontIndex();
  std::shared_ptr<pdf_system_face> sys = text_.faces[std::size_t(index)];
  if (sys->cid_font == 0) {
    pdf_font c = fonts_[std::size_t(index)];
    c.encoding = font_encoding::identity;
    c.used = false;
    sys->cid_font = find_or_add_font(c, sys);
  }
  return sys->cid_font;
}

// ---- measuring --------------------------------------------------------------------

// Sum of single-character widths at `em` device units (1000 for 1/1000 em).
void pdf_out::measure_run(std::u16string_view text, bool fixed, double em, std::int32_t& cx) {
  cx = 0;
  auto count_chars = [&] {
    std::int32_t count = 0;
    for (std::size_t i = 0, n = 0; i < text.size(); i += n, ++count) input::FirstCodePoint(text.substr(i), &n);
    return count;
  };
  if (fixed && text_.width != 0) {
    cx = count_chars() * text_.width;
    return;
  }
  const pdf_system_face* sys = text_.font_class == font_class::system ? current_system_face() : nullptr;
  if (sys != nullptr && !text.empty() && is_combining(text.front())) return;
  const font_info& row = current_standard_row();
  if (sys == nullptr && row.runs.empty() && !row.per_character) {
    cx = std::int32_t(round_half_away(double(count_chars()) * row.average_width * em / 1000.0));
    return;
  }
  // The run's width is rounded once, from its letters' widths in 1/1000 em,
  // as the raster devices round theirs: layout does not depend on the
  // resolution the page is measured in.
  std::int64_t units = 0;
  for (std::size_t i = 0, n = 0; i < text.size(); i += n)
    units += cached_char_width(input::FirstCodePoint(text.substr(i), &n), true);
  cx = std::int32_t(round_half_away(double(units) * em / 1000.0));
}

// Widths of the first 256 characters at the current font and size, and in
// 1/1000 em, filled as they are asked for: text runs measure every character.
std::int32_t pdf_out::cached_char_width(char32_t ch, bool per_1000) {
  if (ch >= 256) return char_width(ch, per_1000 ? 1000.0 : text_.em);
  auto& c = text_.widths;
  if (c.selection != text_.selection) {
    c.selection = text_.selection;
    c.values.fill(-1);
    c.values_1000.fill(-1);
  }
  std::int32_t& v = (per_1000 ? c.values_1000 : c.values)[ch];
  if (v < 0) v = char_width(ch, per_1000 ? 1000.0 : text_.em);
  return v;
}

// One character's width at `em`, rounded (system fonts: its advance;
// standard fonts: the tables, then the device layer's face).
std::int32_t pdf_out::char_width(char32_t ch, double em) {
  if (text_.font_class == font_class::system) {
    if (const pdf_system_face* sys = current_system_face())
      return sys->face().scale(sys->face().advance_of(sys->face().char_glyph(ch)), em);
  }
  const font_info& row = current_standard_row();
  std::optional<std::int32_t> w = standard_char_width(row, ch);
  if (!w) w = fallback_width_1000(ch);
  return std::int32_t(round_half_away(double(*w) * em / 1000.0));
}

// A character the standard font lacks is measured and drawn with the
// device layer's face of the requested family (cached per family and style).
const pdf_system_face* pdf_out::standard_fallback_face() {
  const std::string key = text_.requested_face + (text_.bold ? "/b" : "/") + (text_.italic ? "i" : "");
  auto [it, added] = text_.fallbacks.try_emplace(key);
  if (added && text_.provider != nullptr) {
    if (auto src = text_.provider->open(text_.requested_face, text_.bold, text_.italic, text_.charset)) {
      if (auto parsed = parsed_face(*src)) {
        auto sys = std::make_shared<pdf_system_face>();
        sys->chosen_face = src->face_name();
        sys->parsed = std::move(parsed);
        sys->source = std::move(src);
        it->second = std::move(sys);
      }
    }
  }
  return it->second.get();
}

std::shared_ptr<const sfnt_face> pdf_out::parsed_face(const pdf_font_source& source) {
  const std::string id = source.identity();
  if (!id.empty())
    if (auto it = text_.parsed_faces.find(id); it != text_.parsed_faces.end()) return it->second;
  auto parsed = parse_sfnt(source);
  if (!parsed) return nullptr;
  auto shared = std::make_shared<const sfnt_face>(std::move(*parsed));
  if (!id.empty()) text_.parsed_faces.emplace(id, shared);
  return shared;
}

std::int32_t pdf_out::fallback_width_1000(char32_t ch) {
  const pdf_system_face* sys = standard_fallback_face();
  if (sys != nullptr && sys->face().has_char(ch)) return sys->face().width_1000(ch);
  return current_standard_row().average_width;
}

text_size pdf_out::TextExtent(std::u16string_view text, bool fixed) {
  text_size s;
  measure_run(text, fixed, text_.em, s.cx);
  s.cy = text_.ascent + text_.descent;
  return s;
}

double pdf_out::horizontal_scale(const pdf_font& font) const {
  if (text_.width == 0 || font.average_width <= 0 || text_.size == 0) return 1.0;
  return text_.width / (double(text_.size) * font.average_width / 1000.0);
}

double pdf_out::HorizontalScale() const {
  const pdf_font* font = current_font();
  return font != nullptr ? horizontal_scale(*font) : 1.0;
}

text_size pdf_out::TextExtentUnits(std::u16string_view text, bool fixed) {
  text_size s;
  measure_run(text, fixed, 1000.0, s.cx);
  if (text_.size > 0) s.cy = std::int32_t(round_half_away((text_.ascent + text_.descent) * 1000.0 / text_.size));
  return s;
}

}  // namespace tessara::output

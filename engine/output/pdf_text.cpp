// Text runs: content-stream operators for a run of text, and characters the
// PDF font can't show drawn as image masks of the rendered glyph.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "engine/input/charset.h"
#include "engine/job/glyph_fallback.h"
#include "engine/output/pdf_format.h"
#include "engine/output/pdf_out.h"
#include "platform/gdi/font.h"

namespace tessara::output {

namespace {

constexpr std::uint32_t k_glyph_index_option = 0x10;

double radians(std::int32_t degrees) { return degrees * std::numbers::pi / 180.0; }

// cos and sin of whole degrees, exact at the right angles.
void cos_sin(std::int32_t degrees, double& c, double& s) {
  const std::int32_t d = ((degrees % 360) + 360) % 360;
  if (d % 90 == 0) {
    const double cs[4] = {1, 0, -1, 0}, sn[4] = {0, 1, 0, -1};
    c = cs[d / 90];
    s = sn[d / 90];
    return;
  }
  c = std::cos(radians(d));
  s = std::sin(radians(d));
}

}  // namespace

void pdf_out::TextDirection(double& c, double& s) const { cos_sin(text_.escapement, c, s); }

bool pdf_out::TextOut(std::u16string_view text, std::int32_t& x, std::int32_t y) {
  return ExtTextOut(text, x, y, 0, 0, {}, 0);
}

// The show operator of one piece: the encoded bytes with "(", ")" and "\"
// escaped and, in the array form, the kerning values after their characters.
void pdf_out::text_run_ops(std::string& s, const std::string& bytes, std::size_t bytes_per_char,
                           std::span<const std::int32_t> kerning, bool array_form) {
  s += array_form ? "[(" : "(";
  // Plain bytes go over in stretches, up to the next one to escape or the
  // next kerning number.
  std::size_t plain = 0, in_char = 0, ch = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b == '(' || b == ')' || b == '\\' || b < 32) {
      s.append(bytes, plain, i - plain);
      plain = i + 1;
      s.push_back('\\');
      if (b >= 32) {
        s.push_back(char(b));
      } else {
        // A raw line end would be read back as LF.
        s.push_back(char('0' + (b >> 6)));
        s.push_back(char('0' + ((b >> 3) & 7)));
        s.push_back(char('0' + (b & 7)));
      }
    }
    if (array_form && ++in_char == bytes_per_char) {
      in_char = 0;
      if (kerning[ch] != 0) {
        s.append(bytes, plain, i + 1 - plain);
        plain = i + 1;
        cat(s, ") ", kerning[ch], " (");
      }
      ++ch;
    }
  }
  s.append(bytes, plain, bytes.size() - plain);
  s += array_form ? ")] TJ" : ") Tj";
}

bool pdf_out::ExtTextOut(std::u16string_view units, std::int32_t& x, std::int32_t y,
                         std::int32_t break_count, std::int32_t break_extra,
                         std::span<const std::int32_t> unit_advances, std::uint32_t options) {
  return text_run(units, x, y, break_count, break_extra, unit_advances, options);
}

// Characters the current font lacks, written as text in a face that has
// them (through that face's own font or its Identity-H companion), so that
// they can be found and copied: the leading ones of `text` that the face
// of the first one holds.  Answers how many were written; 0 when no face
// that can be embedded has the first.
std::size_t pdf_out::fallback_face_text(std::u32string_view text, std::span<const std::int32_t> advances,
                                        std::int32_t& x, std::int32_t& y) {
  if (text.empty() || text_.in_fallback || text_.provider == nullptr) return 0;
  const pdf_system_face* sys = text_.font_class == font_class::system ? current_system_face() : nullptr;
  const bool fixed = sys != nullptr ? sys->face().fixed_pitch : current_standard_row().fixed_pitch != 0;
  auto shown = [&](char32_t ch) {
    const std::u32string_view one(&ch, 1);
    return MapTextToFont(one) > 0 || cid_run_length(one, false) > 0;
  };
  // What a face has but may not embed keeps its own look, as a picture.
  auto lacks = [&](char32_t ch) { return !shown(ch) && (sys == nullptr || sys->face().char_glyph(ch) == 0); };
  if (!lacks(text.front())) return 0;
  // The characters this font lacks, up to the next it has.
  constexpr std::size_t kMaxRun = 256;
  std::size_t lacking = 1;
  while (lacking < text.size() && lacking < kMaxRun && lacks(text[lacking])) ++lacking;
  // A standard font's own family on this system comes first, then any
  // family that has the character.
  std::string family;
  // A letter that family holds but can't embed is written in another face
  // at that family's size, the size the raster outputs draw it at.
  bool own_size = false;
  // A standard font's letters are measured at its size, the rounded em it
  // is written at: its family's letters are drawn at that size too, or a
  // word would end elsewhere than measured.
  bool own_face = false;
  if (sys == nullptr)
    if (const pdf_system_face* own = standard_fallback_face(); own != nullptr && own->face().has_char(text.front())) {
      if (own->face().has_outlines) family = own->chosen_face, own_face = true;
      else own_size = true;
    }
  if (family.empty()) {
    const std::uint32_t key = std::uint32_t(text.front()) | (fixed ? 0x80000000u : 0);
    auto it = text_.fallback_families.find(key);
    if (it == text_.fallback_families.end()) {
      if (text_.fallback_families.size() >= 4096) text_.fallback_families.clear();
      it = text_.fallback_families.emplace(key, text_.provider->family_for_char(text.front(), fixed)).first;
    }
    family = it->second;
  }
  const pdf_text_state::request asked = text_.asked;
  if (family.empty() || equal_ignore_case(family, asked.face)) return 0;
  const std::int32_t ascent = text_.ascent;
  const std::int32_t height = (own_size || own_face) && text_.size > 0 ? -text_.size : asked.height;
  // ... and in the cells they were measured in, that family's widths.
  std::vector<std::int32_t> measured;
  if (own_size && advances.empty()) {
    for (std::size_t i = 0; i < lacking; ++i) measured.push_back(char_width(text[i], text_.em));
    advances = measured;
  }
  SelectFont(family, gdi::charset::default_, asked.bold, asked.italic, asked.underline, height, asked.width,
             asked.escapement);
  std::size_t n = 0;
  if (text_.font_class == font_class::system && equal_ignore_case(text_.requested_face, family))
    while (n < lacking && shown(text[n])) ++n;
  if (n > 0) {
    std::u16string units;
    std::vector<std::int32_t> unit_advances;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t before = units.size();
      input::append_utf16(units, text[i]);
      // A pair's advance stands on its first unit.
      if (!advances.empty()) {
        unit_advances.resize(units.size(), 0);
        unit_advances[before] = advances[i];
      }
    }
    // (x, y) is the top of this font's cell: the other face keeps its
    // baseline, across the line whatever its direction.
    double cs = 1, sn = 0;
    cos_sin(text_.escapement, cs, sn);
    const std::int32_t shift = ascent - text_.ascent;
    const std::int32_t dx = std::int32_t(round_half_away(shift * sn)), dy = std::int32_t(round_half_away(shift * cs));
    x += dx, y += dy;
    text_.in_fallback = true;
    text_run(units, x, y, 0, 0, unit_advances, 0);
    text_.in_fallback = false;
    x -= dx, y -= dy;
  }
  SelectFont(asked.face, asked.charset, asked.bold, asked.italic, asked.underline, asked.height, asked.width,
             asked.escapement);
  return n;
}

bool pdf_out::text_run(std::u16string_view units, std::int32_t& x, std::int32_t& y, std::int32_t break_count,
                       std::int32_t break_extra, std::span<const std::int32_t> unit_advances, std::uint32_t options) {
  // Advances that don't cover the text are not used at all.
  if (unit_advances.size() < units.size()) unit_advances = {};
  const bool glyph_indices = (options & k_glyph_index_option) != 0;
  // Fonts map whole characters: surrogate pairs become one code point with
  // the advances of both units (glyph numbers stay as they are).  A
  // character in a fallback face is a run inside a run: it keeps its own.
  std::u32string own_chars;
  std::vector<std::int32_t> own_advances;
  std::u32string& chars = text_.in_fallback ? own_chars : text_.run_chars;
  std::vector<std::int32_t>& char_advances = text_.in_fallback ? own_advances : text_.run_advances;
  chars.clear();
  std::span<const std::int32_t> advances;
  if (glyph_indices ||
      std::none_of(units.begin(), units.end(), [](char16_t u) { return u >= 0xD800 && u <= 0xDFFF; })) {
    // No pairs: the units are the characters, with their own advances.
    chars.assign(units.begin(), units.end());
    advances = unit_advances.first(unit_advances.empty() ? 0 : units.size());
  } else {
    char_advances.clear();
    for (std::size_t i = 0, n = 1; i < units.size(); i += n) {
      chars.push_back(input::FirstCodePoint(units.substr(i), &n));
      if (!unit_advances.empty()) {
        std::int32_t a = 0;
        for (std::size_t k = 0; k < n; ++k) a += unit_advances[i + k];
        char_advances.push_back(a);
      }
    }
    advances = char_advances;
  }
  std::u32string_view text = chars;

  std::string built;
  built.reserve(units.size() + 128);
  std::vector<std::int32_t> kerning;
  // Widths of the first 256 characters come from the cache without a call
  // once it holds them for the current selection.
  const auto& widths = text_.widths;
  auto width_1000 = [&](char32_t ch) {
    if (ch < 256 && widths.selection == text_.selection && widths.values_1000[ch] >= 0)
      return widths.values_1000[ch];
    return cached_char_width(ch, true);
  };
  // The text colour is written once for consecutive runs: it still holds
  // when nothing else was drawn since this writer's last run.
  bool color_set = last_font_ != -1 && content_.size() == text_color_end_ && last_text_color_ == text_color_;
  double cs = 1, sn = 0;
  cos_sin(text_.escapement, cs, sn);
  // Justification is spread over the run's spaces in turn, the remainder
  // one unit each to the first ones, so that the run ends where asked.
  gdi::JustifySpread spread(gdi::Justification{break_extra, break_count, 0});
  while (!text.empty()) {
    std::int32_t n = glyph_indices ? 0 : MapTextToFont(text);
    // What the single-byte encoding can't show of an embeddable system font
    // goes through its Identity-H companion, as text all the same.
    bool cid = false;
    if (n == 0) {
      n = cid_run_length(text, glyph_indices);
      cid = n > 0;
    }
    if (n == 0) {
      color_set = false;
      AppendContent(built);
      built.clear();
      const std::size_t written = glyph_indices ? 0 : fallback_face_text(text, advances, x, y);
      if (written > 0) {
        text.remove_prefix(written);
        if (!advances.empty()) advances = advances.subspan(written);
        continue;
      }
      DrawCharAsBitmap(text.front(), x, options, advances.empty() ? nullptr : &advances.front(),
                       text_.requested_height, text_.width, y);
      text.remove_prefix(1);
      if (!advances.empty()) advances = advances.subspan(1);
      continue;
    }
    const std::int32_t index = CurrentFontIndex();
    if (index < 0 || text_.size == 0) {
      text = {};
      break;
    }
    pdf_system_face* sys = cid ? text_.faces[std::size_t(index)].get() : nullptr;
    const std::int32_t font_object = cid ? cid_companion() : fonts_[std::size_t(index)].object_number;
    pdf_font& font = *std::find_if(fonts_.begin(), fonts_.end(),
                                   [&](const pdf_font& f) { return f.object_number == font_object; });
    font.used = true;
    // A character written in a fallback face on a grid of cells is fitted
    // to its cell by the text path's one rule: the requested face's width
    // would stretch it over its neighbours.
    double fit = 0;
    if (text_.in_fallback && !advances.empty() && !glyph_indices && text_.size != 0) {
      auto fit_of = [&](std::size_t i) {
        const double u = width_1000(text[i]);
        const double room = double(advances[i]) * 1000.0 / std::abs(text_.size);
        return std::max(1.0, std::floor(10000.0 * job::LetterScaleInCell(text[i], u, room)) / 100.0);
      };
      fit = fit_of(0);
      std::int32_t same = 1;
      while (same < n && fit_of(std::size_t(same)) == fit) ++same;
      n = same;
    }
    const std::u32string_view piece = text.substr(0, std::size_t(n));
    std::string encoded;
    if (cid) {
      for (char32_t ch : piece) {
        const std::uint16_t glyph = glyph_indices ? std::uint16_t(ch) : sys->face().char_glyph(ch);
        char32_t& of = sys->cid_glyphs[glyph];
        if (!glyph_indices) of = ch;
        encoded.push_back(char(glyph >> 8));
        encoded.push_back(char(glyph & 0xFF));
      }
    } else {
      encoded = EncodeForFont(piece);
      if (pdf_system_face* face = font.truetype ? text_.faces[std::size_t(index)].get() : nullptr)
        for (char b : encoded) face->simple_codes.set(std::uint8_t(b));
    }

    const double scale = fit > 0 ? fit : horizontal_scale(font) * 100.0;
    kerning.assign(piece.size(), 0);
    const bool sys_font = text_.font_class == font_class::system;
    std::int64_t run_width = 0;
    // The position after each character is the run so far rounded once, as
    // the run is measured for layout: place() takes a character's 1/1000 em
    // width and gives the device units it moves the position.
    std::int64_t placed_units = 0, placed = 0;
    auto place = [&](std::int64_t units) {
      placed_units += units;
      std::int64_t upto = round_half_away(double(placed_units) * text_.em / 1000.0);
      if (scale != 100.0) upto = round_half_away(double(upto) * scale / 100.0);
      const std::int64_t step = upto - placed;
      placed = upto;
      return step;
    };
    bool array_form = false;
    std::int64_t last_u = -1;  // unscaled 1/1000 em width, with its advance and kerning
    std::int32_t last_advance = 0, last_kerning = 0;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      std::int64_t w, u;
      if (cid && glyph_indices) {
        const std::int32_t a = sys->face().advance_of(piece[i]);
        last_u = -1;
        w = place(sys->face().scale(a, 1000));
        u = round_half_away(sys->face().scale(a, 1000) * scale / 100.0);
      } else if (!(sys_font && is_combining(piece[i]))) {
        // Given advances place the characters: then only the 1/1000 em
        // width counts, otherwise only the device width.
        if (!advances.empty()) {
          u = width_1000(piece[i]);
          w = 0;
          // A grid of equal cells over a fixed-pitch font repeats the same
          // width and advance: the same kerning, worked out once.
          if (u == last_u && advances[i] == last_advance) {
            kerning[i] = last_kerning;
            run_width += advances[i];
            array_form = true;
            continue;
          }
          last_u = u;
          if (scale != 100.0) u = round_half_away(double(u) * scale / 100.0);
        } else {
          w = place(cached_char_width(piece[i], true));
          u = 0;
        }
      } else {
        w = u = 0;
        last_u = -1;
      }
      if (!advances.empty()) {
        run_width += advances[i];
        const double h = double(u) - double(advances[i]) * 1000.0 / text_.size;
        kerning[i] = std::int32_t(std::trunc(h / (scale / 100.0)));
        last_advance = advances[i];
        last_kerning = kerning[i];
        array_form = true;
      } else if (piece[i] == U' ' && break_count >= 1) {
        const std::int32_t e = spread.next();
        kerning[i] = std::int32_t(round_half_away(-double(e) * 1000.0 / text_.size));
        run_width += e + w;
        array_form = true;
      } else {
        run_width += w;
      }
    }

    // The same shift after every character (a fixed-pitch grid over a font
    // of another pitch) is character spacing, not a number per character.
    std::int64_t spacing = 0;
    if (array_form && std::all_of(kerning.begin(), kerning.end(), [&](std::int32_t k) { return k == kerning[0]; })) {
      spacing = -std::int64_t(kerning[0]) * std::abs(text_.size);  // thousandths of a unit
      array_form = false;
    }

    device_point p = DeviceToPdf(x, y);
    // A page or form XObject begins afresh (a form inherits the spacing of
    // wherever it is drawn): write the spacing once more.
    if (last_font_ == -1) last_spacing_ = k_unknown_spacing;
    if (last_font_ != font.object_number || last_size_ != text_.size) {
      cat(built, "/F", font.object_number, ' ', std::abs(text_.size), " Tf\r\n");
      last_font_ = font.object_number;
      last_size_ = text_.size;
      last_width_ = -1;
    }
    if (fit > 0 || last_width_ != text_.width) {
      cat(built, scale, " Tz\r\n");
      // A fitted scale is the piece's own: the next piece writes its own.
      last_width_ = fit > 0 ? -1 : text_.width;
    }
    if (last_spacing_ != spacing) {
      // Thousandths written exactly, so that the characters land where
      // the numbers of an array would put them.
      const std::int64_t a = spacing < 0 ? -spacing : spacing;
      cat(built, spacing < 0 ? "-" : "", a / 1000, '.', char('0' + a / 100 % 10), char('0' + a / 10 % 10),
          char('0' + a % 10), " Tc\r\n");
      last_spacing_ = spacing;
    }

    bool in_text = true;
    const bool saved = ClipActive() || text_.escapement != 0 || bk_opaque_;
    if (saved) {
      built += " ET  q ";
      in_text = false;
      if (ClipActive()) AppendClip(built);
      if (text_.escapement != 0) {
        cat(built, cs, ' ', sn, ' ', -sn, ' ', cs, ' ', p.x, ' ', p.y, " cm ");
        p = {0, 0};
        reset_text_origin();
      }
      if (bk_opaque_) {
        append_color(built, bk_color_);
        cat(built, " rg ", p.x, ' ', p.y, ' ', run_width, ' ', 2 - text_.ascent - text_.descent,
            " re f ");
      }
    }
    if (!color_set || saved) {
      append_color(built, text_color_);
      built += " rg ";
    }
    // Set inside "q", it ends with "Q" (and what held before holds again).
    if (!saved) color_set = true;
    p.y -= text_.ascent;
    if (!in_text) {
      built += "  BT ";
      reset_text_origin();
      in_text = true;
    }
    cat(built, p.x - text_x_, ' ', p.y - text_y_, " Td\r\n");
    text_run_ops(built, encoded, cid ? 2 : 1, kerning, array_form);
    built += "\r\n";
    text_x_ = p.x;
    text_y_ = p.y;

    if (text_.underline) {
      built += " ET ";
      in_text = false;
      cat(built, p.x, ' ', p.y - round_half_away(text_.size * 0.1), ' ', run_width, ' ',
          round_half_away(text_.size * 0.05), " re f ");
    }
    if (saved) {
      if (in_text) built += " ET ";
      built += "Q ";
      in_text = false;
    }
    if (!in_text) {
      built += " BT\r\n";
      reset_text_origin();
    }

    // Along the baseline, so that a rotated run that mixes text and glyph
    // images keeps going in its direction.
    x += std::int32_t(round_half_away(double(run_width) * cs));
    y -= std::int32_t(round_half_away(double(run_width) * sn));
    text.remove_prefix(piece.size());
    if (!advances.empty()) advances = advances.subspan(piece.size());
  }
  AppendContent(built);
  text_color_end_ = color_set ? content_.size() : std::size_t(-1);
  last_text_color_ = text_color_;
  return true;
}

void pdf_out::HiddenText(char32_t ch, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  if (ch < 0x2500 || ch > 0x25FF || width <= 0 || height <= 0) return;
  if (hidden_font_ == 0) {
    pdf_font f;
    f.name = "Helvetica";
    f.encoding = font_encoding::hidden_text;
    f.average_width = 500;
    f.object_number = hidden_font_ = AllocObject();
    fonts_.push_back(f);
    text_.faces.resize(fonts_.size());
  }
  const std::uint8_t code = std::uint8_t(ch - 0x2500);
  for (pdf_font& f : fonts_)
    if (f.object_number == hidden_font_) f.used = true;
  hidden_codes_.set(code);
  // The line's own size and baseline, so that text extraction reads the
  // character within its line; the width of the code (half an em) stretched
  // to the cell.
  const std::int32_t size = text_.size != 0 ? std::abs(text_.size) : height;
  const std::int32_t ascent = text_.size != 0 ? text_.ascent : height * 4 / 5;
  double cs = 1, sn = 0;
  cos_sin(text_.escapement, cs, sn);
  device_point p = DeviceToPdf(x, y);
  // Its own frame: render mode, font, scale and spacing end with it, and
  // what the runs around it set holds on.
  std::string t = " ET q ";
  if (clip_active_) AppendClip(t);
  if (text_.escapement % 360 != 0) {
    cat(t, cs, ' ', sn, ' ', -sn, ' ', cs, ' ', p.x, ' ', p.y, " cm ");
    p = {0, 0};
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  cat(t, "BT 3 Tr /F", hidden_font_, ' ', size, " Tf ", double(width) * 200.0 / size, " Tz 0 Tc ", p.x, ' ',
      p.y - ascent, " Td <", hex[code >> 4], hex[code & 15], "> Tj ET Q BT\r\n");
  AppendContent(t);
  reset_text_origin();
}

void pdf_out::DrawCharAsBitmap(char32_t ch, std::int32_t& x, std::uint32_t options,
                               const std::int32_t* advance, std::int32_t height, std::int32_t width,
                               std::int32_t& y) {
  const bool is_glyph_index = (options & k_glyph_index_option) != 0;
  const pdf_system_face* sys = text_.font_class == font_class::system ? current_system_face()
                                                                     : standard_fallback_face();
  double cs = 1, sn = 0;
  cos_sin(text_.escapement, cs, sn);
  pdf_glyph_mask glyph;
  bool drawn = false;
  std::int32_t measured = 0;
  if (sys != nullptr && sys->source != nullptr) {
    const sfnt_face& f = sys->face();
    const double em = f.em_for_height(height);
    std::int32_t em_width = 0;
    if (width != 0 && f.avg_char_width > 0)
      em_width = std::int32_t(round_half_away(em * width / (double(f.avg_char_width) * em / f.units_per_em)));
    if (em >= 1 && sys->source->render_glyph(ch, is_glyph_index, std::int32_t(round_half_away(em)), em_width, glyph)) {
      measured = glyph.advance;
      // The cell: the font's widest advance and full height, widened for
      // glyphs that reach left of their origin or past the cell.
      const std::int32_t cell_ascent = f.scale(f.win_ascent, em);
      const std::int32_t cell_height = cell_ascent + f.scale(f.win_descent, em);
      const std::int32_t overhang = std::max(0, -glyph.left);
      std::int32_t cell_width = f.scale(f.advance_max, em);
      if (em_width > 0) cell_width = std::int32_t(round_half_away(double(cell_width) * em_width / em));
      cell_width = std::max({cell_width, overhang + glyph.left + glyph.width, 1});
      if (cell_height > 0 && cell_height < 100000 && cell_width < 100000) {
        pdf_bitmap bmp;
        bmp.width = cell_width;
        bmp.height = cell_height;
        bmp.bytes_per_row = (cell_width + 15) / 16 * 2;
        // White background (1), black ink (0), as on a monochrome bitmap.
        bmp.bits.assign(std::size_t(bmp.bytes_per_row) * std::size_t(cell_height), 0xFF);
        const std::int32_t src_row_bytes = (glyph.width + 7) / 8;
        const std::int32_t ox = overhang + glyph.left, oy = cell_ascent - glyph.top;
        bool ink = false;
        for (std::int32_t r = 0; r < glyph.height; ++r) {
          const std::int32_t ty = oy + r;
          if (ty < 0 || ty >= cell_height) continue;
          for (std::int32_t c = 0; c < glyph.width; ++c) {
            const std::size_t si = std::size_t(r) * std::size_t(src_row_bytes) + std::size_t(c / 8);
            if (si >= glyph.bits.size() || !(glyph.bits[si] & (0x80 >> (c % 8)))) continue;
            const std::int32_t tx = ox + c;
            if (tx < 0 || tx >= cell_width) continue;
            bmp.bits[std::size_t(ty) * std::size_t(bmp.bytes_per_row) + std::size_t(tx / 8)] &=
                std::uint8_t(~(0x80 >> (tx % 8)));
            ink = true;
          }
        }
        const bool rotated = text_.escapement % 360 != 0;
        // One frame holds the clip (in page space, before any turn) for the
        // background, the image and the underline alike.
        const bool framed = rotated || clip_active_;
        if (framed) {
          std::string m = " ET q ";
          if (clip_active_) AppendClip(m);
          if (rotated) {
            // Rotate about the character's origin, the top of its cell.
            const device_point o = DeviceToPdf(x, y);
            cat(m, cs, ' ', sn, ' ', -sn, ' ', cs, ' ', o.x - o.x * cs + o.y * sn, ' ',
                o.y - o.x * sn - o.y * cs, " cm");
          }
          m += " BT ";
          AppendContent(m);
          reset_text_origin();
        }
        const bool clip_was_active = std::exchange(clip_active_, false);
        if (bk_opaque_) {
          // The background runs on under an image glyph as under text.
          const device_point p = DeviceToPdf(x - overhang, y);
          std::string b = " ET ";
          append_color(b, bk_color_);
          cat(b, " rg ", p.x, ' ', p.y, ' ', cell_width, ' ', -cell_height, " re f BT ");
          AppendContent(b);
          reset_text_origin();
        }
        if (ink) DrawBitmap(&bmp, x - overhang, y, cell_width, cell_height);
        if (text_.underline) {
          const device_point p = DeviceToPdf(x - overhang, y);
          std::string u = " ET ";
          append_color(u, text_color_);
          cat(u, " rg ", p.x, ' ', p.y - cell_ascent - round_half_away(text_.size * 0.1), ' ', cell_width,
              ' ', round_half_away(text_.size * 0.05), " re f BT ");
          AppendContent(u);
          reset_text_origin();
        }
        clip_active_ = clip_was_active;
        if (framed) {
          AppendContent(" ET Q BT ");
          reset_text_origin();
        }
        drawn = true;
      }
    }
  }
  if (!drawn) PdfError("no glyph could be rendered for a character the font lacks");
  if (!drawn && advance == nullptr) {
    std::u16string unit;
    input::append_utf16(unit, ch);
    measured = TextExtent(unit, false).cx;
  }
  const std::int32_t a = advance != nullptr ? *advance : measured;
  x += std::int32_t(round_half_away(a * cs));
  y -= std::int32_t(round_half_away(a * sn));
}

}  // namespace tessara::output

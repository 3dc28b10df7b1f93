// The converter's side of downloaded fonts: the font-management commands,
// the data blocks, the symbol-set designation of a font selected by id, and
// text printed in a downloaded font.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "engine/input/pcl_commands.h"
#include "engine/languages/pcl/pcl_converter.h"
#include "engine/languages/pcl/pcl_draw.h"
#include "engine/languages/pcl/pcl_symbols.h"
#include "engine/job/zt_job.h"
#include "platform/gdi/objects.h"

namespace tessara::pcl {
namespace {

// The dots per inch a placeholder font's pitch is counted in.
constexpr double kPlaceholderDpi = 300;

// The colour text is printed in: the foreground of a colour mode, else black.
gdi::ColorRef text_color(const pcl_type& s) {
  const std::uint32_t rgb = (s.color_mode == 1 || s.color_mode == 2) ? s.foreground : 0;
  return gdi::rgb(std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb));
}

// A bitmap character at the cursor: its cell's left and top offsets are in
// the font's dots; its black dots take the current pattern, under the
// transparency modes and the logical operation.  The print direction turns
// the cell about the cursor, counter-clockwise, with the text line.
job::draw_action bitmap_char_action(const soft_char& c, double xres, double yres, const pcl_paint& paint,
                                    std::int32_t direction) {
  const int quarter = (direction / 90) & 3;
  std::shared_ptr<const pcl_source>& source = c.drawn[quarter];
  if (!source) {
    const mono_bitmap b = TurnBitmap(c.bitmap, -quarter);
    source = std::make_shared<const pcl_source>(pcl_source{b.width, b.height, 1, b.bits});
  }
  const turned_box cell =
      TurnBox(c.left / xres, -c.top / yres, c.bitmap.width / xres, c.bitmap.height / yres, direction);
  return [source, cell, paint](job::zt_job& job, const job::draw_place& at) {
    const auto dx = std::int32_t(std::lround(at.x + at.dots_x(cell.x)));
    const auto dy = std::int32_t(std::lround(at.y + at.dots_y(cell.y)));
    const auto dw = std::int32_t(std::max(1L, std::lround(at.dots_x(cell.width))));
    const auto dh = std::int32_t(std::max(1L, std::lround(at.dots_y(cell.height))));
    return BltWithPattern(job, at, paint, *source, dx, dy, dw, dh);
  };
}

// A TrueType character by glyph index in the font's private face, its
// baseline on the cursor, `em` inches high: real text in the output.  The
// print direction turns it counter-clockwise about the cursor, on the
// turned baseline.  A face other than the font's own (its file could not
// be built or installed) would print some other font's glyphs at those
// indices: the character is logged and left out.
job::draw_action glyph_action(const std::string& face, const std::string& file, std::uint16_t glyph, double em,
                              gdi::ColorRef color, std::int32_t direction) {
  return [face, file, glyph, em, color, direction](job::zt_job& job, const job::draw_place& at) {
    gdi::LogFont lf;
    lf.height = -std::max(1, int(std::lround(at.dots_y(em))));
    lf.escapement = lf.orientation = direction * 10;
    lf.face_name = face;
    const gdi::Handle font = job.CreateFontIndirect(lf);
    if (!font) return true;
    const gdi::Handle old = job.SelectObject(job.DC, font);
    if (const std::string got = job.GetTextFaceString(job.DC); got != face) {
      job::JobDebugLog(job, "PCL error: Requested TT font " + face + " got font " + got + " for file: " + file, true);
      job.SelectObject(job.DC, old);
      gdi::delete_object(font);
      return true;
    }
    // Placed by the top of its cell, the ascent up from the cursor across
    // the turned baseline: not every device turns a baseline-aligned run
    // about its baseline.
    gdi::TextMetric tm;
    job.GetTextMetrics(job.DC, tm);
    const double turn = direction * M_PI / 180;
    const auto x = std::int32_t(std::lround(at.x - std::sin(turn) * tm.ascent));
    const auto y = std::int32_t(std::lround(at.y - std::cos(turn) * tm.ascent));
    const std::uint32_t align = job.SetTextAlign(job.DC, gdi::text_align::top);
    job.SetTextColor(job.DC, color);
    job.SetBkMode(job.DC, gdi::bk_mode::transparent);
    const std::u16string glyphs(1, char16_t(glyph));
    const bool ok = job.ExtTextOutW(job.DC, x, y, gdi::eto::glyph_index, nullptr, glyphs, {});
    job.SetTextAlign(job.DC, align);
    job.SelectObject(job.DC, old);
    gdi::delete_object(font);
    return ok;
  };
}

}  // namespace

font_slot StandInSlot(const font_slot& slot, const soft_font_descriptor& d) {
  font_slot f = slot;
  f.by_id = 0;
  f.spacing = (d.spacing & 0x7F) == 0 ? 0 : 1;
  f.style = d.style;
  f.stroke_weight = d.stroke_weight;
  f.typeface = d.typeface;
  const std::int32_t value = d.symbol_set / 32;
  const char letter = char(d.symbol_set % 32 + 64);
  if (const auto set = DesignatedSymbolSet(std::to_string(value), letter)) {
    f.symbol_set = std::uint8_t(*set);
    f.symbol_set_name = std::to_string(value) + letter;
  }
  return f;
}

bool pcl_converter::soft_font_command(std::int32_t code, std::string_view group, std::string_view value,
                                      char final_char) {
  pcl_type& s = current;
  const std::int64_t n = ParsePclValue(value).whole;
  switch (code) {
    case 1:
      soft_fonts_.DeleteTemporarySoftFonts();
      return false;
    case 48:
      if (defining_macro) return false;
      switch (n) {
        case 0: soft_fonts_.DeleteAllSoftFonts(); break;
        case 1: soft_fonts_.DeleteTemporarySoftFonts(); break;
        case 2: soft_fonts_.DeleteSoftFont(s.font_id); break;
        case 4: case 5: soft_fonts_.SetSoftFontPermanence(s.font_id, n == 5); break;
        case 6: soft_fonts_.AssignCurrentFontAsSoftFont(s.font_id, s.active_font(), kPlaceholderDpi); break;
        default: break;
      }
      return false;
    case kSymbolSetCommand: {
      const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(final_char)));
      const font_slot& slot = s.fonts[!group.empty() && group[0] == ')' && up != 'W' ? 1 : 0];
      if (!slot.by_id) return false;
      const std::int32_t id = s.active_font().id;
      const pcl_soft_font* font = soft_fonts_.Find(id);
      if (!font) {
        Error("Soft font undefined: " + std::to_string(id));
        return false;
      }
      std::string designation(value);
      designation += up;
      // The downloaded font already maps this set: it stays selected.
      return font->has_header && font->descriptor.symbol_set == SoftFontSymbolSetNumber(designation);
    }
    default:
      return false;
  }
}

bool pcl_converter::soft_font_text(std::string_view text, bool show_controls, bool& drawn,
                                   std::optional<font_slot>& stand_in) {
  drawn = false;
  stand_in.reset();
  pcl_type& s = current;
  font_slot& slot = s.active_font();
  if (!slot.by_id) {
    std::int32_t id = 0;
    if (!soft_fonts_.FindSoftFontForSelection(slot, id)) return true;
    slot.by_id = 1;
    slot.id = id;
  }
  pcl_soft_font* font = soft_fonts_.Find(slot.id);
  if (!font) {
    Error("Soft font undefined: " + std::to_string(slot.id));
    return true;
  }
  // A font whose header was not understood has nothing to print with: the
  // text goes the ordinary way.
  if (!font->has_header) return true;
  const soft_font_descriptor& d = font->descriptor;
  const bool truetype = font->is_truetype();
  if (truetype && !BuildSoftFontFace(*font) && font->truetype_state == 2) {
    // No font file could be made of the download: the text still prints,
    // in the face the header's typeface, spacing, style and weight choose.
    stand_in = StandInSlot(slot, d);
    if (!font->stand_in_logged) {
      font->stand_in_logged = true;
      double size_factor = 0;
      bool proportional = false;
      Error("Soft font " + std::to_string(font->id) + " printed in a substitute face: " +
            FaceList(*stand_in, size_factor, proportional));
    }
    return true;
  }
  drawn = true;
  const bool proportional = d.spacing == 1;
  const double fixed_step = d.pitch > 0 ? (d.pitch + d.pitch_extended / 256.0) / 4 / font->x_dpi()
                                        : 1 / (slot.pitch > 0 ? slot.pitch : 10);
  // The em of a scalable font: the slot's height, or for a fixed font the
  // cell its pitch gives (5/3 of the character width).
  double em = proportional ? slot.height / 72 : 5.0 / 3.0 / (slot.pitch > 0 ? slot.pitch : 10);
  if (truetype && !proportional)
    if (const double cell = TrueTypeCellEm(*font); cell > 0) em /= cell;
  const bool two_byte = s.text_parsing == 38;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!show_controls && (b == 8 || b == 9 || b == 10 || b == 12 || b == 13)) {
      if (!writer_.ControlCode(b)) return false;
      ++i;
      continue;
    }
    std::uint32_t code = b;
    ++i;
    if (two_byte && b >= 128 && i < text.size()) code = code << 8 | static_cast<unsigned char>(text[i++]);
    double step = proportional ? 0 : fixed_step;
    writer_.MarkPageUsed();
    if (truetype) {
      const std::uint16_t glyph = SoftGlyphForCode(*font, code);
      draw_soft_glyph(*font, glyph, em);
      const double advance = TrueTypeAdvanceEm(*font, glyph);
      if (advance >= 0) step = advance * em;
    } else if (const auto it = font->chars.find(code); it != font->chars.end()) {
      draw_soft_bitmap(*font, it->second);
      if (proportional) step = it->second.advance / 4.0 / font->x_dpi();
    }
    if (step != 0) MoveAlongLine(s, true, step, &writer_);
  }
  return true;
}

void pcl_converter::draw_soft_bitmap(const pcl_soft_font& font, const soft_char& c) {
  if (c.bitmap.width == 0 || c.bitmap.height == 0) return;
  Draw(bitmap_char_action(c, font.x_dpi(), font.y_dpi(), PaintOf(*this, 5), current.print_direction));
}

bool pcl_converter::BuildSoftFontFace(pcl_soft_font& font) {
  if (font.truetype_state == 3) {
    font.tables = softfont::CompleteFontTables(font.truetype, false);
    font.stand_in_logged = false;
    font.face = softfont::NewSoftFontFaceName();
    font.installed = softfont::BuildTrueTypeFont(font.truetype, font.face, font.file_name, nullptr);
    ++font.version;
    font.truetype_state = font.installed > 0 ? 1 : 2;
    if (font.installed > 0) Log("Soft font created: " + font.face);
    else Error("Unable to create soft font: " + font.face);
  }
  return font.truetype_state == 1;
}

void pcl_converter::draw_soft_glyph(pcl_soft_font& font, std::uint16_t glyph, double em) {
  // A font no file could be made of prints in a substitute face before it
  // gets here; one whose face has since gone draws nothing (the drawing
  // finds the face missing and says so), its advances still moving the
  // cursor.
  BuildSoftFontFace(font);
  if (!font.face.empty())
    Draw(glyph_action(font.face, font.file_name, glyph, em, text_color(current), current.print_direction));
}

}  // namespace tessara::pcl

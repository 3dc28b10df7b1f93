// Text settings that start tags save and their end tags restore.
#include <algorithm>

#include "engine/markup/ztml.h"

namespace tessara::markup {

namespace {
constexpr size_t kStackLimit = 500;
}

void ztml::PushSettings(uint8_t kind) {
  if (SettingsStack.size() >= kStackLimit) return;
  stack_item e;
  e.kind = kind;
  e.cell_size = job.CellSizeFont;
  e.point_size = job.FontPointSize;
  e.pitch = job.Pitch;
  e.face = job.FaceName;
  e.text_color = job.TextColor;
  e.back_color = job.BackColor;
  e.line_height = job.LineHeight;
  e.escapement = job.Escapement;
  e.align = job.TextAlign;
  e.wrap = job.WrapMode;
  e.bold = job.FontBold;
  e.italic = job.FontItalic;
  e.underline = job.FontUnderline;
  e.rtl = job.RightToLeft;
  e.margin_right = job.MarginRight;
  e.margin_left = job.MarginLeft;
  SettingsStack.push_back(std::move(e));
}

void ztml::PopSettings(uint8_t kind) {
  size_t i = SettingsStack.size();
  while (i > 0 && SettingsStack[i - 1].kind != kind) --i;
  if (i == 0) return;
  const stack_item e = SettingsStack[i - 1];
  // A font that the entry does not change is not made again (tables pop
  // every cell).
  const bool same_font = e.cell_size == job.CellSizeFont && e.point_size == job.FontPointSize &&
                         e.pitch == job.Pitch && e.face == job.FaceName && e.text_color == job.TextColor &&
                         e.back_color == job.BackColor && e.escapement == job.Escapement && e.bold == job.FontBold &&
                         e.italic == job.FontItalic && e.underline == job.FontUnderline && job.TextFont;
  job.CellSizeFont = e.cell_size;
  job.FontPointSize = e.point_size;
  job.RequestedFontSize = e.point_size;
  job.SetPitch(e.pitch);
  const bool face_changed = e.face != job.FaceName;
  if (face_changed) job.FaceName = RequestedFace = e.face;
  job.TextColor = DefaultTextColor = e.text_color;
  job.BackColor = DefaultBackColor = e.back_color;
  // An entry saved before the page was set up (a tag of the document's
  // head) knows no line height: the one of the set-up stays, or the lines
  // after it would all print on one.
  if (e.line_height > 0) {
    job.LineHeight = e.line_height;
    const double ry = job.PageMetrics.dpi_y ? job.PageMetrics.dpi_y : 300;
    job.LineSpacingDots = job.MarkupResolution * job.LineHeight / ry;
  }
  const int32_t old_escapement = job.Escapement;
  job.Escapement = DefaultEscapement = e.escapement;
  job.TextAlign = DefaultTextAlign = e.align;
  job.WrapMode = DefaultWrapMode = e.wrap;
  job.FontBold = e.bold;
  job.FontItalic = e.italic;
  job.FontUnderline = e.underline;
  job.RightToLeft = e.rtl;
  TextDirection = e.rtl ? 1 : 2;
  if (kind == k_div || kind == k_p || kind == k_cell) {
    job.MarginRight = e.margin_right;
    job.MarginLeft = e.margin_left;
    const double rx = job.PageMetrics.dpi_x ? job.PageMetrics.dpi_x : 300;
    DocumentMargins[1] = job::NearestInt((double(e.margin_right) + job.PageMetrics.offset_x) * job.MarkupResolution / rx);
    DocumentMargins[0] = job::NearestInt((double(e.margin_left) + job.PageMetrics.offset_x) * job.MarkupResolution / rx);
    SetPageEdgesFromMargins();
  }
  if (same_font) {
    // Nothing of the font changes: neither does the baseline.
  } else if (old_escapement != 0 || job.Escapement != 0) {
    job.CreateTextFont();
  } else {
    const int32_t a1 = ascent();
    job.CreateTextFont();
    const int32_t a2 = ascent();
    // SUP and SUB return to the baseline they moved away from.
    if (kind == k_sup)
      job.CurrentY += 0.375 * a2 - 0.25 * a2;
    else if (kind == k_sub)
      job.CurrentY += -0.375 * a2 - 0.25 * a2;
    else
      job.CurrentY += a1 - a2;
  }
  SettingsStack.resize(i - 1);
  if (face_changed) SetFallbacksAfterComma(job.FaceName);
}

void ztml::SetFallbacksAfterComma(const std::string& faces) {
  job::FreeFallbackFonts(job.FallbackFonts);
  job.FallbackFonts.clear();
  // The faces named after the first come first; the configured list (an
  // automatic search by default) still follows, so that a face chosen by
  // name loses no character that another installed face holds.
  std::string rest;
  if (const size_t comma = faces.find(','); comma != std::string::npos) {
    rest = faces.substr(comma + 1);
    std::replace(rest.begin(), rest.end(), ',', '|');
  }
  if (!job.Settings.fallback_fonts.empty()) rest += (rest.empty() ? "" : "|") + job.Settings.fallback_fonts;
  job.FallbackFonts = job::ParseFallbackFaces(rest);
}

void ztml::LineSpacingFromSize() {
  if (job.RequestedFontSize > 0 && !LineSpacingGiven) {
    const double ry = job.PageMetrics.dpi_y ? job.PageMetrics.dpi_y : 300;
    job.LineSpacingDots = job.MarkupResolution / 72.0 * job.FontPointSize;
    job.LineHeight = ry * job.LineSpacingDots / job.MarkupResolution;
  }
}

}  // namespace tessara::markup

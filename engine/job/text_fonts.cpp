// Text settings of a job, the text font made from them, markup lengths and
// column arithmetic.
#include <cctype>
#include <cmath>
#include <cstring>

#include "engine/job/zt_job.h"
#include "engine/shell/util.h"
#include "platform/gdi/font_object.h"

namespace tessara::job {

namespace {

// Units of markup lengths: index into the factor table.
enum unit : int { u_none, u_markup, u_image, u_in, u_mm, u_cm, u_px, u_pt, u_em, u_ex, u_li };

// The outcome of one font attempt: the face name the device context reports for the created font,
// its metrics, whether they could be read, and whether its average width is close enough to the
// width asked.
struct font_attempt {
  std::string face;
  bool matched = false;
  gdi::TextMetric metric;
  bool measured = false;
};

}  // namespace

// Restores every text setting to its default from the job's Settings; the old fallback fonts are
// freed before the list is parsed again, and clearing FontRangesRead makes the ranges be read once
// the next font is made.
void zt_job::ResetSettings() {
  // Plain text sizes itself from its longest line and its page length.
  RequestedFontSize = -1;
  RequestedPitch = -1;
  LineSpacingDots = -1;
  MarkupResolution = 120;
  ImageResolution = 120;
  TextColor = gdi::black;
  BackColor = gdi::white;
  Escapement = 0;
  TextAlign = 5;
  WrapMode = 1;
  RightToLeft = Settings.right_to_left;
  Preformatted = true;
  FontBold = Settings.bold;
  PageLengthLines = -1;
  PageOrientation = Settings.auto_orientation ? 2 : -1;
  RotateWidth = 100;
  RotatePitch = 16;
  RequestedPaper = RequestedPaperWidth = RequestedPaperLength = -1;
  FaceName = Settings.font_face.empty() ? DefaultFixedFace() : Settings.font_face;
  FreeFallbackFonts(FallbackFonts);
  FallbackFonts = ParseFallbackFaces(Settings.fallback_fonts);
  FontRangesRead = false;
}

// Needs a device context and an open page (OpenState 2); otherwise it only marks the font stale,
// and ReadyToDraw makes it when the next page opens. Returns whether a font handle is held.
bool zt_job::CreateTextFont() {
  // Between pages the font cannot be made yet: the next page makes it.
  if (!DC || OpenState != 2) {
    TextFontStale = true;
    return false;
  }
  TextFontStale = false;
  const int rx = GetDeviceCaps(DC, gdi::caps::logpixelsx), ry = GetDeviceCaps(DC, gdi::caps::logpixelsy);
  // Any size below 1 point, negative included, becomes 0.
  if (FontPointSize < 1) FontPointSize = 0;
  // Example: 12 points at 300 dpi gives a height of 50 dots; a pitch of 7.2 points gives a width
  // of 30 dots.
  int32_t height = NearestInt(FontPointSize * ry / 72.0);
  int32_t width = NearestInt(rx * Pitch / 72.0);
  // The shrink loop lowers height and width, but matching and the too-big test always compare
  // against these first values.
  const int32_t want_height = height, want_width = width;
  uint8_t charset = FontCharSet;

  auto try_font = [&](const std::string& face) {
    gdi::LogFont lf;
    // A positive height asks for the cell height, a negative one for the character height.
    lf.height = CellSizeFont ? height : -height;
    // Text is laid out with the size asked, not its rounding to the device's units.
    if (height == want_height) lf.exact_height = (CellSizeFont ? 1 : -1) * FontPointSize * ry / 72.0;
    lf.width = width;
    lf.escapement = lf.orientation = Escapement * 10;
    lf.weight = FontBold ? gdi::font_weight::bold : gdi::font_weight::normal;
    lf.italic = FontItalic;
    lf.underline = FontUnderline;
    lf.char_set = charset;
    lf.quality = 3;
    lf.face_name = face.substr(0, gdi::max_face_name);
    font_attempt got;
    gdi::HFont font = CreateFontIndirect(lf);
    if (!font) return got;
    SelectObject(DC, font);
    // Each font created is selected and replaces TextFont, so the last attempt's font is kept even
    // when it did not match.
    if (TextFont) gdi::delete_object(TextFont);
    TextFont = font;
    got.face = GetTextFace(DC);
    got.measured = GetTextMetrics(DC, got.metric);
    // Within 20%: for a width of 30, averages from 24 to 36 match; a width of 0 matches any.
    got.matched = got.measured && (want_width == 0 || std::abs(got.metric.ave_char_width - want_width) <=
                                                           0.2 * want_width);
    if (!got.measured) got.metric.height = -1;
    return got;
  };
  // A face counts as got when its name (cut to the face-name limit, case ignored) and its width
  // both match, or when the two faces are equivalent whatever the width.
  auto same = [&](const font_attempt& got, const std::string& face) {
    return (shell::iequals(got.face, face.substr(0, gdi::max_face_name)) && got.matched) ||
           IsEquivalentFace(face, got.face);
  };

  std::string face = FaceName;
  font_attempt got;
  // At most 256 rounds; only the cell-size shrinking below ever starts another one.
  for (int round = 0; round < 256; ++round) {
    got = try_font(face);
    if (!shell::iequals(got.face, face) && charset == gdi::charset::oem) {
      charset = gdi::charset::default_;
      got = try_font(face);
    }
    if (!same(got, face)) {
      // Fallbacks are tried in list order; the first that matches becomes the face for later
      // rounds.
      for (const auto& entry : FallbackFonts) {
        if (entry.unusable || entry.is_auto() || entry.face.empty()) continue;
        got = try_font(entry.face);
        if (same(got, entry.face)) {
          face = entry.face;
          break;
        }
      }
    }
    // The last resort is the default fixed face when a width was asked, otherwise the proportional
    // one, with the job's charset restored; a default face is never replaced by itself.
    if (!same(got, face) && face != DefaultFixedFace() && face != DefaultProportionalFace()) {
      face = want_width ? DefaultFixedFace() : DefaultProportionalFace();
      charset = FontCharSet;
      got = try_font(face);
    }
    if (!CellSizeFont || !got.measured) break;
    // Keep the cell within the line: shrink while the font is too tall or
    // too wide for what was asked.
    const bool too_big = got.metric.height > want_height || (want_width && got.metric.ave_char_width > want_width);
    // Example: asked 50, got 52 tall, so the next round asks 49 high and one dot narrower;
    // shrinking stops once the height is below 10.
    if (too_big && height >= 10) {
      height -= 1;
      if (width > 0) width -= 1;
      continue;
    }
    break;
  }
  FontCharSetUsed = got.metric.char_set;
  if (!got.face.empty() && !shell::iequals(got.face, FaceName))
    JobDebugLog(*this, "Requested font: " + FaceName + "|   Got font: " + got.face, true);
  // Only the low 24 bits count: a white background is not painted.
  SetBkMode(DC, (BackColor & 0xFFFFFF) == 0xFFFFFF ? gdi::bk_mode::transparent : gdi::bk_mode::opaque);
  SetTextColor(DC, TextColor);
  SetBkColor(DC, BackColor & 0xFFFFFF);
  GetFontRanges(DC, FontRanges);
  FontRangesRead = true;
  return TextFont.value != 0;
}

// Reads a length such as "2.5cm", "top+10%" or "0-3mm" and returns it in default_unit. Each factor
// is that unit per inch: lines per inch come from the line height, 6 when it is unknown; em, ex
// and markup units are not converted by size.
double zt_job::MeasureString(std::string_view text, int default_unit, double pixel_factor, int& unit_cell,
                             double base) {
  const double rx = PageMetrics.dpi_x, ry = PageMetrics.dpi_y;
  double factors[11] = {0, double(MarkupResolution), double(ImageResolution), 1, 25.4, 2.54,
                        pixel_factor > 0 ? pixel_factor : ry, 72, 1, 1,
                        (LineHeight > 0 && ry > 0) ? ry / LineHeight : 6};
  auto factor = [&](int u) { return u >= 0 && u <= 10 ? factors[u] : 0.0; };
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  char sign = 0;
  bool edge = false;
  // A leading "0" before the sign makes the value relative to zero instead of base, and edge words
  // are not looked for.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == '+' || text[1] == '-')) {
    base = 0;
    text.remove_prefix(1);
  } else {
    const double f = factor(default_unit);
    struct edge_word {
      const char* word;
      double value;
    } edges[] = {{"top", ry ? (MarginTop + PageMetrics.offset_y) * f / ry : 0},
                 {"bottom", ry ? (MarginBottom + PageMetrics.offset_y) * f / ry : 0},
                 {"left", rx ? (MarginLeft + PageMetrics.offset_x) * f / rx : 0},
                 {"right", rx ? (MarginRight + PageMetrics.offset_x) * f / rx : 0}};
    for (const auto& e : edges)
      if (shell::istarts_with(text, e.word)) {
        base = e.value;
        edge = true;
        text.remove_prefix(std::strlen(e.word));
        break;
      }
  }
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    sign = text.front();
    text.remove_prefix(1);
  }
  double n = 0;
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) n = n * 10 + (text[i++] - '0');
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, scale /= 10)
      n += (text[i] - '0') * scale;
  }
  std::string_view rest = text.substr(i);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '"' || rest.back() == '\'' || rest.back() == ' ')) rest.remove_suffix(1);
  if (rest == "%") {
    // Example: base 200 gives 220 for "+10%", 180 for "-10%" and 20 for "10%"; an edge word with a
    // percentage also grows the base.
    if (sign == '+' || edge) return base * (1 + n / 100);
    if (sign == '-') return base * (1 - n / 100);
    return base * n / 100;
  }
  static const char* words[] = {"in", "mm", "cm", "px", "pt", "em", "ex", "li"};
  static const int units[] = {u_in, u_mm, u_cm, u_px, u_pt, u_em, u_ex, u_li};
  int written = u_none;
  for (size_t w = 0; w < 8; ++w)
    if (shell::iequals(rest, words[w])) written = units[w];
  // unit_cell carries the unit between calls: a length without a default takes the last one used,
  // and any other call records its default.
  if (default_unit == u_none && written != u_none)
    default_unit = unit_cell;
  else
    unit_cell = default_unit;
  // Example: "2.54cm" with inches as the default gives 2.54 / 2.54 * 1 = 1.
  if (written != u_none && written != default_unit && default_unit != u_none && factor(written) != 0)
    n = n / factor(written) * factor(default_unit);
  if (sign == '-') return base - n;
  if (sign == '+' || edge) return base + n;
  return n;
}

int32_t zt_job::TextWidth(std::u16string_view text, int32_t column, bool fixed) {
  const double rx = PageMetrics.dpi_x;
  // The width is the difference of two rounded column positions, so rounding never builds up along
  // the line: 3 characters from column 1 at 7.2 points and 300 dpi are 90 dots.
  if (fixed && Pitch > 0)
    return NearestInt(double(int32_t(text.size()) + column - 1) * Pitch * rx / 72) -
           NearestInt(Pitch * (column - 1) * rx / 72);
  gdi::Size size;
  if (!GetTextExtentPointW(DC, text, size)) {
    JobLog("Error in GetTextEctentPoint");
    return -1;
  }
  return size.cx;
}

void zt_job::UpdateColumn(bool with_tab_column) {
  // Example: 60 dots from the margin at 30 dots per column is column 3.
  if (with_tab_column && CharWidth != 0) TabColumn = NearestInt((CurrentX - MarginLeft) / CharWidth) + 1;
  if (Pitch > 0 && PageMetrics.dpi_x > 0)
    ColumnNumber = NearestInt((CurrentX - MarginLeft) / (Pitch * PageMetrics.dpi_x / 72)) + 1;
  else if (CharWidth != 0)
    ColumnNumber = NearestInt((CurrentX - MarginLeft) / CharWidth) + 1;
}

void zt_job::SetPitch(double points) {
  const double old = Pitch;
  Pitch = points;
  // Only the column number follows a new pitch; the tab column keeps the character width.
  if (points != 0 && points != old) UpdateColumn(false);
}

void zt_job::AdvanceColumns(int32_t n) {
  ColumnNumber += n;
  TabColumn += n;
}

}  // namespace tessara::job

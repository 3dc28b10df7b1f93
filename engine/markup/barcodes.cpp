// BARCODE: symbols encoded by libzint and drawn as filled shapes through the
// job's device operations, so they stay sharp in PDF and EMF output.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <vector>

#include <zint.h>

#include "engine/markup/ztml.h"
#include "engine/shell/util.h"
#include "platform/gdi/objects.h"

namespace tessara::markup {

using job::JobDebugLog;
using job::NearestInt;

namespace {

struct zint_deleter {
  void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};

// Kinds of the STYLE words, in their order, as zint symbologies.
int zint_kind(uint8_t style, uint8_t subset) {
  static constexpr int kKinds[] = {BARCODE_UPCA,    BARCODE_UPCE,    BARCODE_EANX,    BARCODE_EANX,
                                   BARCODE_C25INTER, BARCODE_CODABAR, BARCODE_CODE11,  BARCODE_CODE39,
                                   BARCODE_CODE93,  BARCODE_CODE128, BARCODE_POSTNET, BARCODE_PDF417,
                                   BARCODE_MAXICODE};
  if (style == 9 && subset == 1) return BARCODE_CODE128B;
  return style < std::size(kKinds) ? kKinds[style] : BARCODE_CODE128;
}

// Length of the data each EAN/UPC kind takes (without its check digit).
bool ean_length_ok(uint8_t style, size_t n) {
  switch (style) {
    case 0: return n == 11 || n == 12;
    case 2: return n == 7 || n == 8;
    case 3: return n == 12 || n == 13;
    default: return true;
  }
}

constexpr std::string_view kCode39Chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A POSTNET code that carries its own check digit: the digit is checked and
// removed (libzint adds it again).  False when it does not match.
bool take_postnet_check(std::string& code) {
  if (code.size() != 6 && code.size() != 10 && code.size() != 12) return true;
  if (!shell::IsAllDigits(code)) return false;
  int sum = 0;
  for (size_t i = 0; i + 1 < code.size(); ++i) sum += code[i] - '0';
  const bool ok = (10 - sum % 10) % 10 == code.back() - '0';
  code.pop_back();
  return ok;
}

// Code 128 special codes of the source text: 0xCA is FNC1; the others
// (0xC3 to 0xCE) shift or select code sets, which the encoder chooses itself.
constexpr unsigned char kFnc1 = 0xCA;
bool code128_special(unsigned char c) { return c >= 0xC3 && c <= 0xCE; }

// GS1 element strings whose length is fixed by their first two digits:
// the digits of the AI and of the whole element.
bool predefined_element(std::string_view s, size_t& ai, size_t& length) {
  if (s.size() < 2 || !std::isdigit(uint8_t(s[0])) || !std::isdigit(uint8_t(s[1]))) return false;
  const int p = (s[0] - '0') * 10 + (s[1] - '0');
  ai = 2;
  if (p == 0) length = 20;
  else if (p >= 1 && p <= 3) length = 16;
  else if (p == 4) length = 18;
  else if (p >= 11 && p <= 19) length = 8;
  else if (p == 20) length = 4;
  else if (p >= 31 && p <= 36) ai = 4, length = 10;
  else if (p == 41) ai = 3, length = 16;
  else return false;
  return true;
}

// The Code 128 source text as the encoder takes it.  A text that starts with
// FNC1 is GS1-128: its elements are written as "[AI]data", with FNC1 ending
// each element of variable length.  Elsewhere an FNC1 becomes the group
// separator it stands for, and the other special codes are left out.
std::string code128_text(std::string_view in, bool& gs1) {
  gs1 = false;
  std::string plain;
  for (char c : in) {
    if (uint8_t(c) == kFnc1) plain.push_back('\x1d');
    else if (!code128_special(uint8_t(c))) plain.push_back(c);
  }
  if (in.empty() || uint8_t(in[0]) != kFnc1) return plain;
  std::string out;
  size_t pos = 1;
  while (pos < in.size()) {
    size_t end = in.find(char(kFnc1), pos);
    if (end == std::string_view::npos) end = in.size();
    std::string seg;
    for (char c : in.substr(pos, end - pos))
      if (!code128_special(uint8_t(c))) seg.push_back(c);
    std::string_view rest = seg;
    while (!rest.empty()) {
      size_t ai = 0, length = 0;
      if (predefined_element(rest, ai, length) && rest.size() >= length) {
        out += "[" + std::string(rest.substr(0, ai)) + "]" + std::string(rest.substr(ai, length - ai));
        rest.remove_prefix(length);
        continue;
      }
      if (rest.size() < 3 || !std::isdigit(uint8_t(rest[0])) || !std::isdigit(uint8_t(rest[1]))) return plain;
      out += "[" + std::string(rest.substr(0, 2)) + "]" + std::string(rest.substr(2));
      rest = {};
    }
    pos = end + 1;
  }
  if (out.empty()) return plain;
  gs1 = true;
  return out;
}

// Symbologies of two bar widths, whose wide elements take the narrow-to-wide
// ratio asked for: Interleaved 2 of 5, Codabar, Code 11 and Code 39.
bool two_widths(uint8_t style) { return style >= 4 && style <= 7; }

// Sets the wide bars and spaces of a two-width symbol to `ratio` narrow ones,
// moving everything after them along the symbol's length (x, or y when the
// symbol is turned a quarter).  Rectangles longer than any element (bearer
// bars) and the caption stretch with the symbol.
void apply_width_ratio(zint_vector& v, bool turned, double ratio) {
  auto start = [&](zint_vector_rect& r) -> float& { return turned ? r.y : r.x; };
  auto length = [&](zint_vector_rect& r) -> float& { return turned ? r.height : r.width; };
  std::vector<zint_vector_rect*> bars, others;
  float narrow = 0;
  for (zint_vector_rect* r = v.rectangles; r; r = r->next)
    if (r->colour != 8 && length(*r) > 0) narrow = narrow == 0 ? length(*r) : std::min(narrow, length(*r));
  if (narrow <= 0) return;
  for (zint_vector_rect* r = v.rectangles; r; r = r->next)
    (r->colour != 8 && length(*r) <= 3.5f * narrow ? bars : others).push_back(r);
  if (bars.size() < 2) return;
  std::sort(bars.begin(), bars.end(), [&](zint_vector_rect* a, zint_vector_rect* b) { return start(*a) < start(*b); });
  auto element = [&](float l) { return float(l > 1.5f * narrow ? ratio * narrow : narrow); };
  const float first = start(*bars.front());
  const float old_end = start(*bars.back()) + length(*bars.back());
  float at = first;
  for (size_t i = 0; i < bars.size(); ++i) {
    const float gap = i + 1 < bars.size() ? start(*bars[i + 1]) - start(*bars[i]) - length(*bars[i]) : 0;
    start(*bars[i]) = at;
    length(*bars[i]) = element(length(*bars[i]));
    at += length(*bars[i]) + (gap > 0 ? element(gap) : 0);
  }
  const float new_end = at, scale = (new_end - first) / (old_end - first), delta = new_end - old_end;
  auto move = [&](float a) { return a <= first ? a : a >= old_end ? a + delta : first + (a - first) * scale; };
  for (zint_vector_rect* r : others) {
    const float a = move(start(*r)), b = move(start(*r) + length(*r));
    start(*r) = a;
    length(*r) = b - a;
  }
  for (zint_vector_string* t = v.strings; t; t = t->next) (turned ? t->y : t->x) = move(turned ? t->y : t->x);
  (turned ? v.height : v.width) += delta;
}

// Nominal size of a MaxiCode symbol, in inches.
constexpr double kMaxiCodeWidth = 28.14 / 25.4, kMaxiCodeHeight = 26.91 / 25.4;

}  // namespace

std::string DecodeHexEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      const int hi = hex_digit(text[i + 2]), lo = hex_digit(text[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool ztml::draw_barcode() {
  if (!job.ReadyToDraw()) return false;
  barcode_settings& bc = BarcodeSettings;
  if (bc.src.empty()) return true;
  const double rx = job.PageMetrics.dpi_x ? job.PageMetrics.dpi_x : 300;
  const double ry = job.PageMetrics.dpi_y ? job.PageMetrics.dpi_y : 300;
  const double caption_size = bc.point_size > 0 ? bc.point_size : job.FontPointSize;
  const double height_in = bc.style == 10 ? 0.122 : caption_size / 72;
  if (job.CurrentY + height_in * ry > job.MarginBottom) {
    if (!job.NextLabel() || !job.ReadyToDraw()) return false;
  }
  gdi::TextMetric tm;
  job.GetTextMetrics(job.DC, tm);
  double top = job.CurrentY;
  if (bc.align == 1) top = job.CurrentY + tm.ascent - height_in * ry;
  else if (bc.align == 2) top = job.CurrentY + tm.height - height_in * ry;

  std::unique_ptr<zint_symbol, zint_deleter> sym(ZBarcode_Create());
  std::string data = bc.src.find('\\') != std::string::npos ? DecodeHexEscapes(bc.src) : bc.src;
  sym->symbology = zint_kind(bc.style, bc.subset);
  if (bc.style == 9) {
    bool gs1 = false;
    data = code128_text(data, gs1);
    if (gs1) {
      sym->symbology = BARCODE_GS1_128;
      sym->input_mode = GS1_MODE | GS1NOCHECK_MODE;
    }
  }
  // Code 39 data beyond its own 43 characters goes in the full-ASCII form.
  if (bc.style == 7 && data.find_first_not_of(kCode39Chars) != std::string::npos) sym->symbology = BARCODE_EXCODE39;
  // One module is one unit of the vector output.
  sym->scale = 0.5f;
  const double module_in = std::max(0.001f, bc.bar_width);
  const bool two_d = bc.style == 11 || bc.style == 12;
  sym->height = float(height_in / module_in);
  sym->show_hrt = bc.caption && !two_d ? 1 : 0;
  const bool check = bc.check_mode == 1 || bc.check_mode == 2;
  if ((bc.style == 4 || bc.style == 7) && check) sym->option_2 = 1;
  if (bc.bearer_bars) {
    sym->output_options |= BARCODE_BIND;
    sym->border_width = 2;
  }
  const bool ean = bc.style <= 3;
  int error = 0;
  if (ean && (!shell::IsAllDigits(data) || !ean_length_ok(bc.style, data.size()))) error = ZINT_ERROR;
  if (ean) {
    // Guard bars reach below the others only when asked; the guard
    // characters need the quiet zones they are printed in.
    sym->guard_descent = bc.tall_guard_bars ? 5.0f : 0.0f;
    if (bc.guard_chars && bc.caption) sym->output_options |= BARCODE_QUIET_ZONES;
  }
  // Subset C holds digit pairs only; the encoder writes an all-digit text of
  // even length in it from start to end.
  if (bc.style == 9 && bc.subset == 2 && (data.empty() || data.size() % 2 != 0 || !shell::IsAllDigits(data)))
    error = ZINT_ERROR;
  if (ean && !bc.supplement.empty()) data += "+" + bc.supplement;
  if (bc.style == 10) {
    std::erase(data, '-');
    if (!check && !take_postnet_check(data)) error = ZINT_ERROR;
  }
  const int rotation = (((bc.rotation / 90) % 4) + 4) % 4 * 90;
  if (!error)
    error = ZBarcode_Encode_and_Buffer_Vector(sym.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                              int(data.size()), rotation);
  int32_t drawn_width = 0;
  if (error >= ZINT_ERROR || !sym->vector || sym->vector->width <= 0 || sym->vector->height <= 0) {
    JobDebugLog(job, "Illegal barcode");
    const std::string text = "Illegal barcode";
    job.TextOutA(job.DC, job.CurrentX, NearestInt(job.CurrentY), text);
    drawn_width = job.TextWidth(std::u16string(text.begin(), text.end()), job.ColumnNumber, job.Pitch != 0);
  } else {
    const bool turned = rotation == 90 || rotation == 270;
    if (two_widths(bc.style)) apply_width_ratio(*sym->vector, turned, std::clamp(bc.width_ratio, 2, 3));
    const zint_vector& v = *sym->vector;
    // Device units per vector unit.  A PDF417 symbol is as tall as the bar
    // height; a MaxiCode symbol has its nominal size.
    double ux = module_in * rx, uy = module_in * ry;
    if (bc.style == 11) {
      (turned ? ux : uy) = height_in * (turned ? rx : ry) / (turned ? v.width : v.height);
    } else if (bc.style == 12) {
      ux = (turned ? kMaxiCodeHeight : kMaxiCodeWidth) * rx / v.width;
      uy = (turned ? kMaxiCodeWidth : kMaxiCodeHeight) * ry / v.height;
    }
    const double left = job.CurrentX;
    int32_t caption_right = 0;
    auto X = [&](double x) { return NearestInt(left + x * ux); };
    auto Y = [&](double y) { return NearestInt(top + y * uy); };
    const gdi::HBrush ink = gdi::create_solid_brush(gdi::black), paper = gdi::create_solid_brush(gdi::white);
    for (const zint_vector_rect* r = v.rectangles; r; r = r->next)
      job.FillRect(job.DC, gdi::Rect{X(r->x), Y(r->y), X(r->x + r->width), Y(r->y + r->height)},
                   r->colour == 8 ? paper : ink);
    const gdi::Handle old_brush = job.SelectObject(job.DC, ink);
    const gdi::Handle old_pen = job.SelectObject(job.DC, gdi::get_stock_object(gdi::StockObject::null_pen));
    for (const zint_vector_hexagon* h = v.hexagons; h; h = h->next) {
      gdi::Point pts[6];
      for (int k = 0; k < 6; ++k) {
        const double a = (60.0 * k + 30 + h->rotation) * M_PI / 180;
        pts[k] = {X(h->x + h->diameter / 2 * std::cos(a)), Y(h->y + h->diameter / 2 * std::sin(a))};
      }
      job.Polygon(job.DC, pts);
    }
    // Circles are discs, or rings (the bullseye of MaxiCode) of the given
    // line width around the diameter: a ring is its outer disc with the
    // inner disc painted back, largest first so that smaller rings stay.
    std::vector<const zint_vector_circle*> circles;
    for (const zint_vector_circle* c = v.circles; c; c = c->next) circles.push_back(c);
    std::stable_sort(circles.begin(), circles.end(), [](const zint_vector_circle* a, const zint_vector_circle* b) {
      return a->diameter + a->width > b->diameter + b->width;
    });
    auto disc = [&](const zint_vector_circle& c, double radius, gdi::HBrush brush) {
      if (radius <= 0) return;
      job.SelectObject(job.DC, brush);
      gdi::Point pts[96];
      for (int k = 0; k < 96; ++k) {
        const double a = k * 2 * M_PI / 96;
        pts[k] = {X(c.x + radius * std::cos(a)), Y(c.y + radius * std::sin(a))};
      }
      job.Polygon(job.DC, pts);
    };
    for (const zint_vector_circle* c : circles) {
      disc(*c, (c->diameter + c->width) / 2, c->colour ? paper : ink);
      if (c->width > 0) disc(*c, (c->diameter - c->width) / 2, c->colour ? ink : paper);
    }
    job.SelectObject(job.DC, old_brush);
    job.SelectObject(job.DC, old_pen);
    gdi::delete_object(ink);
    gdi::delete_object(paper);
    // The caption in the barcode face (the text face when none is given),
    // turned with the symbol; 2-D symbols carry their data below them.
    auto caption_font = [&](double height, int turn) {
      gdi::LogFont lf;
      lf.height = -std::max(1, NearestInt(height));
      lf.escapement = lf.orientation = ((360 - turn) % 360) * 10;
      lf.face_name = (bc.face.empty() ? job.FaceName : bc.face).substr(0, gdi::max_face_name);
      return job.CreateFontIndirect(lf);
    };
    if (v.strings || (two_d && bc.caption)) {
      const gdi::HFont font = v.strings ? caption_font(v.strings->fsize * uy, v.strings->rotation)
                                        : caption_font(caption_size * ry / 72, 0);
      const gdi::Handle old_font = job.SelectObject(job.DC, font);
      const uint32_t old_align = job.SetTextAlign(job.DC, 6 | 24);  // centre, baseline
      for (const zint_vector_string* s = v.strings; s; s = s->next) {
        const std::string text(reinterpret_cast<const char*>(s->text), size_t(s->length));
        job.TextOutA(job.DC, X(s->x), Y(s->y), text);
      }
      if (ean && bc.guard_chars && v.strings) {
        // The quiet-zone marks of EAN: "<" before an EAN-8, ">" after both.
        float lo = v.width, hi = 0;
        for (const zint_vector_rect* r = v.rectangles; r; r = r->next)
          if (r->colour != 8) lo = std::min(lo, r->x), hi = std::max(hi, r->x + r->width);
        const double baseline = v.strings->y;
        if (bc.style == 2) job.TextOutA(job.DC, X(lo - 3.5), Y(baseline), "<");
        if (bc.style == 2 || bc.style == 3) job.TextOutA(job.DC, X(hi + 3.5), Y(baseline), ">");
      }
      if (!v.strings) {
        // Under the symbol, centred, but kept on the page: a caption wider
        // than the symbol would otherwise start left of the paper.
        gdi::Size extent{};
        job.GetTextExtentPoint32A(job.DC, data, extent);
        const double width = v.width * ux;
        int32_t x = NearestInt(left + width / 2 - extent.cx / 2.0);
        x = std::min(x, job.PageRight - extent.cx);
        x = std::max(x, std::max(0, job.PageLeft));
        job.SetTextAlign(job.DC, 0);  // left, top
        // A tenth of an inch below: the symbol keeps its quiet zone.
        job.TextOutA(job.DC, x, Y(v.height) + NearestInt(ry / 10), data);
        caption_right = x + extent.cx;
      }
      job.SetTextAlign(job.DC, old_align);
      job.SelectObject(job.DC, old_font);
      gdi::delete_object(font);
    }
    drawn_width = std::max(NearestInt(v.width * ux), NearestInt(double(caption_right) - left));
  }
  // A symbol placed at the far end of the coordinates moves x no further.
  job.CurrentX = NearestInt(double(job.CurrentX) + drawn_width);
  job.UpdateColumn(true);
  job.CreateTextFont();
  return true;
}

}  // namespace tessara::markup

// BARCODE: symbols encoded by libzint and drawn as filled shapes through the
// job's device operations, so they stay sharp in PDF and EMF output.
#include <cmath>
#include <memory>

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

}  // namespace


bool ztml::draw_barcode() {
  if (!job.ReadyToDraw()) return false;
  barcode_settings& bc = BarcodeSettings;
  if (bc.src.empty()) return true;
  const double rx = job.PageMetrics.dpi_x ? job.PageMetrics.dpi_x : 300;
  const double ry = job.PageMetrics.dpi_y ? job.PageMetrics.dpi_y : 300;
  const double caption_size = bc.point_size > 0 ? bc.point_size : job.FontPointSize;
  const double height_in = bc.style == 10 ? 0.122 : caption_size / 72;
  if (job.CurrentY + height_in * ry > job.MarginBottom) {
    if (!job.NextPage(true) || !job.ReadyToDraw()) return false;
  }
  gdi::TextMetric tm;
  job.GetTextMetrics(job.DC, tm);
  double top = job.CurrentY;
  if (bc.align == 1) top = job.CurrentY + tm.ascent - height_in * ry;
  else if (bc.align == 2) top = job.CurrentY + tm.height - height_in * ry;

  std::unique_ptr<zint_symbol, zint_deleter> sym(ZBarcode_Create());
  sym->symbology = zint_kind(bc.style, bc.subset);
  // One module is one unit of the vector output.
  sym->scale = 0.5f;
  const double module_in = std::max(0.001f, bc.bar_width);
  sym->height = float(height_in / module_in);
  sym->show_hrt = bc.caption ? 1 : 0;
  const bool check = bc.check_mode == 1 || bc.check_mode == 2;
  if ((bc.style == 4 || bc.style == 7) && check) sym->option_2 = 1;
  if (bc.bearer_bars) {
    sym->output_options |= BARCODE_BIND;
    sym->border_width = 2;
  }
  std::string data = bc.src;
  const bool ean = bc.style <= 3;
  if (ean && !bc.supplement.empty()) data += "+" + bc.supplement;
  int error = 0;
  if (ean && (!shell::IsAllDigits(bc.src) || !ean_length_ok(bc.style, bc.src.size()))) error = ZINT_ERROR;
  if (!error)
    error = ZBarcode_Encode_and_Buffer_Vector(sym.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                              int(data.size()), (((bc.rotation % 360) + 360) % 360) / 90 * 90);
  int32_t drawn_width = 0;
  if (error >= ZINT_ERROR || !sym->vector) {
    JobDebugLog(job, "Illegal barcode");
    const std::string text = "Illegal barcode";
    job.TextOutA(job.DC, job.CurrentX, NearestInt(job.CurrentY), text);
    drawn_width = job.TextWidth(std::u16string(text.begin(), text.end()), job.ColumnNumber, job.Pitch != 0);
  } else {
    const zint_vector& v = *sym->vector;
    const double ux = module_in * rx, uy = module_in * ry;  // device units per module
    const double left = job.CurrentX;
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
    for (const zint_vector_circle* c = v.circles; c; c = c->next) {
      job.SelectObject(job.DC, c->colour ? paper : ink);
      gdi::Point pts[48];
      const double radius = (c->diameter + c->width) / 2;
      for (int k = 0; k < 48; ++k) {
        const double a = k * 2 * M_PI / 48;
        pts[k] = {X(c->x + radius * std::cos(a)), Y(c->y + radius * std::sin(a))};
      }
      job.Polygon(job.DC, pts);
    }
    job.SelectObject(job.DC, old_brush);
    job.SelectObject(job.DC, old_pen);
    gdi::delete_object(ink);
    gdi::delete_object(paper);
    if (v.strings) {
      // The caption in the barcode face (the text face when none is given).
      gdi::LogFont lf;
      lf.height = -std::max(1, NearestInt(v.strings->fsize * uy));
      lf.face_name = (bc.face.empty() ? job.FaceName : bc.face).substr(0, gdi::max_face_name);
      const gdi::HFont font = job.CreateFontIndirect(lf);
      const gdi::Handle old_font = job.SelectObject(job.DC, font);
      const uint32_t old_align = job.SetTextAlign(job.DC, 6 | 24);  // centre, baseline
      for (const zint_vector_string* s = v.strings; s; s = s->next) {
        const std::string text(reinterpret_cast<const char*>(s->text), size_t(s->length));
        job.TextOutA(job.DC, X(s->x), Y(s->y), text);
      }
      job.SetTextAlign(job.DC, old_align);
      job.SelectObject(job.DC, old_font);
      gdi::delete_object(font);
    }
    drawn_width = NearestInt(v.width * ux);
  }
  job.CurrentX += drawn_width;
  job.UpdateColumn(true);
  job.CreateTextFont();
  return true;
}

}  // namespace tessara::markup

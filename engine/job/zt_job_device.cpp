// The device operations of the base job: each one is the device layer's call
// of the same name on the context it is given.  Drawing calls note the
// largest point they reach, which the page guesses and the PDF page size read.
#include <algorithm>

#include "engine/job/zt_job.h"
#include "engine/job/printer_pages.h"
#include "platform/gdi/charset.h"
#include "platform/gdi/dc_text.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/emf_record_dc.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/font_registry.h"

namespace tessara::job {

namespace {

// Operations the device layer has no counterpart for answer their failure
// value and say so once.
void lacks(const char* what) { JobLog(std::string(what) + " is not available in this build", true); }

// Every wrapper below treats a null result as a handle with no context behind it and answers its
// failure value without touching the device.
gdi::Dc* dc_of(gdi::Hdc h) { return gdi::dc_from(h); }

// Printer escapes answered by the base device.
constexpr int kQueryEscSupport = 8;
// Escape answers this code with the device's physical offsets, and kQueryEscSupport reports
// support for only this code and itself.
constexpr int kGetPrintingOffset = 13;

}  // namespace

// Calls proc once for each family matching the request's char set and face name, and stops at the
// first zero it returns. The result is proc's last answer, or 1 when no family matched.
int zt_job::EnumFontFamiliesEx(gdi::Hdc, const gdi::LogFont& request, const font_enum_proc& proc) {
  int last = 1;
  for (const auto& family : gdi::enumerate_font_families(request.char_set, request.face_name)) {
    last = proc(family);
    if (last == 0) break;
  }
  return last;
}

// Returns the previously selected object from the context, or an empty handle when the handle
// resolves to no context.
gdi::Handle zt_job::SelectObject(gdi::Hdc dc, gdi::Handle object) {
  auto* d = dc_of(dc);
  return d ? d->select_object(object) : gdi::Handle{};
}

bool zt_job::GetTextMetrics(gdi::Hdc dc, gdi::TextMetric& out) { return gdi::get_text_metrics(dc, out); }
std::string zt_job::GetTextFace(gdi::Hdc dc) { return gdi::get_text_face(dc); }
// Gives the same answer as GetTextFace; GetTextFaceString below does too.
std::string zt_job::GetFontFaceName(gdi::Hdc dc) { return gdi::get_text_face(dc); }

// The mode and colour setters and getters here return 0 or gdi::clr_invalid for an unknown handle.
// Callers cannot tell that apart from a real previous value of the same number.
int zt_job::SetBkMode(gdi::Hdc dc, int mode) {
  auto* d = dc_of(dc);
  return d ? d->set_bk_mode(mode) : 0;
}
int zt_job::GetBkMode(gdi::Hdc dc) {
  auto* d = dc_of(dc);
  return d ? d->get_bk_mode() : 0;
}
gdi::ColorRef zt_job::SetTextColor(gdi::Hdc dc, gdi::ColorRef color) {
  auto* d = dc_of(dc);
  return d ? d->set_text_color(color) : gdi::clr_invalid;
}
gdi::ColorRef zt_job::GetTextColor(gdi::Hdc dc) {
  auto* d = dc_of(dc);
  return d ? d->get_text_color() : gdi::clr_invalid;
}
gdi::ColorRef zt_job::SetBkColor(gdi::Hdc dc, gdi::ColorRef color) {
  auto* d = dc_of(dc);
  return d ? d->set_bk_color(color) : gdi::clr_invalid;
}
gdi::ColorRef zt_job::GetBkColor(gdi::Hdc dc) {
  auto* d = dc_of(dc);
  return d ? d->get_bk_color() : gdi::clr_invalid;
}

// Answers 0 for every index on an unknown handle. Escape's printing offset is read through the
// same per-context call.
int zt_job::GetDeviceCaps(gdi::Hdc dc, int index) {
  auto* d = dc_of(dc);
  return d ? d->get_device_caps(index) : 0;
}

// Always returns -1 and logs, whatever printer, port or capability is asked for; the output vector
// is left untouched.
int32_t zt_job::DeviceCapabilities(std::string_view, std::string_view, uint16_t, std::vector<uint8_t>*,
                                   const spool::DevModeBlock*) {
  lacks("Printer driver capability lists");
  return -1;
}

// The point is noted before the context is looked up, so a call on an unknown handle still widens
// the extent. Only the text's starting point is noted, not how far the text runs.
bool zt_job::TextOutA(gdi::Hdc dc, int32_t x, int32_t y, std::string_view text) {
  NoteExtent(x, y);
  auto* d = dc_of(dc);
  return d && d->text_out_a(x, y, text);
}
bool zt_job::TextOutW(gdi::Hdc dc, int32_t x, int32_t y, std::u16string_view text) {
  NoteExtent(x, y);
  auto* d = dc_of(dc);
  return d && d->text_out_w(x, y, text);
}
bool zt_job::ExtTextOutA(gdi::Hdc dc, int32_t x, int32_t y, uint32_t options, const gdi::Rect* rect,
                         std::string_view text, std::span<const int32_t> dx) {
  NoteExtent(x, y);
  auto* d = dc_of(dc);
  return d && d->ext_text_out_a(x, y, options, rect, text, dx);
}
bool zt_job::ExtTextOutW(gdi::Hdc dc, int32_t x, int32_t y, uint32_t options, const gdi::Rect* rect,
                         std::u16string_view text, std::span<const int32_t> dx) {
  NoteExtent(x, y);
  auto* d = dc_of(dc);
  return d && d->ext_text_out_w(x, y, options, rect, text, dx);
}

int zt_job::SetMapMode(gdi::Hdc dc, int mode) {
  auto* d = dc_of(dc);
  return d ? d->set_map_mode(mode) : 0;
}
int zt_job::GetMapMode(gdi::Hdc dc) {
  auto* d = dc_of(dc);
  return d ? d->get_map_mode() : 0;
}
int zt_job::GetStretchBltMode(gdi::Hdc dc) {
  auto* d = dc_of(dc);
  return d ? d->get_stretch_blt_mode() : 0;
}
int zt_job::SetStretchBltMode(gdi::Hdc dc, int mode) {
  auto* d = dc_of(dc);
  return d ? d->set_stretch_blt_mode(mode) : 0;
}

// Both corners are noted, so a negative width or height still records the far edge; for example
// x=100 and w=-40 note 100 and 60. The source handle is resolved the same way as the destination.
bool zt_job::StretchBlt(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, gdi::Hdc src, int32_t sx,
                        int32_t sy, int32_t sw, int32_t sh, uint32_t rop) {
  NoteExtent(x, y);
  NoteExtent(x + w, y + h);
  auto* d = dc_of(dc);
  return d && d->stretch_blt(x, y, w, h, dc_of(src), sx, sy, sw, sh, rop);
}

// Returns the device's int result, and 0 when the destination handle is unknown.
int zt_job::StretchDIBits(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, int32_t sx, int32_t sy,
                          int32_t sw, int32_t sh, std::span<const uint8_t> packed_dib, uint32_t rop) {
  NoteExtent(x, y);
  NoteExtent(x + w, y + h);
  auto* d = dc_of(dc);
  return d ? d->stretch_dib_bits(x, y, w, h, sx, sy, sw, sh, packed_dib, rop) : 0;
}

// Only two escapes are answered. QUERYESCSUPPORT reads a little-endian 16-bit escape number from
// in, and the printing-offset escape writes the physical offsets into out. Everything else, and an
// unknown handle, returns 0.
int zt_job::Escape(gdi::Hdc dc, int escape, std::span<const uint8_t> in, gdi::Point* out) {
  auto* d = dc_of(dc);
  if (!d) return 0;
  if (escape == kQueryEscSupport) {
    if (in.size() < 2) return 0;
    // For example, bytes {13, 0} give 13, which is supported and answers 1; fewer than two bytes
    // were already refused above.
    const int asked = in[0] | (in[1] << 8);
    return asked == kGetPrintingOffset || asked == kQueryEscSupport ? 1 : 0;
  }
  // The offset needs somewhere to go: with out null this escape falls through to 0.
  if (escape == kGetPrintingOffset && out) {
    *out = {d->get_device_caps(gdi::caps::physicaloffsetx), d->get_device_caps(gdi::caps::physicaloffsety)};
    return 1;
  }
  return 0;
}

// Component-wise a minus b; for example (10,5) and (3,7) give (7,-2).
void zt_job::PointDifference(gdi::Point a, gdi::Point b, gdi::Point& result) { result = {a.x - b.x, a.y - b.y}; }

bool zt_job::Rectangle(gdi::Hdc dc, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  NoteExtent(left, top);
  NoteExtent(right, bottom);
  auto* d = dc_of(dc);
  return d && d->rectangle(left, top, right, bottom);
}

bool zt_job::FillRect(gdi::Hdc dc, const gdi::Rect& rect, gdi::HBrush brush) {
  NoteExtent(rect.left, rect.top);
  NoteExtent(rect.right, rect.bottom);
  auto* d = dc_of(dc);
  return d && d->fill_rect(rect, brush);
}

gdi::Hdc zt_job::CreateDC(std::string_view, std::string_view, std::string_view, const spool::DevModeBlock*) {
  // Printer pages are drawn by recording them, not through a driver context.
  lacks("A printer driver's device context");
  return {};
}

gdi::Hdc zt_job::CreateCompatibleDC(gdi::Hdc dc) { return gdi::create_compatible_dc(dc); }

// Converts the points in place; they are left as the device leaves them when it fails.
bool zt_job::DPtoLP(gdi::Hdc dc, std::span<gdi::Point> points) {
  auto* d = dc_of(dc);
  return d && d->dp_to_lp(points);
}

// This only works while drawn_ exists, that is, when pages are being recorded. On success the
// caller receives the new reference context and the job's page size follows the new geometry; on
// failure LastError is kErrorNoDC and an empty handle comes back.
gdi::Hdc zt_job::ResetDC(gdi::Hdc, const spool::DevModeBlock& dev_mode) {
  if (!drawn_) {
    lacks("Changing a printer context's page set-up");
    return {};
  }
  // The pages that follow are recorded against the new sheet.
  const spool::DevMode& dm = dev_mode.pub;
  // With no printer, or no DevNames, an empty device name is passed, so the geometry comes from
  // the mode block alone.
  std::string device = no_printer_ || !DevNames ? std::string() : DevNames->device;
  spool::DeviceGeometry g = spool::device_geometry(device, &dm);
  gdi::Hdc reference = printer_info_dc(g, &dm);
  // When the recording refuses the new sheet, the reference just made is deleted so that only a
  // returned handle outlives this call.
  if (!reference || !drawn_->reset(reference, g, dev_mode)) {
    if (reference) gdi::delete_dc(reference);
    LastError = kErrorNoDC;
    return {};
  }
  // The page size in dots is the printable area, not the physical sheet.
  PageWidthDots = g.printable_width;
  PageHeightDots = g.printable_height;
  return reference;
}

// The orientation is always written into DevMode first. With no DC yet that is all, and it returns
// true. Otherwise an open page (OpenState 2) is ended before the reset, so the pages that follow
// start on the turned sheet.
bool zt_job::TurnSheet(int16_t orientation) {
  if (!DevMode) return false;
  DevMode->pub.dmFields |= spool::DM_ORIENTATION;
  DevMode->pub.dmOrientation = orientation;
  if (!DC) return true;  // the sheet is taken when the document opens
  if (OpenState == 2) {
    FlushHeldLine();
    const bool written = EndPage(DC) > 0;
    OpenState = 1;
    // A page that failed to write counts only inside the print range. For example, with FirstPage
    // 2 and LastPage 5, a failure on page 1 still goes on to the reset.
    if (!written && PageNumber >= FirstPage && PageNumber <= LastPage) return false;
  }
  // On success the job's DC is replaced by the returned reference; on failure DC keeps its old
  // value and the error is reported.
  gdi::Hdc reset = ResetDC(DC, *DevMode);
  if (!reset) {
    ReportPrinterError(LastError);
    return false;
  }
  DC = reset;
  return true;
}

// Every escape here answers 0 and the output vector is not touched.
int zt_job::ExtEscape(gdi::Hdc, int, std::span<const uint8_t>, std::vector<uint8_t>*) { return 0; }

gdi::Handle zt_job::GetCurrentObject(gdi::Hdc dc, gdi::ObjType type) {
  auto* d = dc_of(dc);
  return d ? d->get_current_object(type) : gdi::Handle{};
}

// Both A forms use the 32 variant, so they measure the same way.
bool zt_job::GetTextExtentPointA(gdi::Hdc dc, std::string_view text, gdi::Size& out) {
  return gdi::get_text_extent_point32_a(dc, text, out);
}
bool zt_job::GetTextExtentPoint32A(gdi::Hdc dc, std::string_view text, gdi::Size& out) {
  return gdi::get_text_extent_point32_a(dc, text, out);
}
bool zt_job::GetTextExtentPoint32W(gdi::Hdc dc, std::u16string_view text, gdi::Size& out) {
  return gdi::get_text_extent_point32_w(dc, text, out);
}
bool zt_job::GetTextExtentPointW(gdi::Hdc dc, std::u16string_view text, gdi::Size& out) {
  return gdi::get_text_extent_point32_w(dc, text, out);
}

// fit and partial are forwarded as given; whether null is accepted is the gdi call's rule.
bool zt_job::GetTextExtentExPointW(gdi::Hdc dc, std::u16string_view text, int32_t max_extent, int32_t* fit,
                                   std::vector<int32_t>* partial, gdi::Size& out) {
  return gdi::get_text_extent_ex_point_w(dc, text, max_extent, fit, partial, out);
}

bool zt_job::GetCharABCWidthsA(gdi::Hdc dc, uint32_t first, uint32_t last, std::span<gdi::AbcWidth> out) {
  return gdi::get_char_abc_widths_a(dc, first, last, out);
}
bool zt_job::GetCharABCWidthsW(gdi::Hdc dc, uint32_t first, uint32_t last, std::span<gdi::AbcWidth> out) {
  return gdi::get_char_abc_widths_w(dc, first, last, out);
}

bool zt_job::SetTextJustification(gdi::Hdc dc, int32_t extra, int32_t count) {
  auto* d = dc_of(dc);
  return d && d->set_text_justification(extra, count);
}

// The face obtained stands for the face asked for when it is the face the
// font registry resolves the request to (a metric-compatible stand-in); a
// face obtained under its own name is judged by its callers, which also
// weigh its width.
bool zt_job::IsEquivalentFace(std::string_view requested, std::string_view obtained) {
  // Both conditions must hold: an obtained name equal to the request gives false. The request is
  // cut to gdi::max_face_name characters before the comparison, so a longer request whose leading
  // characters match obtained also gives false.
  return !gdi::same_face_name(requested.substr(0, gdi::max_face_name), obtained) &&
         gdi::face_serves(requested, obtained);
}

uint32_t zt_job::GetGlyphOutlineA(gdi::Hdc dc, uint32_t code, uint32_t format, gdi::GlyphMetrics& metrics,
                                  std::vector<uint8_t>* buffer, const gdi::Mat2& transform) {
  return gdi::get_glyph_outline_a(dc, code, format, metrics, buffer, transform);
}
uint32_t zt_job::GetGlyphOutlineW(gdi::Hdc dc, uint32_t code, uint32_t format, gdi::GlyphMetrics& metrics,
                                  std::vector<uint8_t>* buffer, const gdi::Mat2& transform) {
  return gdi::get_glyph_outline_w(dc, code, format, metrics, buffer, transform);
}

std::string zt_job::GetTextFaceString(gdi::Hdc dc) { return gdi::get_text_face(dc); }

bool zt_job::PrintDlg(print_dialog_type&) {
  // No dialog layer: the failure is an error, not a cancel.
  LastDialogError = 0xFFFF;
  lacks("The printer dialog");
  return false;
}

// Returns the value PrintDlg last stored; it stays until something assigns LastDialogError again.
uint32_t zt_job::CommDlgExtendedError() { return LastDialogError; }

// The target is noted even though a move draws nothing.
bool zt_job::MoveToEx(gdi::Hdc dc, int32_t x, int32_t y, gdi::Point* old) {
  NoteExtent(x, y);
  auto* d = dc_of(dc);
  return d && d->move_to(x, y, old);
}

bool zt_job::LineTo(gdi::Hdc dc, int32_t x, int32_t y) {
  NoteExtent(x, y);
  auto* d = dc_of(dc);
  return d && d->line_to(x, y);
}

int zt_job::SetPolyFillMode(gdi::Hdc dc, int mode) {
  auto* d = dc_of(dc);
  return d ? d->set_poly_fill_mode(mode) : 0;
}

// Every vertex is noted, before the handle is checked.
bool zt_job::Polygon(gdi::Hdc dc, std::span<const gdi::Point> points) {
  for (const auto& p : points) NoteExtent(p.x, p.y);
  auto* d = dc_of(dc);
  return d && d->polygon(points);
}

bool zt_job::PolyPolygon(gdi::Hdc dc, std::span<const gdi::Point> points, std::span<const int32_t> counts) {
  // Note as many points as the counts add up to, stopping at the end of
  // the points given.
  size_t noted = 0;
  // For example, counts {3, 4} with five points note all five; a zero or negative count notes none
  // and moves nothing on.
  for (int32_t n : counts)
    for (int32_t i = 0; i < n && noted < points.size(); ++i, ++noted) NoteExtent(points[noted].x, points[noted].y);
  auto* d = dc_of(dc);
  return d && d->poly_polygon(points, counts);
}

// These forwarders, like PatBlt and TransparentBlt below, call NoteExtent on none of their points,
// so the noted extent does not change.
bool zt_job::Polyline(gdi::Hdc dc, std::span<const gdi::Point> points) {
  auto* d = dc_of(dc);
  return d && d->polyline(points);
}
bool zt_job::PolyPolyline(gdi::Hdc dc, std::span<const gdi::Point> points, std::span<const uint32_t> counts) {
  auto* d = dc_of(dc);
  return d && d->poly_polyline(points, counts);
}
bool zt_job::PolyBezier(gdi::Hdc dc, std::span<const gdi::Point> points) {
  auto* d = dc_of(dc);
  return d && d->poly_bezier(points);
}
bool zt_job::PolyBezierTo(gdi::Hdc dc, std::span<const gdi::Point> points) {
  auto* d = dc_of(dc);
  return d && d->poly_bezier_to(points);
}
bool zt_job::PolylineTo(gdi::Hdc dc, std::span<const gdi::Point> points) {
  auto* d = dc_of(dc);
  return d && d->polyline_to(points);
}

// Answers gdi::region::error, not 0, for an unknown handle.
int zt_job::SelectClipRgn(gdi::Hdc dc, gdi::HRgn region) {
  auto* d = dc_of(dc);
  return d ? d->select_clip_rgn(region) : gdi::region::error;
}

int zt_job::SelectClipOutline(gdi::Hdc dc, gdi::HRgn region, const clip_outline& outline) {
  // A printer page keeps the outlines as clip paths in its recording, and
  // the printer's PDF clips by them as the PDF job does.
  if (drawn_ && region && !outline.empty()) {
    // The outline path is used only when it records; an error result, no recording, a null region
    // or an empty outline all fall back to the plain region.
    const int kind = gdi::record_clip_outline(dc, region, outline);
    if (kind != gdi::region::error) return kind;
  }
  return SelectClipRgn(dc, region);
}

gdi::HFont zt_job::CreateFontIndirect(const gdi::LogFont& request) { return gdi::create_font_indirect(request); }

bool zt_job::SetMiterLimit(gdi::Hdc dc, float limit, float* old) {
  auto* d = dc_of(dc);
  return d && d->set_miter_limit(limit, old);
}

bool zt_job::BeginPath(gdi::Hdc dc) {
  auto* d = dc_of(dc);
  return d && d->begin_path();
}
bool zt_job::FlattenPath(gdi::Hdc dc) {
  auto* d = dc_of(dc);
  return d && d->flatten_path();
}
bool zt_job::EndPath(gdi::Hdc dc) {
  auto* d = dc_of(dc);
  return d && d->end_path();
}
// Returns -1 for an unknown handle; otherwise it returns the device's own count.
int zt_job::GetPath(gdi::Hdc dc, gdi::PathData& out) {
  auto* d = dc_of(dc);
  return d ? d->get_path(out) : -1;
}
bool zt_job::CloseFigure(gdi::Hdc dc) {
  auto* d = dc_of(dc);
  return d && d->close_figure();
}
bool zt_job::AbortPath(gdi::Hdc dc) {
  auto* d = dc_of(dc);
  return d && d->abort_path();
}
bool zt_job::FillPath(gdi::Hdc dc) {
  auto* d = dc_of(dc);
  return d && d->fill_path();
}
bool zt_job::StrokePath(gdi::Hdc dc) {
  auto* d = dc_of(dc);
  return d && d->stroke_path();
}
bool zt_job::StrokeAndFillPath(gdi::Hdc dc) {
  auto* d = dc_of(dc);
  return d && d->stroke_and_fill_path();
}

gdi::HBitmap zt_job::CreateDIBitmap(gdi::Hdc dc, std::span<const uint8_t> packed_dib) {
  return gdi::create_di_bitmap(dc, packed_dib);
}


uint32_t zt_job::GetFontLanguageInfo(gdi::Hdc dc) { return gdi::get_font_language_info(dc); }

// An unknown handle answers gdi::text_align::gdi_error rather than a previous alignment.
uint32_t zt_job::SetTextAlign(gdi::Hdc dc, uint32_t flags) {
  auto* d = dc_of(dc);
  return d ? d->set_text_align(flags) : gdi::text_align::gdi_error;
}

uint32_t zt_job::GetCharacterPlacementA(gdi::Hdc dc, std::string_view text, int32_t max_extent,
                                        gdi::CharacterPlacement& out, uint32_t flags) {
  return gdi::get_character_placement_a(dc, text, max_extent, out, flags);
}
uint32_t zt_job::GetCharacterPlacementW(gdi::Hdc dc, std::u16string_view text, int32_t max_extent,
                                        gdi::CharacterPlacement& out, uint32_t flags) {
  return gdi::get_character_placement_w(dc, text, max_extent, out, flags);
}

// The text is encoded in the Arabic code page when arabic is set, else in the Hebrew one. The cut
// is taken on UTF-16 units before encoding; for example, 300 characters send the first 256.
uint32_t zt_job::GetCharacterPlacementAnsi(gdi::Hdc dc, std::u16string_view text, bool arabic, uint32_t flags,
                                           gdi::CharacterPlacement& out) {
  const int code_page = gdi::code_page_of_charset(arabic ? gdi::charset::arabic : gdi::charset::hebrew);
  // The single-byte call takes at most 256 bytes of text.
  std::string bytes = gdi::encode_bytes(text.substr(0, 256), code_page);
  // A max_extent of 0 is passed, so no width limit is asked of the placement call.
  return GetCharacterPlacementA(dc, bytes, 0, out, flags);
}

gdi::HBitmap zt_job::CreateCompatibleBitmap(gdi::Hdc dc, int32_t width, int32_t height) {
  return gdi::create_compatible_bitmap(dc, width, height);
}

bool zt_job::PatBlt(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rop) {
  auto* d = dc_of(dc);
  return d && d->pat_blt(x, y, w, h, rop);
}

bool zt_job::GetCurrentPositionEx(gdi::Hdc dc, gdi::Point& out) {
  auto* d = dc_of(dc);
  return d && d->get_current_position(out);
}

// These three log that the feature needs a PDF and report failure, so callers can tell the request
// was not kept.
bool zt_job::AddIndexEntry(const std::string&, uint8_t, const std::string&) {
  JobDebugLog(*this, "Indexing supported only in PDFs", true);
  return false;
}
bool zt_job::AddAttachment(const std::string&, const std::string&) {
  JobDebugLog(*this, "Attachments supported only in PDFs", true);
  return false;
}
bool zt_job::AddSignature(const gdi::Rect&, const std::string&, bool, const std::vector<std::string>&) {
  JobDebugLog(*this, "Signatures supported only in PDFs", true);
  return false;
}
// Anchors and destinations report success though nothing is stored, so callers carry on without
// logging.
bool zt_job::AddAnchor(int32_t, int32_t, const std::string&, int32_t, int32_t) { return true; }
bool zt_job::AddDestination(const std::string&, int32_t, int32_t) { return true; }

// The source handle is resolved like the destination; an unknown source reaches the device as a
// null context.
bool zt_job::TransparentBlt(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, gdi::Hdc src, int32_t sx,
                            int32_t sy, int32_t sw, int32_t sh, gdi::ColorRef transparent) {
  auto* d = dc_of(dc);
  return d && d->transparent_blt(x, y, w, h, dc_of(src), sx, sy, sw, sh, transparent);
}

}  // namespace tessara::job

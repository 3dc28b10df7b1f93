// The device operations of the base job: each is the device layer's call on
// the context it is given. Drawing calls note how far they reach (MaxX,
// MaxY). Operations that belong to parts not built yet answer failure and
// say so once.
#include "engine/job/zt_job.h"

#include <algorithm>

#include "platform/gdi/font_object.h"
#include "platform/gdi/objects.h"

namespace tessara::job {

namespace {

bool not_built(const char* what) {
  JobLog(std::string(what) + " is not available in this build", true);
  return false;
}

gdi::Dc* dc_of(gdi::Hdc h) { return gdi::dc_from(h); }

}  // namespace

int zt_job::EnumFontFamiliesEx(gdi::Hdc, const gdi::LogFont&, const std::function<bool(const gdi::LogFont&)>&) {
  not_built("Listing font families");
  return 0;
}

gdi::Handle zt_job::SelectObject(gdi::Hdc dc, gdi::Handle object) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->select_object(object) : gdi::Handle{};
}

bool zt_job::GetTextMetrics(gdi::Hdc dc, gdi::TextMetric& out) { return gdi::get_text_metrics(dc, out); }
std::string zt_job::GetTextFace(gdi::Hdc dc) { return gdi::get_text_face(dc); }
std::string zt_job::GetFontFaceName(gdi::Hdc dc) { return gdi::get_text_face(dc); }

int zt_job::SetBkMode(gdi::Hdc dc, int mode) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->set_bk_mode(mode) : 0;
}
int zt_job::GetBkMode(gdi::Hdc dc) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->get_bk_mode() : 0;
}
gdi::ColorRef zt_job::SetTextColor(gdi::Hdc dc, gdi::ColorRef color) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->set_text_color(color) : gdi::clr_invalid;
}
gdi::ColorRef zt_job::GetTextColor(gdi::Hdc dc) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->get_text_color() : gdi::clr_invalid;
}
gdi::ColorRef zt_job::SetBkColor(gdi::Hdc dc, gdi::ColorRef color) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->set_bk_color(color) : gdi::clr_invalid;
}
gdi::ColorRef zt_job::GetBkColor(gdi::Hdc dc) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->get_bk_color() : gdi::clr_invalid;
}

// Documents and pages of a printer context come with the printer pages of
// the device layer; a context of another kind has none.
int zt_job::StartDoc(gdi::Hdc) {
  not_built("Printer documents");
  return 0;
}
int zt_job::StartPage(gdi::Hdc) {
  not_built("Printer pages");
  return 0;
}

int zt_job::GetDeviceCaps(gdi::Hdc dc, int index) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->get_device_caps(index) : 0;
}

int zt_job::DeviceCapabilities(const std::string&, const std::string&, int, std::vector<std::string>*) {
  // The driver's own paper, bin and media lists: CUPS lists come later.
  return -1;
}

bool zt_job::TextOutA(gdi::Hdc dc, int32_t x, int32_t y, std::string_view text) {
  NoteExtent(x, y);
  gdi::Dc* d = dc_of(dc);
  return d && d->text_out_a(x, y, text);
}
bool zt_job::TextOutW(gdi::Hdc dc, int32_t x, int32_t y, std::u16string_view text) {
  NoteExtent(x, y);
  gdi::Dc* d = dc_of(dc);
  return d && d->text_out_w(x, y, text);
}
bool zt_job::ExtTextOutA(gdi::Hdc dc, int32_t x, int32_t y, uint32_t options, const gdi::Rect* rect,
                         std::string_view text, std::span<const int32_t> dx) {
  NoteExtent(x, y);
  gdi::Dc* d = dc_of(dc);
  return d && d->ext_text_out_a(x, y, options, rect, text, dx);
}
bool zt_job::ExtTextOutW(gdi::Hdc dc, int32_t x, int32_t y, uint32_t options, const gdi::Rect* rect,
                         std::u16string_view text, std::span<const int32_t> dx) {
  NoteExtent(x, y);
  gdi::Dc* d = dc_of(dc);
  return d && d->ext_text_out_w(x, y, options, rect, text, dx);
}

int zt_job::SetMapMode(gdi::Hdc dc, int mode) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->set_map_mode(mode) : 0;
}
int zt_job::GetMapMode(gdi::Hdc dc) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->get_map_mode() : 0;
}
int zt_job::GetStretchBltMode(gdi::Hdc dc) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->get_stretch_blt_mode() : 0;
}
int zt_job::SetStretchBltMode(gdi::Hdc dc, int mode) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->set_stretch_blt_mode(mode) : 0;
}

bool zt_job::StretchBlt(gdi::Hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, gdi::Hdc src, int32_t sx,
                        int32_t sy, int32_t sw, int32_t sh, uint32_t rop) {
  NoteExtent(x, y);
  NoteExtent(x + w, y + h);
  gdi::Dc* d = dc_of(dst);
  return d && d->stretch_blt(x, y, w, h, dc_of(src), sx, sy, sw, sh, rop);
}

int zt_job::StretchDIBits(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, int32_t sx, int32_t sy,
                          int32_t sw, int32_t sh, std::span<const uint8_t> packed_dib, uint32_t rop) {
  NoteExtent(x, y);
  NoteExtent(x + w, y + h);
  gdi::Dc* d = dc_of(dc);
  return d ? d->stretch_dib_bits(x, y, w, h, sx, sy, sw, sh, packed_dib, rop) : 0;
}

int zt_job::Escape(gdi::Hdc, int, std::span<const uint8_t>, std::vector<uint8_t>*) {
  // No driver escapes: every query for one answers "not supported".
  return 0;
}

void zt_job::PointDifference(gdi::Point a, gdi::Point b, gdi::Point& result) { result = {a.x - b.x, a.y - b.y}; }

bool zt_job::Rectangle(gdi::Hdc dc, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  NoteExtent(left, top);
  NoteExtent(right, bottom);
  gdi::Dc* d = dc_of(dc);
  return d && d->rectangle(left, top, right, bottom);
}

bool zt_job::FillRect(gdi::Hdc dc, const gdi::Rect& rect, gdi::Handle brush) {
  NoteExtent(rect.left, rect.top);
  NoteExtent(rect.right, rect.bottom);
  gdi::Dc* d = dc_of(dc);
  return d && d->fill_rect(rect, brush);
}

int zt_job::EndDoc(gdi::Hdc) {
  not_built("Printer documents");
  return 0;
}

gdi::Hdc zt_job::CreateDC(const std::string&, const std::string&, const std::string&, const spool::DevMode*) {
  not_built("Printer device contexts");
  return {};
}

gdi::Hdc zt_job::CreateCompatibleDC(gdi::Hdc dc) { return gdi::create_compatible_dc(dc); }
bool zt_job::DeleteDC(gdi::Hdc dc) { return gdi::delete_dc(dc); }

bool zt_job::DPtoLP(gdi::Hdc dc, std::span<gdi::Point> points) {
  gdi::Dc* d = dc_of(dc);
  return d && d->dp_to_lp(points);
}

int zt_job::EndPage(gdi::Hdc) {
  not_built("Printer pages");
  return 0;
}

gdi::Hdc zt_job::ResetDC(gdi::Hdc, const spool::DevMode&) {
  not_built("Resetting a printer device context");
  return {};
}

int zt_job::ExtEscape(gdi::Hdc, int, std::span<const uint8_t>, std::span<uint8_t>) { return 0; }

gdi::Handle zt_job::GetCurrentObject(gdi::Hdc dc, gdi::ObjType type) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->get_current_object(type) : gdi::Handle{};
}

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

bool zt_job::TextExtentWithFallback(gdi::Hdc, std::u16string_view, gdi::Size&) {
  return not_built("Measuring with fallback fonts");
}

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

bool zt_job::DrawMonoBitmap(gdi::Hdc, int32_t, int32_t, gdi::HBitmap) { return not_built("Glyph bitmaps"); }

bool zt_job::SetTextJustification(gdi::Hdc dc, int32_t extra, int32_t count) {
  gdi::Dc* d = dc_of(dc);
  return d && d->set_text_justification(extra, count);
}

bool zt_job::IsEquivalentFace(std::string_view, std::string_view) { return false; }

std::vector<uint8_t> zt_job::GetFontRanges(gdi::Hdc) {
  not_built("Font character ranges");
  return {};
}

bool zt_job::SelectFallbackFont(gdi::Hdc, int) { return not_built("Fallback fonts"); }

uint32_t zt_job::GetGlyphOutlineA(gdi::Hdc dc, uint32_t code, uint32_t format, gdi::GlyphMetrics& metrics,
                                  std::vector<uint8_t>* buffer, const gdi::Mat2& transform) {
  return gdi::get_glyph_outline_a(dc, code, format, metrics, buffer, transform);
}
uint32_t zt_job::GetGlyphOutlineW(gdi::Hdc dc, uint32_t code, uint32_t format, gdi::GlyphMetrics& metrics,
                                  std::vector<uint8_t>* buffer, const gdi::Mat2& transform) {
  return gdi::get_glyph_outline_w(dc, code, format, metrics, buffer, transform);
}

uint32_t zt_job::GetGlyphIndex(gdi::Hdc, char32_t) {
  not_built("Glyph indexes through the character map");
  return 0;
}

uint32_t zt_job::GetGlyphOutlineMapped(gdi::Hdc, char32_t, uint32_t, gdi::GlyphMetrics&, std::vector<uint8_t>*,
                                       const gdi::Mat2&) {
  not_built("Mapped glyph outlines");
  return 0xFFFFFFFFu;
}

bool zt_job::IsMissingGlyph(gdi::Hdc, char32_t) { return not_built("Missing-glyph tests"); }

std::string zt_job::GetTextFaceString(gdi::Hdc dc) { return gdi::get_text_face(dc); }

bool zt_job::AddFallbackFontForChar(gdi::Hdc, char32_t) { return not_built("Fallback fonts"); }

gdi::Handle zt_job::CreateFontToFit(gdi::Hdc, const gdi::LogFont&, std::u16string_view, int32_t) {
  not_built("Fonts made to fit");
  return {};
}

bool zt_job::PrintDlg() { return not_built("The printer dialog"); }
uint32_t zt_job::CommDlgExtendedError() { return 0; }

bool zt_job::MoveToEx(gdi::Hdc dc, int32_t x, int32_t y, gdi::Point* old) {
  NoteExtent(x, y);
  gdi::Dc* d = dc_of(dc);
  return d && d->move_to(x, y, old);
}

bool zt_job::LineTo(gdi::Hdc dc, int32_t x, int32_t y) {
  NoteExtent(x, y);
  gdi::Dc* d = dc_of(dc);
  return d && d->line_to(x, y);
}

int zt_job::SetPolyFillMode(gdi::Hdc dc, int mode) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->set_poly_fill_mode(mode) : 0;
}

bool zt_job::Polygon(gdi::Hdc dc, std::span<const gdi::Point> points) {
  for (const auto& p : points) NoteExtent(p.x, p.y);
  gdi::Dc* d = dc_of(dc);
  return d && d->polygon(points);
}

bool zt_job::PolyPolygon(gdi::Hdc dc, std::span<const gdi::Point> points, std::span<const int32_t> counts) {
  // As many points as the counts add up to; a count past the points stops
  // the noting quietly.
  size_t at = 0;
  for (int32_t c : counts) {
    for (int32_t i = 0; i < c && at < points.size(); ++i, ++at) NoteExtent(points[at].x, points[at].y);
    if (at >= points.size()) break;
  }
  gdi::Dc* d = dc_of(dc);
  return d && d->poly_polygon(points, counts);
}

bool zt_job::Polyline(gdi::Hdc dc, std::span<const gdi::Point> points) {
  gdi::Dc* d = dc_of(dc);
  return d && d->polyline(points);
}
bool zt_job::PolyPolyline(gdi::Hdc dc, std::span<const gdi::Point> points, std::span<const uint32_t> counts) {
  gdi::Dc* d = dc_of(dc);
  return d && d->poly_polyline(points, counts);
}
bool zt_job::PolyBezier(gdi::Hdc dc, std::span<const gdi::Point> points) {
  gdi::Dc* d = dc_of(dc);
  return d && d->poly_bezier(points);
}
bool zt_job::PolyBezierTo(gdi::Hdc dc, std::span<const gdi::Point> points) {
  gdi::Dc* d = dc_of(dc);
  return d && d->poly_bezier_to(points);
}
bool zt_job::PolylineTo(gdi::Hdc dc, std::span<const gdi::Point> points) {
  gdi::Dc* d = dc_of(dc);
  return d && d->polyline_to(points);
}

int zt_job::SelectClipRgn(gdi::Hdc dc, gdi::Handle region) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->select_clip_rgn(region) : 0;
}

gdi::Handle zt_job::CreateFontIndirect(const gdi::LogFont& font) { return gdi::create_font_indirect(font); }

bool zt_job::SetMiterLimit(gdi::Hdc dc, float limit, float* old) {
  gdi::Dc* d = dc_of(dc);
  return d && d->set_miter_limit(limit, old);
}

bool zt_job::BeginPath(gdi::Hdc dc) {
  gdi::Dc* d = dc_of(dc);
  return d && d->begin_path();
}
bool zt_job::FlattenPath(gdi::Hdc dc) {
  gdi::Dc* d = dc_of(dc);
  return d && d->flatten_path();
}
bool zt_job::EndPath(gdi::Hdc dc) {
  gdi::Dc* d = dc_of(dc);
  return d && d->end_path();
}
int zt_job::GetPath(gdi::Hdc dc, gdi::PathData& out) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->get_path(out) : -1;
}

gdi::HBitmap zt_job::CreateDIBitmap(gdi::Hdc, std::span<const uint8_t>) {
  not_built("Bitmaps from packed DIBs");
  return {};
}

bool zt_job::DrawInk(gdi::Hdc) { return not_built("Ink annotation"); }

uint32_t zt_job::GetFontLanguageInfo(gdi::Hdc dc) { return gdi::get_font_language_info(dc); }

uint32_t zt_job::SetTextAlign(gdi::Hdc dc, uint32_t flags) {
  gdi::Dc* d = dc_of(dc);
  return d ? d->set_text_align(flags) : 0xFFFFFFFFu;
}

uint32_t zt_job::GetCharacterPlacementA(gdi::Hdc dc, std::string_view text, int32_t max_extent,
                                        gdi::CharacterPlacement& out, uint32_t flags) {
  return gdi::get_character_placement_a(dc, text, max_extent, out, flags);
}
uint32_t zt_job::GetCharacterPlacementW(gdi::Hdc dc, std::u16string_view text, int32_t max_extent,
                                        gdi::CharacterPlacement& out, uint32_t flags) {
  return gdi::get_character_placement_w(dc, text, max_extent, out, flags);
}
uint32_t zt_job::GetCharacterPlacementAnsi(gdi::Hdc, std::u16string_view, int32_t, gdi::CharacterPlacement&,
                                           uint32_t) {
  not_built("Character placement in the font's code page");
  return 0;
}

gdi::HBitmap zt_job::CreateCompatibleBitmap(gdi::Hdc dc, int32_t width, int32_t height) {
  return gdi::create_compatible_bitmap(dc, width, height);
}

bool zt_job::PatBlt(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rop) {
  gdi::Dc* d = dc_of(dc);
  return d && d->pat_blt(x, y, w, h, rop);
}

bool zt_job::GetCurrentPositionEx(gdi::Hdc dc, gdi::Point& out) {
  gdi::Dc* d = dc_of(dc);
  return d && d->get_current_position(out);
}

void zt_job::NoteExtent(int32_t x, int32_t y) {
  MaxX = std::max(MaxX, x);
  MaxY = std::max(MaxY, y);
}

void zt_job::AddIndexEntry(const std::string&, const std::string&, const std::string&) {
  JobDebugLog(*this, "Indexing supported only in PDFs", true);
}
void zt_job::AddAttachment(const std::string&, const std::string&) {
  JobDebugLog(*this, "Attachments supported only in PDFs", true);
}
void zt_job::AddSignature(const std::string&, gdi::HBitmap, bool, const std::vector<std::string>&) {
  JobDebugLog(*this, "Signatures supported only in PDFs", true);
}
void zt_job::AddAnchor(int32_t, int32_t, const std::string&, int32_t, int32_t) {}

bool zt_job::TransparentBlt(gdi::Hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, gdi::Hdc src, int32_t sx,
                            int32_t sy, int32_t sw, int32_t sh, gdi::ColorRef transparent) {
  gdi::Dc* d = dc_of(dst);
  return d && d->transparent_blt(x, y, w, h, dc_of(src), sx, sy, sw, sh, transparent);
}

}  // namespace tessara::job

// The PDF job's drawing device: the device operations of the job answered on
// its two pseudo device contexts and turned into pdf_out calls.  A context
// that is not one of the two (a real context the job made itself, or the one
// a pseudo context owns while a path is recorded) goes to the device layer.
#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/input/charset.h"
#include "engine/input/image/dib_load.h"
#include "engine/job/line_glyphs.h"
#include "engine/output/pdf_job.h"
#include "engine/shell/received_capability.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/dc_text.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/objects.h"

namespace tessara::output {

namespace {

// The two fixed handles that stand for the job's page and memory contexts. Every override asks
// this first and sends any other handle to zt_job.
bool is_pseudo(gdi::Hdc dc) { return dc == kPageDC || dc == kMemoryDC; }

std::u16string ansi_to_utf16(std::string_view text) { return input::AnsiToWide(text); }

// A monochrome device bitmap as the writer's bitmap record.
bool to_pdf_bitmap(gdi::HBitmap handle, pdf_bitmap& out) {
  // Fails on a handle that isn't a bitmap or has no positive size. The bits buffer holds
  // width_bytes times height bytes, widened to size_t before multiplying, and success needs at
  // least one byte read.
  gdi::BitmapInfoShort info;
  if (!gdi::get_bitmap_info(handle, info) || info.width <= 0 || info.height <= 0) return false;
  out.type = info.type;
  out.width = info.width;
  out.height = info.height;
  out.bytes_per_row = info.width_bytes;
  out.planes = info.planes;
  out.bits_per_pixel = info.bits_pixel;
  out.bits.assign(static_cast<std::size_t>(info.width_bytes) * static_cast<std::size_t>(info.height), 0);
  return gdi::get_bitmap_bits(handle, out.bits) > 0;
}

// The pen of a context as the writer reads it.
}  // namespace

// A handle that isn't a pen gives readable false with the default solid style, width 0 and colour
// 0; callers pass the record on as it is.
pdf_pen PdfPenOf(gdi::HPen handle) {
  pdf_pen pen;
  auto p = gdi::object_as<gdi::Pen>(handle);
  if (!p) {
    pen.readable = false;
    return pen;
  }
  pen.extended = p->extended;
  pen.style = p->style;
  pen.width = p->width;
  pen.color = p->color;
  return pen;
}

// The result points into the bits and palette of bm, so bm must outlive every use of it. The
// palette is taken only for 1 to 8 bits a pixel.
pdf_dib PdfDibOf(const gdi::Bitmap& bm, bool bottom_up) {
  pdf_dib d;
  d.width = bm.width;
  d.height = bm.height;
  d.bits_per_pixel = bm.bpp;
  d.stride = bm.stride;
  d.bits = bm.bits;
  if (bm.bpp <= 8) d.palette = bm.palette;
  d.bottom_up = bottom_up;
  return d;
}

namespace {

// A packed DIB's bits as the writer's image record where they lie, when
// they can be read there as they are.
std::optional<pdf_dib> PdfDibInPlace(const gdi::DibInfo& info, std::span<const std::uint8_t> bits) {
  // Rows stored bottom-up, packed or converted depths, and tables that do
  // not name every index take the decoder.
  if (!info.top_down || info.compression != gdi::dib_compression::rgb) return std::nullopt;
  // Only the depths the writer's record describes pass.
  if (info.bpp != 1 && info.bpp != 4 && info.bpp != 8 && info.bpp != 24) return std::nullopt;
  // Every possible index needs a table entry: 8 bits need 256 entries, 4 bits need 16.
  if (info.bpp <= 8 && info.palette.size() < (std::size_t(1) << info.bpp)) return std::nullopt;
  const std::size_t need = std::size_t(info.row_bytes()) * std::size_t(info.height);
  // The bits must hold height full rows, and a nonzero declared image size may not exceed what is
  // there. The view is then cut to exactly the rows needed.
  if (bits.size() < need || (info.image_size != 0 && info.image_size > bits.size())) return std::nullopt;
  pdf_dib d;
  d.width = info.width;
  d.height = info.height;
  d.bits_per_pixel = info.bpp;
  d.stride = info.row_bytes();
  d.bits = bits.first(need);
  if (info.bpp <= 8) d.palette = info.palette;
  // Top-down storage was required above, so the record's rows are already top first.
  d.bottom_up = false;
  return d;
}

}  // namespace

// The brush of a context; `pattern` holds a pattern brush's bitmap for the call.
pdf_brush PdfBrushOf(gdi::HBrush handle, pdf_pattern_storage& pattern) {
  // A handle that isn't a brush paints nothing (null style). The returned pointers refer into
  // pattern, which the caller keeps until the writer call ends.
  pdf_brush brush;
  auto b = gdi::object_as<gdi::Brush>(handle);
  if (!b) {
    brush.style = brush_style::null;
    return brush;
  }
  brush.style = b->style;
  brush.color = b->color;
  brush.hatch = b->hatch;
  const bool pattern_brush = b->style == brush_style::pattern || b->style == brush_style::dib_pattern ||
                             b->style == brush_style::dib_pattern_pt;
  // Only a style-pattern brush over a monochrome bitmap takes this branch and keeps style pattern,
  // which blit_dib reads as paint in the text colour.
  if (pattern_brush && b->pattern && b->style == brush_style::pattern && b->pattern->is_mono()) {
    // A monochrome bitmap brush paints in the text colour.
    const gdi::Bitmap& bm = *b->pattern;
    pattern.bitmap.width = bm.width;
    pattern.bitmap.height = bm.height;
    // Rows are repacked to a whole number of 16-bit words: width 8 gives 2 bytes a row, width 20
    // gives 4. Each row copies at most the shorter of the two row sizes, and the rest stays zero.
    pattern.bitmap.bytes_per_row = ((bm.width + 15) / 16) * 2;
    pattern.bitmap.planes = 1;
    pattern.bitmap.bits_per_pixel = 1;
    pattern.bitmap.bits.assign(
        static_cast<std::size_t>(pattern.bitmap.bytes_per_row) * static_cast<std::size_t>(bm.height), 0);
    for (std::int32_t y = 0; y < bm.height; ++y)
      std::copy_n(bm.row(y), std::min(pattern.bitmap.bytes_per_row, bm.stride),
                  pattern.bitmap.bits.begin() + static_cast<std::ptrdiff_t>(y) * pattern.bitmap.bytes_per_row);
    brush.pattern_bitmap = &pattern.bitmap;
  } else if (pattern_brush && b->pattern) {
    // DIB patterns and colour bitmaps keep their own colours.
    pattern.dib = PdfDibOf(*b->pattern, false);
    // Colour patterns are reported as dib_pattern whatever their original style, with rows top
    // first.
    brush.style = brush_style::dib_pattern;
    brush.pattern_dib = &pattern.dib;
  } else if (b->style != brush_style::solid && b->style != brush_style::null && b->style != brush_style::hatched) {
    brush.style = brush_style::solid;
  }
  return brush;
}

namespace {

std::vector<device_point> to_points(std::span<const gdi::Point> points) {
  std::vector<device_point> out(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) out[i] = {points[i].x, points[i].y};
  return out;
}

// A region as the rectangles of its bands.
std::vector<device_rect> region_rects(gdi::HRgn handle) {
  // One rectangle per span of each band. A handle that isn't a region gives an empty list, which
  // SelectClipRgn then reports as a null region.
  std::vector<device_rect> rects;
  auto r = gdi::object_as<gdi::Region>(handle);
  if (!r) return rects;
  for (const auto& band : r->bands)
    for (const auto& span : band.spans) rects.push_back({span.x0, band.y0, span.x1, band.y1});
  return rects;
}

// Line joins and end caps of a pen for the polyline operations: flat ends and
// round joins for a simple pen, its own bits for an extended one.
void join_and_cap(const pdf_pen& pen, std::uint32_t& join, std::uint32_t& cap) {
  // Extended pens keep only their join and cap bits; their dash style bits are not used here.
  if (pen.extended) {
    join = pen.style & pen_style::join_mask;
    cap = pen.style & pen_style::endcap_mask;
  } else {
    join = pen_style::join_round;
    cap = pen_style::endcap_flat;
  }
}

}  // namespace

// ---- helpers of the device ----

gdi::Hdc pdf_job_class::real_of(gdi::Hdc dc) {
  // A real context is returned as it stands. A pseudo context gives its path context only while a
  // path is being recorded, and otherwise a null handle, so the drawing calls go to the writer.
  if (!is_pseudo(dc)) return dc;
  const pdf_dc_state& s = *State(dc);
  return s.real_in_use ? s.real_dc : gdi::Hdc{};
}

gdi::Hdc pdf_job_class::screen_dc() {
  // Made once on first use, compatible with the screen, and reused for measuring, font work and
  // creating bitmaps.
  if (!screen_dc_) screen_dc_ = gdi::create_compatible_dc(gdi::Hdc{});
  return screen_dc_;
}

// Runs `call` on the screen context with the pseudo context's font selected.
template <class F>
auto pdf_job_class::with_screen_font(gdi::Hdc dc, F&& call) {
  // The previous font is put back only when one was selected, and the result of call is returned
  // after that. With no screen context, call still runs, on a null handle.
  gdi::Hdc screen = screen_dc();
  const pdf_dc_state* s = State(dc);
  gdi::Handle previous{};
  if (screen && s && s->font) previous = zt_job::SelectObject(screen, s->font);
  auto result = call(screen);
  if (screen && previous) zt_job::SelectObject(screen, previous);
  return result;
}

// Each negative code names the call that met an unsupported case: -100 a capability, -101 an
// escape, -102 an object type, -103 a current object, -106 a device capability.
void pdf_job_class::not_implemented(int code) {
  job::JobDebugLog(*this, "PDF not implemented: " + std::to_string(code));
}

// ---- bitmaps ----

bool pdf_job_class::draw_transparent(gdi::HBitmap bitmap, std::int32_t index, gdi::ColorRef color,
                                     const gdi::Rect& where) {
  // The whole bitmap is the source, stretched to the destination rectangle.
  if (!writer_) return false;
  auto bm = gdi::object_as<gdi::Bitmap>(bitmap);
  if (!bm) return false;
  return writer_->DrawBitmapTransparent(where.left, where.top, where.width(), where.height(), PdfDibOf(*bm, false),
                                        0, 0, bm->width, bm->height, index, color);
}

bool pdf_job_class::DrawBitmapColorMask(gdi::Hdc dc, gdi::HBitmap bitmap, gdi::ColorRef color,
                                        const gdi::Rect& where) {
  // The mask colour is a palette index of the bitmap.
  tee_transparent(dc, bitmap, static_cast<std::int32_t>(color), color, where);
  // The same value goes in as both index and colour; the recording gets it first, then the writer.
  return draw_transparent(bitmap, static_cast<std::int32_t>(color), color, where);
}

bool pdf_job_class::DrawTransparentBitmap(gdi::Hdc dc, gdi::HBitmap bitmap, gdi::ColorRef transparent,
                                          const gdi::Rect& where) {
  // -1 is passed in place of a palette index, leaving the transparent colour to the writer.
  tee_transparent(dc, bitmap, -1, transparent, where);
  return draw_transparent(bitmap, -1, transparent, where);
}

// ---- fonts and objects ----

int pdf_job_class::EnumFontFamiliesEx(gdi::Hdc, const gdi::LogFont& request, const job::font_enum_proc& proc) {
  // The context argument is ignored: fonts are always enumerated on the screen context, so callers
  // see the system's fonts.
  return zt_job::EnumFontFamiliesEx(screen_dc(), request, proc);
}

gdi::Handle pdf_job_class::SelectObject(gdi::Hdc dc, gdi::Handle object) {
  if (!is_pseudo(dc)) return zt_job::SelectObject(dc, object);
  pdf_dc_state& s = *State(dc);
  // While a path is recorded the path context gets the same object, so figures drawn there use the
  // current pen. Its return value is ignored, and the previous handle held in the pseudo state is
  // answered.
  if (s.real_in_use) zt_job::SelectObject(s.real_dc, object);
  gdi::Handle previous{};
  // Regions fall to the default case below: they are logged and answer a null handle, with nothing
  // stored.
  const gdi::ObjType type = gdi::get_object_type(object);
  // A region selected here is no clip for the PDF, so not for the recording.
  if (type != gdi::ObjType::region) tee(dc, [&](gdi::Dc& d) { d.select_object(object); });
  switch (type) {
    case gdi::ObjType::pen:
    case gdi::ObjType::extpen:
      previous = s.pen;
      s.pen = object;
      return previous;
    case gdi::ObjType::brush:
      previous = s.brush;
      s.brush = object;
      return previous;
    case gdi::ObjType::bitmap:
      previous = s.bitmap;
      s.bitmap = object;
      return previous;
    case gdi::ObjType::font: {
      previous = s.font;
      s.font = object;
      gdi::LogFont lf;
      if (writer_ && gdi::get_font_object(object, lf)) {
        // A weight above 400 counts as bold (700 does, 400 doesn't). Escapement comes in tenths of
        // a degree, so 900 becomes 90. The face the writer actually chose is logged when it
        // differs.
        writer_->SelectFont(lf.face_name, lf.char_set, lf.weight > 400, lf.italic != 0, lf.underline != 0,
                            lf.height, lf.width, lf.escapement / 10);
        const std::string got = writer_->GetFaceName();
        if (got != lf.face_name)
          job::JobDebugLog(*this, "PDF error: Requested font: " + lf.face_name + "|   Got font: " + got);
      }
      return previous;
    }
    default:
      not_implemented(-102);
      return {};
  }
}

// Metrics come from the writer's current font, not from the font handle held in the context's
// state.
bool pdf_job_class::GetTextMetrics(gdi::Hdc dc, gdi::TextMetric& out) {
  if (!is_pseudo(dc)) return zt_job::GetTextMetrics(dc, out);
  if (!writer_) return false;
  out = writer_->GetTextMetrics();
  return true;
}

std::string pdf_job_class::GetTextFace(gdi::Hdc dc) {
  if (!is_pseudo(dc)) return zt_job::GetTextFace(dc);
  return writer_ ? writer_->GetFaceName() : std::string();
}

std::string pdf_job_class::GetTextFaceString(gdi::Hdc dc) { return GetTextFace(dc); }

// Unlike GetTextFace, which asks the writer, this reads the face from the screen context with the
// state's font selected.
std::string pdf_job_class::GetFontFaceName(gdi::Hdc dc) {
  if (!is_pseudo(dc)) return zt_job::GetFontFaceName(dc);
  return with_screen_font(dc, [&](gdi::Hdc screen) { return zt_job::GetFontFaceName(screen); });
}

// Answers the handles SelectObject stored; other types are logged and answer null.
gdi::Handle pdf_job_class::GetCurrentObject(gdi::Hdc dc, gdi::ObjType type) {
  if (!is_pseudo(dc)) return zt_job::GetCurrentObject(dc, type);
  const pdf_dc_state& s = *State(dc);
  switch (type) {
    case gdi::ObjType::brush: return s.brush;
    case gdi::ObjType::font: return s.font;
    case gdi::ObjType::bitmap: return s.bitmap;
    case gdi::ObjType::pen: return s.pen;
    default: not_implemented(-103); return {};
  }
}

bool pdf_job_class::IsEquivalentFace(std::string_view requested, std::string_view obtained) {
  return writer_ ? writer_->IsEquivalentFace(requested, obtained) : zt_job::IsEquivalentFace(requested, obtained);
}

// out is cleared first, so a false result leaves it empty.
bool pdf_job_class::GetFontRanges(gdi::Hdc dc, job::char_ranges& out) {
  if (!is_pseudo(dc)) return zt_job::GetFontRanges(dc, out);
  out.clear();
  if (!writer_) return false;
  const std::int32_t font = writer_->CurrentFontIndex();
  // What a face holds is read from the face the raster outputs draw for it,
  // by the one reading they use: a standard text font holds what its family
  // holds on this system, its letters beyond the standard encoding written
  // in a face that has them, so no output turns to a fallback face sooner
  // than another.
  if (font >= 0 && static_cast<std::size_t>(font) < writer_->Fonts().size() &&
      (writer_->Fonts()[font].truetype || writer_->Fonts()[font].encoding == font_encoding::win_ansi))
    return with_screen_font(dc, [&](gdi::Hdc screen) { return zt_job::GetFontRanges(screen, out); });
  // Other faces, and an index outside the writer's font list, take the ranges the writer reports;
  // an empty list answers false.
  out = writer_->GetFontUnicodeRanges();
  return !out.empty();
}

uint32_t pdf_job_class::GetGlyphOutlineA(gdi::Hdc dc, uint32_t code, uint32_t format, gdi::GlyphMetrics& metrics,
                                         std::vector<uint8_t>* buffer, const gdi::Mat2& transform) {
  // Outlines for a pseudo context come from the screen context with the state's font selected.
  if (!is_pseudo(dc)) return zt_job::GetGlyphOutlineA(dc, code, format, metrics, buffer, transform);
  return with_screen_font(
      dc, [&](gdi::Hdc screen) { return zt_job::GetGlyphOutlineA(screen, code, format, metrics, buffer, transform); });
}

uint32_t pdf_job_class::GetGlyphOutlineW(gdi::Hdc dc, uint32_t code, uint32_t format, gdi::GlyphMetrics& metrics,
                                         std::vector<uint8_t>* buffer, const gdi::Mat2& transform) {
  if (!is_pseudo(dc)) return zt_job::GetGlyphOutlineW(dc, code, format, metrics, buffer, transform);
  // The wide form gives no outline for a pseudo context.
  return gdi::ggo::gdi_error;  // no outline
}

uint32_t pdf_job_class::GetGlyphIndex(gdi::Hdc dc, char32_t c) {
  if (!is_pseudo(dc)) return zt_job::GetGlyphIndex(dc, c);
  return with_screen_font(dc, [&](gdi::Hdc screen) { return zt_job::GetGlyphIndex(screen, c); });
}

bool pdf_job_class::IsMissingGlyph(gdi::Hdc dc, std::u16string_view text) {
  if (!is_pseudo(dc)) return zt_job::IsMissingGlyph(dc, text);
  // The writer cannot look at glyphs: coverage alone chooses the fallback.
  return false;
}

// ---- colours and modes ----

int pdf_job_class::SetBkMode(gdi::Hdc dc, int mode) {
  if (!is_pseudo(dc)) return zt_job::SetBkMode(dc, mode);
  // The recording receives the mode through RecordedBkMode. The state keeps the mode as given, and
  // the writer learns only whether it is opaque; the previous mode is returned.
  tee(dc, [&](gdi::Dc& d) { d.set_bk_mode(RecordedBkMode(mode)); });
  pdf_dc_state& s = *State(dc);
  int old = s.bk_mode;
  s.bk_mode = mode;
  if (writer_) writer_->SetBkMode(mode == gdi::bk_mode::opaque);
  return old;
}

int pdf_job_class::GetBkMode(gdi::Hdc dc) { return is_pseudo(dc) ? State(dc)->bk_mode : zt_job::GetBkMode(dc); }

gdi::ColorRef pdf_job_class::SetTextColor(gdi::Hdc dc, gdi::ColorRef color) {
  if (!is_pseudo(dc)) return zt_job::SetTextColor(dc, color);
  // Recorded, kept in the state for GetTextColor, and passed to the writer; the old colour is
  // returned.
  tee(dc, [&](gdi::Dc& d) { d.set_text_color(color); });
  pdf_dc_state& s = *State(dc);
  gdi::ColorRef old = s.text_color;
  s.text_color = color;
  if (writer_) writer_->SetTextColor(color);
  return old;
}

gdi::ColorRef pdf_job_class::GetTextColor(gdi::Hdc dc) {
  return is_pseudo(dc) ? State(dc)->text_color : zt_job::GetTextColor(dc);
}

gdi::ColorRef pdf_job_class::SetBkColor(gdi::Hdc dc, gdi::ColorRef color) {
  if (!is_pseudo(dc)) return zt_job::SetBkColor(dc, color);
  tee(dc, [&](gdi::Dc& d) { d.set_bk_color(color); });
  pdf_dc_state& s = *State(dc);
  gdi::ColorRef old = s.bk_color;
  s.bk_color = color;
  if (writer_) writer_->SetBkColor(color);
  return old;
}

gdi::ColorRef pdf_job_class::GetBkColor(gdi::Hdc dc) {
  return is_pseudo(dc) ? State(dc)->bk_color : zt_job::GetBkColor(dc);
}

int pdf_job_class::SetMapMode(gdi::Hdc dc, int mode) {
  if (!is_pseudo(dc)) return zt_job::SetMapMode(dc, mode);
  // Only kept: the writer draws in device units whatever the mode, and so
  // does the page's recording, which therefore does not take it either.
  return std::exchange(State(dc)->map_mode, mode);
}

int pdf_job_class::GetMapMode(gdi::Hdc dc) { return is_pseudo(dc) ? State(dc)->map_mode : zt_job::GetMapMode(dc); }

int pdf_job_class::GetStretchBltMode(gdi::Hdc dc) {
  return is_pseudo(dc) ? State(dc)->stretch_mode : zt_job::GetStretchBltMode(dc);
}

int pdf_job_class::SetStretchBltMode(gdi::Hdc dc, int mode) {
  if (!is_pseudo(dc)) return zt_job::SetStretchBltMode(dc, mode);
  tee(dc, [&](gdi::Dc& d) { d.set_stretch_blt_mode(mode); });
  // std::exchange stores the new mode and returns the old one, which is what the call answers.
  return std::exchange(State(dc)->stretch_mode, mode);
}

int pdf_job_class::SetPolyFillMode(gdi::Hdc dc, int mode) {
  if (!is_pseudo(dc)) return zt_job::SetPolyFillMode(dc, mode);
  tee(dc, [&](gdi::Dc& d) { d.set_poly_fill_mode(mode); });
  return std::exchange(State(dc)->fill_mode, mode);
}

uint32_t pdf_job_class::SetTextAlign(gdi::Hdc dc, uint32_t flags) {
  if (!is_pseudo(dc)) return zt_job::SetTextAlign(dc, flags);
  tee(dc, [&](gdi::Dc& d) { d.set_text_align(flags); });
  return std::exchange(State(dc)->text_align, flags);
}

bool pdf_job_class::SetTextJustification(gdi::Hdc dc, int32_t extra, int32_t count) {
  if (!is_pseudo(dc)) return zt_job::SetTextJustification(dc, extra, count);
  tee(dc, [&](gdi::Dc& d) { d.set_text_justification(extra, count); });
  pdf_dc_state& s = *State(dc);
  // Kept for draw_text. It adds break_extra / break_count for each space when centring or
  // right-aligning, and switches to ExtTextOut whenever break_extra is nonzero.
  s.break_extra = extra;
  s.break_count = count;
  return false;
}

bool pdf_job_class::SetMiterLimit(gdi::Hdc dc, float limit, float* old) {
  if (!is_pseudo(dc)) return zt_job::SetMiterLimit(dc, limit, old);
  tee(dc, [&](gdi::Dc& d) { d.set_miter_limit(limit); });
  pdf_dc_state& s = *State(dc);
  // old receives the previous limit before it is replaced; a null old is allowed.
  if (old) *old = static_cast<float>(s.miter_limit);
  s.miter_limit = limit;
  return true;
}

// ---- device capabilities and escapes ----

int pdf_job_class::GetDeviceCaps(gdi::Hdc dc, int index) {
  if (!is_pseudo(dc)) return zt_job::GetDeviceCaps(dc, index);
  // Without a writer, a default page of 2159 by 2794 tenths of a millimetre at 600 dots an inch is
  // answered.
  const std::int32_t w = writer_ ? writer_->PageWidth() : 2159;
  const std::int32_t h = writer_ ? writer_->PageHeight() : 2794;
  const std::int32_t r = writer_ ? writer_->Resolution() : 600;
  // Converts tenths of a millimetre to device units, rounded: 2159 at 600 gives 2159 * 600 / 254 =
  // 5100, and 2794 gives 6600.
  const auto units = [r](std::int32_t tenths_mm) { return job::NearestInt(double(tenths_mm) * r / 254.0); };
  switch (index) {
    // Reports a raster printer of 24 bits a pixel, with resolution r in both directions.
    case gdi::caps::technology: return gdi::technology::rasprinter;
    case gdi::caps::horzres: return units(w);
    case gdi::caps::vertres: return units(h);
    case gdi::caps::bitspixel: return 24;
    case gdi::caps::planes:
    case gdi::caps::textcaps: return 1;
    case gdi::caps::numcolors: return 256;
    case gdi::caps::logpixelsx:
    case gdi::caps::logpixelsy: return r;
    case gdi::caps::physicalwidth: return units(w);
    case gdi::caps::physicalheight: return units(h);
    // The physical offsets are 0, so the printable area starts at the paper's edge.
    case gdi::caps::physicaloffsetx:
    case gdi::caps::physicaloffsety: return 0;
    default: not_implemented(-100); return 0;
  }
}

int32_t pdf_job_class::DeviceCapabilities(std::string_view, std::string_view, uint16_t capability,
                                          std::vector<uint8_t>*, const spool::DevModeBlock*) {
  switch (capability) {
    // The listed capability codes answer -1 and code 7 answers 0; any other is logged and also
    // answers -1. No printer is queried, and the output buffer and device mode are never touched.
    case 2: case 6: case 12: case 16: case 18: case 34: case 35: return -1;
    case 7: return 0;
    default: not_implemented(-106); return -1;
  }
}

int pdf_job_class::Escape(gdi::Hdc dc, int escape, std::span<const uint8_t> in, gdi::Point* out) {
  if (!is_pseudo(dc)) return zt_job::Escape(dc, escape, in, out);
  // Code 8 is accepted without effect, and any code other than 8 and 13 is logged. Every escape on
  // a pseudo context answers 0.
  if (escape == 13) {
    if (out) *out = {0, 0};  // the writer prints to the paper's edge
  } else if (escape != 8) {
    not_implemented(-101);
  }
  return 0;
}

int pdf_job_class::ExtEscape(gdi::Hdc dc, int escape, std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  if (!is_pseudo(dc)) return zt_job::ExtEscape(dc, escape, in, out);
  // Extended escapes on a pseudo context do nothing and answer 0; out is left as it is.
  return 0;
}

bool pdf_job_class::DPtoLP(gdi::Hdc dc, std::span<gdi::Point> points) {
  if (!is_pseudo(dc)) return zt_job::DPtoLP(dc, points);
  // Points are left as they are, since the pseudo contexts work in device units.
  return true;
}

bool pdf_job_class::PrintDlg(job::print_dialog_type& dialog) {
  // Only this exact flags value fills in the device names and the default device mode; any other
  // leaves dialog untouched. Every call answers true.
  if (dialog.flags == 0x400) {
    BuildDevNames();
    dialog.dev_names = DevNames;
    dialog.dev_mode = spool::DevModeBlock{DefaultDeviceMode(), {}};
  }
  return true;
}

// ---- text ----

bool pdf_job_class::draw_text(gdi::Hdc dc, int32_t x, int32_t y, std::u16string_view text, bool ext,
                              uint32_t options, std::span<const int32_t> dx, const gdi::Rect* rect) {
  // Only the page context draws text; the memory context answers false.
  if (dc != kPageDC || !writer_) return false;
  const pdf_dc_state& s = *State(dc);
  // The writer places a run by the top left corner of its cell, turned with
  // the font: the reference point moves there along and across the turned
  // baseline, as the device layer's own text drawing reads the alignment.
  const pdf_text_metrics tm = writer_->GetTextMetrics();
  double across = 0, along = 0;
  switch (s.text_align & gdi::text_align::vertical_mask) {
    // Moves a baseline or bottom reference up to the top of the cell: with ascent 40 and descent
    // 10, baseline gives -40 and bottom gives -50.
    case gdi::text_align::baseline: across = -tm.ascent; break;
    case gdi::text_align::bottom: across = -(tm.ascent + tm.descent); break;
    default: break;
  }
  const uint32_t horizontal = s.text_align & gdi::text_align::horizontal_mask;
  if (horizontal != gdi::text_align::left) {
    double width = 0;
    // When there is an advance for every character, their sum is the run's width. Otherwise the
    // width is measured as drawn, plus break_extra / break_count for each space; glyph indices
    // leave it at 0.
    if (!dx.empty() && dx.size() >= text.size()) {
      for (std::size_t i = 0; i < text.size(); ++i) width += dx[i];
    } else if ((options & gdi::eto::glyph_index) == 0) {
      width = drawn_extent(text).cx;
      if (s.break_count >= 1)
        width += double(std::count(text.begin(), text.end(), u' ')) * (s.break_extra / s.break_count);
    }
    // Centre moves back by half the width, right by the whole width.
    along = horizontal == gdi::text_align::center ? -width / 2 : -width;
  }
  if (across != 0 || along != 0) {
    double c = 1, sn = 0;
    writer_->TextDirection(c, sn);
    // Device y runs down: along the baseline is (c, -sn), across it (sn, c).
    x += job::NearestInt(along * c + across * sn);
    // Example: turned 90 degrees (c 0, sn 1), along -100 and across -40 move x by -40 and y by
    // +100. Unturned (c 1, sn 0), they move x by -100 and y by -40.
    y += job::NearestInt(across * c - along * sn);
  }
  // The extent is noted at the moved point, the top left of the cell.
  NoteExtent(x, y);

  // The rectangle of an extended call: filled in the background colour in
  // place of the cells' background, and a further clip when asked.
  std::optional<device_rect> box;
  // The box is normalised with min and max, so a rectangle given right to left or bottom to top
  // still works. Without the opaque or clipped option the rectangle is ignored.
  if (rect && (options & (gdi::eto::opaque | gdi::eto::clipped)) != 0)
    box = device_rect{std::min(rect->left, rect->right), std::min(rect->top, rect->bottom),
                      std::max(rect->left, rect->right), std::max(rect->top, rect->bottom)};
  const bool opaque_box = box && (options & gdi::eto::opaque) != 0;
  const bool clip_box = box && (options & gdi::eto::clipped) != 0;
  if (opaque_box) {
    pdf_brush brush;
    brush.color = s.bk_color;
    writer_->FillRect(*box, &brush);
    // The box was already filled in the background colour, so the background mode is switched off
    // for the text and restored from the state afterwards.
    writer_->SetBkMode(false);
  }
  if (clip_box) {
    std::vector<device_rect> clip;
    // With no clip the box alone clips. Otherwise each clip rectangle is cut to the box, and empty
    // pieces are dropped.
    if (!s.clip) clip.push_back(*box);
    else
      for (const device_rect& r : *s.clip) {
        const device_rect both{std::max(r.left, box->left), std::max(r.top, box->top),
                               std::min(r.right, box->right), std::min(r.bottom, box->bottom)};
        if (both.left < both.right && both.top < both.bottom) clip.push_back(both);
      }
    writer_->SetClipRect(&clip);
  }
  // ExtTextOut is taken for any extended call, and also for a plain one once justification has set
  // break_extra.
  const bool drawn = ext || s.break_extra != 0
                         ? writer_->ExtTextOut(text, x, y, s.break_count, s.break_extra, dx, options)
                         : writer_->TextOut(text, x, y);
  // The context's own clip, or none, is put back after the text.
  if (clip_box) writer_->SetClipRect(s.clip ? &*s.clip : nullptr);
  if (opaque_box) writer_->SetBkMode(s.bk_mode == gdi::bk_mode::opaque);
  return drawn;
}

bool pdf_job_class::TextOutA(gdi::Hdc dc, int32_t x, int32_t y, std::string_view text) {
  tee(dc, [&](gdi::Dc& d) { d.text_out_a(x, y, text); });
  // The recording sees every call first. While a path is recorded the text goes into the path
  // context instead of the PDF.
  if (gdi::Hdc real = real_of(dc)) return zt_job::TextOutA(real, x, y, text);
  return draw_text(dc, x, y, ansi_to_utf16(text), false, 0, {}, nullptr);
}

bool pdf_job_class::TextOutW(gdi::Hdc dc, int32_t x, int32_t y, std::u16string_view text) {
  tee(dc, [&](gdi::Dc& d) { d.text_out_w(x, y, text); });
  if (gdi::Hdc real = real_of(dc)) return zt_job::TextOutW(real, x, y, text);
  return draw_text(dc, x, y, text, false, 0, {}, nullptr);
}

bool pdf_job_class::ExtTextOutA(gdi::Hdc dc, int32_t x, int32_t y, uint32_t options, const gdi::Rect* rect,
                                std::string_view text, std::span<const int32_t> dx) {
  tee(dc, [&](gdi::Dc& d) { d.ext_text_out_a(x, y, options, rect, text, dx); });
  if (gdi::Hdc real = real_of(dc)) return zt_job::ExtTextOutA(real, x, y, options, rect, text, dx);
  return draw_text(dc, x, y, ansi_to_utf16(text), true, options, dx, rect);
}

bool pdf_job_class::ExtTextOutW(gdi::Hdc dc, int32_t x, int32_t y, uint32_t options, const gdi::Rect* rect,
                                std::u16string_view text, std::span<const int32_t> dx) {
  tee(dc, [&](gdi::Dc& d) { d.ext_text_out_w(x, y, options, rect, text, dx); });
  if (gdi::Hdc real = real_of(dc)) return zt_job::ExtTextOutW(real, x, y, options, rect, text, dx);
  return draw_text(dc, x, y, text, true, options, dx, rect);
}

// As wide as a run without advances is drawn: a font made to a width is
// widened or narrowed to it, as on any other device, and layout (the width
// check of a fallback face) and alignment must see the same.
text_size pdf_job_class::drawn_extent(std::u16string_view text) const {
  // Example: a measured width of 200 with a horizontal scale of 1.1 becomes 220; the height is
  // never scaled.
  text_size size = writer_->TextExtent(text, false);
  if (const double scale = writer_->HorizontalScale(); scale != 1.0)
    size.cx = std::int32_t(std::lround(size.cx * scale));
  return size;
}

bool pdf_job_class::extent(gdi::Hdc dc, std::u16string_view text, gdi::Size& out) {
  // dc is unused: the writer's current font is measured, whichever pseudo context asks.
  if (!writer_) return false;
  (void)dc;
  const text_size size = drawn_extent(text);
  out = {size.cx, size.cy};
  return true;
}

bool pdf_job_class::GetTextExtentPointA(gdi::Hdc dc, std::string_view text, gdi::Size& out) {
  if (!is_pseudo(dc)) return zt_job::GetTextExtentPointA(dc, text, out);
  return extent(dc, ansi_to_utf16(text), out);
}

bool pdf_job_class::GetTextExtentPoint32A(gdi::Hdc dc, std::string_view text, gdi::Size& out) {
  if (!is_pseudo(dc)) return zt_job::GetTextExtentPoint32A(dc, text, out);
  return extent(dc, ansi_to_utf16(text), out);
}

bool pdf_job_class::GetTextExtentPoint32W(gdi::Hdc dc, std::u16string_view text, gdi::Size& out) {
  if (!is_pseudo(dc)) return zt_job::GetTextExtentPoint32W(dc, text, out);
  return extent(dc, text, out);
}

bool pdf_job_class::GetTextExtentPointW(gdi::Hdc dc, std::u16string_view text, gdi::Size& out) {
  if (!is_pseudo(dc)) return zt_job::GetTextExtentPointW(dc, text, out);
  return extent(dc, text, out);
}

bool pdf_job_class::GetTextExtentExPointW(gdi::Hdc dc, std::u16string_view text, int32_t max_extent, int32_t* fit,
                                          std::vector<int32_t>* partial, gdi::Size& out) {
  if (!is_pseudo(dc)) return zt_job::GetTextExtentExPointW(dc, text, max_extent, fit, partial, out);
  // Pseudo contexts don't answer this call; fit, partial and out are left as they are.
  return false;
}

uint32_t pdf_job_class::GetFontLanguageInfo(gdi::Hdc dc) {
  // Pseudo contexts report no language features and no placement, answering 0.
  return is_pseudo(dc) ? 0 : zt_job::GetFontLanguageInfo(dc);
}

uint32_t pdf_job_class::GetCharacterPlacementA(gdi::Hdc dc, std::string_view text, int32_t max_extent,
                                               gdi::CharacterPlacement& out, uint32_t flags) {
  return is_pseudo(dc) ? 0 : zt_job::GetCharacterPlacementA(dc, text, max_extent, out, flags);
}

uint32_t pdf_job_class::GetCharacterPlacementW(gdi::Hdc dc, std::u16string_view text, int32_t max_extent,
                                               gdi::CharacterPlacement& out, uint32_t flags) {
  return is_pseudo(dc) ? 0 : zt_job::GetCharacterPlacementW(dc, text, max_extent, out, flags);
}

bool pdf_job_class::DrawMonoBitmap(gdi::Hdc dc, gdi::HBitmap bitmap, int32_t height, int32_t width, int32_t y,
                                   int32_t x) {
  // The arguments arrive as height, width, y, x.
  if (!is_pseudo(dc)) return zt_job::DrawMonoBitmap(dc, bitmap, height, width, y, x);
  tee_mono(dc, bitmap, {x, y, x + width, y + height});
  if (!writer_) return false;
  pdf_bitmap bm;
  const bool readable = to_pdf_bitmap(bitmap, bm);
  // An unreadable bitmap still reaches the writer, as null, and the call then answers false.
  writer_->DrawBitmap(readable ? &bm : nullptr, x, y, width, height);
  // A character's picture keeps the character, as text nobody sees.
  if (readable)
    if (const char32_t c = job::SymbolBitmapChar(bitmap)) writer_->HiddenText(c, x, y, width, height);
  return readable;
}

// ---- lines and shapes ----

bool pdf_job_class::MoveToEx(gdi::Hdc dc, int32_t x, int32_t y, gdi::Point* old) {
  tee(dc, [&](gdi::Dc& d) { d.move_to(x, y); });
  // During path recording the move goes to the path context. Otherwise only the state's position
  // changes, and nothing is drawn until a line follows.
  if (gdi::Hdc real = real_of(dc)) return zt_job::MoveToEx(real, x, y, old);
  if (!is_pseudo(dc)) return zt_job::MoveToEx(dc, x, y, old);
  pdf_dc_state& s = *State(dc);
  if (old) *old = s.position;
  s.position = {x, y};
  return false;
}

bool pdf_job_class::GetCurrentPositionEx(gdi::Hdc dc, gdi::Point& out) {
  if (!is_pseudo(dc)) return zt_job::GetCurrentPositionEx(dc, out);
  out = State(dc)->position;
  return true;
}

bool pdf_job_class::LineTo(gdi::Hdc dc, int32_t x, int32_t y) {
  tee(dc, [&](gdi::Dc& d) { d.line_to(x, y); });
  if (gdi::Hdc real = real_of(dc)) return zt_job::LineTo(real, x, y);
  if (!is_pseudo(dc)) return zt_job::LineTo(dc, x, y);
  pdf_dc_state& s = *State(dc);
  if (writer_) {
    const pdf_pen pen = PdfPenOf(s.pen);
    // A null pen draws nothing, but the extent and the position still move to the end point.
    if ((pen.style & pen_style::style_mask) != pen_style::null)
      writer_->LineTo(s.position.x, s.position.y, x, y, pen.width, pen.color);
  }
  NoteExtent(x, y);
  s.position = {x, y};
  return true;
}

bool pdf_job_class::Rectangle(gdi::Hdc dc, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  tee(dc, [&](gdi::Dc& d) { d.rectangle(left, top, right, bottom); });
  if (gdi::Hdc real = real_of(dc)) return zt_job::Rectangle(real, left, top, right, bottom);
  if (!is_pseudo(dc)) return zt_job::Rectangle(dc, left, top, right, bottom);
  if (!writer_) return false;
  const pdf_dc_state& s = *State(dc);
  // pattern stays on the stack until the writer call returns, as the pointers from PdfBrushOf
  // require.
  pdf_pattern_storage pattern;
  const pdf_pen pen = PdfPenOf(s.pen);
  const pdf_brush brush = PdfBrushOf(s.brush, pattern);
  writer_->Rectangle(left, top, right, bottom, &pen, &brush);
  NoteExtent(right, bottom);
  return true;
}

bool pdf_job_class::FillRect(gdi::Hdc dc, const gdi::Rect& rect, gdi::HBrush brush_handle) {
  if (!is_pseudo(dc)) return zt_job::FillRect(dc, rect, brush_handle);
  // FillRect doesn't go through real_of, so a fill is never added to a path being recorded.
  tee(dc, [&](gdi::Dc& d) { d.fill_rect(rect, brush_handle); });
  if (!writer_) return false;
  pdf_pattern_storage pattern;
  const pdf_brush brush = PdfBrushOf(brush_handle, pattern);
  writer_->FillRect({rect.left, rect.top, rect.right, rect.bottom}, &brush);
  NoteExtent(rect.right, rect.bottom);
  return true;
}

bool pdf_job_class::PatBlt(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rop) {
  if (!is_pseudo(dc)) return zt_job::PatBlt(dc, x, y, w, h, rop);
  tee(dc, [&](gdi::Dc& d) { d.pat_blt(x, y, w, h, rop); });
  if (!writer_) return false;
  pdf_pattern_storage pattern;
  const pdf_brush brush = PdfBrushOf(State(dc)->brush, pattern);
  // The raster operation reaches only the recording; the writer fills with the brush.
  writer_->PatBlt(x, y, w, h, &brush);
  return true;
}

bool pdf_job_class::Polygon(gdi::Hdc dc, std::span<const gdi::Point> points) {
  tee(dc, [&](gdi::Dc& d) { d.polygon(points); });
  if (gdi::Hdc real = real_of(dc)) return zt_job::Polygon(real, points);
  if (!is_pseudo(dc)) return zt_job::Polygon(dc, points);
  if (!writer_) return false;
  const pdf_dc_state& s = *State(dc);
  pdf_pattern_storage pattern;
  const pdf_pen pen = PdfPenOf(s.pen);
  const pdf_brush brush = PdfBrushOf(s.brush, pattern);
  // The polygon is filled with the context's fill mode and outlined with its pen and miter limit.
  writer_->Polygon(to_points(points), s.miter_limit, s.fill_mode, &pen, &brush);
  return true;
}

bool pdf_job_class::PolyPolygon(gdi::Hdc dc, std::span<const gdi::Point> points, std::span<const int32_t> counts) {
  tee(dc, [&](gdi::Dc& d) { d.poly_polygon(points, counts); });
  if (gdi::Hdc real = real_of(dc)) return zt_job::PolyPolygon(real, points, counts);
  if (!is_pseudo(dc)) return zt_job::PolyPolygon(dc, points, counts);
  if (!writer_) return false;
  const pdf_dc_state& s = *State(dc);
  pdf_pattern_storage pattern;
  const pdf_pen pen = PdfPenOf(s.pen);
  const pdf_brush brush = PdfBrushOf(s.brush, pattern);
  writer_->PolyPolygon(to_points(points), counts, s.miter_limit, s.fill_mode, &pen, &brush);
  return true;
}

bool pdf_job_class::Polyline(gdi::Hdc dc, std::span<const gdi::Point> points) {
  tee(dc, [&](gdi::Dc& d) { d.polyline(points); });
  if (gdi::Hdc real = real_of(dc)) return zt_job::Polyline(real, points);
  if (!is_pseudo(dc)) return zt_job::Polyline(dc, points);
  if (!writer_) return false;
  const pdf_dc_state& s = *State(dc);
  const pdf_pen pen = PdfPenOf(s.pen);
  std::uint32_t join, cap;
  join_and_cap(pen, join, cap);
  writer_->Polyline(to_points(points), s.miter_limit, join, cap, pen.width, pen.color);
  return true;
}

bool pdf_job_class::PolyPolyline(gdi::Hdc dc, std::span<const gdi::Point> points, std::span<const uint32_t> counts) {
  tee(dc, [&](gdi::Dc& d) { d.poly_polyline(points, counts); });
  if (gdi::Hdc real = real_of(dc)) return zt_job::PolyPolyline(real, points, counts);
  if (!is_pseudo(dc)) return zt_job::PolyPolyline(dc, points, counts);
  if (!writer_) return false;
  const pdf_dc_state& s = *State(dc);
  const pdf_pen pen = PdfPenOf(s.pen);
  std::uint32_t join, cap;
  join_and_cap(pen, join, cap);
  // Counts are copied into signed integers, the type the writer takes.
  std::vector<std::int32_t> n(counts.begin(), counts.end());
  writer_->PolyPolyline(to_points(points), n, s.miter_limit, join, cap, pen.width, pen.color);
  return true;
}

bool pdf_job_class::PolyBezier(gdi::Hdc dc, std::span<const gdi::Point> points) {
  tee(dc, [&](gdi::Dc& d) { d.poly_bezier(points); });
  if (gdi::Hdc real = real_of(dc)) {
    // A path context gets the state's pen before the curve, and keeps it afterwards.
    zt_job::SelectObject(real, State(dc)->pen);
    return zt_job::PolyBezier(real, points);
  }
  if (!is_pseudo(dc)) return zt_job::PolyBezier(dc, points);
  return draw_bezier(dc, points);
}

bool pdf_job_class::draw_bezier(gdi::Hdc dc, std::span<const gdi::Point> points) {
  // Both forms draw the given points only: the current position is not put
  // in front.
  if (!writer_) return false;
  const pdf_pen pen = PdfPenOf(State(dc)->pen);
  // Both call forms share this, so PolyBezierTo leaves the state's position where it was.
  writer_->PolyBezier(to_points(points), pen.width, pen.color);
  return true;
}

bool pdf_job_class::PolyBezierTo(gdi::Hdc dc, std::span<const gdi::Point> points) {
  tee(dc, [&](gdi::Dc& d) { d.poly_bezier_to(points); });
  if (gdi::Hdc real = real_of(dc)) {
    zt_job::SelectObject(real, State(dc)->pen);
    return zt_job::PolyBezierTo(real, points);
  }
  if (!is_pseudo(dc)) return zt_job::PolyBezierTo(dc, points);
  return draw_bezier(dc, points);
}

bool pdf_job_class::PolylineTo(gdi::Hdc dc, std::span<const gdi::Point> points) {
  tee(dc, [&](gdi::Dc& d) { d.polyline_to(points); });
  if (gdi::Hdc real = real_of(dc)) return zt_job::PolylineTo(real, points);
  if (!is_pseudo(dc)) return zt_job::PolylineTo(dc, points);
  // An empty list draws nothing and leaves the position as it is. Otherwise the line starts at the
  // current position, and the position moves to the last point.
  if (!writer_ || points.empty()) return false;
  pdf_dc_state& s = *State(dc);
  const pdf_pen pen = PdfPenOf(s.pen);
  std::uint32_t join, cap;
  join_and_cap(pen, join, cap);
  writer_->PolylineTo({s.position.x, s.position.y}, to_points(points), s.miter_limit, join, cap, pen.width,
                      pen.color);
  s.position = points.back();
  return true;
}

// ---- clipping and paths ----

int pdf_job_class::SelectClipRgn(gdi::Hdc dc, gdi::HRgn region) {
  if (!is_pseudo(dc)) return zt_job::SelectClipRgn(dc, region);
  tee(dc, [&](gdi::Dc& d) { d.select_clip_rgn(region); });
  pdf_dc_state& s = *State(dc);
  // A null region removes the clip; any other region is kept as its band rectangles.
  if (region)
    s.clip = region_rects(region);
  else
    s.clip.reset();
  // Only the page context's clip reaches the writer; the memory context keeps its clip in the
  // state only.
  if (writer_ && dc == kPageDC) writer_->SetClipRect(s.clip ? &*s.clip : nullptr);
  // No region answers simple. Several rectangles answer complex, none answers null, and one
  // answers simple.
  return s.clip ? (s.clip->size() > 1 ? gdi::region::complexregion
                                      : s.clip->empty() ? gdi::region::nullregion : gdi::region::simpleregion)
                : gdi::region::simpleregion;
}

int pdf_job_class::SelectClipOutline(gdi::Hdc dc, gdi::HRgn region, const job::clip_outline& outline) {
  // The rectangles are set first; then, for the page, the outline replaces them when there is one.
  const int kind = SelectClipRgn(dc, region);
  // The page's content clips by the outlines: one path in place of a
  // rectangle for every row of the region.
  if (writer_ && dc == kPageDC && region && !outline.empty()) writer_->SetClipOutline(outline);
  return kind;
}

bool pdf_job_class::BeginPath(gdi::Hdc dc) {
  if (!is_pseudo(dc)) return zt_job::BeginPath(dc);
  tee(dc, [](gdi::Dc& d) { d.begin_path(); });
  pdf_dc_state& s = *State(dc);
  // Any earlier path context is deleted and a new one made. While real_in_use is set, real_of
  // routes the drawing calls into it.
  if (s.real_dc) gdi::delete_dc(s.real_dc);
  s.real_dc = gdi::create_compatible_dc(gdi::Hdc{});
  if (!s.real_dc) return false;
  s.real_in_use = true;
  return zt_job::BeginPath(s.real_dc);
}

bool pdf_job_class::FlattenPath(gdi::Hdc dc) {
  if (!is_pseudo(dc)) return zt_job::FlattenPath(dc);
  tee(dc, [](gdi::Dc& d) { d.flatten_path(); });
  const pdf_dc_state& s = *State(dc);
  return s.real_dc && zt_job::FlattenPath(s.real_dc);
}

bool pdf_job_class::EndPath(gdi::Hdc dc) {
  if (!is_pseudo(dc)) return zt_job::EndPath(dc);
  tee(dc, [](gdi::Dc& d) { d.end_path(); });
  pdf_dc_state& s = *State(dc);
  s.real_in_use = false;  // the context stays for reading and filling the path
  // The path stays readable until the next BeginPath deletes the context.
  return s.real_dc && zt_job::EndPath(s.real_dc);
}

int pdf_job_class::GetPath(gdi::Hdc dc, gdi::PathData& out) {
  if (!is_pseudo(dc)) return zt_job::GetPath(dc, out);
  const pdf_dc_state& s = *State(dc);
  // -1 when no path was ever begun on this context.
  return s.real_dc ? zt_job::GetPath(s.real_dc, out) : -1;
}

bool pdf_job_class::CloseFigure(gdi::Hdc dc) {
  if (!is_pseudo(dc)) return zt_job::CloseFigure(dc);
  tee(dc, [](gdi::Dc& d) { d.close_figure(); });
  const pdf_dc_state& s = *State(dc);
  // Only while recording; after EndPath or AbortPath it answers false.
  return s.real_dc && s.real_in_use && zt_job::CloseFigure(s.real_dc);
}

bool pdf_job_class::AbortPath(gdi::Hdc dc) {
  if (!is_pseudo(dc)) return zt_job::AbortPath(dc);
  tee(dc, [](gdi::Dc& d) { d.abort_path(); });
  pdf_dc_state& s = *State(dc);
  s.real_in_use = false;
  // The path context is kept after an abort, as after EndPath, and replaced at the next BeginPath.
  return s.real_dc && zt_job::AbortPath(s.real_dc);
}

bool pdf_job_class::paint_path(gdi::Hdc dc, bool stroke, bool fill) {
  // Only the page context paints paths; the memory context answers false.
  if (dc != kPageDC || !writer_) return false;
  gdi::PathData path;
  // An empty path, or a failed read, draws nothing.
  if (GetPath(dc, path) <= 0) return false;
  std::vector<device_point> points;
  points.reserve(path.points.size());
  for (const auto& p : path.points) points.push_back({p.x, p.y});
  const pdf_dc_state& s = *State(dc);
  pdf_pattern_storage pattern;
  pdf_pen pen = PdfPenOf(s.pen);
  pdf_brush brush = PdfBrushOf(s.brush, pattern);
  // The point types go with the points, so curves and closed figures keep their shape; the stroke
  // and fill flags choose what is painted.
  writer_->PaintPath(points, path.types, &pen, &brush, stroke, fill, s.fill_mode, s.miter_limit);
  return true;
}

bool pdf_job_class::FillPath(gdi::Hdc dc) {
  if (!is_pseudo(dc)) return zt_job::FillPath(dc);
  tee(dc, [](gdi::Dc& d) { d.fill_path(); });
  return paint_path(dc, false, true);
}

bool pdf_job_class::StrokePath(gdi::Hdc dc) {
  if (!is_pseudo(dc)) return zt_job::StrokePath(dc);
  tee(dc, [](gdi::Dc& d) { d.stroke_path(); });
  return paint_path(dc, true, false);
}

bool pdf_job_class::StrokeAndFillPath(gdi::Hdc dc) {
  if (!is_pseudo(dc)) return zt_job::StrokeAndFillPath(dc);
  tee(dc, [](gdi::Dc& d) { d.stroke_and_fill_path(); });
  return paint_path(dc, true, true);
}

// ---- blits ----

bool pdf_job_class::blit_dib(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, const pdf_dib& dib,
                             int32_t sx, int32_t sy, int32_t sw, int32_t sh, uint32_t rop) {
  if (!writer_) return false;
  pdf_pattern_storage pattern;
  pdf_brush brush = PdfBrushOf(State(dc)->brush, pattern);
  rgb_color color = brush.color;
  // A monochrome pattern brush, whose style PdfBrushOf leaves as pattern, paints in the text
  // colour; other brushes give their own colour.
  if (brush.style == brush_style::pattern) color = writer_->TextColor();
  // The extent is noted before the writer call, whatever it answers.
  NoteExtent(x + w, y + h);
  return writer_->StretchDIBits(x, y, w, h, dib, sx, sy, sw, sh, rop, &brush, color);
}

int pdf_job_class::StretchDIBits(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, int32_t sx, int32_t sy,
                                 int32_t sw, int32_t sh, std::span<const uint8_t> packed_dib, uint32_t rop) {
  if (!is_pseudo(dc)) return zt_job::StretchDIBits(dc, x, y, w, h, sx, sy, sw, sh, packed_dib, rop);
  tee(dc, [&](gdi::Dc& d) { d.stretch_dib_bits(x, y, w, h, sx, sy, sw, sh, packed_dib, rop); });
  if (!writer_) return 0;
  // A pattern copy reads no bits: the rectangle is filled with the brush, and the call answers the
  // absolute source height, so sh -50 gives 50.
  if (rop == gdi::rop::patcopy) {
    pdf_pattern_storage pattern;
    const pdf_brush brush = PdfBrushOf(State(dc)->brush, pattern);
    writer_->FillRect({x, y, x + w, y + h}, &brush);
    return std::abs(sh);
  }
  // The device layer's reader checks the header, the colour table and every index.
  gdi::DibInfo info;
  if (!gdi::parse_dib_header(packed_dib, info)) return 0;
  // The pixels start after the header and the colour table.
  const auto bits = packed_dib.subspan(info.header_size + info.table_bytes);
  // A top-down uncompressed image is drawn from the caller's bytes without a copy. Anything else
  // is decoded, and the decoded bitmap lives to the end of the call, past the writer's use of it.
  if (std::optional<pdf_dib> in_place = PdfDibInPlace(info, bits))
    return blit_dib(dc, x, y, w, h, *in_place, sx, sy, sw, sh, rop) ? std::abs(sh) : 0;
  auto bm = gdi::decode_dib(info, bits);
  if (!bm) return 0;
  // Source rectangles follow the file's row order: for a bottom-up file they count rows from the
  // bottom.
  return blit_dib(dc, x, y, w, h, PdfDibOf(*bm, !info.top_down), sx, sy, sw, sh, rop) ? std::abs(sh) : 0;
}

bool pdf_job_class::DrawsCompressedImages() { return true; }

bool pdf_job_class::DrawCompressedImage(gdi::Hdc dc, const gdi::Rect& where, image::compressed_page& page) {
  if (!is_pseudo(dc) || !writer_) return false;
  // The page's data go to the PDF as they are and are never decoded here, so
  // the recording cannot follow the page any further.
  if (shadow_of(dc)) {
    // The recording stops for good once a compressed page has been drawn.
    end_shadow();
    shadow_lost_ = true;
  }
  NoteExtent(where.right, where.bottom);
  const std::int32_t w = where.right - where.left, h = where.bottom - where.top;
  // The writer writes the image at once, so one buffer serves every page.
  std::string_view data;
  // page_buffer_ is shared by every page; data points into it and is used before the next page is
  // read.
  if (!page.Read(page_buffer_, data)) return false;
  // JPEG pages keep their component count and inversion; any other kind goes out as fax data.
  if (page.kind == image::compressed_kind::jpeg)
    return writer_->DrawJpegImage(where.left, where.top, w, h, page.width, page.height, page.components, page.inverted,
                                  data);
  return writer_->DrawFaxImage(where.left, where.top, w, h, page.width, page.height, data);
}

bool pdf_job_class::StretchBlt(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, gdi::Hdc src, int32_t sx,
                               int32_t sy, int32_t sw, int32_t sh, uint32_t rop) {
  if (!is_pseudo(dc)) return zt_job::StretchBlt(dc, x, y, w, h, src, sx, sy, sw, sh, rop);
  tee_from(dc, src, [&](gdi::Dc& d, gdi::Dc& source) { d.stretch_blt(x, y, w, h, &source, sx, sy, sw, sh, rop); });
  // A pseudo source gives the bitmap its state holds, a real one its selected bitmap. No bitmap,
  // or an unreadable one, answers false.
  const gdi::HBitmap bitmap = is_pseudo(src) ? State(src)->bitmap : zt_job::GetCurrentObject(src, gdi::ObjType::bitmap);
  auto bm = gdi::object_as<gdi::Bitmap>(bitmap);
  return bm && blit_dib(dc, x, y, w, h, PdfDibOf(*bm, false), sx, sy, sw, sh, rop);
}

bool pdf_job_class::TransparentBlt(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, gdi::Hdc src, int32_t sx,
                                   int32_t sy, int32_t sw, int32_t sh, gdi::ColorRef transparent) {
  if (!is_pseudo(dc)) return zt_job::TransparentBlt(dc, x, y, w, h, src, sx, sy, sw, sh, transparent);
  tee_from(dc, src, [&](gdi::Dc& d, gdi::Dc& source) {
    d.transparent_blt(x, y, w, h, &source, sx, sy, sw, sh, transparent);
  });
  const gdi::HBitmap bitmap = is_pseudo(src) ? State(src)->bitmap : zt_job::GetCurrentObject(src, gdi::ObjType::bitmap);
  auto bm = gdi::object_as<gdi::Bitmap>(bitmap);
  return bm && blit_dib(dc, x, y, w, h, PdfDibOf(*bm, false), sx, sy, sw, sh, gdi::rop::srccopy);
}

gdi::HBitmap pdf_job_class::CreateDIBitmap(gdi::Hdc dc, std::span<const uint8_t> packed_dib) {
  if (!is_pseudo(dc)) return zt_job::CreateDIBitmap(dc, packed_dib);
  // Bitmaps for pseudo contexts are made compatible with the screen context.
  return zt_job::CreateDIBitmap(screen_dc(), packed_dib);
}

gdi::HBitmap pdf_job_class::CreateCompatibleBitmap(gdi::Hdc dc, int32_t width, int32_t height) {
  if (!is_pseudo(dc)) return zt_job::CreateCompatibleBitmap(dc, width, height);
  return zt_job::CreateCompatibleBitmap(screen_dc(), width, height);
}

// ---- links and signatures ----

bool job_from_outside(const job::zt_job& job) { return job.Settings.from_outside; }

bool pdf_job_class::MayNameCertificate() const {
  // Whether a certificate may be named depends on whether the job came from outside the machine.
  return shell::ReceivedJobMay(shell::capability::name_certificate, job_from_outside(*this)).allowed;
}

bool pdf_job_class::AddSignature(const gdi::Rect& position, const std::string& image, bool visible,
                                 const std::vector<std::string>& texts) {
  if (!writer_) return false;
  // texts: author, reason, certificate file, password and, for a signature
  // in a field of the page, "SIGN".
  auto text = [&](std::size_t i) { return i < texts.size() ? texts[i] : std::string(); };
  // Missing texts read as empty.
  pdf_sign_request request;
  request.x = position.left;
  request.y = position.top;
  request.width = position.width();
  request.height = position.height();
  request.author = text(0);
  request.reason = text(1);
  request.image = image;
  // Visible with SIGN gives style 0, visible otherwise gives 2, and invisible gives 1.
  request.style = visible ? (text(4) == "SIGN" ? 0 : 2) : 1;
  request.certificate = text(2);
  request.password = text(3);
  // A refused certificate loses its password too, and the job's log records the refusal.
  if (!request.certificate.empty() && !MayNameCertificate()) {
    job::JobLog("Signature certificate refused for a job from outside the machine: " + request.certificate);
    request.certificate.clear();
    request.password.clear();
  }
  // The options' key file is taken only here; a certificate named by the job carries none.
  if (request.certificate.empty()) {
    // The certificate of the PDF options serves.
    request.certificate = writer_->SignatureRequest().certificate;
    request.key_file = writer_->SignatureRequest().key_file;
    request.password = writer_->SignatureRequest().password;
  }
  writer_->SetSignature(request);
  return true;
}

bool pdf_job_class::AddAnchor(int32_t x, int32_t y, const std::string& target, int32_t height, int32_t width) {
  // The writer takes width before height, the reverse of this call's order.
  return writer_ && writer_->AddAnchor(x, y, width, height, target);
}

bool pdf_job_class::AddDestination(const std::string& name, int32_t x, int32_t y) {
  return writer_ && writer_->AddDestination(name, x, y);
}

}  // namespace tessara::output

// Error codes added to the parser's: 9 page not ended, 16 brush or pen
// without a colour, 31 unusable colour depth, 32 image data fault, 33 unknown
// compression, 34 image too large, 51 character for an unknown font,
// 52 unknown character format, 61 delta-row fault.
#include "engine/languages/pclxl/pxl_render.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <utility>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <span>

#include "engine/input/image/dib_load.h"
#include "engine/job/page_specs.h"
#include "engine/job/zt_job.h"
#include "platform/gdi/objects.h"

namespace tessara::pclxl {

namespace {

// GDI raster operation that copies the source bitmap over the destination; both image paths pass
// it to StretchDIBits.
constexpr uint32_t kSrcCopy = 0x00CC0020;
// Downloaded fonts kept at once; font_header_end drops any header that arrives once this many are
// stored.
constexpr size_t kMaxSoftFonts = 256;
// ReadFontHeader appends a chunk only while the collected header stays within this many bytes; a
// chunk that would pass it is skipped, and later chunks may still be appended.
constexpr size_t kMaxFontHeader = size_t(16) << 20;
// Bytes of bitmap characters one font may hold.
constexpr uint64_t kMaxBitmapFontBytes = uint64_t(64) << 20;
// GDI raster operation that ANDs source and destination: white source bits leave the page
// unchanged and ink bits lay down their colour, so a bitmap character's empty cell does not cover
// what is under it.
constexpr uint32_t kSrcAnd = 0x008800C6;

// Rounds to the nearest integer (halves to even), kept inside int32.
int32_t nearest(double v) {
  // NaN and infinities give 0 rather than reaching the conversion.
  if (!std::isfinite(v)) return 0;
  // Clamping first keeps the int32 conversion defined: 2.5 gives 2, -1.5 gives -2, and 1e12 gives
  // 1000000000.
  return int32_t(std::nearbyint(std::clamp(v, -1e9, 1e9)));
}
// Like nearest, but cuts toward zero: 2.9 gives 2 and -2.9 gives -2; DeviceBox uses it for its
// corners.
int32_t truncated(double v) {
  if (!std::isfinite(v)) return 0;
  return int32_t(std::clamp(v, -1e9, 1e9));
}

// Big-endian reader for font headers and character data; a read whose two bytes do not both fit
// gives 0, so a short block reads as zeros instead of past its end.
uint32_t be16(std::string_view s, size_t at) {
  return at + 2 <= s.size() ? uint32_t(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]) : 0;
}
// Built from two 16-bit halves, so a half that does not fit reads as 0.
uint32_t be32(std::string_view s, size_t at) { return be16(s, at) << 16 | be16(s, at + 2); }

// A bitmap character's rows turned clockwise by quarter turns.
pxl_bitmap_char turned_char(const pxl_bitmap_char& c, int quarters) {
  // Works on a copy, so a count of 0 (or any multiple of 4) returns the character as it is.
  pxl_bitmap_char t = c;
  // quarters & 3 maps every count, negative ones too, to 0..3: -1 & 3 is 3, three clockwise turns.
  for (int q = 0; q < (quarters & 3); ++q) {
    pxl_bitmap_char n;
    n.width = t.height;
    n.height = t.width;
    // Rows are padded to whole bytes: a width of 10 needs 2 bytes a row.
    const size_t in_row = (t.width + 7) / 8, out_row = (n.width + 7) / 8;
    // Starts all clear, so only set pixels need to be written.
    n.rows.assign(out_row * n.height, 0);
    // The pixel (i, j) goes to (h - 1 - j, i).
    for (uint32_t j = 0; j < t.height; ++j)
      for (uint32_t i = 0; i < t.width; ++i)
        if ((uint8_t(t.rows[j * in_row + i / 8]) >> (7 - i % 8)) & 1) {
          // For a character 3 wide and 2 high, the pixel at column 2 of row 0 lands at column 1 of
          // row 2 of the 2-wide, 3-high result.
          const uint32_t x = t.height - 1 - j, y = i;
          // Bits run most significant first in each byte, hence 0x80 >> (x % 8).
          n.rows[y * out_row + x / 8] = char(uint8_t(n.rows[y * out_row + x / 8]) | (0x80 >> (x % 8)));
        }
    // Each pass turns the previous result, so two passes give a half turn.
    t = std::move(n);
  }
  return t;
}

// Appends the n low bytes of v, least significant first, as DIB headers need: put_le(s, 40, 4)
// appends 28 00 00 00.
void put_le(std::string& s, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

}  // namespace

// Each control byte n: 0..127 copies the next n + 1 bytes, and a negative n repeats the following
// byte 1 - n times; the output never grows past limit.
std::vector<uint8_t> DecodePxlRunLength(std::string_view data, size_t limit) {
  std::vector<uint8_t> out;
  size_t i = 0;
  // Stops at the end of the input or once limit bytes are out, whichever comes first.
  while (i < data.size() && out.size() < limit) {
    const int8_t n = int8_t(data[i++]);
    if (n >= 0) {
      // A literal run longer than the data takes what there is.
      const size_t count = std::min({size_t(n) + 1, data.size() - i, limit - out.size()});
      out.insert(out.end(), data.begin() + std::ptrdiff_t(i), data.begin() + std::ptrdiff_t(i + count));
      // Steps over the whole literal run even when fewer bytes were copied; an index past the data
      // then ends the loop.
      i += size_t(n) + 1;
    } else {
      // A repeat control with no byte after it ends the decoding.
      if (i >= data.size()) break;
      // A control of 0xFD (-3) repeats its byte 4 times, still cut to what limit allows.
      const size_t count = std::min(size_t(1 - n), limit - out.size());
      out.insert(out.end(), count, uint8_t(data[i++]));
    }
  }
  return out;
}

// Each row starts with a 2-byte little-endian byte count for its commands. A command byte's top 3
// bits give 1..8 bytes to replace and its low 5 bits a skip from the current position. The seed
// row is changed in place and handed to row once per row. True when every row was read, or the
// data ended exactly between rows; false when a row's count runs past the data.
bool DecodePxlDeltaRows(std::string_view data, uint32_t rows, std::vector<uint8_t>& seed,
                        const std::function<void(const std::vector<uint8_t>&)>& row) {
  size_t pos = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    // Data that ends before all rows: the missing rows are never sent to row, and the result tells
    // only whether the end fell between rows.
    if (pos + 2 > data.size()) return pos == data.size();
    const size_t count = uint8_t(data[pos]) | size_t(uint8_t(data[pos + 1])) << 8;
    pos += 2;
    // A row whose count runs past the data is still decoded from what is there and sent to row,
    // then false ends the decoding.
    const bool whole = pos + count <= data.size();
    const size_t end = whole ? pos + count : data.size();
    // The position restarts at 0 each row; every skip counts from the byte after the last one
    // replaced.
    size_t at = 0;
    while (pos < end) {
      const uint8_t cmd = uint8_t(data[pos++]);
      // A command of 0x45 (010 00101) replaces 3 bytes after skipping 5.
      size_t replace = size_t(cmd >> 5) + 1;
      size_t offset = cmd & 31;
      // A skip of 31 continues with more bytes added in while each is 255: 31, then 255, then 10
      // gives a skip of 296.
      if (offset == 31) {
        while (pos < end) {
          const uint8_t more = uint8_t(data[pos++]);
          offset += more;
          if (more != 255) break;
        }
      }
      at += offset;
      for (; replace > 0 && pos < end; --replace, ++at, ++pos)
        if (at < seed.size()) seed[at] = uint8_t(data[pos]);
    }
    // A row with a count of 0 sends the seed unchanged, which repeats the previous row.
    row(seed);
    if (!whole) return false;
  }
  return true;
}

// Keeps a reference to the job: every drawing call goes through its device context, so the job
// must outlive this object.
pxl_zt_obj::pxl_zt_obj(job::zt_job& job) : job_(job) {}

pxl_zt_obj::~pxl_zt_obj() {
  // Objects still selected in a context stay with it; the rest go.
  for (gdi::Handle h : {brush_, pen_, font_})
    if (h) gdi::delete_object(h);
}

// Only logs the operator's name; parsing carries on with the next operator.
void pxl_zt_obj::ReportNotImplemented(uint8_t op) {
  job::JobDebugLog(job_, "PXL not implemented: " + PxlOperatorName(op));
}

gdi::PointD pxl_zt_obj::DeviceExact(pxl_point p) const {
  double x = p.x * scale_x_, y = p.y * scale_y_;
  if (angle_ != 0) {
    // Turned about the page origin, counter-clockwise as the sheet is seen:
    // after a quarter turn user x runs up the page and user y to the right,
    // where drivers put their turned pictures.
    const double a = angle_ * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
    const double tx = x * c + y * s;
    y = y * c - x * s;
    x = tx;
  }
  return {x + origin_.x - offset_.x, y + origin_.y - offset_.y};
}

// The exact point rounded to whole pixels, for GDI calls that take integer coordinates.
gdi::Point pxl_zt_obj::DevicePoint(pxl_point p) const {
  const gdi::PointD d = DeviceExact(p);
  return {nearest(d.x), nearest(d.y)};
}

// Takes no account of the page angle. The first corner is cut toward zero and the second raised by
// 0.999 before cutting, so the box takes in pixels it partly covers: 10.2 and 20.1 give 10 and 21.
gdi::Rect pxl_zt_obj::DeviceBox(pxl_point a, pxl_point b) const {
  return {truncated(a.x * scale_x_ + origin_.x - offset_.x), truncated(a.y * scale_y_ + origin_.y - offset_.y),
          truncated(b.x * scale_x_ + origin_.x - offset_.x + 0.999),
          truncated(b.y * scale_y_ + origin_.y - offset_.y + 0.999)};
}

// measure 0 counts units per inch; 1 multiplies by 25.4 and 2 by 254 to get units per inch.
// UnitsPerMeasure 600 at 300 dpi gives a scale of 0.5; 10 units per millimetre gives 254 per inch,
// a scale of about 2.36 at 600 dpi.
void pxl_zt_obj::set_scale() {
  // Units per inch from the measure: inches, millimetres or tenths of them.
  double per_inch_x = units_per_measure.x, per_inch_y = units_per_measure.y;
  if (measure == 1) per_inch_x *= 25.4, per_inch_y *= 25.4;
  if (measure == 2) per_inch_x *= 254, per_inch_y *= 254;
  // An unusable measure (the -32000 default, zero, negative or infinite) leaves the previous scale
  // in place.
  if (per_inch_x > 0 && per_inch_y > 0 && std::isfinite(per_inch_x) && std::isfinite(per_inch_y)) {
    scale_x_ = res_x_ / per_inch_x;
    scale_y_ = res_y_ / per_inch_y;
  }
}

// Reads the printable-area offset and resolution from the job's context when there is one, then
// rescales; BeginSession and every begin_page call it.
void pxl_zt_obj::begin_session() {
  if (job_.DC) {
    gdi::Point p;
    // The escape fills p with the offset when it answers with a positive value; otherwise the
    // offset is zero.
    offset_ = job_.Escape(job_.DC, 13, {}, &p) > 0 ? p : gdi::Point{};
    // At least 1 pixel per inch, so the scale never becomes zero or negative.
    res_x_ = std::max(1, job_.GetDeviceCaps(job_.DC, gdi::caps::logpixelsx));
    res_y_ = std::max(1, job_.GetDeviceCaps(job_.DC, gdi::caps::logpixelsy));
  }
  set_scale();
}

// Selects h into the context and takes it into the slot kept, deleting the handle the slot held
// unless it is h itself; a null h changes nothing, so the previous object stays selected.
void pxl_zt_obj::select_object(gdi::Handle h, gdi::Handle& kept) {
  if (!h) return;
  job_.SelectObject(job_.DC, h);
  // Deleted only after the new object took its place, so it is no longer selected when it goes.
  if (kept && kept != h) gdi::delete_object(kept);
  kept = h;
}

namespace {

// Sheets of the media-size enumeration, as printer paper codes.
int16_t paper_of_media(int64_t media) {
  // Indexed by the media-size number; numbers outside the table give -1, which take_page_setup
  // treats as no paper.
  static const int16_t papers[] = {1, 5, 9, 7, 17, 8, 20, 37, 28, 27, 12, 13, 34, 13, 43, 69, 11, 70, 88};
  return media >= 0 && media < int64_t(std::size(papers)) ? papers[media] : int16_t(-1);
}

// Works on its own copy: upper-cased and stripped of trailing blanks and NULs before the table is
// searched, so "a4  " finds A4; an unknown name gives -1.
int16_t paper_of_media_name(std::string name) {
  for (char& c : name) c = char(std::toupper(uint8_t(c)));
  while (!name.empty() && (name.back() == ' ' || name.back() == 0)) name.pop_back();
  static const std::pair<const char*, int16_t> names[] = {
      {"LETTER", 1}, {"LEGAL", 5}, {"A4", 9},      {"EXEC", 7},  {"EXECUTIVE", 7}, {"LEDGER", 17},
      {"A3", 8},     {"COM10", 20}, {"MONARCH", 37}, {"C5", 28},  {"DL", 27},      {"JB4", 12},
      {"B4", 12},    {"JB5", 13},  {"B5", 13},     {"A5", 11},   {"A6", 70},      {"JPOST", 43},
      {"JPOSTD", 69}};
  for (const auto& [n, paper] : names)
    if (name == n) return paper;
  return -1;
}

// Whether the open page is the device mode's sheet: its length within
// rounding, its width within what a fax line adds to a sheet.
bool page_is_sheet(job::zt_job& job) {
  // The comparison below treats these as tenths of a millimetre, the unit the device size is
  // converted to.
  auto [width, length] = job::SheetOf(job.DevMode->pub);
  // Landscape swaps the pair so width runs across the device's page.
  if (job.DevMode->pub.dmOrientation == spool::DMORIENT_LANDSCAPE) std::swap(width, length);
  const double dpi_x = job.GetDeviceCaps(job.DC, gdi::caps::logpixelsx),
               dpi_y = job.GetDeviceCaps(job.DC, gdi::caps::logpixelsy);
  // An unknown resolution counts as a match, so nothing is turned.
  if (dpi_x <= 0 || dpi_y <= 0) return true;
  const double across = job.GetDeviceCaps(job.DC, gdi::caps::physicalwidth) / dpi_x * 254,
               down = job.GetDeviceCaps(job.DC, gdi::caps::physicalheight) / dpi_y * 254;
  // For a sheet 2100 by 2970 the width may be off by 63 and the length by 29.7.
  return std::abs(across - width) <= 0.03 * width && std::abs(down - length) <= 0.01 * length;
}

}  // namespace

// Turns BeginPage's MediaSize, CustomMediaSize and Orientation into the job's pending page specs
// and applies them; without printer setup or a device mode nothing changes.
void pxl_zt_obj::take_page_setup() {
  if (!job_.GetPrinterSetup() || !job_.DevMode) return;
  int16_t paper = -1;
  // A MediaSize given as an array is a name; otherwise it is a number of the enumeration.
  if (GivenAsArray(attr::MediaSize)) paper = paper_of_media_name(GetString(attr::MediaSize));
  else if (Given(attr::MediaSize)) paper = paper_of_media(GetInteger(attr::MediaSize, -1));
  // A recognised paper wins; the custom size is read only when no paper matched.
  if (paper > 0) {
    job_.PendingPageSpecs.papers = {{paper}, true, 0};
  } else if (pxl_point size; GetPoint(attr::CustomMediaSize, size) && size.x > 0 && size.y > 0) {
    // Tenths of a millimetre, from inches, millimetres or tenths of them.
    const int64_t units = GetInteger(attr::CustomMediaSizeUnits, 0);
    // Units 0 give 254 per unit, 1 give 10 and 2 give 1: a custom size of 8.5 by 11 inches becomes
    // 2159 by 2794.
    const double per_unit = units == 1 ? 10 : units == 2 ? 1 : 254;
    // Kept between 1 and 32767 whatever size was given.
    job_.PendingPageSpecs.custom_width = int32_t(std::clamp(size.x * per_unit, 1.0, 32767.0));
    job_.PendingPageSpecs.custom_length = int32_t(std::clamp(size.y * per_unit, 1.0, 32767.0));
  }
  // Reverse portrait and reverse landscape take the sheet of their kind.
  if (Given(attr::Orientation)) job_.PageOrientation = (GetInteger(attr::Orientation, 0) & 1) ? 1 : 0;
  job_.ApplyPageSpecs();
  // An output that made its page from its own options (a TIFF's size and
  // density) before the sheet was known takes the sheet now, as it does
  // when a later page changes it.
  if (job_.OpenState == 1 && job_.DC && !page_is_sheet(job_)) job_.TurnSheet(job_.DevMode->pub.dmOrientation);
}

// Runs for BeginPage and, through page_ready, for any drawing operator outside a page; an open
// page is finished first. False when the job is done or the output cannot open, and good_ set
// false then stops ExecuteOperator from doing anything further.
bool pxl_zt_obj::begin_page() {
  // done_ is set once a page past the last one asked for could not be finished; no later page
  // opens.
  if (done_) return false;
  if (page_open_) end_page();
  // Reverse portrait (2) and reverse landscape (3) turn the page.
  bool turned = false;
  // A page opened by a drawing operator reads no media or orientation and keeps the output's
  // current setup.
  if (CurrentOperator() == op::BeginPage) {
    const int64_t orientation = GetInteger(attr::Orientation, 0);
    turned = orientation == 2 || orientation == 3;
    // The document opens first, on the output's own sheet and options (a
    // TIFF's density): the page's media then resets it, as for every later
    // page, so that every output makes the page the stream's size.
    if (job_.OpenState == 0 && !job_.OpenPrinter()) {
      job::ReportPrinterError(job_.LastError);
      good_ = false;
      return false;
    }
    take_page_setup();
  }
  // Failing here also stops the job, since good_ blocks every later operator.
  if (!job_.EnsureOpen()) {
    good_ = false;
    return false;
  }
  // Only set: a page that is not turned leaves PageTurned as it was.
  if (turned) job_.PageTurned = true;
  page_open_ = true;
  path_open_ = false;
  font_selected_ = false;
  // Each page starts unclipped, at the page's corner, unturned, with a
  // solid line and no saved states; brush and pen colours carry over.
  clip_.reset();
  states_.clear();
  states_dropped_ = 0;
  angle_ = 0;
  origin_ = {};
  line_ = {};
  path_figures_.clear();
  path_points_ = 0;
  // Runs after the origin is cleared, so the new page's resolution and offset give the scale.
  begin_session();  // the page's context gives resolution and offset
  // Text is painted in the brush colour, or black when the brush is null.
  job_.SetTextColor(job_.DC, null_brush_ ? gdi::black : brush_color_);
  job_.SetBkMode(job_.DC, gdi::bk_mode::transparent);
  job_.SetTextAlign(job_.DC, gdi::text_align::baseline);
  // Fill mode 0 (nonzero winding) maps to GDI's WINDING (2) and 1 (even-odd) to ALTERNATE (1);
  // other values are clamped to one of these first.
  job_.SetPolyFillMode(job_.DC, int(2 - std::clamp<int64_t>(fill_mode, 0, 1)));
  // The brush and pen of the stream carry over to the new page's context.
  select_brush();
  select_pen();
  // Sets the context's clip from clip_, which was reset above to the whole page.
  apply_clip();
  return true;
}

// Drawing operators call this first, so a drawing before any BeginPage opens a page.
bool pxl_zt_obj::page_ready() { return page_open_ || begin_page(); }

// Abandons an unfinished path, drops page patterns and finishes the page; with no page open it
// does nothing.
void pxl_zt_obj::end_page() {
  if (!page_open_) return;
  if (path_open_) job_.AbortPath(job_.DC);
  path_open_ = false;
  page_open_ = false;
  font_selected_ = false;
  // Temporary and page patterns end with their page.
  for (auto it = patterns_.begin(); it != patterns_.end();) {
    if (it->second.page_pattern) {
      // pattern_bytes_ drops with each pattern removed, so the store's limit counts only the
      // patterns kept.
      pattern_bytes_ -= it->second.rows.size();
      it = patterns_.erase(it);
    } else {
      ++it;
    }
  }
  // A page that cannot be finished past LastPage marks the job done, and later operators are
  // skipped; any other failure reports error 9.
  if (!job_.FinishPage(false)) {
    if (job_.PageNumber > job_.LastPage)
      done_ = true;
    else
      Error(9);
  }
}

// A pattern brush when one is chosen and still stored; otherwise the null stock brush or a solid
// brush of brush_color_. Before a page opens nothing is selected, and begin_page selects it then.
void pxl_zt_obj::select_brush() {
  if (!page_open_) return;
  gdi::Handle h{};
  // pattern_brush gives null when the id is no longer stored (a page pattern removed at end_page,
  // for one), and the solid colour is used instead.
  if (!null_brush_ && brush_pattern_ >= 0) h = pattern_brush(brush_pattern_, brush_pattern_size_);
  if (!h)
    h = null_brush_ ? gdi::get_stock_object(gdi::StockObject::null_brush) : gdi::create_solid_brush(brush_color_);
  select_object(h, brush_);
}

// The pen width is in user units, scaled by the x scale only, with 1 unit when none was set: width
// 2 at a scale of 2.5 gives 5 pixels, and anything smaller than a pixel gives 1.
void pxl_zt_obj::select_pen() {
  if (!page_open_) return;
  gdi::Handle h;
  if (null_pen_) {
    h = gdi::get_stock_object(gdi::StockObject::null_pen);
  } else {
    // Geometric, with the line style's ends and joins; dashes are cut from
    // the path when it is stroked.
    const double units = pen_width == -32000 ? 1 : std::fabs(pen_width);
    const uint32_t width = uint32_t(std::clamp(nearest(units * scale_x_), 1, 65535));
    // Cap style 3 gets a flat end here; paint_path hands the figures to triangle_caps for it.
    static constexpr uint32_t caps[] = {gdi::pen_style::endcap_flat, gdi::pen_style::endcap_round,
                                        gdi::pen_style::endcap_square, gdi::pen_style::endcap_flat};
    // Join styles 2 and 3 both give a bevel.
    static constexpr uint32_t joins[] = {gdi::pen_style::join_miter, gdi::pen_style::join_round,
                                         gdi::pen_style::join_bevel, gdi::pen_style::join_bevel};
    h = gdi::ext_create_pen(gdi::pen_style::geometric | gdi::pen_style::solid | caps[line_.cap & 3] |
                                joins[line_.join & 3],
                            width, pen_color_, {});
    // The context's miter limit is set again with each new pen.
    job_.SetMiterLimit(job_.DC, float(line_.miter), nullptr);
  }
  select_object(h, pen_);
}

// Opens a GDI path and starts its first sub-path at the cursor; an open path is abandoned first
// and its mirrored figures cleared.
void pxl_zt_obj::new_path() {
  if (!page_ready()) return;
  if (path_open_) job_.AbortPath(job_.DC);
  job_.BeginPath(job_.DC);
  path_open_ = true;
  path_figures_.clear();
  path_points_ = 0;
  // CloseSubPath moves the cursor back to this point.
  subpath_start_ = cursor;
  path_move(DeviceExact(cursor));
}

// Drawing that is not part of a path (text, scan lines, plain rectangles) calls this first, so a
// pending path does not take it in.
void pxl_zt_obj::abort_path() {
  if (path_open_) job_.AbortPath(job_.DC);
  path_open_ = false;
}

// Fills with the brush and strokes with the pen; a dashed line fills the GDI path, then strokes
// the dashes cut from the mirrored figures.
void pxl_zt_obj::paint_path() {
  if (!page_open_ || !path_open_) return;
  job_.EndPath(job_.DC);
  path_open_ = false;
  // With both null the path is ended and nothing is painted.
  if (null_brush_ && null_pen_) return;
  if (!null_pen_ && !line_.dash.empty()) {
    // A null brush discards the GDI path; the dashes come from path_figures_, not from the
    // context.
    if (null_brush_)
      job_.AbortPath(job_.DC);
    else
      job_.FillPath(job_.DC);
    std::vector<pxl_figure> dashes;
    // The dash pieces are collected only for cap style 3, the triangle ends.
    dashed_stroke(line_.cap == 3 ? &dashes : nullptr);
    triangle_caps(dashes);
    return;
  }
  if (null_brush_)
    job_.StrokePath(job_.DC);
  else if (null_pen_)
    job_.FillPath(job_.DC);
  else
    job_.StrokeAndFillPath(job_.DC);
  // Undashed, triangle_caps receives the path's whole figures.
  triangle_caps(path_figures_);
}

// ---- stored streams ----

void pxl_zt_obj::begin_stream() {
  // A new BeginStream drops any stream still being read.
  stream_open_ = true;
  stream_name_ = GetString(attr::StreamName);
  stream_buffer_.clear();
}

// Appends one ReadStream's data; passing kMaxPxlData abandons the whole stream, so its EndStream
// keeps nothing.
void pxl_zt_obj::read_stream() {
  if (!stream_open_) return;
  if (stream_buffer_.size() + EmbeddedData().size() > kMaxPxlData) {
    job::JobDebugLog(job_, "PXL stream too large: not kept");
    stream_open_ = false;
    stream_buffer_.clear();
    return;
  }
  stream_buffer_ += EmbeddedData();
}

// The collected bytes become a shared, unchangeable string, stored under the stream's name when
// the store has room for it.
void pxl_zt_obj::end_stream() {
  if (!stream_open_) return;
  stream_open_ = false;
  auto data = std::make_shared<const std::string>(std::move(stream_buffer_));
  // The moved-from buffer is cleared so the next stream starts empty.
  stream_buffer_.clear();
  // A stream of a name already kept takes its place.
  const auto old = streams_.find(stream_name_);
  const uint64_t freed = old != streams_.end() ? old->second->size() : 0;
  // A new name needs a free slot and replacing one does not; the byte check subtracts the size of
  // the stream being replaced.
  if ((old == streams_.end() && streams_.size() >= kMaxStreams) ||
      stream_bytes_ - freed + data->size() > kMaxStreamBytes) {
    job::JobDebugLog(job_, "PXL streams fill their store: stream not kept");
    return;
  }
  stream_bytes_ = stream_bytes_ - freed + data->size();
  streams_[stream_name_] = std::move(data);
}

// Plays the stored bytes through PlayNested, within its nesting depth and play budget; an unknown
// name is only logged.
void pxl_zt_obj::exec_stream() {
  const auto it = streams_.find(GetString(attr::StreamName));
  if (it == streams_.end()) {
    job::JobDebugLog(job_, "PXL ExecStream of a stream not defined");
    return;
  }
  // Held here, so that the stream may remove itself while it plays.
  const std::shared_ptr<const std::string> data = it->second;
  if (!PlayNested(*data))
    job::JobDebugLog(job_, "PXL stream not played: nested too deep or too much played");
}

// ---- scan lines ----

// Each scan line: its start as signed 16-bit x and y offsets from the
// cursor (the cursor moves there), a 16-bit count of x pairs and their type
// (0 ubyte, 1 uint16); each pair skips, then fills, that many units of the
// line, one unit high, with the brush.  Equal spans on following lines are
// filled as one rectangle.
void pxl_zt_obj::scan_lines() {
  // Open spans are keyed by their x extent and hold the row they started on. A span that comes
  // back with the same extent on the very next row extends; any other span closes and becomes a
  // rectangle in done. Spans from 10 to 20 on rows 5, 6 and 7 become one rectangle from row 5 to
  // row 8.
  if (!page_ready()) return;
  abort_path();
  const std::string& d = EmbeddedData();
  // Reads two bytes little-endian; every caller has checked that they fit.
  const auto le16 = [&](size_t at) { return uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8; };
  struct run {
    double x0, x1, y0, y1;
  };
  std::vector<run> done;
  // next gathers the spans of the line being read; open holds those of the line before.
  std::map<std::pair<double, double>, double> open, next;  // spans of the last line, by their start row
  double last_y = 0;
  const auto close_all = [&](std::map<std::pair<double, double>, double>& spans, double y1) {
    for (const auto& [xs, y0] : spans) done.push_back({xs.first, xs.second, y0, y1});
    spans.clear();
  };
  // One line when NumberOfScanLines is not given; at most 65535.
  const int64_t lines = std::clamp<int64_t>(GetInteger(attr::NumberOfScanLines, 1), 0, 65535);
  size_t at = 0;
  // Each line needs its 7 header bytes; short data ends the reading.
  for (int64_t l = 0; l < lines && at + 7 <= d.size(); ++l) {
    // The y offset comes first in the data, then the x offset.
    const double dy = int16_t(le16(at)), dx = int16_t(le16(at + 2));
    const uint32_t pairs = le16(at + 4);
    // Type byte 1 gives 2-byte values; any other gives 1-byte values.
    const size_t size = uint8_t(d[at + 6]) == 1 ? 2 : 1;
    at += 7;
    // The offsets add to the cursor line after line, so the cursor ends at the last line's start.
    cursor = {cursor.x + dx, cursor.y + dy};
    const double y = cursor.y;
    // A line that is not directly below the previous one closes every open span.
    if (!open.empty() && y != last_y + 1) close_all(open, last_y + 1);
    double x = cursor.x;
    for (uint32_t p = 0; p < pairs && at + 2 * size <= d.size(); ++p, at += 2 * size) {
      const double skip = size == 2 ? le16(at) : uint8_t(d[at]);
      const double fill = size == 2 ? le16(at + 2) : uint8_t(d[at + 1]);
      x += skip;
      if (fill > 0) {
        const auto key = std::make_pair(x, x + fill);
        const auto it = open.find(key);
        // A matched span keeps the row it started on; a new one starts on this line.
        next[key] = it != open.end() ? it->second : y;
        if (it != open.end()) open.erase(it);
      }
      x += fill;
    }
    // Spans of the previous line that this line did not continue end below that line.
    close_all(open, last_y + 1);
    open = std::move(next);
    next.clear();
    last_y = y;
  }
  close_all(open, last_y + 1);
  // A null brush paints nothing, though the cursor has already moved.
  if (null_brush_ || done.empty()) return;
  // Lines that meet may round onto the same row: filled by winding.
  job_.SetPolyFillMode(job_.DC, 2);
  job_.BeginPath(job_.DC);
  for (const run& r : done) {
    const gdi::Point a = DevicePoint({r.x0, r.y0});
    job_.MoveToEx(job_.DC, a.x, a.y, nullptr);
    job_.PolylineTo(job_.DC, std::vector<gdi::Point>{DevicePoint({r.x1, r.y0}), DevicePoint({r.x1, r.y1}),
                                                      DevicePoint({r.x0, r.y1})});
    job_.CloseFigure(job_.DC);
  }
  job_.EndPath(job_.DC);
  // The pen in use is put back after the fill.
  const gdi::Handle pen = job_.SelectObject(job_.DC, gdi::get_stock_object(gdi::StockObject::null_pen));
  job_.FillPath(job_.DC);
  if (pen) job_.SelectObject(job_.DC, pen);
  job_.SetPolyFillMode(job_.DC, int(2 - std::clamp<int64_t>(fill_mode, 0, 1)));
}

// Points come from the embedded data when NumberOfPoints is given, else from a single EndPoint.
// Relative points add up from the cursor: from (100, 100), offsets (10, 0) and (0, 10) reach (110,
// 100) and (110, 110), and the cursor stays at the last point.
void pxl_zt_obj::line_path(bool relative) {
  if (!page_ready()) return;
  // A line segment with no path open starts one at the cursor.
  if (!path_open_) new_path();
  std::vector<pxl_point> points;
  pxl_point end;
  if (Given(attr::NumberOfPoints)) {
    // At most 2^24 points; short data gives fewer numbers, and only whole pairs become points.
    const int64_t n = std::clamp<int64_t>(GetInteger(attr::NumberOfPoints, 0), 0, 1 << 24);
    // PointType picks the number kind; 3 (sint16) when not given.
    const auto values = GetEmbeddedArray(size_t(n) * 2, int(std::clamp<int64_t>(GetInteger(attr::PointType, 3), 0, 3)));
    for (size_t i = 0; i + 1 < values.size(); i += 2) points.push_back({double(values[i]), double(values[i + 1])});
  } else if (GetPoint(attr::EndPoint, end)) {
    points.push_back(end);
  }
  std::vector<gdi::PointD> device;
  device.reserve(points.size());
  for (const auto& p : points) {
    cursor = relative ? pxl_point{cursor.x + p.x, cursor.y + p.y} : p;
    device.push_back(DeviceExact(cursor));
  }
  path_lines(device);
}

// Curves come either from ControlPoint1, ControlPoint2 and EndPoint attributes or from
// NumberOfPoints points in the embedded data, three points to a curve; the cursor ends on the last
// curve's end point.
void pxl_zt_obj::bezier_path(bool relative) {
  if (!page_ready()) return;
  if (!path_open_) new_path();
  std::vector<pxl_point> points;
  pxl_point c1, c2, end;
  if (GetPoint(attr::ControlPoint1, c1)) {
    // One curve given by attributes: all three points from its start.
    if (!GetPoint(attr::ControlPoint2, c2) || !GetPoint(attr::EndPoint, end)) return;
    const pxl_point start = cursor;
    for (pxl_point p : {c1, c2, end})
      points.push_back(relative ? pxl_point{start.x + p.x, start.y + p.y} : p);
    // The attribute points were made absolute above, so the loop below must not add them again.
    relative = false;
  } else {
    const int64_t n = std::clamp<int64_t>(GetInteger(attr::NumberOfPoints, 0), 0, 1 << 24);
    const auto values = GetEmbeddedArray(size_t(n) * 2, int(std::clamp<int64_t>(GetInteger(attr::PointType, 3), 0, 3)));
    for (size_t i = 0; i + 1 < values.size(); i += 2) points.push_back({double(values[i]), double(values[i + 1])});
  }
  // An incomplete last curve is dropped: 7 points give 2 curves.
  points.resize(points.size() / 3 * 3);
  std::vector<gdi::PointD> device;
  for (size_t i = 0; i < points.size(); i += 3) {
    // Relative curves: all three points are offsets from the curve's start.
    const pxl_point start = cursor;
    for (size_t k = i; k < i + 3; ++k) {
      const pxl_point p = relative ? pxl_point{start.x + points[k].x, start.y + points[k].y} : points[k];
      device.push_back(DeviceExact(p));
      cursor = p;
    }
  }
  path_beziers(device);
}

// ---- text ----

void pxl_zt_obj::text_spacing(size_t count, const std::function<double(size_t)>& own, std::vector<int32_t>& dx,
                              double& sum_x, double& sum_y) {
  // Builds one advance in device pixels for each character from XSpacingData and YSpacingData,
  // along with the total move in user units that callers add to the cursor. With neither array
  // both dx and the sums stay empty and zero, and callers draw with the font's own spacing.
  const auto xs = GetIntegerArray(attr::XSpacingData), ys = GetIntegerArray(attr::YSpacingData);
  sum_x = sum_y = 0;
  dx.clear();
  if (xs.empty() && ys.empty()) return;
  for (size_t k = 0; k < count; ++k) {
    const bool has = k < xs.size() || k < ys.size();
    double ux = k < xs.size() ? double(xs[k]) : 0, uy = k < ys.size() ? double(ys[k]) : 0;
    // A character past both arrays keeps the advance of its own glyph.
    if (!has) ux = scale_x_ != 0 ? own(k) / scale_x_ : 0;
    // The advance along the baseline is the length of the move: 30 across and 40 down at scale 1
    // give 50.
    dx.push_back(nearest(std::hypot(ux * scale_x_, uy * scale_y_)));
    sum_x += ux;
    sum_y += uy;
  }
}

// A negative height asks GDI for that character height: a size of 40 user units at a y scale of
// 0.5 gives -20, and at least 1 pixel whatever the size.
gdi::Handle pxl_zt_obj::make_font(const std::string& face, bool bold, bool italic) {
  gdi::LogFont lf;
  const double size = char_size == -32000 ? 0 : char_size;
  lf.height = -std::max(1, nearest(size * scale_y_));
  lf.width = 0;
  // A turned page turns the text with it (both counter-clockwise, as the
  // escapement runs).
  lf.escapement = lf.orientation = nearest(std::remainder(char_angle + angle_, 360) * 10);
  lf.weight = bold ? 700 : 400;
  lf.italic = italic ? 1 : 0;
  lf.face_name = face;
  return job_.CreateFontIndirect(lf);
}

// Tries a downloaded bitmap font, then a downloaded TrueType font that builds, and otherwise a
// resident font chosen by name; codes are clamped to 0..0xFFFFFFFF.
void pxl_zt_obj::text() {
  if (!page_ready()) return;
  // The character codes whole: a uint16 or uint32 array reaches codes past
  // 255 of a downloaded font.
  std::vector<uint32_t> codes;
  for (const int64_t c : GetIntegerArray(attr::TextData))
    codes.push_back(uint32_t(std::clamp<int64_t>(c, 0, 0xFFFFFFFF)));
  // Abandons an open path so the text is not drawn into it.
  abort_path();
  if (codes.empty()) return;
  std::vector<int32_t> dx;
  double sum_x = 0, sum_y = 0;
  pxl_soft_font* soft = find_font(font_name);
  if (soft && soft->bitmap) {
    bitmap_font_text(*soft, codes);
    return;
  }
  if (soft && soft->truetype && !soft->failed && soft_font_text(*soft, codes)) return;
  // The resident font is reused until SetFont, SetCharAngle, SetCharScale, SetPageRotation,
  // RemoveFont or downloaded-font text clears font_selected_.
  if (!font_selected_) {
    // The face from the 16-character font name, with its weight and slant.
    std::string face = font_name;
    bool bold = false, italic = false;
    // "Arial       BdIt" (12 characters of name, then the suffix) becomes Arial, bold and italic.
    if (face.size() >= 16 && face.compare(12, 4, "BdIt") == 0) {
      bold = italic = true;
      face.resize(12);
    } else if (face.size() >= 16 && face.compare(14, 2, "Bd") == 0) {
      bold = true;
      face.resize(14);
    } else if (face.size() >= 16 && face.compare(14, 2, "It") == 0) {
      italic = true;
      face.resize(14);
    }
    while (!face.empty() && face.back() == ' ') face.pop_back();
    if (face == "Courier") face = "Courier New";
    else if (face == "TimesNewRmn") face = "Times New Roman";
    // A face name of at most 31 characters, the room LOGFONT leaves beside its terminating NUL.
    if (face.size() > 31) face.resize(31);
    gdi::Handle font = make_font(face, bold, italic);
    // No font: nothing is drawn and the cursor does not move.
    if (!font) return;
    select_object(font, font_);
    font_selected_ = true;
  }
  // A resident font is reached through its 8-bit symbol set.
  std::string bytes;
  // Codes past 255 keep only their low byte: 0x141 is drawn as 0x41.
  for (const uint32_t c : codes) bytes.push_back(char(c & 0xFF));
  text_spacing(
      bytes.size(),
      [&](size_t k) {
        gdi::Size size;
        // Each character's own advance is the extent of that one character in the selected font.
        return job_.GetTextExtentPoint32A(job_.DC, std::string_view(bytes).substr(k, 1), size) ? double(size.cx) : 0.0;
      },
      dx, sum_x, sum_y);
  const gdi::Point at = DevicePoint(cursor);
  // With no spacing arrays the text goes out as it is, and the cursor stays where it was.
  if (dx.empty()) {
    job_.TextOutA(job_.DC, at.x, at.y, bytes);
    return;
  }
  job_.ExtTextOutA(job_.DC, at.x, at.y, 0, nullptr, bytes, dx);
  cursor = {cursor.x + sum_x, cursor.y + sum_y};
}

// The TrueType file is built again under a fresh face name whenever characters or the header
// changed, or none was built yet. A failed build marks the font failed, so text goes to a resident
// font from then on.
bool pxl_zt_obj::soft_font_text(pxl_soft_font& font, const std::vector<uint32_t>& codes) {
  if (font.changed || font.face.empty()) {
    font.face = softfont::NewSoftFontFaceName();
    std::string file;
    // Without an hmtx table, the advances read from class 1 and 2 characters go to the builder
    // instead.
    const bool has_hmtx = !softfont::FindFontTable(font.font.gt, "hmtx").empty();
    font.changed = false;
    if (softfont::BuildTrueTypeFont(font.font, font.face, file, has_hmtx ? nullptr : &font.metrics) <= 0) {
      font.failed = true;
      job::JobDebugLog(job_, "PXL downloaded font could not be built");
      return false;
    }
  }
  gdi::Handle made = make_font(font.face, false, false);
  if (!made) return false;
  // The font stays selected until the next text chooses its own.
  select_object(made, font_);
  // Cleared so that the next resident-font text makes its own font again.
  font_selected_ = false;
  // Drawn by glyph index: each code is a character code of the font (an
  // unknown one draws glyph 0).
  std::u16string glyphs;
  for (const uint32_t c : codes) {
    char16_t id = 0;
    // A shared code gives the glyph first; a glyph that holds the code itself wins over it.
    if (auto shared = font.shared_codes.find(c); shared != font.shared_codes.end()) id = char16_t(shared->second);
    for (const auto& g : font.font.glyphs)
      if (g.code == c) {
        id = char16_t(g.id);
        break;
      }
    glyphs.push_back(id);
  }
  // A glyph's own advance: its metrics in the font's design units, to the
  // character size.
  const std::string_view head = softfont::FindFontTable(font.font.gt, "head");
  // unitsPerEm from the head table at offset 18; else the header's scale factor; else 2048.
  const double em = head.size() >= 20 && be16(head, 18) > 0 ? double(be16(head, 18))
                    : font.font.header.scale_factor > 0   ? double(font.font.header.scale_factor)
                                                          : 2048.0;
  // An advance of 1024 with an em of 2048, a size of 40 user units and a y scale of 0.5 gives 10
  // pixels.
  const double size = (char_size == -32000 ? 0 : char_size) * scale_y_;
  std::vector<int32_t> dx;
  double sum_x = 0, sum_y = 0;
  text_spacing(
      codes.size(),
      [&](size_t k) {
        const uint16_t id = glyphs[k];
        return id < font.metrics.size() ? font.metrics[id].advance * size / em : 0.0;
      },
      dx, sum_x, sum_y);
  const gdi::Point at = DevicePoint(cursor);
  // Without spacing arrays dx is empty and the sums are 0, so the cursor does not move.
  job_.ExtTextOutW(job_.DC, at.x, at.y, gdi::eto::glyph_index, nullptr, glyphs, dx);
  cursor = {cursor.x + sum_x, cursor.y + sum_y};
  return true;
}

// Each character is drawn as a 1-bit DIB stretched over its cell; px and py are device pixels per
// font dot, 2 for a 300-dot font on a 600 dpi device.
void pxl_zt_obj::bitmap_font_text(const pxl_soft_font& font, const std::vector<uint32_t>& codes) {
  // The font's dots to device pixels; the characters are drawn where the
  // cursor is, each moved on by its spacing entry, else by its own width.
  const double px = double(res_x_) / font.dots_x, py = double(res_y_) / font.dots_y;
  const auto xs = GetIntegerArray(attr::XSpacingData), ys = GetIntegerArray(attr::YSpacingData);
  const int quarters = clockwise_quarters();
  if (std::fabs(angle_ - std::round(angle_ / 90) * 90) > 1e-6)
    job::JobDebugLog(job_, "PXL bitmap characters drawn at the nearest quarter turn");
  // Rounded so quarter turns use exact 0, 1 and -1.
  const double a = quarters * std::numbers::pi / 2, c = std::round(std::cos(a)), s = std::round(std::sin(a));
  const gdi::ColorRef color = null_brush_ ? gdi::black : brush_color_;
  // The ink colour as 0x00RRGGBB, whose little-endian bytes are a DIB colour entry's blue, green
  // and red.
  const uint32_t ink = uint32_t(gdi::red_of(color)) << 16 | uint32_t(gdi::green_of(color)) << 8 | gdi::blue_of(color);
  for (size_t k = 0; k < codes.size(); ++k) {
    const auto it = font.chars.find(codes[k]);
    double ux = k < xs.size() ? double(xs[k]) : 0, uy = k < ys.size() ? double(ys[k]) : 0;
    if (it != font.chars.end()) {
      const pxl_bitmap_char& ch = it->second;
      // With no spacing entry the advance is the left offset plus the width, in font dots turned
      // into user units.
      if (k >= xs.size() && k >= ys.size() && scale_x_ != 0) ux = (ch.left + double(ch.width)) * px / scale_x_;
      if (ch.width > 0 && ch.height > 0) {
        // The cell from the reference point in device pixels, turned with
        // the page.
        const gdi::PointD at = DeviceExact(cursor);
        // top is measured up from the baseline, so it is negated for device y, which runs down.
        const double x0 = ch.left * px, y0 = -ch.top * py, x1 = x0 + ch.width * px, y1 = y0 + ch.height * py;
        // The box around the four corners, each turned by the same quarter turns as the pixels.
        double left = 1e18, top = 1e18, right = -1e18, bottom = -1e18;
        for (double cx : {x0, x1})
          for (double cy : {y0, y1}) {
            const double tx = cx * c - cy * s, ty = cx * s + cy * c;
            left = std::min(left, tx), right = std::max(right, tx);
            top = std::min(top, ty), bottom = std::max(bottom, ty);
          }
        const pxl_bitmap_char t = turned_char(ch, quarters);
        // DIB rows are padded to 4 bytes: a width of 10 takes 2 bytes, stored in 4.
        const size_t row = (t.width + 7) / 8, stride = (row + 3) & ~size_t(3);
        std::string dib;
        // A 40-byte header; the negative height makes the rows run top down.
        put_le(dib, 40, 4);
        put_le(dib, t.width, 4);
        put_le(dib, uint32_t(-int32_t(t.height)), 4);
        // One plane, 1 bit per pixel, no compression.
        put_le(dib, 1, 2);
        put_le(dib, 1, 2);
        put_le(dib, 0, 4);
        put_le(dib, uint32_t(stride * t.height), 4);
        put_le(dib, 2834, 4);
        put_le(dib, 2834, 4);
        // Two colour entries: index 0 for clear bits, 1 for ink.
        put_le(dib, 2, 4);
        put_le(dib, 0, 4);
        // White leaves the page as it is; the ink bits take the colour.
        put_le(dib, 0xFFFFFF, 4);
        put_le(dib, ink, 4);
        for (uint32_t y = 0; y < t.height; ++y) {
          dib.append(t.rows, y * row, row);
          dib.append(stride - row, '\0');
        }
        // The destination box is at least 1 pixel each way.
        const int32_t dx0 = nearest(at.x + left), dy0 = nearest(at.y + top);
        const int32_t dw = std::max(1, nearest(at.x + right) - dx0), dh = std::max(1, nearest(at.y + bottom) - dy0);
        job_.StretchDIBits(job_.DC, dx0, dy0, dw, dh, 0, 0, int32_t(t.width), int32_t(t.height),
                           std::span(reinterpret_cast<const uint8_t*>(dib.data()), dib.size()), kSrcAnd);
      }
    }
    // The cursor moves for unknown codes too, by their spacing entries, or not at all when there
    // are none.
    cursor = {cursor.x + ux, cursor.y + uy};
  }
}

// Trailing bytes up to and including the blank are dropped before comparing, controls with them.
pxl_soft_font* pxl_zt_obj::find_font(const std::string& name) {
  // Names compare without their trailing blanks, which SetFont drops.
  const auto trimmed = [](std::string_view s) {
    while (!s.empty() && uint8_t(s.back()) <= ' ') s.remove_suffix(1);
    return s;
  };
  for (auto& f : soft_fonts_)
    if (trimmed(f.name) == trimmed(name)) return &f;  // the earliest of a name
  return nullptr;
}

// Byte 4 of the header gives the format: 1 TrueType, 254 bitmap. Segments follow from byte 8. A
// header under 8 bytes, or one past the font limit, is dropped.
void pxl_zt_obj::font_header_end() {
  const std::string header = std::move(header_buffer_);
  header_buffer_.clear();
  if (header.size() < 8 || soft_fonts_.size() >= kMaxSoftFonts) return;
  pxl_soft_font f;
  f.name = header_font_;
  f.truetype = uint8_t(header[4]) == 1;
  f.bitmap = uint8_t(header[4]) == 254;
  if (f.bitmap) {
    // The "BR" segment gives the dots per inch of the characters (300
    // without it): a 2-byte id and a 4-byte length, big-endian.
    for (size_t at = 8; at + 6 <= header.size();) {
      const uint32_t id = be16(header, at), length = be32(header, at + 2);
      // An id of 0xFFFF ends the segments, as does a length that runs past the header.
      if (id == 0xFFFF || length > header.size() - at - 6) break;
      if (id == 0x4252 && length >= 4 && be16(header, at + 6) > 0 && be16(header, at + 8) > 0) {
        f.dots_x = int32_t(be16(header, at + 6));
        f.dots_y = int32_t(be16(header, at + 8));
      }
      // Steps over the id, the length and the segment's data.
      at += 6 + length;
    }
  }
  softfont::soft_font_header& h = f.font.header;
  // The header's name keeps at most 15 characters.
  h.font_name = header_font_.substr(0, 15);
  h.text_width = 821;
  h.cap_height = 1356;
  softfont::ReadFontSegments(std::string_view(header).substr(8), true, f.font);
  soft_fonts_.push_back(std::move(f));
}

// Characters go to the font named by font_name; an unknown name reports error 51.
void pxl_zt_obj::read_char() {
  pxl_soft_font* f = find_font(font_name);
  if (!f) {
    Error(51);
    return;
  }
  const std::string& data = EmbeddedData();
  // Data of under 2 bytes is ignored without an error.
  if (data.size() < 2) return;
  if (data[0] == 0) {
    // A bitmap character: class, left and top offsets, width and height
    // (big-endian), then the rows, each padded to a byte.
    if (!f->bitmap || data[1] != 0 || data.size() < 10) {
      Error(52);
      return;
    }
    pxl_bitmap_char c;
    c.left = int16_t(be16(data, 2));
    c.top = int16_t(be16(data, 4));
    c.width = be16(data, 6);
    c.height = be16(data, 8);
    // A width of 10 and a height of 12 need 2 × 12 = 24 bytes.
    const size_t need = size_t(c.width + 7) / 8 * c.height;
    // The bytes must be there, and the font's total of bitmap bytes must stay within
    // kMaxBitmapFontBytes.
    if (data.size() - 10 < need || f->char_bytes + need > kMaxBitmapFontBytes) {
      Error(52);
      return;
    }
    c.rows = data.substr(10, need);
    const int64_t code = GetInteger(attr::CharCode, -1);
    // A character without a usable code (the default -1, for one) is not stored.
    if (code < 0 || code > 0xFFFF) return;
    auto& slot = f->chars[uint32_t(code)];
    // Replacing a code's character takes its old bytes off the total; a new slot has none.
    f->char_bytes = f->char_bytes - slot.rows.size() + need;
    slot = std::move(c);
    return;
  }
  if (data[0] != 1) {
    Error(52);
    return;
  }
  // TrueType glyph: class and the size of what follows it, then by class
  // 0 the glyph id, 1 the left side bearing, advance width and glyph id,
  // 2 these and the top side bearing before the id (big-endian); then the
  // outline.
  const uint8_t char_class = uint8_t(data[1]);
  if (char_class > 2) {
    Error(52);
    return;
  }
  // Four bytes (format, class, size) and then the class's fields: 2 for class 0, 6 for class 1, 8
  // for class 2.
  const size_t fixed = char_class == 0 ? 6 : char_class == 1 ? 10 : 12;
  if (data.size() < fixed) return;
  const uint32_t size = be16(data, 2);
  // The glyph id is the last two bytes of the fixed part.
  const uint16_t id = uint16_t(be16(data, fixed - 2));
  // The size counts the bytes after the first 4: class 1 with a size of 106 gives 100 outline
  // bytes from offset 10, cut to what the data holds.
  const size_t length = size >= fixed - 4 ? std::min<size_t>(size - (fixed - 4), data.size() - fixed) : 0;
  const int64_t char_code = GetInteger(attr::CharCode, 0xFFFF);
  // A missing or out-of-range code becomes 0xFFFF, meaning no code.
  const uint32_t code = char_code < 0 || char_code >= 0xFFFF ? 0xFFFF : uint32_t(char_code);
  // A code names one glyph, but a glyph may be reached by several codes (a
  // driver sends a shared outline once for each of its characters): the
  // glyph's record keeps its first code and the later ones are noted apart.
  if (code != 0xFFFF) f->shared_codes.erase(code);
  softfont::soft_glyph* same = nullptr;
  for (auto& g : f->font.glyphs) {
    if (g.id == id) same = &g;
    else if (code != 0xFFFF && g.code == code) g.code = 0xFFFF;
  }
  if (same) {
    // A glyph with no code takes this one; one with a different code keeps its own and the new
    // code is noted as shared.
    if (same->code == 0xFFFF) same->code = code;
    else if (code != 0xFFFF && same->code != code) f->shared_codes[code] = id;
    same->data = data.substr(fixed, length);
  } else {
    f->font.glyphs.push_back({id, code, data.substr(fixed, length)});
  }
  if (char_class > 0) {
    if (f->metrics.size() <= id) f->metrics.resize(size_t(id) + 1);
    // Advance width from bytes 6 and 7, left side bearing from bytes 4 and 5.
    f->metrics[id] = {uint16_t(be16(data, 6)), int16_t(be16(data, 4))};
  }
  // Marks the font so soft_font_text builds it again before the next text.
  f->changed = true;
}

// ---- images ----

bool pxl_zt_obj::begin_image() {
  // Also used by BeginRastPattern; clearing image_ drops any image still unfinished.
  image_ = image_state{};
  const int64_t mapping = GetInteger(attr::ColorMapping, 0);
  const int64_t depth = GetInteger(attr::ColorDepth, 2);
  const int64_t width = GetInteger(attr::SourceWidth, 0), height = GetInteger(attr::SourceHeight, 0);
  // A missing width or height reads as 0 and begins nothing.
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535) return false;
  image_.indexed = mapping == 1;
  // Direct colour in colour space 2 has 3 components a pixel; indexed images and other spaces have
  // 1.
  image_.components = color_space == 2 && !image_.indexed ? 3 : 1;
  // Depth 0 gives 1 bit, 1 gives 4 and 2 gives 8; three components need 8 bits each.
  const int bits = depth == 0 ? 1 : depth == 1 ? 4 : depth == 2 ? 8 : 0;
  if (bits == 0 || (image_.components == 3 && bits != 8)) {
    Error(31);
    return false;
  }
  image_.bits = bits * image_.components;
  image_.width = uint32_t(width);
  image_.height = uint32_t(height);
  // Rows padded to 4 bytes: a width of 100 at 4 bits takes 50 bytes, stored in 52.
  image_.stride = ((size_t(width) * size_t(image_.bits) + 7) / 8 + 3) & ~size_t(3);
  if (uint64_t(image_.stride) * uint64_t(height) > kMaxImageBytes) {
    Error(34);
    job::JobDebugLog(job_, "PXL image too large: " + std::to_string(width) + " x " + std::to_string(height));
    return false;
  }
  // Without DestinationSize the image covers its own pixel count in user units.
  if (!GetPoint(attr::DestinationSize, image_.dest)) image_.dest = {double(width), double(height)};
  // The palette and colour space are taken now, so later changes do not alter this image.
  image_.palette = palette;
  image_.color_space = color_space;
  // One unpadded row: the delta-row reference and the row size every decoding copies.
  image_.seed.assign((size_t(width) * size_t(image_.bits) + 7) / 8, 0);
  image_.active = true;
  return true;
}

// StartLine defaults to the row after those filled; a missing BlockHeight reads as 0 and nothing
// is read.
void pxl_zt_obj::read_image() {
  if (!image_.active) return;
  const std::string_view data = EmbeddedData();
  const int64_t start = GetInteger(attr::StartLine, image_.rows_filled);
  const int64_t block = GetInteger(attr::BlockHeight, 0);
  const int64_t mode = GetInteger(attr::CompressMode, 0);
  // Source rows in the data are padded to this multiple, 4 when not given.
  const int64_t pad = std::clamp<int64_t>(GetInteger(attr::PadBytesMultiple, 4), 1, 4);
  if (start < 0 || block <= 0 || start >= int64_t(image_.height)) return;
  const size_t row_bytes = image_.seed.size();
  // The block is cut at the image's last row.
  const uint32_t rows = uint32_t(std::min<int64_t>(block, int64_t(image_.height) - start));
  // Grows the image to take row y, with zero rows for any gap, and copies at most one unpadded
  // row.
  auto put_row = [&](uint32_t y, const uint8_t* bytes, size_t n) {
    const size_t need = (size_t(y) + 1) * image_.stride;
    if (image_.rows.size() < need) image_.rows.resize(need, 0);
    std::memcpy(image_.rows.data() + size_t(y) * image_.stride, bytes, std::min(n, row_bytes));
    image_.rows_filled = std::max(image_.rows_filled, y + 1);
  };
  // A 50-byte row padded to 4 takes 52 bytes in the data.
  const size_t source_row = (row_bytes + size_t(pad) - 1) / size_t(pad) * size_t(pad);
  if (mode == 0 || mode == 1) {
    std::vector<uint8_t> decoded;
    const uint8_t* src = reinterpret_cast<const uint8_t*>(data.data());
    size_t available = data.size();
    if (mode == 1) {
      // Decoded only as far as the block's rows need.
      decoded = DecodePxlRunLength(data, size_t(rows) * source_row);
      src = decoded.data();
      available = decoded.size();
    }
    // A last, partial row copies what is there; the rest of it stays zero.
    for (uint32_t r = 0; r < rows && size_t(r) * source_row < available; ++r)
      put_row(uint32_t(start) + r, src + size_t(r) * source_row, available - size_t(r) * source_row);
  } else if (mode == 3) {
    uint32_t y = uint32_t(start);
    // Rows go to the image as they decode, so a fault reports error 61 after the rows before it
    // are stored.
    if (!DecodePxlDeltaRows(data, rows, image_.seed,
                            [&](const std::vector<uint8_t>& row) { put_row(y++, row.data(), row.size()); }))
      Error(61);
  } else if (mode == 2) {
    // JPEG: each block is a whole JPEG picture of its rows.
    image::Dib d = image::LoadJpegDib(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
    // Under 40 bytes there is not even a header, so the block counts as not decoded.
    if (d.size() < 40) {
      Error(33);
      job::JobDebugLog(job_, "PXL JPEG image block not decoded: " + image::LastImageError());
      return;
    }
    const auto le = [&](size_t at, int n) {
      uint32_t v = 0;
      for (int i = n - 1; i >= 0; --i) v = v << 8 | d[at + size_t(i)];
      return v;
    };
    // Width at offset 4, height at 8 (negative for top-down rows), bit count at 14, as a
    // BITMAPINFOHEADER lays them out.
    const int32_t w = int32_t(le(4, 4)), h = std::abs(int32_t(le(8, 4)));
    const int bits = int(le(14, 2));
    std::vector<uint8_t> row(row_bytes, 0);
    for (uint32_t r = 0; r < rows && int32_t(r) < h; ++r) {
      const uint8_t* src = image::DibTopRow(d, int32_t(r));
      for (uint32_t x = 0; x < image_.width; ++x) {
        uint8_t rgb[3] = {0, 0, 0};
        // 24-bit DIB pixels are blue, green, red and are turned into red, green, blue; 8-bit ones
        // are grey.
        if (int32_t(x) < w && bits == 24) rgb[0] = src[x * 3 + 2], rgb[1] = src[x * 3 + 1], rgb[2] = src[x * 3];
        else if (int32_t(x) < w && bits == 8) rgb[0] = rgb[1] = rgb[2] = src[x];
        if (image_.bits == 24) {
          std::memcpy(&row[size_t(x) * 3], rgb, 3);
        } else if (image_.bits == 8) {
          // Grey from weights 0.299, 0.587 and 0.114; images of 1 or 4 bits get rows of zeros from
          // a JPEG block.
          row[x] = uint8_t((rgb[0] * 299 + rgb[1] * 587 + rgb[2] * 114) / 1000);
        }
      }
      put_row(uint32_t(start) + r, row.data(), row.size());
    }
  } else {
    // Any other compression mode reports error 33.
    Error(33);
  }
}

void pxl_zt_obj::end_image() {
  // Patterns end through end_pattern, so an image marked as a pattern is dropped here, as is one
  // with no rows.
  if (!image_.active || image_.pattern || image_.rows_filled == 0 || !page_ready()) {
    image_ = image_state{};
    return;
  }
  // Only the filled rows are drawn: a destination of 400 by 300 user units, 50 of 100 rows filled,
  // at scale 2 gives 800 by 300 pixels.
  const uint32_t h = image_.rows_filled;
  // Any page angle goes the turned way.
  if (angle_ != 0) {
    end_turned_image();
    image_ = image_state{};
    return;
  }
  // Same size, so image_dib keeps the image's own depth.
  const std::string dib = image_dib(image_, h, image_.width, h);
  // The cursor marks the image's top left corner.
  const gdi::Point at = DevicePoint(cursor);
  const int32_t w = nearest(image_.dest.x * scale_x_);
  const int32_t dh = nearest(image_.dest.y * scale_y_ * double(h) / double(image_.height));
  job_.StretchDIBits(job_.DC, at.x, at.y, w, dh, 0, 0, int32_t(image_.width), int32_t(h),
                     std::span(reinterpret_cast<const uint8_t*>(dib.data()), dib.size()), kSrcCopy);
  image_ = image_state{};
}

void pxl_zt_obj::end_turned_image() {
  // The image's box on the turned page, and its pixels turned with it (by
  // the nearest quarter turn), as 24-bit rows.
  const uint32_t h = image_.rows_filled;
  const int quarters = clockwise_quarters();
  if (std::fabs(angle_ - std::round(angle_ / 90) * 90) > 1e-6)
    job::JobDebugLog(job_, "PXL image drawn at the nearest quarter turn");
  // The height in user units of the rows filled, as a share of the destination.
  const double dh = image_.dest.y * double(h) / double(image_.height);
  double left = 1e18, top = 1e18, right = -1e18, bottom = -1e18;
  // The box around the four corners of the destination on the turned page.
  for (double ux : {0.0, image_.dest.x})
    for (double uy : {0.0, dh}) {
      const gdi::PointD d = DeviceExact({cursor.x + ux, cursor.y + uy});
      left = std::min(left, d.x), right = std::max(right, d.x);
      top = std::min(top, d.y), bottom = std::max(bottom, d.y);
    }
  // Forced to 24 bits so that every pixel is 3 bytes to move.
  const std::string flat = image_dib(image_, h, image_.width, h, true);
  const size_t head = 40;
  uint32_t w = image_.width, ht = h;
  // The pixels start after the 40-byte header; 24-bit images have no colour table.
  std::string pixels = flat.substr(head);
  for (int q = 0; q < quarters; ++q) {
    // Clockwise: the pixel (i, j) goes to (ht - 1 - j, i).
    const uint32_t nw = ht, nh = w;
    // Rows of 3-byte pixels, each padded to 4 bytes.
    const size_t src_stride = (size_t(w) * 3 + 3) & ~size_t(3), dst_stride = (size_t(nw) * 3 + 3) & ~size_t(3);
    std::string out(dst_stride * nh, '\0');
    for (uint32_t j = 0; j < ht; ++j)
      for (uint32_t i = 0; i < w; ++i)
        std::memcpy(&out[size_t(i) * dst_stride + size_t(ht - 1 - j) * 3], &pixels[size_t(j) * src_stride + size_t(i) * 3], 3);
    pixels = std::move(out);
    w = nw;
    ht = nh;
  }
  std::string dib;
  put_le(dib, 40, 4);
  put_le(dib, w, 4);
  put_le(dib, uint32_t(-int32_t(ht)), 4);
  put_le(dib, 1, 2);
  put_le(dib, 24, 2);
  put_le(dib, 0, 4);
  put_le(dib, uint32_t(pixels.size()), 4);
  put_le(dib, 2834, 4);
  put_le(dib, 2834, 4);
  put_le(dib, 0, 4);
  put_le(dib, 0, 4);
  dib += pixels;
  const int32_t x0 = nearest(left), y0 = nearest(top);
  // Stretched over the turned box, at least 1 pixel each way.
  job_.StretchDIBits(job_.DC, x0, y0, std::max(1, nearest(right) - x0), std::max(1, nearest(bottom) - y0), 0, 0,
                     int32_t(w), int32_t(ht), std::span(reinterpret_cast<const uint8_t*>(dib.data()), dib.size()),
                     kSrcCopy);
}

// Images over 8 bits have no table. Indexed images take the palette, 1 byte an entry for grey
// space 1 and 3 otherwise, at most 256 entries; others get an even grey ramp, 0, 17, 34 ... 255
// for 4 bits.
void pxl_zt_obj::color_table(const image_state& image, std::vector<uint32_t>& table) const {
  table.clear();
  if (image.bits > 8) return;
  if (image.indexed && !image.palette.empty()) {
    const bool grey = image.color_space == 1;
    const size_t step = grey ? 1 : 3;
    // An incomplete last palette entry is left out.
    for (size_t i = 0; i + step <= image.palette.size() && table.size() < 256; i += step) {
      const uint8_t r = uint8_t(image.palette[i]);
      const uint8_t g = grey ? r : uint8_t(image.palette[i + 1]);
      const uint8_t b = grey ? r : uint8_t(image.palette[i + 2]);
      table.push_back(uint32_t(r) << 16 | uint32_t(g) << 8 | b);
    }
  } else {
    const uint32_t n = 1u << image.bits;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t v = i * 255 / (n - 1);
      table.push_back(v << 16 | v << 8 | v);
    }
  }
}

// At the image's own size, and unless colour is asked for, the rows are copied at their own depth;
// otherwise every pixel is resampled into a w by h 24-bit DIB.
std::string pxl_zt_obj::image_dib(const image_state& image, uint32_t rows, uint32_t w, uint32_t h,
                                  bool colour) const {
  std::vector<uint32_t> table;
  color_table(image, table);
  // colour forces the 24-bit path even at the same size.
  const bool same = !colour && w == image.width && h == rows;
  const int bits = same ? image.bits : 24;
  const size_t stride = same ? image.stride : (size_t(w) * 3 + 3) & ~size_t(3);
  if (!same) table.clear();
  std::string dib;
  put_le(dib, 40, 4);
  put_le(dib, w, 4);
  put_le(dib, uint32_t(-int32_t(h)), 4);
  put_le(dib, 1, 2);
  put_le(dib, uint32_t(bits), 2);
  put_le(dib, 0, 4);
  put_le(dib, uint32_t(stride * h), 4);
  put_le(dib, 2834, 4);
  put_le(dib, 2834, 4);
  put_le(dib, uint32_t(table.size()), 4);
  put_le(dib, 0, 4);
  // Each entry written as blue, green, red and a zero byte.
  for (uint32_t c : table) put_le(dib, (c & 0xFF) | (c & 0xFF00) | ((c >> 16) & 0xFF) << 16, 4);
  const size_t pixels = dib.size();
  if (same) {
    // Copies h rows, so rows must hold at least h of them, as the callers' filled row counts do.
    dib.append(reinterpret_cast<const char*>(image.rows.data()), image.stride * h);
    // Stored red, green, blue; the DIB wants blue, green, red.
    if (image.bits == 24)
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < image.width; ++x)
          std::swap(dib[pixels + y * image.stride + x * 3], dib[pixels + y * image.stride + x * 3 + 2]);
    return dib;
  }
  // Resized by the nearest source pixel, into blue, green, red.
  std::vector<uint32_t> source;
  color_table(image, source);
  dib.resize(pixels + stride * h, 0);
  for (uint32_t y = 0; y < h; ++y) {
    // The nearest source row: 10 rows drawn over 20 give row 2 for y 5.
    const uint8_t* row = image.rows.data() + size_t(uint64_t(y) * rows / h) * image.stride;
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t sx = uint32_t(uint64_t(x) * image.width / w);
      uint32_t rgb = 0;
      if (image.bits == 24) {
        rgb = uint32_t(row[sx * 3]) << 16 | uint32_t(row[sx * 3 + 1]) << 8 | row[sx * 3 + 2];
      } else {
        const uint32_t per_byte = 8 / uint32_t(image.bits);
        // Pixels packed most significant bits first: at 4 bits, pixel 3 is the low nibble of byte
        // 1.
        const uint32_t shift = 8 - uint32_t(image.bits) * (sx % per_byte + 1);
        const uint32_t index = (row[sx / per_byte] >> shift) & ((1u << image.bits) - 1);
        // An index past the table gives black.
        rgb = index < source.size() ? source[index] : 0;
      }
      char* out = dib.data() + pixels + y * stride + x * 3;
      out[0] = char(rgb & 0xFF);
      out[1] = char((rgb >> 8) & 0xFF);
      out[2] = char((rgb >> 16) & 0xFF);
    }
  }
  return dib;
}

// ---- raster patterns ----

void pxl_zt_obj::end_pattern() {
  // image_ is emptied whatever happens; only an active pattern with rows is stored.
  image_state pattern = std::move(image_);
  image_ = image_state{};
  if (!pattern.active || !pattern.pattern || pattern.rows_filled == 0) return;
  // Cut to the filled rows and the seed dropped, so the store's byte count is the rows kept.
  pattern.rows.resize(size_t(pattern.rows_filled) * pattern.stride);
  pattern.seed.clear();
  const auto old = patterns_.find(pattern.pattern_id);
  const uint64_t replaced = old == patterns_.end() ? 0 : old->second.rows.size();
  // A new id needs a free slot; the byte limit counts a replaced pattern's rows as freed.
  if ((old == patterns_.end() && patterns_.size() >= kMaxPatterns) ||
      pattern_bytes_ - replaced + pattern.rows.size() > kMaxPatternBytes) {
    job::JobDebugLog(job_, "PXL raster pattern dropped, too many: " + std::to_string(pattern.pattern_id));
    return;
  }
  pattern_bytes_ = pattern_bytes_ - replaced + pattern.rows.size();
  patterns_[pattern.pattern_id] = std::move(pattern);
}

// Each cell side is the destination size times the scale, or the pattern's own pixel count; both
// are kept within kMaxPatternCell.
gdi::Handle pxl_zt_obj::pattern_brush(int32_t id, pxl_point size) {
  const auto it = patterns_.find(id);
  if (it == patterns_.end()) return {};
  const image_state& p = it->second;
  // One cell covers the destination size, at most a bounded number of pixels.
  const auto side = [](double units, double scale, uint32_t source) {
    const double v = std::fabs(units * scale);
    // Less than half a pixel (a size of 0, for one) takes the pattern's own width or rows.
    return uint32_t(std::isfinite(v) && v >= 0.5 ? std::clamp(nearest(v), 1, kMaxPatternCell)
                                                 : int32_t(std::min<uint32_t>(source, kMaxPatternCell)));
  };
  const uint32_t w = side(size.x, scale_x_, p.width), h = side(size.y, scale_y_, p.rows_filled);
  const std::string dib = image_dib(p, p.rows_filled, w, h);
  return gdi::create_dib_pattern_brush(std::span(reinterpret_cast<const uint8_t*>(dib.data()), dib.size()));
}

// The choices are read in order: NullBrush or NullPen, GrayLevel, RGBColor, PatternSelectID. A
// failure leaves the brush or pen as it was and answers false.
bool pxl_zt_obj::read_source(bool brush) {
  uint8_t r, g, b;
  const bool null = Given(brush ? attr::NullBrush : attr::NullPen);
  gdi::ColorRef color{};
  int32_t pattern = -1;
  pxl_point size{};
  if (!null) {
    if (Given(attr::GrayLevel)) {
      // GrayLevel read as a real and kept within 0..255.
      const uint8_t level = uint8_t(std::clamp<double>(GetReal(attr::GrayLevel, 0), 0, 255));
      color = gdi::rgb(level, level, level);
    } else if (GetColor(attr::RGBColor, r, g, b)) {
      color = gdi::rgb(r, g, b);
    } else if (Given(attr::PatternSelectID)) {
      pattern = int32_t(std::clamp<int64_t>(GetInteger(attr::PatternSelectID, -1), -1, 65535));
      const auto it = patterns_.find(pattern);
      if (it == patterns_.end()) {
        job::JobDebugLog(job_, "PXL raster pattern undefined: " + std::to_string(pattern));
        return false;
      }
      // NewDestinationSize when given, else the pattern's own destination size.
      if (!GetPoint(attr::NewDestinationSize, size)) size = it->second.dest;
      if (!brush) {
        // Pens stroke in one colour.
        job::JobDebugLog(job_, "PXL pattern pen drawn black");
        pattern = -1;
      }
    } else {
      Error(16);
      return false;
    }
  }
  if (brush) {
    null_brush_ = null;
    // A pattern keeps the old brush_color_, which select_brush falls back on.
    brush_pattern_ = null ? -1 : pattern;
    brush_pattern_size_ = size;
    if (!null && pattern < 0) {
      brush_color_ = color;
      // Text colour follows a solid brush at once.
      if (page_open_) job_.SetTextColor(job_.DC, color);
    }
    select_brush();
  } else {
    null_pen_ = null;
    // A null pen keeps the colour it had for when a pen is set again.
    if (!null) pen_color_ = color;
    select_pen();
  }
  return true;
}

// ---- the operators ----

void pxl_zt_obj::ExecuteOperator() {
  // The base step first copies the attributes into the state fields (cursor, page_origin,
  // fill_mode and the rest) that the cases below read.
  pxl_obj::ExecuteOperator();
  if (done_ || !good_) return;
  const uint8_t code = CurrentOperator();
  switch (code) {
    case op::BeginSession:
      begin_session();
      break;
    case op::BeginPage:
      begin_page();
      break;
    case op::EndPage:
      end_page();
      break;
    case op::SetPageOrigin:
      // The origin is kept in device pixels at the scale of the moment; a later scale change does
      // not move it.
      origin_ = {nearest(page_origin.x * scale_x_), nearest(page_origin.y * scale_y_)};
      break;
    case op::SetCursor:
    case op::SetCursorRel:
      // Inside a path the cursor starts a new sub-path there: dashes and
      // clips read it from the path's mirror.
      if (page_open_ && path_open_) {
        subpath_start_ = cursor;
        path_move(DeviceExact(cursor));
      } else if (page_open_) {
        const gdi::Point p = DevicePoint(cursor);
        // Outside a path only the context's current position moves.
        job_.MoveToEx(job_.DC, p.x, p.y, nullptr);
      }
      break;
    case op::SetFillMode:
      if (page_open_) job_.SetPolyFillMode(job_.DC, int(2 - std::clamp<int64_t>(fill_mode, 0, 1)));
      break;
    case op::SetBrushSource:
    case op::SetPenSource:
      read_source(code == op::SetBrushSource);
      break;
    case op::SetPenWidth:
      select_pen();
      break;
    case op::SetLineDash:
      set_line_dash();
      break;
    case op::SetLineCap:
      // Cap and join styles are kept within 0..3.
      line_.cap = int(std::clamp<int64_t>(GetInteger(attr::LineCapStyle, 0), 0, 3));
      select_pen();
      break;
    case op::SetLineJoin:
      line_.join = int(std::clamp<int64_t>(GetInteger(attr::LineJoinStyle, 0), 0, 3));
      select_pen();
      break;
    case op::SetMiterLimit: {
      // 0 asks for the default; below 1 a miter cannot be.
      const double limit = GetReal(attr::MiterLength, 10);
      line_.miter = limit == 0 ? 10 : std::clamp(limit, 1.0, 1000.0);
      if (page_open_) job_.SetMiterLimit(job_.DC, float(line_.miter), nullptr);
      break;
    }
    case op::PushGS:
      push_state();
      break;
    case op::PopGS:
      pop_state();
      break;
    case op::SetClipReplace:
    case op::SetClipIntersect:
      // SetClipReplace replaces the clip with the path; SetClipIntersect narrows it.
      clip_to_path(code == op::SetClipReplace);
      break;
    case op::SetClipRectangle:
      clip_to_rectangle();
      break;
    case op::SetClipToPage:
      clip_.reset();
      apply_clip();
      break;
    case op::SetClipMode:
      // Clip mode 0 or 1 only.
      clip_mode_ = std::clamp<int64_t>(GetInteger(attr::ClipMode, 0), 0, 1);
      break;
    case op::SetPathToClip:
      path_to_clip();
      break;
    case op::BeginStream:
      begin_stream();
      break;
    case op::ReadStream:
      read_stream();
      break;
    case op::EndStream:
      end_stream();
      break;
    case op::ExecStream:
      exec_stream();
      break;
    case op::RemoveStream:
      if (const auto it = streams_.find(GetString(attr::StreamName)); it != streams_.end()) {
        // stream_bytes_ drops with the stream, so the store's limit counts only the streams kept.
        stream_bytes_ -= it->second->size();
        streams_.erase(it);
      }
      break;
    case op::BeginScan:
      // Scan lines paint with the brush alone, outside any path.
      if (page_ready()) abort_path();
      break;
    case op::EndScan:
      break;
    case op::ScanLineRel:
      scan_lines();
      break;
    case op::SetPageRotation: {
      // Rotations add up: a driver turns the page for a picture and back.
      const double angle = GetReal(attr::PageAngle, 0);
      // Angles add: 270 then 180 give remainder(450, 360) = 90.
      if (std::isfinite(angle)) angle_ = std::remainder(angle_ + angle, 360);
      // Tiny leftovers become exactly 0, so images and rectangles take their unturned way.
      if (std::fabs(angle_) < 1e-9) angle_ = 0;
      // Text fonts are made again with the new escapement.
      font_selected_ = false;
      break;
    }
    case op::ArcPath:
    case op::Chord:
    case op::ChordPath:
    case op::Ellipse:
    case op::EllipsePath:
    case op::Pie:
    case op::PiePath:
    case op::RoundRectangle:
    case op::RoundRectanglePath:
      shape(code);
      break;
    case op::SetCharAngle:
    case op::SetCharScale:
    case op::SetFont:
      // The next text makes a new font.
      font_selected_ = false;
      break;
    case op::SetPageScale:
      set_scale();
      break;
    case op::EndSession:
      // Streams last for their session.
      streams_.clear();
      stream_bytes_ = 0;
      stream_open_ = false;
      break;
    case op::EndChar:
    case op::SetColorSpace:
    case op::SetPaintTxMode:
    case op::SetROP:
    case op::SetSourceTxMode:
      // Nothing to draw: the base step has already stored these operators' values.
      break;
    case op::NewPath:
      new_path();
      break;
    case op::CloseSubPath:
      // The cursor goes back to where the sub-path began, and the next
      // sub-path (relative points too) starts there.
      if (path_open_) {
        // path_close closes the figure; the next sub-path then starts at the figure's first point.
        path_close();
        cursor = subpath_start_;
        path_move(DeviceExact(cursor));
      }
      break;
    case op::PaintPath:
      paint_path();
      break;
    case op::LinePath:
    case op::LineRelPath:
      line_path(code == op::LineRelPath);
      break;
    case op::BezierPath:
    case op::BezierRelPath:
      bezier_path(code == op::BezierRelPath);
      break;
    case op::Rectangle:
    case op::RectanglePath: {
      pxl_point a, b;
      // Without a usable box nothing is drawn and the cursor does not move.
      if (!page_ready() || !GetBox(attr::BoundingBox, a, b)) break;
      // Dashed or turned, the rectangle is drawn as a path.
      if (code == op::Rectangle && angle_ == 0 && (null_pen_ || line_.dash.empty())) {
        abort_path();
        const gdi::Point p = DevicePoint(a), q = DevicePoint(b);
        job_.Rectangle(job_.DC, p.x, p.y, q.x, q.y);
      } else {
        // Rectangle always draws in a fresh path; RectanglePath adds its box to an open path.
        if (code == op::Rectangle || !path_open_) new_path();
        box_figure(a, b);
        if (code == op::Rectangle) paint_path();
      }
      // The cursor moves to the box's first corner.
      cursor = a;
      break;
    }
    case op::Text:
      text();
      break;
    case op::BeginFontHeader:
      header_buffer_.clear();
      // The font's name is taken at BeginFontHeader and stays with the header.
      header_font_ = font_name;
      break;
    case op::ReadFontHeader:
      if (header_buffer_.size() + EmbeddedData().size() <= kMaxFontHeader) header_buffer_ += EmbeddedData();
      break;
    case op::EndFontHeader:
      font_header_end();
      break;
    case op::BeginChar:
      break;
    case op::RemoveFont:
      // The name is free again: a font downloaded under it later is found,
      // not the removed one.
      if (pxl_soft_font* f = find_font(font_name)) {
        // The index of the font found, taken from its place in the vector.
        soft_fonts_.erase(soft_fonts_.begin() + (f - soft_fonts_.data()));
        font_selected_ = false;
      }
      break;
    case op::ReadChar:
      read_char();
      break;
    case op::BeginImage:
      begin_image();
      break;
    case op::BeginRastPattern:
      // The pattern fields are set only when the image could begin.
      if (begin_image()) {
        image_.pattern = true;
        image_.pattern_id = int32_t(std::clamp<int64_t>(GetInteger(attr::PatternDefineID, 0), -32768, 65535));
        // Persistence 2 keeps the pattern past its page; every other value ends it with the page.
        image_.page_pattern = GetInteger(attr::PatternPersistence, 0) != 2;
      }
      break;
    case op::ReadRastPattern:
      // Reads go to patterns only while a pattern is being defined, and ReadImage only to an
      // image.
      if (image_.pattern) read_image();
      break;
    case op::EndRastPattern:
      end_pattern();
      break;
    case op::ReadImage:
      if (!image_.pattern) read_image();
      break;
    case op::EndImage:
      end_image();
      break;
    default:
      // Any operator not handled here is only logged.
      ReportNotImplemented(code);
      break;
  }
}

}  // namespace tessara::pclxl

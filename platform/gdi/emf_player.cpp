/*
 * Plays an enhanced metafile onto a MetafileSink, either whole from a byte buffer or record by
 * record as a recording grows. A Player keeps its own drawing state: map mode, window and
 * viewport, world transform, selected objects and current point. Every coordinate goes through the
 * world, page and device-to-target transforms, and only pen, brush and font changes the sink has
 * not yet seen are sent. A record that fails its checks throws BadRecord, which ends playback with
 * an error naming that record. A record naming an object slot the table can't hold throws
 * SkippedRecord; it is listed and left out. Once the header is accepted, start() and stop()
 * bracket the playback in one sink save and restore, and metafiles embedded in public comments
 * play through nested Players on the same sink.
 */
#include "platform/gdi/emf_player.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <cstdio>

#include "platform/gdi/charset.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/emf_player_state.h"

namespace tessara::gdi {
namespace {

// Decoder for JPEG and PNG bitmaps found inside records. It is null until
// set_embedded_picture_decoder stores one, and it is read with an atomic load, so it can be stored
// while playback runs elsewhere.
constinit std::atomic<EmbeddedPictureDecoder> embedded_decoder{nullptr};

using namespace emf_play;

// Record angles come in degrees and font angles in tenths of a degree; both are turned into
// radians, or out of them, with this.
constexpr double pi = 3.14159265358979323846;

// Thrown by a record that fails its checks; caught once per playback.
struct BadRecord {
  // Short reason only; stopped_at adds the record number and offset before it becomes the result's
  // error.
  std::string why;
};

// Every failed check goes through here, so one catch in play() or feed() ends the whole playback.
[[noreturn]] void bad(std::string why) { throw BadRecord{std::move(why)}; }

// Thrown by a well-formed record that names an object the table can't hold:
// that record is left out and playback goes on.
struct SkippedRecord {
  std::string why;
};

// Index 0 and any index at or past the table's size land here; slot 0 never holds a recorded
// object.
[[noreturn]] void bad_index(std::uint32_t index) {
  throw SkippedRecord{"object index " + std::to_string(index) + " outside the table"};
}

template <class T>
T need(std::optional<T> v, const char* what) {
  // A field read that runs past the record's end comes back empty and is turned into a fatal
  // BadRecord that names what was being read.
  if (!v) bad(std::string("record too short for ") + what);
  return *v;
}

// Holds one playback. A nested metafile gets a fresh Player that shares the sink and options and
// has depth one greater.
class Player {
 public:
  // The options are held by reference and must outlive the Player; EmfFeed::Impl keeps the copy
  // its player refers to.
  Player(MetafileSink& sink, const PlayOptions& opt, int depth) : sink_(sink), opt_(opt), depth_(depth) {}

  // Reads the header, fits the picture's frame into target, plays up to the end-of-file record and
  // puts the sink back; on failure the result's error says where and why.
  PlayResult play(std::span<const std::uint8_t> data, const Rect& target);

  // Playback in steps, for a recording that grows: start() takes the
  // header and the mapping onto the target, feed() plays whole records
  // (any number of times; the object table grows as the recording names
  // new slots), stop() puts the sink back.
  void start(const EmfHeader& header, const Affine& device_to_target);
  // Returns false once any record has failed; after that, further calls play nothing.
  bool feed(std::span<const std::uint8_t> records);
  // Call once after start(): it pops a sink save for each state still on saved_, then the one
  // start() pushed.
  void stop();
  const PlayResult& result() const { return result_; }

 private:
  // Plays the records of data[off, end); true at the end-of-file record.
  bool play_records(std::span<const std::uint8_t> data, std::size_t off, std::size_t end);
  // Derives the reference device's pixels per millimetre from the header's device size and sheet
  // size.
  void take_header(const EmfHeader& header);

  MetafileSink& sink_;
  const PlayOptions& opt_;
  int depth_;
  // Kept for the sheet and device sizes that the fixed map modes need.
  EmfHeader hdr_;
  // Reference-device pixels to target coordinates; in total() it is the last transform applied.
  Affine device_to_target_;
  // Pixels per millimetre of the reference device; the stock fonts use the y value for their
  // 12-point size.
  double px_per_mm_x_ = 1, px_per_mm_y_ = 1;
  // The state that savedc copies whole and restoredc brings back.
  State st_;
  // One entry per savedc still open; each matches one sink save.
  std::vector<State> saved_;
  // Indexed by the slot number a record names. Shared pointers let a selected object stay in st_
  // after its slot is deleted or reused.
  std::vector<std::shared_ptr<const Object>> objects_;
  // True between begin-path and end-path records; shapes drawn as curves then join the open path
  // instead of stroking on their own.
  bool in_path_ = false;
  // Set by feed(); store() may then grow the table to any slot up to 0xFFFF.
  bool growing_table_ = false;
  bool failed_ = false;
  // Bytes taken by earlier successful feed() calls, so offsets in messages count from the start of
  // the whole recording.
  std::size_t fed_bytes_ = 0;
  // Set before each record header is checked, so an error at the data's end still names a real
  // offset.
  std::size_t at_ = 0;  // where the record being played starts
  PlayResult result_;
  void stopped_at(const std::string& why) {
    char where[64];
    // records counts finished records, so the failing one is records + 1.
    std::snprintf(where, sizeof where, " (record %u at offset %zu)", result_.records + 1, at_);
    result_.error = why + where;
    debug_log("EMF: playback stopped: " + result_.error);
  }
  // What the sink holds now, to send only changes.
  std::optional<PenSpec> sent_pen_;
  // Empty means the sink's value is unknown; the next ensure_* call then always sends. restoredc
  // and nested playback empty all three.
  std::optional<BrushSpec> sent_brush_;
  std::optional<LogFont> sent_font_;
  // Last text stretch sent to the sink; a change forces the font to be sent again after it.
  double sent_stretch_ = 1.0;
  ColorRef text_color_ = black;

  // ---- mapping ----
  Affine page() const {
    // Window-to-viewport mapping. Each axis scales by viewport extent over window extent and
    // shifts so the window origin lands on the viewport origin. Example: window extent 1000,
    // viewport extent 500, window origin 100, viewport origin 0 give scale 0.5 and dx = 0 - 100 ×
    // 0.5 = -50, so logical x 100 maps to 0. Mode 1, or a zero window extent, keeps scale 1.
    Affine a;
    double sx = 1, sy = 1;
    if (st_.map_mode != 1 && st_.window_ext.cx != 0 && st_.window_ext.cy != 0) {
      sx = double(st_.viewport_ext.cx) / st_.window_ext.cx;
      sy = double(st_.viewport_ext.cy) / st_.window_ext.cy;
      // Example: sx 2 and sy -3 both become magnitude 2, giving 2 and -2.
      if (st_.map_mode == 7) {  // isotropic: the smaller scale on both axes, signs kept
        const double m = std::min(std::fabs(sx), std::fabs(sy));
        sx = std::copysign(m, sx);
        sy = std::copysign(m, sy);
      }
    }
    a.m11 = sx;
    a.m22 = sy;
    a.dx = st_.viewport_org.x - st_.window_org.x * sx;
    a.dy = st_.viewport_org.y - st_.window_org.y * sy;
    return a;
  }
  // after() applies its argument first, so a point goes through the world transform, then the page
  // mapping, then onto the target.
  Affine total() const { return device_to_target_.after(page().after(st_.world)); }
  // Each mapped coordinate is rounded to an integer through to_int.
  Point map(const Affine& m, double x, double y) const { return {to_int(m.x(x, y)), to_int(m.y(x, y))}; }
  Point map_pt(Point p) const { return map(total(), p.x, p.y); }
  std::vector<Point> map_pts(std::span<const Point> pts) const {
    const Affine m = total();
    std::vector<Point> out;
    out.reserve(pts.size());
    for (const Point& p : pts) out.push_back(map(m, p.x, p.y));
    return out;
  }
  // Maps two opposite corners and orders them, so a flipped axis still gives left <= right and top
  // <= bottom. Under a turned mapping the result is the box around just those two mapped corners.
  Rect map_box(const Rect& r) const {
    const Affine m = total();
    const Point a = map(m, r.left, r.top), b = map(m, r.right, r.bottom);
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
  }
  // For rectangles already in reference-device pixels, such as region data, only the
  // device-to-target step applies.
  Rect map_device_rect(const Rect& r) const {
    const Point a = map(device_to_target_, r.left, r.top), b = map(device_to_target_, r.right, r.bottom);
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
  }

  // In the fixed modes the window extent is the whole sheet counted in the mode's units, and the
  // viewport extent is the device size in pixels with y negated so y grows upward. Example: mode 2
  // (0.1 mm) on a 210 mm sheet of 2480 px gives window 2100 against viewport 2480, about 1.18 px
  // per unit. Modes 7 and 8 fall to default and keep their extents.
  void set_fixed_mode_extents(int mode) {
    // Window and viewport of the fixed modes, in the reference device's units.
    double mm_per_unit = 0;
    switch (mode) {
      case 2: mm_per_unit = 0.1; break;
      case 3: mm_per_unit = 0.01; break;
      case 4: mm_per_unit = 0.254; break;
      case 5: mm_per_unit = 0.0254; break;
      case 6: mm_per_unit = 25.4 / 1440; break;
      default: break;
    }
    if (mode == 1) {
      st_.window_ext = st_.viewport_ext = {1, 1};
    } else if (mm_per_unit > 0) {
      // Whole sheet in units against the sheet in pixels keeps the ratio exact.
      const double w_mm = hdr_.micrometers.cx ? hdr_.micrometers.cx / 1000.0 : hdr_.millimeters.cx;
      // Micrometre sizes are preferred; zero falls back on the millimetre sizes.
      const double h_mm = hdr_.micrometers.cy ? hdr_.micrometers.cy / 1000.0 : hdr_.millimeters.cy;
      st_.window_ext = {to_int(w_mm / mm_per_unit), to_int(h_mm / mm_per_unit)};
      st_.viewport_ext = {hdr_.device.cx, -hdr_.device.cy};
      // A sheet so small it rounds to zero units keeps a 1×1 window.
      if (st_.window_ext.cx == 0 || st_.window_ext.cy == 0) st_.window_ext = {1, 1};
    }
  }

  // ---- objects ----
  void ensure_pen() {
    // With no pen selected, a default PenSpec is sent.
    PenSpec p;
    if (st_.pen) p = std::get<PenObj>(*st_.pen).pen;
    // Extended pens whose type is not geometric keep their width as recorded. Other pens with a
    // width are scaled by the full mapping's x scale, so width 10 at scale 0.3 becomes 3. A plain
    // pen of width 0 stays 0.
    if (p.width > 0 || p.extended) {
      const double w = p.width * total().scale_x();
      p.width = (p.extended && (p.style & pen_style::type_mask) != pen_style::geometric) ? p.width
                                                                                         : std::max(0, to_int(w));
    }
    // Compared after scaling, so a mapping change alone can resend an otherwise unchanged pen.
    if (sent_pen_ && *sent_pen_ == p) return;
    sink_.set_pen(p);
    sent_pen_ = p;
  }
  // Sends the selected brush, or a default BrushSpec when none is selected, only when it differs
  // from the last one sent.
  void ensure_brush() {
    BrushSpec b;
    if (st_.brush) b = std::get<BrushObj>(*st_.brush).brush;
    if (sent_brush_ && *sent_brush_ == b) return;
    sink_.set_brush(b);
    sent_brush_ = std::move(b);
  }
  void ensure_font() {
    // Selecting stock font 13 leaves st_.font set, so the get below always finds a FontObj.
    if (!st_.font) select(emr::stock_bit | 13);  // the system font until one is chosen
    LogFont f = std::get<FontObj>(*st_.font).font;
    const Affine m = total();
    // Height and width go into target units through the full mapping's scales.
    f.height = to_int(f.height * m.scale_y());
    f.width = to_int(f.width * m.scale_x());
    // Text follows a turned mapping: its angle joins the escapement.  A
    // world transform that reverses both axes turns it a half turn (a page
    // mapping that reverses y alone keeps it upright).
    double angle = 0;
    // Angle in tenths of a degree. Example: a quarter-turn mapping with m11 0 and m12 -1 gives
    // atan2(1, 0) = π/2, which adds 900 to escapement and orientation.
    if (!m.axis_aligned()) angle = std::atan2(-m.m12, m.m11) * 1800 / pi;
    else if (st_.world.m11 < 0 && st_.world.m22 < 0) angle = 1800;
    if (angle != 0) {
      f.escapement = to_int(f.escapement + angle);
      f.orientation = to_int(f.orientation + angle);
    }
    // Ratio of x scale to y scale, so fonts under an unequal mapping come out widened or narrowed.
    // A zero or negative y scale gives 1.
    const double stretch = m.scale_y() > 0 ? m.scale_x() / m.scale_y() : 1.0;
    if (stretch != sent_stretch_) {
      sink_.set_text_stretch(stretch);
      sent_stretch_ = stretch;
      sent_font_.reset();
    }
    if (sent_font_ && *sent_font_ == f) return;
    sink_.set_font(f);
    sent_font_ = std::move(f);
  }
  // Drawing records that both stroke and fill send the pen and then the brush.
  void ensure_draw() {
    ensure_pen();
    ensure_brush();
  }
  // Slot 0 is always refused. A fixed table skips any index past its header's handle count.
  // Example: while feeding, index 40 on a table of 10 grows it to 41 slots first.
  void store(std::uint32_t index, Object obj) {
    // A recording still growing has no header count yet; its indices are
    // 16-bit like every table's.
    if (growing_table_ && index >= objects_.size() && index <= 0xFFFF) objects_.resize(index + 1);
    if (index == 0 || index >= objects_.size()) bad_index(index);
    objects_[index] = std::make_shared<const Object>(std::move(obj));
  }
  void select(std::uint32_t index);

  // ---- record helpers ----
  std::vector<Point> points(const ByteReader& r, std::size_t off, std::uint32_t count, bool small) const {
    // Each point is two int16 (4 bytes) or two int32 (8 bytes). The count is checked against
    // size/each first, so count × each cannot overflow before the bounds check.
    const std::size_t each = small ? 4 : 8;
    if (count > r.size() / each || !r.has(off, std::size_t(count) * each)) bad("point count past the record");
    std::vector<Point> pts(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t o = off + i * each;
      pts[i] = small ? Point{*r.i16(o), *r.i16(o + 2)} : Point{*r.i32(o), *r.i32(o + 4)};
    }
    return pts;
  }
  // Four int32 in left, top, right, bottom order, 16 bytes in all.
  Rect rect_at(const ByteReader& r, std::size_t off) const {
    return {need(r.i32(off), "rectangle"), need(r.i32(off + 4), "rectangle"), need(r.i32(off + 8), "rectangle"),
            need(r.i32(off + 12), "rectangle")};
  }
  // Header and bits of a bitmap stored in a record, as one packed DIB.
  std::vector<std::uint8_t> dib_at(const ByteReader& r, std::uint32_t off_bmi, std::uint32_t cb_bmi,
                                   std::uint32_t off_bits, std::uint32_t cb_bits) const {
    // Both parts must lie inside the record, and a header under 12 bytes is refused before any
    // field of it is read.
    if (cb_bmi < 12 || !r.has(off_bmi, cb_bmi) || !r.has(off_bits, cb_bits)) bad("bitmap outside the record");
    std::vector<std::uint8_t> dib;
    dib.reserve(std::size_t(cb_bmi) + cb_bits);
    const auto h = r.slice(off_bmi, cb_bmi), b = r.slice(off_bits, cb_bits);
    dib.insert(dib.end(), h.begin(), h.end());
    fix_colour_count(dib);
    ByteReader hr(h);
    // The header's own size field, read from the record's bytes; 0 if unreadable.
    const std::uint32_t hsize = hr.u32(0).value_or(0);
    dib.insert(dib.end(), b.begin(), b.end());
    DibInfo info;
    if (!parse_dib_header(dib, info)) {
      // A JPEG or PNG picture, which printers may take as it is, is drawn
      // from its decoded pixels; the header's sizes are the file's own.
      const std::uint32_t compression = hr.u32(16).value_or(0);
      // Only headers of at least 40 bytes are read for the compression field at offset 16.
      if (hsize >= 40 && (compression == 4 || compression == 5)) {
        const EmbeddedPictureDecoder decode = embedded_decoder.load();
        if (!decode) bad("a JPEG or PNG picture, which this build does not draw");
        // The decoded DIB replaces the record's bytes entirely, so the caller receives a bitmap
        // whose header matches its pixels.
        std::vector<std::uint8_t> decoded = decode(compression, b);
        if (decoded.empty() || !parse_dib_header(decoded, info)) bad("a JPEG or PNG picture that does not decode");
        return decoded;
      }
      bad("bad bitmap header");
    }
    // The colour table must end within the bytes the record gives the header.
    if (std::size_t(info.header_size) + info.table_bytes > cb_bmi) bad("bitmap colour table outside its header");
    // Uncompressed bits must cover row_bytes × height; the product is taken in 64 bits so a large
    // image cannot wrap.
    if (info.compression == 0 && info.bpp > 0 &&
        std::uint64_t(info.row_bytes()) * std::uint64_t(info.height) > cb_bits)
      bad("bitmap bits shorter than the image");
    return dib;
  }
  // Fatal like any other failed check.
  [[noreturn]] void skip_picture() { bad("a JPEG or PNG picture, which this build does not draw"); }
  void shape_path(const std::vector<std::array<double, 2>>& bez, bool closed, bool fill);
  void ellipse_arc_beziers(double cx, double cy, double rx, double ry, double a0, double sweep,
                           std::vector<std::array<double, 2>>& out) const;
  void draw_shape(std::uint32_t type, const ByteReader& r);
  void text_record(std::uint32_t type, const ByteReader& r);
  void bitmap_record(std::uint32_t type, const ByteReader& r);
  void clip_region_record(const ByteReader& r);
  void region_fill_record(std::uint32_t type, const ByteReader& r);
  void comment_record(const ByteReader& r);
  void poly_draw(const ByteReader& r, bool small);
  void record(std::uint32_t type, const ByteReader& r);
};

void Player::select(std::uint32_t index) {
  // Stock indices carry emr::stock_bit and build a fresh object from the low bits instead of
  // reading the table. 0 to 5 are brushes, 6 to 8 are pens, and 10 to 14, 16 and 17 are fonts.
  if (index & emr::stock_bit) {
    const std::uint32_t s = index & ~emr::stock_bit;
    auto brush = [&](std::uint32_t style, ColorRef c) {
      BrushSpec b;
      b.style = style;
      b.color = c;
      st_.brush = std::make_shared<const Object>(BrushObj{b});
    };
    auto pen = [&](std::uint32_t style, ColorRef c) {
      PenSpec p;
      p.style = style;
      p.color = c;
      st_.pen = std::make_shared<const Object>(PenObj{p});
    };
    switch (s) {
      case 0: brush(brush_style::solid, white); break;
      case 1: brush(brush_style::solid, rgb(192, 192, 192)); break;
      case 2: brush(brush_style::solid, rgb(128, 128, 128)); break;
      case 3: brush(brush_style::solid, rgb(64, 64, 64)); break;
      case 4: brush(brush_style::solid, black); break;
      case 5: brush(brush_style::null, white); break;
      case 6: pen(pen_style::solid, white); break;
      case 7: pen(pen_style::solid, black); break;
      case 8: pen(pen_style::null, black); break;
      case 10: case 11: case 12: case 13: case 14: case 16: case 17: {
        LogFont f;
        f.face_name = (s == 10 || s == 11 || s == 16) ? "Courier New" : "Arial";
        // 12 points in millimetres (12 × 25.4 / 72 ≈ 4.23), then pixels, then logical units
        // through the page scale, negative as a character height. Example: at 10 px/mm and page
        // scale 1 the height is -42.
        f.height = -to_int(12 * 25.4 / 72 * px_per_mm_y_ / std::max(1e-9, page().scale_y()));
        st_.font = std::make_shared<const Object>(FontObj{f});
        break;
      }
      default: break;  // palettes and the DC pen and brush: nothing to draw with
    }
    return;
  }
  if (index == 0 || index >= objects_.size()) bad_index(index);
  const auto& obj = objects_[index];
  // An empty slot is logged and the current selection stays.
  if (!obj) {
    debug_log("EMF: selecting object " + std::to_string(index) + " that was never made");
    return;
  }
  // Palettes and other objects change no selection.
  if (std::holds_alternative<PenObj>(*obj)) st_.pen = obj;
  else if (std::holds_alternative<BrushObj>(*obj)) st_.brush = obj;
  else if (std::holds_alternative<FontObj>(*obj)) st_.font = obj;
}

void Player::take_header(const EmfHeader& header) {
  hdr_ = header;
  // Micrometres from the header when present, else millimetres × 1000. Example: 2480 px over
  // 210000 µm gives about 11.81 px/mm.
  const double mic_x = hdr_.micrometers.cx ? hdr_.micrometers.cx : hdr_.millimeters.cx * 1000.0;
  const double mic_y = hdr_.micrometers.cy ? hdr_.micrometers.cy : hdr_.millimeters.cy * 1000.0;
  px_per_mm_x_ = hdr_.device.cx * 1000.0 / mic_x;
  px_per_mm_y_ = hdr_.device.cy * 1000.0 / mic_y;
}

void Player::start(const EmfHeader& header, const Affine& device_to_target) {
  take_header(header);
  device_to_target_ = device_to_target;
  // At least one slot, so slot 0 always exists and is never filled.
  objects_.assign(std::max<std::size_t>(hdr_.handles, 1), nullptr);
  // The save pushed here is the one stop() pops last; the defaults set after it are undone with
  // it.
  sink_.save();
  sink_.set_text_color(black);
  sink_.set_bk_color(white);
  sink_.set_bk_mode(bk_mode::opaque);
  sink_.set_poly_fill_mode(poly_fill::alternate);
  sink_.set_text_align(0);
  sink_.set_rop2(rop2::copypen);
  sink_.set_arc_direction(arc_dir::counterclockwise);
}

void Player::stop() {
  // A path left open by the recording is dropped rather than left pending in the sink.
  if (in_path_) sink_.abort_path();
  in_path_ = false;
  for (std::size_t i = 0; i < saved_.size(); ++i) sink_.restore();
  saved_.clear();
  sink_.restore();
}

bool Player::play_records(std::span<const std::uint8_t> data, std::size_t off, std::size_t end) {
  // The reader covers only up to end, so no record can read past the header's byte count.
  const ByteReader whole(data.first(end));
  for (;;) {
    at_ = fed_bytes_ + off;
    if (off >= end) return false;
    const auto type = whole.u32(off), size = whole.u32(off + 4);
    // Both header words must be readable before the size can be trusted.
    if (!type || !size) bad("record header past the end of the file");
    // A size must be at least the 8-byte header, a multiple of 4, and no larger than what is left,
    // so off always advances and stays within end.
    if (*size < 8 || *size % 4 || *size > end - off) bad("bad record size " + std::to_string(*size));
    ByteReader r(data.subspan(off, *size));
    // The end-of-file record is counted but not played; bytes after it are ignored.
    if (*type == emr::eof) {
      ++result_.records;
      return true;
    }
    try {
      // SkippedRecord is caught per record, so the record is listed and playback goes on.
      // BadRecord passes through to the caller.
      record(*type, r);
    } catch (const SkippedRecord& e) {
      char where[64];
      std::snprintf(where, sizeof where, " (record %u at offset %zu)", result_.records + 1, at_);
      result_.skipped.push_back(e.why + where);
      debug_log("EMF: record skipped: " + result_.skipped.back());
    }
    ++result_.records;
    off += *size;
  }
}

bool Player::feed(std::span<const std::uint8_t> records) {
  if (failed_) return false;
  growing_table_ = true;
  try {
    // Each call must hold whole records. An end-of-file record ends the rest of this call without
    // marking failure.
    play_records(records, 0, records.size());
    fed_bytes_ += records.size();
    result_.ok = true;
  } catch (const BadRecord& e) {
    result_.ok = false;
    stopped_at(e.why);
    failed_ = true;
  }
  return !failed_;
}

PlayResult Player::play(std::span<const std::uint8_t> data, const Rect& target) {
  auto h = read_emf_header(data);
  // A bad header returns before start(), so the sink is left untouched.
  if (!h) {
    result_.error = "not an enhanced metafile (bad header)";
    debug_log("EMF: " + result_.error);
    return result_;
  }
  take_header(*h);
  // Frame in reference pixels; an empty frame falls back on the bounds.
  double fx0 = hdr_.frame.left * px_per_mm_x_ / 100, fy0 = hdr_.frame.top * px_per_mm_y_ / 100;
  // The frame is in hundredths of a millimetre: × px/mm / 100 gives pixels. Example: frame right
  // 21000 (210 mm) at 11.81 px/mm is 2480 px.
  double fw = (double(hdr_.frame.right) - hdr_.frame.left) * px_per_mm_x_ / 100;
  double fh = (double(hdr_.frame.bottom) - hdr_.frame.top) * px_per_mm_y_ / 100;
  if (fw <= 0 || fh <= 0) {
    fx0 = hdr_.bounds.left;
    fy0 = hdr_.bounds.top;
    // Bounds are inclusive pixels, hence the + 1.
    fw = double(hdr_.bounds.right) - hdr_.bounds.left + 1;
    fh = double(hdr_.bounds.bottom) - hdr_.bounds.top + 1;
  }
  // A degenerate size becomes 1 so the scales below stay finite.
  if (fw <= 0 || fh <= 0 || !std::isfinite(fw) || !std::isfinite(fh)) fw = fh = 1;
  Affine t;
  // An empty target only moves the picture to the target's corner, at reference-pixel size.
  // Otherwise the frame is scaled to fill it: a 2480 px frame into width 620 gives m11 0.25 and dx
  // = left - fx0 × 0.25.
  if (target.empty()) {
    t.dx = target.left - fx0;
    t.dy = target.top - fy0;
  } else {
    t.m11 = target.width() / fw;
    t.m22 = target.height() / fh;
    t.dx = target.left - fx0 * t.m11;
    t.dy = target.top - fy0 * t.m22;
  }
  start(hdr_, t);

  // The header's byte count limits playback when it is not smaller than the header, but never past
  // the data given.
  const std::size_t end = std::min<std::size_t>(data.size(), hdr_.bytes >= hdr_.header_size ? hdr_.bytes : data.size());
  try {
    // The header record is checked here; play_records takes the rest.
    const ByteReader whole(data.first(end));
    const auto type = whole.u32(0), size = whole.u32(4);
    if (!type || !size) bad("record header past the end of the file");
    if (*size < 8 || *size % 4 || *size > end) bad("bad record size " + std::to_string(*size));
    if (*type != emr::header) bad("first record is not the header");
    ++result_.records;
    fed_bytes_ = 0;
    // Running out of data without an end-of-file record is fatal.
    if (!play_records(data, *size, end)) bad("no end-of-file record");
    result_.ok = true;
  } catch (const BadRecord& e) {
    stopped_at(e.why);
  }
  // Runs after success and after failure alike, so the sink's saves are always balanced once
  // start() has run.
  stop();
  return result_;
}

void Player::record(std::uint32_t type, const ByteReader& r) {
  // Field readers at byte offsets within the record; a short record throws BadRecord.
  auto u = [&](std::size_t o) { return need(r.u32(o), "its fields"); };
  auto i = [&](std::size_t o) { return need(r.i32(o), "its fields"); };
  auto pt = [&](std::size_t o) { return Point{i(o), i(o + 4)}; };
  switch (type) {
    case emr::polybezier: case emr::polygon: case emr::polyline: case emr::polybezierto:
    case emr::polylineto: case emr::polybezier16: case emr::polygon16: case emr::polyline16:
    case emr::polybezierto16: case emr::polylineto16: {
      // The 16-bit types are numbered in the same order as the 32-bit ones, so subtracting maps
      // each to its 32-bit kind.
      const bool small = type >= emr::polybezier16;
      const std::uint32_t kind = small ? type - emr::polybezier16 + emr::polybezier : type;
      // Point count at offset 24, points from 28.
      const auto pts = map_pts(points(r, 28, u(24), small));
      ensure_draw();
      switch (kind) {
        // A curve set needs 3n + 1 points and a "to" curve set 3n; polygons and polylines need
        // two. Other counts draw nothing.
        case emr::polybezier: if (pts.size() % 3 == 1) sink_.poly_bezier(pts); break;
        case emr::polygon: if (pts.size() >= 2) sink_.polygon(pts); break;
        case emr::polyline: if (pts.size() >= 2) sink_.polyline(pts); break;
        case emr::polybezierto: if (!pts.empty() && pts.size() % 3 == 0) sink_.poly_bezier_to(pts); break;
        case emr::polylineto: if (!pts.empty()) sink_.polyline_to(pts); break;
      }
      // The current point stays in logical units, so the last point is read again unmapped.
      if ((kind == emr::polybezierto || kind == emr::polylineto) && u(24) > 0) {
        const auto raw = points(r, 28, u(24), small);
        st_.current = raw.back();
      }
      return;
    }
    case emr::polypolyline: case emr::polypolygon: case emr::polypolyline16: case emr::polypolygon16: {
      const bool small = type >= emr::polypolyline16;
      const std::uint32_t n = u(24), total_pts = u(28);
      // The count is bounded by size/4 before it is multiplied, so the bounds check cannot
      // overflow.
      if (n > r.size() / 4 || !r.has(32, std::size_t(n) * 4)) bad("polygon count past the record");
      std::vector<std::uint32_t> counts(n);
      std::uint64_t sum = 0;
      // Summed in 64 bits; the sum must equal the recorded total exactly.
      for (std::uint32_t k = 0; k < n; ++k) sum += counts[k] = *r.u32(32 + 4 * k);
      if (sum != total_pts) bad("polygon counts do not add up");
      const auto pts = map_pts(points(r, 32 + std::size_t(n) * 4, total_pts, small));
      ensure_draw();
      if (type == emr::polypolyline || type == emr::polypolyline16) {
        sink_.poly_polyline(pts, counts);
      } else {
        std::vector<std::int32_t> c(counts.begin(), counts.end());
        // Nothing is drawn unless every polygon has at least two points.
        if (std::all_of(c.begin(), c.end(), [](std::int32_t v) { return v >= 2; })) sink_.poly_polygon(pts, c);
      }
      return;
    }
    case emr::setwindowextex: {
      const Size s{i(8), i(12)};
      // Extents change only in modes 7 and 8; a zero extent is ignored so page() never divides by
      // zero.
      if ((st_.map_mode == 7 || st_.map_mode == 8) && s.cx != 0 && s.cy != 0) st_.window_ext = s;
      return;
    }
    case emr::setviewportextex: {
      const Size s{i(8), i(12)};
      if ((st_.map_mode == 7 || st_.map_mode == 8) && s.cx != 0 && s.cy != 0) st_.viewport_ext = s;
      return;
    }
    case emr::setwindoworgex: st_.window_org = pt(8); return;
    case emr::setviewportorgex: st_.viewport_org = pt(8); return;
    case emr::scaleviewportextex: case emr::scalewindowextex: {
      const std::int32_t xn = i(8), xd = i(12), yn = i(16), yd = i(20);
      if ((st_.map_mode != 7 && st_.map_mode != 8) || xd == 0 || yd == 0) return;
      Size& s = type == emr::scalewindowextex ? st_.window_ext : st_.viewport_ext;
      // New extent = old × numerator / denominator. Example: 1000 × 3 / 2 = 1500. A zero
      // denominator or a result of zero leaves it unchanged.
      const Size n{to_int(double(s.cx) * xn / xd), to_int(double(s.cy) * yn / yd)};
      if (n.cx != 0 && n.cy != 0) s = n;
      return;
    }
    case emr::setmapmode: {
      const std::uint32_t m = u(8);
      // Modes outside 1 to 8 are ignored. Choosing a fixed mode also resets its extents.
      if (m < 1 || m > 8) return;
      st_.map_mode = int(m);
      set_fixed_mode_extents(int(m));
      return;
    }
    case emr::setbkmode: sink_.set_bk_mode(int(u(8))); return;
    case emr::setpolyfillmode: sink_.set_poly_fill_mode(int(u(8))); return;
    case emr::setrop2: sink_.set_rop2(int(u(8))); return;
    case emr::setstretchbltmode: sink_.set_stretch_mode(int(u(8))); return;
    // Kept here as well, for the current-point check in text_record.
    case emr::settextalign: st_.text_align = u(8); sink_.set_text_align(u(8)); return;
    case emr::settextcolor: text_color_ = u(8); sink_.set_text_color(u(8)); return;
    case emr::setbkcolor: sink_.set_bk_color(u(8)); return;
    case emr::setarcdirection: sink_.set_arc_direction(int(u(8))); return;
    case emr::setmiterlimit: sink_.set_miter_limit(float(u(8))); return;
    // The current point is kept in logical units and mapped afresh at each use.
    case emr::movetoex: st_.current = pt(8); sink_.move_to(map_pt(st_.current)); return;
    case emr::lineto:
      ensure_pen();
      st_.current = pt(8);
      sink_.line_to(map_pt(st_.current));
      return;
    case emr::setpixelv: sink_.set_pixel(map_pt(pt(8)), u(16)); return;
    case emr::excludecliprect: case emr::intersectcliprect: {
      const Rect c = map_box(rect_at(r, 8));
      if (type == emr::intersectcliprect) sink_.intersect_clip_rect(c);
      else sink_.exclude_clip_rect(c);
      return;
    }
    case emr::savedc:
      // Past the options' limit the state stack is fatal, not skipped.
      if (int(saved_.size()) >= opt_.max_saved_states) bad("too many saved states");
      saved_.push_back(st_);
      sink_.save();
      return;
    case emr::restoredc: {
      const std::int32_t level = i(8);
      const std::int64_t depth = std::int64_t(saved_.size());
      // A negative level counts back from the top and a positive one names an absolute level.
      // Example: with 3 saved, level -1 is 1 step and level 2 is 3 - 2 + 1 = 2 steps, leaving
      // saved_[1] as the state and one entry on the stack.
      const std::int64_t steps = level < 0 ? -std::int64_t(level) : depth - level + 1;
      if (steps <= 0 || steps > depth) {
        debug_log("EMF: restore to a level that was not saved: " + std::to_string(level));
        return;
      }
      for (std::int64_t k = 0; k < steps; ++k) sink_.restore();
      st_ = saved_[std::size_t(depth - steps)];
      saved_.resize(std::size_t(depth - steps));
      // The sink's restored state no longer matches what was last sent, so every cache is emptied.
      sent_pen_.reset();
      sent_brush_.reset();
      sent_font_.reset();
      return;
    }
    case emr::setworldtransform: case emr::modifyworldtransform: {
      // Six floats from offset 8: m11, m12, m21, m22, dx, dy. Any value that is not finite or
      // exceeds 1e12 is fatal.
      Affine x{need(r.f32(8), "transform"), need(r.f32(12), "transform"), need(r.f32(16), "transform"),
               need(r.f32(20), "transform"), need(r.f32(24), "transform"), need(r.f32(28), "transform")};
      for (double v : {x.m11, x.m12, x.m21, x.m22, x.dx, x.dy})
        if (!std::isfinite(v) || std::fabs(v) > 1e12) bad("transform out of range");
      if (type == emr::setworldtransform) {
        st_.world = x;
        return;
      }
      // Mode 1 resets to identity, 2 applies the record first, 3 applies the existing transform
      // first, and 4 replaces it.
      switch (u(32)) {
        case 1: st_.world = Affine{}; break;
        case 2: st_.world = st_.world.after(x); break;  // the record's transform applies first
        case 3: st_.world = x.after(st_.world); break;
        case 4: st_.world = x; break;
        default: bad("unknown transform mode");
      }
      return;
    }
    case emr::selectobject: select(u(8)); return;
    case emr::deleteobject: {
      const std::uint32_t k = u(8);
      // Stock objects are never deleted.
      if (k & emr::stock_bit) return;
      if (k == 0 || k >= objects_.size()) bad_index(k);
      objects_[k].reset();  // a selected object stays in use until replaced
      return;
    }
    case emr::createpen: {
      PenObj p;
      p.pen.style = u(12);
      // Slot at 8, style at 12, width at 16 (negative becomes 0), colour at 24.
      p.pen.width = std::max(0, i(16));
      p.pen.color = u(24);
      store(u(8), p);
      return;
    }
    case emr::extcreatepen: {
      PenObj p;
      p.pen.extended = true;
      p.pen.style = u(28);
      p.pen.width = to_int(u(32));
      p.pen.color = u(40);
      const std::uint32_t n = u(48);
      // At most 16 user style entries, all inside the record.
      if (n > 16 || !r.has(52, std::size_t(n) * 4)) bad("pen style entries past the record");
      for (std::uint32_t k = 0; k < n; ++k) p.pen.user_style.push_back(*r.u32(52 + 4 * k));
      // A pen whose brush style is null becomes a null pen, keeping its other style bits.
      if (u(36) == brush_style::null) p.pen.style = (p.pen.style & ~pen_style::style_mask) | pen_style::null;
      store(u(8), p);
      return;
    }
    case emr::createbrushindirect: {
      BrushObj b;
      b.brush.style = u(12);
      b.brush.color = u(16);
      b.brush.hatch = i(20);
      // Brush styles other than solid, null and hatched become solid.
      if (b.brush.style != brush_style::solid && b.brush.style != brush_style::null &&
          b.brush.style != brush_style::hatched)
        b.brush.style = brush_style::solid;
      store(u(8), b);
      return;
    }
    case emr::createmonobrush: case emr::createdibpatternbrushpt: {
      BrushObj b;
      b.brush.style = type == emr::createmonobrush ? brush_style::pattern : brush_style::dibpattern;
      // The pattern is carried as a packed DIB in the brush.
      b.brush.pattern_dib = dib_at(r, u(16), u(20), u(24), u(28));
      if (b.brush.pattern_dib.empty()) skip_picture();
      b.brush.mono_pattern = type == emr::createmonobrush;
      store(u(8), b);
      return;
    }
    case emr::extcreatefontindirectw: {
      // The logical font's fields start at 12 and need 92 bytes. The face name is at most 32
      // UTF-16 units and ends at the first zero.
      if (r.size() < 12 + 92) bad("font record too short");
      FontObj f;
      f.font.height = i(12);
      f.font.width = i(16);
      f.font.escapement = i(20);
      f.font.orientation = i(24);
      f.font.weight = i(28);
      f.font.italic = *r.u8(32);
      f.font.underline = *r.u8(33);
      f.font.strike_out = *r.u8(34);
      f.font.char_set = *r.u8(35);
      f.font.out_precision = *r.u8(36);
      f.font.clip_precision = *r.u8(37);
      f.font.quality = *r.u8(38);
      f.font.pitch_and_family = *r.u8(39);
      std::u16string face;
      for (std::size_t k = 0; k < 32; ++k) {
        const char16_t c = char16_t(*r.u16(40 + 2 * k));
        if (!c) break;
        face.push_back(c);
      }
      f.font.face_name = utf16_to_utf8(face);
      store(u(8), f);
      return;
    }
    // A palette fills its slot, so later selects and deletes find a valid entry.
    case emr::createpalette: store(u(8), OtherObj{}); return;
    case emr::ellipse: case emr::rectangle: case emr::roundrect: case emr::arc: case emr::chord:
    case emr::pie: case emr::arcto: case emr::anglearc:
      draw_shape(type, r);
      return;
    // in_path_ tells shape_path whether to add to an open path or make a path of its own.
    case emr::beginpath: in_path_ = true; sink_.begin_path(); return;
    case emr::endpath: in_path_ = false; sink_.end_path(); return;
    case emr::abortpath: in_path_ = false; sink_.abort_path(); return;
    case emr::closefigure: sink_.close_figure(); return;
    case emr::flattenpath: sink_.flatten_path(); return;
    case emr::fillpath: ensure_draw(); sink_.fill_path(); return;
    case emr::strokepath: ensure_draw(); sink_.stroke_path(); return;
    case emr::strokeandfillpath: ensure_draw(); sink_.stroke_and_fill_path(); return;
    case emr::selectclippath: sink_.select_clip_path(int(u(8))); return;
    case emr::extselectcliprgn: clip_region_record(r); return;
    case emr::fillrgn: case emr::paintrgn: region_fill_record(type, r); return;
    case emr::gdicomment: comment_record(r); return;
    case emr::bitblt: case emr::stretchblt: case emr::stretchdibits: case emr::setdibitstodevice:
    case emr::alphablend: case emr::transparentblt:
      bitmap_record(type, r);
      return;
    case emr::exttextoutw: case emr::exttextouta: case emr::smalltextout: text_record(type, r); return;
    case 56: poly_draw(r, false); return;
    case emr::polydraw16: poly_draw(r, true); return;
    // State that playback onto these targets does not need.
    case emr::setbrushorgex: case emr::setmapperflags: case emr::selectpalette: case emr::seticmmode:
    case emr::setlayout: case 23: case 50: case 51: case 52: case 53: case 99: case 100: case 101:
    case 102: case 103: case 104: case 105: case 106: case 107: case 109: case 110: case 111:
    case 120: case 121: case 122:
      return;
    default:
      // Only types 0 or above 0x7FFF are fatal; other unknown types are counted and passed over.
      if (type == 0 || type > 0x7FFF) bad("unknown record type " + std::to_string(type));
      ++result_.unsupported;
      debug_log("EMF: record not handled: " + std::to_string(type));
      return;
  }
}

// Splits the sweep into n equal curves of at most a quarter turn, each with control distance k =
// 4/3 × tan(step/4). A quarter turn gives k ≈ 0.552. The 1e-9 keeps an exact quarter turn from
// becoming two pieces. The start point is added only when out is empty, then three points per
// curve.
void Player::ellipse_arc_beziers(double cx, double cy, double rx, double ry, double a0, double sweep,
                                 std::vector<std::array<double, 2>>& out) const {
  // Up to a quarter turn per curve; angles counter-clockwise with y down.
  const int n = std::max(1, int(std::ceil(std::fabs(sweep) / (pi / 2) - 1e-9)));
  const double step = sweep / n;
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  auto at = [&](double a) { return std::array<double, 2>{cx + rx * std::cos(a), cy - ry * std::sin(a)}; };
  if (out.empty()) out.push_back(at(a0));
  for (int s = 0; s < n; ++s) {
    const double a = a0 + s * step, b = a + step;
    out.push_back({cx + rx * (std::cos(a) - k * std::sin(a)), cy - ry * (std::sin(a) + k * std::cos(a))});
    out.push_back({cx + rx * (std::cos(b) + k * std::sin(b)), cy - ry * (std::sin(b) - k * std::cos(b))});
    out.push_back(at(b));
  }
}

// A shape the mapping turns or shears: drawn as a path of curves.
void Player::shape_path(const std::vector<std::array<double, 2>>& bez, bool closed, bool fill) {
  // Fewer than four points is not even one curve, so nothing is drawn.
  if (bez.size() < 4) return;
  const Affine m = total();
  std::vector<Point> pts;
  for (std::size_t k = 1; k < bez.size(); ++k) pts.push_back(map(m, bez[k][0], bez[k][1]));
  const Point first = map(m, bez[0][0], bez[0][1]);
  ensure_draw();
  // Inside an open path the figure just joins it; otherwise it gets its own path that is stroked
  // or stroked and filled.
  if (!in_path_) sink_.begin_path();
  sink_.move_to(first);
  sink_.poly_bezier_to(pts);
  if (closed) sink_.close_figure();
  if (!in_path_) {
    sink_.end_path();
    if (fill) sink_.stroke_and_fill_path();
    else sink_.stroke_path();
  }
  // The figure moved the sink's position, so it is set back to the recorded current point.
  sink_.move_to(map_pt(st_.current));
}

void Player::draw_shape(std::uint32_t type, const ByteReader& r) {
  auto i = [&](std::size_t o) { return need(r.i32(o), "its fields"); };
  // Centre at 8 and 12, radius at 16, start and sweep in degrees at 20 and 24. A sweep beyond two
  // full turns is fatal.
  if (type == emr::anglearc) {
    const double cx = i(8), cy = i(12), rad = need(r.u32(16), "radius");
    const double a0 = need(r.f32(20), "angle") * pi / 180, sw = need(r.f32(24), "angle") * pi / 180;
    if (!std::isfinite(a0) || !std::isfinite(sw) || std::fabs(sw) > 720 * pi / 180) bad("angle out of range");
    std::vector<std::array<double, 2>> bez;
    ellipse_arc_beziers(cx, cy, rad, rad, a0, sw, bez);
    ensure_pen();
    const Affine m = total();
    // A line from the current point to the arc's start, then the curves. The new current point is
    // the arc's end in logical units.
    sink_.line_to(map(m, bez[0][0], bez[0][1]));
    std::vector<Point> pts;
    for (std::size_t k = 1; k < bez.size(); ++k) pts.push_back(map(m, bez[k][0], bez[k][1]));
    if (!pts.empty()) sink_.poly_bezier_to(pts);
    st_.current = {to_int(bez.back()[0]), to_int(bez.back()[1])};
    return;
  }
  const Rect box = rect_at(r, 8);
  // An axis-aligned mapping lets the sink draw the shape itself; a turned or sheared one is drawn
  // from mapped corners or curves.
  const bool aligned = total().axis_aligned();
  const double cx = (double(box.left) + box.right) / 2, cy = (double(box.top) + box.bottom) / 2;
  const double rx = std::fabs(double(box.right) - box.left) / 2, ry = std::fabs(double(box.bottom) - box.top) / 2;
  switch (type) {
    case emr::rectangle: {
      if (aligned) {
        ensure_draw();
        sink_.rectangle(map_box(box));
        return;
      }
      const Point c[4] = {{box.left, box.top}, {box.right, box.top}, {box.right, box.bottom}, {box.left, box.bottom}};
      ensure_draw();
      sink_.polygon(map_pts(c));
      return;
    }
    case emr::ellipse: {
      if (aligned) {
        ensure_draw();
        sink_.ellipse(map_box(box));
        return;
      }
      std::vector<std::array<double, 2>> bez;
      ellipse_arc_beziers(cx, cy, rx, ry, 0, 2 * pi, bez);
      shape_path(bez, true, true);
      return;
    }
    case emr::roundrect: {
      const Size corner{i(24), i(28)};
      if (aligned) {
        const Affine m = total();
        ensure_draw();
        // Corner sizes scale by the mapping's diagonal terms, as magnitudes.
        sink_.round_rect(map_box(box), {to_int(std::fabs(corner.cx * m.m11)), to_int(std::fabs(corner.cy * m.m22))});
        return;
      }
      // Under a turned mapping the rounded rectangle is drawn as its four corners' polygon.
      const Point c[4] = {{box.left, box.top}, {box.right, box.top}, {box.right, box.bottom}, {box.left, box.bottom}};
      ensure_draw();
      sink_.polygon(map_pts(c));
      return;
    }
    default: break;
  }
  // Arcs: the points give directions from the centre.
  const Point p1{i(24), i(28)}, p2{i(32), i(36)};
  if (aligned) {
    ensure_draw();
    const Affine m = total();
    sink_.arc(type, map_box(box), map(m, p1.x, p1.y), map(m, p2.x, p2.y));
    if (type == emr::arcto) {
      // The new current point is where the ray toward p2 meets the ellipse. Example: centre (0,0),
      // rx 10 and p2 (0,-5) give a = π/2 and point (0,-10).
      const double a = std::atan2(-(p2.y - cy), p2.x - cx);
      st_.current = {to_int(cx + rx * std::cos(a)), to_int(cy - ry * std::sin(a))};
    }
    return;
  }
  // Angles use y flipped, and the sweep runs counter-clockwise from p1 to p2. Equal directions
  // give a full turn.
  const double a0 = std::atan2(-(p1.y - cy), p1.x - cx), a1 = std::atan2(-(p2.y - cy), p2.x - cx);
  double sweep = a1 - a0;
  if (sweep <= 0) sweep += 2 * pi;
  std::vector<std::array<double, 2>> arc_pts, bez;
  ellipse_arc_beziers(cx, cy, rx, ry, a0, sweep, arc_pts);
  if (type == emr::pie) {
    // From the centre: a straight first segment written as a curve.
    bez = {{cx, cy}, {cx, cy}, arc_pts[0], arc_pts[0]};
    bez.insert(bez.end(), arc_pts.begin() + 1, arc_pts.end());
  } else {
    bez = std::move(arc_pts);
  }
  // Arc and arcto are open and stroked only; chord and pie close and fill.
  shape_path(bez, type == emr::chord || type == emr::pie, type == emr::chord || type == emr::pie);
}

void Player::poly_draw(const ByteReader& r, bool small) {
  // Count at 24, points from 28, then one type byte per point after the points.
  const std::uint32_t n = need(r.u32(24), "count");
  const auto raw = points(r, 28, n, small);
  const std::size_t types_at = 28 + std::size_t(n) * (small ? 4 : 8);
  if (!r.has(types_at, n)) bad("point types past the record");
  const auto pts = map_pts(raw);
  ensure_pen();
  Point start = map_pt(st_.current);
  for (std::uint32_t k = 0; k < n;) {
    const std::uint8_t t = *r.u8(types_at + k);
    // Bits 0x06 choose the kind; the close flag is tested separately below.
    const std::uint8_t kind = t & 0x06;
    if (kind == path_point::moveto) {
      sink_.move_to(pts[k]);
      start = pts[k];
      ++k;
    } else if (kind == path_point::lineto) {
      sink_.line_to(pts[k]);
      ++k;
    } else if (kind == path_point::bezierto && k + 2 < n) {
      sink_.poly_bezier_to(std::span(pts).subspan(k, 3));
      k += 3;
    } else {
      bad("bad point type");
    }
    if (t & path_point::closefigure) {
      if (in_path_) sink_.close_figure();
      else sink_.line_to(start);
    }
  }
  if (n) st_.current = raw.back();
}

void Player::clip_region_record(const ByteReader& r) {
  // Size at 8 and mode at 12; modes outside 1 to 5 are fatal.
  const std::uint32_t cb = need(r.u32(8), "region size"), mode = need(r.u32(12), "region mode");
  if (mode < 1 || mode > 5) bad("bad region mode");
  if (cb == 0) {
    // With no data only copy mode acts, clearing the clip with an empty list; other modes change
    // nothing.
    if (mode == region::rgn_copy) sink_.select_clip_rects({}, region::rgn_copy);
    return;
  }
  if (cb < 32 || !r.has(16, cb)) bad("region data past the record");
  const std::uint32_t count = need(r.u32(24), "region count");
  // Region header of 32 bytes, count at its offset 8, rectangles from its offset 32, each 16 bytes
  // in device units.
  if (count > (cb - 32) / 16) bad("region rectangles past the data");
  std::vector<Rect> rects;
  rects.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) rects.push_back(map_device_rect(rect_at(r, 48 + 16 * std::size_t(k))));
  sink_.select_clip_rects(rects, int(mode));
}

void Player::region_fill_record(std::uint32_t type, const ByteReader& r) {
  const std::uint32_t cb = need(r.u32(24), "region size");
  // Fill-region data starts at 32 after a brush index at 28; paint-region data starts at 28 and
  // uses the current brush.
  const std::size_t at = type == emr::fillrgn ? 32 : 28;
  if (cb < 32 || !r.has(at, cb)) bad("region data past the record");
  const std::uint32_t count = need(r.u32(at + 8), "region count");
  if (count > (cb - 32) / 16) bad("region rectangles past the data");
  auto keep = st_.brush;
  if (type == emr::fillrgn) select(need(r.u32(28), "brush"));
  ensure_brush();
  for (std::uint32_t k = 0; k < count; ++k)
    sink_.stretch_dib_bits(map_box(rect_at(r, at + 32 + 16 * std::size_t(k))), {}, {}, rop::patcopy);
  // The brush selected before the record comes back, so a fill-region brush stays only for this
  // record.
  st_.brush = keep;
}

void Player::comment_record(const ByteReader& r) {
  const std::uint32_t cb = need(r.u32(8), "comment size");
  // Comment data starts at 12 and must fit inside the record.
  if (!r.has(12, cb)) bad("comment data past the record");
  // Public comments can carry whole metafiles; they play in the output
  // rectangle they name, a few levels deep at most.
  if (cb < 40 || *r.u32(12) != emr::comment_public || *r.u32(16) != 0x40000004) return;
  const Rect out = rect_at(r, 20);
  const std::uint32_t formats = *r.u32(36);
  // Each format entry is 16 bytes: signature at 0, size at 8, offset at 12, the offset counted
  // from the data start.
  if (formats > (cb - 28) / 16) bad("comment formats past the data");
  for (std::uint32_t k = 0; k < formats; ++k) {
    const std::size_t f = 40 + 16 * std::size_t(k);
    const std::uint32_t sig = need(r.u32(f), "format"), size = need(r.u32(f + 8), "format"),
                        at = need(r.u32(f + 12), "format");
    // The first entry with the metafile signature is played, then the record ends; other entries
    // are passed over.
    if (sig != emr::signature) continue;
    if (!r.has(12 + std::size_t(at), size) || std::size_t(at) + size > cb) bad("embedded metafile past the comment");
    // Depth past the options' limit is fatal for the whole playback.
    if (depth_ >= opt_.max_nesting) bad("metafiles nested too deep");
    const Rect target = map_box(out);
    // The inner player's start() and stop() bracket its own sink save and restore.
    Player inner(sink_, opt_, depth_ + 1);
    PlayResult res = inner.play(r.slice(12 + at, size), target);
    for (auto& why : res.skipped) result_.skipped.push_back("embedded metafile: " + why);
    if (!res.ok) bad("embedded metafile: " + res.error);
    // The inner playback changed the sink's pen, brush and font, so the caches are emptied.
    sent_pen_.reset();
    sent_brush_.reset();
    sent_font_.reset();
    return;
  }
}

// A rectangle from an origin and a size, kept within the coordinate range.
Rect span_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  // Corners are not ordered: x 10 with width -20 gives right -10.
  return {to_int(x), to_int(y), to_int(double(x) + w), to_int(double(y) + h)};
}

void Player::bitmap_record(std::uint32_t type, const ByteReader& r) {
  auto u = [&](std::size_t o) { return need(r.u32(o), "its fields"); };
  auto i = [&](std::size_t o) { return need(r.i32(o), "its fields"); };
  Rect dest, src;
  std::uint32_t rop = rop::srccopy;
  std::vector<std::uint8_t> dib;
  switch (type) {
    case emr::bitblt: case emr::stretchblt: case emr::alphablend: case emr::transparentblt: {
      // Destination at 24 to 36, a raster operation at 40 for the two block-transfer types, source
      // origin at 44 and 48, bitmap offsets and sizes at 84 to 96.
      const std::int32_t x = i(24), y = i(28), w = i(32), h = i(36);
      dest = span_rect(x, y, w, h);
      rop = type == emr::bitblt || type == emr::stretchblt ? u(40) : rop::srccopy;
      const std::int32_t sx = i(44), sy = i(48);
      const std::uint32_t off_bmi = u(84), cb_bmi = u(88), off_bits = u(92), cb_bits = u(96);
      std::int32_t sw = w, sh = h;
      // Only bitblt uses the destination size for the source; the others read the source size at
      // 100 and 104.
      if (type != emr::bitblt) {
        sw = i(100);
        sh = i(104);
      }
      src = span_rect(sx, sy, sw, sh);
      if (cb_bmi) {
        dib = dib_at(r, off_bmi, cb_bmi, off_bits, cb_bits);
        if (dib.empty()) skip_picture();
      } else if (type != emr::bitblt && type != emr::stretchblt) {
        return;
      }
      break;
    }
    case emr::stretchdibits: case emr::setdibitstodevice: {
      // Destination origin at 24, source at 32 to 44, bitmap at 48 to 60. stretchdibits adds a
      // raster operation at 68 and a destination size at 72.
      const std::int32_t x = i(24), y = i(28), sx = i(32), sy = i(36), sw = i(40), sh = i(44);
      src = span_rect(sx, sy, sw, sh);
      dib = dib_at(r, u(48), u(52), u(56), u(60));
      if (dib.empty()) skip_picture();
      if (type == emr::stretchdibits) {
        rop = u(68);
        dest = span_rect(x, y, i(72), i(76));
      } else {
        dest = span_rect(x, y, sw, sh);
      }
      break;
    }
    default: return;
  }
  // Destination corners in logical units; a turned mapping keeps the box.
  const Affine m = total();
  const Point a = map(m, dest.left, dest.top), b = map(m, dest.right, dest.bottom);
  // Corners are not ordered, so a flipped mapping reaches the sink as a flipped destination.
  const Rect d{a.x, a.y, b.x, b.y};
  // The brush is sent for raster operations that use a pattern.
  ensure_brush();
  sink_.stretch_dib_bits(d, src, dib, rop);
}

void Player::text_record(std::uint32_t type, const ByteReader& r) {
  auto u = [&](std::size_t o) { return need(r.u32(o), "its fields"); };
  auto i = [&](std::size_t o) { return need(r.i32(o), "its fields"); };
  Point ref;
  std::uint32_t options = 0;
  std::optional<Rect> rect;
  std::u16string text;
  std::vector<std::int32_t> dx;
  std::uint8_t charset_of_font = charset::default_;
  // 8-bit text is decoded in the code page of the selected font's character set.
  if (st_.font) charset_of_font = std::get<FontObj>(*st_.font).font.char_set;
  if (type == emr::smalltextout) {
    // Reference point at 8 and 12, count at 16, options at 20; the clip rectangle at 36 is present
    // only when bit 0x100 is clear.
    ref = {i(8), i(12)};
    const std::uint32_t n = u(16);
    options = u(20);
    std::size_t at = 36;
    if (!(options & 0x100)) {
      rect = rect_at(r, at);
      at += 16;
    }
    const bool bytes = options & 0x200;
    if (n > r.size() || !r.has(at, std::size_t(n) * (bytes ? 1 : 2))) bad("text past the record");
    if (bytes) {
      auto s = r.slice(at, n);
      text = decode_bytes(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()),
                          code_page_of_charset(charset_of_font));
    } else {
      for (std::uint32_t k = 0; k < n; ++k) text.push_back(char16_t(*r.u16(at + 2 * k)));
    }
    // These two bits describe only this record's layout and are cleared before the options go to
    // the sink.
    options &= ~0x300u;
  } else {
    // Bounds, graphics mode and scales, then the text description.
    ref = {i(36), i(40)};
    // Reference point at 36, count at 44, string offset at 48, options at 52, rectangle at 56,
    // advances offset at 72.
    const std::uint32_t n = u(44), off_string = u(48);
    options = u(52);
    const Rect rc = rect_at(r, 56);
    const std::uint32_t off_dx = u(72);
    if (options & (eto::opaque | eto::clipped)) rect = rc;
    const bool wide = type == emr::exttextoutw;
    if (n > r.size() || !r.has(off_string, std::size_t(n) * (wide ? 2 : 1))) bad("text past the record");
    if (wide) {
      for (std::uint32_t k = 0; k < n; ++k) text.push_back(char16_t(*r.u16(off_string + 2 * k)));
    } else {
      auto s = r.slice(off_string, n);
      text = decode_bytes(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()),
                          code_page_of_charset(charset_of_font));
      // Decoding to a different number of units drops pdy, and the advances are then not used at
      // all.
      if (text.size() != n) options &= ~std::uint32_t(eto::pdy);
    }
    // With pdy each character has an x and a y advance.
    const std::size_t per = (options & eto::pdy) ? 2 : 1;
    if (off_dx != 0 && n > 0) {
      if (!r.has(off_dx, std::size_t(n) * 4 * per)) bad("advances past the record");
      if (text.size() == n) {
        const Affine m = total();
        const double fx = m.scale_x(), fy = m.scale_y();
        // Scaled along the running sum so that rounding does not drift.
        double run = 0;
        // Example: advances 10, 10, 10 at scale 0.35 give running sums 3.5, 7 and 10.5, rounded to
        // 4, 7 and 11, so dx is 4, 3, 4. The total 11 matches the scaled total, where rounding
        // each advance alone would give 12.
        std::int64_t placed = 0;
        for (std::uint32_t k = 0; k < n * per; ++k) {
          const std::int32_t v = *r.i32(off_dx + 4 * k);
          if (per == 2 && k % 2) {
            dx.push_back(to_int(v * fy));
          } else {
            run += v * fx;
            // The running total is clamped to the coordinate limit before rounding.
            const std::int64_t want = std::llround(std::clamp(run, -coord_limit, coord_limit));
            dx.push_back(std::int32_t(want - placed));
            placed = want;
          }
        }
      }
    }
  }
  // An empty string draws nothing and sends no font.
  if (text.empty()) return;
  ensure_font();
  ensure_brush();
  std::optional<Rect> mapped_rect;
  if (rect) mapped_rect = map_box(*rect);
  // With the update-current-point flag, text starts at the current point instead of the record's
  // reference.
  const Point at = (st_.text_align & text_align::updatecp) ? map_pt(st_.current) : map_pt(ref);
  sink_.ext_text_out_w(at, options, mapped_rect ? &*mapped_rect : nullptr, text, dx);
}

}  // namespace

// Applies to every later playback that meets a JPEG or PNG bitmap.
void set_embedded_picture_decoder(EmbeddedPictureDecoder decoder) { embedded_decoder.store(decoder); }

PlayResult play_emf(std::span<const std::uint8_t> emf, MetafileSink& sink, const Rect& target,
                    const PlayOptions& options) {
  // One-shot playback: a fresh Player at depth 0.
  Player p(sink, options, 0);
  return p.play(emf, target);
}

struct EmfFeed::Impl {
  // options is declared before player, so the copy exists before the player takes a reference to
  // it.
  Impl(MetafileSink& sink, const PlayOptions& o) : options(o), player(sink, options, 0) {}
  PlayOptions options;
  Player player;
};

// The mapping onto the target is a scale only, with no offset; the header comes from the caller,
// not from the records.
EmfFeed::EmfFeed(MetafileSink& sink, const EmfHeader& header, double scale_x, double scale_y,
                 const PlayOptions& options)
    : impl_(std::make_unique<Impl>(sink, options)) {
  Affine t;
  t.m11 = scale_x;
  t.m22 = scale_y;
  impl_->player.start(header, t);
}

// Puts the sink back even if feeding stopped on a failed record.
EmfFeed::~EmfFeed() { impl_->player.stop(); }

bool EmfFeed::feed(std::span<const std::uint8_t> records) { return impl_->player.feed(records); }

const PlayResult& EmfFeed::result() const { return impl_->player.result(); }

}  // namespace tessara::gdi

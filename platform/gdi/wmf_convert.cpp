/*
 * Converts a Windows metafile image into an EMF byte image through EmfWriter. run() reads an
 * optional placeable head, checks the standard header, sizes the object table, works out a frame
 * from the placeable box or from an extent() pre-pass, and writes a mapping that fits the metafile
 * window onto that frame. It then walks the records with each_record and hands each one to
 * convert(), which uses blit(), text() and parse_region() for the harder layouts. The parallel
 * vectors slots_, charsets_ and regions_ form the WMF object table, and an EMF object number is
 * always its slot index plus one. A Bad exception ends the whole conversion with an empty result,
 * while a Skipped exception drops only the current record.
 */
#include "platform/gdi/wmf_convert.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/gdi/charset.h"
#include "platform/gdi/emf_format.h"
#include "platform/gdi/emf_writer.h"
#include "platform/gdi/objects.h"

namespace tessara::gdi {
namespace {

namespace wmr {
// A record with this function number ends each_record's walk, even when bytes follow it.
constexpr std::uint16_t eof = 0x0000;
constexpr std::uint16_t setbkcolor = 0x0201;
constexpr std::uint16_t setbkmode = 0x0102;
constexpr std::uint16_t setmapmode = 0x0103;
constexpr std::uint16_t setrop2 = 0x0104;
constexpr std::uint16_t setpolyfillmode = 0x0106;
constexpr std::uint16_t setstretchbltmode = 0x0107;
constexpr std::uint16_t settextcolor = 0x0209;
constexpr std::uint16_t setwindoworg = 0x020B;
constexpr std::uint16_t setwindowext = 0x020C;
constexpr std::uint16_t setviewportorg = 0x020D;
constexpr std::uint16_t setviewportext = 0x020E;
constexpr std::uint16_t offsetwindoworg = 0x020F;
constexpr std::uint16_t scalewindowext = 0x0410;
constexpr std::uint16_t offsetviewportorg = 0x0211;
constexpr std::uint16_t scaleviewportext = 0x0412;
constexpr std::uint16_t lineto = 0x0213;
constexpr std::uint16_t moveto = 0x0214;
constexpr std::uint16_t excludecliprect = 0x0415;
constexpr std::uint16_t intersectcliprect = 0x0416;
constexpr std::uint16_t arc = 0x0817;
constexpr std::uint16_t ellipse = 0x0418;
constexpr std::uint16_t pie = 0x081A;
constexpr std::uint16_t rectangle = 0x041B;
constexpr std::uint16_t roundrect = 0x061C;
constexpr std::uint16_t patblt = 0x061D;
constexpr std::uint16_t savedc = 0x001E;
constexpr std::uint16_t setpixel = 0x041F;
constexpr std::uint16_t textout = 0x0521;
constexpr std::uint16_t polygon = 0x0324;
constexpr std::uint16_t polyline = 0x0325;
constexpr std::uint16_t escape = 0x0626;
constexpr std::uint16_t restoredc = 0x0127;
constexpr std::uint16_t fillregion = 0x0228;
constexpr std::uint16_t paintregion = 0x012B;
constexpr std::uint16_t selectclipregion = 0x012C;
constexpr std::uint16_t selectobject = 0x012D;
constexpr std::uint16_t settextalign = 0x012E;
constexpr std::uint16_t chord = 0x0830;
constexpr std::uint16_t setmapperflags = 0x0231;
constexpr std::uint16_t exttextout = 0x0A32;
constexpr std::uint16_t setdibtodev = 0x0D33;
constexpr std::uint16_t selectpalette = 0x0234;
constexpr std::uint16_t realizepalette = 0x0035;
constexpr std::uint16_t polypolygon = 0x0538;
constexpr std::uint16_t dibbitblt = 0x0940;
constexpr std::uint16_t dibstretchblt = 0x0B41;
constexpr std::uint16_t dibcreatepatternbrush = 0x0142;
constexpr std::uint16_t stretchdib = 0x0F43;
constexpr std::uint16_t deleteobject = 0x01F0;
constexpr std::uint16_t createpalette = 0x00F7;
constexpr std::uint16_t createpatternbrush = 0x01F9;
constexpr std::uint16_t createpenindirect = 0x02FA;
constexpr std::uint16_t createfontindirect = 0x02FB;
constexpr std::uint16_t createbrushindirect = 0x02FC;
constexpr std::uint16_t createregion = 0x06FF;
}  // namespace wmr

// Fatal parse failure: only run() catches it, and it then clears the output EMF and keeps the
// reason.
struct Bad {
  std::string why;
};
[[noreturn]] void bad(std::string why) { throw Bad{std::move(why)}; }

// A well-formed record naming an object outside the table: it is left out
// and the conversion goes on.
struct Skipped {
  std::string why;
};
// Thrown from convert() for object records. run()'s catch around each record adds the text to
// out_.skipped and goes on with the next record.
[[noreturn]] void bad_index(std::size_t i) {
  throw Skipped{"object index " + std::to_string(i) + " outside the table"};
}

// One record: its parameters as 16-bit words after the 6-byte record head.
struct Rec {
  // r covers the whole record, including its 6-byte head: a u32 size in words followed by the u16
  // function number.
  ByteReader r;
  std::uint16_t fn;
  // each_record only builds records of at least 3 words (6 bytes), so this cannot underflow. For
  // example, a 10-byte record has 2 parameter words.
  std::size_t words() const { return (r.size() - 6) / 2; }
  // Any read past the record throws Bad, so a bad index in any record stops the whole conversion,
  // not just that record.
  std::int16_t w(std::size_t i) const {
    auto v = r.i16(6 + 2 * i);
    if (!v) bad("record too short for its parameters");
    return *v;
  }
  std::uint16_t uw(std::size_t i) const { return std::uint16_t(w(i)); }
  // The low word comes first: words 0x0020 then 0x00CC give 0x00CC0020, which is rop::srccopy.
  std::uint32_t dw(std::size_t i) const { return std::uint32_t(uw(i)) | (std::uint32_t(uw(i + 1)) << 16); }
  // Returns the bytes from parameter word `word` to the end of the record. A start exactly at the
  // end gives an empty span, and a start past it throws Bad.
  std::span<const std::uint8_t> tail(std::size_t word) const {
    const std::size_t at = 6 + 2 * word;
    if (at > r.size()) bad("record too short for its data");
    return r.slice(at, r.size() - at);
  }
};

// Only pen, brush and font slots become EMF objects. Region and other slots only keep later
// indices in step.
enum class Slot : std::uint8_t { free, pen, brush, font, region, other };

class Converter {
 public:
  // The span is not owned, so the bytes must outlive the converter.
  explicit Converter(std::span<const std::uint8_t> d) : data_(d) {}
  WmfConversion run();

 private:
  std::span<const std::uint8_t> data_;
  // Set to 22 when a placeable head comes first, else 0. The standard header starts here.
  std::size_t base_ = 0;
  // slots_, charsets_ and regions_ always have the same length and are grown together in
  // add_object.
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> charsets_;
  std::vector<std::vector<Rect>> regions_;
  // The charset of the last selected font, used to decode text bytes. It is 0 until a font is
  // selected.
  std::uint8_t charset_ = 0;
  // Kept so that offsetwindoworg can be written as an absolute setwindoworgex.
  Point window_org_;
  // Created in run() once the frame is known. convert() and its helpers dereference it, so they
  // must run after that point.
  std::unique_ptr<EmfWriter> w_;
  // run() moves this out at its end, so each Converter converts once.
  WmfConversion out_;

  template <class F>
  void each_record(F&& f);
  Rect extent();
  std::uint32_t add_object(Slot kind);
  void convert(const Rec& rec);
  void blit(const Rec& rec);
  void text(const Rec& rec);
  std::vector<Rect> parse_region(const Rec& rec);
};

template <class F>
void Converter::each_record(F&& f) {
  ByteReader all(data_);
  // 18 bytes is the 9-word standard header that run() requires.
  std::size_t off = base_ + 18;
  while (off < data_.size()) {
    const auto size_words = all.u32(off);
    const auto fn = all.u16(off + 4);
    if (!size_words || !fn) bad("record head past the end of the file");
    // The size counts words including the 3-word head. Comparing it with the remaining bytes
    // halved avoids overflowing size*2; for example, 100 bytes left allows at most 50 words.
    if (*size_words < 3 || *size_words > (data_.size() - off) / 2) bad("bad record size " + std::to_string(*size_words));
    const Rec rec{ByteReader(data_.subspan(off, std::size_t(*size_words) * 2)), *fn};
    if (rec.fn == wmr::eof) return;
    f(rec);
    off += std::size_t(*size_words) * 2;
  }
}

// The picture's logical extent when it sets no window: what its shapes touch.
Rect Converter::extent() {
  // Only the first window origin and the first window extent count; later ones are ignored.
  std::optional<Point> org;
  std::optional<Size> ext;
  // The start values are crossed int16 limits, so the first point sets both bounds.
  int x0 = 0x7FFF, y0 = 0x7FFF, x1 = -0x8000, y1 = -0x8000;
  auto add = [&](int x, int y) {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  };
  each_record([&](const Rec& r) {
    switch (r.fn) {
      // WMF stores coordinates in reverse order: y in word 0 and x in word 1.
      case wmr::setwindoworg: if (!org) org = Point{r.w(1), r.w(0)}; break;
      case wmr::setwindowext: if (!ext) ext = Size{r.w(1), r.w(0)}; break;
      case wmr::lineto: case wmr::moveto: add(r.w(1), r.w(0)); break;
      // Words 0..3 hold bottom, right, top and left, so both corners are added.
      case wmr::rectangle: case wmr::ellipse: add(r.w(3), r.w(2)); add(r.w(1), r.w(0)); break;
      case wmr::polygon: case wmr::polyline: {
        // The count is clamped to what the record holds, so a wrong count does not throw here. For
        // example, a count of 10 in a 7-word record gives 3 points.
        const std::size_t n = std::min<std::size_t>(std::uint16_t(r.w(0)), (r.words() - 1) / 2);
        for (std::size_t i = 0; i < n; ++i) add(r.w(1 + 2 * i), r.w(2 + 2 * i));
        break;
      }
      default: break;
    }
  });
  // A window extent that is non-zero on both axes wins, with the origin defaulting to 0,0. A
  // negative extent gives right < left; run() takes the absolute size.
  if (ext && ext->cx != 0 && ext->cy != 0) {
    const Point o = org.value_or(Point{});
    return {o.x, o.y, o.x + ext->cx, o.y + ext->cy};
  }
  // A lone point or a line along one axis has no area, so the picture falls back to a 0..1000
  // square.
  if (x1 > x0 && y1 > y0) return {x0, y0, x1, y1};
  return {0, 0, 1000, 1000};
}

// Returns the 0-based slot and hands index+1 to the writer, matching the object numbers used in
// every EMF record here.
std::uint32_t Converter::add_object(Slot kind) {
  // A new object takes the lowest free slot.
  auto it = std::find(slots_.begin(), slots_.end(), Slot::free);
  if (it == slots_.end()) {
    // WMF object records name slots with a 16-bit word, so the table never grows past that range.
    if (slots_.size() >= 0xFFFF) bad("object table full");
    slots_.push_back(Slot::free);
    charsets_.push_back(0);
    regions_.emplace_back();
    it = slots_.end() - 1;
  }
  *it = kind;
  const auto index = std::uint32_t(it - slots_.begin());
  w_->use_object_index(index + 1);
  return index;
}

// The scan count is word 4 and the box is words 6..9 (left, top, right, bottom). Scans start at
// word 10, and each takes count, top, bottom, count x values and a trailing word, 3+count+1 words
// in all. A scan with count 2 takes 6 words and yields one rectangle.
std::vector<Rect> Converter::parse_region(const Rec& rec) {
  // Region head: next-in-chain, type, count, size, scan count, max scan, box; then the scans.
  std::vector<Rect> rects;
  const std::size_t n = rec.words();
  const int scans = rec.w(4);
  const Rect box{rec.w(6), rec.w(7), rec.w(8), rec.w(9)};
  std::size_t at = 10;
  for (int s = 0; s < scans; ++s) {
    // If the words run out, the scans read so far are kept.
    if (at + 3 > n) break;
    const int count = std::uint16_t(rec.w(at));
    const int top = rec.w(at + 1), bottom = rec.w(at + 2);
    // An odd count cannot pair left and right edges.
    if (count % 2 || at + 3 + std::size_t(count) + 1 > n) {
      // Scans that do not fit their record: the box stands for the region.
      debug_log("WMF: region scans do not fit; using its box");
      return {box};
    }
    for (int k = 0; k < count; k += 2)
      rects.push_back({rec.w(at + 3 + std::size_t(k)), top, rec.w(at + 4 + std::size_t(k)), bottom});
    at += 3 + std::size_t(count) + 1;
  }
  // A region with no usable scans but a positive box becomes that box. Otherwise the result is
  // empty, and the fill, paint and clip cases then ignore it.
  if (rects.empty() && box.right > box.left && box.bottom > box.top) rects.push_back(box);
  return rects;
}

// textout holds a count, the string padded to whole words, then y and x. exttextout holds y, x,
// count and options, a rectangle when opaque or clipped is set, the string, and then optional
// advances, one per byte.
void Converter::text(const Rec& rec) {
  std::int32_t x, y;
  std::uint32_t options = 0;
  std::optional<Rect> rect;
  std::span<const std::uint8_t> bytes;
  std::vector<std::int32_t> dx;
  if (rec.fn == wmr::textout) {
    const std::size_t n = std::uint16_t(rec.w(0));
    // Padding the string to whole words: n=5 takes 3 words, so y is w(4) and x is w(5).
    const std::size_t words = (n + 1) / 2;
    if (1 + words + 2 > rec.words()) bad("text past the record");
    // Byte 8 comes after the 6-byte head and the count word.
    bytes = rec.r.slice(8, n);
    y = rec.w(1 + words);
    x = rec.w(2 + words);
  } else {
    y = rec.w(0);
    x = rec.w(1);
    const std::size_t n = std::uint16_t(rec.w(2));
    options = std::uint16_t(rec.w(3));
    std::size_t at = 4;
    if (options & (eto::opaque | eto::clipped)) {
      rect = Rect{rec.w(4), rec.w(5), rec.w(6), rec.w(7)};
      at = 8;
    }
    const std::size_t words = (n + 1) / 2;
    if (at + words > rec.words()) bad("text past the record");
    // 6 + 2*at turns a word index into a byte offset.
    bytes = rec.r.slice(6 + 2 * at, n);
    // Advances follow when the record has room for them.
    if (at + words + n <= rec.words())
      for (std::size_t i = 0; i < n; ++i) dx.push_back(rec.w(at + words + i));
  }
  const std::u16string wide = decode_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), code_page_of_charset(charset_));
  // The advances are per byte. If decoding changes the character count, as with multi-byte
  // charsets, they no longer line up, so they are dropped.
  if (wide.size() != bytes.size()) dx.clear();
  // The advance list holds one value per character, not the x/y pairs that this flag announces.
  options &= ~std::uint32_t(eto::pdy);
  w_->text_record({}, {x, y}, options, rect ? &*rect : nullptr, wide, dx);
}

// Each layout stores its parameters in reverse. The raster operation is the first dword, except in
// setdibtodev, where it is fixed to srccopy.
void Converter::blit(const Rec& rec) {
  Rect dest, src;
  std::uint32_t rop = rec.dw(0);
  std::span<const std::uint8_t> dib;
  switch (rec.fn) {
    case wmr::dibbitblt:
      // Exactly 9 words means no bitmap follows, so the record is written as a pattern blit over
      // the destination. For dibstretchblt, 11 words means the same.
      if (rec.words() == 9) {  // no bitmap: a pattern operation
        dest = {rec.w(8), rec.w(7), rec.w(8) + rec.w(6), rec.w(7) + rec.w(5)};
        w_->bit_blt_record({}, dest, rop, {}, white, {}, 0);
        return;
      }
      src = {rec.w(3), rec.w(2), rec.w(3) + rec.w(5), rec.w(2) + rec.w(4)};
      dest = {rec.w(7), rec.w(6), rec.w(7) + rec.w(5), rec.w(6) + rec.w(4)};
      dib = rec.tail(8);
      break;
    case wmr::dibstretchblt:
      if (rec.words() == 11) {
        dest = {rec.w(10), rec.w(9), rec.w(10) + rec.w(8), rec.w(9) + rec.w(7)};
        w_->bit_blt_record({}, dest, rop, {}, white, {}, 0);
        return;
      }
      src = {rec.w(5), rec.w(4), rec.w(5) + rec.w(3), rec.w(4) + rec.w(2)};
      dest = {rec.w(9), rec.w(8), rec.w(9) + rec.w(7), rec.w(8) + rec.w(6)};
      dib = rec.tail(10);
      break;
    case wmr::stretchdib:
      src = {rec.w(6), rec.w(5), rec.w(6) + rec.w(4), rec.w(5) + rec.w(3)};
      dest = {rec.w(10), rec.w(9), rec.w(10) + rec.w(8), rec.w(9) + rec.w(7)};
      dib = rec.tail(11);
      break;
    case wmr::setdibtodev:
      rop = rop::srccopy;
      src = {rec.w(4), rec.w(3), rec.w(4) + rec.w(6), rec.w(3) + rec.w(5)};
      dest = {rec.w(8), rec.w(7), rec.w(8) + rec.w(6), rec.w(7) + rec.w(5)};
      dib = rec.tail(9);
      break;
    default: return;
  }
  // The stored colour table may be shorter than the depth calls for.
  std::vector<std::uint8_t> packed(dib.begin(), dib.end());
  ByteReader hr(dib);
  const std::int64_t width = hr.i32(4).value_or(0), height = std::abs(std::int64_t(hr.i32(8).value_or(0)));
  const std::int64_t bpp = hr.u16(14).value_or(0);
  // The bounds keep the 64-bit product small. If they fail, image is 0 and the bytes pass on
  // unchanged.
  const bool sane = width > 0 && width <= max_bitmap_side && height <= max_bitmap_side && bpp <= 32;
  const std::int64_t image = sane ? (width * bpp + 31) / 32 * 4 * height : 0;
  if (image > 0 && image < std::int64_t(dib.size())) {
    std::vector<std::uint8_t> head(dib.begin(), dib.end() - std::ptrdiff_t(image));
    fix_colour_count(head);
    head.insert(head.end(), dib.end() - std::ptrdiff_t(image), dib.end());
    packed = std::move(head);
  }
  std::size_t hb = dib_header_bytes(packed);
  // When dib_header_bytes rejects the data, only compression 4 or 5 (JPEG, PNG) is accepted, with
  // a declared header size of at least 40 bytes that fits in the data. That size then becomes the
  // header length.
  if (!hb || hb > packed.size()) {
    // A JPEG or PNG picture goes on as it is, for the player to decode.
    const auto compression = ByteReader(dib).u32(16), size = ByteReader(dib).u32(0);
    if (!compression || (*compression != 4 && *compression != 5) || !size || *size < 40 || *size > dib.size())
      bad("bad bitmap header");
    packed.assign(dib.begin(), dib.end());
    hb = *size;
  }
  w_->stretch_dib_record({}, dest, src, packed, hb, rop);
}

// Turns one WMF record into zero or more EMF records. box(i) reads four reversed words: bottom at
// i, right at i+1, top at i+2 and left at i+3.
void Converter::convert(const Rec& rec) {
  auto box = [&](std::size_t i) { return Rect{rec.w(i + 3), rec.w(i + 2), rec.w(i + 1), rec.w(i)}; };
  switch (rec.fn) {
    case wmr::setbkcolor: w_->u32_record(emr::setbkcolor, rec.dw(0)); return;
    case wmr::settextcolor: w_->u32_record(emr::settextcolor, rec.dw(0)); return;
    case wmr::setbkmode: w_->u32_record(emr::setbkmode, rec.uw(0)); return;
    case wmr::setrop2: w_->u32_record(emr::setrop2, rec.uw(0)); return;
    case wmr::setpolyfillmode: w_->u32_record(emr::setpolyfillmode, rec.uw(0)); return;
    case wmr::setstretchbltmode: w_->u32_record(emr::setstretchbltmode, rec.uw(0)); return;
    case wmr::settextalign: w_->u32_record(emr::settextalign, rec.uw(0)); return;
    case wmr::setmapmode:
      // The frame mapping stands in for the fixed modes; the scalable ones keep their meaning.
      if (rec.uw(0) == 7 || rec.uw(0) == 8) w_->u32_record(emr::setmapmode, rec.uw(0));
      return;
    case wmr::setwindoworg:
      window_org_ = {rec.w(1), rec.w(0)};
      w_->pair_record(emr::setwindoworgex, window_org_.x, window_org_.y);
      return;
    case wmr::offsetwindoworg:
      window_org_ = {window_org_.x + rec.w(1), window_org_.y + rec.w(0)};
      w_->pair_record(emr::setwindoworgex, window_org_.x, window_org_.y);
      return;
    case wmr::setwindowext: {
      const std::int32_t cx = rec.w(1), cy = rec.w(0);
      // A zero extent is skipped because it would leave the mapping with no size.
      if (cx != 0 && cy != 0) w_->pair_record(emr::setwindowextex, cx, cy);
      return;
    }
    case wmr::scalewindowext: {
      auto& o = w_->begin_record(emr::scalewindowextex);
      o.i32(rec.w(3));
      o.i32(rec.w(2));
      o.i32(rec.w(1));
      o.i32(rec.w(0));
      w_->end_record();
      return;
    }
    // These are dropped because run() fixes the viewport onto the frame.
    case wmr::setviewportorg: case wmr::setviewportext: case wmr::offsetviewportorg:
    case wmr::scaleviewportext:
      return;  // the viewport is where the picture is played
    case wmr::lineto: w_->pair_record(emr::lineto, rec.w(1), rec.w(0)); return;
    case wmr::moveto: w_->pair_record(emr::movetoex, rec.w(1), rec.w(0)); return;
    case wmr::excludecliprect: w_->rect_record(emr::excludecliprect, box(0)); return;
    case wmr::intersectcliprect: w_->rect_record(emr::intersectcliprect, box(0)); return;
    case wmr::rectangle: w_->rect_record(emr::rectangle, box(0)); return;
    case wmr::ellipse: w_->rect_record(emr::ellipse, box(0)); return;
    case wmr::roundrect: {
      auto& o = w_->begin_record(emr::roundrect);
      o.rect(box(2));
      o.i32(rec.w(1));
      o.i32(rec.w(0));
      w_->end_record();
      return;
    }
    case wmr::arc: case wmr::pie: case wmr::chord: {
      const std::uint32_t t = rec.fn == wmr::arc ? emr::arc : rec.fn == wmr::pie ? emr::pie : emr::chord;
      // Words 4..7 hold the box, words 3 and 2 the start point (x, y), and words 1 and 0 the end
      // point.
      w_->arc_record(t, box(4), {rec.w(3), rec.w(2)}, {rec.w(1), rec.w(0)});
      return;
    }
    case wmr::patblt: {
      // The raster operation takes words 0-1, followed by height, width, y and x.
      const Rect d{rec.w(5), rec.w(4), rec.w(5) + rec.w(3), rec.w(4) + rec.w(2)};
      w_->bit_blt_record({}, d, rec.dw(0), {}, white, {}, 0);
      return;
    }
    case wmr::savedc: w_->empty_record(emr::savedc); return;
    case wmr::restoredc: {
      // The value stays signed, so negative relative levels pass through unchanged.
      w_->begin_record(emr::restoredc).i32(rec.w(0));
      w_->end_record();
      return;
    }
    case wmr::setpixel: {
      auto& o = w_->begin_record(emr::setpixelv);
      o.i32(rec.w(3));
      o.i32(rec.w(2));
      o.u32(rec.dw(0));
      w_->end_record();
      return;
    }
    case wmr::textout: case wmr::exttextout: text(rec); return;
    case wmr::polygon: case wmr::polyline: {
      const std::size_t n = std::uint16_t(rec.w(0));
      // n points need 1+2n words; n=3 needs 7.
      if (1 + 2 * n > rec.words()) bad("points past the record");
      std::vector<Point> pts(n);
      for (std::size_t i = 0; i < n; ++i) pts[i] = {rec.w(1 + 2 * i), rec.w(2 + 2 * i)};
      if (rec.fn == wmr::polygon) w_->poly_record(emr::polygon, emr::polygon16, {}, pts);
      else w_->poly_record(emr::polyline, emr::polyline16, {}, pts);
      return;
    }
    case wmr::polypolygon: {
      const std::size_t polys = std::uint16_t(rec.w(0));
      if (1 + polys > rec.words()) bad("polygon counts past the record");
      std::vector<std::uint32_t> counts(polys);
      std::size_t total = 0;
      for (std::size_t i = 0; i < polys; ++i) total += counts[i] = std::uint16_t(rec.w(1 + i));
      // The per-polygon counts are summed in size_t before the space check.
      if (1 + polys + 2 * total > rec.words()) bad("points past the record");
      std::vector<Point> pts(total);
      for (std::size_t i = 0; i < total; ++i) pts[i] = {rec.w(1 + polys + 2 * i), rec.w(2 + polys + 2 * i)};
      w_->poly_poly_record(emr::polypolygon, emr::polypolygon16, {}, pts, counts);
      return;
    }
    case wmr::createpenindirect: {
      const std::uint32_t i = add_object(Slot::pen);
      // Word 0 is the style, word 1 the width (word 2 is not read) and words 3-4 the colour.
      w_->pen_record(i + 1, rec.uw(0), rec.w(1), rec.dw(3));
      return;
    }
    case wmr::createbrushindirect: {
      const std::uint32_t i = add_object(Slot::brush);
      std::uint32_t style = rec.uw(0);
      // Styles outside solid, null and hatched would need a bitmap, so they become solid and keep
      // the colour.
      if (style != brush_style::solid && style != brush_style::null && style != brush_style::hatched)
        style = brush_style::solid;
      w_->brush_record(i + 1, style, rec.dw(1), rec.uw(3));
      return;
    }
    case wmr::dibcreatepatternbrush: {
      const std::uint32_t i = add_object(Slot::brush);
      const auto dib = rec.tail(2);
      const std::size_t hb = dib_header_bytes(dib);
      // Style 3 (pattern) or a DIB head that cannot be read is taken as the device-bitmap form.
      if (rec.uw(0) == brush_style::pattern || !hb || hb > dib.size()) {
        // The old device-bitmap form: kept as a mid-grey brush.
        w_->brush_record(i + 1, brush_style::solid, rgb(128, 128, 128), 0);
        // out_.unsupported counts records that were approximated or dropped.
        ++out_.unsupported;
        return;
      }
      w_->pattern_brush_record(i + 1, dib, hb, false);
      return;
    }
    case wmr::createpatternbrush: {
      const std::uint32_t i = add_object(Slot::brush);
      w_->brush_record(i + 1, brush_style::solid, rgb(128, 128, 128), 0);
      ++out_.unsupported;
      return;
    }
    case wmr::createfontindirect: {
      const std::uint32_t i = add_object(Slot::font);
      LogFont lf;
      lf.height = rec.w(0);
      lf.width = rec.w(1);
      lf.escapement = rec.w(2);
      lf.orientation = rec.w(3);
      lf.weight = rec.w(4);
      const auto b = rec.tail(5);
      // Eight flag bytes come first, then a face name of up to 32 bytes that stops at the first
      // NUL.
      if (b.size() < 8) bad("font record too short");
      lf.italic = b[0];
      lf.underline = b[1];
      lf.strike_out = b[2];
      lf.char_set = b[3];
      lf.out_precision = b[4];
      lf.clip_precision = b[5];
      lf.quality = b[6];
      lf.pitch_and_family = b[7];
      std::string face;
      for (std::size_t k = 8; k < b.size() && k < 8 + 32 && b[k]; ++k) face.push_back(char(b[k]));
      // The face name is decoded as code page 1252 whatever the charset byte says.
      lf.face_name = utf16_to_utf8(decode_bytes(face, 1252));
      // Kept so that selecting this font switches how later text is decoded.
      charsets_[i] = lf.char_set;
      w_->font_record(i + 1, lf);
      return;
    }
    // A palette only takes a slot so that later indices line up; no record is written.
    case wmr::createpalette: add_object(Slot::other); return;
    case wmr::createregion: {
      const std::uint32_t i = add_object(Slot::region);
      // A region stays in the converter as rectangles and is never an EMF object.
      regions_[i] = parse_region(rec);
      return;
    }
    case wmr::selectobject: {
      const std::size_t i = rec.uw(0);
      if (i >= slots_.size()) bad_index(i);
      // Selecting a font switches charset_ for all text records that follow.
      if (slots_[i] == Slot::font) charset_ = charsets_[i];
      if (slots_[i] == Slot::pen || slots_[i] == Slot::brush || slots_[i] == Slot::font)
        w_->u32_record(emr::selectobject, std::uint32_t(i + 1));
      return;
    }
    case wmr::deleteobject: {
      const std::size_t i = rec.uw(0);
      if (i >= slots_.size()) bad_index(i);
      if (slots_[i] == Slot::pen || slots_[i] == Slot::brush || slots_[i] == Slot::font)
        w_->u32_record(emr::deleteobject, std::uint32_t(i + 1));
      // The slot is freed for the next create, and its rectangles are cleared so that a reused
      // index finds no old region.
      slots_[i] = Slot::free;
      regions_[i].clear();
      return;
    }
    case wmr::selectclipregion: {
      const std::size_t i = rec.uw(0);
      // The clip is first replaced in mode 5 (region::rgn_copy) with no rectangles. An index that
      // names a non-empty region then narrows it to that region's box; any other index leaves only
      // the reset.
      w_->clip_rects_record(nullptr, 5);
      // Regions are in logical units: the clip is their bounding box.
      if (i < slots_.size() && slots_[i] == Slot::region && !regions_[i].empty()) {
        Rect b = regions_[i][0];
        for (const Rect& r : regions_[i])
          b = {std::min(b.left, r.left), std::min(b.top, r.top), std::max(b.right, r.right), std::max(b.bottom, r.bottom)};
        w_->rect_record(emr::intersectcliprect, b);
      }
      return;
    }
    case wmr::fillregion: case wmr::paintregion: {
      const std::size_t i = rec.uw(0);
      if (i >= slots_.size()) bad_index(i);
      // A slot that is not a region, or an empty region, draws nothing and is not counted.
      if (slots_[i] != Slot::region || regions_[i].empty()) return;
      if (rec.fn == wmr::fillregion) {
        const std::size_t b = rec.uw(1);
        if (b >= slots_.size()) bad_index(b);
        // The second word must name a brush slot, else nothing is drawn.
        if (slots_[b] == Slot::brush) w_->fill_rgn_record(std::uint32_t(b + 1), regions_[i]);
      } else {
        w_->paint_rgn_record(regions_[i]);
      }
      return;
    }
    case wmr::dibbitblt: case wmr::dibstretchblt: case wmr::stretchdib: case wmr::setdibtodev: blit(rec); return;
    // These are dropped without being counted as unsupported.
    case wmr::escape: case wmr::setmapperflags: case wmr::selectpalette: case wmr::realizepalette: return;
    // Every other function number is counted as unsupported and written nowhere.
    default: ++out_.unsupported; return;
  }
}

WmfConversion Converter::run() {
  ByteReader r(data_);
  try {
    // The placeable head is 22 bytes: the key, then left, top, right and bottom at bytes 6..12 and
    // units per inch at byte 14. The rest of it is not read.
    if (r.u32(0) == placeable_wmf_key) {
      if (data_.size() < 22) bad("placeable header cut short");
      out_.placeable = true;
      out_.box = {*r.i16(6), *r.i16(8), *r.i16(10), *r.i16(12)};
      out_.units_per_inch = *r.u16(14);
      base_ = 22;
    }
    const auto type = r.u16(base_), header_words = r.u16(base_ + 2), objects = r.u16(base_ + 10);
    // The object count sizes the table; add_object may still grow it past that count.
    if (!type || !header_words || !objects || (*type != 1 && *type != 2) || *header_words != 9)
      bad("not a Windows metafile (bad header)");
    slots_.assign(*objects, Slot::free);
    charsets_.assign(*objects, 0);
    regions_.assign(*objects, {});

    // The frame: the placeable box, else the picture's window or extent.
    Rect win = out_.placeable ? out_.box : extent();
    // Both axes use the placeable units per inch, else 96.
    const std::int32_t dpi = out_.placeable && out_.units_per_inch > 0 ? out_.units_per_inch : 96;
    const std::int32_t w = std::max(1, std::abs(win.right - win.left)), h = std::max(1, std::abs(win.bottom - win.top));
    const EmfReference ref = emf_reference(w, h, dpi, dpi);
    // The frame is in hundredths of a millimetre: w=1440 at 1440 units per inch gives 2540, one
    // inch.
    const Rect frame{0, 0, std::int32_t(std::int64_t(w) * 2540 / dpi), std::int32_t(std::int64_t(h) * 2540 / dpi)};
    w_ = std::make_unique<EmfWriter>(ref, &frame, u"");
    // The metafile's window is mapped onto the whole frame.
    w_->u32_record(emr::setmapmode, 8);
    window_org_ = {win.left, win.top};
    w_->pair_record(emr::setwindoworgex, win.left, win.top);
    w_->pair_record(emr::setwindowextex, win.right - win.left != 0 ? win.right - win.left : 1,
                    win.bottom - win.top != 0 ? win.bottom - win.top : 1);
    w_->pair_record(emr::setviewportorgex, 0, 0);
    w_->pair_record(emr::setviewportextex, w, h);
    // Only Skipped is caught for each record. Bad goes to the outer catch and ends the conversion.
    each_record([&](const Rec& rec) {
      try {
        convert(rec);
      } catch (const Skipped& e) {
        out_.skipped.push_back(e.why);
        debug_log("WMF: record skipped: " + e.why);
      }
    });
    out_.emf = w_->finish();
    out_.ok = true;
  } catch (const Bad& e) {
    out_.ok = false;
    out_.error = e.why;
    out_.emf.clear();
    debug_log("WMF: conversion stopped: " + e.why);
  }
  return std::move(out_);
}

}  // namespace

// This is the same header test as run() makes, but at offset 0; the placeable key alone is enough.
bool looks_like_wmf(std::span<const std::uint8_t> data) {
  ByteReader r(data);
  if (r.u32(0) == placeable_wmf_key) return true;
  const auto type = r.u16(0), words = r.u16(2);
  return type && words && (*type == 1 || *type == 2) && *words == 9;
}

// A new Converter is made for each call, since run() moves its result out.
WmfConversion wmf_to_emf(std::span<const std::uint8_t> wmf) { return Converter(wmf).run(); }

}  // namespace tessara::gdi

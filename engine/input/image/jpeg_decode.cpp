// JPEG through libjpeg.  Its own error handler ends the process; ours jumps
// back here so that a damaged file fails this one picture.  The EXIF
// orientation is applied, so pictures print the way they are meant to be seen.
#include <sys/stat.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "engine/input/image/dib_load.h"
#include "engine/input/inet_file.h"
#include "engine/input/sfile.h"
#include "platform/gdi/objects.h"
#include "platform/gdi/picture_bounds.h"

namespace tessara::image {

namespace {

struct jump_error {
  jpeg_error_mgr mgr;
  std::jmp_buf back;
  char message[JMSG_LENGTH_MAX];
  // The warnings that say the coded data ran out: the Huffman decoder
  // needed bits past a marker (the file's end marker met too soon, or the
  // one a source makes up where the file stops), and a source that had
  // nothing more to give.
  bool hit_marker = false;
  bool source_dry = false;
  // The first output row past the rows of blocks whose data were in hand
  // when they ran out: the rows before it hold what the file holds.
  JDIMENSION short_end = 0;
  // The data ran out inside the first scan's first row of blocks: the file
  // holds no row of its picture, only what the decoder would make up.
  bool no_rows = false;
};

// Whether the marker the Huffman decoder stopped at is one it goes on
// after: with restart intervals, any marker the file itself holds.  A
// restart marker, or bytes no marker starts with, the resync skips to the
// next restart marker; any other (a comment, an application block, an end
// marker in the middle of the data) the decoder makes the rest of the scan
// from, every row of it, as a reference decoder does.  Only the end marker
// a source makes up where the file stops (it has run dry) ends the rows
// the file holds.
bool resyncs_at(const jpeg_decompress_struct& d, bool source_dry) {
  return d.restart_interval != 0 && !source_dry;
}

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<jump_error*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->back, 1);
}
// Warnings (corrupt data the decoder works round) are not printed; those
// that say the data ran out are noted.
void on_message(j_common_ptr) {}
void on_emit(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* err = reinterpret_cast<jump_error*>(cinfo->err);
  ++err->mgr.num_warnings;
  const bool hit = err->mgr.msg_code == JWRN_HIT_MARKER, dry = err->mgr.msg_code == JWRN_JPEG_EOF;
  if (!hit && !dry) return;
  // A damaged stretch inside a restart interval ends at a marker the
  // decoder goes on from: it makes the rest of that interval as it can
  // and goes on with the next.
  if (hit && cinfo->is_decompressor && resyncs_at(*reinterpret_cast<j_decompress_ptr>(cinfo), err->source_dry))
    return;
  err->hit_marker |= hit;
  err->source_dry |= dry;
  // The decoder counts a row of blocks once it is done: the one it works
  // on is where the data ran out.
  if (cinfo->is_decompressor && err->short_end == 0) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    err->short_end = (d->input_iMCU_row + 1) * JDIMENSION(d->max_v_samp_factor * d->min_DCT_scaled_size);
    err->no_rows = hit && d->input_scan_number <= 1 && d->input_iMCU_row == 0;
  }
}

// Whether the decoder has run out of coded data, so that the rows it makes
// from here on are made up.  A whole file's end marker is met while the
// last rows are decoded, with their data in hand: that is no shortage.
// The Huffman decoder says when it needed bits it did not have.  An
// arithmetic decoder reads ahead past its data and spends less than a byte
// on a plain row, so a whole file without its end marker runs its source
// dry rows before its last: for it nothing tells, and its rows are all
// kept, as a reference decoder keeps them.
bool data_ran_short(const jpeg_decompress_struct&, const jump_error& err) { return err.hit_marker; }

std::uint32_t get(const std::uint8_t* p, int n, bool little) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint32_t(p[i]) << (8 * (little ? i : n - 1 - i));
  return v;
}

// The orientation tag (1..8) of an APP1 "Exif" block; 1 when there is none.
int exif_orientation(const std::uint8_t* data, std::size_t size) {
  if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
  const std::uint8_t* tiff = data + 6;
  std::size_t len = size - 6;
  bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  std::uint32_t ifd = get(tiff + 4, 4, little);
  if (ifd > len || len - ifd < 2) return 1;
  std::uint32_t count = get(tiff + ifd, 2, little);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t at = ifd + 2 + std::size_t(i) * 12;
    if (at + 12 > len) break;
    if (get(tiff + at, 2, little) == 0x0112 && get(tiff + at + 2, 2, little) == 3) {
      std::uint32_t v = get(tiff + at + 8, 2, little);
      return v >= 1 && v <= 8 ? int(v) : 1;
    }
  }
  return 1;
}

struct decoded {
  std::int32_t width = 0, height = 0;
  int components = 0;
  std::vector<std::uint8_t> pixels;  // top-down, `components` bytes a pixel
  std::vector<std::uint8_t> palette; // RGB triples when quantised
  int orientation = 1;
  std::string error;
};

// libjpeg's source over a file or URL record: it reads in blocks as the
// decoder asks, like the standard stdio source.  A clean end in the middle
// of the data is the decoder's warning and a made-up end marker, so a file
// cut short still gives what it holds; a failed read (a transfer that broke
// off) is an error.
struct inet_source {
  jpeg_source_mgr pub;
  input::inet_file* file;
  JOCTET* buffer;
  bool start_of_file;
};
constexpr std::size_t kSourceBlock = 4096;

void init_source(j_decompress_ptr cinfo) { reinterpret_cast<inet_source*>(cinfo->src)->start_of_file = true; }

boolean FillJpegSourceBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<inet_source*>(cinfo->src);
  std::int32_t got = 0;
  src->file->BlockRead(src->buffer, std::int32_t(kSourceBlock), &got);
  if (input::IOResult() != 0) ERREXIT(cinfo, JERR_FILE_READ);
  if (got <= 0) {
    if (src->start_of_file) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    got = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = std::size_t(got);
  src->start_of_file = false;
  return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long n) {
  if (n <= 0) return;
  auto* src = &cinfo->src[0];
  while (n > long(src->bytes_in_buffer)) {
    n -= long(src->bytes_in_buffer);
    FillJpegSourceBuffer(cinfo);
  }
  src->next_input_byte += n;
  src->bytes_in_buffer -= std::size_t(n);
}

void term_source(j_decompress_ptr) {}

// Everything that lives across the jump is owned by the caller's frame.
// `install` gives the decompressor its data source.
// Baseline and progressive Huffman data spend at least a bit on each 8 x 8
// block of each part in a scan, so a byte makes at most some 1,400 bytes
// of picture (parts subsampled).  Arithmetic-coded data spend far less on
// a plain block: those pictures are held only to the largest picture.
constexpr std::uint64_t kMostPerJpegByte = 2048;

// `data_bytes`: the size of the file (0 when it is not known).
template <class Install>
bool decode(Install install, std::uint8_t mode, std::uint64_t data_bytes, jpeg_decompress_struct& cinfo,
            jump_error& err, decoded& out) {
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.output_message = on_message;
  err.mgr.emit_message = on_emit;
  if (setjmp(err.back)) {
    out.error = err.message;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  install(cinfo);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  for (auto* m = cinfo.marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && (out.orientation = exif_orientation(m->data, m->data_length)) != 1) break;
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (mode == 2) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else if (cmyk) {
    cinfo.out_color_space = JCS_CMYK;
  } else if (cinfo.num_components == 1) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else {
    cinfo.out_color_space = JCS_EXT_BGR;
    if (mode == 1) {
      cinfo.quantize_colors = TRUE;
      cinfo.desired_number_of_colors = 256;
    }
  }
  jpeg_calc_output_dimensions(&cinfo);
  if (cinfo.output_width == 0 || cinfo.output_height == 0 || cinfo.output_width > std::uint32_t(gdi::max_bitmap_side) ||
      cinfo.output_height > std::uint32_t(gdi::max_bitmap_side) ||
      std::uint64_t(cinfo.output_width) * cinfo.output_height * cinfo.output_components > gdi::max_bitmap_bytes) {
    out.error = "the JPEG picture is too large";
    return false;
  }
  const std::uint64_t picture =
      std::uint64_t(cinfo.output_width) * cinfo.output_height * std::uint64_t(cinfo.output_components);
  if (data_bytes > 0 && !cinfo.arith_code && !gdi::picture_fits_data(picture, data_bytes, kMostPerJpegByte)) {
    out.error = "the picture is larger than its data can make";
    return false;
  }
  // The decoder's own arrays (a progressive file's coefficients) are held
  // to the same measure: past it the decoder fails instead of allocating.
  if (data_bytes > 0 && !cinfo.arith_code)
    cinfo.mem->max_memory_to_use =
        long(std::min<std::uint64_t>(2 * gdi::free_picture_bytes + 2 * data_bytes * kMostPerJpegByte,
                                     gdi::max_bitmap_bytes * 2));
  jpeg_start_decompress(&cinfo);
  out.width = std::int32_t(cinfo.output_width);
  out.height = std::int32_t(cinfo.output_height);
  out.components = cinfo.output_components;
  std::size_t row = std::size_t(out.width) * out.components;
  // The picture grows as its rows are decoded: a stream that ends early
  // costs the rows it made.  A large picture stops after the row of blocks
  // where its data ran out (the rest would be made up); one within the
  // free allowance is filled out as before, and so is one whose data ran
  // out before the first row (a progressive file's scans are all read
  // first).
  const std::uint64_t whole = std::uint64_t(row) * std::uint64_t(out.height);
  const bool short_before = data_ran_short(cinfo, err);
  out.pixels.reserve(std::size_t(std::min<std::uint64_t>(whole, gdi::free_picture_bytes)));
  bool cut = false;
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::size_t at = row * cinfo.output_scanline;
    out.pixels.resize(at + row, 0);
    JSAMPROW line = out.pixels.data() + at;
    if (jpeg_read_scanlines(&cinfo, &line, 1) != 1) break;
    if (!short_before && whole > gdi::free_picture_bytes && data_ran_short(cinfo, err) &&
        cinfo.output_scanline >= err.short_end && cinfo.output_scanline < cinfo.output_height) {
      cut = true;
      break;
    }
  }
  if (err.no_rows) {
    out.error = "the file holds no row of its picture";
    return false;
  }
  out.height = std::int32_t(std::max<std::size_t>(out.pixels.size() / std::max<std::size_t>(row, 1), 1));
  out.pixels.resize(row * std::size_t(out.height), 0);
  if (cinfo.quantize_colors)
    for (int i = 0; i < cinfo.actual_number_of_colors; ++i)
      for (int c = 0; c < 3; ++c) out.palette.push_back(cinfo.colormap[c][i]);
  // A picture cut short is not finished (the decoder would ask for the
  // rest); the caller's destroy frees it.
  if (!cut) jpeg_finish_decompress(&cinfo);
  return true;
}

// Stored pixel for a shown one under each EXIF orientation.
void source_of(int orientation, std::int32_t w, std::int32_t h, std::int32_t x, std::int32_t y, std::int32_t& sx,
               std::int32_t& sy) {
  switch (orientation) {
    case 2: sx = w - 1 - x, sy = y; break;
    case 3: sx = w - 1 - x, sy = h - 1 - y; break;
    case 4: sx = x, sy = h - 1 - y; break;
    case 5: sx = y, sy = x; break;
    case 6: sx = y, sy = h - 1 - x; break;
    case 7: sx = w - 1 - y, sy = h - 1 - x; break;
    case 8: sx = w - 1 - y, sy = x; break;
    default: sx = x, sy = y; break;
  }
}

}  // namespace

// Gives a decompressor the source that reads `file`, which the caller has
// opened and closes after the decompression.
void JpegInetSource(jpeg_decompress_struct* cinfo, input::inet_file& file);

void JpegInetSource(jpeg_decompress_struct* cinfo, input::inet_file& file) {
  if (!cinfo->src) {
    auto* src = static_cast<inet_source*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(inet_source)));
    src->buffer = static_cast<JOCTET*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, kSourceBlock));
    cinfo->src = &src->pub;
  }
  auto* src = reinterpret_cast<inet_source*>(cinfo->src);
  src->file = &file;
  src->pub.init_source = init_source;
  src->pub.fill_input_buffer = FillJpegSourceBuffer;
  src->pub.skip_input_data = skip_input_data;
  src->pub.resync_to_restart = jpeg_resync_to_restart;
  src->pub.term_source = term_source;
  src->pub.bytes_in_buffer = 0;
  src->pub.next_input_byte = nullptr;
}

namespace {

Dib jpeg_to_dib(decoded& img);

}  // namespace

Dib LoadJpegDib(std::span<const std::uint8_t> data, std::uint8_t mode) {
  jpeg_decompress_struct cinfo{};
  jump_error err{};
  decoded img;
  bool ok = decode([&](jpeg_decompress_struct& c) { jpeg_mem_src(&c, data.data(), static_cast<unsigned long>(data.size())); },
                   mode, data.size(), cinfo, err, img);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return ImageFailed("damaged JPEG: " + img.error);
  return jpeg_to_dib(img);
}

Dib LoadJpegDib(const std::string& name, std::uint8_t mode) {
  // A URL's size is known only once it is read: it is read whole (as other
  // pictures are), so that its frame is held against what came.
  if (input::IsUrlName(name)) {
    std::vector<std::uint8_t> data;
    if (std::string why; !input::ReadWholeSource(name, data, kMaxImageFileBytes, why)) return ImageFailed(why);
    return LoadJpegDib(std::span<const std::uint8_t>(data), mode);
  }
  input::inet_file file;
  file.Assign(name);
  file.Reset(1);
  if (input::IOResult() != 0) return ImageFailed(file.error().empty() ? "cannot be read" : file.error());
  jpeg_decompress_struct cinfo{};
  jump_error err{};
  decoded img;
  // A file's size is known before it is read (a device or pipe's is not).
  std::uint64_t size = 0;
  if (struct stat st {}; ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    size = std::uint64_t(st.st_size);
  bool ok = decode([&](jpeg_decompress_struct& c) { JpegInetSource(&c, file); }, mode, size, cinfo, err, img);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) {
    // A read that failed says why better than the decoder can.
    return ImageFailed(file.error().empty() ? "damaged JPEG: " + img.error : file.error());
  }
  return jpeg_to_dib(img);
}

namespace {

Dib jpeg_to_dib(decoded& img) {
  bool turned = img.orientation >= 5;
  std::int32_t w = turned ? img.height : img.width, h = turned ? img.width : img.height;
  bool indexed = img.components == 1;
  Dib dib = MakeDib(w, h, indexed ? 8 : 24, indexed ? 256 : 0);
  if (dib.empty()) return ImageFailed("the JPEG picture is too large");
  for (int i = 0; i < 256 && indexed; ++i) {
    if (img.palette.empty()) {
      std::memset(&dib[40 + i * 4], i, 3);
    } else if (std::size_t(i) * 3 + 2 < img.palette.size()) {
      // The quantiser's map holds the colours in the order asked: BGR.
      for (int c = 0; c < 3; ++c) dib[40 + i * 4 + c] = img.palette[i * 3 + c];
    }
  }
  for (std::int32_t y = 0; y < h; ++y) {
    std::uint8_t* out = DibTopRow(dib, y);
    for (std::int32_t x = 0; x < w; ++x) {
      std::int32_t sx, sy;
      source_of(img.orientation, img.width, img.height, x, y, sx, sy);
      const std::uint8_t* p = &img.pixels[(std::size_t(sy) * img.width + sx) * img.components];
      if (img.components == 1) {
        out[x] = p[0];
      } else if (img.components == 3) {
        std::memcpy(out + x * 3, p, 3);
      } else {
        // Adobe writes CMYK inverted: each value is already 255 - ink.
        // Rounded to the nearest, as djpeg makes it.
        for (int c = 0; c < 3; ++c) out[x * 3 + c] = std::uint8_t((p[2 - c] * p[3] + 127) / 255);
      }
    }
  }
  return dib;
}

}  // namespace

bool ReadJpegCompressedPage(std::span<const std::uint8_t> data, compressed_page& page) {
  const std::size_t n = data.size();
  // The whole picture must be there: a cut-off file goes to the decoder,
  // which fills what is missing.
  if (n < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[n - 2] != 0xFF || data[n - 1] != 0xD9) return false;
  bool frame = false, adobe = false, rgb_names = false;
  std::size_t at = 2;
  while (at + 4 <= n) {
    if (data[at] != 0xFF) return false;
    const std::uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    const std::size_t length = get(&data[at + 2], 2, false);
    if (length < 2 || length > n - at - 2) return false;
    const std::uint8_t* seg = &data[at + 4];
    const std::size_t size = length - 2;
    if (marker == 0xDA) break;  // the scan: every table and the frame came before it
    if (marker == 0xE1 && exif_orientation(seg, size) != 1) return false;
    if (marker == 0xEE && size >= 12 && std::memcmp(seg, "Adobe", 5) == 0) {
      adobe = true;
    }
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // Baseline, extended and progressive Huffman only; lossless and
      // arithmetic-coded frames are left to the decoder.
      if (frame || (marker != 0xC0 && marker != 0xC1 && marker != 0xC2) || size < 6) return false;
      const int components = seg[5];
      if (seg[0] != 8 || (components != 1 && components != 3 && components != 4) || size < 6u + 3u * components)
        return false;
      page.height = std::int32_t(get(seg + 1, 2, false));
      page.width = std::int32_t(get(seg + 3, 2, false));
      page.components = components;
      // Colour parts named R, G, B with no Adobe block are RGB to the
      // decoder but would be taken as YCbCr by a PDF reader.
      rgb_names = components == 3 && seg[6] == 'R' && seg[9] == 'G' && seg[12] == 'B';
      frame = true;
    }
    at += 2 + length;
  }
  if (!frame || page.width <= 0 || page.height <= 0 || page.width > gdi::max_bitmap_side ||
      page.height > gdi::max_bitmap_side)
    return false;
  // A scan without coded data, or too little for the picture's size, is
  // left to the decoder, which fails it as it fails it on every output.
  if (at + 4 > n || n - 2 <= at + 2 + get(&data[at + 2], 2, false) ||
      !gdi::picture_fits_data(std::uint64_t(page.width) * std::uint64_t(page.height) * std::uint64_t(page.components),
                              n, kMostPerJpegByte))
    return false;
  // A reader converts colour as the Adobe block says, else YCbCr for three parts.
  if (page.components == 3 && !adobe && rgb_names) return false;
  page.kind = compressed_kind::jpeg;
  page.inverted = page.components == 4 && adobe;
  return true;
}

}  // namespace tessara::image

// Picture and metafile readers over files whose sizes lie: chunk and record
// lengths, widths and heights far beyond the data, strips past the end.
// Each file is read in a child whose address space is held to its own
// size plus 100 MB, and which notes the largest request for memory made:
// a reader that allocates by what a field says instead of what the file
// holds asks for more, and dies or fails for want of memory.  The honest
// files the lies are made from still read.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>

#include "engine/input/image/dib_load.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/metafile_dc_sink.h"
#include "platform/gdi/picture_bounds.h"
#include "platform/gdi/png_out.h"
#include "platform/gdi/wmf_convert.h"
#include "tests/engine/input/picture_lies.h"
#include "tests/support/test_support.h"

// The largest single request for memory since the last reset: what a
// reader asked for, even where the bound on the child refused it (libpng
// then skips the chunk and goes on, and nothing else would tell).
namespace {
std::atomic<std::size_t> largest_request{0};
void note_request(std::size_t n) {
  std::size_t seen = largest_request.load(std::memory_order_relaxed);
  while (n > seen && !largest_request.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t n) noexcept {
  note_request(n);
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  note_request(size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t n) noexcept {
  note_request(n);
  return __libc_realloc(p, n);
}
}

namespace tessara::image {
namespace {

namespace fs = test::fs;
using Bytes = std::vector<std::uint8_t>;
using test::lies::gif_rows;
using test::lies::png_rows;

constexpr std::uint64_t kChildRoom = std::uint64_t{100} << 20;

fs::path corpus() { return test::shared_dir() / "corpus"; }

Bytes bytes_of(const fs::path& p) {
  const std::string s = test::read_file(p);
  return {s.begin(), s.end()};
}

void put_le(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.at(at + i) = std::uint8_t(v >> (8 * i));
}
void put_be(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.at(at + i) = std::uint8_t(v >> (8 * (n - 1 - i)));
}

std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// A PNG chunk with its CRC right, so that only its sizes lie.
Bytes png_chunk(const char* type, const Bytes& body, std::uint32_t length) {
  Bytes c(8);
  put_be(c, 0, length, 4);
  std::memcpy(&c[4], type, 4);
  c.insert(c.end(), body.begin(), body.end());
  const std::uint32_t crc = crc32_of(&c[4], 4 + body.size());
  c.resize(c.size() + 4);
  put_be(c, c.size() - 4, crc, 4);
  return c;
}

// What a read in the child came to: "pages N" or "failed: reason".
using Reader = std::function<std::string()>;

struct ChildOutcome {
  bool exited = false;  // normally, not killed or crashed
  std::string report;
  double seconds = 0;
  std::uint64_t largest = 0;  // the largest single request for memory
};

// Runs `read` in a child whose address space may grow by kChildRoom.
ChildOutcome in_child(const Reader& read) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + kChildRoom;
    const rlimit r{limit, limit};
    ::setrlimit(RLIMIT_AS, &r);
    // The child never returns into the test runner, whatever the reader does.
    std::string report;
    largest_request = 0;
    try {
      report = read();
      report += "|largest " + std::to_string(largest_request.load());
    } catch (const std::exception& e) {
      report = std::string("threw: ") + e.what();
      if (::write(fds[1], report.data(), report.size()) < 0) _exit(3);
      _exit(2);
    } catch (...) {
      _exit(2);
    }
    if (::write(fds[1], report.data(), report.size()) < 0) _exit(3);
    _exit(0);
  }
  ::close(fds[1]);
  ChildOutcome out;
  char buf[512];
  // Bounded: a child that takes longer than this is killed.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const auto left = std::chrono::seconds(30) - (std::chrono::steady_clock::now() - start);
    if (left <= std::chrono::seconds(0) ||
        ::poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.report.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (const std::size_t bar = out.report.rfind("|largest "); bar != std::string::npos) {
    out.largest = std::stoull(out.report.substr(bar + 9));
    out.report.resize(bar);
  }
  return out;
}

Reader load_as(Bytes data, Dib (*load)(std::span<const std::uint8_t>)) {
  return [data = std::move(data), load] {
    const Dib dib = load(data);
    if (dib.empty()) return "failed: " + LastImageError();
    gdi::DibInfo info;
    return std::string(gdi::parse_dib_header(dib, info) ? "pages 1" : "a malformed DIB");
  };
}
Dib load_gif(std::span<const std::uint8_t> d) {
  std::int32_t transparent;
  return LoadGifDib(d, transparent);
}
Dib load_jpeg(std::span<const std::uint8_t> d) { return LoadJpegDib(d, 0); }
Reader load_tiff(Bytes data) {
  return [data = std::move(data)] {
    const auto pages = ReadImageFileDibs(data);
    return pages.empty() ? "failed: " + LastImageError() : "pages " + std::to_string(pages.size());
  };
}
// A metafile played onto a page-sized raster, as the engine draws one.
Reader play(Bytes data) {
  return [data = std::move(data)] {
    Bytes emf = data;
    if (gdi::looks_like_wmf(data)) {
      gdi::WmfConversion c = gdi::wmf_to_emf(data);
      if (!c.ok) return std::string("failed: not converted");
      emf.assign(c.emf.begin(), c.emf.end());
    }
    const gdi::DeviceInfo dev = gdi::device_for_page(8500, 11000, 100, 100, gdi::PixelFormat::rgb24);
    const gdi::Hdc dc = gdi::create_raster_dc(dev, gdi::PixelFormat::rgb24);
    gdi::play_enh_metafile(dc, emf, gdi::Rect{0, 0, 850, 1100});
    gdi::delete_dc(dc);
    return std::string("pages 1");
  };
}

// A TIFF of one strip: little-endian, `width` x `height`, 8-bit RGB
// (`bits` 1: bilevel), the strip at `offset` of `count` bytes; `pages`
// directories in a row, all of that strip.
Bytes small_tiff(std::uint32_t width, std::uint32_t height, int bits, std::uint16_t compression, std::uint32_t offset,
                 std::uint32_t count, std::size_t data_bytes, std::uint16_t orientation = 1, int pages = 1) {
  const int spp = bits == 1 ? 1 : 3;
  struct Entry { std::uint16_t tag, type; std::uint32_t value; };
  const std::vector<Entry> entries = {
      {256, 4, width},  {257, 4, height}, {258, 3, std::uint32_t(bits)}, {259, 3, compression},
      {262, 3, bits == 1 ? 0u : 2u}, {273, 4, offset}, {274, 3, orientation}, {277, 3, std::uint32_t(spp)},
      {278, 4, height}, {279, 4, count}};
  const std::size_t ifd = 2 + entries.size() * 12 + 4;
  Bytes t(8 + ifd * std::size_t(pages));
  t[0] = t[1] = 'I';
  put_le(t, 2, 42, 2);
  put_le(t, 4, 8, 4);
  for (int p = 0; p < pages; ++p) {
    const std::size_t start = 8 + ifd * std::size_t(p);
    put_le(t, start, entries.size(), 2);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::size_t at = start + 2 + i * 12;
      put_le(t, at, entries[i].tag, 2);
      put_le(t, at + 2, entries[i].type, 2);
      put_le(t, at + 4, 1, 4);
      put_le(t, at + 8, entries[i].value, entries[i].type == 3 ? 2 : 4);
    }
    if (p + 1 < pages) put_le(t, start + ifd - 4, start + ifd, 4);
  }
  t.resize(t.size() + data_bytes, 0x55);
  return t;
}

// A GIF of `width` x `height` whose data are a few codes.
Bytes small_gif(std::uint16_t width, std::uint16_t height) {
  Bytes g = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, ','};
  Bytes desc(9, 0);
  put_le(desc, 4, width, 2);
  put_le(desc, 6, height, 2);
  g.insert(g.end(), desc.begin(), desc.end());
  for (int b : {2, 2, 0x4C, 0x01, 0, int(';')}) g.push_back(std::uint8_t(b));
  return g;
}

// A grey PNG of `width` x `height`, pixel (x, y) = (3x + 5y) mod 256,
// written by libpng, Adam7 or not.
Bytes grey_png(std::uint32_t width, std::uint32_t height, bool interlaced) {
  Bytes out, row(width);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        auto* to = static_cast<Bytes*>(png_get_io_ptr(p));
        to->insert(to->end(), data, data + n);
      },
      nullptr);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) row[x] = std::uint8_t(3 * x + 5 * y);
      png_write_row(png, row.data());
    }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Whether row `y` (from the top) of an 8-bit DIB holds `want(x)`; else why not.
std::string row_holds(Dib& dib, std::int32_t width, std::int32_t y, const std::function<std::uint8_t(std::int32_t)>& want) {
  const std::uint8_t* row = DibTopRow(dib, y);
  for (std::int32_t x = 0; x < width; ++x)
    if (row[x] != want(x)) return "row " + std::to_string(y) + " differs at " + std::to_string(x);
  return "";
}

struct Lie {
  std::string name;
  Reader read;
};

std::vector<Lie> lies() {
  std::vector<Lie> out;
  // PNG: a kept chunk (text, palette suggestions) whose length says 2 GB,
  // inserted after the header of a 13 KB picture; IDAT and IEND lying; a
  // header that asks for a picture its data cannot make.
  const Bytes png = bytes_of(corpus() / "png" / "bricks-gray.no-ancillary.png");
  for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT", "iCCP", "IDAT"}) {
    Bytes lying = png;
    Bytes chunk = png_chunk(type, Bytes(20, 'x'), 2130706667u);
    lying.insert(lying.begin() + 33, chunk.begin(), chunk.end());
    out.push_back({std::string("PNG ") + type + " length 2,130,706,667", load_as(lying, LoadPngDib)});
  }
  {
    Bytes lying = png;
    put_be(lying, png.size() - 12, 0x7FFFFFF0u, 4);
    out.push_back({"PNG IEND length", load_as(lying, LoadPngDib)});
    // Cut inside the CRC of an empty chunk: the size walk ends at the end.
    Bytes cut(png.begin(), png.begin() + 33);
    cut.insert(cut.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35});
    out.push_back({"PNG cut inside an empty chunk's CRC", load_as(cut, LoadPngDib)});
    for (const auto& [w, h, depth, colour] : {std::tuple{30000u, 30000u, 8, 0}, {16000u, 16000u, 8, 3},
                                             {20000u, 12000u, 16, 6}}) {
      Bytes header = {0, 0, 0, 0, 0, 0, 0, 0, std::uint8_t(depth), std::uint8_t(colour), 0, 0, 0};
      put_be(header, 0, w, 4);
      put_be(header, 4, h, 4);
      Bytes sized(png.begin(), png.begin() + 8);
      Bytes ihdr = png_chunk("IHDR", header, 13);
      sized.insert(sized.end(), ihdr.begin(), ihdr.end());
      if (colour == 3) {
        Bytes plte = png_chunk("PLTE", Bytes(6, 0), 6);
        sized.insert(sized.end(), plte.begin(), plte.end());
      }
      sized.insert(sized.end(), png.begin() + 33, png.end());
      out.push_back({"PNG header " + std::to_string(w) + " x " + std::to_string(h), load_as(sized, LoadPngDib)});
    }
  }
  // GIF: an image far larger than its codes; a colour table past the end.
  // GIF and PNG headers that claim some 900 MB, with data that pass the
  // coding's best ratio but make three rows: the rows made are what it
  // costs, and the picture fails.
  for (const bool interlaced : {false, true}) {
    const std::string kind = interlaced ? " interlaced" : "";
    out.push_back({"GIF 30000 x 30000, 3 rows and 400 KB of clear codes" + kind,
                   load_as(gif_rows(30000, 30000, interlaced, 3, 360000), load_gif)});
    out.push_back({"PNG 30000 x 30000, 3 rows and 850 KB of empty blocks" + kind,
                   load_as(png_rows(30000, 30000, false, interlaced, 3, 175000), LoadPngDib)});
  }
  out.push_back({"PNG palette 16000 x 16000, 3 rows and 250 KB of empty blocks",
                 load_as(png_rows(16000, 16000, true, false, 3, 50000), LoadPngDib)});
  out.push_back({"GIF 20000 x 20000", load_as(small_gif(20000, 20000), load_gif)});
  out.push_back({"GIF 65535 x 16000", load_as(small_gif(65535, 16000), load_gif)});
  {
    Bytes cut = small_gif(2, 2);
    cut[10] = 0x87;  // a table of 256 entries in a file of 35 bytes
    out.push_back({"GIF colour table", load_as(cut, load_gif)});
  }
  // JPEG: the frame's size raised in a 5 KB file; a segment's length past
  // the end.
  const Bytes jpeg = bytes_of(corpus() / "jpeg" / "testorig.jpg");
  for (std::size_t at = 2; at + 9 < jpeg.size(); ++at)
    if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xC0) {
      for (const auto& [w, h] : {std::pair{16000u, 16000u}, {65000u, 4000u}}) {
        Bytes lying = jpeg;
        put_be(lying, at + 5, h, 2);
        put_be(lying, at + 7, w, 2);
        out.push_back({"JPEG frame " + std::to_string(w) + " x " + std::to_string(h), load_as(lying, load_jpeg)});
      }
      break;
    }
  {
    // A frame of 8000 x 8000 whose 100 KB of scan make a block from every
    // few bits, as the ratio allows, and then end: the picture stops there.
    auto seg = [](std::uint8_t m, Bytes d) {
      Bytes o = {0xFF, m, std::uint8_t((d.size() + 2) >> 8), std::uint8_t(d.size() + 2)};
      o.insert(o.end(), d.begin(), d.end());
      return o;
    };
    Bytes q(65, 1), one_code(17, 0);
    q[0] = 0;
    one_code[1] = 1;
    Bytes ac = one_code;
    ac[0] = 0x10;
    one_code.push_back(0);
    ac.push_back(0);
    Bytes j = {0xFF, 0xD8};
    for (const Bytes& part : {seg(0xDB, q), seg(0xC0, {8, 0x1F, 0x40, 0x1F, 0x40, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0}),
                              seg(0xC4, one_code), seg(0xC4, ac), seg(0xDA, {3, 1, 0, 2, 0, 3, 0, 0, 0x3F, 0})})
      j.insert(j.end(), part.begin(), part.end());
    j.resize(j.size() + 100000, 0);
    j.insert(j.end(), {0xFF, 0xD9});
    out.push_back({"JPEG 8000 x 8000 on 100 KB", load_as(j, load_jpeg)});
  }
  {
    Bytes lying = jpeg;
    put_be(lying, 4, 0xFFFF, 2);  // the first segment after SOI
    out.push_back({"JPEG segment length", load_as(lying, load_jpeg)});
  }
  // BMP: plain and run-length pictures that claim 16000 x 16000; a colour
  // table that claims two thousand million entries; pixels past the end.
  for (const char* file : {"pal8.bmp", "pal8rle.bmp", "pal4rle.bmp", "rgb24.bmp"}) {
    Bytes lying = bytes_of(corpus() / "bmp" / "g" / file);
    put_le(lying, 18, 16000, 4);
    put_le(lying, 22, 16000, 4);
    out.push_back({std::string("BMP ") + file + " 16000 x 16000", load_as(lying, LoadBmpDib)});
  }
  {
    // Runs whose every row is an end of line: a byte a row, which makes
    // 16000 x 65000 of nothing.
    Bytes rows = bytes_of(corpus() / "bmp" / "g" / "pal8rle.bmp");
    const std::size_t bits_at = std::size_t(rows[10]) | std::size_t(rows[11]) << 8;
    rows.resize(bits_at);
    for (int y = 0; y < 65000; ++y) rows.insert(rows.end(), {0, 0});
    rows.insert(rows.end(), {0, 1});
    put_le(rows, 18, 16000, 4);
    put_le(rows, 22, 65000, 4);
    put_le(rows, 34, rows.size() - bits_at, 4);
    out.push_back({"BMP RLE8 of end-of-line codes", load_as(rows, LoadBmpDib)});
  }
  {
    Bytes lying = bytes_of(corpus() / "bmp" / "g" / "pal8.bmp");
    put_le(lying, 46, 0x7FFFFFFF, 4);
    out.push_back({"BMP colour count", load_as(lying, LoadBmpDib)});
    lying = bytes_of(corpus() / "bmp" / "g" / "pal8.bmp");
    put_le(lying, 10, 0x7FFFFFF0, 4);
    put_le(lying, 34, 0x7FFFFFF0, 4);
    out.push_back({"BMP pixel offset and size", load_as(lying, LoadBmpDib)});
  }
  // TIFF: sizes beyond the strip, a byte count and an offset past the end,
  // plain and coded.
  for (const std::uint16_t compression : {1, 5, 8, 32773, 4}) {
    const int bits = compression == 4 ? 1 : 8;
    const std::string kind = " compression " + std::to_string(compression);
    out.push_back({"TIFF 16000 x 16000" + kind, load_tiff(small_tiff(16000, 16000, bits, compression, 134, 400, 400))});
    out.push_back({"TIFF byte count" + kind, load_tiff(small_tiff(9000, 9000, bits, compression, 134, 0x7FFFFFFF, 400))});
    out.push_back({"TIFF offset" + kind, load_tiff(small_tiff(9000, 9000, bits, compression, 0x7FFFFF00, 400, 400))});
  }
  // Many pages, each just under the free allowance, on one short strip.
  out.push_back({"TIFF 12 fax pages 14000 x 14000", load_tiff(small_tiff(14000, 14000, 1, 4, 8 + 126 * 12, 100, 100, 1, 12))});
  {
    // Twelve pages of 12 MB on one honest deflated strip: each page's data
    // would make it, but the file's make one.
    const Bytes raw(std::size_t(2000) * 2000 * 3, 0x40);
    uLongf size = compressBound(uLong(raw.size()));
    Bytes strip(size);
    EXPECT_EQ(compress2(strip.data(), &size, raw.data(), uLong(raw.size()), 9), Z_OK);
    strip.resize(size);
    Bytes t = small_tiff(2000, 2000, 8, 8, 8 + 126 * 12, std::uint32_t(size), size, 1, 12);
    std::copy(strip.begin(), strip.end(), t.end() - std::ptrdiff_t(size));
    out.push_back({"TIFF 12 deflated pages on one strip", load_tiff(std::move(t))});
  }
  // A fax page's rows take a bit each, but turned it goes through the
  // general reader at four bytes a pixel.
  out.push_back({"TIFF fax page turned", load_tiff(small_tiff(16000, 16000, 1, 4, 134, 3000, 3000, 2))});
  // Metafiles: a header and a record whose sizes say 2 GB.
  for (const char* file : {"emf/EA-test-file-001.emf", "wmf/2doorvan.wmf"}) {
    if (!fs::exists(corpus() / file)) continue;
    const Bytes honest = bytes_of(corpus() / file);
    const bool wmf = std::string(file).starts_with("wmf");
    const std::size_t start = wmf && honest.size() > 22 && honest[0] == 0xD7 ? 22 : 0;
    Bytes lying = honest;
    if (wmf) {
      put_le(lying, start + 6, 0x7FFFFFFF, 4);   // the file's size in words
      put_le(lying, start + 12, 0x7FFFFFFF, 4);  // the largest record
      put_le(lying, start + 18, 0x7FFFFFFF, 4);  // the first record's size
    } else {
      put_le(lying, 48, 0x7FFFFFF0, 4);  // the file's size
      const std::size_t header = std::size_t(honest[4]) | std::size_t(honest[5]) << 8;
      put_le(lying, header + 4, 0x7FFFFFF0, 4);  // the first record's size
    }
    out.push_back({std::string(file) + " sizes", play(lying)});
  }
  return out;
}

TEST(ImageBounds, SizesThatLieCostNoMoreThanTheData) {
  TESSARA_NEEDS_CORPUS();
  for (const Lie& lie : lies()) {
    SCOPED_TRACE(lie.name);
    const ChildOutcome r = in_child(lie.read);
    EXPECT_TRUE(r.exited) << "the reader died (out of memory or a crash); it said: " << r.report;
    EXPECT_FALSE(r.report.empty());
    EXPECT_LE(r.largest, kChildRoom) << "a request for memory the data cannot justify";
    EXPECT_LT(r.seconds, 20.0);
    if (r.report.starts_with("failed:")) {
      EXPECT_GT(r.report.size(), std::string("failed: ").size()) << "a failure without a reason";
      EXPECT_EQ(r.report.find("memory"), std::string::npos) << r.report;
      EXPECT_EQ(r.report.find("No space"), std::string::npos) << r.report;
    } else {
      EXPECT_TRUE(r.report.starts_with("pages ")) << r.report;
    }
  }
}

// The other side: honest pictures, large and small, under the same bound.
TEST(ImageBounds, HonestPicturesReadWithinTheBound) {
  TESSARA_NEEDS_CORPUS();
  std::vector<std::pair<std::string, Reader>> honest = {
      {"png", load_as(bytes_of(corpus() / "png" / "bricks-gray.no-ancillary.png"), LoadPngDib)},
      {"gif", load_as(bytes_of(corpus() / "gif" / "hippopotamus.regular.gif"), load_gif)},
      {"jpeg", load_as(bytes_of(corpus() / "jpeg" / "peacock.progressive.jpeg"), load_jpeg)},
      {"truncated jpeg", load_as(bytes_of(corpus() / "jpeg" / "peacock.default.truncated.jpeg"), load_jpeg)},
      {"bmp rle", load_as(bytes_of(corpus() / "bmp" / "g" / "pal8rle.bmp"), LoadBmpDib)},
      {"short bmp", load_as(bytes_of(corpus() / "bmp" / "b" / "shortfile.bmp"), LoadBmpDib)},
      {"tiff g4", load_tiff(bytes_of(corpus() / "tiff" / "G4.TIF"))},
      {"tiff pages", load_tiff(bytes_of(corpus() / "tiff" / "multipage.tif"))},
      {"blank png", [] {
         // A blank page of 5,000 x 7,000 deflates to almost nothing: 35 MB
         // of picture from some 35 KB, as a scanner writes it.
         const auto page = gdi::make_bitmap(5000, 7000, 8);
         if (!page) return std::string("failed: the test could not make its page");
         std::fill(page->bits.begin(), page->bits.end(), std::uint8_t(255));
         const Bytes file = gdi::png_from_bitmap(*page);
         const Dib dib = LoadPngDib(file);
         return dib.empty() ? "failed: " + LastImageError() : std::string("pages 1");
       }},
  };
  // Pictures a little beyond the free allowance: their first rows are kept
  // until the data have paid for the rest, then put in place with it.  The
  // rows land where they belong, interlaced or not.
  for (const bool interlaced : {false, true}) {
    honest.push_back({std::string("gif beyond the allowance") + (interlaced ? " interlaced" : ""), [interlaced] {
      constexpr std::int32_t w = 5200, h = 5000;
      const Bytes file = gif_rows(w, h, interlaced, h, 0);
      Dib dib = load_gif(file);
      if (dib.empty()) return "failed: " + LastImageError();
      // The k-th row of the data is picture row k, or its place in the
      // four passes of an interlaced picture.
      std::vector<std::int32_t> order;
      for (const auto& [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
        for (std::int32_t y = start; y < h; y += step) order.push_back(interlaced ? y : std::int32_t(order.size()));
      for (const std::int32_t k : {0, 50, 3000, h - 1}) {
        const std::string why = row_holds(dib, w, order[std::size_t(k)], [k](std::int32_t x) {
          const std::size_t i = std::size_t(k) * w + std::size_t(x);
          return std::uint8_t((i * 7 + std::size_t(k) * 13) & 255);
        });
        if (!why.empty()) return "failed: " + why;
      }
      return std::string("pages 1");
    }});
  }
  honest.push_back({"png beyond the allowance, Adam7 and plain", [] {
    constexpr std::int32_t w = 6000, h = 5000;
    Dib plain = LoadPngDib(grey_png(w, h, false)), interlaced = LoadPngDib(grey_png(w, h, true));
    if (plain.empty() || interlaced.empty()) return "failed: " + LastImageError();
    if (plain != interlaced) return std::string("failed: the two differ");
    for (const std::int32_t y : {0, 100, 2500, h - 1}) {
      const std::string why = row_holds(plain, w, y, [y](std::int32_t x) { return std::uint8_t(3 * x + 5 * y); });
      if (!why.empty()) return "failed: " + why;
    }
    return std::string("pages 1");
  }});
  for (const auto& [name, read] : honest) {
    SCOPED_TRACE(name);
    const ChildOutcome r = in_child(read);
    EXPECT_TRUE(r.exited) << r.report;
    EXPECT_EQ(r.report.substr(0, 6), "pages ") << r.report;
    EXPECT_LE(r.largest, kChildRoom);
  }
}

// A baseline JPEG of `width` x `height` RGB written by libjpeg with its
// defaults (4:2:0, no restart markers): every row its own colours, the
// last rows a dark band.
Bytes rgb_jpeg(std::uint32_t width, std::uint32_t height) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(std::size_t(width) * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool band = y + 16 >= height;
      row[x * 3] = JSAMPLE(band ? 10 : (x + y) & 255);
      row[x * 3 + 1] = JSAMPLE(band ? 10 : (y * 7) & 255);
      row[x * 3 + 2] = JSAMPLE(band ? 200 : (x * 3) & 255);
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes file(out, out + size);
  std::free(out);
  return file;
}

// A JPEG beyond the free allowance keeps every row when its file is whole
// (the end marker is met while the last row of blocks is decoded) or
// lacks only its end marker; cut short, it stops after the row of blocks
// where its data end, and the rows it keeps are the whole file's.
TEST(ImageBounds, ALargeJpegKeepsEveryRowItsDataMake) {
  constexpr std::int32_t w = 2901, h = 2899;
  const Bytes whole = rgb_jpeg(w, h);
  ASSERT_GT(whole.size(), 1000u);
  ASSERT_GT(std::uint64_t(w) * h * 3, gdi::free_picture_bytes);
  Dib full = load_jpeg(whole);
  ASSERT_FALSE(full.empty()) << LastImageError();
  gdi::DibInfo info;
  ASSERT_TRUE(gdi::parse_dib_header(full, info));
  EXPECT_EQ(info.width, w);
  EXPECT_EQ(info.height, h);
  const std::size_t row = std::size_t(DibRowBytes(w, 24));
  const std::uint8_t* last = DibTopRow(full, h - 1);
  EXPECT_LT(last[0 + 2], 40);   // the band's red
  EXPECT_GT(last[0 + 0], 160);  // and blue, in BGR

  {
    SCOPED_TRACE("without its end marker");
    const Bytes no_end(whole.begin(), whole.end() - 2);
    Dib d = load_jpeg(no_end);
    ASSERT_FALSE(d.empty()) << LastImageError();
    EXPECT_TRUE(d == full);
  }
  for (const double part : {0.3, 0.75, 0.999}) {
    SCOPED_TRACE("cut at " + std::to_string(part));
    const Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(double(whole.size()) * part));
    Dib d = load_jpeg(cut);
    ASSERT_FALSE(d.empty()) << LastImageError();
    gdi::DibInfo got;
    ASSERT_TRUE(gdi::parse_dib_header(d, got));
    EXPECT_EQ(got.width, w);
    EXPECT_LT(got.height, h);
    // Rows of 16 lines: the data's share of the picture, give or take the
    // row of blocks where they ended.
    EXPECT_EQ(got.height % 16, 0);
    EXPECT_GT(got.height, std::int32_t(part * h) - 200);
    // The rows before the last rows of blocks are the whole file's (the
    // last ones are drawn with a neighbour made up).
    for (std::int32_t y = 0; y + 32 < got.height; ++y)
      ASSERT_EQ(std::memcmp(DibTopRow(d, y), DibTopRow(full, y), row), 0) << "row " << y;
  }
}

}  // namespace
}  // namespace tessara::image

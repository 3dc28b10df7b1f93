/*
 * Loads image sources into packed DIBs. The decoder is picked from the file's signature, or its
 * upper-cased extension when it has none the loaders read. The source is read whole, except that a
 * local TIFF is decoded a page at a time from an open descriptor and a JPEG is loaded by name.
 * Every page must pass the device layer's header parser before a caller gets it. A failure stores
 * its reason in a thread-local string that LastImageError returns. The file also builds DIB
 * headers and finds row addresses for decoders, hands out TIFF Group 4 and JPEG pages undecoded,
 * and registers the readers metafiles use for embedded pictures.
 */
#include "engine/input/image/dib_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/input/image/scan_images.h"
#include "engine/input/inet_file.h"
#include "engine/input/sfile.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/emf_player.h"
#include "platform/gdi/objects.h"
#include "platform/gdi/picture_bounds.h"

namespace tessara::image {

namespace {

// Metafiles draw their JPEG and PNG pictures with these readers.
Dib decode_embedded(std::uint32_t compression, std::span<const std::uint8_t> file) {
  // Compression 4 selects the JPEG reader with mode 0, which is 24-bit colour; any other value
  // goes to the PNG reader.
  return compression == 4 ? LoadJpegDib(file, 0) : LoadPngDib(file);
}
// The comma expression makes the registration run during this file's static initialization; the
// bool exists only to carry that call.
[[maybe_unused]] const bool embedded_decoder_set = (gdi::set_embedded_picture_decoder(decode_embedded), true);

// Each thread keeps its own reason, so loads running on different threads do not overwrite each
// other's failures.
thread_local std::string last_error;

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
// Reads four bytes little-endian and returns them signed, so a negative height in a header keeps
// its sign.
std::int32_t get32(const std::uint8_t* p) {
  return std::int32_t(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                      std::uint32_t(p[3]) << 24);
}


}  // namespace

const std::string& LastImageError() { return last_error; }

Dib ImageFailed(std::string why) {
  last_error = std::move(why);
  return {};
}

// Each row is padded to a multiple of four bytes. For example, width 3 at 24 bits gives (72 + 31)
// / 32 = 3 words, which is 12 bytes. The 64-bit product keeps large widths from overflowing.
std::int64_t DibRowBytes(std::int32_t width, int bits) { return ((std::int64_t(width) * bits + 31) / 32) * 4; }

// Writes header size 40, width, a positive height (so rows run bottom-up), one plane, the bit
// count, the image size and the count of colours used. Compression and densities stay zero.
Dib DibHeader(std::int32_t width, std::int32_t height, int bits, int colors) {
  if (width <= 0 || height <= 0 || width > gdi::max_bitmap_side || height > gdi::max_bitmap_side) return {};
  std::int64_t image = DibRowBytes(width, bits) * height;
  if (image > std::int64_t(gdi::max_bitmap_bytes)) return {};
  Dib dib(40, 0);
  put32(&dib[0], 40);
  put32(&dib[4], std::uint32_t(width));
  put32(&dib[8], std::uint32_t(height));
  dib[12] = 1;
  dib[14] = std::uint8_t(bits);
  put32(&dib[20], std::uint32_t(image));
  put32(&dib[32], std::uint32_t(colors));
  return dib;
}

Dib MakeDib(std::int32_t width, std::int32_t height, int bits, int colors) {
  Dib dib = DibHeader(width, height, bits, colors);
  // The zero fill leaves every pixel at index 0 and every colour-table entry black.
  if (!dib.empty()) dib.resize(40 + std::size_t(colors) * 4 + std::size_t(DibRowBytes(width, bits)) * std::size_t(height), 0);
  return dib;
}

// Rows are stored bottom-up, so row y from the top is stored row height - 1 - y. With height 10, y
// = 0 is stored row 9.
std::uint8_t* DibTopRow(Dib& dib, std::int32_t y) {
  std::int32_t width = get32(&dib[4]), height = get32(&dib[8]);
  int bits = dib[14];
  std::size_t table = std::size_t(get32(&dib[32])) * 4;
  return dib.data() + 40 + table + std::size_t(height - 1 - y) * std::size_t(DibRowBytes(width, bits));
}

Dib LoadBmpDib(std::span<const std::uint8_t> data) {
  // Files start with "BM"; clipboard-style data starts with the header.
  const bool file = data.size() >= 2 && data[0] == 'B' && data[1] == 'M';
  std::vector<std::uint8_t> mended;
  // Bytes 14 to 17 hold the info header's size; only headers of 40 bytes or more are mended.
  if (file && data.size() >= 14 + 40 && get32(&data[14]) >= 40) {
    // A file whose pixels end early still prints, the missing rows blank;
    // densities no device could mean are left unknown.
    mended.assign(data.begin(), data.end());
    std::uint8_t* info = mended.data() + 14;
    if (!gdi::dib_densities_valid(get32(info + 24), get32(info + 28))) std::memset(info + 24, 0, 8);
    // The sign of the height only sets row order, so its magnitude is used for the size.
    const std::int64_t width = get32(info + 4), height = std::abs(std::int64_t(get32(info + 8)));
    const int bits = info[14] | info[15] << 8;
    const std::uint32_t compression = std::uint32_t(get32(info + 16));
    const std::int64_t offset = std::uint32_t(get32(&mended[10]));
    // Only uncompressed (0) and bitfield (3) pixels have a size that follows from the header
    // alone.
    if ((compression == 0 || compression == 3) && width > 0 && width <= gdi::max_bitmap_side &&
        height <= gdi::max_bitmap_side && bits > 0 && bits <= 32 && offset >= 14 + 40 &&
        offset <= std::int64_t(mended.size())) {
      // Example: offset 54, width 100 at 24 bits (300-byte rows) and height 50 give need = 15,054.
      // A 10,000-byte file is padded only if picture_fits_data accepts 15,054 against 10,000 at
      // factor 2.
      const std::int64_t need = offset + std::int64_t(DibRowBytes(std::int32_t(width), bits)) * height;
      // Only a file that holds most of its picture is filled out: one whose
      // header lies about the size costs no more than its data.
      if (need > std::int64_t(mended.size()) && need <= std::int64_t(gdi::max_bitmap_bytes) &&
          gdi::picture_fits_data(std::uint64_t(need), mended.size(), 2))
        mended.resize(std::size_t(need), 0);
    }
    // From here data views the mended copy, which outlives the bitmap parsing below.
    data = mended;
  }
  // The parsed bitmap is written back out as a packed DIB, so every result has the device layer's
  // layout.
  std::shared_ptr<gdi::Bitmap> bitmap = file ? gdi::bitmap_from_bmp_file(data) : gdi::bitmap_from_packed_dib(data);
  if (!bitmap) return ImageFailed("not a readable bitmap");
  return gdi::packed_dib_from_bitmap(*bitmap);
}

std::vector<Dib> LoadImageDibs(const std::string& name, std::uint8_t jpegMode, std::int32_t& transparent) {
  // Outputs are reset before any path runs, so a scan or a JPEG still reports no transparency and
  // no stale error.
  transparent = -1;
  last_error.clear();
  if (input::SourceKindOfName(name) == input::sk_scan) {
    input::sfile_ptr f;
    input::sfile::Assign(f, name);
    return ScanImages(f->scan);
  }
  const std::string ext = PictureTypeOf(name);
  std::vector<Dib> pages;
  // A JPEG is decoded by name, so it is never read whole here.
  if (ext == ".JPG" || ext == ".JPEG") {
    if (Dib one = LoadJpegDib(name, jpegMode); !one.empty()) pages.push_back(std::move(one));
    return pages;
  }
  std::vector<std::uint8_t> data;
  // Files and URLs alike.
  if (std::string why; !input::ReadWholeSource(name, data, kMaxImageFileBytes, why)) {
    ImageFailed(why);
    return {};
  }
  // Any extension not named here falls to the BMP loader, which records its own failure.
  if (ext == ".TIF" || ext == ".TIFF") return ReadableDibs(ReadImageFileDibs(data));
  Dib one;
  if (ext == ".GIF")
    one = LoadGifDib(data, transparent);
  else if (ext == ".PNG")
    one = LoadPngDib(data);
  else
    one = LoadBmpDib(data);
  if (!one.empty()) pages.push_back(std::move(one));
  return ReadableDibs(std::move(pages));
}

bool ForEachImageDib(const std::string& name, std::uint8_t jpegMode, std::int32_t& transparent,
                     const std::function<bool(Dib&&)>& take) {
  const std::string ext = PictureTypeOf(name);
  // URLs cannot be opened with open, so they take the whole-read path below.
  if ((ext == ".TIF" || ext == ".TIFF") && !input::IsUrlName(name)) {
    transparent = -1;
    last_error.clear();
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // A failed open, or a source that is not a regular file, falls through to LoadImageDibs, which
    // records the reason.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      std::size_t number = 0;
      // Whatever the file's size: each page is bounded as it is decoded.
      // Each page passes the check the device layer makes before it is taken.
      const bool good = ForEachTiffDib(fd, std::uint64_t(st.st_size), [&](Dib&& page) {
        ++number;
        if (gdi::DibInfo info; !gdi::parse_dib_header(page, info)) {
          ImageFailed("picture " + std::to_string(number) + " is not a valid bitmap: " + gdi::last_dib_refusal());
          return false;
        }
        return take(std::move(page));
      });
      ::close(fd);
      return good;
    }
    if (fd >= 0) ::close(fd);
  }
  // On this path every page is decoded before take sees the first one.
  auto pages = LoadImageDibs(name, jpegMode, transparent);
  if (pages.empty()) return false;
  for (auto& page : pages)
    if (!take(std::move(page))) return false;
  return true;
}

std::vector<Dib> ReadableDibs(std::vector<Dib> pages) {
  // Stops at the first page that fails, for example "picture 2 is not a valid bitmap: …", and
  // drops all the pages.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    gdi::DibInfo info;
    if (!gdi::parse_dib_header(pages[i], info)) {
      ImageFailed("picture " + std::to_string(i + 1) + " is not a valid bitmap: " + gdi::last_dib_refusal());
      return {};
    }
  }
  return pages;
}

namespace {

// Exactly `n` bytes of the file at `at`.
bool read_at(int fd, std::uint64_t at, char* out, std::size_t n) {
  std::size_t done = 0;
  // pread may return fewer bytes than asked, so the loop resumes at done. EINTR retries; end of
  // file or any other error fails.
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, off_t(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += std::size_t(got);
  }
  return true;
}

}  // namespace

// A page held in memory succeeds only when its data are non-empty.
bool compressed_page::Read(std::string& buffer, std::string_view& out) const {
  if (!file) {
    out = data;
    return !data.empty();
  }
  // Read, not mapped: the pages of a long file pass through one buffer.
  if (length == 0 || length > kMaxImageFileBytes) return false;
  buffer.resize(std::size_t(length));
  if (!read_at(*file, offset, buffer.data(), buffer.size())) return false;
  // Reversed pages are turned back to most-significant-bit-first order, as the Group 4 data are
  // described.
  if (reversed) ReverseBits(buffer);
  // out views buffer, so it is valid only until buffer is next changed.
  out = buffer;
  return true;
}

std::vector<compressed_page> LoadCompressedPages(const std::string& name) {
  const std::string ext = PictureTypeOf(name);
  const bool jpeg = ext == ".JPG" || ext == ".JPEG";
  if (ext != ".TIF" && ext != ".TIFF" && !jpeg) return {};
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // Every page shares this descriptor; the deleter closes it when the last holder lets go,
  // including on the early returns below.
  std::shared_ptr<const int> file(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  // Only JPEG is capped, because it is read whole; TIFF pages stay in the file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      (jpeg && std::uint64_t(st.st_size) > kMaxImageFileBytes))
    return {};
  const auto size = std::uint64_t(st.st_size);
  std::vector<compressed_page> pages;
  if (!jpeg) {
    pages = ReadTiffCompressedPages(fd, size);
    // Passed on undecoded, the pages must still be ones that decode: a
    // page whose data libtiff finds damaged is decoded as usual instead,
    // and fails there with its reason.
    if (!pages.empty() && !ForEachTiffDib(fd, size, [](Dib&&) { return true; })) return {};
    for (auto& page : pages) page.file = file;
    return pages;
  }
  // page.data views this string, and keep holds it alive after the vector is returned.
  auto bytes = std::make_shared<std::string>(std::size_t(size), '\0');
  if (compressed_page page;
      read_at(fd, 0, bytes->data(), bytes->size()) &&
      ReadJpegCompressedPage(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), page)) {
    page.data = *bytes;
    page.keep = std::move(bytes);
    pages.push_back(std::move(page));
  }
  return pages;
}

picture_format PictureFormatOf(std::string_view head) {
  // Past the end, u8 gives 0x100, which no byte test matches, and u32 gives all ones; a short head
  // therefore fails each test.
  auto u8 = [&](std::size_t at) { return at < head.size() ? std::uint8_t(head[at]) : std::uint16_t(0x100); };
  auto u32 = [&](std::size_t at) {
    return at + 4 <= head.size() ? std::uint32_t(u8(at)) | std::uint32_t(u8(at + 1)) << 8 |
                                       std::uint32_t(u8(at + 2)) << 16 | std::uint32_t(u8(at + 3)) << 24
                                 : 0xFFFFFFFFu;
  };
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return picture_format::png;
  if (head.starts_with("\xFF\xD8\xFF")) return picture_format::jpeg;
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return picture_format::gif;
  // The explicit length 4 keeps the embedded zero byte; a bare literal would stop at it.
  if (head.starts_with(std::string_view("II*\0", 4)) || head.starts_with(std::string_view("MM\0*", 4)))
    return picture_format::tiff;
  // "BM", the file size, two reserved words that are zero, then a bitmap
  // header of one of its known sizes: no text starts so.
  if (head.starts_with("BM") && u32(6) == 0) {
    const std::uint32_t header = u32(14);
    if (header == 12 || header == 40 || header == 52 || header == 56 || header == 64 || header == 108 || header == 124)
      return picture_format::bmp;
  }
  // An EMF's first record is its header, which holds " EMF" at 40.
  if (u32(0) == 1 && u32(40) == 0x464D4520) return picture_format::emf;
  // A placeable WMF's key, or a WMF header: type 1 or 2, nine words long,
  // version 1.0 or 3.0.
  if (u32(0) == 0x9AC6CDD7) return picture_format::wmf;
  if ((u8(0) == 1 || u8(0) == 2) && u8(1) == 0 && u8(2) == 9 && u8(3) == 0 && (u8(4) == 0) &&
      (u8(5) == 1 || u8(5) == 3))
    return picture_format::wmf;
  return picture_format::none;
}

std::string PictureTypeOf(const std::string& name) {
  // Only local files are sniffed. EMF, WMF, an unknown signature or a failed open all fall back to
  // the extension.
  if (!input::IsUrlName(name) && input::SourceKindOfName(name) == input::sk_file) {
    char head[64] = {};
    ssize_t got = 0;
    if (const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      got = ::pread(fd, head, sizeof head, 0);
      ::close(fd);
    }
    // A negative pread result counts as an empty head.
    switch (PictureFormatOf(std::string_view(head, got > 0 ? std::size_t(got) : 0))) {
      case picture_format::bmp: return ".BMP";
      case picture_format::gif: return ".GIF";
      case picture_format::jpeg: return ".JPG";
      case picture_format::png: return ".PNG";
      case picture_format::tiff: return ".TIF";
      default: break;
    }
  }
  return input::UpperExtensionOfName(name);
}

bool IsPictureName(std::string_view name) {
  // Decides by extension alone, unlike PictureTypeOf, so a PNG named ".TXT" is not taken as a
  // picture here.
  if (input::SourceKindOfName(name) == input::sk_scan) return true;
  static const char* const kinds[] = {".BMP", ".GIF", ".JPG", ".JPEG", ".PNG", ".TIF", ".TIFF"};
  const std::string ext = input::UpperExtensionOfName(name);
  return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* kind) { return ext == kind; });
}

Dib LoadImageDib(const std::string& name, std::uint8_t jpegMode, std::int32_t& transparent) {
  // Decodes every page, then keeps only the first.
  auto pages = LoadImageDibs(name, jpegMode, transparent);
  return pages.empty() ? Dib{} : std::move(pages.front());
}

}  // namespace tessara::image

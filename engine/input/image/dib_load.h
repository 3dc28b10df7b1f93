// Image files as packed DIBs (40-byte header, colour table, bottom-up rows):
// the loaders chosen by a name's extension, and the small DIB helpers they
// share.  Every size a file gives is checked against its data before use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::image {

using Dib = std::vector<std::uint8_t>;

// Largest image file read whole.
inline constexpr std::size_t kMaxImageFileBytes = std::size_t{256} << 20;

// Why the last load of this thread failed ("" after a success).
const std::string& LastImageError();

// Whether a source is read as a picture: a scan, or a name whose extension
// is a kind the loaders read (BMP, GIF, JPEG, PNG, TIFF, in any case).  Every
// road that prints a file asks this one question.
bool IsPictureName(std::string_view name);

// What a file's first bytes say it is, whatever its name: the pictures the
// loaders read and the metafiles, by their signatures.
enum class picture_format : std::uint8_t { none, bmp, gif, jpeg, png, tiff, emf, wmf };
picture_format PictureFormatOf(std::string_view head);
// The kind the loaders read a file as, as an upper-case extension (".PNG"):
// from its signature where it has one the loaders read, else from its name.
std::string PictureTypeOf(const std::string& name);

// One image (the first page); empty on failure.  `transparent` := -1 or the
// transparent colour index of a GIF.  `jpegMode`: 1 quantised 8-bit colour,
// 2 8-bit grey, other values 24-bit colour.
Dib LoadImageDib(const std::string& name, std::uint8_t jpegMode, std::int32_t& transparent);
// Every page of the file (all directories of a TIFF); empty on failure.
std::vector<Dib> LoadImageDibs(const std::string& name, std::uint8_t jpegMode, std::int32_t& transparent);
// The same pages handed to `take` one at a time, each read only when the one
// before has been taken: a TIFF file on disk is read where its pages lie and
// decoded a directory at a time, so that a long file is never held whole.
// `take` answers false to stop.  True when every page was read and taken;
// false, with LastImageError() when a page did not read (the pages taken
// before stand, as the caller made of them).
bool ForEachImageDib(const std::string& name, std::uint8_t jpegMode, std::int32_t& transparent,
                     const std::function<bool(Dib&&)>& take);

// A page kept as the file holds it, for outputs that take it so (a PDF holds
// Group 4 fax data and JPEG files as they are).
enum class compressed_kind : std::uint8_t { group4, jpeg };
struct compressed_page {
  compressed_kind kind = compressed_kind::group4;
  std::int32_t width = 0, height = 0;
  double x_dpi = 0, y_dpi = 0;  // 0: not given
  int components = 1;     // JPEG: 1 grey, 3 colour, 4 CMYK
  bool inverted = false;  // JPEG CMYK written inverted, as Adobe's programs do
  // group4: T.6 data, most significant bit first; jpeg: the whole file.
  // Either in memory (`data`, held by `keep`) or `length` bytes at `offset`
  // of the open file `file`, read when the page is written (`reversed`:
  // each byte's bits come in the other order there).
  std::string_view data;
  std::shared_ptr<const void> keep;
  std::shared_ptr<const int> file;
  std::uint64_t offset = 0, length = 0;
  bool reversed = false;

  // The page's data: `data`, or read from the file into `buffer`; false
  // when the file does not give them.
  bool Read(std::string& buffer, std::string_view& out) const;
};
// Every page of a TIFF file when each one is a single-strip Group 4 page in
// the usual orientation; empty when any page is not, or the file does not
// read (the pages are then decoded as usual).  The pages' data lie in
// `data` (which must outlive them) unless their bits had to be reversed.
std::vector<compressed_page> ReadTiffCompressedPages(std::span<const std::uint8_t> data);
// The same over an open file of `size` bytes: the pages name where their
// data lie in it (the caller sets `file`).
std::vector<compressed_page> ReadTiffCompressedPages(int fd, std::uint64_t size);
// Reverses the order of the bits in each byte.
void ReverseBits(std::span<char> bytes);
// A JPEG file that a PDF reader draws as it is: 8-bit baseline or progressive
// Huffman data, grey, colour or CMYK, ending in its end marker, with coded
// data enough for its size, and shown unturned (no EXIF orientation but 1).  False when it is not one of those
// (it is then decoded as usual).  `page.data` is left for the caller.
bool ReadJpegCompressedPage(std::span<const std::uint8_t> data, compressed_page& page);
// The same for a file by name (TIFF and JPEG names only).  A TIFF file's
// pages stay in the file, which they keep open, and are read as they are
// written: a long fax file is neither copied nor mapped.  None when a page
// does not decode: the pages are then decoded, and fail with the reason.
std::vector<compressed_page> LoadCompressedPages(const std::string& name);

// The pages when every one passes the device layer's header check, which
// is what draws them; else none, with the reason.
std::vector<Dib> ReadableDibs(std::vector<Dib> pages);

// The decoders over bytes already read.
Dib LoadBmpDib(std::span<const std::uint8_t> data);
Dib LoadGifDib(std::span<const std::uint8_t> data, std::int32_t& transparent);
Dib LoadJpegDib(std::span<const std::uint8_t> data, std::uint8_t mode);
// A JPEG file decoded as it is read (a URL is read whole first, so that its
// sizes are held against the bytes that came).
Dib LoadJpegDib(const std::string& name, std::uint8_t mode);
Dib LoadPngDib(std::span<const std::uint8_t> data);
std::vector<Dib> ReadImageFileDibs(std::span<const std::uint8_t> data);
// A TIFF's pages one at a time as ForEachImageDib gives them, from memory or
// from an open file of `size` bytes.
bool ForEachTiffDib(std::span<const std::uint8_t> data, const std::function<bool(Dib&&)>& take);
bool ForEachTiffDib(int fd, std::uint64_t size, const std::function<bool(Dib&&)>& take);

// Rows of ((bits x width + 31) div 32) x 4 bytes.
std::int64_t DibRowBytes(std::int32_t width, int bits);
// A zeroed DIB with a 40-byte header and `colors` table entries; empty when
// the size is zero, negative or too large.
Dib MakeDib(std::int32_t width, std::int32_t height, int bits, int colors);
// Its 40-byte header alone, for the same sizes; empty when MakeDib's would be.
Dib DibHeader(std::int32_t width, std::int32_t height, int bits, int colors);
// Where the rows of a DIB made by MakeDib start, and row `y` counted from
// the top of the picture.
std::uint8_t* DibTopRow(Dib& dib, std::int32_t y);

// A DIB made as a decoder's data make it.  Its pieces (rows, or the parts
// of rows an interlaced picture gives) are kept as they come until the
// data have paid for the whole picture: what they made, and the free
// allowance for the rest.  The picture is made then, and later pieces go
// straight into it; one within the free allowance is made at once.  A
// file whose sizes claim more than its data make costs what they made.
class GrowingDib {
 public:
  // Puts the n-th piece made (counted from 0) into the picture.
  using Place = std::function<void(Dib& dib, std::size_t n, const std::uint8_t* piece)>;
  // Not valid() when the sizes are zero or too large for a DIB.  Without
  // `place` every piece is a row's pixels, the rows from the top down.
  GrowingDib(std::int32_t width, std::int32_t height, int bits, int colors, Place place = {});
  bool valid() const { return !front_.empty(); }
  // The colour table, four bytes an entry.
  std::uint8_t* colors() { return (dib_.empty() ? front_.data() : dib_.data()) + 40; }
  // The next piece: `bytes` of it, `pixels` pixels of the picture.
  void add(const std::uint8_t* piece, std::size_t bytes, std::size_t pixels);
  // The picture, with what the data did not make blank; empty when that
  // is more than the free allowance pays for.
  Dib finish();

 private:
  bool paid() const;
  void make();

  Dib front_;  // header and colour table
  Dib dib_;    // the picture, once paid for
  Place place_;
  std::int32_t width_ = 0, height_ = 0;
  int bits_ = 0, colors_ = 0;
  std::uint64_t whole_ = 0, made_bits_ = 0;
  std::size_t pieces_ = 0;
  // Pieces not yet placed, in blocks mapped for them: unmapped once placed,
  // they are given back at once, where the allocator might keep them and
  // so hold them and the picture together.
  struct Unmap {
    std::size_t size;
    void operator()(std::uint8_t* bytes) const;
  };
  struct Block {
    std::unique_ptr<std::uint8_t, Unmap> bytes;
    std::size_t used = 0;
  };
  std::vector<Block> kept_;
  std::vector<std::uint32_t> kept_sizes_;
};

// Records why a load failed; returns an empty DIB for `return` statements.
Dib ImageFailed(std::string why);

// Deflate gives at most 1,032 bytes a byte; GIF's codes at most 4,096
// pixels in 12 bits (gdi::picture_fits_data holds a file's sizes to these).
inline constexpr std::uint64_t kMostPerDeflateByte = 1032;
inline constexpr std::uint64_t kMostPerLzwByte = 2731;

}  // namespace tessara::image

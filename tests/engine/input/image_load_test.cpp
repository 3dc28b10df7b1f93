// The image loaders over the shared corpus: every good file of each format
// decodes to a DIB of its size, every damaged one fails with a reason (and
// in bounded time), and the decoders' own rules: interlaced and plain GIFs
// agree, a GIF's transparency is reported, EXIF orientation turns JPEGs,
// and every directory of a TIFF is a page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "engine/input/image/dib_load.h"
#include "engine/input/image/tiff_write.h"
#include "platform/gdi/dib.h"
#include "tests/support/test_support.h"

namespace tessara::image {
namespace {

namespace fs = test::fs;

fs::path corpus() { return test::shared_dir() / "corpus"; }

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  std::string s = test::read_file(p);
  return {s.begin(), s.end()};
}

struct Picture {
  std::int32_t width = 0, height = 0;
  int bpp = 0;
  std::shared_ptr<gdi::Bitmap> bitmap;
  // The colour of a pixel counted from the top left.
  gdi::ColorRef at(std::int32_t x, std::int32_t y) const {
    const std::uint8_t* row = bitmap->row(y);
    if (bitmap->bpp == 24) return gdi::ColorRef(row[x * 3 + 2] | row[x * 3 + 1] << 8 | row[x * 3] << 16);
    int index = bitmap->bpp == 8 ? row[x] : bitmap->bpp == 4 ? (row[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                                              : (row[x / 8] >> (7 - x % 8)) & 1;
    return bitmap->palette.at(index);
  }
};

// A DIB from the loaders read back through the device layer's checked parser.
Picture picture(const Dib& dib) {
  Picture p;
  gdi::DibInfo info;
  if (dib.empty() || !gdi::parse_dib_header(dib, info)) return p;
  p.width = info.width;
  p.height = info.height;
  p.bpp = info.bpp;
  p.bitmap = gdi::bitmap_from_packed_dib(dib);
  return p;
}

Picture load(const fs::path& file, std::uint8_t jpeg_mode = 0) {
  std::int32_t transparent;
  return picture(LoadImageDib(file.string(), jpeg_mode, transparent));
}

int channel(gdi::ColorRef c, int shift) { return int((std::uint32_t(c) >> shift) & 255); }
// Mean difference per channel of two pictures of one size.
double mean_difference(const Picture& a, const Picture& b) {
  double sum = 0;
  for (std::int32_t y = 0; y < a.height; ++y)
    for (std::int32_t x = 0; x < a.width; ++x)
      for (int s : {0, 8, 16}) sum += std::abs(channel(a.at(x, y), s) - channel(b.at(x, y), s));
  return sum / (3.0 * a.width * a.height);
}

bool is_damaged(const fs::path& p) {
  std::string n = p.filename().string();
  return n.rfind("x", 0) == 0 || n.find("truncated") != std::string::npos;
}

TEST(ImageLoad, EveryGoodCorpusFileDecodesAtItsSize) {
  TESSARA_NEEDS_CORPUS();
  struct Folder {
    fs::path dir;
    std::string ext;
  } folders[] = {
      {corpus() / "bmp" / "g", ".bmp"},           {corpus() / "png" / "pngsuite", ".png"},
      {corpus() / "png", ".png"},                 {corpus() / "gif", ".gif"},
      {corpus() / "jpeg" / "exif-orientation", ".jpg"},
  };
  int decoded = 0;
  for (const auto& f : folders) {
    for (const auto& entry : fs::directory_iterator(f.dir)) {
      if (entry.path().extension() != f.ext || is_damaged(entry.path())) continue;
      std::string n = entry.path().filename().string();
      if (n.rfind("wuffs-artificial", 0) == 0) continue;  // edge cases, below
      auto p = load(entry.path());
      ASSERT_TRUE(p.bitmap) << entry.path() << ": " << LastImageError();
      EXPECT_GT(p.width, 0);
      ++decoded;
    }
  }
  for (const char* jpeg : {"testorig.jpg", "testimgari.jpg", "testimgint.jpg", "hippopotamus.jpeg",
                           "mona-lisa.21x32.q50.jpeg", "peacock.default.jpeg", "peacock.grayscale.jpeg",
                           "peacock.progressive.jpeg", "peacock.q99.jpeg", "peacock.s1x3.jpeg", "peacock.s2x1-422.jpeg"}) {
    auto p = load(corpus() / "jpeg" / jpeg);
    ASSERT_TRUE(p.bitmap) << jpeg << ": " << LastImageError();
    ++decoded;
  }
  EXPECT_GT(decoded, 200);
  // Sizes the files state: PngSuite's basic set is 32 x 32, the bitmap
  // suite 127 x 64, OS/2 and 108/124-byte headers included.
  for (const char* png : {"basn0g01.png", "basn2c16.png", "basn3p08.png", "basn6a08.png", "basi0g02.png"}) {
    auto p = load(corpus() / "png" / "pngsuite" / png);
    EXPECT_EQ(p.width, 32) << png;
    EXPECT_EQ(p.height, 32) << png;
  }
  for (const char* bmp : {"pal8os2.bmp", "pal8v4.bmp", "pal8v5.bmp", "rgb32bf.bmp", "pal4rle.bmp"}) {
    auto p = load(corpus() / "bmp" / "g" / bmp);
    EXPECT_EQ(p.width, 127) << bmp;
    EXPECT_EQ(p.height, 64) << bmp;
  }
}

TEST(ImageLoad, DamagedFilesFailWithAReasonInBoundedTime) {
  TESSARA_NEEDS_CORPUS();
  std::vector<fs::path> bad;
  for (const auto* dir : {"bmp/b", "png/pngsuite", "png", "gif", "gif/image-gif", "jpeg", "tiff"})
    for (const auto& entry : fs::directory_iterator(corpus() / dir)) {
      auto ext = entry.path().extension().string();
      if (ext == ".txt" || ext == ".md" || entry.is_directory()) continue;
      std::string n = entry.path().filename().string();
      if (std::string(dir) == "bmp/b" || is_damaged(entry.path()) || n.rfind("issue-", 0) == 0 ||
          n.rfind("wuffs-artificial", 0) == 0 || n.find("bad") != std::string::npos || n.find("loop") != std::string::npos ||
          n.find("weird") != std::string::npos || n == "monkey12.jpg" || n.find("swap") != std::string::npos)
        bad.push_back(entry.path());
    }
  ASSERT_GT(bad.size(), 60u);
  for (const auto& file : bad) {
    auto start = std::chrono::steady_clock::now();
    std::int32_t transparent;
    auto pages = LoadImageDibs(file.string(), 0, transparent);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << file;
    if (pages.empty()) {
      EXPECT_FALSE(LastImageError().empty()) << file;
    } else {
      // What decodes is a whole, well-formed DIB.
      for (const auto& page : pages) EXPECT_TRUE(picture(page).bitmap) << file;
    }
  }
  // The files that must be refused outright.
  for (const char* must : {"png/pngsuite/xc9n2c08.png", "png/pngsuite/xd0n2c08.png", "png/hippopotamus.regular.truncated.png",
                           "gif/hippopotamus.interlaced.truncated.gif", "gif/wuffs-artificial-pixel-data-none.gif",
                           "gif/wuffs-artificial-pixel-data-not-enough.gif", "tiff/test_ifd_loop_to_self.tif",
                           "tiff/test_ifd_loop_to_first.tif", "bmp/b/badbitcount.bmp", "jpeg/monkey12.jpg"}) {
    std::int32_t transparent;
    EXPECT_TRUE(LoadImageDibs((corpus() / must).string(), 0, transparent).empty()) << must;
    EXPECT_FALSE(LastImageError().empty()) << must;
  }
}

// A bitmap file whose pixels end early prints with the missing rows blank;
// densities no device could mean are left unknown.
TEST(ImageLoad, ShortBitmapsAndOddDensitiesAreKept) {
  if (!fs::exists(corpus() / "bmp" / "b")) GTEST_SKIP() << "the corpus is not there";
  for (const char* name : {"shortfile.bmp", "baddens1.bmp", "baddens2.bmp"}) {
    auto p = load(corpus() / "bmp" / "b" / name);
    ASSERT_TRUE(p.bitmap) << name << ": " << LastImageError();
    EXPECT_EQ(p.width, 127) << name;
    EXPECT_EQ(p.height, 64) << name;
  }
  // The rows that are there keep their pixels: the short file (1 bit, 13
  // of its 64 rows) matches the whole picture in its bottom rows, which are
  // stored first.
  auto whole = load(corpus() / "bmp" / "g" / "pal1.bmp"), cut = load(corpus() / "bmp" / "b" / "shortfile.bmp");
  ASSERT_TRUE(whole.bitmap && cut.bitmap);
  int differ = 0, dark = 0;
  for (int y = 51; y < 64; ++y)
    for (int x = 0; x < 127; ++x) {
      differ += cut.at(x, y) != whole.at(x, y);
      dark += whole.at(x, y) == 0;
    }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(dark, 0);
}

// Interlaced and plain encodings of one PNG picture give the same pixels,
// at every depth and colour type of PngSuite's basic set (16-bit ones
// included, which go through the scaling to 8 bits).
TEST(ImageLoad, InterlacedPngsMatchTheirPlainTwins) {
  TESSARA_NEEDS_CORPUS();
  for (const char* kind : {"0g01", "0g02", "0g04", "0g08", "0g16", "2c08", "2c16", "3p01", "3p02", "3p04", "3p08",
                           "4a08", "4a16", "6a08", "6a16"}) {
    const fs::path dir = corpus() / "png" / "pngsuite";
    auto plain = load(dir / ("basn" + std::string(kind) + ".png"));
    auto interlaced = load(dir / ("basi" + std::string(kind) + ".png"));
    ASSERT_TRUE(plain.bitmap && interlaced.bitmap) << kind << ": " << LastImageError();
    ASSERT_EQ(plain.width, interlaced.width) << kind;
    ASSERT_EQ(plain.height, interlaced.height) << kind;
    EXPECT_EQ(mean_difference(plain, interlaced), 0.0) << kind;
  }
}

TEST(ImageLoad, GifRules) {
  TESSARA_NEEDS_CORPUS();
  // Interlaced and plain encodings of one picture give the same colours.
  auto plain = load(corpus() / "gif" / "hippopotamus.regular.gif");
  auto interlaced = load(corpus() / "gif" / "hippopotamus.interlaced.gif");
  ASSERT_TRUE(plain.bitmap && interlaced.bitmap);
  ASSERT_EQ(plain.width, interlaced.width);
  ASSERT_EQ(plain.height, interlaced.height);
  EXPECT_EQ(mean_difference(plain, interlaced), 0.0);
  // An animation gives its first frame; one frame alone is one page.
  std::int32_t transparent;
  EXPECT_EQ(LoadImageDibs((corpus() / "gif" / "animated-red-blue.gif").string(), 0, transparent).size(), 1u);
  // The transparency of a graphic control extension comes back.
  auto data = bytes_of(corpus() / "gif" / "hippopotamus.masked-with-muybridge.gif");
  EXPECT_FALSE(LoadGifDib(data, transparent).empty()) << LastImageError();
  EXPECT_EQ(transparent, 211);
  // An index given without the flag set is no transparency.
  data = bytes_of(corpus() / "gif" / "wuffs-artificial-transparent-index.gif");
  LoadGifDib(data, transparent);
  EXPECT_EQ(transparent, -1);
  data = bytes_of(corpus() / "gif" / "hippopotamus.regular.gif");
  LoadGifDib(data, transparent);
  EXPECT_EQ(transparent, -1);

  // A 2 x 2 picture by hand: code size 2, clear, 0, 1, 2, 3, end, in 3-bit
  // codes; then the same with the code size made 9, and with more pixels
  // than the picture holds, and with a code beyond the table.
  auto gif = [](std::uint8_t min_size, std::vector<std::uint8_t> lzw) {
    std::vector<std::uint8_t> g = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x81, 0, 0};
    for (std::uint8_t c : {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}) g.push_back(c);
    for (std::uint8_t c : {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0}) g.push_back(c);
    g.push_back(min_size);
    g.push_back(std::uint8_t(lzw.size()));
    g.insert(g.end(), lzw.begin(), lzw.end());
    g.push_back(0);
    g.push_back(';');
    return g;
  };
  // (code, width) pairs, least significant bit first.
  auto pack = [](std::vector<std::pair<int, int>> codes) {
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (auto [c, width] : codes) {
      acc |= std::uint32_t(c) << bits;
      bits += width;
      while (bits >= 8) {
        out.push_back(std::uint8_t(acc));
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits) out.push_back(std::uint8_t(acc));
    return out;
  };
  // The table reaches 8 entries after the third code: 4-bit codes follow.
  const auto two_by_two = pack({{4, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 4}, {5, 4}});
  auto good = picture(LoadGifDib(gif(2, two_by_two), transparent));
  ASSERT_TRUE(good.bitmap) << LastImageError();
  EXPECT_EQ(good.at(0, 0), gdi::ColorRef(0));
  EXPECT_EQ(good.at(1, 0), gdi::ColorRef(0x0000ff));  // red
  EXPECT_EQ(good.at(0, 1), gdi::ColorRef(0x00ff00));  // green
  EXPECT_EQ(good.at(1, 1), gdi::ColorRef(0xff0000));  // blue
  EXPECT_TRUE(LoadGifDib(gif(9, two_by_two), transparent).empty());
  // Six pixels for a picture of four: the extra ones are dropped, not
  // written past the picture.
  auto extra = picture(LoadGifDib(gif(2, pack({{4, 3}, {1, 3}, {6, 3}, {7, 3}, {5, 4}})), transparent));
  ASSERT_TRUE(extra.bitmap) << LastImageError();
  EXPECT_EQ(extra.at(1, 1), gdi::ColorRef(0x0000ff));
  EXPECT_TRUE(LoadGifDib(gif(2, pack({{4, 3}, {0, 3}, {7, 3}, {5, 3}})), transparent).empty());  // code 7 is not yet defined
  // An end code part-way keeps the rows made, the rest blank, as a JPEG's
  // data that end early do; one before the first whole row is no picture.
  struct EndCode {
    const char* name;
    std::vector<std::pair<int, int>> codes;
    bool prints;
  };
  for (const EndCode& row : std::vector<EndCode>{{"no pixel", {{4, 3}, {5, 3}}, false},
                                                 {"one pixel of a row's two", {{4, 3}, {1, 3}, {5, 3}}, false},
                                                 {"one row of two", {{4, 3}, {1, 3}, {2, 3}, {5, 3}}, true}}) {
    auto p = picture(LoadGifDib(gif(2, pack(row.codes)), transparent));
    EXPECT_EQ(bool(p.bitmap), row.prints) << row.name << ": " << LastImageError();
    if (!p.bitmap) {
      EXPECT_FALSE(LastImageError().empty()) << row.name;
      continue;
    }
    EXPECT_EQ(p.at(0, 0), gdi::ColorRef(0x0000ff)) << row.name;
    EXPECT_EQ(p.at(1, 0), gdi::ColorRef(0x00ff00)) << row.name;
  }
}

TEST(ImageLoad, JpegOrientationAndModes) {
  TESSARA_NEEDS_CORPUS();
  const fs::path dir = corpus() / "jpeg" / "exif-orientation";
  auto upright = load(dir / "Landscape_1.jpg");
  ASSERT_TRUE(upright.bitmap);
  for (int i = 2; i <= 8; ++i) {
    auto p = load(dir / ("Landscape_" + std::to_string(i) + ".jpg"));
    ASSERT_TRUE(p.bitmap) << i;
    ASSERT_EQ(p.width, upright.width) << i;
    ASSERT_EQ(p.height, upright.height) << i;
    // Compression noise only; a wrong turn or mirror differs by far more.
    EXPECT_LT(mean_difference(p, upright), 6.0) << i;
  }
  auto colour = load(corpus() / "jpeg" / "testorig.jpg");
  auto grey = load(corpus() / "jpeg" / "testorig.jpg", 2);
  auto quantised = load(corpus() / "jpeg" / "testorig.jpg", 1);
  EXPECT_EQ(colour.bpp, 24);
  EXPECT_EQ(grey.bpp, 8);
  EXPECT_EQ(quantised.bpp, 8);
  ASSERT_TRUE(quantised.bitmap);
  EXPECT_LT(mean_difference(colour, quantised), 12.0);
  // Garbage after a JPEG start fails this picture and leaves the process
  // running.
  std::vector<std::uint8_t> junk = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x03, 0x42};
  junk.resize(4000, 0x17);
  EXPECT_TRUE(LoadJpegDib(junk, 0).empty());
  EXPECT_NE(LastImageError().find("JPEG"), std::string::npos);
}

TEST(ImageLoad, TiffPagesAndDepths) {
  TESSARA_NEEDS_CORPUS();
  std::int32_t transparent;
  struct Case {
    const char* file;
    std::size_t pages;
    int bpp;
  } cases[] = {
      {"multipage.tif", 0, 0},  // pages counted below
      {"G4.TIF", 1, 1},
      {"rgb8-lzw-pc.tif", 1, 24},
      {"test_two_ifds.tif", 2, 0},
      // Uncompressed tiles of fewer than 8 bits a sample, which libtiff
      // reads only from a map of the file.
      {"tiger-palette-tile-04.tif", 1, 24},
  };
  for (const auto& c : cases) {
    auto pages = LoadImageDibs((corpus() / "tiff" / c.file).string(), 0, transparent);
    ASSERT_FALSE(pages.empty()) << c.file << ": " << LastImageError();
    if (c.pages) {
      EXPECT_EQ(pages.size(), c.pages) << c.file;
    }
    if (c.bpp) {
      EXPECT_EQ(picture(pages[0]).bpp, c.bpp) << c.file;
    }
  }
  // The same files read from the open file a page at a time.
  for (const auto& c : cases) {
    std::size_t pages = 0;
    EXPECT_TRUE(ForEachImageDib((corpus() / "tiff" / c.file).string(), 0, transparent, [&](Dib&&) {
      ++pages;
      return true;
    })) << c.file << ": " << LastImageError();
    if (c.pages) {
      EXPECT_EQ(pages, c.pages) << c.file;
    }
  }
  EXPECT_GE(LoadImageDibs((corpus() / "tiff" / "multipage.tif").string(), 0, transparent).size(), 3u);
}

// A fax page whose resolution tags make its pixels 5000 times taller than
// wide still loads, into a DIB the device layer draws (the densities are
// dropped, not passed on for the drawing side to refuse).
TEST(ImageLoad, TiffWithResolutionsOutOfProportionStillLoads) {
  TESSARA_NEEDS_CORPUS();
  test::TempDir dir;
  const std::string file = (dir / "odd.tif").string();
  std::int32_t transparent;
  Dib page = LoadImageDib((corpus() / "bmp" / "g" / "pal1.bmp").string(), 0, transparent);
  ASSERT_FALSE(page.empty());
  for (auto [x, y] : {std::pair{1, 5000}, std::pair{5000, 1}, std::pair{200, 100}}) {
    tiff_page_options options{tiff_compression::group4, x, y};
    std::string why;
    ASSERT_TRUE(WriteDibsToTiff(file, {page}, options, why)) << why;
    auto pages = LoadImageDibs(file, 0, transparent);
    ASSERT_EQ(pages.size(), 1u) << x << "x" << y << ": " << LastImageError();
    gdi::DibInfo info;
    ASSERT_TRUE(gdi::parse_dib_header(pages[0], info)) << gdi::last_dib_refusal();
    EXPECT_TRUE(gdi::bitmap_from_packed_dib(pages[0]));
    EXPECT_EQ(info.x_ppm == 0, x != 200) << x << "x" << y;
  }
}

}  // namespace
}  // namespace tessara::image

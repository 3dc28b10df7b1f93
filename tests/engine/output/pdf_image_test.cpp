// Images and form XObjects: packed DIBs of every depth (corpus BMPs and a
// decoded corpus JPEG), raster operations, transparency, masks, failures,
// and form XObjects that take only their own drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <csetjmp>
#include <functional>

#include <jpeglib.h>

#include "engine/output/pdf_out.h"
#include "platform/gdi/dib.h"
#include "tests/engine/output/pdf_test_util.h"

namespace tessara::output {
namespace {

using tessara::test::TempDir;
using tessara::test::read_file;
namespace tp = tessara::test::pdf;
namespace fs = std::filesystem;

constexpr std::uint32_t kSrcCopy = 0x00CC0020;
constexpr std::uint32_t kPatCopy = 0x00F00021;
constexpr rgb_color kRed = make_rgb(255, 0, 0);
constexpr rgb_color kBlue = make_rgb(0, 0, 255);
constexpr rgb_color kGreen = make_rgb(0, 160, 0);

fs::path corpus() { return tessara::test::shared_dir() / "corpus"; }

// A decoded DIB held by the test: rows top first.
struct test_dib {
  std::int32_t width = 0, height = 0;
  int bpp = 0;
  std::int32_t stride = 0;
  std::vector<std::uint8_t> bits;
  std::vector<rgb_color> palette;
  int file_depth = 0;  // the depth the file gave

  bool empty() const { return bits.empty(); }
  pdf_dib view() const { return {width, height, bpp, stride, bits, palette, true}; }
};

// A BMP file through the device layer's reader.
test_dib load_bmp(const fs::path& file) {
  std::string f = read_file(file);
  std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(f.data()), f.size());
  test_dib d;
  auto bm = gdi::bitmap_from_bmp_file(all);
  gdi::DibInfo info;
  if (!bm || !gdi::parse_dib_header(all.subspan(14), info)) return d;
  d.width = bm->width;
  d.height = bm->height;
  d.bpp = bm->bpp;
  d.stride = bm->stride;
  d.bits = bm->bits;
  d.palette.assign(bm->palette.begin(), bm->palette.end());
  d.file_depth = info.bpp;
  return d;
}

// A JPEG file decoded into 24-bit rows (blue, green, red).
test_dib load_jpeg(const fs::path& file) {
  std::string data = read_file(file);
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  test_dib out;
  out.width = static_cast<std::int32_t>(d.output_width);
  out.height = static_cast<std::int32_t>(d.output_height);
  out.bpp = out.file_depth = 24;
  out.stride = out.width * 3;
  out.bits.resize(static_cast<std::size_t>(out.stride) * out.height);
  std::vector<std::uint8_t> row(d.output_width * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW p = row.data();
    std::size_t y = d.output_scanline;
    jpeg_read_scanlines(&d, &p, 1);
    for (std::size_t x = 0; x < d.output_width; ++x) {
      out.bits[y * out.stride + x * 3] = row[x * 3 + 2];
      out.bits[y * out.stride + x * 3 + 1] = row[x * 3 + 1];
      out.bits[y * out.stride + x * 3 + 2] = row[x * 3];
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

struct doc {
  TempDir dir;
  fs::path file;
  std::vector<std::string> contents;
  std::vector<std::string> log;
};

// Draws each page through `draw` into a three-inch-square document.
std::unique_ptr<doc> write(const std::vector<std::function<void(pdf_out&)>>& pages,
                           bool compress = false) {
  auto d = std::make_unique<doc>();
  d->file = d->dir / "i.pdf";
  pdf_out w;
  w.SetServices({[&](const std::string& l) { d->log.push_back(l); }, {}, {}});
  w.SetFileName(d->file.string());
  w.SetPageSize(762, 762);
  w.SetCompression(compress);
  EXPECT_TRUE(w.BeginDocument());
  for (const auto& draw : pages) {
    w.StartPage();
    draw(w);
    d->contents.push_back(w.GetContent());
    w.EndPage();
  }
  EXPECT_EQ(w.EndDocument(), 0);
  tp::expect_qpdf_clean(d->file);
  return d;
}

bool is_color(const tp::image& img, int x, int y, rgb_color c) {
  auto p = img.at(x, y);
  return std::abs(p.r - static_cast<int>(c & 0xFF)) < 40 &&
         std::abs(p.g - static_cast<int>((c >> 8) & 0xFF)) < 40 &&
         std::abs(p.b - static_cast<int>((c >> 16) & 0xFF)) < 40;
}

std::string pdfimages_list(const fs::path& f) {
  auto r = tp::run({"pdfimages", "-list", f.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(PdfImage, CorpusBitmapsOfEveryDepth) {
  TESSARA_NEEDS_CORPUS();
  struct Case {
    const char* file;
    int depth;
    const char* listed;  // pdfimages -list: type, size, colour space, ...
  } cases[] = {
      {"pal1.bmp", 1, nullptr},
      {"pal4.bmp", 4, nullptr},
      {"pal8.bmp", 8, nullptr},
      {"rgb16.bmp", 16, "image     127    64  rgb     3   8  jpeg"},
      {"rgb24.bmp", 24, "image     127    64  rgb     3   8  jpeg"},
      {"rgb32.bmp", 32, "image     127    64  rgb     3   8  jpeg"},
  };
  for (const auto& c : cases) {
    test_dib dib = load_bmp(corpus() / "bmp" / "g" / c.file);
    ASSERT_FALSE(dib.empty()) << c.file;
    ASSERT_EQ(dib.file_depth, c.depth);
    bool ok = false;
    auto d = write({[&](pdf_out& w) {
      ok = w.StretchDIBits(150, 300, 1500, 756, dib.view(), 0, 0, 127, 64, kSrcCopy, nullptr, 0);
    }});
    EXPECT_TRUE(ok) << c.file;
    if (c.listed) {
      EXPECT_NE(pdfimages_list(d->file).find(c.listed), std::string::npos) << c.file;
    }
    // Something of the picture is drawn, nothing outside it.
    auto img = tp::render(d->file);
    int drawn = 0;
    for (int x = 30; x < 270; x += 4)
      for (int y = 55; y < 170; y += 4) drawn += !img.white(x, y);
    EXPECT_GT(drawn, 100) << c.file;
    EXPECT_TRUE(img.white(10, 10)) << c.file;
    EXPECT_TRUE(img.white(150, 250)) << c.file;
  }
  // An indexed image goes into a compressed XObject, a small one stays in
  // the content as hexadecimal.
  test_dib pal8 = load_bmp(corpus() / "bmp" / "g" / "pal8.bmp");
  auto d = write({[&](pdf_out& w) {
    w.StretchDIBits(0, 0, 600, 300, pal8.view(), 0, 0, 127, 64, kSrcCopy, nullptr, 0);
    w.StretchDIBits(0, 400, 80, 80, pal8.view(), 0, 0, 16, 16, kSrcCopy, nullptr, 0);
  }});
  EXPECT_NE(d->contents[0].find("/Im0 Do"), std::string::npos);
  EXPECT_NE(pdfimages_list(d->file).find("image     127    64  index   1   8  image"), std::string::npos);
  EXPECT_NE(d->contents[0].find("/W 16 /H 16 /BPC 8 /F /ASCIIHexDecode /CS [/Indexed /DeviceRGB 255 <"),
            std::string::npos);
}

TEST(PdfImage, DecodedJpegBecomesOneImageXObject) {
  TESSARA_NEEDS_CORPUS();
  test_dib dib = load_jpeg(corpus() / "jpeg" / "mona-lisa.21x32.q50.jpeg");
  ASSERT_EQ(dib.width, 21);
  auto d = write({[&](pdf_out& w) {
    ASSERT_TRUE(w.StretchDIBits(0, 0, 420, 640, dib.view(), 0, 0, 21, 32, kSrcCopy, nullptr, 0));
  }});
  // Inside the saved state only the matrix and the reference to image 0.
  EXPECT_EQ(d->contents[0], "ET q\r\n420.00 0 0 640.00 0 1160 cm\r\n/Im0 Do Q BT ");
  EXPECT_NE(pdfimages_list(d->file).find("image      21    32  rgb     3   8  jpeg"), std::string::npos);
  auto img = tp::render(d->file);
  EXPECT_FALSE(img.white(30, 50));
}

TEST(PdfImage, OneBitSourceCopyAndRasterOperations) {
  // 16x2: top row all 0 (blue), bottom row all 1 (white).
  const std::vector<rgb_color> palette = {kBlue, 0xFFFFFF};
  const std::vector<std::uint8_t> bits = {0x00, 0x00, 0, 0, 0xFF, 0xFF, 0, 0};
  const pdf_dib dib{16, 2, 1, 4, bits, palette};
  pdf_brush green{brush_style::solid, kGreen};
  auto d = write({
      [&](pdf_out& w) { w.StretchDIBits(300, 300, 1200, 1200, dib, 0, 0, 16, 2, kSrcCopy, nullptr, 0); },
      [&](pdf_out& w) {  // index 184 with a brush: 0 samples take the brush
        w.StretchDIBits(300, 300, 1200, 1200, dib, 0, 0, 16, 2, 0x00B8074A, &green, 0);
      },
      [&](pdf_out& w) {  // PATCOPY: the brush, no image
        w.StretchDIBits(300, 300, 1200, 1200, dib, 0, 0, 16, 2, kPatCopy, &green, kRed);
      },
  });
  // A copied one-bit image is a two-colour image: no underlay, both entries.
  EXPECT_NE(d->contents[0].find("cm\r\nBI\r\n/W 16 /H 2 /BPC 1 /F /ASCIIHexDecode /CS [/Indexed /DeviceRGB 1 <\r\n"
                                "0000ff ffffff >\r\n] ID 0000FFFF>\r\nEI Q BT"),
            std::string::npos)
      << d->contents[0];
  auto img = tp::render(d->file);
  EXPECT_TRUE(is_color(img, 150, 80, kBlue));  // top half: the 0 samples
  EXPECT_TRUE(img.white(150, 220));            // bottom half: entry 1
  EXPECT_NE(d->contents[1].find("0.00 0.63 0.00 rg BI"), std::string::npos) << d->contents[1];
  EXPECT_EQ(d->contents[1].find("re f"), std::string::npos);  // 184 keeps what was beneath
  EXPECT_EQ(d->contents[2], "ET q\r\n1200.00 0 0 1200.00 300 300 cm\r\n1.00 0.00 0.00 rg 0 0 1 1 re f  Q BT\r\n");
}

// One-bit images show both palette entries, whichever of them is white:
// copied they are opaque, ANDed onto the page their white leaves it as it was.
TEST(PdfImage, OneBitImagesKeepBothPaletteEntries) {
  TESSARA_NEEDS_CORPUS();
  constexpr std::uint32_t kSrcAnd = 0x008800C6;
  const rgb_color blue = make_rgb(64, 64, 255), green = make_rgb(64, 255, 64);
  struct Case {
    const char* file;
    std::uint32_t rop;
    rgb_color zero, one;  // colours seen where the file's 0 and 1 samples are
  } cases[] = {
      {"pal1wb.bmp", kSrcCopy, 0xFFFFFF, 0},
      {"pal1bg.bmp", kSrcCopy, blue, green},
      {"pal1.bmp", kSrcCopy, 0, 0xFFFFFF},
      {"pal1wb.bmp", kSrcAnd, kRed, 0},
      {"pal1bg.bmp", kSrcAnd, blue, green},
  };
  pdf_brush red{brush_style::solid, kRed};
  for (const auto& c : cases) {
    test_dib dib = load_bmp(corpus() / "bmp" / "g" / c.file);
    ASSERT_EQ(dib.bpp, 1) << c.file;
    auto d = write({[&](pdf_out& w) {
      w.FillRect({0, 0, 1800, 1800}, &red);
      EXPECT_TRUE(w.StretchDIBits(0, 0, 1270, 640, dib.view(), 0, 0, 127, 64, c.rop, nullptr, 0));
    }});
    // At 600 dpi one image pixel is 10 page pixels: look at the middle of each.
    auto img = tp::render(d->file, 1, 600);
    int zero = 0, one = 0, wrong = 0;
    for (int iy = 0; iy < 64; ++iy)
      for (int ix = 0; ix < 127; ++ix) {
        const bool bit = (dib.bits[static_cast<std::size_t>(iy) * dib.stride + ix / 8] >> (7 - ix % 8)) & 1;
        if (is_color(img, ix * 10 + 5, iy * 10 + 5, bit ? c.one : c.zero)) (bit ? one : zero)++;
        else wrong++;
      }
    EXPECT_GT(zero, 100) << c.file << " " << c.rop;
    EXPECT_GT(one, 100) << c.file << " " << c.rop;
    EXPECT_EQ(wrong, 0) << c.file << " " << c.rop;
    EXPECT_TRUE(is_color(img, 1500, 1500, kRed)) << c.file;  // the page outside the image
  }
}

// A palette shorter than the depth allows is never read past, and a 4-bit
// image gets the entries its palette has.
TEST(PdfImage, ShortColourTables) {
  const std::vector<rgb_color> two = {kRed, kBlue};
  const std::vector<std::uint8_t> bits = {0, 1, 0, 1};
  std::vector<rgb_color> sixteen(16, 0);
  sixteen[15] = make_rgb(0, 255, 0);
  const std::vector<std::uint8_t> bits4 = {0xF0, 0xF0, 0, 0};
  auto d = write({[&](pdf_out& w) {
    EXPECT_TRUE(w.StretchDIBits(0, 0, 1800, 900, pdf_dib{4, 1, 8, 4, bits, two}, 0, 0, 4, 1, kSrcCopy, nullptr, 0));
    EXPECT_TRUE(
        w.StretchDIBits(0, 900, 1800, 900, pdf_dib{4, 1, 4, 4, bits4, sixteen}, 0, 0, 4, 1, kSrcCopy, nullptr, 0));
  }});
  const std::string& c = d->contents[0];
  EXPECT_NE(c.find("<\r\nff0000 0000ff 000000 000000 "), std::string::npos) << c.substr(0, 200);
  EXPECT_NE(c.find("/BPC 4 /F /ASCIIHexDecode /CS [/Indexed /DeviceRGB 15 <"), std::string::npos);
  auto img = tp::render(d->file);
  EXPECT_TRUE(is_color(img, 30, 75, kRed));
  EXPECT_TRUE(is_color(img, 110, 75, kBlue));
  EXPECT_TRUE(is_color(img, 30, 225, make_rgb(0, 255, 0)));
  EXPECT_TRUE(img.dark(110, 225));
}

// Indexed images ANDed onto the page leave it as it was where their entry
// is white, wherever the white entries lie in the table, and paint the rest.
TEST(PdfImage, IndexedImagesAndedOntoThePageKeepItUnderWhite) {
  constexpr std::uint32_t kSrcAnd = 0x008800C6;
  const rgb_color green = make_rgb(0, 255, 0);
  std::vector<rgb_color> apart(16, 0), run(256, 0);
  apart[0] = apart[2] = 0xFFFFFF;  // white entries apart: 0 and 2
  apart[1] = kBlue;
  apart[3] = green;
  run[2] = run[3] = 0xFFFFFF;  // one run: 2 and 3
  run[0] = kBlue;
  run[1] = green;
  struct Case {
    const char* what;
    pdf_dib dib;
    const char* mask;
  };
  const std::vector<std::uint8_t> bits4 = {0x01, 0x23, 0, 0};     // white, blue, white, green
  const std::vector<std::uint8_t> bits8 = {2, 0, 3, 1};           // white, blue, white, green
  const Case cases[] = {{"4-bit", pdf_dib{4, 1, 4, 4, bits4, apart}, "/Mask [0 0]"},
                        {"8-bit", pdf_dib{4, 1, 8, 4, bits8, run}, "/Mask [2 3]"}};
  for (const Case& c : cases) {
    pdf_brush red{brush_style::solid, kRed};
    auto d = write({[&](pdf_out& w) {
      w.FillRect({0, 0, 1800, 1800}, &red);
      EXPECT_TRUE(w.StretchDIBits(0, 0, 1800, 600, c.dib, 0, 0, 4, 1, kSrcAnd, nullptr, 0));
    }});
    EXPECT_NE(read_file(d->file).find(c.mask), std::string::npos) << c.what;
    auto img = tp::render(d->file);
    EXPECT_TRUE(is_color(img, 37, 50, kRed)) << c.what;
    EXPECT_TRUE(is_color(img, 112, 50, kBlue)) << c.what;
    EXPECT_TRUE(is_color(img, 187, 50, kRed)) << c.what;
    EXPECT_TRUE(is_color(img, 262, 50, green)) << c.what;
    EXPECT_TRUE(is_color(img, 150, 150, kRed)) << c.what;  // below the image
  }
}

TEST(PdfImage, TransparentImages) {
  std::vector<rgb_color> palette(256, 0);
  palette[3] = kRed;
  const std::vector<std::uint8_t> bits = {3, 5, 0, 0};  // red, then transparent entry 5
  const std::vector<std::uint8_t> bits24 = {255, 0, 0, 10, 20, 30, 0, 0};  // blue, then (30,20,10)
  // One bit: entry 1 (blue) transparent, entry 0 (red) drawn.
  const std::vector<rgb_color> two = {kRed, kBlue};
  const std::vector<std::uint8_t> bits1 = {0x40, 0, 0, 0};  // red, blue
  pdf_brush green{brush_style::solid, kGreen};
  auto d = write({[&](pdf_out& w) {
    w.FillRect({0, 0, 1800, 1800}, &green);
    EXPECT_TRUE(w.DrawBitmapTransparent(0, 0, 1800, 600, pdf_dib{2, 1, 8, 4, bits, palette}, 0, 0, 2, 1, 5, 0));
    EXPECT_TRUE(w.DrawBitmapTransparent(0, 600, 1800, 600, pdf_dib{2, 1, 24, 8, bits24, {}}, 0, 0, 2, 1, -1,
                                        make_rgb(30, 20, 10)));
    EXPECT_TRUE(w.DrawBitmapTransparent(0, 1200, 1800, 600, pdf_dib{2, 1, 1, 4, bits1, two}, 0, 0, 2, 1, -1, kBlue));
  }});
  std::string f = read_file(d->file);
  EXPECT_NE(f.find("/Mask [5 5]"), std::string::npos);
  EXPECT_NE(f.find("/Mask [30 30 20 20 10 10]"), std::string::npos);
  std::string list = pdfimages_list(d->file);
  EXPECT_NE(list.find("image       2     1  index   1   8  image"), std::string::npos) << list;
  EXPECT_NE(list.find("image       2     1  rgb     3   8  image"), std::string::npos) << list;
  auto img = tp::render(d->file);
  EXPECT_TRUE(is_color(img, 75, 50, kRed));
  EXPECT_TRUE(is_color(img, 225, 50, kGreen));  // see-through
  EXPECT_TRUE(is_color(img, 75, 150, kBlue));
  EXPECT_TRUE(is_color(img, 225, 150, kGreen));
  EXPECT_TRUE(is_color(img, 75, 250, kRed));
  EXPECT_TRUE(is_color(img, 225, 250, kGreen));
}

TEST(PdfImage, FailuresAreNotSuccess) {
  const std::vector<std::uint8_t> bits(4, 0);
  const pdf_dib two_bit{4, 1, 2, 4, bits, {}};
  // Wider than any JPEG can be: the encoder fails, and so does the call.
  const std::vector<std::uint8_t> wide_bits(70000 * 3, 0x80);
  auto d = write({[&](pdf_out& w) {
    EXPECT_FALSE(w.StretchDIBits(0, 0, 600, 600, two_bit, 0, 0, 4, 1, kSrcCopy, nullptr, 0));
    EXPECT_FALSE(w.StretchDIBits(0, 0, 600, 600, pdf_dib{70000, 1, 24, 70000 * 3, wide_bits, {}}, 0, 0, 70000, 1,
                                 kSrcCopy, nullptr, 0));
    EXPECT_FALSE(w.DrawBitmapTransparent(0, 0, 600, 600, two_bit, 0, 0, 4, 1, 0, 0));
    // Zero sizes draw nothing and succeed.
    EXPECT_TRUE(w.StretchDIBits(0, 0, 0, 600, two_bit, 0, 0, 4, 1, kSrcCopy, nullptr, 0));
  }});
  EXPECT_EQ(d->contents[0], "");  // nothing half-written
  ASSERT_EQ(d->log.size(), 3u);
  EXPECT_EQ(d->log[1], "PDF error: StretchDIBits: JPEG encoding failed");
}

TEST(PdfImage, JpegSourceIsCroppedToTheBitmap) {
  const std::vector<std::uint8_t> bits(16, 0x40);
  auto d = write({[&](pdf_out& w) {
    EXPECT_TRUE(w.StretchDIBits(0, 0, 600, 600, pdf_dib{2, 2, 24, 8, bits, {}}, -1, 0, 4, 3, kSrcCopy, nullptr, 0));
  }});
  EXPECT_NE(read_file(d->file).find("/Width 2 /Height 2 /BitsPerComponent 8 /Filter /DCTDecode"),
            std::string::npos);
}

TEST(PdfImage, MonochromeBitmapsInTheTextColour) {
  // An 8x8 glyph: a filled left half (0 = ink).
  pdf_bitmap glyph{0, 8, 8, 2, 1, 1, {}};
  for (int i = 0; i < 8; ++i) {
    glyph.bits.push_back(0x0F);
    glyph.bits.push_back(0);
  }
  pdf_bitmap deep = glyph;
  deep.bits_per_pixel = 8;
  auto d = write({[&](pdf_out& w) {
    w.SetTextColor(kRed);
    w.DrawBitmap(&glyph, 0, 0, 1800, 900);
    w.DrawImageMask(&glyph, 0, 900, 900, 900, 4, 2, 4, 4);  // the right half: no ink
    w.DrawBitmap(nullptr, 0, 0, 10, 10);
    w.DrawBitmap(&deep, 0, 0, 10, 10);
  }});
  EXPECT_EQ(d->log, (std::vector<std::string>{"PDF error: GetObject on bitmap failed",
                                              "PDF error: Drawbitmap: PitsPerPixel = 8"}));
  EXPECT_NE(d->contents[0].find("ID 0F0F0F0F0F0F0F0F>"), std::string::npos);
  EXPECT_NE(d->contents[0].find("/W 4 /H 4 /BPC 1 /IM true /D [0 1] /F /ASCIIHexDecode ID F0F0F0F0>"),
            std::string::npos);
  auto img = tp::render(d->file);
  EXPECT_TRUE(is_color(img, 70, 70, kRed));
  EXPECT_TRUE(img.white(220, 70));
  EXPECT_TRUE(img.white(70, 220));
}

// A form XObject holds only what was drawn for it; the page keeps its own
// earlier drawing, and later pages add a reference without losing theirs.
TEST(PdfImage, FormXObjectsTakeOnlyTheirOwnDrawing) {
  pdf_brush red{brush_style::solid, kRed}, blue{brush_style::solid, kBlue}, green{brush_style::solid, kGreen};
  for (bool compress : {false, true}) {
    auto d = write(
        {
            [&](pdf_out& w) {
              w.FillRect({0, 0, 600, 600}, &red);
              EXPECT_TRUE(w.IsNewXObject(3));
              w.BeginFormXObject(3);
              w.FillRect({1200, 1200, 1800, 1800}, &blue);
              w.DrawFormXObject(3);
              EXPECT_FALSE(w.IsNewXObject(3));
            },
            [&](pdf_out& w) {
              w.FillRect({0, 1200, 600, 1800}, &green);
              w.DrawFormXObject(3);
            },
        },
        compress);
    if (!compress) {
      EXPECT_NE(d->contents[0].find("1.00 0.00 0.00 rg"), std::string::npos);
      EXPECT_EQ(d->contents[0].find("0.00 0.00 1.00 rg"), std::string::npos);
      EXPECT_NE(d->contents[1].find("0.00 0.63 0.00 rg"), std::string::npos);
      std::string f = read_file(d->file);
      EXPECT_NE(f.find("/Subtype /Form"), std::string::npos);
      EXPECT_NE(f.find("/BBox [0 0 1800 1800]"), std::string::npos);
    }
    for (int page : {1, 2}) {
      auto img = tp::render(d->file, page);
      EXPECT_TRUE(is_color(img, 250, 250, kBlue)) << page;
      EXPECT_EQ(is_color(img, 50, 50, kRed), page == 1) << page;
      EXPECT_EQ(is_color(img, 50, 250, kGreen), page == 2) << page;
      EXPECT_TRUE(img.white(150, 150));
    }
  }
}

// Each drawing of a picture is its own image object, written as it is drawn
// (the caller's bytes are not held), and a page names only the images drawn
// on it: naming every earlier one made the page dictionaries of a long
// document of pictures grow with the square of its pages.
TEST(PdfImage, PagesNameOnlyTheirOwnImagesWrittenAsTheyAreDrawn) {
  TESSARA_NEEDS_CORPUS();
  const std::string jpeg = read_file(corpus() / "jpeg" / "mona-lisa.21x32.q50.jpeg");
  test_dib dib = load_jpeg(corpus() / "jpeg" / "mona-lisa.21x32.q50.jpeg");
  auto draw_jpeg = [&](pdf_out& w) {
    std::string bytes = jpeg;
    ASSERT_TRUE(w.DrawJpegImage(0, 0, 600, 600, 21, 32, 3, false, bytes));
    bytes.assign(bytes.size(), 'x');  // the writer has what it needs already
  };
  auto d = write({draw_jpeg,
                  [&](pdf_out& w) {
                    draw_jpeg(w);
                    w.BeginFormXObject(1);
                    ASSERT_TRUE(w.StretchDIBits(1200, 1200, 600, 600, dib.view(), 0, 0, 21, 32, kSrcCopy, nullptr, 0));
                    w.DrawFormXObject(1);
                  },
                  [&](pdf_out& w) {
                    draw_jpeg(w);
                    w.DrawFormXObject(1);
                  }});
  const std::string f = read_file(d->file);
  std::vector<std::string> page_dicts;
  for (auto at = f.find("/Type /Page\r\n"); at != std::string::npos; at = f.find("/Type /Page\r\n", at + 1))
    page_dicts.push_back(f.substr(at, f.find("endobj", at) - at));
  ASSERT_EQ(page_dicts.size(), 3u);
  const std::vector<std::vector<std::string>> named = {{"/Im0 "}, {"/Im1 ", "/Im2 "}, {"/Im3 "}};
  for (std::size_t p = 0; p < 3; ++p)
    for (int i = 0; i < 4; ++i) {
      const std::string im = "/Im" + std::to_string(i) + " ";
      const bool listed = std::find(named[p].begin(), named[p].end(), im) != named[p].end();
      EXPECT_EQ(page_dicts[p].find(im) != std::string::npos, listed) << "page " << p + 1 << " " << im;
    }
  EXPECT_EQ(f.find("xxxxxxxx"), std::string::npos);
  for (int page : {1, 2, 3}) {
    auto img = tp::render(d->file, page);
    EXPECT_FALSE(img.white(50, 50)) << page;
    EXPECT_EQ(img.white(250, 250), page == 1) << page;
  }
}

}  // namespace
}  // namespace tessara::output

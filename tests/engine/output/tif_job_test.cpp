// TIFF output through the engine: a text's pages drawn into one multi-page
// file, what each option changes in the directories written, image files
// as pages, and a file that cannot be written.  Files are read back with
// libtiff itself (and tiffinfo/tiff2pdf where they are installed).
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>

#include "engine/input/image/dib_load.h"
#include "engine/input/image/tiff_fields.h"
#include "tests/engine/job/file_input_fixture.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

namespace fs = test::fs;
namespace tp = tessara::test::pdf;

fs::path corpus() { return test::shared_dir() / "corpus"; }

struct directory {
  std::uint32_t width = 0, height = 0;
  float xres = 0, yres = 0;
  std::uint16_t bits = 0, samples = 0, compression = 0, photometric = 0;
  std::size_t dark = 0;  // pixels darker than mid-grey
  std::uint64_t picture = 0;  // a hash of which pixels are dark, row by row
};

// Every directory of a TIFF file; empty when it does not open.
std::vector<directory> read_tiff(const fs::path& file) {
  std::vector<directory> out;
  TIFF* tif = TIFFOpen(file.c_str(), "r");
  if (!tif) return out;
  do {
    directory d;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &d.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &d.height);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &d.xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &d.yres);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &d.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &d.samples);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &d.compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &d.photometric);
    std::vector<std::uint32_t> rgba(std::size_t(d.width) * d.height);
    d.picture = 14695981039346656037u;
    if (!rgba.empty() && TIFFReadRGBAImageOriented(tif, d.width, d.height, rgba.data(), ORIENTATION_TOPLEFT, 0))
      for (auto p : rgba) {
        d.dark += TIFFGetG(p) < 128;
        d.picture = (d.picture ^ (TIFFGetG(p) < 128)) * 1099511628211u;
      }
    out.push_back(d);
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return out;
}

class TifOutput : public FileInputRun {
 protected:
  TifOutput() {
    std::string text;
    for (int i = 1; i <= 300; ++i) text += "Line " + std::to_string(i) + " of a report that runs to five pages\n";
    test::write_file(dir_ / "cwd" / "five.txt", text);
  }
  fs::path out(const std::string& name) { return dir_ / "cwd" / name; }
};

TEST_F(TifOutput, FiveTextPagesUnderEachOption) {
  struct Case {
    std::string options;
    std::uint32_t width, height;
    float xres, yres;
    std::uint16_t bits, samples, compression, photometric;
  } cases[] = {
      {"", 1700, 2200, 200, 200, 1, 1, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK},
      {"?compression=group4", 1700, 2200, 200, 200, 1, 1, COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE},
      {"?compression=Group31d", 1700, 2200, 200, 200, 1, 1, COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE},
      {"?compression=lzw", 1700, 2200, 200, 200, 1, 1, COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK},
      // Pixels, not inches: the page keeps its pixel size at 300 dpi.
      {"?density=300", 1700, 2200, 300, 300, 1, 1, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK},
      {"?width=850", 850, 2200, 200, 200, 1, 1, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK},
      {"?format=color?compression=packbits", 1700, 2200, 200, 200, 8, 3, COMPRESSION_PACKBITS, PHOTOMETRIC_RGB},
      {"?format=gray", 1700, 2200, 200, 200, 8, 1, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK},
      // A word outside the list keeps the format; fax codes are refused for colour.
      {"?format=sepia?compression=zlib", 1700, 2200, 200, 200, 1, 1, COMPRESSION_ADOBE_DEFLATE,
       PHOTOMETRIC_MINISBLACK},
      {"?format=color?compression=group4", 1700, 2200, 200, 200, 8, 3, COMPRESSION_NONE, PHOTOMETRIC_RGB},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "o" + std::to_string(++n) + ".tif";
    auto r = run("TIF://./" + name + c.options, dir_ / "cwd" / "five.txt");
    ASSERT_EQ(r.exit_code, 0) << c.options << "\n" << r.err;
    auto dirs = read_tiff(out(name));
    ASSERT_EQ(dirs.size(), 5u) << c.options;
    for (const auto& d : dirs) {
      EXPECT_EQ(d.width, c.width) << c.options;
      EXPECT_EQ(d.height, c.height) << c.options;
      EXPECT_EQ(d.xres, c.xres) << c.options;
      EXPECT_EQ(d.yres, c.yres) << c.options;
      EXPECT_EQ(d.bits, c.bits) << c.options;
      EXPECT_EQ(d.samples, c.samples) << c.options;
      EXPECT_EQ(d.compression, c.compression) << c.options;
      EXPECT_EQ(d.photometric, c.photometric) << c.options;
      // Text, not a blank sheet and not a black one.
      EXPECT_GT(d.dark, 2000u) << c.options;
      EXPECT_LT(d.dark, std::size_t(d.width) * d.height / 4) << c.options;
    }
  }
  if (test::have_program("tiffinfo")) {
    auto info = test::run_process({"tiffinfo", out("o1.tif").string()});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("Image Width: 1700 Image Length: 2200"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Resolution: 200, 200 pixels/inch"), std::string::npos) << info.out;
  }
  if (test::have_program("tiff2pdf") && test::have_program("pdftoppm")) {
    auto conv = test::run_process({"tiff2pdf", "-o", out("o2.pdf").string(), out("o2.tif").string()});
    ASSERT_EQ(conv.exit_code, 0) << conv.err;
    auto img = tp::render(out("o2.pdf"), 1, 30);
    int dark = 0;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) dark += img.at(x, y).g < 128;
    EXPECT_GT(dark, 100);
  }
}

TEST_F(TifOutput, ImageFilesArePagesOfTheFile) {
  TESSARA_NEEDS_CORPUS();
  struct Case {
    fs::path input;
    std::string options;
    std::size_t pages;
    std::uint32_t width, height;
  } cases[] = {
      {corpus() / "tiff" / "test_two_ifds.tif", "?compression=group4", 2, 0, 0},
      {corpus() / "tiff" / "multipage.tif", "", 3, 0, 0},
      // Width alone: the height follows in proportion (227 x 149 picture).
      {corpus() / "jpeg" / "testorig.jpg", "?width=454?density=300", 1, 454, 298},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "i" + std::to_string(++n) + ".tif";
    auto r = run("TIF://./" + name + c.options, c.input);
    ASSERT_EQ(r.exit_code, 0) << c.input << "\n" << r.err;
    auto dirs = read_tiff(out(name));
    EXPECT_GE(dirs.size(), c.pages) << c.input;
    if (c.width) {
      ASSERT_EQ(dirs.size(), 1u);
      EXPECT_EQ(dirs[0].width, c.width);
      EXPECT_EQ(dirs[0].height, c.height);
      EXPECT_EQ(dirs[0].xres, 300.f);
    }
    ASSERT_FALSE(dirs.empty()) << c.input;
    EXPECT_GT(dirs[0].dark, 0u) << c.input;
  }
}

// An A4 PDF of one line of text a page, its streams uncompressed.
std::string a4_pdf(const std::vector<std::string>& lines) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const std::string& line : lines) {
    const std::string content = "BT /F1 24 Tf 72 700 Td (" + line + ") Tj ET 72 100 m 520 100 l S";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(objects.size()) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(lines.size()) + " >>";
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    at.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : at) {
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// PostScript and PDF turned by Ghostscript make the same pages as any
// drawn input under every option: the page's pixel size, its resolution,
// depth and compression come from the TIFF output, not from the document
// (an A4 document here) nor from the fax form.
TEST_F(TifOutput, PostScriptAndPdfPagesFollowTheOptionsAsTextPagesDo) {
  if (!test::have_program("gs")) GTEST_SKIP() << "Ghostscript is not installed";
  test::write_file(dir_ / "cwd" / "in.ps",
                   "%!PS\n<< /PageSize [595 842] >> setpagedevice\n/Helvetica findfont 24 scalefont setfont\n"
                   "72 700 moveto (page one of the document) show 72 100 moveto 520 100 lineto stroke showpage\n"
                   "72 700 moveto (page two of the document) show showpage\n");
  test::write_file(dir_ / "cwd" / "in.pdf", a4_pdf({"page one of the document", "page two of the document"}));
  test::write_file(dir_ / "cwd" / "in.txt", "page one of the text\fpage two of the text\n");
  struct Case {
    std::string options;
    std::uint32_t width, height;
    float res;
    std::uint16_t bits, compression;
  } cases[] = {
      {"", 1700, 2200, 200, 1, COMPRESSION_NONE},
      {"?compression=lzw", 1700, 2200, 200, 1, COMPRESSION_LZW},
      {"?density=300", 1700, 2200, 300, 1, COMPRESSION_NONE},
      {"?density=200", 1700, 2200, 200, 1, COMPRESSION_NONE},
      {"?format=gray", 1700, 2200, 200, 8, COMPRESSION_NONE},
      {"?format=color?compression=packbits", 1700, 2200, 200, 8, COMPRESSION_PACKBITS},
      {"?width=850?height=1100", 850, 1100, 200, 1, COMPRESSION_NONE},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<directory> text_pages;
    for (const char* input : {"in.txt", "in.ps", "in.pdf"}) {
      SCOPED_TRACE(std::string(input) + " " + c.options);
      const std::string name = "k" + std::to_string(++n) + ".tif";
      auto r = run("TIF://./" + name + c.options, dir_ / "cwd" / input);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const auto dirs = read_tiff(out(name));
      ASSERT_EQ(dirs.size(), 2u);
      for (const auto& d : dirs) {
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.xres, c.res);
        EXPECT_EQ(d.yres, c.res);
        EXPECT_EQ(d.bits, c.bits);
        EXPECT_EQ(d.compression, c.compression);
        // Drawn, neither blank nor black.
        EXPECT_GT(d.dark, 100u);
        EXPECT_LT(d.dark, std::size_t(d.width) * d.height / 4);
      }
      if (text_pages.empty()) {
        text_pages = dirs;
      } else {
        // As the text's pages are, photometric and samples included.
        EXPECT_EQ(dirs[0].samples, text_pages[0].samples);
        EXPECT_EQ(dirs[0].photometric, text_pages[0].photometric);
      }
    }
  }
}

// Group 4 pages go into a PDF as they are (no decoding), and look exactly
// like the same pixels decoded from an uncompressed TIFF.
TEST_F(TifOutput, FaxPagesPassIntoPdfUndecodedAndLookTheSame) {
  if (!test::have_program("pdfimages") || !test::have_program("pdftoppm")) GTEST_SKIP() << "poppler-utils missing";
  ASSERT_EQ(run("TIF://./g4.tif?compression=group4", dir_ / "cwd" / "five.txt").exit_code, 0);
  ASSERT_EQ(run("TIF://./plain.tif", dir_ / "cwd" / "five.txt").exit_code, 0);
  auto r = run("PDF://./g4.pdf", out("g4.tif"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(run("PDF://./plain.pdf", out("plain.tif")).exit_code, 0);
  tp::expect_qpdf_clean(out("g4.pdf"));
  auto list = test::run_process({"pdfimages", "-list", out("g4.pdf").string()});
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n') - 2, 5) << list.out;
  EXPECT_NE(list.out.find("ccitt"), std::string::npos) << list.out;
  EXPECT_EQ(test::run_process({"pdfimages", "-list", out("plain.pdf").string()}).out.find("ccitt"), std::string::npos);
  for (int page : {1, 5}) {
    auto a = tp::render(out("g4.pdf"), page, 50), b = tp::render(out("plain.pdf"), page, 50);
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    int differ = 0, dark = 0;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        differ += a.dark(x, y) != b.dark(x, y);
        dark += b.dark(x, y);
      }
    EXPECT_GT(dark, 500) << page;
    EXPECT_LT(differ, dark / 50 + 10) << "page " << page << ": " << differ << " of " << dark;
  }
}

// The Group 4 data of every page, as the file holds them (bits most
// significant first); empty when a page is not a single Group 4 strip.
std::vector<std::string> fax_strips(const fs::path& file) {
  const std::string bytes = test::read_file(file);
  std::vector<std::string> out;
  for (const auto& page : image::ReadTiffCompressedPages(
           std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
    out.emplace_back(page.data);
  return out;
}

// A fax file's pages go into a Group 4 file as they are when the options
// change nothing of their pixels (the density only names a resolution),
// and are decoded a page at a time otherwise; either way every page is
// there, pixel for pixel, in the compression asked for.  A page whose bits
// come in the other order passes too, turned the usual way round.
TEST_F(TifOutput, FaxFilePagesIntoATiffFile) {
  ASSERT_EQ(run("TIF://./fax.tif?compression=group4", dir_ / "cwd" / "five.txt").exit_code, 0);
  // The same pages with each strip's bits reversed and FillOrder 2.
  std::string reversed = test::read_file(out("fax.tif"));
  {
    const auto* data = reinterpret_cast<const std::uint8_t*>(reversed.data());
    image::tiff_directories dirs(std::span(data, reversed.size()));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> strips;
    std::vector<std::uint64_t> fill_orders;
    while (dirs.next()) {
      auto fill = dirs.find(266), offsets = dirs.find(273), counts = dirs.find(279);
      ASSERT_TRUE(fill && offsets && counts);
      fill_orders.push_back(fill->values);
      strips.emplace_back(*dirs.number(*offsets), *dirs.number(*counts));
    }
    ASSERT_EQ(strips.size(), 5u);
    for (auto at : fill_orders) reversed[at] = 2;  // a little-endian SHORT
    for (auto [offset, count] : strips) image::ReverseBits(std::span(reversed.data() + offset, count));
  }
  test::write_file(out("reversed.tif"), reversed);
  const auto input = read_tiff(out("fax.tif"));
  const auto strips = fax_strips(out("fax.tif"));
  ASSERT_EQ(input.size(), 5u);
  ASSERT_EQ(strips.size(), 5u);
  EXPECT_EQ(read_tiff(out("reversed.tif")).back().picture, input.back().picture);

  struct Case {
    std::string from, options;
    std::uint16_t compression;
    float resolution;  // 0: the input's own
    bool as_they_are;
  } cases[] = {
      {"fax.tif", "?compression=group4", COMPRESSION_CCITTFAX4, 0, true},
      {"reversed.tif", "?compression=group4", COMPRESSION_CCITTFAX4, 0, true},
      {"fax.tif", "?compression=group4?density=300", COMPRESSION_CCITTFAX4, 300, true},
      {"fax.tif", "?compression=lzw", COMPRESSION_LZW, 0, false},
      {"fax.tif", "?compression=group4?width=1700?height=2200", COMPRESSION_CCITTFAX4, 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "t" + std::to_string(++n) + ".tif";
    auto r = run("TIF://./" + name + c.options, out(c.from));
    ASSERT_EQ(r.exit_code, 0) << c.from << c.options << "\n" << r.err;
    const auto got = read_tiff(out(name));
    ASSERT_EQ(got.size(), input.size()) << c.from << c.options;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].compression, c.compression) << c.options << " page " << i + 1;
      EXPECT_EQ(got[i].width, input[i].width) << c.options << " page " << i + 1;
      EXPECT_EQ(got[i].height, input[i].height) << c.options << " page " << i + 1;
      EXPECT_EQ(got[i].xres, c.resolution != 0 ? c.resolution : input[i].xres) << c.options << " page " << i + 1;
      EXPECT_GT(got[i].dark, 2000u) << c.options << " page " << i + 1;
      EXPECT_EQ(got[i].picture, input[i].picture) << c.from << c.options << " page " << i + 1;
    }
    if (c.as_they_are) {
      EXPECT_EQ(fax_strips(out(name)), strips) << c.from << c.options;
    }
  }
  // Pages to another size are decoded and scaled, every page still there.
  ASSERT_EQ(run("TIF://./half.tif?compression=group4?width=850", out("fax.tif")).exit_code, 0);
  const auto half = read_tiff(out("half.tif"));
  ASSERT_EQ(half.size(), 5u);
  for (const auto& d : half) {
    EXPECT_EQ(d.width, 850u);
    EXPECT_EQ(d.compression, COMPRESSION_CCITTFAX4);
    EXPECT_GT(d.dark, 500u);
  }
  // A file whose directory chain loops fails and leaves no file behind.
  const fs::path loop = corpus() / "tiff" / "test_ifd_loop_to_self.tif";
  if (!fs::exists(loop)) GTEST_SKIP() << "no corpus for the damaged file";
  auto bad = run("TIF://./bad.tif?compression=group4", loop);
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_FALSE(fs::exists(out("bad.tif")));
}

TEST_F(TifOutput, AFileThatCannotBeWrittenFailsWithItsReason) {
  auto r = run("TIF://./no/such/folder/o.tif", dir_ / "cwd" / "five.txt");
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(r.err.find("TIFF file could not be created"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out("no")));
  // Nothing half-written is left beside a good name either.
  ASSERT_EQ(run("TIF://./ok.tif", dir_ / "cwd" / "five.txt").exit_code, 0);
  for (const auto& e : fs::directory_iterator(dir_ / "cwd"))
    EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos) << e.path();
}

}  // namespace
}  // namespace tessara::job

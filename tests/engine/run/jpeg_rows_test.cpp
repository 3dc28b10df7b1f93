// Every row of an honest JPEG a little larger than the free picture
// allowance reaches every output: the pictures are made by ImageMagick and
// cjpeg (baseline 4:2:0 and 4:4:4, grey, progressive, CMYK, restart
// markers, restart markers with one interval damaged), each with and
// without an EXIF turn, and what the engine makes of them is held against
// djpeg's rows.  A TIFF page holds the decoded
// pixels as they are; a PDF, and the PDF a printer gets, hold the file as
// it is or the decoded pixels; a fax page is drawn from the picture, and
// must be the page drawn from djpeg's rows written losslessly as a PNG.
// Test time-out: 900 seconds
// Each test runs in its own sandbox: its own engine, services and servers;
// nothing of a test stays in this process for the next.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/cups_suite.h"
#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

// A picture as RGB rows from the top, three bytes a pixel.
struct Rgb {
  int width = 0, height = 0;
  std::string pixels;
  std::string why;  // why it could not be read
};

// A PPM or PGM file's pixels (a PGM's grey given as RGB).
Rgb read_pnm(const std::string& data) {
  Rgb out;
  std::size_t at = 0;
  auto word = [&]() {
    while (at < data.size() && (std::isspace(static_cast<unsigned char>(data[at])) || data[at] == '#')) {
      if (data[at] == '#')
        while (at < data.size() && data[at] != '\n') ++at;
      else
        ++at;
    }
    const std::size_t from = at;
    while (at < data.size() && !std::isspace(static_cast<unsigned char>(data[at]))) ++at;
    return data.substr(from, at - from);
  };
  const std::string magic = word();
  if (magic != "P5" && magic != "P6") {
    out.why = "not a PPM or PGM: " + magic;
    return out;
  }
  out.width = std::stoi(word());
  out.height = std::stoi(word());
  if (word() != "255") {
    out.why = "not 8 bits a sample";
    return out;
  }
  ++at;
  const std::size_t n = std::size_t(out.width) * std::size_t(out.height);
  const std::size_t channels = magic == "P6" ? 3 : 1;
  if (data.size() - at < n * channels) {
    out.why = "the pixels end early";
    return out;
  }
  if (channels == 3) {
    out.pixels = data.substr(at, n * 3);
  } else {
    out.pixels.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i) out.pixels.replace(i * 3, 3, 3, data[at + i]);
  }
  return out;
}

// What ImageMagick reads from a picture file (its first page).
Rgb read_with_convert(const fs::path& file) {
  const ProcessResult r = run_process({"convert", file.string() + "[0]", "-depth", "8", "ppm:-"});
  if (r.exit_code != 0) return Rgb{0, 0, {}, "convert failed: " + r.err};
  return read_pnm(r.out);
}

// Where two pictures differ first, or "" when they are the same.
std::string differs(const Rgb& got, const Rgb& want) {
  if (!got.why.empty()) return got.why;
  if (got.width != want.width || got.height != want.height)
    return std::to_string(got.width) + " x " + std::to_string(got.height) + " where djpeg makes " +
           std::to_string(want.width) + " x " + std::to_string(want.height);
  const std::size_t row = std::size_t(want.width) * 3;
  for (int y = 0; y < want.height; ++y)
    if (got.pixels.compare(std::size_t(y) * row, row, want.pixels, std::size_t(y) * row, row) != 0) {
      std::size_t x = 0;
      while (got.pixels[std::size_t(y) * row + x] == want.pixels[std::size_t(y) * row + x]) ++x;
      return "row " + std::to_string(y) + " differs from djpeg's at column " + std::to_string(x / 3);
    }
  return "";
}

// As differs, within a JPEG coding's tolerance: each row's mean difference
// (a sharp edge between rows is blurred) and the whole picture's.
std::string near(const Rgb& got, const Rgb& want) {
  if (!got.why.empty()) return got.why;
  if (got.width != want.width || got.height != want.height)
    return std::to_string(got.width) + " x " + std::to_string(got.height) + " where djpeg makes " +
           std::to_string(want.width) + " x " + std::to_string(want.height);
  const std::size_t row = std::size_t(want.width) * 3;
  // The mean difference of row y to djpeg's row y + shift.
  auto mean = [&](int y, int shift) {
    if (y + shift < 0 || y + shift >= want.height) return 255.0;
    long total = 0;
    for (std::size_t i = 0; i < row; ++i)
      total += std::abs(int(std::uint8_t(got.pixels[std::size_t(y) * row + i])) -
                        int(std::uint8_t(want.pixels[std::size_t(y + shift) * row + i])));
    return double(total) / double(row);
  };
  double all = 0;
  for (int y = 0; y < want.height; ++y) {
    const double d = mean(y, 0);
    if (d > 24.0)
      return "row " + std::to_string(y) + " is not djpeg's (" + std::to_string(d) + " a sample; against the rows above and below " +
             std::to_string(mean(y, -1)) + ", " + std::to_string(mean(y, 1)) + ")";
    all += d * double(row);
  }
  if (all / double(want.pixels.size()) > 2.0) return "the picture is not djpeg's";
  return "";
}

// An EXIF block that says the picture is to be turned by `orientation`,
// put right after the start marker.
std::string with_exif(const std::string& jpeg, int orientation) {
  const std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + std::string("\0\x01", 2) +
                           std::string("\x01\x12\0\x03\0\0\0\x01\0", 9) + char(orientation) +
                           std::string("\0\0" "\0\0\0\0", 6);
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  const std::size_t length = body.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xE1" + char(length >> 8) + char(length & 0xFF) + body + jpeg.substr(2);
}

class JpegRows : public EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"rows"}); }
  void SetUp() override {
    EngineOnCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A fax client that keeps a copy of every file it is given.
    fs::create_directories(dir_ / "bin");
    write_file(dir_ / "bin/sendfax", "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in /*) [ -f \"$a\" ] && cp \"$a\" \"" +
                                         faxed().string() + "/\";; esac; done\nexit 0\n");
    fs::permissions(dir_ / "bin/sendfax", fs::perms::owner_all);
    opts_.env["PATH"] = (dir_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
    opts_.timeout_ms = 120000;
  }
  fs::path cwd() const { return dir_ / "cwd"; }
  fs::path faxed() const { return dir_ / "faxed"; }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "-q");
    return run_tessara(args, opts_);
  }
  ProcessResult tool(const std::vector<std::string>& argv) {
    ProcessOptions o;
    o.cwd = cwd();
    o.timeout_ms = 120000;
    return run_process(argv, o);
  }

  // Whether the one picture of a PDF is the JPEG as it is, or `want`
  // decoded; "" when it is.
  std::string pdf_picture(const fs::path& pdf, const std::string& jpeg, const Rgb& want) {
    const fs::path x = cwd() / "x";
    fs::remove_all(x);
    fs::create_directories(x);
    if (tool({"pdfimages", "-all", pdf.string(), (x / "p").string()}).exit_code != 0) return "pdfimages failed";
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(x)) found.push_back(e.path());
    if (found.size() != 1) return std::to_string(found.size()) + " pictures in the PDF";
    if (read_file(found[0]) == jpeg) return "";
    // Decoded pictures of 24 bits go in as a JPEG of their own: the same
    // size, and every row within that coding's tolerance.
    return near(read_with_convert(found[0]), want);
  }
  // The fax pages sent, as grey rows.
  std::string faxed_pages() {
    std::string out;
    for (const auto& e : fs::directory_iterator(faxed())) {
      const ProcessResult r = run_process({"convert", e.path().string(), "-depth", "8", "gray:-"});
      out += r.exit_code == 0 ? r.out : "(unreadable " + e.path().filename().string() + ")";
    }
    return out;
  }
};

// Just over the allowance's 24 MB decoded; the last rows a black band
// from a row of blocks' edge (so that a coding of the decoded rows does not
// blur it into the row above), which a cut at the last rows of blocks
// shortens.
// A stretch of the coded data damaged in the middle of one restart
// interval (two fifths into the picture): its bytes flipped in some bits,
// or a byte pair that starts no marker the decoder knows put in.  No byte
// becomes 0xFF: the damage makes no marker of its own.  Or a marker the
// decoder knows put in there: a comment, an application block, an end
// marker, after which djpeg makes every row (grey ones).
enum class Damage { none, flipped, stray_marker, stray_comment, stray_app, stray_end };

struct Maker {
  const char* name;
  int width, height;
  std::vector<std::string> options;  // convert's
  bool cjpeg_restarts;               // written again by cjpeg with a restart each row of blocks
  Damage damage = Damage::none;
};
const Maker kMakers[] = {
    {"convert baseline 4:2:0", 2901, 2899, {"-sampling-factor", "4:2:0"}, false},
    {"convert baseline 4:4:4", 2901, 2899, {"-sampling-factor", "4:4:4"}, false},
    {"convert grey", 5021, 5013, {"-colorspace", "Gray"}, false},
    {"convert progressive", 2901, 2899, {"-interlace", "JPEG"}, false},
    {"convert CMYK", 2509, 2509, {"-colorspace", "CMYK"}, false},
    {"cjpeg with restart markers", 2901, 2899, {}, true},
    // djpeg makes what it can of the damaged interval and goes on at the
    // next restart marker with the rest.
    {"cjpeg with restart markers, one stretch damaged", 3000, 3000, {}, true, Damage::flipped},
    {"cjpeg with restart markers, a stray marker", 3000, 3000, {}, true, Damage::stray_marker},
    {"cjpeg with restart markers, a stray comment", 3000, 3000, {}, true, Damage::stray_comment},
    {"cjpeg with restart markers, a stray application block", 3000, 3000, {}, true, Damage::stray_app},
    {"cjpeg with restart markers, a stray end marker", 3000, 3000, {}, true, Damage::stray_end},
};

// `jpeg` damaged as `damage` says; "" when it has too few restart markers.
std::string damaged(std::string jpeg, Damage damage) {
  if (damage == Damage::none) return jpeg;
  std::vector<std::size_t> restarts;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (std::uint8_t(jpeg[i]) == 0xFF && (std::uint8_t(jpeg[i + 1]) & 0xF8) == 0xD0) restarts.push_back(i);
  if (restarts.size() < 10) return "";
  const std::size_t k = restarts.size() * 2 / 5, from = restarts[k] + 2, to = restarts[k + 1];
  std::size_t at = from + (to - from) / 3;
  if (damage == Damage::stray_comment || damage == Damage::stray_app || damage == Damage::stray_end) {
    while (std::uint8_t(jpeg[at - 1]) == 0xFF) ++at;  // not inside a stuffed 0xFF 0x00
    const char* marker = damage == Damage::stray_comment ? "\xFF\xFE\x00\x04" "ab"
                         : damage == Damage::stray_app   ? "\xFF\xE1\x00\x04" "ab"
                                                         : "\xFF\xD9";
    return jpeg.insert(at, marker, damage == Damage::stray_end ? 2 : 6);
  }
  if (damage == Damage::stray_marker) {
    jpeg[at] = char(0xFF);
    jpeg[at + 1] = char(0x37);
    return jpeg;
  }
  for (std::size_t i = at; i < at + (to - from) / 3; ++i) {
    const auto b = std::uint8_t(jpeg[i]);
    if (b != 0xFF && std::uint8_t(jpeg[i - 1]) != 0xFF && (b ^ 0x55) != 0xFF) jpeg[i] = char(b ^ 0x55);
  }
  return jpeg;
}

void PrintTo(const Maker& m, std::ostream* os) { *os << m.name; }

// One maker a test, so that the makers run side by side.
class JpegMakers : public JpegRows, public ::testing::WithParamInterface<Maker> {};

TEST_P(JpegMakers, EveryRowOfAnHonestJpegReachesEveryOutputAsDjpegMakesIt) {
  for (const char* program : {"convert", "cjpeg", "djpeg", "pdfimages", "gs"})
    if (!have_program(program)) GTEST_SKIP() << program << " is not installed";
  const Maker& m = GetParam();
  int rows = 0;
  {
    const std::string w = std::to_string(m.width), h = std::to_string(m.height);
    std::vector<std::string> make = {"convert", "-size", w + "x" + h, "gradient:red-blue", "-fill", "black", "-draw",
                                     "rectangle 0," + std::to_string((m.height / 16 - 1) * 16) + " " + w + "," + h,
                                     "-fill", "yellow", "-draw", "line 0,0 " + w + "," + h};
    make.insert(make.end(), m.options.begin(), m.options.end());
    make.push_back(m.cjpeg_restarts ? "made.ppm" : "made.jpg");
    ASSERT_EQ(tool(make).exit_code, 0) << m.name;
    if (m.cjpeg_restarts) {
      ASSERT_EQ(tool({"cjpeg", "-restart", "1", "-outfile", "made.jpg", "made.ppm"}).exit_code, 0);
    }
    const std::string made = damaged(read_file(cwd() / "made.jpg"), m.damage);
    ASSERT_FALSE(made.empty()) << "too few restart markers to damage one interval";
    for (const int turn : {1, 6}) {
      const std::string jpeg = turn == 1 ? made : with_exif(made, turn);
      write_file(cwd() / "in.jpg", jpeg);
      // djpeg's rows, turned as the EXIF block says by ImageMagick, and
      // written as a PNG for the fax to draw.
      const ProcessResult djpeg = tool({"djpeg", "-pnm", "in.jpg"});
      write_file(cwd() / "ref.pnm", djpeg.out);
      if (m.damage != Damage::none) {
        EXPECT_NE(djpeg.err.find("Corrupt JPEG data"), std::string::npos) << "the damage is none to djpeg";
      }
      if (turn == 6) {
        ASSERT_EQ(tool({"convert", "ref.pnm", "-rotate", "90", "ref.pnm"}).exit_code, 0);
      }
      const Rgb want = read_pnm(read_file(cwd() / "ref.pnm"));
      ASSERT_EQ(want.why, "") << m.name;
      ASSERT_EQ(tool({"convert", "ref.pnm", "ref.png"}).exit_code, 0);

      const std::string row = std::string(m.name) + (turn == 1 ? "" : ", EXIF turn " + std::to_string(turn));
      {
        SCOPED_TRACE(row + " to TIFF");
        ++rows;
        fs::remove(cwd() / "o.tif");
        const ProcessResult r = run({"/FTIF://./o.tif", "in.jpg"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(differs(read_with_convert(cwd() / "o.tif"), want), "");
      }
      {
        SCOPED_TRACE(row + " to PDF");
        ++rows;
        const ProcessResult r = run({"/FPDF://./o.pdf", "in.jpg"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(pdf_picture(cwd() / "o.pdf", jpeg, want), "");
      }
      {
        SCOPED_TRACE(row + " to a printer");
        ++rows;
        const ProcessResult r = run({"-prows", "-f./o.prn", "in.jpg"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_TRUE(read_file(cwd() / "o.prn").starts_with("%PDF"));
        EXPECT_EQ(pdf_picture(cwd() / "o.prn", jpeg, want), "");
      }
      {
        SCOPED_TRACE(row + " to a fax");
        ++rows;
        fs::remove_all(faxed());
        fs::create_directories(faxed());
        ProcessResult r = run({"-fFAX32://5550000", "in.jpg"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string from_jpeg = faxed_pages();
        fs::remove_all(faxed());
        fs::create_directories(faxed());
        r = run({"-fFAX32://5550000", "ref.png"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string from_djpeg = faxed_pages();
        ASSERT_FALSE(from_djpeg.empty());
        EXPECT_NE(from_djpeg.find('\0'), std::string::npos) << "a blank fax";
        EXPECT_TRUE(from_jpeg == from_djpeg) << "the fax of the JPEG is not the fax of djpeg's rows";
      }
    }
  }
  EXPECT_EQ(rows, 2 * 4);
}

INSTANTIATE_TEST_SUITE_P(Makers, JpegMakers, ::testing::ValuesIn(kMakers),
                         [](const ::testing::TestParamInfo<Maker>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// Arithmetic-coded data spend less than a byte on a plain row: a plain
// picture far larger than its file is honest, and so are its last rows
// when the file lacks only its end marker.
TEST_F(JpegRows, AnArithmeticCodedJpegKeepsEveryRowAsDjpegMakesIt) {
  for (const char* program : {"convert", "cjpeg", "djpeg"})
    if (!have_program(program)) GTEST_SKIP() << program << " is not installed";
  ASSERT_EQ(tool({"convert", "-size", "3000x3000", "xc:white", "-fill", "red", "-draw", "rectangle 0,2880 2999,2999",
                  "plain.ppm"})
                .exit_code,
            0);
  ASSERT_EQ(tool({"convert", "-size", "3000x2500", "xc:gray", "+noise", "Random", "(", "-size", "3000x500",
                  "xc:white", ")", "-append", "-depth", "8", "noisy.ppm"})
                .exit_code,
            0);
  for (const char* source : {"plain.ppm", "noisy.ppm"}) {
    ASSERT_EQ(tool({"cjpeg", "-arithmetic", "-outfile", "whole.jpg", source}).exit_code, 0);
    const std::string whole = read_file(cwd() / "whole.jpg");
    for (const bool end_marker : {true, false}) {
      SCOPED_TRACE(std::string(source) + (end_marker ? "" : " without its end marker"));
      write_file(cwd() / "in.jpg", end_marker ? whole : whole.substr(0, whole.size() - 2));
      write_file(cwd() / "ref.pnm", tool({"djpeg", "-pnm", "in.jpg"}).out);
      const Rgb want = read_pnm(read_file(cwd() / "ref.pnm"));
      ASSERT_EQ(want.why, "");
      fs::remove(cwd() / "o.tif");
      const ProcessResult r = run({"/FTIF://./o.tif", "in.jpg"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(differs(read_with_convert(cwd() / "o.tif"), want), "");
    }
  }
}

// The other readers bounded by the same allowance, on the same kind of
// table: pictures just over it, made by ImageMagick in each form its
// reader takes apart, go into a TIFF page row for row as ImageMagick reads
// them.
TEST_F(JpegRows, EveryRowOfTheOtherReadersPicturesReachesATiff) {
  if (!have_program("convert")) GTEST_SKIP() << "convert is not installed";
  constexpr int w = 2901, h = 2899;
  ASSERT_EQ(tool({"convert", "-size", std::to_string(w) + "x" + std::to_string(h), "gradient:red-blue", "-fill", "black",
                  "-draw", "rectangle 0," + std::to_string((h / 16 - 1) * 16) + " " + std::to_string(w) + "," + std::to_string(h),
                  "-fill", "yellow", "-draw", "line 0,0 " + std::to_string(w) + "," + std::to_string(h), "-depth", "8",
                  "made.ppm"})
                .exit_code,
            0);
  struct Form {
    const char* name;
    std::vector<std::string> options;  // convert's, before the output name
    const char* file;
  };
  const Form forms[] = {
      {"PNG", {}, "p.png"},
      {"PNG interlaced", {"-interlace", "PNG"}, "pi.png"},
      {"GIF", {"-colors", "200"}, "g.gif"},
      {"GIF interlaced", {"-colors", "200", "-interlace", "GIF"}, "gi.gif"},
      {"TIFF of many strips, LZW", {"-define", "tiff:rows-per-strip=64", "-compress", "lzw"}, "s.tif"},
      {"TIFF of tiles, deflated", {"-define", "tiff:tile-geometry=256x256", "-compress", "zip"}, "t.tif"},
      {"BMP bottom-up", {}, "BMP3:u.bmp"},
      {"BMP RLE8", {"-colors", "200", "-compress", "RLE"}, "BMP3:r.bmp"},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    std::vector<std::string> make = {"convert", "made.ppm"};
    make.insert(make.end(), f.options.begin(), f.options.end());
    make.push_back(f.file);
    ASSERT_EQ(tool(make).exit_code, 0);
    std::string file = f.file;
    if (const std::size_t colon = file.find(':'); colon != std::string::npos) file = file.substr(colon + 1);
    const Rgb want = read_with_convert(cwd() / file);
    ASSERT_EQ(want.why, "");
    ASSERT_EQ(want.width, w);
    fs::remove(cwd() / "o.tif");
    const ProcessResult r = run({"/FTIF://./o.tif", file});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(differs(read_with_convert(cwd() / "o.tif"), want), "");
  }
  {
    // The same bitmap stored top-down: the rows of the bottom-up one
    // reversed and the height given negative.
    SCOPED_TRACE("BMP top-down");
    std::string bmp = read_file(cwd() / "u.bmp");
    auto u32 = [&](std::size_t at) {
      return std::uint32_t(std::uint8_t(bmp[at])) | std::uint32_t(std::uint8_t(bmp[at + 1])) << 8 |
             std::uint32_t(std::uint8_t(bmp[at + 2])) << 16 | std::uint32_t(std::uint8_t(bmp[at + 3])) << 24;
    };
    const std::size_t offset = u32(10), row = (std::size_t(w) * 3 + 3) / 4 * 4;
    ASSERT_EQ(u32(22), std::uint32_t(h));
    ASSERT_GE(bmp.size(), offset + row * h);
    std::string down = bmp.substr(0, offset);
    for (int y = h - 1; y >= 0; --y) down += bmp.substr(offset + std::size_t(y) * row, row);
    const std::uint32_t negative = std::uint32_t(-h);
    for (int i = 0; i < 4; ++i) down[22 + i] = char(negative >> (8 * i));
    write_file(cwd() / "d.bmp", down);
    const ProcessResult r = run({"/FTIF://./o.tif", "d.bmp"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(differs(read_with_convert(cwd() / "o.tif"), read_with_convert(cwd() / "u.bmp")), "");
  }
}

}  // namespace
}  // namespace tessara::test

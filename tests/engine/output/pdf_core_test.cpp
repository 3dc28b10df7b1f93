// The PDF writer's file layout, page cycle, document end, file naming,
// filters and number formatting, read back with qpdf and poppler.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <regex>

#include "engine/output/pdf_format.h"
#include "engine/output/pdf_out.h"
#include "tests/engine/output/pdf_test_util.h"

namespace tessara::output {
namespace {

using tessara::test::TempDir;
using tessara::test::read_file;
namespace tp = tessara::test::pdf;
namespace fs = std::filesystem;

// A black filled rectangle so a page has something on it.
void draw_box(pdf_out& w, int x, int y, int size) {
  pdf_brush black{brush_style::solid, 0};
  // Corners are in device units, the units DeviceToPdf converts; size is added to both x and y, so
  // the box is square.
  w.Rectangle(x, y, x + size, y + size, nullptr, &black);
}

// Page size is in tenths of a millimetre: 2100 x 2970 is 210 x 297 mm, which pdfinfo reports as
// 595.28 x 841.89 pt (210 / 25.4 * 72). The title carries parentheses and a backslash so that the
// info string's escaping is checked on the way back through poppler.
TEST(PdfCore, DocumentReadsBackWithPagesSizeAndInfo) {
  TempDir dir;
  pdf_out w;
  w.SetFileName((dir / "doc.pdf").string());
  w.SetPageSize(2100, 2970);
  w.SetTitle("Quarterly (draft) \\ report");
  w.SetAuthor("Ann Example");
  w.SetSubject("Numbers");
  w.SetKeywords("alpha beta");
  ASSERT_TRUE(w.BeginDocument());
  for (int i = 0; i < 3; ++i) {
    w.StartPage();
    draw_box(w, 600, 600 + i * 100, 600);
    w.EndPage();
  }
  ASSERT_EQ(w.EndDocument(), 0);
  tp::expect_qpdf_clean(dir / "doc.pdf");
  auto r = tp::run({"pdfinfo", (dir / "doc.pdf").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(tp::info_field(r.out, "Pages"), "3");
  EXPECT_EQ(tp::info_field(r.out, "Page size"), "595.28 x 841.89 pts (A4)");
  EXPECT_EQ(tp::info_field(r.out, "Title"), "Quarterly (draft) \\ report");
  EXPECT_EQ(tp::info_field(r.out, "Author"), "Ann Example");
  EXPECT_EQ(tp::info_field(r.out, "Subject"), "Numbers");
  EXPECT_EQ(tp::info_field(r.out, "Keywords"), "alpha beta");
  // rfind with position 0 is a prefix test: Producer must start with "Tessara (".
  EXPECT_EQ(tp::info_field(r.out, "Producer").rfind("Tessara (", 0), 0u);
  EXPECT_EQ(tp::info_field(r.out, "PDF version"), "1.4");

  // The page's drawing lands where it was drawn.
  auto img = tp::render(dir / "doc.pdf", 2, 60);
  // Page 2 was drawn with i = 1, so its box spans 60..120 px across and 70..130 px down at 60 dpi;
  // (80, 90) is inside and (20, 20) is outside.
  EXPECT_TRUE(img.dark(80, 90));   // inside the box (600..1200 units = 60..120 px)
  EXPECT_TRUE(img.white(20, 20));
}

TEST(PdfCore, FileLayoutHeaderXrefAndTrailer) {
  TempDir dir;
  pdf_out w;
  w.SetFileName((dir / "x.pdf").string());
  // Compression is off so the dictionaries and page content can be searched as plain text.
  w.SetCompression(false);
  ASSERT_TRUE(w.BeginDocument());
  w.StartPage();
  draw_box(w, 100, 100, 100);
  w.EndPage();
  ASSERT_EQ(w.EndDocument(), 0);
  std::string f = read_file(dir / "x.pdf");
  // 17 bytes: the 10-byte version line, then a comment line of four high bytes, each ending in
  // CRLF.
  EXPECT_EQ(f.substr(0, 17), std::string("%PDF-1.4\r\n%\xA1\xA2\xA3\xA4\r\n"));
  // Objects 1-6 are catalog, outlines, pages, ProcSet, colour space, Info.
  EXPECT_NE(f.find("1 0 obj\r\n   << /Type /Catalog\r\n      /Outlines 2 0 R\r\n      /Pages 3 0 R"),
            std::string::npos);
  EXPECT_NE(f.find("4 0 obj\r\n[/PDF /Text /ImageB /ImageC /ImageI]\r\nendobj"), std::string::npos);
  EXPECT_NE(f.find("5 0 obj\r\n   [/Pattern /DeviceRGB]\r\nendobj"), std::string::npos);
  // The content stream starts by scaling 600-per-inch device units to 72-per-inch PDF units: 72 /
  // 600 = 0.12.
  EXPECT_NE(f.find("0.12 0 0 0.12 0 0 cm\r\nBT\r\n"), std::string::npos);
  EXPECT_NE(f.find("<< /Length "), std::string::npos);

  // The search includes the leading CRLF, so the table starts 2 bytes later (the offset startxref
  // must give) and its count line starts 8 bytes later.
  auto xref = f.find("\r\nxref\r\n");
  ASSERT_NE(xref, std::string::npos);
  std::size_t pos = xref + 8;
  auto eol = f.find("\r\n", pos);
  std::string count_line = f.substr(pos, eol - pos);
  ASSERT_EQ(count_line.substr(0, 2), "0 ");
  int size = std::stoi(count_line.substr(2));
  EXPECT_EQ(size, 9);  // 6 reserved + page + contents, plus the free entry 0
  pos = eol + 2;
  // Each entry is exactly 20 bytes: a 10-digit offset, a space, a 5-digit generation, a space, the
  // type letter and CRLF. Entry 0 heads the free list, and each in-use offset must land on that
  // object's own header.
  for (int i = 0; i < size; ++i) {
    std::string entry = f.substr(pos, 20);
    EXPECT_EQ(entry.substr(18), "\r\n") << i;
    if (i == 0) {
      EXPECT_EQ(entry, "0000000000 65535 f\r\n");
    } else {
      EXPECT_EQ(entry.substr(10, 8), " 00000 n") << i;
      long off = std::stol(entry.substr(0, 10));
      EXPECT_EQ(f.substr(off, std::to_string(i).size() + 6), std::to_string(i) + " 0 obj") << i;
    }
    pos += 20;
  }
  EXPECT_EQ(f.substr(pos, 9), "trailer\r\n");
  auto sx = f.find("startxref\r\n", pos);
  ASSERT_NE(sx, std::string::npos);
  // startxref must point at the x of xref, just past the CRLF the search included.
  EXPECT_EQ(std::stol(f.substr(sx + 11)), static_cast<long>(xref + 2));
  EXPECT_EQ(f.substr(f.size() - 7), "%%EOF\r\n");
  // The file ID is a pair of GUID-shaped hex strings, and the back-reference requires both halves
  // to be equal.
  std::regex id(R"(/ID \[ \(([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\) \(\1\) \])");
  EXPECT_TRUE(std::regex_search(f, id));
  tp::expect_qpdf_clean(dir / "x.pdf");
}

// A document ended without any StartPage still gets one page; 2159 x 2794 tenths of a millimetre
// is 8.5 x 11 in, which is 612 x 792 pt.
TEST(PdfCore, DocumentWithoutPagesGetsOneEmptyPage) {
  TempDir dir;
  pdf_out w;
  w.SetFileName((dir / "e.pdf").string());
  w.SetPageSize(2159, 2794);
  ASSERT_TRUE(w.BeginDocument());
  ASSERT_EQ(w.EndDocument(), 0);
  tp::expect_qpdf_clean(dir / "e.pdf");
  auto r = tp::run({"pdfinfo", (dir / "e.pdf").string()});
  EXPECT_EQ(tp::info_field(r.out, "Pages"), "1");
  EXPECT_EQ(tp::info_field(r.out, "Page size"), "612 x 792 pts (letter)");
}

// Each case gives the stream dictionary expected for one filter combination, with %d standing for
// the length.
TEST(PdfCore, StreamFilters) {
  struct Case {
    bool compress, ascii85;
    const char* dict;
  } cases[] = {
      {true, false, "<< /Length %d /Filter /FlateDecode >>"},
      {true, true, "<< /Length %d /Filter [/ASCII85Decode /FlateDecode] >>"},
      {false, true, "<< /Length %d >>"},  // ASCII85 only on top of compression
      {false, false, "<< /Length %d >>"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    pdf_out w;
    w.SetFileName((dir / "f.pdf").string());
    w.SetCompression(c.compress);
    w.SetAscii85(c.ascii85);
    ASSERT_TRUE(w.BeginDocument());
    w.StartPage();
    for (int i = 0; i < 40; ++i) draw_box(w, 100 + i * 10, 100 + i * 30, 50);
    w.EndPage();
    ASSERT_EQ(w.EndDocument(), 0);
    std::string f = read_file(dir / "f.pdf");
    std::string escaped;
    // The dictionary text is turned into a regex by escaping brackets and slashes, and %d becomes
    // a capture group for the length.
    for (char ch : std::string(c.dict)) {
      if (std::string("[]/").find(ch) != std::string::npos) escaped += '\\';
      escaped += ch;
    }
    escaped.replace(escaped.find("%d"), 2, "([0-9]+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(f, m, std::regex(escaped + "\r\nstream\r\n"))) << c.dict;
    // /Length counts exactly the bytes between "stream" and "endstream".
    std::size_t start = m.position(0) + m.length(0);
    // The captured /Length, counted from just after "stream\r\n", must end right before CRLF and
    // endstream, so any wrong length fails here.
    EXPECT_EQ(f.substr(start + std::stoul(m[1]), 11), "\r\nendstream") << c.dict;
    tp::expect_qpdf_clean(dir / "f.pdf");
    auto img = tp::render(dir / "f.pdf", 1, 60);
    // At 60 dpi the first box, at 100..150 units, covers pixels 10..15, so (13, 13) must be dark
    // whatever the filter.
    EXPECT_TRUE(img.dark(13, 13)) << c.dict;
  }
}

// Every encoding ends with ~>. Four zero bytes collapse to z, and a trailing group of n bytes
// gives n + 1 characters: "sure." is one full group of five characters plus two for the final
// byte, and "a" gives two.
TEST(PdfCore, Ascii85AndFlate) {
  EXPECT_EQ(Ascii85Encode(""), "~>");
  EXPECT_EQ(Ascii85Encode(std::string(4, '\0')), "z~>");
  EXPECT_EQ(Ascii85Encode("Man "), "9jqo^~>");
  EXPECT_EQ(Ascii85Encode("sure."), "F*2M7/c~>");
  EXPECT_EQ(Ascii85Encode("a"), "@/~>");
  // Lines break after the 71st character and then every 73.
  std::string big(200, 'x');
  // 200 bytes encode to 250 characters (50 groups of 5), enough for at least two line breaks.
  std::string enc = Ascii85Encode(big);
  auto first = enc.find("\r\n");
  EXPECT_EQ(first, 71u);
  EXPECT_EQ(enc.find("\r\n", first + 2), first + 2 + 73);

  std::string text;
  // 300 lines with varied numbers give text that must deflate to under a quarter of its size.
  for (int i = 0; i < 300; ++i) text += "Line " + std::to_string(i * 7919 % 1000) + ": quick brown fox\r\n";
  // The image level and the content level (fonts and character maps too):
  // zlib streams that inflate back, the level named in the header.
  for (auto [level, header] : {std::pair{k_deflate_fast, 0x9C}, std::pair{k_deflate_content, 0x5E}}) {
    std::string z = FlateEncode(text, level);
    EXPECT_LT(z.size(), text.size() / 4);
    // Both levels must produce a zlib-wrapped stream rather than raw deflate, so uncompress can
    // read it back.
    EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(z[1]), header) << level;
    // The output buffer is sized to the known original length, which uncompress needs as its room.
    std::string back(text.size(), '\0');
    uLongf n = back.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &n,
                         reinterpret_cast<const Bytef*>(z.data()), z.size()), Z_OK);
    EXPECT_EQ(back, text);
  }
  // Data that shrinks more than 20 times takes a second pass (zlib's).
  const std::string same(5000, 'a');
  const std::string z = FlateEncode(same);
  // 5000 identical bytes must come out under 40 bytes.
  EXPECT_LT(z.size(), 40u);
  std::string back(same.size(), '\0');
  uLongf n = back.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &n, reinterpret_cast<const Bytef*>(z.data()), z.size()),
            Z_OK);
  EXPECT_EQ(back, same);
  // Short data (every page's own stream) on both sides of where the short
  // path ends: all of it inflates back.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70}, std::size_t{4095}, std::size_t{4096}}) {
    const std::string data = text.substr(0, size);
    const std::string zs = FlateEncode(data);
    // One spare byte keeps the buffer non-empty in the 0-byte case; got then holds the inflated
    // length, and the resize trims the buffer to it.
    std::string out(size + 1, '\0');
    uLongf got = out.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &got, reinterpret_cast<const Bytef*>(zs.data()),
                         zs.size()), Z_OK) << size;
    out.resize(got);
    EXPECT_EQ(out, data) << size;
  }
}

TEST(PdfCore, StringEscapes) {
  // Parentheses and backslashes get a backslash, CR and LF become \r and \n, other control bytes
  // become three-digit octal, and bytes from 0x80 up pass through unchanged.
  EXPECT_EQ(EscapePdfString("a(b)c\\d"), "a\\(b\\)c\\\\d");
  EXPECT_EQ(EscapePdfString("x\ry\nz"), "x\\ry\\nz");
  EXPECT_EQ(EscapePdfString(std::string("\x01\x1f\xe9", 3)), "\\001\\037\xe9");
  // HexEncode writes two upper-case digits per byte.
  EXPECT_EQ(HexEncode("\x0a\xff"), "0AFF");
  // Text that fits Latin-1 stays at one byte per character; anything beyond it, such as the euro
  // sign, turns the whole string into UTF-16BE after the FE FF byte-order mark.
  EXPECT_EQ(PdfTextString(u"Caf\u00e9"), "Caf\xe9");
  EXPECT_EQ(PdfTextString(u"\u20ac1"), std::string("\xFE\xFF\x20\xAC\x00\x31", 6));
}

// Numbers are formatted the same whatever the process locale says.
TEST(PdfCore, NumbersIgnoreTheLocale) {
  TempDir loc;
  const char* old_locpath = std::getenv("LOCPATH");
  bool have = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  // Without a system German locale, localedef builds one in a temporary folder and LOCPATH points
  // the C library there.
  if (!have && tessara::test::have_program("localedef")) {
    auto r = tp::run({"localedef", "-i", "de_DE", "-f", "UTF-8", (loc / "de_DE.UTF-8").string()});
    ::setenv("LOCPATH", loc.path().c_str(), 1);
    have = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }
  if (!have) GTEST_SKIP() << "no de_DE.UTF-8 locale (install the locales package)";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.2f", 1.5);
  // The probe proves the C library's printf now writes a comma, so the checks below are
  // meaningful.
  ASSERT_STREQ(probe, "1,50");  // the locale really uses a decimal comma
  // The C++ global locale is switched as well, so stream-based formatting would also see the
  // comma.
  std::locale::global(std::locale(""));

  // Values always get two decimals and halves round away from zero, even -2.345, which binary
  // stores just below the half; a tiny negative prints without a minus sign.
  EXPECT_EQ(format_real(1.5), "1.50");
  EXPECT_EQ(format_real(-0.004), "0.00");
  EXPECT_EQ(format_real(0.125), "0.13");
  EXPECT_EQ(format_real(-2.345), "-2.35");
  EXPECT_EQ(format_real(72.0 / 600), "0.12");
  std::string c;
  // Channels are divided by 255: 128 / 255 = 0.502, printed as 0.50.
  append_color(c, make_rgb(255, 128, 0));
  EXPECT_EQ(c, "1.00 0.50 0.00");

  TempDir dir;
  pdf_out w;
  w.SetFileName((dir / "de.pdf").string());
  w.SetCompression(false);
  ASSERT_TRUE(w.BeginDocument());
  w.StartPage();
  pdf_brush red{brush_style::solid, make_rgb(255, 128, 0)};
  w.Rectangle(100, 100, 400, 400, nullptr, &red);
  w.SelectFont("Helvetica", 0, false, false, false, -100, 50, 30);  // scaled and rotated
  std::int32_t x = 600;
  w.TextOut(u"Komma 1,5", x, 600);
  w.EndPage();
  ASSERT_EQ(w.EndDocument(), 0);
  std::string f = read_file(dir / "de.pdf");
  EXPECT_NE(f.find("1.00 0.50 0.00 rg"), std::string::npos);
  EXPECT_NE(f.find("0.87 0.50 -0.50 0.87 "), std::string::npos);  // cos and sin of 30 degrees
  EXPECT_TRUE(std::regex_search(f, std::regex(R"(\d+\.\d\d Tz)")));
  // No page size was set, so the MediaBox is the A4 default of 595.28 x 841.89.
  EXPECT_NE(f.find("/MediaBox [0 0 595.28 841.89]"), std::string::npos);
  // The only comma is the one in the drawn text.
  EXPECT_EQ(f.find(','), f.find("(Komma 1,5)") + 8);
  // The first comma sits 8 bytes into "(Komma 1,5)", right after "(Komma 1", and no other comma
  // follows, so no number was written with the locale's separator.
  EXPECT_EQ(f.find(',', f.find(',') + 1), std::string::npos);

  // The locale and LOCPATH are restored so later tests in this process run under the C locale.
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, "C");
  if (old_locpath) ::setenv("LOCPATH", old_locpath, 1);
  else ::unsetenv("LOCPATH");
  tp::expect_qpdf_clean(dir / "de.pdf");
}

// POSIX TZ strings give the offset west of UTC, so EST5 must appear as -05'00' and CET-1 as
// +01'00'; the + is escaped for the regex, and tzset makes the C library reread TZ before each
// document.
TEST(PdfCore, InfoDatesCarryTheUtcOffset) {
  const char* old_tz = std::getenv("TZ");
  struct Case {
    const char* tz;
    const char* suffix;
  } cases[] = {{"EST5", "-05'00'"}, {"CET-1", "\\+01'00'"}, {"UTC0", "\\+00'00'"}, {"IST-5:30", "\\+05'30'"}};
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    TempDir dir;
    pdf_out w;
    w.SetFileName((dir / "d.pdf").string());
    ASSERT_TRUE(w.BeginDocument());
    ASSERT_EQ(w.EndDocument(), 0);
    std::string f = read_file(dir / "d.pdf");
    // The date is D: followed by 14 digits (year to second), then the offset in PDF's HH'mm' form.
    std::regex date(std::string(R"(/CreationDate \(D:\d{14})") + c.suffix + R"(\))");
    EXPECT_TRUE(std::regex_search(f, date)) << c.tz;
    EXPECT_NE(f.find("/Producer (Tessara \\("), std::string::npos);
  }
  // TZ is put back, or removed if it was unset, and tzset rereads it.
  if (old_tz) ::setenv("TZ", old_tz, 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// Options are ?-separated Key=Value pairs whose keys and keyword values match in any case. With
// three pages, the pages are objects 7, 9 and 11, so Page=2 picks 9, 0 or an unreadable page picks
// the first, and 99 is clamped to the last. OpenAction=150 is a 1.5 zoom with -32768 for the
// positions it leaves unset, and an unknown action falls back to plain XYZ.
TEST(PdfCore, CatalogOptions) {
  struct Case {
    std::string options;
    std::vector<std::string> expect;
    std::vector<std::string> absent;
  } cases[] = {
      {"", {"/PrintScaling /AppDefault", "/CenterWindow false"}, {"/OpenAction", "/PageMode"}},
      {"Page=0", {"/OpenAction [7 0 R /XYZ null null null]"}, {}},
      {"page=99", {"/OpenAction [11 0 R /XYZ null null null]"}, {}},
      {"Page=x?OpenAction=150", {"/OpenAction [7 0 R /XYZ -32768 -32768 1.5]"}, {}},
      {"OpenAction=fitv", {"/OpenAction [7 0 R /FitV -32768]"}, {}},
      {"OpenAction=FIT?Page=2", {"/OpenAction [9 0 R /Fit]"}, {}},
      {"OpenAction=odd", {"/OpenAction [7 0 R /XYZ null null null]"}, {}},
      {"PageLayout=onecolumn?PageMode=usenone?FitWindow?HideToolbar=TRUE?CenterWindow=no",
       {"/PageLayout /OneColumn", "/PageMode /UseNone", "/FitWindow true", "/HideToolbar true",
        "/CenterWindow false"},
       {}},
      {"Duplex=duplexflipshortedge?Copies=3?PrintScaling=none?PickTrayByPDFSize=true",
       {"/Duplex /DuplexFlipShortEdge", "/NumCopies 3", "/PrintScaling /None",
        "/PickTrayByPDFSize true"},
       {}},
      // A job's value is one name, never catalog syntax of its own.
      {"PrintScaling=None/Lang(xx)/Foo [1 2]?PageLayout=a<<b?PickTrayByPDFSize=yes/Lang(x)",
       {"/PrintScaling /None#2FLang#28xx#29#2FFoo#20#5B1#202#5D", "/PageLayout /a#3C#3Cb",
        "/PickTrayByPDFSize false"},
       {"/Lang"}},
  };
  // Each case ends three blank pages with its option string, then checks the catalog text for what
  // must and must not appear.
  for (const auto& c : cases) {
    TempDir dir;
    pdf_out w;
    w.SetFileName((dir / "c.pdf").string());
    ASSERT_TRUE(w.BeginDocument());
    for (int i = 0; i < 3; ++i) {
      w.StartPage();
      w.EndPage();
    }
    ASSERT_EQ(w.EndDocument(c.options), 0);
    std::string f = read_file(dir / "c.pdf");
    // In the last case, slashes, parentheses, spaces, brackets and angle brackets in values become
    // #xx hex escapes so each value stays a single name, and a boolean other than true (in any
    // case) reads as false.
    for (const auto& e : c.expect) EXPECT_NE(f.find(e), std::string::npos) << c.options << ": " << e;
    for (const auto& e : c.absent) EXPECT_EQ(f.find(e), std::string::npos) << c.options << ": " << e;
    tp::expect_qpdf_clean(dir / "c.pdf");
  }
  // The device mode gives duplex and copies; options replace them.
  TempDir dir;
  pdf_out w;
  w.SetFileName((dir / "dm.pdf").string());
  ASSERT_TRUE(w.BeginDocument());
  pdf_device_mode dm{2, 2};
  // Copies=abc is not a number, so the device mode's copy count of 2 stays, and its duplex value
  // gives DuplexFlipLongEdge.
  ASSERT_EQ(w.EndDocument("Copies=abc", &dm), 0);
  std::string f = read_file(dir / "dm.pdf");
  EXPECT_NE(f.find("/Duplex /DuplexFlipLongEdge"), std::string::npos);
  EXPECT_NE(f.find("/NumCopies 2"), std::string::npos);
}

TEST(PdfCore, FileNaming) {
  TempDir dir;
  // An existing folder: the default name inside it, numbered when taken.
  tessara::test::write_file(dir / "Tessara_Output.PDF", "old");
  {
    pdf_out w;
    // A folder path puts Tessara_Output.PDF inside it; because that name is taken, a four-digit
    // counter goes before the extension and the old file is left untouched.
    w.SetFileName(dir.path().string());
    ASSERT_TRUE(w.BeginDocument());
    ASSERT_EQ(w.EndDocument(), 0);
  }
  EXPECT_EQ(read_file(dir / "Tessara_Output.PDF"), "old");
  EXPECT_TRUE(fs::exists(dir / "Tessara_Output0001.PDF"));
  // An explicit name overwrites by default.
  tessara::test::write_file(dir / "a.pdf", "old");
  {
    pdf_out w;
    w.SetFileName((dir / "a.pdf").string());
    ASSERT_TRUE(w.BeginDocument());
    ASSERT_EQ(w.EndDocument(), 0);
  }
  EXPECT_EQ(read_file(dir / "a.pdf").substr(0, 8), "%PDF-1.4");
  // "protect" and "protect2" keep the old file.
  std::string before = read_file(dir / "a.pdf");
  // Policy names match in any case; each run finds a.pdf kept and writes to the next free number,
  // first a0001 and then a0002.
  for (const char* policy : {"protect", "PROTECT2"}) {
    pdf_out w;
    w.SetOverwritePolicy(policy);
    w.SetFileName((dir / "a.pdf").string());
    ASSERT_TRUE(w.BeginDocument());
    ASSERT_EQ(w.EndDocument(), 0);
    EXPECT_EQ(read_file(dir / "a.pdf"), before) << policy;
  }
  EXPECT_TRUE(fs::exists(dir / "a0001.pdf"));
  EXPECT_TRUE(fs::exists(dir / "a0002.pdf"));
  // A file that can't be created.
  pdf_out w;
  std::vector<std::string> log;
  // Only the first service, the log-line sink, is given; the other two stay empty.
  w.SetServices({[&](const std::string& l) { log.push_back(l); }, {}, {}});
  w.SetFileName((dir / "no/such/folder/x.pdf").string());
  // A missing parent folder makes BeginDocument fail and log a line starting "PDF error: ".
  EXPECT_FALSE(w.BeginDocument());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].rfind("PDF error: ", 0), 0u);
}

TEST(PdfCore, StdoutAsFileName) {
  TempDir dir;
  // Buffered stdout is flushed first so nothing already queued lands in the PDF; descriptor 1 is
  // then pointed at out.pdf.
  fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  FILE* sink = std::fopen((dir / "out.pdf").c_str(), "wb");
  ASSERT_NE(sink, nullptr);
  ::dup2(fileno(sink), STDOUT_FILENO);
  pdf_out w;
  w.SetFileName("stdout");
  bool begun = w.BeginDocument();
  if (begun) {
    w.StartPage();
    draw_box(w, 100, 100, 100);
    w.EndPage();
  }
  // -1 marks a document that never began, so EndDocument is called only after a successful
  // BeginDocument.
  std::int32_t rc = begun ? w.EndDocument() : -1;
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(sink);
  // Assertions wait until descriptor 1 is restored, so a failure message never lands in out.pdf.
  ASSERT_TRUE(begun);
  EXPECT_EQ(rc, 0);
  // The name stdout must not create a file called stdout in the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "stdout"));
  tp::expect_qpdf_clean(dir / "out.pdf");
}

// A write that fails ends the document with an error and leaves no
// truncated file behind.
TEST(PdfCore, FailedWritesAreReported) {
  {
    pdf_out w;
    std::vector<std::string> log;
    w.SetServices({[&](const std::string& l) { log.push_back(l); }, {}, {}});
    // /dev/full opens normally but fails every write with "No space left on device".
    w.SetFileName("/dev/full");
    ASSERT_TRUE(w.BeginDocument());
    w.StartPage();
    draw_box(w, 100, 100, 100);
    w.EndPage();
    EXPECT_EQ(w.EndDocument(), pdf_out::kWriteFailed);
    EXPECT_TRUE(w.WriteFailed());
    EXPECT_NE(w.LastError().find("No space"), std::string::npos) << w.LastError();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].rfind("PDF error: write to /dev/full failed", 0), 0u) << log[0];
    // Failed output is removed, as big.pdf is below, but the device node must stay in place.
    EXPECT_TRUE(fs::exists("/dev/full"));
  }
  // A file that hits the size limit halfway: run in a child so the limit
  // stays there.
  TempDir dir;
  fs::path out = dir / "big.pdf";
  // Forking keeps the file-size limit out of this process, where it would cap every later test.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    // 20000 bytes is far less than twenty uncompressed pages of fifty boxes each.
    rlimit lim{20000, 20000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    pdf_out w;
    w.SetFileName(out.string());
    w.SetCompression(false);
    // _exit skips gtest's exit handlers in the child; status 2 means the document never began, 1
    // means the wrong result, 0 means a reported write failure.
    if (!w.BeginDocument()) _exit(2);
    for (int p = 0; p < 20; ++p) {
      w.StartPage();
      for (int i = 0; i < 50; ++i) draw_box(w, i * 10, i * 10, 20);
      w.EndPage();
    }
    int rc = w.EndDocument();
    _exit(rc == pdf_out::kWriteFailed && w.WriteFailed() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The half-written file must be gone after the failure.
  EXPECT_FALSE(fs::exists(out));
}

TEST(PdfCore, ContentBufferAndCoordinates) {
  pdf_out w;
  w.SetPageSize(2540, 2540);  // ten inches
  // 2540 tenths of a millimetre is 10 in, which is 6000 device units at 600 per inch; y is
  // flipped, so (0, 0) maps to (0, 6000) and (600, 6000) maps to (600, 0).
  EXPECT_EQ(w.DeviceToPdf(0, 0), (device_point{0, 6000}));
  EXPECT_EQ(w.DeviceToPdf(600, 6000), (device_point{600, 0}));
  w.AppendContent("abc");
  // Appending an empty string changes nothing; SetContent then replaces the whole buffer.
  w.AppendContent("");
  w.AppendContent("def");
  EXPECT_EQ(w.GetContent(), "abcdef");
  EXPECT_EQ(w.ContentLength(), 6);
  w.SetContent("x");
  EXPECT_EQ(w.GetContent(), "x");
  w.SetContent("");
  EXPECT_EQ(w.ContentLength(), 0);
  // Objects are numbered from 1, the six shared ones first.
  EXPECT_EQ(w.AllocObject(), 7);
  EXPECT_EQ(w.AllocObject(), 8);
}


// Lines, text runs in alternating colours and a form XObject begun and
// ended part-way (form `form`); `most_held` is the most content the writer
// held.
void draw_many(pdf_out& w, std::int32_t form, std::size_t& most_held) {
  w.SelectFont("Courier", 0, false, false, false, -100, 0, 0);
  // 6000 steps produce well over 200000 bytes of content; the form starts at step 3000 and is
  // drawn at 3100, in the middle of the stream.
  for (int i = 0; i < 6000; ++i) {
    if (i == 3000) w.BeginFormXObject(form);
    // Coordinates and widths cycle through many values, and multiplying by the large constant and
    // masking to 24 bits gives each line its own colour.
    w.LineTo((i * 37) % 4800, (i * 53) % 6000, (i * 37) % 4800 + 200, (i * 53) % 6000 + 150, 1 + i % 5,
             rgb_color(i * 2654435761u & 0xFFFFFF));
    if (i % 5 < 2) {
      // Text is drawn at steps 0, 1, 5 and 6 of every ten: blue at 0 and 1, black at 5 and 6, so
      // the text colour changes often.
      w.SetTextColor(i % 10 < 5 ? 0x0000FF : 0);
      std::int32_t x = (i * 31) % 4000;
      w.TextOut(u"Run", x, (i * 17) % 6000);
    }
    if (i == 3100) w.DrawFormXObject(form);
    // Measured after every step, so most_held ends as the peak amount of content the writer held.
    most_held = std::max(most_held, std::size_t(w.ContentLength()));
  }
}

// A page's content past the spill size is deflated into a file while it is
// drawn.  Written spilled every 4 KB and held whole, the same drawing gives
// the same page content and pixels under every filter, with encryption
// and signed; a spilled page thrown away leaves nothing behind.  Without a
// temporary folder the page is held whole and logged.
TEST(PdfCore, LargePageContentIsSpilledAsItIsDrawn) {
  struct Case {
    bool compress, ascii85;
    const char* password;
    bool sign;
    bool no_temp = false;
  } cases[] = {
      {true, false, "", false},   {true, true, "", false},  {false, false, "", false},
      {true, false, "pw", false}, {true, true, "pw", false}, {true, false, "", true},
      {true, false, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.compress) + std::to_string(c.ascii85) + c.password + std::to_string(c.sign) +
                 std::to_string(c.no_temp));
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string saved_tmpdir = tmpdir ? tmpdir : "";
    TempDir dir;
    std::string contents[2];
    tp::image pixels[2];
    std::size_t most_held[2] = {0, 0};
    for (int spilled = 0; spilled < 2; ++spilled) {
      const fs::path file = dir / (std::to_string(spilled) + ".pdf");
      pdf_out w;
      w.SetFileName(file.string());
      w.SetCompression(c.compress);
      w.SetAscii85(c.ascii85);
      w.SetUserPassword(c.password);
      // The largest size_t means the content never spills, so run 0 holds the whole page while run
      // 1 spills every 4 KB; both must give identical bytes.
      w.SetContentSpill(spilled ? 4096 : std::size_t(-1));
      std::string log;
      w.SetServices({[&](const std::string& line) { log += line + "\n"; }, {}, {}});
      // TMPDIR names a folder that does not exist, which leaves nowhere for the spill file, so the
      // page must be held whole and logged.
      if (c.no_temp) ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
      if (c.sign) {
        pdf_sign_request req;
        req.certificate = tp::certificate().p12.string();
        req.password = "p12-secret";
        ASSERT_TRUE(w.SetSignatureOptions(req, "INVISIBLE", "1"));
      }
      ASSERT_TRUE(w.BeginDocument());
      std::size_t ignored = 0;
      // The drawing between ClearPage and StartPage is the thrown-away page; none of it may reach
      // the output, which the equal contents below confirm.
      w.ClearPage();  // a page drawn and thrown away
      draw_many(w, 2, ignored);
      w.StartPage();
      draw_many(w, 1, most_held[spilled]);
      w.EndPage();
      ASSERT_EQ(w.EndDocument(), 0);
      // TMPDIR is restored only after the document ends, so the whole run sees the missing folder.
      if (tmpdir) ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
      else ::unsetenv("TMPDIR");
      // The log line is expected only in the spilled run of the case without a temporary folder.
      EXPECT_EQ(log.find("no temporary file") != std::string::npos, c.no_temp && spilled) << log;
      tp::expect_qpdf_clean(file, c.password);
      fs::path plain = file;
      // Encrypted files are decrypted with qpdf so page_contents can read their streams; rendering
      // takes the password directly.
      if (*c.password) {
        plain = dir / "plain.pdf";
        auto dec = tp::run({"qpdf", std::string("--password=") + c.password, "--decrypt", file.string(), plain.string()});
        ASSERT_EQ(dec.exit_code, 0) << dec.err;
      }
      contents[spilled] = tp::page_contents(plain);
      pixels[spilled] = tp::render(file, 1, 40, c.password);
      if (c.sign) {
        EXPECT_NE(tp::pdfsig(file).find("Signature is Valid"), std::string::npos);
      }
    }
    EXPECT_GT(contents[0].size(), 200000u);
    // (compared whole: a diff of strings this size takes minutes)
    const auto differ = std::mismatch(contents[0].begin(), contents[0].end(), contents[1].begin(), contents[1].end());
    EXPECT_TRUE(contents[1] == contents[0]) << "first difference at " << differ.first - contents[0].begin();
    EXPECT_TRUE(pixels[1].data == pixels[0].data);
    // Only the form XObject's own drawing is held past the spill size.
    if (c.no_temp) EXPECT_GT(most_held[1], 200000u);
    else EXPECT_LT(most_held[1], 16384u);
    EXPECT_GT(most_held[0], 200000u);
  }
}

}  // namespace
}  // namespace tessara::output

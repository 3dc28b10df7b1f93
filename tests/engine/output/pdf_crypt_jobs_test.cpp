// Every kind of content the PDF writer makes, through the real program into
// a plain, an RC4 and an AES-256 document: with the password every page
// renders as the plain document's page, qpdf finds nothing wrong, and every
// string (outline titles, link addresses, notes, attachment names, the
// title, a form field's name) reads back as in the plain document.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

constexpr const char* kPassword = "pw";

// A job of the table: its input, made in the work folder (or found in the
// checkout or the corpus), and the strings the plain document must show.
struct job_row {
  const char* name;
  // Makes the input; returns its name, or "" with `why` set to skip.
  std::function<std::string(EngineSandbox& box, std::string& why)> make;
  std::vector<std::string> shows = {};
  bool corpus = false;
};

void PrintTo(const job_row& row, std::ostream* os) { *os << row.name; }

bool have_imagemagick() {
  const auto r = run_process({"convert", "-version"});
  return r.exit_code == 0 && r.out.find("ImageMagick") != std::string::npos;
}

// An input drawn by ImageMagick's convert from its arguments; `file` may
// begin with convert's format ("BMP3:name.bmp").
job_row picture(const char* name, std::string file, std::vector<std::string> args) {
  return {name, [file, args](EngineSandbox& box, std::string& why) -> std::string {
            if (!have_imagemagick()) {
              why = "ImageMagick's convert is not installed";
              return {};
            }
            std::vector<std::string> argv{"convert"};
            argv.insert(argv.end(), args.begin(), args.end());
            const auto colon = file.find(':');
            const std::string format = colon == std::string::npos ? "" : file.substr(0, colon + 1);
            const std::string name = file.substr(format.size());
            argv.push_back(format + (box.work() / name).string());
            const auto r = run_process(argv);
            if (r.exit_code != 0) ADD_FAILURE() << "convert: " << r.err;
            return name;
          }};
}

// A file of the checkout's examples or of the corpus.
job_row found(const char* name, fs::path path, bool corpus = false) {
  job_row row{name, [path](EngineSandbox&, std::string&) { return path.string(); }};
  row.corpus = corpus;
  return row;
}

// A generated text input.
job_row written(const char* name, std::string file, std::string text, std::vector<std::string> shows = {}) {
  return {name,
          [file, text](EngineSandbox& box, std::string&) {
            write_file(box.work() / file, text);
            return file;
          },
          std::move(shows)};
}

// Two pages of PostScript with a document title, outline entries, a link
// and a note (pdfmark), drawn text, a filled shape and a grey picture.
const std::string kPostScript =
    "%!PS-Adobe-3.0\n"
    "[ /Title (Quarterly \\(plans\\)) /Author (Ann) /DOCINFO pdfmark\n"
    "[ /Title (Chapter one) /Page 1 /OUT pdfmark\n"
    "[ /Title (Chapter \\(two\\)) /Page 2 /OUT pdfmark\n"
    "[ /Rect [72 600 300 640] /Border [0 0 1] /Action << /Subtype /URI /URI (https://example.org/a?b=\\(c\\)) >>"
    " /Subtype /Link /ANN pdfmark\n"
    "[ /Rect [72 500 300 540] /Contents (A note \\(with parens\\)) /Title (Reviewer) /Subtype /Text /ANN pdfmark\n"
    "/Helvetica findfont 24 scalefont setfont\n"
    "72 700 moveto (Page one) show\n"
    "0 0 1 setrgbcolor 100 300 200 100 rectfill\n"
    "showpage\n"
    "/Times-Roman findfont 30 scalefont setfont 0 setgray\n"
    "72 700 moveto (Page two) show\n"
    "gsave 100 200 translate 200 100 scale 16 8 8 [16 0 0 -8 0 8]\n"
    "{<00102030405060708090A0B0C0D0E0F0FF00102030405060708090A0B0C0D0E0F0FF00102030405060708090A0B0C0D0E0F0FF"
    "00102030405060708090A0B0C0D0E0F0FF00102030405060708090A0B0C0D0E0F0FF00102030405060708090A0B0C0D0E0F0FF"
    "00102030405060708090A0B0C0D0E0F0FF00102030405060708090A0B0C0D0E0F0FF>} image grestore\n"
    "showpage\n";

// A PCL job of raster rows as a printer driver writes it: Ghostscript's
// LaserJet 4 device over two pages of PostScript.
job_row driver_raster() {
  return {"PclRaster", [](EngineSandbox& box, std::string& why) -> std::string {
            if (!have_program("gs")) {
              why = "Ghostscript is not installed";
              return {};
            }
            write_file(box.work() / "pages.ps",
                       "%!PS\n/Helvetica findfont 30 scalefont setfont 72 700 moveto (Raster one) show\n"
                       "100 300 moveto 300 500 lineto 400 200 lineto closepath fill showpage\n"
                       "72 700 moveto (Raster two) show 200 400 80 0 360 arc fill showpage\n");
            const auto r = run_process({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=ljet4", "-r300",
                                        "-sOutputFile=" + (box.work() / "raster.pcl").string(),
                                        (box.work() / "pages.ps").string()});
            if (r.exit_code != 0) ADD_FAILURE() << "gs: " << r.err;
            return "raster.pcl";
          }};
}

// Markup that makes what only markup makes: an embedded font, links to a
// place and to an address, outline entries, an attachment, an empty
// signature field, pictures of a palette and with a transparent colour.
job_row markup() {
  return {"Markup",
          [](EngineSandbox& box, std::string& why) -> std::string {
            if (!have_imagemagick()) {
              why = "ImageMagick's convert is not installed";
              return {};
            }
            for (const std::vector<std::string>& argv :
                 {std::vector<std::string>{"convert", "-size", "240x160", "gradient:red-blue", "-colors", "16", "-type",
                                           "Palette", "BMP3:" + (box.work() / "pal4.bmp").string()},
                  std::vector<std::string>{"convert", "-size", "200x100", "xc:white", "-fill", "red", "-draw",
                                           "rectangle 20,20 180,80", "-transparent", "white",
                                           (box.work() / "keyed.gif").string()}})
              if (run_process(argv).exit_code != 0) ADD_FAILURE() << argv.back();
            write_file(box.work() / "notes (1).txt", "line one\nline (two)\n");
            write_file(box.work() / "doc.ztml",
                       "<ZTML><META CONTENT=\"text/html; charset=UTF-8\"><BODY>\n"
                       "<INDEX TEXT=\"|\xC3\x9C" "berblick (one)|Part (two)\" ACTION=GoTo>\n"
                       "<FONT FACE=\"Liberation Sans\" POINTSIZE=16>An embedded font: \xC3\x84\xC3\x96\xC3\x9C</FONT><BR>\n"
                       "<A HREF=\"https://example.org/q?a=(1)\">a web link</A> and <A HREF=\"#second\">a place</A><BR>\n"
                       "<ATTACH SRC=\"notes (1).txt\" DESC=\"Notes (plain) \xC3\xA9t\xC3\xA9\">\n"
                       "<IMG SRC=pal4.bmp WIDTH=2in> <IMG SRC=keyed.gif WIDTH=2in><BR>\n"
                       "<SIGNATURE STYLE=SIGN WIDTH=2in HEIGHT=0.5in X=1in Y=8in>\n"
                       "<FORMFEED><A NAME=second>Second page</A>\n"
                       "<INDEX TEXT=\"|Ende\" ACTION=URI ARG1=\"https://example.org/(end)\">\n"
                       "</BODY></ZTML>\n");
            return "doc.ztml";
          },
          {"u:Part (two)", "u:\xC3\x9C" "berblick (one)", "u:https://example.org/q?a=(1)", "u:notes (1).txt"}};
}

std::vector<job_row> rows() {
  const fs::path corpus = corpus_dir();
  const fs::path examples = source_dir() / "examples";
  const std::string circle = "circle 200,150 200,50";
  auto bilevel = [&](const char* name, std::string file, const char* compression) {
    return picture(name, std::move(file),
                   {"-size", "400x300", "xc:white", "-fill", "black", "-draw", circle, "-monochrome", "-depth", "1",
                    "-compress", compression});
  };
  return {
      written("Text", "report.txt",
              "ACME LEDGER (page one)\n\\ backslash, (parens) and ä\n\fPAGE TWO\nWidget 302   12.50\n"),
      markup(),
      found("ScanTiff", examples / "CBP3461.tif"),
      found("PaletteBmp", examples / "insform.bmp"),
      picture("Grey8Png", "grey8.png", {"-size", "240x160", "gradient:black-white", "-depth", "8", "-type", "Grayscale"}),
      picture("Palette4Bmp", "BMP3:pal4.bmp", {"-size", "240x160", "gradient:red-blue", "-colors", "16", "-type", "Palette"}),
      picture("Palette8Gif", "pal8.gif", {"-size", "240x160", "gradient:yellow-navy", "-colors", "200"}),
      picture("Rgb24Png", "rgb24.png", {"-size", "240x160", "gradient:red-blue", "-define", "png:color-type=2"}),
      picture("TransparentGif", "keyed.gif", {"-size", "200x100", "xc:white", "-fill", "red", "-draw",
                                              "rectangle 20,20 180,80", "-transparent", "white"}),
      bilevel("BilevelPackBits", "packbits.tif", "RLE"),
      bilevel("BilevelG3", "g3.tif", "Fax"),
      bilevel("BilevelLzw", "lzw.tif", "LZW"),
      bilevel("BilevelG4", "g4.tif", "Group4"),
      found("JpegCorpus", corpus / "jpeg" / "hippopotamus.jpeg", true),
      found("GreyGifCorpus", corpus / "gif" / "bricks-gray.gif", true),
      found("EmfCorpus", corpus / "emf" / "test-000.emf", true),
      found("PclDriverJob", examples / "form1040.pcl"),
      driver_raster(),
      // A fill of a raster pattern of its own (a tiling pattern), hatching,
      // cross-hatching, shading and solid fills.
      written("HpglFills", "fills.plt",
              "IN;SP1;RF1,8,8,1,0,0,0,0,0,0,1,0,1,0,0,0,0,1,0,0,0,1,0,0,0,1,0,0,0,0,0,1,0,1,0,0,0,0,0,0,1,0,1,0,"
              "0,0,1,0,0,0,1,0,0,0,0,1,0,0,0,1,0,0,1,0,0,0;FT11,1;PA1000,1000;RA3000,3000;FT3,200,45;PA4000,1000;"
              "RA6000,3000;EP;FT4,150,30;PA1000,4000;RA3000,6000;SP2;FT10,50;PA4000,4000;RA6000,6000;FT1;"
              "PA1000,7000;RA3000,9000;SP0;"),
      written("GhostscriptPages", "pages.ps", kPostScript,
              {"u:Chapter (two)", "u:https://example.org/a?b=(c)", "u:A note (with parens)", "u:Ann"}),
  };
}

// The columns: the plain document and each cipher.
struct column {
  const char* name;
  std::string options;
};
std::vector<column> columns() {
  const std::string user = std::string("?user=") + kPassword;
  return {{"plain", ""}, {"rc4", user + "?encryption=rc4"}, {"aes", user}};
}

// Every page rendered at 50 dpi, in page order.
std::vector<std::string> render_pages(const fs::path& file, const std::string& password) {
  TempDir tmp;
  std::vector<std::string> argv = {"pdftoppm", "-r", "50", "-aa", "no", "-aaVector", "no"};
  if (!password.empty()) argv.insert(argv.end(), {"-upw", password});
  argv.insert(argv.end(), {file.string(), (tmp / "p").string()});
  const auto r = tp::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path());
  std::sort(names.begin(), names.end());
  std::vector<std::string> pages;
  for (const auto& n : names) pages.push_back(read_file(n));
  return pages;
}

// Every string of the document as qpdf reads it with the password (its JSON
// form: "u:text" or "b:hex"), sorted; dates (they follow the clock) and the
// trailer's identifier left out.
std::vector<std::string> strings_of(const fs::path& file, const std::string& password) {
  TempDir tmp;
  const fs::path plain = tmp / "decrypted.pdf";
  std::vector<std::string> argv = {"qpdf"};
  if (!password.empty()) argv.push_back("--password=" + password);
  argv.insert(argv.end(), {"--decrypt", file.string(), plain.string()});
  auto r = tp::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  r = tp::run({"qpdf", "--json=2", "--json-key=qpdf", plain.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string json = r.out;
  if (auto at = json.find("\"trailer\""); at != std::string::npos) json.erase(at);
  std::vector<std::string> out;
  static const std::regex string_value("\"([ub]:(?:[^\"\\\\]|\\\\.)*)\"");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), string_value); it != std::sregex_iterator(); ++it) {
    const std::string s = (*it)[1];
    if (s.rfind("u:D:", 0) != 0) out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class PdfCryptJobs : public ::testing::TestWithParam<job_row> {
 protected:
  void SetUp() override {
    for (const char* tool : {"qpdf", "pdftoppm", "pdfinfo"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    if (GetParam().corpus) TESSARA_NEEDS_CORPUS();
  }
  EngineSandbox box;
};

INSTANTIATE_TEST_SUITE_P(Contents, PdfCryptJobs, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PdfCryptJobs, EveryPageAndStringOfAnEncryptedDocumentIsThePlainOnes) {
  std::string why;
  const std::string input = GetParam().make(box, why);
  if (input.empty()) GTEST_SKIP() << why;
  std::vector<std::string> plain_pages, plain_strings, plain_title;
  for (const column& c : columns()) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".pdf";
    const auto r = box.run({"-q", "/FPDF://./" + name + "?Title=Plans (draft) 1" + c.options, input});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path file = box.work() / name;
    const std::string password = c.options.empty() ? "" : kPassword;
    tp::expect_qpdf_clean(file, password);
    const std::vector<std::string> pages = render_pages(file, password);
    const std::vector<std::string> strings = strings_of(file, password);
    if (c.options.empty()) {
      ASSERT_FALSE(pages.empty());
      plain_pages = pages;
      plain_strings = strings;
      for (const std::string& s : GetParam().shows)
        EXPECT_NE(std::find(strings.begin(), strings.end(), s), strings.end()) << s;
      EXPECT_NE(std::find(strings.begin(), strings.end(), "u:Plans (draft) 1"), strings.end());
      continue;
    }
    EXPECT_NE(tp::run({"pdfinfo", file.string()}).exit_code, 0) << "opens without the password";
    ASSERT_EQ(pages.size(), plain_pages.size());
    for (std::size_t p = 0; p < pages.size(); ++p) {
      if (pages[p] == plain_pages[p]) continue;
      const tp::image a = tp::read_ppm(pages[p]), b = tp::read_ppm(plain_pages[p]);
      long differ = 0;
      for (std::size_t i = 0; i < std::min(a.data.size(), b.data.size()); ++i) differ += a.data[i] != b.data[i];
      ADD_FAILURE() << "page " << p + 1 << " differs from the plain page in " << differ << " samples";
    }
    EXPECT_EQ(strings, plain_strings);
  }
}

}  // namespace
}  // namespace tessara::test

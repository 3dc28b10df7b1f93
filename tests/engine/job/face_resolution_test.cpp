// A face request resolves once, to the face fontconfig offers for it as
// metric-compatible, and every output draws that face: the Symbol face's
// codes come out as its Greek letters and a Times request stays serif on a
// TIFF, in an EMF played into a PDF and on a printer's queue, as in a PDF
// written directly.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <chrono>
#include <sstream>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/support/cups_suite.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

namespace fs = test::fs;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The pixels of every page of a TIFF file, empty when it cannot be read.
std::vector<uint32_t> tiff_pixels(const fs::path& file) {
  std::vector<uint32_t> all;
  TIFF* tif = TIFFOpen(file.c_str(), "r");
  if (!tif) return all;
  do {
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> rgba(size_t(w) * h);
    if (rgba.empty() || !TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) return {};
    all.insert(all.end(), rgba.begin(), rgba.end());
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return all;
}

size_t dark_pixels(const std::vector<uint32_t>& pixels) {
  size_t n = 0;
  for (auto p : pixels) n += TIFFGetG(p) < 128;
  return n;
}

std::string markup(const std::string& face, const std::string& text) {
  return "<ZTML><BODY><FONT FACE=\"" + face + "\" SIZE=16>" + text + "</FONT></BODY>\n";
}

class FaceResolution : public test::EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Faces"}); }
  void SetUp() override {
    test::EngineOnCupsQueues<>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!test::have_program("pdftotext") || !test::have_program("pdffonts") || !test::have_program("fc-match"))
      GTEST_SKIP() << "poppler-utils or fontconfig's tools missing";
  }
  fs::path cwd() const { return dir_ / "cwd"; }
  // fontconfig's own answer for a face name, from the tests' fontconfig.
  std::string fontconfig_face(const std::string& face) {
    return test::run_process({"fc-match", "-f", "%{family[0]}", face}, opts_).out;
  }
  // Runs the engine on `input` to `target` with debug lines in log.txt;
  // the log.
  std::string run(const std::string& target, const std::string& input) {
    fs::remove(cwd() / "log.txt");
    auto r = test::run_tessara({"-q", "/DEBUG", "-L./log.txt", "/F" + target, input}, opts_);
    EXPECT_EQ(r.exit_code, 0) << target << " " << input << "\n" << r.err;
    return fs::exists(cwd() / "log.txt") ? test::read_file(cwd() / "log.txt") : std::string();
  }
  // The PDF the queue received for `input` (PCL drawn, not sent raw),
  // saved as `name`.
  fs::path printed(const std::string& input, const std::string& name) {
    const size_t before = listener_->wait_for(0, 0ms).size();
    auto r = test::run_tessara({"-q", "-w", "/TRANSLATEPCL", "-pFaces", input}, opts_);
    EXPECT_EQ(r.exit_code, 0) << r.err << server_->log();
    auto got = listener_->wait_for(before + 1, 30s);
    if (got.size() != before + 1) {
      ADD_FAILURE() << "the queue got no job for " << input << "\n" << server_->log();
      return {};
    }
    test::write_file(dir_ / name, got[before]);
    return dir_ / name;
  }
  // The fax pages of `input` as a recording sendfax got them (with debug
  // lines in log.txt, returned in `log`), kept as `name`.
  fs::path faxed(const std::string& input, const std::string& name, std::string& log) {
    const fs::path bin = dir_ / "bin", got = dir_ / "faxed";
    fs::create_directories(bin);
    fs::remove_all(got);
    fs::create_directories(got);
    test::write_file(bin / "sendfax", "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in /*) [ -f \"$a\" ] && cp \"$a\" \"" +
                                          got.string() + "/\";; esac; done\nexit 0\n");
    fs::permissions(bin / "sendfax", fs::perms::owner_all);
    test::ProcessOptions o = opts_;
    o.env["PATH"] = bin.string() + ":/usr/bin:/bin";
    fs::remove(cwd() / "log.txt");
    auto r = test::run_tessara({"-q", "/DEBUG", "-L./log.txt", "/FFAX32://5550000", input}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    log = fs::exists(cwd() / "log.txt") ? test::read_file(cwd() / "log.txt") : std::string();
    for (const auto& e : fs::directory_iterator(got)) {
      fs::copy_file(e.path(), dir_ / name, fs::copy_options::overwrite_existing);
      return dir_ / name;
    }
    ADD_FAILURE() << "sendfax got no pages for " << input << "\n" << r.err << log;
    return {};
  }
  std::string text_of(const fs::path& pdf) { return test::run_process({"pdftotext", pdf.string(), "-"}).out; }
  std::string fonts_of(const fs::path& pdf) { return test::run_process({"pdffonts", pdf.string()}).out; }
  // The base font names of a PDF in the working folder, in pdffonts' order.
  std::string base_fonts(const std::string& pdf) {
    std::string names;
    std::istringstream lines(fonts_of(cwd() / pdf));
    for (std::string line; std::getline(lines, line);) names += line.substr(0, line.find(' ')) + " ";
    return names;
  }
};

// Each input that asks for a face fontconfig serves with another one, on
// each output: the PDF written directly, an EMF played into a PDF, the
// printer's queue, and a TIFF whose drawing is the drawing of the face
// fontconfig names, asked for by that name.
TEST_F(FaceResolution, EveryOutputDrawsTheFaceFontconfigOffers) {
  const std::string symbol_face = fontconfig_face("Symbol"), serif_face = fontconfig_face("Times New Roman");
  ASSERT_FALSE(symbol_face.empty());
  ASSERT_FALSE(serif_face.empty());
  ASSERT_NE(fontconfig_face("Arial"), serif_face);
  struct Case {
    std::string name, input, face, expected_text, reference;  // reference: markup in the face served
    std::string pdf_font;                                      // a base font of the PDFs
  };
  const Case cases[] = {
      {"symbol", markup("Symbol", "abg pi"), "Symbol", "\u03B1\u03B2\u03B3 \u03C0\u03B9", markup(symbol_face, "abg pi"),
       "Symbol"},
      {"symbol-lower", markup("symbol", "abg pi"), "symbol", "\u03B1\u03B2\u03B3 \u03C0\u03B9",
       markup(symbol_face, "abg pi"), "Symbol"},
      {"times-new-roman", markup("Times New Roman", "Hello Times"), "Times New Roman", "Hello Times",
       markup(serif_face, "Hello Times"), "Times-Roman"},
      // CG Times, which no font here answers to, through the PCL
      // typeface list: the Times New Roman of its stand-ins.
      {"cg-times", "\033E\033(s1p12v0s0b4101THello Times\033E", "Times New Roman", "Hello Times", "",
       "Times-Roman"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ext = c.name == "cg-times" ? ".pcl" : ".ztml";
    const std::string input = c.name + ext;
    test::write_file(cwd() / input, c.input);

    // The PDF written directly: the reference of what the others show.
    run("PDF://./" + c.name + ".pdf", input);
    EXPECT_TRUE(has(text_of(cwd() / (c.name + ".pdf")), c.expected_text)) << text_of(cwd() / (c.name + ".pdf"));

    // TIFF: the log names the face drawn, and the page is that face's
    // drawing of the text.
    const std::string log = run("TIF://./" + c.name + ".tif", input);
    const std::string served = c.face == "symbol" || c.face == "Symbol" ? symbol_face : serif_face;
    EXPECT_TRUE(has(log, "Requested font: " + c.face + "\r\n   Got font: " + served)) << log;
    EXPECT_FALSE(has(log, "Got font: " + fontconfig_face("Arial"))) << log;
    const auto pixels = tiff_pixels(cwd() / (c.name + ".tif"));
    EXPECT_GT(dark_pixels(pixels), 100u);
    if (!c.reference.empty()) {
      test::write_file(cwd() / (c.name + "-ref.ztml"), c.reference);
      run("TIF://./" + c.name + "-ref.tif", c.name + "-ref.ztml");
      EXPECT_TRUE(pixels == tiff_pixels(cwd() / (c.name + "-ref.tif"))) << "the TIFF is not drawn in " << served;
    }

    // Fax: the same face, drawn in fax form.
    std::string fax_log;
    const fs::path fax = faxed(input, c.name + "-fax.tif", fax_log);
    EXPECT_TRUE(has(fax_log, "Requested font: " + c.face + "\r\n   Got font: " + served)) << fax_log;
    if (!fax.empty()) {
      EXPECT_GT(dark_pixels(tiff_pixels(fax)), 100u);
    }
    if (!fax.empty() && !c.reference.empty()) {
      std::string reference_log;
      const fs::path reference = faxed(c.name + "-ref.ztml", c.name + "-ref-fax.tif", reference_log);
      EXPECT_TRUE(tiff_pixels(fax) == tiff_pixels(reference)) << "the fax is not drawn in " << served;
    }

    // EMF, played into a PDF.
    run("EMF://./" + c.name + ".emf", input);
    ASSERT_TRUE(fs::exists(cwd() / (c.name + ".emf")));
    run("PDF://./" + c.name + "-emf.pdf", c.name + ".emf");
    EXPECT_TRUE(has(text_of(cwd() / (c.name + "-emf.pdf")), c.expected_text))
        << text_of(cwd() / (c.name + "-emf.pdf"));
    EXPECT_TRUE(has(fonts_of(cwd() / (c.name + "-emf.pdf")), c.pdf_font)) << fonts_of(cwd() / (c.name + "-emf.pdf"));

    // The printer's queue.
    const fs::path queued = printed(input, c.name + "-printed.pdf");
    if (queued.empty()) continue;
    EXPECT_TRUE(has(text_of(queued), c.expected_text)) << text_of(queued);
    EXPECT_TRUE(has(fonts_of(queued), c.pdf_font)) << fonts_of(queued);
  }
}

// Face names spelt with other blanks ("TimesNewRoman", " Symbol"), which
// fontconfig takes for the same family: the PDF draws the face the usual
// spelling gives there (Symbol's codes as Greek), and the TIFF the face
// fontconfig offers.
TEST_F(FaceResolution, NameFormsDrawTheSameFaceOnPdfAndTiff) {
  struct Form {
    std::string usual, spelt, pdf_font;
  };
  const Form forms[] = {
      {"Times New Roman", "TimesNewRoman", "Times-Roman"}, {"Times New Roman", "Times New  Roman", "Times-Roman"},
      {"Times New Roman", "times newroman", "Times-Roman"}, {"Courier New", "CourierNew", "Courier"},
      {"Courier New", "Courier  New", "Courier"},           {"Arial", "Ar ial", "Helvetica"},
      {"Symbol", " Symbol", "Symbol"},                      {"Symbol", "SYM BOL", "Symbol"},
  };
  int n = 0;
  for (const auto& f : forms) {
    SCOPED_TRACE(f.spelt);
    const std::string name = "form" + std::to_string(++n);
    const bool symbol = f.usual == "Symbol";
    test::write_file(cwd() / (name + ".ztml"), markup(f.spelt, symbol ? "abg pi" : "Hello Faces"));
    run("PDF://./" + name + ".pdf", name + ".ztml");
    const std::string text = text_of(cwd() / (name + ".pdf"));
    EXPECT_TRUE(has(text, symbol ? "\u03B1\u03B2\u03B3 \u03C0\u03B9" : "Hello Faces")) << text;
    const std::string fonts = fonts_of(cwd() / (name + ".pdf"));
    EXPECT_TRUE(has(fonts, f.pdf_font + " ")) << fonts;
    const std::string log = run("TIF://./" + name + ".tif", name + ".ztml");
    EXPECT_TRUE(has(log, "Requested font: " + f.spelt + "\r\n   Got font: " + fontconfig_face(f.usual))) << log;
  }
}

// Printer faces that no font here answers to (a document's FACE="CG
// Times"): each output draws what it draws for the Windows face of their
// kind, the PDF its standard font, the TIFF the face fontconfig offers.
TEST_F(FaceResolution, PrinterFacesDrawTheirStandInOnPdfAndTiff) {
  const std::pair<std::string, std::string> faces[] = {
      {"CG Times", "Times New Roman"}, {"cg times", "Times New Roman"}, {"Univers", "Arial"},
      {"Letter Gothic", "Courier New"}};
  int n = 0;
  for (const auto& [face, stand_in] : faces) {
    SCOPED_TRACE(face);
    ASSERT_NE(fontconfig_face(face), fontconfig_face(stand_in)) << "fontconfig answers to " << face << " here";
    const std::string name = "printer" + std::to_string(++n), served = fontconfig_face(stand_in);
    test::write_file(cwd() / (name + ".ztml"), markup(face, "Hello Faces"));
    test::write_file(cwd() / (name + "-ref.ztml"), markup(stand_in, "Hello Faces"));
    run("PDF://./" + name + ".pdf", name + ".ztml");
    run("PDF://./" + name + "-ref.pdf", name + "-ref.ztml");
    EXPECT_TRUE(has(text_of(cwd() / (name + ".pdf")), "Hello Faces"));
    EXPECT_EQ(base_fonts(name + ".pdf"), base_fonts(name + "-ref.pdf"));
    const std::string log = run("TIF://./" + name + ".tif", name + ".ztml");
    EXPECT_TRUE(has(log, "Requested font: " + face + "\r\n   Got font: " + served)) << log;
    run("TIF://./" + name + "-ref.tif", name + "-ref.ztml");
    EXPECT_TRUE(tiff_pixels(cwd() / (name + ".tif")) == tiff_pixels(cwd() / (name + "-ref.tif")))
        << "the TIFF is not drawn in " << served;
  }
}

// The standard fonts of PDF by their names there, and faces made to their
// metrics: the PDF writes the standard font of the design, and the TIFF
// draws what it draws for the Windows face of that design, so that both
// outputs of a job show the same face.
TEST_F(FaceResolution, StandardFontNamesAndTheirClonesDrawOneDesignOnPdfAndTiff) {
  const std::pair<std::string, std::string> faces[] = {{"Standard Symbols PS", "Symbol"},
                                                       {"Nimbus Roman No9 L", "Times New Roman"},
                                                       {"Times-Roman", "Times New Roman"},
                                                       {"Nimbus Sans", "Arial"},
                                                       {"Nimbus Mono PS", "Courier New"},
                                                       {"Helvetica", "Arial"},
                                                       {"Courier", "Courier New"},
                                                       {"Times", "Times New Roman"}};
  int n = 0;
  for (const auto& [face, design] : faces) {
    SCOPED_TRACE(face);
    const std::string name = "design" + std::to_string(++n);
    test::write_file(cwd() / (name + ".ztml"), markup(face, "Hello abg"));
    test::write_file(cwd() / (name + "-ref.ztml"), markup(design, "Hello abg"));
    for (const std::string& doc : {name, name + "-ref"}) {
      run("PDF://./" + doc + ".pdf", doc + ".ztml");
      run("TIF://./" + doc + ".tif", doc + ".ztml");
    }
    EXPECT_EQ(base_fonts(name + ".pdf"), base_fonts(name + "-ref.pdf"));
    EXPECT_EQ(text_of(cwd() / (name + ".pdf")), text_of(cwd() / (name + "-ref.pdf")));
    EXPECT_TRUE(tiff_pixels(cwd() / (name + ".tif")) == tiff_pixels(cwd() / (name + "-ref.tif")))
        << "the TIFF is not drawn as " << design;
  }
}

}  // namespace
}  // namespace tessara::job

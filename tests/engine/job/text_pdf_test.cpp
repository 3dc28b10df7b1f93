// Text of many scripts and code pages through the real program into PDF,
// read back with poppler and qpdf.  Skipped where the build has no PDF
// output yet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

class TextToPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qpdf", "pdftotext", "pdffonts", "pdftoppm"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Prints `text` with the encoding switch given ("-u" UTF-8, "-i" ANSI,
  // none OEM) into `pdf`; false (and the test skipped) without PDF output.
  bool print(const std::string& text, const std::string& encoding_switch, const std::string& pdf) {
    write_file(box.work() / "in.txt", text);
    std::vector<std::string> args = {"-q", "/FPDF://./" + pdf};
    if (!encoding_switch.empty()) args.push_back(encoding_switch);
    args.push_back("in.txt");
    auto r = box.run(args);
    if (!fs::exists(box.work() / pdf) && !pdf_output_built(args)) return false;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return fs::exists(box.work() / pdf);
  }
  // False when the program says that PDF output is not built (it says so
  // only when not quiet).
  bool pdf_output_built(const std::vector<std::string>& args) {
    std::vector<std::string> loud;
    for (const auto& a : args)
      if (a != "-q") loud.push_back(a);
    auto r = box.run(loud);
    return (r.out + r.err).find("PDF output is not available in this build") == std::string::npos;
  }
  std::string text_of(const std::string& pdf) {
    return tp::run({"pdftotext", "-layout", (box.work() / pdf).string(), "-"}).out;
  }
  EngineSandbox box;
};

TEST_F(TextToPdf, EveryScriptPrintsAndFallbackFacesAreEmbedded) {
  const std::string text =
      "Caf\xC3\xA9 na\xC3\xAFve \xC3\x85ngstr\xC3\xB6m\n"
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC Greek\n"
      "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9 Russian\n"
      "CJK \xE4\xB8\xAD\xE6\x96\x87\n"
      "Hebrew \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\n";
  if (!print(text, "-u", "u.pdf")) GTEST_SKIP() << "no PDF output in this build";
  tp::expect_qpdf_clean(box.work() / "u.pdf");
  const std::string out = text_of("u.pdf");
  for (const char* expected : {"Caf\xC3\xA9 na\xC3\xAFve \xC3\x85ngstr\xC3\xB6m", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7",
                               "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9", "\xE4\xB8\xAD",
                               "\xE6\x96\x87"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  // The Hebrew word reads back in its logical order.
  EXPECT_NE(out.find("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"), std::string::npos) << out;
  const std::string fonts = tp::run({"pdffonts", (box.work() / "u.pdf").string()}).out;
  auto cjk = fonts.find("WenQuanYi");
  ASSERT_NE(cjk, std::string::npos) << fonts;
  const std::string row = fonts.substr(cjk, fonts.find('\n', cjk) - cjk);
  EXPECT_NE(row.find(" yes "), std::string::npos) << row;  // embedded
}

TEST_F(TextToPdf, CharactersBeyondTheBasicPlanePrintOrShowAStandIn) {
  // U+1D400 (a face holds it) and U+10FFFD (none does).
  if (!print("A \xF0\x9D\x90\x80 B \xF4\x8F\xBF\xBD C\n", "-u", "a.pdf")) GTEST_SKIP() << "no PDF output";
  const std::string out = text_of("a.pdf");
  EXPECT_NE(out.find("\xF0\x9D\x90\x80"), std::string::npos) << out;
  EXPECT_NE(out.find("\xC2\xBF"), std::string::npos) << out;  // the visible stand-in
  EXPECT_NE(out.find("C"), std::string::npos) << out;
}

TEST_F(TextToPdf, LegacyCodePagesPrintTheSameCharactersAsUtf8) {
  // CP437 box drawing (the OEM default) against the same box in UTF-8.
  if (!print("\xC9\xCD\xCD\xBB\n\xBA  \xBA\n\xC8\xCD\xCD\xBC\n", "", "oem.pdf")) GTEST_SKIP() << "no PDF output";
  ASSERT_TRUE(print("\xE2\x95\x94\xE2\x95\x90\xE2\x95\x90\xE2\x95\x97\n\xE2\x95\x91  \xE2\x95\x91\n"
                    "\xE2\x95\x9A\xE2\x95\x90\xE2\x95\x90\xE2\x95\x9D\n",
                    "-u", "utf8.pdf"));
  const auto a = tp::render(box.work() / "oem.pdf", 1, 72);
  const auto b = tp::render(box.work() / "utf8.pdf", 1, 72);
  ASSERT_FALSE(a.data.empty());
  EXPECT_EQ(a.data, b.data);
  // CP1252's euro sign.
  ASSERT_TRUE(print("Total \x80 12\n", "-i", "ansi.pdf"));
  EXPECT_NE(text_of("ansi.pdf").find("Total \xE2\x82\xAC 12"), std::string::npos) << text_of("ansi.pdf");
}

TEST_F(TextToPdf, PostScriptIsNotPrintedAsText) {
  write_file(box.work() / "in.ps", "%!PS-Adobe-3.0\n/Helvetica findfont 12 scalefont setfont\nshowpage\n");
  const std::vector<std::string> args = {"-q", "/FPDF://./ps.pdf", "in.ps"};
  box.run(args);
  if (!pdf_output_built(args)) GTEST_SKIP() << "no PDF output";
  if (fs::exists(box.work() / "ps.pdf")) EXPECT_EQ(text_of("ps.pdf").find("findfont"), std::string::npos);
}

}  // namespace
}  // namespace tessara::test

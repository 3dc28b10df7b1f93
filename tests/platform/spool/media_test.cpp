/*
 * Checks the tables between Windows paper, bin and media-type codes and their PWG or IPP keywords,
 * in both directions. It also checks paper dimensions read from PWG names in tenths of a
 * millimetre, and the custom names built from them. The last test turns DEVMODEs into IPP job
 * attributes, where only fields marked in dmFields produce an attribute.
 */
#include "platform/spool/media.h"

#include <gtest/gtest.h>

namespace tessara::spool {
namespace {

// Returns a blank DEVMODE with just the given dmFields bits set.
DevMode with(uint32_t fields) {
  DevMode dm = DevMode::blank();
  dm.dmFields = fields;
  return dm;
}

std::string attr(const JobAttributes& a, const std::string& name) {
  for (const auto& [k, v] : a)
    if (k == name) return v;
  return "<none>";
}

TEST(Media, PaperCodesNamePwgSizes) {
  struct Case {
    int code;
    const char* pwg;
  } cases[] = {
      {1, "na_letter_8.5x11in"}, {5, "na_legal_8.5x14in"},       {8, "iso_a3_297x420mm"},
      {9, "iso_a4_210x297mm"},   {11, "iso_a5_148x210mm"},       {20, "na_number-10_4.125x9.5in"},
      {27, "iso_dl_110x220mm"},  {77, "iso_a4_210x297mm"},       {70, "iso_a6_105x148mm"},
  };
  // Codes 9 and 77 both give the A4 name, so the name-to-code lookup below cannot invert every
  // code.
  for (const auto& c : cases) EXPECT_EQ(pwg_media_for_paper(c.code), c.pwg) << c.code;
  // A code without a PWG name, or one beyond the table, gives an empty string.
  EXPECT_EQ(pwg_media_for_paper(48), "");
  EXPECT_EQ(pwg_media_for_paper(999), "");
  EXPECT_EQ(paper_code_for_pwg("iso_a4_210x297mm"), 9);
  EXPECT_EQ(paper_code_for_pwg("na_letter_8.5x11in"), 1);
  // An unknown name gives code 0.
  EXPECT_EQ(paper_code_for_pwg("oe_unknown_1x1in"), 0);
}

TEST(Media, SizesFromNamesAndCodes) {
  auto a4 = size_of_pwg_name("iso_a4_210x297mm");
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->width, 2100);
  EXPECT_EQ(a4->length, 2970);
  auto letter = size_of_pwg_name("na_letter_8.5x11in");
  ASSERT_TRUE(letter);
  // Inch names are converted to tenths of a millimetre: 8.5 in × 25.4 = 215.9 mm, which is 2159,
  // and 11 in is 279.4 mm, which is 2794.
  EXPECT_EQ(letter->width, 2159);
  EXPECT_EQ(letter->length, 2794);
  // "iso_a4" has no dimension part and "x_1xmm" has no second number, so neither yields a size.
  EXPECT_FALSE(size_of_pwg_name("iso_a4"));
  EXPECT_FALSE(size_of_pwg_name("x_1xmm"));
  // Codes without their own dimensions take them from the PWG name.
  auto kaku2 = paper_size_of_code(71);
  // Code 71 has no dimensions of its own; its width of 2400, that is 240 mm, comes from its PWG
  // name.
  ASSERT_TRUE(kaku2);
  EXPECT_EQ(kaku2->width, 2400);
  // 2159 and 1693 tenths print with one decimal, and the size appears twice in the custom name.
  EXPECT_EQ(pwg_custom_name(2159, 1693), "custom_215.9x169.3mm_215.9x169.3mm");
}

TEST(Media, BinsAndMediaTypesBothWays) {
  EXPECT_EQ(media_source_for_bin(1), "top");
  EXPECT_EQ(media_source_for_bin(4), "manual");
  EXPECT_EQ(media_source_for_bin(7), "auto");
  // A bin with no keyword maps to an empty string.
  EXPECT_EQ(media_source_for_bin(8), "");  // tractor feed: no keyword
  EXPECT_EQ(media_source_for_bin(257), "tray-2");
  EXPECT_EQ(bin_for_media_source("bottom"), 2);
  EXPECT_EQ(bin_for_media_source("tray-2"), 257);
  // A source keyword outside the table gives bin 0.
  EXPECT_EQ(bin_for_media_source("tray-99"), 0);
  EXPECT_EQ(media_type_for_code(DMMEDIA_TRANSPARENCY), "transparency");
  EXPECT_EQ(media_type_code_for("photographic-glossy"), DMMEDIA_GLOSSY);
}

TEST(Media, DevModeFieldsBecomeJobAttributes) {
  struct Case {
    const char* what;
    DevMode dm;
    const char* name;
    const char* value;
  };
  // Builds a DEVMODE with the given dmFields bits and lets the lambda fill in the values.
  auto dm = [](uint32_t fields, auto set) {
    DevMode d = with(fields);
    set(d);
    return d;
  };
  // Each case reads one attribute. IPP orientation uses 3 for portrait and 4 for landscape. Zero
  // copies and an unmarked value each produce no attribute. The negative draft and high quality
  // constants become print-quality 3 and 5, and duplex 1, 2 and 3 map to one-sided, long-edge and
  // short-edge.
  Case cases[] = {
      {"portrait", dm(DM_ORIENTATION, [](DevMode& d) { d.dmOrientation = 1; }), "orientation-requested", "3"},
      {"landscape", dm(DM_ORIENTATION, [](DevMode& d) { d.dmOrientation = 2; }), "orientation-requested", "4"},
      {"a4", dm(DM_PAPERSIZE, [](DevMode& d) { d.dmPaperSize = 9; }), "media", "iso_a4_210x297mm"},
      {"custom", dm(DM_PAPERSIZE | DM_PAPERWIDTH | DM_PAPERLENGTH,
                    [](DevMode& d) {
                      // A user paper of 1000 × 1500 tenths gives custom_100x150mm with no decimal.
                      // Code 54, which has no PWG name, uses its own dimensions: 8 × 11 in is
                      // 203.2 × 279.4 mm.
                      d.dmPaperSize = DMPAPER_USER;
                      d.dmPaperWidth = 1000;
                      d.dmPaperLength = 1500;
                    }),
       "media", "custom_100x150mm_100x150mm"},
      {"no pwg name", dm(DM_PAPERSIZE, [](DevMode& d) { d.dmPaperSize = 54; }), "media",
       "custom_203.2x279.4mm_203.2x279.4mm"},
      {"copies", dm(DM_COPIES, [](DevMode& d) { d.dmCopies = 3; }), "copies", "3"},
      {"zero copies", dm(DM_COPIES, [](DevMode& d) { d.dmCopies = 0; }), "copies", "<none>"},
      {"bin", dm(DM_DEFAULTSOURCE, [](DevMode& d) { d.dmDefaultSource = 2; }), "media-source", "bottom"},
      {"dpi", dm(DM_PRINTQUALITY, [](DevMode& d) { d.dmPrintQuality = 600; }), "printer-resolution",
       "600x600dpi"},
      {"dpi xy", dm(DM_PRINTQUALITY | DM_YRESOLUTION,
                    [](DevMode& d) {
                      // Only when DM_YRESOLUTION is marked does the second figure differ from the
                      // first: 600x300dpi.
                      d.dmPrintQuality = 600;
                      d.dmYResolution = 300;
                    }),
       "printer-resolution", "600x300dpi"},
      {"draft", dm(DM_PRINTQUALITY, [](DevMode& d) { d.dmPrintQuality = DMRES_DRAFT; }), "print-quality", "3"},
      {"high", dm(DM_PRINTQUALITY, [](DevMode& d) { d.dmPrintQuality = DMRES_HIGH; }), "print-quality", "5"},
      {"mono", dm(DM_COLOR, [](DevMode& d) { d.dmColor = 1; }), "print-color-mode", "monochrome"},
      {"color", dm(DM_COLOR, [](DevMode& d) { d.dmColor = 2; }), "print-color-mode", "color"},
      {"simplex", dm(DM_DUPLEX, [](DevMode& d) { d.dmDuplex = 1; }), "sides", "one-sided"},
      {"long", dm(DM_DUPLEX, [](DevMode& d) { d.dmDuplex = 2; }), "sides", "two-sided-long-edge"},
      {"short", dm(DM_DUPLEX, [](DevMode& d) { d.dmDuplex = 3; }), "sides", "two-sided-short-edge"},
      {"collate", dm(DM_COLLATE, [](DevMode& d) { d.dmCollate = 1; }), "multiple-document-handling",
       "separate-documents-collated-copies"},
      {"uncollated", dm(DM_COLLATE, [](DevMode& d) { d.dmCollate = 0; }), "multiple-document-handling",
       "separate-documents-uncollated-copies"},
      {"media type", dm(DM_MEDIATYPE, [](DevMode& d) { d.dmMediaType = 2; }), "media-type", "transparency"},
      // A value without its dmFields bit is not sent.
      {"unmarked", dm(0, [](DevMode& d) { d.dmCopies = 5; }), "copies", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(attr(ipp_attributes_for(c.dm), c.name), c.value) << c.what;
  // A DEVMODE with no fields marked yields no attributes at all.
  EXPECT_TRUE(ipp_attributes_for(with(0)).empty());
}

}  // namespace
}  // namespace tessara::spool

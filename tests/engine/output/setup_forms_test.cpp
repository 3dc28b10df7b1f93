// The PDF and TIFF set-up forms' reading and writing of option texts: what
// the form shows of a target, what it hands back, and what it refuses.
#include <gtest/gtest.h>

#include "engine/output/setup_forms.h"

namespace tessara::output {
namespace {

TEST(PdfSetupText, ReadsItsItemsAndKeepsTheOthersInOrder) {
  auto v = ReadPdfSetup("PDF://out.pdf?Title=Q3 report?view?author=Ann?permissions=pa?email=a@b.c?zoom=2");
  EXPECT_EQ(v.file_name, "out.pdf");
  EXPECT_EQ(v.title, "Q3 report");
  EXPECT_EQ(v.author, "Ann");
  EXPECT_TRUE(v.print);
  EXPECT_TRUE(v.add);
  EXPECT_FALSE(v.modify);
  EXPECT_FALSE(v.copy);
  EXPECT_EQ(v.kept, (std::vector<std::string>{"?view", "?email=a@b.c", "?zoom=2"}));
  std::string message;
  // The form's own items first, in its order, then the kept ones.
  EXPECT_EQ(WritePdfSetup(v, "given.pdf", message).value(),
            "out.pdf?title=Q3 report?author=Ann?permissions=PA?view?email=a@b.c?zoom=2");

  // Without the scheme nothing is read and nothing kept.
  auto bare = ReadPdfSetup("out.pdf?title=x?view");
  EXPECT_TRUE(bare.file_name.empty());
  EXPECT_TRUE(bare.title.empty());
  EXPECT_TRUE(bare.kept.empty());
}

TEST(PdfSetupText, WritesNoPermissionsWithoutATickAndTakesTheGivenNameForAnEmptyOne) {
  pdf_setup_values v;
  v.subject = "S";
  std::string message;
  EXPECT_EQ(WritePdfSetup(v, "given.pdf", message).value(), "given.pdf?subject=S");
  v.copy = v.modify = true;
  EXPECT_EQ(WritePdfSetup(v, "given.pdf", message).value(), "given.pdf?subject=S?permissions=MC");
}

TEST(PdfSetupText, AValueHoldingAQuestionMarkIsRefused) {
  for (auto field : {&pdf_setup_values::title, &pdf_setup_values::keywords, &pdf_setup_values::owner,
                     &pdf_setup_values::file_name}) {
    pdf_setup_values v;
    v.*field = "a?email=x@y.z";
    std::string message;
    EXPECT_FALSE(WritePdfSetup(v, "o.pdf", message));
    EXPECT_NE(message.find("may not hold \"?\""), std::string::npos) << message;
  }
}

TEST(TifSetupText, DefaultsWriteOnlyTheCompressionThatMakesThemTrue) {
  // At the faxable defaults the form writes Group 4 (the job would
  // otherwise write its pages uncompressed) and nothing else.
  auto v = ReadTifSetup("TIF://fax.tif?density=200?width=1700?height=2200?format=MONO?view");
  EXPECT_EQ(v.format, "mono");
  EXPECT_EQ(v.compression, "group4");
  std::string message;
  EXPECT_EQ(WriteTifSetup(v, "", message).value(), "fax.tif?compression=group4?view");

  v.density = "0";
  v.width = "";
  v.height = "3300";
  v.format = "gray";
  v.compression = "lzw";
  EXPECT_EQ(WriteTifSetup(v, "", message).value(), "fax.tif?height=3300?format=gray?compression=lzw?view");

  // A value not in the list leaves the choice empty: no item for it.
  auto odd = ReadTifSetup("TIF://x.tif?compression=jpeg");
  EXPECT_EQ(odd.compression, "");
  EXPECT_EQ(WriteTifSetup(odd, "", message).value(), "x.tif");
}

TEST(TifSetupText, ANonNumericValueKeepsTheFormWithItsMessage) {
  struct Case {
    std::string tif_setup_values::*field;
    const char* message;
  } cases[] = {{&tif_setup_values::density, "Density needs to be numeric"},
               {&tif_setup_values::width, "Width needs to be numeric"},
               {&tif_setup_values::height, "Height needs to be numeric"}};
  for (const auto& c : cases) {
    tif_setup_values v;
    v.*c.field = "abc";
    std::string message;
    EXPECT_FALSE(WriteTifSetup(v, "t.tif", message));
    EXPECT_EQ(message, c.message);
  }
  tif_setup_values v;
  v.file_name = "a?b.tif";
  std::string message;
  EXPECT_FALSE(WriteTifSetup(v, "t.tif", message));
}

}  // namespace
}  // namespace tessara::output

#include "engine/input/utf8_vars.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/test_support.h"

namespace tessara::input {
namespace {

std::string expand(std::string text, std::string_view doc = "/data/in/report.final.txt") {
  ExpandVariablesUtf8(text, doc);
  return text;
}

TEST(Utf8Vars, CharacterCodesBecomeUtf8) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"${233}", "\xC3\xA9"},
      {"${H20AC}", "\xE2\x82\xAC"},
      {"${x20ac}", "\xE2\x82\xAC"},
      {"${h1F600}", "\xF0\x9F\x98\x80"},  // outside the basic plane too
      {"${O351}", "\xC3\xA9"},
      {"${65}${66}", "AB"},
      {"${H110000}", "\xEF\xBF\xBD"},     // no such character: shown as unknown
      {"a ${ 9 } b", "a  b"},             // not a number: an (unset) environment name
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.in), c.out) << c.in;
}

TEST(Utf8Vars, DocumentNameVersionAndProgram) {
  EXPECT_EQ(expand("${ZT_DOCNAME}|${zt_docext}|${ZT_DOCPATH}"), "report.final|txt|/data/in/");
  EXPECT_EQ(expand("${ZT_DOCEXT}", "noext"), "");
  EXPECT_EQ(expand("v${ZT_VERSION}"), "v3.0");
  std::string dir = expand("${ZT_PROGRAM_DIR}");
  EXPECT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(expand("${ZT_PROGRAM_EXE}").rfind(dir, 0), 0u);
  EXPECT_EQ(expand("${ZT_DATE}").size(), 6u);  // the engine's own variables still work
}

TEST(Utf8Vars, OtherNamesComeFromTheEnvironmentOrNothing) {
  ::setenv("TESSARA_UTF8_VAR_TEST", "W\xC3\xA9rt", 1);
  EXPECT_EQ(expand("<${tessara_utf8_var_test}>"), "<W\xC3\xA9rt>");
  ::unsetenv("TESSARA_UTF8_VAR_TEST");
  EXPECT_EQ(expand("<${TESSARA_UTF8_VAR_TEST}>"), "<>");
  EXPECT_EQ(expand("open ${ and } close"), "open  close");
  EXPECT_EQ(expand("no close ${233"), "no close ${233");
}

TEST(Utf8Vars, UniqueNumberSkipsExistingFilesAndValuesStayLiteral) {
  test::TempDir dir;
  const std::string base = (dir / "out").string();
  test::write_file(base + "01.pdf", "x");
  test::write_file(base + "02.pdf", "x");
  EXPECT_EQ(expand(base + "${ZT_UNIQ_99}.pdf"), base + "03.pdf");
  // A value holding "${" is not expanded again.
  EXPECT_EQ(expand("${ZT_DOCNAME}", "/x/a${ZT_DATE}b.txt"), "a${ZT_DATE}b");
}

}  // namespace
}  // namespace tessara::input

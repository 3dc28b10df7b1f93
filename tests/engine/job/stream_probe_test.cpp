// The print-stream language probe over a table of stream starts.
#include <gtest/gtest.h>

#include "engine/job/stream_probe.h"

namespace tessara::job {
namespace {

using namespace std::string_literals;

TEST(StreamProbe, StreamsToLanguages) {
  const std::string uel = "\x1b%-12345X";
  struct Case {
    std::string data;
    bool pcl, pclxl, pjl, ps;
    std::string language;
  } cases[] = {
      {"\n\r\n  \f%!PS-Adobe-3.0\n", false, false, false, true, ""},
      {uel + "@PJL JOB NAME=\"a\"\r\n@PJL ENTER LANGUAGE=POSTSCRIPT\r\n%!PS\n", false, false, true, true, "POSTSCRIPT"},
      {"\x1b" "E" + uel + "@PJL ENTER LANGUAGE = PCLXL\n) HP-PCL XL;2;0\n", false, true, true, false, "PCLXL"},
      {uel + "@PJL ENTER LANGUAGE=PCL\n\x1b" "E", true, false, true, false, "PCL"},
      // A header that enters no language names none, whatever came before it.
      {uel + "@PJL SET COPIES=2\r\n@PJL RDYMSG DISPLAY=\"x\"\r\n", false, false, true, false, ""},
      {"\x1b" "E" + uel + "@PJL SET COPIES=2\n", false, false, true, false, ""},
      {"II*\0\x08\0\0\0"s, false, false, false, false, ""},
      {"MM\0*\0\0\0\x08"s, false, false, false, false, ""},
      {"plain text\n", false, false, false, false, ""},
      {"", false, false, false, false, ""},
      {uel, false, false, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    stream_probe_type r;
    r.IsPcl = r.IsPostScript = true;  // whatever was there before is replaced
    ProbeStreamLanguage(c.data, r);
    EXPECT_EQ(r.IsPcl, c.pcl);
    EXPECT_EQ(r.IsPclXl, c.pclxl);
    EXPECT_EQ(r.HasPjl, c.pjl);
    EXPECT_EQ(r.IsPostScript, c.ps);
    EXPECT_EQ(r.Language, c.language);
  }
}

}  // namespace
}  // namespace tessara::job

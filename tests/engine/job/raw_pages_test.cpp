// Pages of raw printer data for the page range: form feeds and printer
// resets after printed content, never bytes inside a PCL command's data, a
// PJL line or a trailer.  Every case is also fed a byte at a time: a
// command cut between two writes counts the same.
#include <gtest/gtest.h>

#include <string>

#include "engine/job/raw_pages.h"

namespace tessara::job {
namespace {

TEST(RawPages, PrinterDataCountsTheFormFeedsAndResetsItPrints) {
  const std::string uel = "\x1b%-12345X";
  const struct {
    const char* what;
    std::string data;
    int pages;
  } cases[] = {
      {"text", "one\ftwo\fthree\n", 3},
      {"blanks after the last form feed", "one\ftwo\f \r\n", 2},
      {"nothing", "", 0},
      {"data that prints nothing", "\r\n", 1},
      {"a reset after content ends its page", "\x1b" "Eone\x1b" "Etwo\x1b" "E", 2},
      {"a reset alone", "\x1b" "E\x1b" "E", 1},
      {"a PJL job with its trailer",
       uel + "@PJL JOB\r\n@PJL ENTER LANGUAGE=PCL\r\n\x1b" "Eone\ftwo\f\x1b" "E" + uel + "@PJL EOJ\r\n" + uel, 2},
      {"PJL from the first byte", "@PJL SET QTY=2\r\n@PJL ENTER LANGUAGE=PCL\r\none\ftwo", 2},
      {"a raster row holding 0x0C", "\x1b*r1A\x1b*b4W\f\f\x0c\f\x1b*rB\f", 1},
      {"a raster row prints", "one\f\x1b*b2W\x01\x02", 2},
      {"a font header holding 0x0C", "\x1b)s6W\f\f\f\f\f\fone", 1},
      {"a command's letters print nothing", "one\f\x1b&l0O\x1b(s3T\x1b" "E", 1},
      {"combined commands before data", "one\f\x1b*b2m3W\f\f\f", 2},
      {"an HP-GL/2 plot draws", "one\f\x1b%1BIN;PD100,100;\x1b%1A", 2},
      {"a plot left by a reset ends its page", "\x1b%0BIN;PD;\x1b" "Etwo", 2},
      {"PCL XL after PJL is one page up to the exit",
       uel + "@PJL ENTER LANGUAGE=PCLXL\r\n) HP-PCL XL;2;0\r\n\f\f\f\f" + uel + "@PJL EOJ\r\n" + uel, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    raw_page_count whole;
    whole.add(c.data);
    EXPECT_EQ(whole.pages(), c.pages);
    raw_page_count bytes;
    for (char ch : c.data) bytes.add(std::string_view(&ch, 1));
    EXPECT_EQ(bytes.pages(), c.pages) << "fed a byte at a time";
  }
}

TEST(RawPages, PicturesAndMetafilesAreOnePageWhateverTheirBytes) {
  const std::string ff_bytes = "\x89PNG\r\n\x1a\n\f\f\f\f\f\f";
  for (const char* name : {"a.png", "a.JPG", "a.emf", "a.WMF", "SCAN://x"}) {
    SCOPED_TRACE(name);
    raw_page_count count(InputKindOfName(name));
    count.add(ff_bytes);
    EXPECT_EQ(count.pages(), 1);
    EXPECT_EQ(RawPagesInRange(count, 2, 65534), 0);
  }
  EXPECT_EQ(InputKindOfName("a.tiff"), input_kind::tiff);
  EXPECT_EQ(InputKindOfName("a.spl"), input_kind::spool);
  EXPECT_EQ(InputKindOfName("a.pcl"), input_kind::printer_data);
  // A file that is no TIFF its name says it is still goes out: one page.
  raw_page_count damaged(input_kind::tiff);
  damaged.add(std::string_view("II*\0\f\f\f\f", 8));
  EXPECT_EQ(damaged.pages(), 1);
}

}  // namespace
}  // namespace tessara::job

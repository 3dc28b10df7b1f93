// Spool files: pages, the DEVMODE in force for each page, carried fonts,
// plain EMF files read as one page, and damaged files refused.
#include <gtest/gtest.h>

#include "platform/gdi/emf_spool.h"
#include "platform/gdi/emf_writer.h"

namespace tessara::gdi {
namespace {

std::vector<std::uint8_t> page_emf(std::int32_t mark) {
  const Rect frame{0, 0, 2540, 2540};
  EmfWriter w(emf_reference(100, 100, 100, 100), &frame, u"");
  w.rect_record(emr::rectangle, {mark, mark, mark + 10, mark + 10});
  return w.finish();
}

void record(ByteWriter& o, std::uint32_t type, std::span<const std::uint8_t> data) {
  o.u32(type);
  o.u32(std::uint32_t(data.size()));
  o.bytes(data);
}

std::vector<std::uint8_t> devmode(std::int16_t orientation, std::int16_t paper) {
  ByteWriter d;
  d.zeros(76);
  d.i16(orientation);
  d.i16(paper);
  d.i16(2970);
  d.i16(2100);
  d.zeros(220 - 84 + 10);  // longer than what is read
  return d.data();
}

// Header with the document name, two pages with a landscape DEVMODE after
// the first, a font block and its record, and records that are skipped.
std::vector<std::uint8_t> two_page_spool() {
  ByteWriter o;
  o.u32(spool_version);
  o.u32(32);  // records start after the name
  o.u32(16);
  o.u32(0);
  for (char16_t c : std::u16string_view(u"Report\0\0", 8)) o.u16(c);  // 16 bytes, padded
  const auto p1 = page_emf(10), p2 = page_emf(50);
  record(o, 12, p1);
  record(o, 3, devmode(2, 9));
  record(o, 13, std::vector<std::uint8_t>(8, 0));
  // A block of fonts: zero word, filler, count 2, sizes, no alignment, the files.
  const std::size_t block_record = o.size();
  ByteWriter fb;
  fb.u32(0);
  fb.u32(0);
  fb.zeros(12);
  fb.u32(2);
  fb.u32(4);
  fb.u32(3);
  fb.u32(0);
  for (char c : std::string("FONTTTF")) fb.u8(std::uint8_t(c));
  fb.pad4();
  record(o, 16, fb.data());
  const std::size_t block = block_record + 8 + 8;
  ByteWriter fr;
  fr.u32(std::uint32_t(o.size() - block));
  record(o, 15, fr.data());
  record(o, 1, p2);
  return o.data();
}

TEST(EmfSpool, PagesDevModesAndFonts) {
  const auto data = two_page_spool();
  const SpoolFile f = read_spool_file(data);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_TRUE(f.spool_format);
  EXPECT_EQ(f.document_name, u"Report");
  ASSERT_EQ(f.pages.size(), 2u);
  EXPECT_EQ(f.pages[0].emf, page_emf(10));
  EXPECT_EQ(f.pages[1].emf, page_emf(50));
  // The DEVMODE after page 1 reaches back to it and holds for page 2.
  for (const auto& p : f.pages) {
    EXPECT_EQ(p.devmode.orientation, 2);
    EXPECT_EQ(p.devmode.paper_size, 9);
    EXPECT_EQ(p.devmode.paper_length, 2970);
    EXPECT_EQ(p.devmode.paper_width, 2100);
    EXPECT_EQ(p.devmode.bytes.size(), 220u);
  }
  ASSERT_EQ(f.fonts.size(), 2u);
  EXPECT_EQ(std::string(f.fonts[0].begin(), f.fonts[0].end()), "FONT");
  EXPECT_EQ(std::string(f.fonts[1].begin(), f.fonts[1].end()), "TTF");
}

TEST(EmfSpool, PlainEmfIsOnePageAndDamageIsRefused) {
  const auto emf = page_emf(10);
  const SpoolFile plain = read_spool_file(emf);
  ASSERT_TRUE(plain.ok);
  EXPECT_FALSE(plain.spool_format);
  ASSERT_EQ(plain.pages.size(), 1u);

  EXPECT_FALSE(read_spool_file(std::vector<std::uint8_t>(40, 7)).ok);
  const auto good = two_page_spool();
  // Cut inside a record, a record size past the end, a page that is not an EMF.
  for (std::size_t cut : {std::size_t(40), std::size_t(100), good.size() - 3}) {
    const SpoolFile f = read_spool_file(std::span(good).first(cut));
    EXPECT_FALSE(f.ok) << cut;
    EXPECT_FALSE(f.error.empty());
  }
  auto big = good;
  big[36] = 0xFF;  // page 1's size
  big[37] = 0xFF;
  big[38] = 0xFF;
  big[39] = 0x7F;
  EXPECT_FALSE(read_spool_file(big).ok);
  auto notemf = good;
  notemf[40 + 40] ^= 0xFF;  // page 1's signature
  EXPECT_FALSE(read_spool_file(notemf).ok);
  // A font record whose back offset points outside the file is skipped.
  auto badfont = good;
  const std::size_t fr = good.size() - page_emf(50).size() - 8 - 12;
  badfont[fr + 8] = 0xFF;
  badfont[fr + 9] = 0xFF;
  badfont[fr + 10] = 0xFF;
  const SpoolFile f = read_spool_file(badfont);
  EXPECT_TRUE(f.ok) << f.error;
  EXPECT_TRUE(f.fonts.empty());
  EXPECT_EQ(f.pages.size(), 2u);
}

}  // namespace
}  // namespace tessara::gdi

/*
 * Checks the byte layout of the DEVMODE record. It covers each public field's offset in to_bytes
 * and a round trip through from_bytes. It also covers the cut of the device name, the 200-byte
 * stored form with its driver extra, and the copying of fields that dmFields marks. Finally it
 * covers the duplex mode chosen from binding and orientation, and DEVNAMES in its comma text form
 * and its offset block form.
 */
#include "platform/spool/devmode.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tessara::spool {
namespace {

// Reads a little-endian 16-bit value: the low byte comes first.
uint16_t u16_at(const std::array<uint8_t, kDevModeSize>& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t u32_at(const std::array<uint8_t, kDevModeSize>& b, size_t at) {
  // The top byte is cast before the shift by 24; otherwise it would be promoted to int, and a byte
  // above 0x7F would overflow the signed shift.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

TEST(DevMode, PublicFieldsSitAtTheirByteOffsets) {
  DevMode dm = DevMode::blank();
  dm.set_device_name("Office Laser");
  dm.dmDriverExtra = 0x1234;
  dm.dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES | DM_DUPLEX | DM_COLLATE | DM_MEDIATYPE;
  dm.dmOrientation = DMORIENT_LANDSCAPE;
  dm.dmPaperSize = 9;
  dm.dmPaperLength = 2970;
  dm.dmPaperWidth = 2100;
  dm.dmCopies = 3;
  dm.dmDefaultSource = 7;
  dm.dmPrintQuality = 600;
  dm.dmColor = DMCOLOR_COLOR;
  dm.dmDuplex = DMDUP_VERTICAL;
  dm.dmYResolution = 300;
  dm.dmCollate = DMCOLLATE_TRUE;
  std::memcpy(dm.dmFormName, "A4", 3);
  dm.dmMediaType = DMMEDIA_GLOSSY;
  dm.dmPanningHeight = 0xA1B2C3D4;

  auto b = dm.to_bytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), "Office Laser");
  // dmSize is written as 156 whatever dmDriverExtra holds; the extra bytes are counted separately.
  EXPECT_EQ(u16_at(b, 36), 156);     // dmSize
  EXPECT_EQ(u16_at(b, 38), 0x1234);  // dmDriverExtra
  EXPECT_EQ(u32_at(b, 40), dm.dmFields);
  EXPECT_EQ(u16_at(b, 44), 2);     // orientation
  EXPECT_EQ(u16_at(b, 46), 9);     // paper size
  EXPECT_EQ(u16_at(b, 48), 2970);  // paper length
  EXPECT_EQ(u16_at(b, 50), 2100);  // paper width
  EXPECT_EQ(u16_at(b, 54), 3);     // copies
  EXPECT_EQ(u16_at(b, 56), 7);     // default source
  EXPECT_EQ(u16_at(b, 58), 600);   // print quality
  EXPECT_EQ(u16_at(b, 60), 2);     // colour
  EXPECT_EQ(u16_at(b, 62), 2);     // duplex
  EXPECT_EQ(u16_at(b, 64), 300);   // y resolution
  EXPECT_EQ(u16_at(b, 68), 1);     // collate
  EXPECT_EQ(b[70], 'A');           // form name
  EXPECT_EQ(u32_at(b, 132), DMMEDIA_GLOSSY);
  EXPECT_EQ(u32_at(b, 152), 0xA1B2C3D4u);

  DevMode back = DevMode::from_bytes(b);
  // memcmp compares every byte of the struct, so the fields left as blank() set them must survive
  // the round trip too.
  EXPECT_EQ(std::memcmp(&back, &dm, sizeof dm), 0);
}

TEST(DevMode, DeviceNameIsCutToItsField) {
  DevMode dm = DevMode::blank();
  dm.set_device_name(std::string(40, 'x'));
  // Forty characters come back as 31: the field keeps a byte for its terminating NUL.
  EXPECT_EQ(dm.device_name(), std::string(31, 'x'));
}

TEST(DevMode, StoredFormKeepsTwoHundredBytesAndItsExtra) {
  DevModeBlock block;
  block.pub.set_device_name("P");
  block.pub.dmDriverExtra = 60;
  block.extra.assign(60, 0xAB);
  auto stored = to_stored(block);
  // dmSize (156) bytes of the public part; the rest of the 200 stays zero.
  EXPECT_EQ(stored[0], 'P');
  EXPECT_EQ(stored[155], 0);
  EXPECT_EQ(stored[156], 0);
  // A stored block is recognised as present; a zeroed one, checked below, is not.
  EXPECT_TRUE(stored_devmode_present(stored));

  std::vector<uint8_t> extra(60, 0xAB);
  DevModeBlock again = from_stored(stored, extra);
  EXPECT_EQ(again.pub.dmDriverExtra, 60);
  EXPECT_EQ(again.extra, extra);
  // The bytes are the 156-byte public part followed by the 60 extra bytes: 216.
  EXPECT_EQ(again.to_bytes().size(), 156u + 60u);

  // Fewer extra bytes than the record says: only the public part is used.
  DevModeBlock short_extra = from_stored(stored, std::span(extra).first(10));
  // Only 10 of the 60 extra bytes that dmDriverExtra promises are supplied. The extra is dropped
  // and dmDriverExtra is reset to 0 rather than kept inconsistent.
  EXPECT_EQ(short_extra.pub.dmDriverExtra, 0);
  EXPECT_TRUE(short_extra.extra.empty());

  std::array<uint8_t, kStoredDevModeSize> none{};
  EXPECT_FALSE(stored_devmode_present(none));
}

TEST(DevMode, MergeCopiesOnlyMarkedFields) {
  DevMode src = DevMode::blank();
  src.dmFields = DM_ORIENTATION | DM_COPIES | DM_COLLATE;
  src.dmOrientation = DMORIENT_LANDSCAPE;
  src.dmCopies = 4;
  src.dmCollate = 0;
  src.dmPaperSize = 5;  // not marked
  DevMode dst = DevMode::blank();
  dst.dmFields = DM_PAPERSIZE;
  dst.dmPaperSize = 9;
  dst.dmCollate = 1;
  // Orientation, copies and collate are marked in src, so they are copied, and collate 0
  // overwrites dst's 1. Paper size 5 is unmarked, so dst keeps its 9, and dst's dmFields gains
  // src's bits.
  merge_devmode_fields(src, dst);
  EXPECT_EQ(dst.dmOrientation, DMORIENT_LANDSCAPE);
  EXPECT_EQ(dst.dmCopies, 4);
  EXPECT_EQ(dst.dmCollate, 0);
  EXPECT_EQ(dst.dmPaperSize, 9);
  EXPECT_EQ(dst.dmFields, DM_PAPERSIZE | DM_ORIENTATION | DM_COPIES | DM_COLLATE);
}

TEST(DevMode, DuplexBindingFollowsOrientation) {
  struct Case {
    int value;
    int16_t orientation;
    int16_t expected;
  } cases[] = {
      {4, DMORIENT_PORTRAIT, DMDUP_VERTICAL},  {4, DMORIENT_LANDSCAPE, DMDUP_HORIZONTAL},
      {5, DMORIENT_PORTRAIT, DMDUP_HORIZONTAL}, {5, DMORIENT_LANDSCAPE, DMDUP_VERTICAL},
      {1, DMORIENT_LANDSCAPE, DMDUP_SIMPLEX},   {3, DMORIENT_PORTRAIT, DMDUP_HORIZONTAL},
  };
  // For binding 4, portrait gives long-edge (vertical) and landscape swaps it to horizontal;
  // binding 5 is the reverse. Binding 1 is simplex in any orientation, and 3 gives horizontal even
  // in portrait.
  for (const auto& c : cases)
    EXPECT_EQ(duplex_for_binding(c.value, c.orientation), c.expected) << c.value << "/" << c.orientation;
}

TEST(DevNames, TextAndBlockForms) {
  DevNames n = DevNames::from_text("CUPS,Office Laser,socket://10.0.0.5:9100");
  EXPECT_EQ(n.driver, "CUPS");
  EXPECT_EQ(n.device, "Office Laser");
  EXPECT_EQ(n.port, "socket://10.0.0.5:9100");
  EXPECT_EQ(n.text(), "CUPS,Office Laser,socket://10.0.0.5:9100");

  auto block = n.to_block();
  // The block begins with four 16-bit offsets, 8 bytes in all, so the driver name starts right
  // after them at byte 8.
  EXPECT_EQ(block[0] | (block[1] << 8), 8);  // the driver name starts at byte 8
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[8])), "CUPS");
  DevNames back = DevNames::from_block(block);
  EXPECT_EQ(back.text(), n.text());

  // Only a device after the first comma.
  DevNames dev_only = DevNames::from_text(",Plain");
  EXPECT_EQ(dev_only.driver, "");
  EXPECT_EQ(dev_only.device, "Plain");
  EXPECT_EQ(dev_only.port, "");
  // With no comma there is no device field, so the whole text is not taken as the device.
  EXPECT_EQ(DevNames::from_text("NoComma").device, "");

  // Offsets outside the block or a name without its NUL read as empty.
  std::vector<uint8_t> bad = {200, 0, 8, 0, 0, 0, 0, 0, 'a', 'b'};
  // The driver offset, 200, lies past this 10-byte block, and the device offset, 8, points at "ab"
  // with no NUL before the end. Both names read as empty.
  DevNames b = DevNames::from_block(bad);
  EXPECT_EQ(b.driver, "");
  EXPECT_EQ(b.device, "");
}

}  // namespace
}  // namespace tessara::spool

// Small PCL XL streams for the tests that count raw pages.
#pragma once

#include <string>

namespace tessara::test {

// A PCL XL stream of `pages` pages in either binding.  Every page carries
// the BeginPage and EndPage bytes (0x43, 0x44) inside an attribute value,
// an array, and embedded data that also holds a universal exit: only the
// operators count, and an array or data length read in the wrong byte
// order would step past the pages that follow.
inline std::string pxl_stream(int pages, bool big_endian) {
  auto u16 = [&](unsigned v) {
    const std::string lo(1, char(v & 0xFF)), hi(1, char(v >> 8));
    return big_endian ? hi + lo : lo + hi;
  };
  auto u32 = [&](unsigned v) { return big_endian ? u16(v >> 16) + u16(v & 0xFFFF) : u16(v & 0xFFFF) + u16(v >> 16); };
  std::string s = std::string(big_endian ? "(" : ")") + " HP-PCL XL;2;0;Comment\n";
  s += "\xd1" + u16(600) + u16(600) + "\xf8\x89" + std::string("\xc0\x00\xf8\x86\x41", 5);  // BeginSession
  const std::string data = "CDCD\x1b%-12345XCD\x0c";
  for (int i = 0; i < pages; ++i) {
    s += std::string("\xc0\x43\xf8\x28", 4) + "\xc0\x44\xf8\x25" + "\x43";  // BeginPage
    s += "\xc1" + u16(0x4443) + "\xf8\x4c";                              // a point-like value
    s += "\xc8\xc1" + u16(3) + "CDC" + "\xf8\xab" + "\xa8";             // Text
    s += "\xb1\xfa" + u32(unsigned(data.size())) + data;                 // ReadImage and its data
    s += "\xb1\xfb" + std::string(1, char(4)) + "CDDC";
    s += "\x44";  // EndPage
  }
  return s + "\x42";  // EndSession
}

}  // namespace tessara::test

// A small PCL XL writer for tests: values with their attribute ids,
// operators and embedded data, little-endian as the stream header says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessara::test {

// Builds a PCL XL stream in `out` through chained calls. Each value call writes a type tag, the
// value's bytes least significant first, then the byte 0xF8 and the attribute id. Attributes are
// therefore written before the op() that takes them.
class pxl_writer {
 public:
  // The stream so far; a std::string keeps zero bytes, and callers read it directly.
  std::string out;

  // PJL that enters PCL XL, then the stream header.
  pxl_writer& job_start() {
    out += "\033%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE = PCLXL\r\n";
    out += ") HP-PCL XL;2;0;Comment\r\n";
    return *this;
  }
  pxl_writer& job_end() {
    // Ends the PJL job, then writes the same escape sequence once more after it.
    out += "\033%-12345X@PJL EOJ\r\n\033%-12345X";
    return *this;
  }

  pxl_writer& ubyte(uint8_t v, int id) { return tag(0xC0).raw(v).attr(id); }
  pxl_writer& uint16(uint16_t v, int id) { return tag(0xC1).le(v, 2).attr(id); }
  // The cast keeps the two's-complement bits, so -2 is written FE FF.
  pxl_writer& sint16(int16_t v, int id) { return tag(0xC3).le(uint16_t(v), 2).attr(id); }
  pxl_writer& sint32(int32_t v, int id) { return tag(0xC4).le(uint32_t(v), 4).attr(id); }
  pxl_writer& real(float v, int id) {
    uint32_t bits;
    static_assert(sizeof bits == sizeof v);
    // Copies the float's bits instead of converting the number: 1.0f gives 0x3F800000, written 00
    // 00 80 3F.
    __builtin_memcpy(&bits, &v, 4);
    return tag(0xC5).le(bits, 4).attr(id);
  }
  pxl_writer& uint16_xy(uint16_t x, uint16_t y, int id) { return tag(0xD1).le(x, 2).le(y, 2).attr(id); }
  pxl_writer& sint16_xy(int16_t x, int16_t y, int id) {
    return tag(0xD3).le(uint16_t(x), 2).le(uint16_t(y), 2).attr(id);
  }
  pxl_writer& uint16_box(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2, int id) {
    return tag(0xE1).le(x1, 2).le(y1, 2).le(x2, 2).le(y2, 2).attr(id);
  }
  pxl_writer& ubyte_array(const std::string& bytes, int id) {
    // Arrays carry their element count as a tagged uint16 before the elements, so a three-byte
    // string gives C8 C1 03 00 and then the bytes.
    tag(0xC8).tag(0xC1).le(uint16_t(bytes.size()), 2);
    out += bytes;
    return attr(id);
  }
  pxl_writer& uint16_array(const std::vector<uint16_t>& values, int id) {
    tag(0xC9).tag(0xC1).le(uint16_t(values.size()), 2);
    for (uint16_t v : values) le(v, 2);
    return attr(id);
  }
  pxl_writer& uint32_array(const std::vector<uint32_t>& values, int id) {
    tag(0xCA).tag(0xC1).le(uint16_t(values.size()), 2);
    for (uint32_t v : values) le(v, 4);
    return attr(id);
  }
  // The opcode alone; every attribute written since the previous op belongs to it.
  pxl_writer& op(uint8_t code) { return raw(code); }
  // A TrueType font's header download (BeginFontHeader, ReadFontHeader in
  // pieces, EndFontHeader): its global tables `gt` as the "GT" segment.
  pxl_writer& truetype_font_header(const std::string& name, const std::string& gt, uint16_t characters) {
    // Unlike the stream's values, the character count goes in high byte first: 300 gives 01 2C.
    std::string header("\x00\x00\x02\x4D\x01\x00", 6);  // TrueType
    header.push_back(char(characters >> 8));
    header.push_back(char(characters & 0xFF));
    header += "GT";
    // The GT segment's length in four bytes, high byte first: a 5-byte gt gives 00 00 00 05.
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(char((gt.size() >> shift) & 0xFF));
    header += gt;
    header += std::string("\xFF\xFF\x00\x00\x00\x00", 6);
    ubyte_array(name, 168).ubyte(0, 169).op(0x4F);
    // Pieces of at most 2000 bytes, each with its size as attribute 167 and its own data block:
    // 4500 bytes go as 2000, 2000 and 500.
    for (size_t at = 0; at < header.size(); at += 2000) {
      const std::string part = header.substr(at, 2000);
      uint16(uint16_t(part.size()), 167).op(0x50).data(part);
    }
    return op(0x51);
  }
  pxl_writer& data(const std::string& bytes) {
    // Short data gets a one-byte length after 0xFB; from 256 on, 0xFA and four bytes: 255 gives FB
    // FF, 256 gives FA 00 01 00 00.
    if (bytes.size() < 256)
      tag(0xFB).raw(uint8_t(bytes.size()));
    else
      tag(0xFA).le(uint32_t(bytes.size()), 4);
    out += bytes;
    return *this;
  }

  // Session at the given units per inch, one page begun.
  pxl_writer& session(uint16_t units = 600) {
    // The same units serve as both the x and the y resolution.
    ubyte(0, 134).uint16_xy(units, units, 137).ubyte(0, 143).op(0x41);        // BeginSession
    ubyte(0, 136).ubyte(1, 130).op(0x48);                                      // OpenDataSource
    return *this;
  }
  pxl_writer& begin_page() { return ubyte(0, 40).ubyte(2, 37).op(0x43); }  // portrait, A4
  pxl_writer& end_page() { return op(0x44); }
  // Closes the data source before ending the session, the reverse of the order in which session()
  // opens them.
  pxl_writer& end_session() { return op(0x49).op(0x42); }  // CloseDataSource, EndSession

  pxl_writer& raw(uint8_t b) {
    out.push_back(char(b));
    return *this;
  }
  // Writes the low n bytes, least significant first; the calls here pass 2 or 4.
  pxl_writer& le(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
    return *this;
  }

 private:
  pxl_writer& tag(uint8_t t) { return raw(t); }
  pxl_writer& attr(int id) { return raw(0xF8).raw(uint8_t(id)); }
};

}  // namespace tessara::test

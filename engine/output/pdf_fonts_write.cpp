// Font objects at the end of the document: standard fonts by name, system
// TrueType fonts with widths, descriptor and the embedded font file.
#include "engine/output/pdf_format.h"
#include "engine/output/pdf_out.h"

namespace tessara::output {

namespace {

// A name object's body: regular characters as they are, others as #xx.
std::string pdf_name(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c > 32 && c < 127 && std::string_view("()<>[]{}/%#").find(char(c)) == std::string_view::npos) {
      out.push_back(char(c));
    } else {
      out.push_back('#');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

void pdf_out::WriteFont(std::size_t index) {
  if (index >= fonts_.size()) return;
  const pdf_font& f = fonts_[index];
  if (f.truetype) {
    const pdf_system_face* sys = index < text_.faces.size() ? text_.faces[index].get() : nullptr;
    if (sys != nullptr) write_truetype_font(f, *sys);
    return;
  }
  BeginObject(f.object_number);
  std::string s;
  cat(s, "<< /Type /Font\r\n/Subtype /Type1\r\n/BaseFont /", pdf_name(f.name), "\r\n");
  // Symbol and ZapfDingbats keep their built-in encodings.
  if (f.encoding == font_encoding::win_ansi) s += "/Encoding /WinAnsiEncoding\r\n";
  s += ">>\r\nendobj\r\n";
  Write(s);
}

void pdf_out::write_truetype_font(const pdf_font& f, const pdf_system_face& sys) {
  const sfnt_face& face = sys.face;
  // A font that can't be embedded never had text written with it; its
  // characters went out as images.
  if (f.embedding_type == 2 || sys.source == nullptr) return;
  const std::vector<std::uint8_t> file = build_embedded_sfnt(*sys.source);
  if (file.empty()) return;

  std::string name = face.postscript_name.empty() ? f.name : face.postscript_name;
  std::erase(name, ' ');
  name = pdf_name(name);
  if (f.bold && f.italic) name += ",BoldItalic";
  else if (f.bold) name += ",Bold";
  else if (f.italic) name += ",Italic";
  const bool symbolic = f.encoding == font_encoding::symbol;

  const std::int32_t descriptor = AllocObject();
  const std::int32_t font_file = AllocObject();
  std::string s;
  BeginObject(f.object_number);
  cat(s, "<< /Type /Font\r\n/Subtype /TrueType\r\n/BaseFont /", name, "\r\n");
  // A symbolic font is read through its own (3,0) character map.
  if (!symbolic) s += "/Encoding /WinAnsiEncoding\r\n";
  cat(s, "/FontDescriptor ", descriptor, " 0 R\r\n/FirstChar 32\r\n/LastChar 255\r\n/Widths [");
  for (unsigned code = 32; code < 256; ++code) {
    std::uint16_t glyph;
    if (symbolic) {
      glyph = face.glyph_for(char32_t(0xF000 | code));
      if (glyph == 0) glyph = face.glyph_for(code);
    } else {
      glyph = face.glyph_for(cp1252_char(std::uint8_t(code)));
    }
    cat(s, face.scale(face.advance_of(glyph), 1000), ' ');
  }
  s += "]\r\n>>\r\nendobj\r\n";
  Write(s);

  s.clear();
  BeginObject(descriptor);
  const std::int32_t flags = (symbolic ? 4 : 32) + (f.italic ? 64 : 0) + (face.fixed_pitch ? 1 : 0);
  auto em = [&](std::int32_t v) { return face.scale(v, 1000); };
  cat(s, "<< /Type /FontDescriptor\r\n/StemV 170.735\r\n/FontName /", name, "\r\n/FontWeight ",
      face.weight, "\r\n/Flags ", flags, "\r\n/Descent ", em(face.hhea_descent), "\r\n/FontBBox [",
      em(face.x_min), ' ', em(face.y_min), ' ', em(face.x_max), ' ', em(face.y_max), "]\r\n/Ascent ",
      em(face.hhea_ascent), "\r\n/CapHeight ", face.cap_height < 0 ? -1 : em(face.cap_height),
      "\r\n/XHeight ", face.x_height < 0 ? -1 : em(face.x_height), "\r\n/ItalicAngle ",
      face.italic_angle, "\r\n/FontFile2 ", font_file, " 0 R\r\n>> endobj\r\n");
  Write(s);

  BeginObject(font_file, false);
  s = " <<\r\n/Length1 ";
  cat(s, file.size(), "\r\n");
  WriteStream(font_file, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()),
              compress_, s);
}

}  // namespace tessara::output

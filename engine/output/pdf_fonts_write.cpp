// Font objects at the end of the document: standard fonts by name, system
// TrueType fonts with widths, descriptor and the embedded font file.
#include <map>
#include <set>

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
    if (sys == nullptr) return;
    if (f.encoding == font_encoding::identity) write_cid_font(f, *sys);
    else write_truetype_font(f, *sys);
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
    const std::uint16_t glyph = symbolic ? face.char_glyph(char16_t(code))
                                         : face.glyph_for(cp1252_char(std::uint8_t(code)));
    cat(s, face.scale(face.advance_of(glyph), 1000), ' ');
  }
  s += "]\r\n>>\r\nendobj\r\n";
  Write(s);

  write_font_descriptor(descriptor, name, (symbolic ? 4 : 32) + (f.italic ? 64 : 0) + (face.fixed_pitch ? 1 : 0),
                        face, font_file);

  write_font_file(font_file, file);
}

void pdf_out::write_font_descriptor(std::int32_t object, const std::string& name, std::int32_t flags,
                                    const sfnt_face& face, std::int32_t font_file) {
  auto em = [&](std::int32_t v) { return face.scale(v, 1000); };
  std::string s;
  BeginObject(object);
  cat(s, "<< /Type /FontDescriptor\r\n/StemV 170.735\r\n/FontName /", name, "\r\n/FontWeight ",
      face.weight, "\r\n/Flags ", flags, "\r\n/Descent ", em(face.hhea_descent), "\r\n/FontBBox [",
      em(face.x_min), ' ', em(face.y_min), ' ', em(face.x_max), ' ', em(face.y_max), "]\r\n/Ascent ",
      em(face.hhea_ascent), "\r\n/CapHeight ", face.cap_height < 0 ? -1 : em(face.cap_height),
      "\r\n/XHeight ", face.x_height < 0 ? -1 : em(face.x_height), "\r\n/ItalicAngle ",
      face.italic_angle, "\r\n");
  if (font_file != 0) cat(s, "/FontFile2 ", font_file, " 0 R\r\n");
  s += ">> endobj\r\n";
  Write(s);
}

void pdf_out::write_font_file(std::int32_t object, const std::vector<std::uint8_t>& file) {
  BeginObject(object, false);
  std::string s = " <<\r\n/Length1 ";
  cat(s, file.size(), "\r\n");
  WriteStream(object, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), compress_, s);
}

// The Identity-H companion: a Type0 font over a CIDFontType2 whose glyph
// numbers are the CIDs, a subset of the face holding only the glyphs used,
// and a ToUnicode map so that the text reads back.
void pdf_out::write_cid_font(const pdf_font& f, const pdf_system_face& sys) {
  const sfnt_face& face = sys.face;
  if (f.embedding_type == 2 || sys.source == nullptr) return;
  std::set<std::uint16_t> glyphs;
  for (const auto& g : sys.cid_glyphs) glyphs.insert(g.first);
  const std::vector<std::uint8_t> file = build_subset_sfnt(*sys.source, glyphs);

  // A subset is named with a six-letter tag of its own.
  std::uint32_t hash = 2166136261u;
  for (std::uint16_t g : glyphs) hash = (hash ^ g) * 16777619u;
  for (char c : f.name) hash = (hash ^ std::uint8_t(c)) * 16777619u;
  std::string name;
  for (int i = 0; i < 6; ++i, hash /= 26) name.push_back(char('A' + hash % 26));
  name += '+';
  name += pdf_name(face.postscript_name.empty() ? f.name : face.postscript_name);

  const std::int32_t cid_font = AllocObject(), descriptor = AllocObject();
  const std::int32_t font_file = file.empty() ? 0 : AllocObject();
  const std::int32_t to_unicode = AllocObject();
  std::string s;
  BeginObject(f.object_number);
  cat(s, "<< /Type /Font\r\n/Subtype /Type0\r\n/BaseFont /", name, "\r\n/Encoding /Identity-H\r\n",
      "/DescendantFonts [", cid_font, " 0 R]\r\n/ToUnicode ", to_unicode, " 0 R\r\n>>\r\nendobj\r\n");
  Write(s);

  s.clear();
  BeginObject(cid_font);
  auto literal = [&](std::string_view text) {
    return "(" + EscapePdfString(EncryptForObject(text, cid_font)) + ")";
  };
  cat(s, "<< /Type /Font\r\n/Subtype /CIDFontType2\r\n/BaseFont /", name, "\r\n/CIDSystemInfo << /Registry ",
      literal("Adobe"), " /Ordering ", literal("Identity"), " /Supplement 0 >>\r\n/FontDescriptor ", descriptor,
      " 0 R\r\n/CIDToGIDMap /Identity\r\n/DW 1000\r\n/W [");
  for (std::uint16_t g : glyphs) cat(s, g, " [", face.scale(face.advance_of(g), 1000), "] ");
  s += "]\r\n>>\r\nendobj\r\n";
  Write(s);

  write_font_descriptor(descriptor, name, 4 + (f.italic ? 64 : 0) + (face.fixed_pitch ? 1 : 0), face, font_file);
  if (font_file != 0) write_font_file(font_file, file);

  // Glyphs drawn by number read back as the first character mapped to them.
  std::map<std::uint16_t, char32_t> chars(sys.cid_glyphs.begin(), sys.cid_glyphs.end());
  for (const auto& [ch, g] : face.cmap) {
    auto it = chars.find(g);
    if (it != chars.end() && it->second == 0) it->second = ch;
  }
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  std::vector<std::pair<std::uint16_t, char32_t>> mapped;
  for (const auto& [g, ch] : chars)
    if (ch != 0) mapped.emplace_back(g, ch);
  static constexpr char hex[] = "0123456789ABCDEF";
  auto hex4 = [&](std::string& out, std::uint32_t v) {
    for (int k = 12; k >= 0; k -= 4) out.push_back(hex[(v >> k) & 15]);
  };
  for (std::size_t i = 0; i < mapped.size(); i += 100) {
    const std::size_t n = std::min<std::size_t>(100, mapped.size() - i);
    cat(cmap, n, " beginbfchar\n");
    for (std::size_t k = i; k < i + n; ++k) {
      cmap += '<';
      hex4(cmap, mapped[k].first);
      cmap += "> <";
      const char32_t ch = mapped[k].second;
      if (ch > 0xFFFF) {
        hex4(cmap, 0xD800 + ((ch - 0x10000) >> 10));
        hex4(cmap, 0xDC00 + ((ch - 0x10000) & 0x3FF));
      } else {
        hex4(cmap, ch);
      }
      cmap += ">\n";
    }
    cmap += "endbfchar\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  BeginObject(to_unicode, false);
  WriteStream(to_unicode, cmap, compress_, " << ");
}

}  // namespace tessara::output

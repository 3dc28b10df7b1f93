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

// A subset is named with a six-letter tag of its own before the face's name.
std::string subset_name(const std::set<std::uint16_t>& glyphs, const std::string& name) {
  std::uint32_t hash = 2166136261u;
  for (std::uint16_t g : glyphs) hash = (hash ^ g) * 16777619u;
  for (char c : name) hash = (hash ^ std::uint8_t(c)) * 16777619u;
  std::string tag;
  for (int i = 0; i < 6; ++i, hash /= 26) tag.push_back(char('A' + hash % 26));
  return tag + '+' + name;
}

// A ToUnicode map body: one- or two-byte codes to characters.
std::string to_unicode_cmap(const std::vector<std::pair<std::uint16_t, char32_t>>& mapped, int code_bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto put_hex = [&](std::string& out, std::uint32_t v, int digits) {
    for (int k = 4 * (digits - 1); k >= 0; k -= 4) out.push_back(hex[(v >> k) & 15]);
  };
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n";
  cmap += code_bytes == 1 ? "1 begincodespacerange\n<00> <FF>\nendcodespacerange\n"
                          : "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  for (std::size_t i = 0; i < mapped.size(); i += 100) {
    const std::size_t n = std::min<std::size_t>(100, mapped.size() - i);
    cat(cmap, n, " beginbfchar\n");
    for (std::size_t k = i; k < i + n; ++k) {
      cmap += '<';
      put_hex(cmap, mapped[k].first, 2 * code_bytes);
      cmap += "> <";
      const char32_t ch = mapped[k].second;
      if (ch > 0xFFFF) {
        put_hex(cmap, 0xD800 + ((ch - 0x10000) >> 10), 4);
        put_hex(cmap, 0xDC00 + ((ch - 0x10000) & 0x3FF), 4);
      } else {
        put_hex(cmap, ch, 4);
      }
      cmap += ">\n";
    }
    cmap += "endbfchar\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return cmap;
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
  if (f.encoding == font_encoding::hidden_text) return write_hidden_text_font(f);
  BeginObject(f.object_number);
  std::string s;
  cat(s, "<< /Type /Font\r\n/Subtype /Type1\r\n/BaseFont /", pdf_name(f.name), "\r\n");
  // Symbol and ZapfDingbats keep their built-in encodings.
  if (f.encoding == font_encoding::win_ansi) s += "/Encoding /WinAnsiEncoding\r\n";
  s += ">>\r\nendobj\r\n";
  Write(s);
}

// The font of invisible text: a standard font (nothing of it is drawn)
// whose codes are half an em wide and read back through its ToUnicode map.
void pdf_out::write_hidden_text_font(const pdf_font& f) {
  const std::int32_t to_unicode = AllocObject();
  std::string s;
  BeginObject(f.object_number);
  cat(s, "<< /Type /Font\r\n/Subtype /Type1\r\n/BaseFont /", pdf_name(f.name),
      "\r\n/FirstChar 0\r\n/LastChar 255\r\n/Widths [");
  for (int code = 0; code < 256; ++code) cat(s, code % 16 == 0 ? "\r\n" : " ", f.average_width);
  cat(s, "]\r\n/ToUnicode ", to_unicode, " 0 R\r\n>>\r\nendobj\r\n");
  Write(s);
  std::vector<std::pair<std::uint16_t, char32_t>> mapped;
  for (unsigned code = 0; code < 256; ++code)
    if (hidden_codes_.test(code)) mapped.emplace_back(std::uint16_t(code), char32_t(0x2500 + code));
  BeginObject(to_unicode, false);
  WriteStream(to_unicode, to_unicode_cmap(mapped, 1), compress_, " << ", k_deflate_small);
}

// The system font as a simple font over WinAnsiEncoding (or its own symbol
// map), embedding only the glyphs of the codes written with it.
void pdf_out::write_truetype_font(const pdf_font& f, const pdf_system_face& sys) {
  const sfnt_face& face = sys.face();
  // A font that can't be embedded never had text written with it; its
  // characters went out as images.
  if (f.embedding_type == 2 || sys.source == nullptr) return;
  const bool symbolic = f.encoding == font_encoding::symbol;
  auto glyph_of = [&](unsigned code) {
    return symbolic ? face.char_glyph(char16_t(code)) : face.glyph_for(cp1252_char(std::uint8_t(code)));
  };
  std::set<std::uint16_t> glyphs;
  std::vector<std::pair<char32_t, std::uint16_t>> char_map;
  std::vector<std::pair<std::uint16_t, char32_t>> unicode;
  for (unsigned code = 0; code < 256; ++code) {
    if (!sys.simple_codes.test(code)) continue;
    const std::uint16_t glyph = glyph_of(code);
    glyphs.insert(glyph);
    if (symbolic) {
      char_map.emplace_back(char32_t(0xF000 | code), glyph);
    } else {
      char_map.emplace_back(cp1252_char(std::uint8_t(code)), glyph);
      unicode.emplace_back(std::uint16_t(code), cp1252_char(std::uint8_t(code)));
    }
  }
  const sfnt_subset subset = build_subset_sfnt(*sys.source, glyphs, char_map, symbolic);
  if (subset.file.empty()) return;

  std::string base = face.postscript_name.empty() ? f.name : face.postscript_name;
  std::erase(base, ' ');
  if (f.bold && f.italic) base += ",BoldItalic";
  else if (f.bold) base += ",Bold";
  else if (f.italic) base += ",Italic";
  const std::string name = pdf_name(subset_name(glyphs, base));

  const std::int32_t descriptor = AllocObject();
  const std::int32_t font_file = AllocObject();
  const std::int32_t to_unicode = unicode.empty() ? 0 : AllocObject();
  std::string s;
  BeginObject(f.object_number);
  cat(s, "<< /Type /Font\r\n/Subtype /TrueType\r\n/BaseFont /", name, "\r\n");
  // A symbolic font is read through its own (3,0) character map.
  if (!symbolic) s += "/Encoding /WinAnsiEncoding\r\n";
  if (to_unicode != 0) cat(s, "/ToUnicode ", to_unicode, " 0 R\r\n");
  cat(s, "/FontDescriptor ", descriptor, " 0 R\r\n/FirstChar 32\r\n/LastChar 255\r\n/Widths [");
  for (unsigned code = 32; code < 256; ++code) cat(s, face.scale(face.advance_of(glyph_of(code)), 1000), ' ');
  s += "]\r\n>>\r\nendobj\r\n";
  Write(s);

  write_font_descriptor(descriptor, name, (symbolic ? 4 : 32) + (f.italic ? 64 : 0) + (face.fixed_pitch ? 1 : 0),
                        face, font_file);
  write_font_file(font_file, subset.file);
  if (to_unicode != 0) {
    BeginObject(to_unicode, false);
    WriteStream(to_unicode, to_unicode_cmap(unicode, 1), compress_, " << ", k_deflate_small);
  }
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
  WriteStream(object, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), compress_, s,
              k_deflate_small);
}

// The Identity-H companion: a Type0 font over a CIDFontType2 whose CIDs are
// the face's glyph numbers, mapped onto a subset of the glyphs used, and a
// ToUnicode map so that the text reads back.
void pdf_out::write_cid_font(const pdf_font& f, const pdf_system_face& sys) {
  const sfnt_face& face = sys.face();
  if (f.embedding_type == 2 || sys.source == nullptr) return;
  std::set<std::uint16_t> glyphs;
  std::vector<std::pair<char32_t, std::uint16_t>> char_map;
  for (const auto& [g, ch] : sys.cid_glyphs) {
    glyphs.insert(g);
    if (ch != 0) char_map.emplace_back(ch, g);
  }
  const sfnt_subset subset = build_subset_sfnt(*sys.source, glyphs, char_map, false);
  const std::string name = pdf_name(subset_name(glyphs, face.postscript_name.empty() ? f.name : face.postscript_name));

  const std::int32_t cid_font = AllocObject(), descriptor = AllocObject();
  const std::int32_t font_file = subset.file.empty() ? 0 : AllocObject();
  const std::int32_t cid_to_gid = subset.file.empty() ? 0 : AllocObject();
  const std::int32_t to_unicode = AllocObject();
  std::string s;
  BeginObject(f.object_number);
  cat(s, "<< /Type /Font\r\n/Subtype /Type0\r\n/BaseFont /", name, "\r\n/Encoding /Identity-H\r\n",
      "/DescendantFonts [", cid_font, " 0 R]\r\n/ToUnicode ", to_unicode, " 0 R\r\n>>\r\nendobj\r\n");
  Write(s);

  s.clear();
  BeginObject(cid_font);
  auto literal = [&](std::string_view text) {
    return "(" + EscapePdfString(text) + ")";
  };
  cat(s, "<< /Type /Font\r\n/Subtype /CIDFontType2\r\n/BaseFont /", name, "\r\n/CIDSystemInfo << /Registry ",
      literal("Adobe"), " /Ordering ", literal("Identity"), " /Supplement 0 >>\r\n/FontDescriptor ", descriptor, " 0 R\r\n");
  if (cid_to_gid != 0) cat(s, "/CIDToGIDMap ", cid_to_gid, " 0 R\r\n");
  else s += "/CIDToGIDMap /Identity\r\n";
  s += "/DW 1000\r\n/W [";
  for (std::uint16_t g : glyphs) cat(s, g, " [", face.scale(face.advance_of(g), 1000), "] ");
  s += "]\r\n>>\r\nendobj\r\n";
  Write(s);

  write_font_descriptor(descriptor, name, 4 + (f.italic ? 64 : 0) + (face.fixed_pitch ? 1 : 0), face, font_file);
  if (font_file != 0) {
    write_font_file(font_file, subset.file);
    // Each CID (the face's glyph number) to its glyph in the subset.
    std::string map(2 * (std::size_t(glyphs.empty() ? 0 : *glyphs.rbegin()) + 1), '\0');
    for (std::uint16_t g : glyphs) {
      const std::uint16_t n = subset.new_glyph(g);
      map[2 * std::size_t(g)] = char(n >> 8);
      map[2 * std::size_t(g) + 1] = char(n & 0xFF);
    }
    BeginObject(cid_to_gid, false);
    WriteStream(cid_to_gid, map, compress_, " << ", k_deflate_small);
  }

  // Glyphs drawn by number read back as the first character mapped to them.
  std::map<std::uint16_t, char32_t> chars(sys.cid_glyphs.begin(), sys.cid_glyphs.end());
  face.for_each_char([&](char32_t ch, std::uint16_t g) {
    auto it = chars.find(g);
    if (it != chars.end() && it->second == 0) it->second = ch;
  });
  std::vector<std::pair<std::uint16_t, char32_t>> mapped;
  for (const auto& [g, ch] : chars)
    if (ch != 0) mapped.emplace_back(g, ch);
  BeginObject(to_unicode, false);
  WriteStream(to_unicode, to_unicode_cmap(mapped, 2), compress_, " << ", k_deflate_small);
}

}  // namespace tessara::output

// A font provider over FreeType for the writer's font tests, standing in for
// the device layer: a few Windows face names mapped to the fonts the test
// machines install (Liberation, DejaVu, WenQuanYi), glyphs rendered one bit
// deep, and characters the face lacks rendered from the CJK face.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <map>
#include <memory>
#include <string>

#include "engine/output/pdf_font_source.h"
#include "engine/output/pdf_fonts_std.h"

namespace tessara::test::pdf {

using output::pdf_font_provider;
using output::pdf_font_source;
using output::pdf_glyph_mask;

struct ft_library {
  FT_Library lib = nullptr;
  // One FreeType library is owned per object, and copying is deleted so that it is freed only
  // once.
  ft_library() { FT_Init_FreeType(&lib); }
  ~ft_library() { FT_Done_FreeType(lib); }
  ft_library(const ft_library&) = delete;
  ft_library& operator=(const ft_library&) = delete;
};

// This creates the library on first use, as a function-local static, and every face in the tests
// shares it.
inline FT_Library ft() {
  static ft_library l;
  return l.lib;
}

struct ft_face_deleter {
  void operator()(FT_Face f) const { FT_Done_Face(f); }
};
using ft_face_ptr = std::unique_ptr<std::remove_pointer_t<FT_Face>, ft_face_deleter>;

// This opens face index 0, the first face of a collection, and gives null when FreeType cannot
// open the file.
inline ft_face_ptr open_face(const std::string& file) {
  FT_Face f = nullptr;
  if (FT_New_Face(ft(), file.c_str(), 0, &f) != 0) return nullptr;
  return ft_face_ptr(f);
}

inline const char* k_cjk_file = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

class ft_font_source : public pdf_font_source {
 public:
  // The face is opened here. ok() reports whether that worked, and the other members assume it
  // did.
  ft_font_source(std::string family, const std::string& file) : family_(std::move(family)), face_(open_face(file)) {}
  bool ok() const { return face_ != nullptr; }

  std::string face_name() const override { return family_; }

  std::vector<std::uint8_t> table(std::uint32_t tag) const override {
    FT_ULong len = 0;
    // The first call, with a null buffer, only asks for the length. A missing or empty table gives
    // an empty vector.
    if (FT_Load_Sfnt_Table(face_.get(), tag, 0, nullptr, &len) != 0 || len == 0) return {};
    std::vector<std::uint8_t> out(len);
    if (FT_Load_Sfnt_Table(face_.get(), tag, 0, out.data(), &len) != 0) return {};
    return out;
  }

  bool render_glyph(char32_t ch, bool is_glyph_index, std::int32_t em_height, std::int32_t em_width,
                    pdf_glyph_mask& out) const override {
    FT_Face face = face_.get();
    // Only characters fall back; glyph indices always address this face.
    if (!is_glyph_index && FT_Get_Char_Index(face, ch) == 0) {
      // Like the device layer, draw what this face lacks from a face that has it.
      if (!fallback_) fallback_ = open_face(k_cjk_file);
      if (fallback_ && FT_Get_Char_Index(fallback_.get(), ch) != 0) face = fallback_.get();
    }
    // A width of 0 or less means square pixels: the em height is used for both.
    if (FT_Set_Pixel_Sizes(face, FT_UInt(em_width > 0 ? em_width : em_height), FT_UInt(em_height)) != 0)
      return false;
    // The glyph is looked up in whichever face was chosen above.
    const FT_UInt glyph = is_glyph_index ? FT_UInt(ch) : FT_Get_Char_Index(face, ch);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) return false;
    const FT_Bitmap& b = face->glyph->bitmap;
    out.width = std::int32_t(b.width);
    out.height = std::int32_t(b.rows);
    out.left = face->glyph->bitmap_left;
    out.top = face->glyph->bitmap_top;
    // The advance is in 26.6 fixed point. Adding 32 before the shift rounds it: 1000/64 = 15.6
    // becomes (1000 + 32) >> 6 = 16.
    out.advance = std::int32_t((face->glyph->advance.x + 32) >> 6);
    // One bit per pixel, rounded up to whole bytes: a width of 10 gives 2 bytes per row.
    const std::size_t row = (b.width + 7) / 8;
    out.bits.assign(row * b.rows, 0);
    for (unsigned r = 0; r < b.rows; ++r)
      for (std::size_t k = 0; k < row; ++k) out.bits[r * row + k] = b.buffer[std::ptrdiff_t(r) * b.pitch + std::ptrdiff_t(k)];
    return true;
  }

 private:
  std::string family_;
  ft_face_ptr face_;
  mutable ft_face_ptr fallback_;
};

// Reports a given fsType in its OS/2 table.
class restricted_source : public ft_font_source {
 public:
  using ft_font_source::ft_font_source;
  // Bytes 8-9 of the OS/2 table hold fsType, big-endian. This sets 0x0002, which forbids
  // embedding.
  std::vector<std::uint8_t> table(std::uint32_t tag) const override {
    auto t = ft_font_source::table(tag);
    if (tag == output::sfnt_tag("OS/2") && t.size() > 9) {
      t[8] = 0;
      t[9] = 2;
    }
    return t;
  }
};

class ft_font_provider : public pdf_font_provider {
 public:
  // Faces are matched without case through a fixed table. Bold and italic choose the file, and
  // charset is ignored.
  std::unique_ptr<pdf_font_source> open(const std::string& face, bool bold, bool italic,
                                        std::uint8_t) override {
    // Every call is counted, including calls whose file fails to open.
    ++opened;
    static const std::map<std::string, std::pair<std::string, std::string>> k_faces = {
        {"arial", {"Liberation Sans", "liberation2/LiberationSans"}},
        {"helvetica", {"Liberation Sans", "liberation2/LiberationSans"}},
        {"liberation sans", {"Liberation Sans", "liberation2/LiberationSans"}},
        {"times new roman", {"Liberation Serif", "liberation2/LiberationSerif"}},
        {"times", {"Liberation Serif", "liberation2/LiberationSerif"}},
        {"liberation serif", {"Liberation Serif", "liberation2/LiberationSerif"}},
        {"courier new", {"Liberation Mono", "liberation2/LiberationMono"}},
        {"courier", {"Liberation Mono", "liberation2/LiberationMono"}},
        {"liberation mono", {"Liberation Mono", "liberation2/LiberationMono"}},
        {"dejavu sans", {"DejaVu Sans", "dejavu/DejaVuSans"}},
        {"dejavu math tex gyre", {"DejaVu Math TeX Gyre", "dejavu/DejaVuMathTeXGyre"}},
        {"restricted sans", {"Restricted Sans", "liberation2/LiberationSans"}},
        {"wenquanyi micro hei", {"WenQuanYi Micro Hei", ""}},
    };
    std::string key;
    for (char c : face) key.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    auto it = k_faces.find(key);
    // Unknown faces get a substitute, as a font mapper would.
    const auto& [family, stem] = it != k_faces.end() ? it->second : k_faces.at("dejavu sans");
    std::string file = "/usr/share/fonts/truetype/" + stem;
    // An empty stem means the CJK collection file.
    if (stem.empty()) {
      file = k_cjk_file;
    } else if (stem.find("Liberation") != std::string::npos) {
      // Liberation files take Regular, Bold, Italic or BoldItalic. For example, bold Arial opens
      // liberation2/LiberationSans-Bold.ttf.
      file += bold && italic ? "-BoldItalic" : bold ? "-Bold" : italic ? "-Italic" : "-Regular";
    } else {
      // DejaVu's regular file has no suffix, and its slanted files are Oblique.
      file += bold && italic ? "-BoldOblique" : bold ? "-Bold" : italic ? "-Oblique" : "";
    }
    if (!stem.empty()) file += ".ttf";
    std::unique_ptr<ft_font_source> src;
    if (family == "Restricted Sans") src = std::make_unique<restricted_source>(family, file);
    else src = std::make_unique<ft_font_source>(family, file);
    // A file that does not open gives null, as a missing face would.
    if (!src->ok()) return nullptr;
    return src;
  }
  int opened = 0;
};

}  // namespace tessara::test::pdf

/*
 * Adapts the device layer's fonts to the writer's pdf_font_source interface.
 * gdi_font_provider::open realizes a face at a fixed size and wraps it in a gdi_font_source, which
 * hands table bytes and an identity to the sfnt parser and renders glyph bitmaps on demand. Each
 * bitmap is drawn from a font re-created at the asked em size, taken from a small per-source
 * cache. A character the face has no glyph for is drawn from the family the device layer finds for
 * it.
 */
#include "engine/output/pdf_fonts_gdi.h"

#include <cmath>

#include "platform/gdi/font.h"
#include "platform/gdi/font_registry.h"

namespace tessara::output {

namespace {

// Windows' "TrueType only" output precision: outline fonts are what the
// writer can embed.
constexpr std::uint8_t k_tt_only_precision = 7;

// Holds the request that opened it, so fonts at other sizes, or of a fallback family, can be made
// with the same weight, slant and charset.
class gdi_font_source : public pdf_font_source {
 public:
  gdi_font_source(gdi::LogFont request, gdi::FontPtr font, int dpi)
      : request_(std::move(request)), font_(std::move(font)), dpi_(dpi) {}

  std::string face_name() const override { return font_->face_name(); }

  std::vector<std::uint8_t> table(std::uint32_t tag) const override {
    return font_->font_data(tag).value_or(std::vector<std::uint8_t>{});
  }
  std::span<const std::uint8_t> table_view(std::uint32_t tag) const override { return font_->font_table_view(tag); }
  // Path plus face index, so two faces of one collection file differ, while bold and italic
  // requests that land on the same face file share one parse.
  std::string identity() const override {
    // Synthetic bold and slant change outlines drawn, not the tables read.
    return font_->file_path() + '#' + std::to_string(font_->face_index());
  }

  // Fills out with a 1-bit mask packed into bytes, each row padded to a whole byte, plus the
  // offsets and advance. Returns false for a non-positive em, a font that can't be made, or a
  // glyph that can't be rendered.
  bool render_glyph(char32_t ch, bool is_glyph_index, std::int32_t em_height, std::int32_t em_width,
                    pdf_glyph_mask& out) const override {
    if (em_height <= 0) return false;
    gdi::FontPtr font = sized(request_, em_height, em_width);
    if (font == nullptr) return false;
    // A character with no glyph gives index 0.
    std::uint32_t glyph = is_glyph_index ? std::uint32_t(ch) : font->glyph_index(ch);
    // Only character requests fall back; a glyph number belongs to this face alone. If no family
    // has the character, glyph 0 of the asked face is rendered.
    if (glyph == 0 && !is_glyph_index) {
      // What the face lacks comes from a family that has it, as on screen.
      if (auto family = gdi::find_family_for_char(ch, gdi::PitchOrder::proportional_first)) {
        gdi::LogFont other = request_;
        other.face_name = *family;
        if (gdi::FontPtr f = sized(other, em_height, em_width)) {
          if (std::uint32_t g = f->glyph_index(ch)) {
            font = std::move(f);
            glyph = g;
          }
        }
      }
    }
    // From here on, font may be the fallback one, so the image and advance both come from the face
    // that drew the glyph.
    auto image = font->render_glyph(glyph);
    if (image == nullptr) return false;
    out.width = image->width;
    out.height = image->height;
    out.left = image->left;
    // The image's top is negated, so the mask's top comes out with the opposite sign.
    out.top = -image->top;
    out.advance = is_glyph_index ? font->glyph_advance(glyph) : font->char_advance(ch);
    // Bytes per packed row; a width of 13 gives (13 + 7) / 8 = 2. Negative sizes are clamped to an
    // empty mask.
    const std::size_t row = (std::size_t(std::max(image->width, 0)) + 7) / 8;
    out.bits.assign(row * std::size_t(std::max(image->height, 0)), 0);
    // Copies at most min(row, pitch) bytes of each source row, dropping the image's padding beyond
    // the packed width.
    for (std::int32_t r = 0; r < image->height; ++r)
      for (std::size_t k = 0; k < row && k < std::size_t(image->pitch); ++k)
        out.bits[std::size_t(r) * row + k] = image->bits[std::size_t(r) * std::size_t(image->pitch) + k];
    return true;
  }

 private:
  // The font at an em height, stretched to an em width (0: natural).
  gdi::FontPtr sized(gdi::LogFont r, std::int32_t em_height, std::int32_t em_width) const {
    // Runs of missing characters ask for the same size again and again.
    for (const auto& c : cache_)
      if (c.face == r.face_name && c.em_height == em_height && c.em_width == em_width) return c.font;
    // The key is the face name and the two sizes only; the other request fields never change
    // within one source. A failed creation is cached as null too.
    gdi::FontPtr font = make_sized(r, em_height, em_width);
    // Holds at most 8 fonts, dropping the oldest first.
    if (cache_.size() >= 8) cache_.erase(cache_.begin());
    cache_.push_back({r.face_name, em_height, em_width, font});
    return font;
  }

  gdi::FontPtr make_sized(gdi::LogFont r, std::int32_t em_height, std::int32_t em_width) const {
    // A negative height asks for the em height rather than the cell height.
    r.height = -em_height;
    r.width = 0;
    gdi::FontPtr font = gdi::Font::create(r, dpi_, dpi_);
    // With no stretch asked, or a width equal to the height, the natural font is kept.
    if (font == nullptr || em_width <= 0 || em_width == em_height) return font;
    // The device layer takes a width as the average character width.
    const double ave = font->text_metric().ave_char_width;
    // The stretch is scaled onto the natural average width: an average of 500 with em width 1200
    // over em height 1000 asks for 600.
    r.width = std::int32_t(std::lround(ave * em_width / em_height));
    if (r.width <= 0) return font;
    return gdi::Font::create(r, dpi_, dpi_);
  }

  struct cached {
    std::string face;
    std::int32_t em_height, em_width;
    gdi::FontPtr font;
  };
  gdi::LogFont request_;
  gdi::FontPtr font_;
  int dpi_;
  mutable std::vector<cached> cache_;
};

}  // namespace

// Returns null when the device layer can't create the font.
std::unique_ptr<pdf_font_source> gdi_font_provider::open(const std::string& face, bool bold, bool italic,
                                                          std::uint8_t charset) {
  gdi::LogFont r;
  r.face_name = face;
  // Opened at a negative height of 1000, the same form make_sized uses for an em height.
  r.height = -1000;
  r.weight = bold ? gdi::font_weight::bold : gdi::font_weight::normal;
  r.italic = italic ? 1 : 0;
  r.char_set = charset;
  r.out_precision = k_tt_only_precision;
  r.pitch_and_family = 3;
  gdi::FontPtr font = gdi::Font::create(r, dpi_, dpi_);
  if (font == nullptr) return nullptr;
  return std::make_unique<gdi_font_source>(std::move(r), std::move(font), dpi_);
}

// Fixed-pitch families are tried first when fixed is true. Returns "" when no family has the
// character.
std::string gdi_font_provider::family_for_char(char32_t ch, bool fixed) {
  return gdi::find_family_for_char(ch, fixed ? gdi::PitchOrder::fixed_first : gdi::PitchOrder::proportional_first)
      .value_or(std::string());
}

std::string gdi_font_provider::stand_in(const std::string& face) {
  return gdi::face_stand_in(face).value_or(std::string());
}

}  // namespace tessara::output

// The device layer's fonts as the PDF writer's font source: faces matched
// and read by platform/gdi, glyphs rendered there (from a fallback family
// when the face lacks the character).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/output/pdf_font_source.h"

namespace tessara::output {

class gdi_font_provider : public pdf_font_provider {
 public:
  // Fonts are realized at this resolution (the writer's device units).
  explicit gdi_font_provider(int dpi = 600) : dpi_(dpi) {}
  std::unique_ptr<pdf_font_source> open(const std::string& face, bool bold, bool italic,
                                        std::uint8_t charset) override;
  std::string family_for_char(char32_t ch, bool fixed) override;
  std::string stand_in(const std::string& face) override;

 private:
  int dpi_;
};

}  // namespace tessara::output

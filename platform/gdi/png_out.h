// Pages and bitmaps as PNG files, for previews and for people to look at
// what a test drew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/gdi/objects.h"

namespace tessara::gdi {

// PNG bytes of a bitmap: 1-bit greyscale for a black/white bitmap, 8-bit
// greyscale for a grey one, palette for other indexed bitmaps, RGB for 24
// bits.  `dpi` > 0 records the resolution.  Empty on failure.
std::vector<std::uint8_t> png_from_bitmap(const Bitmap& bm, std::int32_t dpi = 0);
bool write_png(const Bitmap& bm, const std::filesystem::path& path, std::int32_t dpi = 0);

}  // namespace tessara::gdi

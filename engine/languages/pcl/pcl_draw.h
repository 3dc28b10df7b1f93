// Drawings the PCL5 converter queues on the job: rectangles filled with
// the current pattern, and bitmaps drawn through it (BltWithPattern),
// under the transparency modes and the logical operation.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/languages/pcl/pcl_parser.h"
#include "engine/job/drawing.h"

namespace tessara::pcl {

// What a fill paints with, taken from the PCL state when the drawing is
// queued (the state moves on before it plays).
struct pcl_paint {
  std::int32_t kind = 0;      // 0 solid colour, 1 white, 2 shading, 3 cross-hatch, 4 user pattern
  std::uint32_t color = 0;    // 0xRRGGBB of the pattern's coloured pixels
  // The tile, rows of (tile_width + 7) / 8 bytes, 1 = coloured; empty for
  // the solid kinds.  Its pixels are tile_dpi to the inch.
  std::int32_t tile_width = 0, tile_height = 0, tile_dpi_x = 300, tile_dpi_y = 300;
  std::vector<std::uint8_t> tile;
  // Where the tile starts, from the cursor of the drawing, in inches, and
  // the quarter turns (counter-clockwise, 0 to 3) it is laid down with: a
  // pattern turns with the print direction unless it was fixed.
  double origin_dx = 0, origin_dy = 0;
  std::int32_t tile_turns = 0;
  bool source_transparent = true, pattern_transparent = true;
  std::uint8_t rop = 252;
  bool nothing = false;  // a 0% shading or a pattern that is not there
};

// The shading tile of a percentage (1 to 99: seven levels) and the six
// cross-hatch tiles, 16 x 16 at 300 dpi, rows of 2 bytes; empty outside
// their ranges.
std::vector<std::uint8_t> ShadeBitmap(std::int32_t percent);
std::vector<std::uint8_t> HatchBitmap(std::int32_t n);

// The paint of the fill kind (0 to 4; 5 the current pattern type) in the
// state of the parser.
pcl_paint PaintOf(const pcl_parser& parser, std::int32_t fill_kind);

// What one pixel becomes from its pattern colour t and source colour s
// (0xRRGGBB; a fill's source is black): the page kept, or a colour.  An
// operation that needs the page beneath has over_paper set and the colour
// it gives over blank paper; drawings work it out over the page itself
// when the job can read what the page holds.
struct pixel_outcome {
  bool keep = false;
  std::uint32_t color = 0;
  bool over_paper = false;
};
pixel_outcome PixelOutcome(const pcl_paint& paint, std::uint32_t t, std::uint32_t s);

// A box given from the cursor along the text line (x, right in print
// direction 0) and across it (y, down), in inches, as it lies on the page
// once the print direction (0, 90, 180, 270) turns it counter-clockwise
// about the cursor.
struct turned_box {
  double x = 0, y = 0, width = 0, height = 0;
};
turned_box TurnBox(double x, double y, double width, double height, std::int32_t direction);

// Marks the page being drawn as turned a half turn: the reverse
// orientations print the page as 0 and 1 lay it out, upside down.
job::draw_action TurnPageHalf();

// A rectangle from the cursor, right and down in print direction 0, in
// inches; the print direction (0, 90, 180, 270) turns it.
job::draw_action FillRectangle(double width, double height, pcl_paint paint, std::int32_t direction = 0);

// A source bitmap drawn into the device rectangle (x, y, w, h) through the
// paint: a 1-bit source's 1 bits take the paint (its 0 bits are white), a
// colour source (24-bit rows, 0xRR 0xGG 0xBB, or 4- or 8-bit indexes into
// its palette, the first of a byte in its high half) is the colour itself.  With
// source transparency the white source pixels leave the page as it was.
struct pcl_source {
  std::int32_t width = 0, height = 0, bits = 1;  // 1, 4 or 8 (indexes into `palette`) or 24
  std::vector<std::uint8_t> rows;                // top-down, (width * bits + 7) / 8 bytes a row
  std::vector<std::uint32_t> palette = {};       // 0xRRGGBB by index; black past its end
};
bool BltWithPattern(job::zt_job& job, const job::draw_place& at, const pcl_paint& paint, const pcl_source& source,
                    std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

}  // namespace tessara::pcl

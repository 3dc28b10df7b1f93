// Drawings the PCL5 converter queues on the job: area fills of rectangles
// with the current pattern, colour and raster operation.
#pragma once

#include <cstdint>

#include "engine/job/drawing.h"

namespace tessara::pcl {

// A rectangle from the cursor, right and down, in inches, filled with one
// RGB colour (0xRRGGBB).
job::draw_action SolidRectangle(double width, double height, std::uint32_t rgb);

}  // namespace tessara::pcl

// Scaling a page into black and white pixels of another size, as fax pages
// are made from pages of any resolution and depth.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/gdi/objects.h"

namespace tessara::job {

// The page at `width` x `height` black-and-white pixels (1 bit, black and
// white palette).  Each pixel takes the share of its area the page inks
// (the darkness of a grey or colour page), carried on to its neighbours by
// error diffusion, so halftones, dithers and photographs keep their tone;
// a thin rule (a row or column of ink between lighter ones, thinner than
// the pixel it crosses) inks the pixel holding its middle, so no line is
// lost however small it becomes.  Null when the bitmap cannot be made.
std::shared_ptr<gdi::Bitmap> ScaleToBilevel(const gdi::Bitmap& page, std::int32_t width, std::int32_t height);

}  // namespace tessara::job

// Pages from a scanner as packed DIBs, for SCAN:// names.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/input/image/dib_load.h"
#include "engine/input/sfile.h"

namespace tessara::image {

// Reading order of pages acquired as all fronts, then all backs: entry i is
// the index of the acquired page that goes to position i.  Manual duplex (2)
// takes the backs in the order they came; reverse (3) takes them from the
// end, as a turned-over stack gives them.  Other modes keep the order.
std::vector<int> DuplexPageOrder(int count, std::uint8_t duplex);

// Scans with the parameters of a SCAN:// name: the scanner by name (empty:
// the default one; a trailing "*" matches by prefix), resolution, mode,
// feeder or flatbed, duplex and the page frame, up to the page count asked
// (without one: one page from a flatbed, every page in a feeder).  The
// resolution, mode and frame the scanner used are written back.  Empty,
// with LastImageError() saying why, when nothing was scanned.
std::vector<Dib> ScanImages(input::scan_param_type& params);

// Looks at each page as it arrives (a scan control): the pages so far and
// the parameters; answers the format (0 mono, 1 grey, 2 colour) the next
// pages are to be scanned in, or -1 to leave it.  One per process.
using scan_page_hook = std::function<int(const std::vector<Dib>& pages, input::scan_param_type& params)>;
void SetScanPageHook(scan_page_hook hook);

}  // namespace tessara::image

namespace tessara::input {

// The reader of SCAN:// sources (InstallScanSource): each page as a whole
// BMP file, one after the other.
std::vector<uint8_t> scan_source_stream(sfile& f);

}  // namespace tessara::input

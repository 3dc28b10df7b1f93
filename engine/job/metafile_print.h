// Inputs that already are pages: enhanced metafiles, Windows metafiles
// (plain and placeable), EMF spool files and image files.  The loaders here
// serve zt_job::PrintMetafile and zt_job::PrintGraphicsFile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gdi/emf_format.h"
#include "platform/gdi/emf_spool.h"
#include "platform/gdi/types.h"

namespace tessara::job {

class zt_job;

// Largest metafile or image file read whole.
inline constexpr std::size_t kMaxPageFileBytes = std::size_t{256} << 20;

// A file or URL read whole (bounded by kMaxPageFileBytes); nullopt when it
// cannot be opened or read.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& name);

// The pages of one metafile input.
struct metafile_pages {
  bool ok = false;
  std::string error;                           // why there are no pages
  std::vector<std::vector<uint8_t>> pages;     // one EMF each
  std::vector<gdi::SpoolDevMode> entries;      // spool files: the DEVMODE of each page
  std::vector<std::vector<uint8_t>> fonts;     // fonts a spool file carries
  gdi::Size first_size;                        // first page in reference-device pixels
};

// A WMF as one EMF page; `size` is set for placeable files (box at the
// given resolution, halves to even).
metafile_pages LoadWmf(const std::vector<uint8_t>& data, gdi::Size& size, int32_t resolution);
// All pages of an EMF, SPL or WMF file (".WMF", any case, is a WMF; so is a
// file that starts like one).  `first_size` starts as half the resolution.
metafile_pages LoadMetafilePages(const std::string& name, int32_t resolution);

// Rounding of the page placement: halves to the even neighbour.
int32_t RoundHalfEven(double x);

// The reference resolution of an EMF header's device per axis: above 90 it
// is taken to the nearest multiple of 10 (96 -> 100, 72 stays 72).
int32_t ReferenceResolution(int32_t pixels, int32_t millimetres);

// Where a spool-file page lands on a printer page: its bounds' left-top on
// the reference device, moved into the printer's resolution, less the
// printing offset; sized by its frame.
gdi::Rect SpoolPlacement(const gdi::EmfHeader& header, int32_t dpi_x, int32_t dpi_y, gdi::Point printing_offset);


}  // namespace tessara::job

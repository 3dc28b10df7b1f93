// "!" command lines printed on the pages of a PCL job: with the profile's
// `pclbang` item on, the first text printed inside a page region may be a
// command line.  A scan-only PCL interpreter finds it (and, while a subjob
// runs, the page on which the next command text is printed), so that the
// command is taken out of the printed data and a subjob ends at a page end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/languages/pcl/pcl_parser.h"

namespace tessara::job {

// The page region a command text must be printed in (inches) and the
// typeface it must be set in (negative: any).  Negative right or bottom
// edges mean no limit.
struct pcl_bang_region {
  double left = 0, top = 0, right = -1, bottom = -1;
  std::int32_t typeface = -1;
};

// The region and typeface the job parameters name.
pcl_bang_region JobPclBangRegion();

class pcl_lookahead_parser : public pcl::pcl_parser {
 public:
  pcl_lookahead_parser(const pcl::pcl_type& start, const pcl_bang_region& region);
  bool OutputText(std::string_view text) override;

  // Stream offsets count the bytes fed since the parser was made.
  std::string first_text;           // the first command-sized line found in the region
  std::int64_t first_at = -1;       // stream offset of that line's first byte
  std::int32_t page_count = 1;
  std::int64_t page_cut = -1;       // stream offset just after the last form feed
  std::string after_page_text;      // first text in the region after that form feed
  pcl::pcl_type page_state;         // the state at the last form feed

 private:
  bool in_region(std::string_view text) const;
  pcl_bang_region region_;
};

// PCL bang mode: on from the first captured command line to the end of the
// input pass.  Subjob ends are then found by page, never by keyword lines.
bool PclBangMode();
// Forgets the mode, the running parser and the carried PCL state (start of
// an input pass).
void ResetPclBang();

// At the start of a PCL job (data beginning with ESC, or any data once the
// mode is on): the command line printed first in the region, or empty.  A
// found line is blanked out of `data` and switches the mode on.
std::string CapturePclBangLine(std::string& data, const pcl_bang_region& region);

// While a subjob runs in PCL bang mode: how many bytes of `data` still belong
// to it.  kind 0: all of them, no page end seen; 1: the data up to a page end
// belongs to it, the rest must be offered again with more data, since the
// next page's command text may follow; 2: a command text begins the page
// after the returned count, the subjob ends there.
std::size_t FindPclSubjobEnd(std::string_view data, int& kind, const pcl_bang_region& region);

}  // namespace tessara::job

// Page set-up asked for in mid-document: values that apply from the next
// page on, and lists of values that change from page to page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tessara::spool {
struct DevMode;
}

namespace tessara::job {

// The sheet a DEVMODE names, width and length in tenths of a millimetre,
// portrait: its own sides for a user-defined size, else its size code's
// (letter for a code without dimensions).
std::pair<int32_t, int32_t> SheetOf(const spool::DevMode& dm);

// No sheet is larger than a PDF page may be (200 inches), in tenths of a
// millimetre: a larger one would be laid out line by line for hours.
inline constexpr int32_t kLargestSheetTenths = 200 * 254;

// A side of a sheet as a file or request gives it: 0 or less means none was
// given, and one above the largest sheet is taken as none too.
inline bool SheetSideGiven(int32_t tenths) { return tenths > 0 && tenths <= kLargestSheetTenths; }

// A per-page list of values; after CONTINUE the last value holds.
struct usage_pattern {
  std::vector<int32_t> values;
  bool repeat = true;
  size_t index = 0;
};
// The value for the next page (-1 for an empty list), and the list moves on.
int32_t NextPatternValue(usage_pattern& pattern);

// Changes waiting for the next page; -1 or an empty list means none.
struct page_spec_changes {
  int32_t duplex = -1;  // 1 off, 2 vertical, 3 horizontal, 4 left binding, 5 top binding
  usage_pattern bins, papers, media, copies, collate;
  int32_t custom_width = -1, custom_length = -1;  // tenths of a millimetre
};

// The page set-up in force, kept to tell a change from a repeat and to move
// the lists of several values on, one value per page.
struct page_spec_state {
  int32_t duplex = -1;
  usage_pattern bins, papers, media, copies, collate;
};

}  // namespace tessara::job

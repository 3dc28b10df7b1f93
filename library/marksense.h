// Separator sheets of a scan control: a uniformly dark square near the
// sheet's top-left corner marks the sheet; six mark fields below it say
// whether a new job starts after it and which colour mode the following
// pages are scanned in.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/input/sfile.h"

namespace tessara::library {

// Running statistics of real values (population deviation).
class stdv {
 public:
  void add(double x) {
    total_ += x;
    squares_ += x * x;
    ++count_;
  }
  int32_t count() const { return count_; }
  double mean() const { return count_ ? total_ / count_ : 0; }
  double deviation() const {
    if (!count_) return 0;
    const double m = mean();
    const double v = squares_ / count_ - m * m;
    return v > 0 ? std::sqrt(v) : 0;
  }

 private:
  double total_ = 0, squares_ = 0;
  int32_t count_ = 0;
};

// Per mark field the mean darkness of its mark (0 white to 1 black), -1
// when the field holds no mark, 0 for fields past the sheet's end.
using mark_array = std::array<double, 6>;

// True when the packed DIB is a separator sheet; `marks` is then filled.
bool MarkSenseTest(std::span<const uint8_t> page, mark_array& marks);

// After each scanned page: with the "scancontrol" filter, a separator sheet
// sets the page's separator flag (mark 1 light) or skip flag (mark 1
// dark) and its darkest mark of 2 to 5 chooses the colour mode of the
// pages after it.  The format of the next pages (0 mono, 1 grey, 2
// colour), or -1 to leave it.
int ScanMarkSense(const std::vector<std::vector<uint8_t>>& pages, input::scan_param_type& params);

// What the image printer does with each page: 0 print, 1 separator sheet
// (a new job starts after it), 2 skipped sheet, 3 back side of a separator
// or skipped sheet in duplex scanning.
std::vector<int> PageKinds(const input::scan_param_type& params, size_t pages);

}  // namespace tessara::library

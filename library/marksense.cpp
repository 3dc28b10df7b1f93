/*
 * Finds separator sheets in a scan. MarkSenseTest reads a packed DIB as 24-bit pixels and requires
 * a dark, even square about one inch in from the origin. It then measures the darkness of six mark
 * fields placed an inch apart below that square. After each scanned page, ScanMarkSense runs the
 * test on the newest page, writes that page's flags into params.separators, and picks the format
 * of the next pages. PageKinds later reads the same table to tell the image printer what to do
 * with each page.
 */
#include "library/marksense.h"

#include <algorithm>
#include <cstdio>

#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/objects.h"

namespace tessara::library {

namespace {

// Each field's window is widened by this much on every side, so a slightly misplaced mark is still
// found.
constexpr double K = 0.2;  // tolerance, inches
// A pixel with lightness below this counts as a dark, marked pixel.
constexpr double kDark = 0.33;

bool debugging() { return shell::CommandParameters.debug || shell::ProgramDefaults.general.debug; }

int32_t nearest(double v) { return static_cast<int32_t>(std::lround(v)); }

// Lightness of the HSL colour model: (largest + smallest) / 510.
struct page_pixels {
  std::shared_ptr<gdi::Bitmap> bm;
  // Reads 3 bytes per pixel, which the 24-bit conversion provides; bytes (255,0,0) give 255/510 =
  // 0.5.
  double light(int32_t x, int32_t y) const {
    const uint8_t* p = bm->row(y) + 3 * static_cast<size_t>(x);
    const int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
    return (hi + lo) / 510.0;
  }
};

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

}  // namespace

bool MarkSenseTest(std::span<const uint8_t> page, mark_array& marks) {
  marks.fill(0);
  gdi::DibInfo info;
  if (!gdi::parse_dib_header(page, info)) return false;
  auto loaded = gdi::bitmap_from_packed_dib(page);
  if (!loaded) return false;
  page_pixels px{loaded->bpp == 24 ? loaded : gdi::convert_bitmap(*loaded, 24)};
  if (!px.bm) return false;
  const int32_t W = px.bm->width, H = px.bm->height;
  // Converts pixels per metre to pixels per inch: 11811 ppm gives about 300.
  const double Rx = info.x_ppm * 0.0254, Ry = info.y_ppm * 0.0254;
  // The page must be at least 3 inches each way; any field reaching past the page height keeps its
  // 0.
  if (Rx < 1 || Ry < 1 || W < 3 * Rx || H < 3 * Ry) return false;

  stdv square;
  for (int32_t y = nearest(0.7 * Ry); y <= nearest(1.3 * Ry) && y < H; ++y)
    for (int32_t x = nearest(0.7 * Rx); x <= nearest(1.3 * Rx) && x < W; ++x) square.add(px.light(x, y));
  if (debugging())
    shell::WriteLog("Debug: Mark sense test for separator: mean=" + number_text(square.mean()) +
                    ", stdv=" + number_text(square.deviation()));
  // The square from 0.7 to 1.3 inches must be dark on average and even; otherwise the page is an
  // ordinary page.
  if (!(square.mean() < 0.25 && square.deviation() < 0.1)) return false;

  const int32_t column = nearest(1.125 * Rx);
  const int32_t left = std::max(0, nearest(Rx * (1 - K))), right = std::min(W - 1, nearest(Rx * (1.25 + K)));
  for (int i = 0; i < 6; ++i) {
    // At 300 pixels per inch, field 0 spans rows 540 to 735 and field 5 spans rows 2040 to 2235.
    const int32_t top = nearest(Ry * (i + 2 - K)), bottom = nearest(Ry * (i + 2.25 + K));
    if (bottom >= H) break;  // the remaining fields stay 0
    int32_t first = -1, last = -1;
    // A vertical probe at 1.125 inches finds the first and last rows the mark covers.
    for (int32_t y = top; y <= bottom; ++y)
      if (px.light(column, y) < kDark) {
        if (first < 0) first = y;
        last = y;
      }
    if (first < 0) {
      marks[static_cast<size_t>(i)] = -1;
      continue;
    }
    double sum = 0;
    int64_t n = 0;
    for (int32_t y = first; y <= last; ++y) {
      int32_t a = -1, b = -1;
      for (int32_t x = left; x <= right; ++x)
        if (px.light(x, y) < kDark) {
          if (a < 0) a = x;
          b = x;
        }
      // Each such row adds the darkness of every pixel from its leftmost to its rightmost dark
      // pixel, light gaps included; a row with no dark pixel adds nothing.
      for (int32_t x = a; a >= 0 && x <= b; ++x, ++n) sum += 1 - px.light(x, y);
    }
    marks[static_cast<size_t>(i)] = n ? sum / static_cast<double>(n) : -1;
  }
  return true;
}

int ScanMarkSense(const std::vector<std::vector<uint8_t>>& pages, input::scan_param_type& params) {
  if (shell::to_lower(params.filter) != "scancontrol" || pages.empty()) return -1;
  mark_array marks{};
  if (!MarkSenseTest(pages.back(), marks)) return -1;
  if (debugging())
    for (int i = 0; i < 5; ++i)
      shell::WriteLog("Debug: Scan mark sense: mark " + std::to_string(i + 1) + " = " + number_text(marks[size_t(i)]));
  auto& flags = params.separators;
  // New entries copy the last entry's colour byte, so the current mode carries over to pages
  // scanned since.
  const uint8_t colour = flags.empty() ? 0 : flags.back()[0];
  while (flags.size() < pages.size()) flags.push_back({colour, 0, 0});
  auto& entry = flags[pages.size() - 1];
  // An empty field (-1) counts as light here, so it marks a separator.
  if (marks[0] < 0.4)
    entry[1] = 1;  // a new job starts after this sheet
  else
    entry[2] = 1;  // the sheet is dropped, the job goes on
  size_t darkest = 1;
  // The comparison is strict, so on a tie the lower mark wins.
  for (size_t i = 2; i <= 4; ++i)
    if (marks[i] > marks[darkest]) darkest = i;
  // The separator or skip flag stays set even when no colour mark is dark enough.
  if (marks[darkest] <= 0.4) return -1;
  entry[0] = static_cast<uint8_t>(darkest);
  // Mark 2 black and white, mark 3 colour, mark 4 grey; mark 5 keeps the mode.
  switch (darkest) {
    case 1: return 0;
    case 2: return 2;
    case 3: return 1;
    default: return -1;
  }
}

std::vector<int> PageKinds(const input::scan_param_type& params, size_t pages) {
  std::vector<int> kinds(pages, 0);
  const bool duplex = params.duplex != 0;
  for (size_t i = 0; i < pages; ++i) {
    // The back of a sheet whose front is a separator or a skipped sheet becomes kind 3, whatever
    // its own flags say.
    if (duplex && i % 2 == 1 && kinds[i - 1] != 0) {
      kinds[i] = 3;
    } else if (i < params.separators.size()) {
      // The separator flag takes precedence over the skip flag.
      kinds[i] = params.separators[i][1] ? 1 : params.separators[i][2] ? 2 : 0;
    }
  }
  return kinds;
}

}  // namespace tessara::library

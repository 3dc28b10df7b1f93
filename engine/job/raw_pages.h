#pragma once

#include <algorithm>
#include <string_view>

namespace tessara::job {

// Raw data (a port or file at the raw level, a "!FILE" subjob) goes out
// whole, as it came: its pages are the printer's.  For the page range they
// are the pieces between form feeds (what follows the last one is a page
// only when it prints something), and data that holds no page of the range
// is no output of it.
struct raw_page_count {
  int feeds = 0;
  bool after_feed = false;  // something to print since the last form feed
  bool after_escape = false;
  bool any = false;  // data that prints nothing is still one page
  void add(std::string_view data);
  int pages() const { return any ? std::max(1, feeds + (after_feed ? 1 : 0)) : 0; }
};
// How many pages of the raw data lie in the range `first` to `last`.
int RawPagesInRange(const raw_page_count& data, int first, int last);

}  // namespace tessara::job

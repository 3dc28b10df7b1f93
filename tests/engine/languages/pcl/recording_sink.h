// The markup sink of the converter tests: it keeps the markup written and
// the drawings queued, and can refuse writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/pcl/pcl_writer.h"

namespace tessara::pcl::test {

class recording_sink : public pcl_markup_sink {
 public:
  bool write(std::string_view ztml) override {
    out += ztml;
    return !fail;
  }
  std::string queue_drawing(job::draw_action action, bool) override {
    drawings.push_back(std::move(action));
    return "<DRAW id=" + std::to_string(drawings.size()) + ">";
  }
  std::string out;
  std::vector<job::draw_action> drawings;
  bool fail = false;
};

}  // namespace tessara::pcl::test

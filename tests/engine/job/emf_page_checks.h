// Checks shared by the EMF job tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/gdi/emf_format.h"

namespace tessara::job::testing {

// Every page is an EMF whose frame ends at (right, bottom).
inline void expect_page_frames(const std::vector<std::vector<uint8_t>>& pages, int32_t right, int32_t bottom) {
  for (const auto& page : pages) {
    auto header = gdi::read_emf_header(page);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->frame.right, right);
    EXPECT_EQ(header->frame.bottom, bottom);
  }
}

}  // namespace tessara::job::testing

// Tables of the markup: collected while the TABLE is open, laid out and
// drawn at its end tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gdi/types.h"

namespace tessara::markup {

using opt_text = std::optional<std::string>;

struct table_data_type {
  opt_text WIDTH, ALIGN, VALIGN, BACKGROUND, BGCOLOR, BORDERCOLOR, HEIGHT, COLSPAN, ROWSPAN, DIR, NOWRAP;
  bool header = false;
  std::string text;
  // Filled in by the layout.
  int32_t span = 1;
  gdi::ColorRef border_color = 0;
  bool no_wrap = false;
};

struct table_row_type {
  opt_text ALIGN, HEIGHT, BGCOLOR, BORDERCOLOR, VALIGN, DIR, BACKGROUND, NOWRAP;
  std::vector<table_data_type> cells;
};

struct table_type {
  opt_text X, Y, ALIGN, HEIGHT, WIDTH, CELLSPACING, CELLPADDING, BORDER, BORDERCOLOR, RULES, FRAME, BGCOLOR,
      VALIGN, BACKGROUND, NOWRAP;
  std::vector<table_row_type> rows;
  // Text written between the table's tags outside any cell goes nowhere;
  // the collection depth counts nested tables inside a cell.
  int32_t depth = 0;
};

int ParseTableAlign(const opt_text& text);
int ParseVAlign(const opt_text& text);
int32_t PercentOf(const std::string& text, int32_t total);

}  // namespace tessara::markup

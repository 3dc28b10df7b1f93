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
  // Where the text not yet written starts: a cell that goes on over pages
  // moves this on instead of copying what is left for each page.
  size_t from = 0;
  // Tables of its text printed as plain text and open where it stopped.
  int32_t flat_open = 0;
  // Filled in by the layout.
  int32_t span = 1;
  gdi::ColorRef border_color = 0;
  bool no_wrap = false;
};

struct table_row_type {
  opt_text ALIGN, HEIGHT, BGCOLOR, BORDERCOLOR, VALIGN, DIR, BACKGROUND, NOWRAP;
  std::vector<table_data_type> cells;
};

// The geometry of a table being laid out: fixed by its first rows, so that
// a long table is drawn in batches of rows as they are read.
struct table_layout {
  size_t P = 0;  // columns
  int32_t g = 0, o = 0, m = 0, t = 0, L = 0, RS = 0, CS = 0, H = -32000;
  int32_t left_side = 0, right_side = 0, top_side = 0, bottom_side = 0;
  int32_t left = 0, right = 0, inner_left = 0, inner_right = 0;
  bool row_rules = false, col_rules = false;
  gdi::ColorRef N = 0, O = 0;
  std::vector<int32_t> col_start, col_inner, col_end;
  // The same spacing down the page, in device units of the vertical
  // resolution and not rounded: rows are placed, and pages broken, by
  // these, so that a table breaks at the same rows on every output
  // whatever its resolution; only the strips drawn are rounded.
  double pad_y = 0, top_y = 0, bottom_y = 0, row_rule_y = 0, row_gap_y = 0;  // t, top, bottom, L, RS
  int32_t T = 0;           // where the table's frame began on the current page
  size_t rows_done = 0;    // rows drawn by earlier batches
};

struct table_type {
  opt_text X, Y, ALIGN, HEIGHT, WIDTH, CELLSPACING, CELLPADDING, BORDER, BORDERCOLOR, RULES, FRAME, BGCOLOR,
      VALIGN, BACKGROUND, NOWRAP;
  std::vector<table_row_type> rows;
  // Text written between the table's tags outside any cell goes nowhere;
  // the collection depth counts nested tables inside a cell.
  int32_t depth = 0;
  std::optional<table_layout> layout;  // set once the first rows are drawn
};

// Rows of a table collected before the rows so far are drawn, once its
// column widths are fixed by them (longer tables are drawn in batches).
inline constexpr size_t kTableBatchRows = 256;

// Each nested table is laid out inside the layout of its cell, one level of
// the stack each; tables deeper than this print their text as plain text,
// and so do tables opened in a cell narrower than the second bound, whose
// columns would be narrower than a word (see ztml::flat_table_tag).
inline constexpr int32_t kMaxTableNesting = 32;
inline constexpr double kMinNestedTableInches = 1.0;

int ParseTableAlign(const opt_text& text);
int ParseVAlign(const opt_text& text);
int32_t PercentOf(const std::string& text, int32_t total);

}  // namespace tessara::markup

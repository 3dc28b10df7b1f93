// Guessing the page length, the label length and the tab columns of plain
// text from the lines held back before printing starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::job {

// The lines held back: entries 0..last (each with its line end), and where
// printing will start (a line and a byte offset in it).
struct lookahead_view {
  const std::vector<std::string>* lines = nullptr;
  int32_t last = 0;
  int32_t replay_line = 0;
  int32_t replay_offset = 0;
};

// Likeness of two lines (0: equal), weighted for the page guess by the
// offset index 0..15, for the label guess by the label length and offset.
int64_t PageLineDistance(const lookahead_view& view, int32_t a, int32_t b, int weight_index);
int64_t LabelLineDistance(const lookahead_view& view, int32_t a, int32_t b, int32_t label_length, int offset);

// Lines per page, or -1 when no length stands out; `blank_at_end` gets the
// blank lines at the end of each page.  `debug_text` collects the reason.
int32_t GuessPageLength(const lookahead_view& view, int32_t& blank_at_end, std::string* debug_text = nullptr);
// Length of a short repeating block (1..21 lines), how clearly it stands
// out (second-best score over best) and its blank lines at the end.  Inputs
// too short to compare score no evidence instead of dividing by zero.
int32_t GuessLabelLength(const lookahead_view& view, double& likeness, int32_t& blank_at_end);

// Index of a pattern in bytes (0-based), -1 when absent; without `exact`
// case is ignored.
int32_t SearchBytes(std::string_view buffer, std::string_view pattern, bool exact);

// A column of tab-separated cells.
struct auto_tab_column {
  int32_t start_column = -1;
  int32_t widest = -1;
  bool text = false;  // some cell is not a number
  int32_t count = 0;
};

// A number as tables write it: optional currency sign, brackets, trailing
// sign; digits, "." and "," only.
bool IsNumericText(std::u16string_view text);
void NoteTabColumn(std::vector<auto_tab_column>& columns, int32_t index, int32_t width, std::u16string_view cell);
// Start columns for a page `columns_per_line` wide; columns that do not fit
// start on a following line of that width.
void SetTabStops(std::vector<auto_tab_column>& columns, int32_t columns_per_line);

}  // namespace tessara::job

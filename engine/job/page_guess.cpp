/*
 * Guesses how many lines a page or a label of plain-text input spans, and lays out automatic tab
 * columns. Both guessers try each candidate length, compare every starting line with the lines
 * one, two or more lengths further on, and average the distances. The length that scores clearly
 * best wins. GuessPageLength falls back to the spacing of "PAGE n" when no length wins. Each
 * guesser then counts the blank lines at the end of a block. NoteTabColumn gathers column widths,
 * and SetTabStops later turns them into start columns.
 */
#include "engine/job/page_guess.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include "engine/job/zt_job.h"

namespace tessara::job {

namespace {

// Weights of the offsets into a page or label: the first lines of a page
// (headings) count most.
const std::array<int64_t, 16>& page_weights() {
  // Built once: 1000, 700, 490, 343, 240 and so on, each rounded to 0.7 of the one before, so a
  // mismatch at a page's first line costs most.
  static const auto table = [] {
    std::array<int64_t, 16> w{};
    w[0] = 1000;
    for (size_t i = 1; i < w.size(); ++i) w[i] = NearestInt(0.7 * double(w[i - 1]));
    return w;
  }();
  return table;
}

const std::array<int64_t, 21>& label_weights() {
  static const auto table = [] {
    std::array<int64_t, 21> v{};
    v[0] = 10;
    // Starts at 10 and shrinks by 0.7 per offset but never below 1, so even late label lines still
    // count.
    for (size_t i = 1; i < v.size(); ++i) v[i] = std::max<int64_t>(1, NearestInt(0.7 * double(v[i - 1])));
    return v;
  }();
  return table;
}

// d is the label length less the offset, so 1 and 2 are the label's last and next-to-last lines,
// which are heavily penalised.
int64_t label_end_penalty(int32_t d) { return d == 1 ? 100000 : d == 2 ? 500 : 0; }

bool in_view(const lookahead_view& view, int32_t i) {
  return view.lines && i >= 0 && size_t(i) < view.lines->size();
}

// A line without its line end and trailing blanks; the replay line from its
// replay offset on.
std::string_view trimmed_line(const lookahead_view& view, int32_t i) {
  // Callers must first check the index with in_view.
  std::string_view s = (*view.lines)[size_t(i)];
  // The replay offset is clamped to 0 and to the line's length before cutting.
  if (i == view.replay_line) s = s.substr(std::min<size_t>(s.size(), size_t(std::max(0, view.replay_offset))));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

bool holds_text(const lookahead_view& view, int32_t i) {
  if (!in_view(view, i)) return false;
  // Unlike trimmed_line, this checks the whole line and ignores the replay offset.
  for (char c : (*view.lines)[size_t(i)])
    if (c != '\n' && c != '\r' && c != ' ') return true;
  return false;
}

int32_t last_line(const lookahead_view& view) {
  int32_t last = view.last;
  // A final empty string, such as the one after the last line end, is not counted as a line.
  if (in_view(view, last) && (*view.lines)[size_t(last)].empty()) --last;
  if (view.lines && last >= int32_t(view.lines->size())) last = int32_t(view.lines->size()) - 1;
  return last;
}

// Lines at the end of each of `blocks` blocks of `length` that hold nothing.
int32_t blank_lines_at_end(const lookahead_view& view, int32_t length, int32_t blocks, int32_t s) {
  int32_t e = 0;
  for (; e <= length; ++e) {
    for (int32_t m = 1; m <= blocks; ++m)
      if (holds_text(view, m * length + s - e - 1)) return e;
  }
  return std::min(e, length + 1);
}

}  // namespace

int64_t PageLineDistance(const lookahead_view& view, int32_t a, int32_t b, int weight_index) {
  // A missing line or a bad weight index reads as a poor match.
  if (!in_view(view, a) || !in_view(view, b) || weight_index < 0 || weight_index >= 16) return 1000;
  std::string_view x = trimmed_line(view, a), y = trimmed_line(view, b);
  if (x.empty() && y.empty()) return 0;
  if (x.empty() || y.empty()) return 1000;
  if (x == y) return 0;
  const size_t shorter = std::min(x.size(), y.size());
  // Each surplus character costs 5, a blank against a non-blank 5, and any other difference 3. For
  // example, "Page 1" against "Page 2" at offset 0 gives 3 × 1000 = 3000.
  int64_t sum = 5 * int64_t(std::max(x.size(), y.size()) - shorter);
  for (size_t i = 0; i < shorter; ++i) {
    const bool bx = x[i] == ' ', by = y[i] == ' ';
    if ((bx && by) || x[i] == y[i]) continue;
    sum += bx != by ? 5 : 3;
  }
  return sum * page_weights()[size_t(weight_index)];
}

int64_t LabelLineDistance(const lookahead_view& view, int32_t a, int32_t b, int32_t label_length, int offset) {
  if (!in_view(view, a) || !in_view(view, b) || offset < 0 || offset >= 21) return 1000;
  std::string_view x = trimmed_line(view, a), y = trimmed_line(view, b);
  if (x.empty() && y.empty()) return 0;
  int64_t d;
  // One empty line costs a flat 100, unweighted; otherwise each differing or surplus character
  // costs 1 times the offset's weight.
  if (x.empty() || y.empty()) {
    d = 100;
  } else if (x == y) {
    d = 0;
  } else {
    const size_t shorter = std::min(x.size(), y.size());
    d = int64_t(std::max(x.size(), y.size()) - shorter);
    for (size_t i = 0; i < shorter; ++i)
      if (x[i] != y[i]) ++d;
    d *= label_weights()[size_t(offset)];
  }
  if (label_length - offset - 1 <= 20) d += label_end_penalty(label_length - offset);
  return d;
}

int32_t SearchBytes(std::string_view buffer, std::string_view pattern, bool exact) {
  if (pattern.empty()) return -1;
  const unsigned char first = static_cast<unsigned char>(pattern[0]);
  // The uppercase form of the first byte is also accepted only when that byte is lowercase and the
  // search is inexact.
  const bool also_upper = !exact && std::islower(first);
  for (size_t i = 0; i < buffer.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(buffer[i]);
    if (c != first && !(also_upper && c == std::toupper(first))) continue;
    // The comparison stops at the buffer's end.
    const size_t n = std::min(pattern.size(), buffer.size() - i);
    bool same = true;
    for (size_t k = 0; k < n && same; ++k) {
      const unsigned char p = static_cast<unsigned char>(pattern[k]), b = static_cast<unsigned char>(buffer[i + k]);
      same = exact ? p == b : std::toupper(p) == std::toupper(b);
    }
    if (same) return int32_t(i);
  }
  return -1;
}

int32_t GuessPageLength(const lookahead_view& view, int32_t& blank_at_end, std::string* debug_text) {
  blank_at_end = 0;
  const int32_t last = last_line(view), s = view.replay_line;
  int64_t best = std::numeric_limits<int64_t>::max(), second = std::numeric_limits<int64_t>::max();
  int32_t best_length = -1;
  // Each length from 51 to 90 is scored over the first 16 lines of its pages. Line s+i is compared
  // with s+i+k·length.
  for (int32_t length = 51; length <= 90; ++length) {
    int64_t sum = 0, count = 0;
    for (int i = 0; i <= 15; ++i) {
      const int32_t pages = (last - i - s) / length;
      for (int32_t k = 1; k <= pages; ++k) {
        sum += PageLineDistance(view, s + i, s + i + k * length, i);
        ++count;
      }
    }
    // With nothing compared, sum is 0, so the length scores 0.
    const int64_t score = count ? sum / count : sum;
    if (score < best) {
      second = best;
      best = score;
      best_length = length;
    } else if (score < second) {
      second = score;
    }
  }
  const double ratio = best ? double(second) / double(best) : double(second);
  int32_t length = -1;
  // The best length is taken only when the runner-up averages more than 1.4 times worse. If both
  // score 0, the ratio is 0 and no length is taken.
  if (ratio > 1.4) {
    length = best_length;
    if (debug_text) *debug_text = "Page length assumed to be " + std::to_string(length) + " based on pattern analysis";
  } else {
    // Page numbers: "Page 1", "PAGE 2" ... at a steady spacing.
    std::array<int32_t, 10> at;
    at.fill(-1);
    // The scan records the line of "PAGE d" for each digit 1 to 9, case-insensitively and not at a
    // line's start. It stops once page 9 is seen, and later occurrences overwrite earlier ones.
    for (int32_t line = std::max(0, s); line <= last && in_view(view, line) && at[9] < 0; ++line) {
      const std::string& text = (*view.lines)[size_t(line)];
      const int32_t idx = SearchBytes(text, "PAGE ", false);
      if (idx > 0 && text.size() >= size_t(idx) + 6 && text[size_t(idx) + 5] >= '1' && text[size_t(idx) + 5] <= '9')
        at[size_t(text[size_t(idx) + 5] - '0')] = line;
    }
    if (at[2] >= 0) {
      const int first = at[1] >= 0 ? 1 : 2;
      int highest = first;
      for (int d = 9; d > first; --d)
        if (at[size_t(d)] >= 0) {
          highest = d;
          break;
        }
      const int32_t step = at[size_t(first) + 1] - at[size_t(first)];
      bool steady = highest - first >= 2 && step >= 51 && step <= 90;
      for (int d = first; steady && d < highest; ++d)
        steady = at[size_t(d)] >= 0 && at[size_t(d) + 1] >= 0 && at[size_t(d) + 1] - at[size_t(d)] == step;
      if (steady) {
        length = step;
        if (debug_text)
          *debug_text = "Page length assumed to be " + std::to_string(length) +
                        " based on spacing of the word \"PAGE\"";
      }
    }
  }
  // The block count leaves out the final 16 lines of input.
  if (length > 0) blank_at_end = blank_lines_at_end(view, length, (last - 16 - s) / length, s);
  return length;
}

int32_t GuessLabelLength(const lookahead_view& view, double& likeness, int32_t& blank_at_end) {
  likeness = 0;
  blank_at_end = 0;
  const int32_t last = last_line(view), s = view.replay_line;
  constexpr uint64_t no_evidence = std::numeric_limits<uint64_t>::max();
  std::array<uint64_t, 22> score;
  score.fill(no_evidence);
  for (int32_t j = 1; j <= 21; ++j) {
    int64_t sum = 0, count = 0;
    // Offsets run up to 20 but never past the candidate's own length.
    for (int i = 0; i <= std::min(20, j - 1); ++i) {
      const int32_t labels = (last - i - s) / j;
      for (int32_t k = 1; k <= labels; ++k) {
        sum += LabelLineDistance(view, s + i, s + i + k * j, j, i);
        ++count;
      }
    }
    // A length with nothing to compare (a short input) proves nothing.
    if (count) score[size_t(j)] = uint64_t(sum) / uint64_t(count);
  }
  // A layout repeating every j lines also matches at 2j, 3j and so on. Each multiple therefore
  // gains twice j's score, so the shortest period wins. For example, j=6 scoring 10 adds 20 to 12
  // and 18. A length of 1 and scores of 1000 or more penalise nothing.
  for (int32_t j = 2; j <= 21; ++j) {
    if (score[size_t(j)] >= 1000) continue;
    for (int32_t m = 2 * j; m <= 21; m += j)
      if (score[size_t(m)] != no_evidence) score[size_t(m)] += 2 * score[size_t(j)];
  }
  int32_t best_j = -1;
  uint64_t best = no_evidence, second = no_evidence;
  for (int32_t j = 1; j <= 21; ++j) {
    if (score[size_t(j)] < best) {
      second = best;
      best = score[size_t(j)];
      best_j = j;
    } else if (score[size_t(j)] < second) {
      second = score[size_t(j)];
    }
  }
  if (best_j < 0) return -1;
  // Likeness stays 0 when only one length had anything to compare.
  if (second != no_evidence) likeness = best ? double(second) / double(best) : double(second);
  blank_at_end = blank_lines_at_end(view, best_j, (last - 21 - s) / best_j, s);
  return best_j;
}

bool IsNumericText(std::u16string_view t) {
  // The text loses one trailing blank, all leading blanks, one sign or currency sign, one "(" and
  // one trailing ")", "+" or "-". What is left must be digits, "." or ",", so "($1,234.50)" counts
  // as numeric. An empty remainder does too.
  if (!t.empty() && t.back() == u' ') t.remove_suffix(1);
  while (!t.empty() && t.front() == u' ') t.remove_prefix(1);
  auto is_prefix = [](char16_t c) {
    return c == u'$' || c == u'+' || c == u'-' || c == 0xA3 || c == 0xA4 || c == 0xA5 || c == 0x192 ||
           c == 0xE3F || c == 0x17DB || c == 0x9F2 || c == 0x9F3 || (c >= 0x20A0 && c <= 0x20AF);
  };
  if (!t.empty() && is_prefix(t.front())) t.remove_prefix(1);
  if (!t.empty() && t.front() == u'(') t.remove_prefix(1);
  if (!t.empty() && (t.back() == u')' || t.back() == u'+' || t.back() == u'-')) t.remove_suffix(1);
  for (char16_t c : t)
    if (!((c >= u'0' && c <= u'9') || c == u'.' || c == u',')) return false;
  return true;
}

void NoteTabColumn(std::vector<auto_tab_column>& columns, int32_t index, int32_t width, std::u16string_view cell) {
  if (index < 0) return;
  if (columns.size() <= size_t(index)) columns.resize(size_t(index) + 1);
  auto& c = columns[size_t(index)];
  c.widest = std::max(c.widest, width);
  c.count += 1;
  // Once a non-empty, non-numeric cell is seen, the column stays marked as text.
  if (!cell.empty() && !IsNumericText(cell)) c.text = true;
}

void SetTabStops(std::vector<auto_tab_column>& columns, int32_t per_line) {
  // Nothing changes when the line width is zero or negative, or exceeds the last column's current
  // start.
  if (columns.empty() || per_line <= 0 || per_line > columns.back().start_column) return;
  int32_t p = 1;
  for (size_t i = 0; i < columns.size(); ++i) {
    const bool last = i + 1 == columns.size();
    // Every column but the last takes one blank after its widest cell. Positions count from 1.
    const int32_t width = last ? columns[i].widest : columns[i].widest + 1;
    const int32_t next_width = last ? 0 : (i + 2 == columns.size() ? columns[i + 1].widest : columns[i + 1].widest + 1);
    const bool overflows = (p % per_line) + width > per_line + 1 ||
                           (!last && (p % per_line) + width + next_width > per_line + 1);
    // If this column, or it and the next, would pass the line width, it moves to the start of a
    // later line. For example, with a width of 80, p=70 and width 15: 85 > 81, so the start is
    // (85/80+1)·80+1 = 161.
    columns[i].start_column = overflows ? ((p + width) / per_line + 1) * per_line + 1 : p + width;
    p = columns[i].start_column;
  }
}

}  // namespace tessara::job

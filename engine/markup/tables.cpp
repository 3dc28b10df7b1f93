// Table layout: frame, rules, spacing and backgrounds as filled rectangles,
// cell texts written through the markup writer into their boxes, rows
// continued across pages.
#include <algorithm>
#include <map>

#include "engine/markup/ztml.h"
#include "engine/shell/util.h"
#include "platform/gdi/objects.h"

namespace tessara::markup {

using job::JobLog;
using job::NearestInt;

int ParseTableAlign(const opt_text& text) {
  if (!text) return 0;
  if (shell::iequals(*text, "RIGHT")) return 1;
  if (shell::iequals(*text, "CENTER")) return 2;
  if (shell::iequals(*text, "JUSTIFY")) return 3;
  return 0;
}

int ParseVAlign(const opt_text& text) {
  if (!text) return 0;
  if (shell::iequals(*text, "MIDDLE") || shell::iequals(*text, "CENTER")) return 1;
  if (shell::iequals(*text, "BOTTOM")) return 2;
  return 0;
}

int32_t PercentOf(const std::string& text, int32_t total) {
  if (!text.empty() && text.back() == '%') {
    const std::string number = text.substr(0, text.size() - 1);
    if (!number.empty() && shell::IsAllDigits(number)) {
      const int32_t n = ParseIntValue(number);
      if (n >= 0 && n <= 100) return NearestInt(n / 100.0 * total);
    }
  }
  return NearestInt(total * 0.1);
}

namespace {

// How far off the page a table may be placed, in dots.
constexpr int32_t kFarOff = 1 << 28;


// Solid brushes by colour, deleted with the layout.
class brushes {
 public:
  explicit brushes(job::zt_job& job) : job_(job) {}
  ~brushes() {
    for (auto& [color, brush] : made_) gdi::delete_object(brush);
  }
  void fill(int32_t left, int32_t top, int32_t right, int32_t bottom, gdi::ColorRef color) {
    if (right <= left || bottom <= top) return;
    auto it = made_.find(color);
    if (it == made_.end()) it = made_.emplace(color, gdi::create_solid_brush(color)).first;
    job_.FillRect(job_.DC, gdi::Rect{left, top, right, bottom}, it->second);
  }

 private:
  job::zt_job& job_;
  std::map<gdi::ColorRef, gdi::HBrush> made_;
};

// Only a table ends its pages while it is drawn: the page length in lines
// ends none from inside its cells (the lines of a cell count from the
// cell's start, and a nested table's text counted while it was collected
// is no line printed).
class page_length_off {
 public:
  explicit page_length_off(job::zt_job& job) : job_(job), limit_(job.LinesPerPageLimit) { job.LinesPerPageLimit = -1; }
  ~page_length_off() { job_.LinesPerPageLimit = limit_; }
  page_length_off(const page_length_off&) = delete;
  page_length_off& operator=(const page_length_off&) = delete;

 private:
  job::zt_job& job_;
  int32_t limit_;
};

bool lower_is(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (shell::iequals(text, w)) return true;
  return false;
}

}  // namespace

// Whether what a table draws down to `bottom` (device units, placed
// exactly: see table_layout) stays above the page's bottom margin.  The one
// decision of where a table's pages break, for tables at the top and in
// cells alike: before a row, for the text of a row that goes on past its
// page, and for the line after the table.  Half a device unit of slack, as
// for a line of text.
bool ztml::table_fits(double bottom) const { return bottom <= job.MarginBottom + 0.5; }

bool ztml::LayoutTable(int level, bool final) {
  table_type& tb = Tables[size_t(level)];
  if (tb.layout) {
    // The columns of a long table are fixed by its first rows.  A later row
    // with more cells ends the table so far and starts it again, with
    // columns for the rows from there on, so that no cell is lost.
    size_t wide = 0;
    while (wide < tb.rows.size() && tb.rows[wide].cells.size() <= tb.layout->P) ++wide;
    if (wide < tb.rows.size() && wide > 0) {
      JobLog("Table row wider than the table's first rows; the table goes on with new columns");
      std::vector<table_row_type> later(std::make_move_iterator(tb.rows.begin() + long(wide)),
                                        std::make_move_iterator(tb.rows.end()));
      tb.rows.resize(wide);
      if (!layout_rows(level, true)) return false;
      table_type& again = Tables[size_t(level)];
      again.rows = std::move(later);
      again.layout.reset();
      again.Y.reset();  // goes on below the part drawn
      again.HEIGHT.reset();
      return LayoutTable(level, final);
    }
  }
  return layout_rows(level, final);
}

bool ztml::layout_rows(int level, bool final) {
  table_type& tb = Tables[size_t(level)];
  if (tb.rows.empty()) return true;
  const double D = job.MarkupResolution;
  const double Rx = job.PageMetrics.dpi_x ? job.PageMetrics.dpi_x : 300;
  const double Ry = job.PageMetrics.dpi_y ? job.PageMetrics.dpi_y : 300;
  int unit_cell = 0;
  // A measure against a base in device units, in markup dots; in device
  // units, rounded (across the page and what is drawn) or exact (the
  // distances down the page that place rows and break pages).
  auto dots = [&](const std::string& text, double base, double R) {
    return job.MeasureString(text, 1, 0, unit_cell, base * D / R);
  };
  auto measure = [&](const std::string& text, double base, double R) { return NearestInt(dots(text, base, R) * R / D); };
  auto down = [&](double d) { return std::max(0.0, d) * Ry / D; };
  const bool first = !tb.layout;
  table_layout ly = first ? table_layout{} : *tb.layout;

  if (first) {
    // Step 1: frame and spacing.  Whether there is a border, spacing or
    // padding is decided on its measure in markup dots, so that a table has
    // the same parts at every resolution: a thin one is drawn a device unit
    // wide where it would round to none.
    std::string frame = tb.FRAME.value_or(""), rules = tb.RULES.value_or("");
    double border = 0;  // markup dots
    if (tb.BORDER) {
      border = dots(*tb.BORDER, 1, Rx);
      if (border != 0) {
        if (!tb.FRAME) frame = "border";
        if (!tb.RULES) rules = "all";
      } else {
        frame = "void";
        if (!tb.RULES) rules = "none";
      }
    } else if (tb.FRAME || tb.RULES) {
      border = 1;
    }
    if (frame.empty()) frame = "void";
    if (rules.empty()) rules = "all";
    if (shell::iequals(frame, "box")) frame = "border";
    auto drawn = [&](double d) { return d != 0 ? std::max(1, NearestInt(d * Rx / D)) : 0; };
    const int32_t g = drawn(border);
    const double spacing = dots(tb.CELLSPACING.value_or("2"), 2, Rx), padding = dots(tb.CELLPADDING.value_or("2"), 1, Rx);
    ly.g = g;
    ly.m = g != 0 ? drawn(1) : 0;
    ly.o = drawn(spacing);
    ly.t = drawn(padding);
    const double g_y = down(border), m_y = g != 0 ? down(1) : 0, o_y = down(spacing);
    ly.pad_y = down(padding);
    const int32_t side = g + ly.o + ly.m;
    const bool top_frame = lower_is(frame, {"hsides", "above", "border"}),
               bottom_frame = lower_is(frame, {"hsides", "below", "border"});
    ly.left_side = lower_is(frame, {"vsides", "lhs", "border"}) ? side : ly.o;
    ly.right_side = lower_is(frame, {"vsides", "rhs", "border"}) ? side : ly.o;
    ly.top_side = top_frame ? side : ly.o;
    ly.bottom_side = bottom_frame ? side : ly.o;
    ly.top_y = top_frame ? g_y + o_y + m_y : o_y;
    ly.bottom_y = bottom_frame ? g_y + o_y + m_y : o_y;
    ly.row_rules = lower_is(rules, {"rows", "all"});
    ly.col_rules = lower_is(rules, {"cols", "all"});
    ly.L = ly.row_rules ? ly.m : 0;
    ly.RS = ly.row_rules ? 2 * ly.m + ly.o : ly.o;
    ly.row_rule_y = ly.row_rules ? m_y : 0;
    ly.row_gap_y = ly.row_rules ? 2 * m_y + o_y : o_y;
    ly.CS = ly.col_rules ? 2 * ly.m + ly.o : ly.o;
    ly.N = gdi::ColorRef(ParseColor(tb.BORDERCOLOR.value_or(""), gdi::black, bool(tb.BORDERCOLOR)));
    ly.O = gdi::ColorRef(ParseColor(tb.BGCOLOR.value_or(""), gdi::white, bool(tb.BGCOLOR)));

    // Spans: COLSPAN is held to the columns the table has, so a span of 0,
    // a negative or a huge one cannot make a table of a million columns.
    size_t real_max = 0;
    for (const auto& row : tb.rows) real_max = std::max(real_max, row.cells.size());
    for (const auto& row : tb.rows) {
      size_t width = 0;
      for (const auto& c : row.cells)
        width += size_t(std::clamp<int32_t>(c.COLSPAN ? ParseIntValue(*c.COLSPAN) : 1, 1, int32_t(real_max)));
      ly.P = std::max(ly.P, width);
    }
    if (ly.P == 0) return true;
  }
  const size_t P = ly.P;
  for (auto& row : tb.rows) {
    std::vector<table_data_type> cells;
    const size_t count = row.cells.size();
    for (size_t k = 0; k < count && cells.size() < P; ++k) {
      table_data_type& c = row.cells[k];
      // Every later cell of the row keeps a column of its own.
      const int32_t room = int32_t(P - std::min(P, cells.size())) - int32_t(count - k - 1);
      c.span = std::clamp<int32_t>(c.COLSPAN ? ParseIntValue(*c.COLSPAN) : 1, 1, std::max(1, room));
      cells.push_back(std::move(c));
      for (int32_t k = 1; k < cells.back().span && cells.size() < P; ++k) cells.emplace_back();
    }
    row.cells = std::move(cells);
    for (size_t i = 0; i < row.cells.size(); i += size_t(std::max(1, row.cells[i].span))) {
      table_data_type& c = row.cells[i];
      const opt_text& bc = c.BORDERCOLOR ? c.BORDERCOLOR : row.BORDERCOLOR;
      c.border_color = bc ? gdi::ColorRef(ParseColor(*bc, gdi::white)) : ly.N;
      c.no_wrap = bool(c.NOWRAP) || bool(row.NOWRAP) || bool(tb.NOWRAP);
    }
  }

  if (first) {
    // Step 2: table size and column widths.
    const int32_t text_width = job.MarginRight - job.MarginLeft;
    int32_t S = -32000;
    if (tb.WIDTH)
      S = tb.WIDTH->find('%') != std::string::npos ? PercentOf(*tb.WIDTH, text_width) : measure(*tb.WIDTH, text_width, Rx);
    if (tb.HEIGHT) {
      const int32_t h = job.MarginBottom - job.MarginTop;
      ly.H = tb.HEIGHT->find('%') != std::string::npos ? PercentOf(*tb.HEIGHT, h) : measure(*tb.HEIGHT, h, Ry);
    }
    std::vector<int32_t> W(P, -32000);
    for (auto& row : tb.rows) {
      for (size_t i = 0; i < row.cells.size(); i += size_t(std::max(1, row.cells[i].span))) {
        table_data_type& c = row.cells[i];
        const size_t n = size_t(std::max(1, c.span));
        if (!c.WIDTH) continue;
        if (c.WIDTH->find('%') != std::string::npos) {
          W[i] = std::max(W[i], PercentOf(*c.WIDTH, S == -32000 ? text_width : S));
        } else {
          const int32_t r = measure(*c.WIDTH, Rx, Rx);
          if (r > W[i]) {
            if (n == 1) {
              W[i] = r;
            } else {
              int32_t sum = 0;
              for (size_t k = i; k < i + n; ++k) sum += W[k];
              if (sum < r) W[i + n - 1] = r - (sum - W[i + n - 1]);
            }
          }
        }
      }
    }
    int32_t F = 0, Z = 0;
    for (int32_t w : W) (w == -32000 ? F : Z) += w == -32000 ? 1 : w;
    if (S == -32000) S = F > 0 ? text_width : Z;
    for (int32_t& w : W)
      if (w == -32000) w = (S - Z) / F;

    // Step 3: placement.
    job.CurrentX = job.MarginLeft;
    const int align =
        tb.ALIGN ? ParseTableAlign(tb.ALIGN) : (job.TextAlign == 5 ? (job.RightToLeft ? 1 : 0) : job.TextAlign);
    if (align == 2) job.CurrentX += (job.MarginRight - job.MarginLeft - S) / 2;
    else if (align == 1) job.CurrentX = job.MarginRight - S;
    if (tb.X) {
      job.CurrentX = NearestInt(
          job.MeasureString(*tb.X, 1, 0, unit_cell, (job.CurrentX + job.PageMetrics.offset_x) * D / Rx) * Rx / D -
          job.PageMetrics.offset_x);
      // A table placed miles off the page is still placed there, in numbers
      // that its edges can be counted from without overflowing.
      job.CurrentX = std::clamp(job.CurrentX, -kFarOff, kFarOff);
      job.UpdateColumn(true);
    }
    if (tb.Y)
      job.CurrentY =
          job.MeasureString(*tb.Y, 1, 0, unit_cell, (job.PageMetrics.offset_y + job.CurrentY) * D / Ry) * Ry / D -
          job.PageMetrics.offset_y;
    ly.T = NearestInt(job.CurrentY);
    ly.left = job.CurrentX;
    ly.right = job.CurrentX + S;
    ly.inner_left = ly.left + (ly.left_side != ly.o ? ly.g : 0);
    ly.inner_right = ly.right - (ly.right_side != ly.o ? ly.g : 0);
    ly.col_start.assign(P, 0);
    ly.col_inner.assign(P, 0);
    ly.col_end.assign(P, 0);
    for (size_t i = 0; i < P; ++i) {
      ly.col_start[i] = i == 0 ? ly.left : ly.col_end[i - 1];
      ly.col_inner[i] = i == 0 ? ly.left + ly.left_side : ly.col_start[i] + ly.CS;
      ly.col_end[i] = i == 0 ? ly.left + W[0] - ly.CS / 2 : ly.col_start[i] + W[i];
    }
    ly.col_end[P - 1] = ly.right - ly.right_side;
  }

  const int32_t g = ly.g, o = ly.o, m = ly.m, t = ly.t, L = ly.L, RS = ly.RS;
  const double pad = ly.pad_y;  // t down the page
  const int32_t left = ly.left, right = ly.right, inner_left = ly.inner_left, inner_right = ly.inner_right;
  const int32_t left_side = ly.left_side, right_side = ly.right_side, top_side = ly.top_side,
                bottom_side = ly.bottom_side, H = ly.H;
  const bool row_rules = ly.row_rules, col_rules = ly.col_rules;
  const gdi::ColorRef N = ly.N, O = ly.O;
  const std::vector<int32_t>&col_start = ly.col_start, &col_inner = ly.col_inner, &col_end = ly.col_end;
  int32_t& T = ly.T;

  brushes fill(job);
  auto frame_sides = [&](int32_t from, int32_t to) {
    if (left_side != o) fill.fill(left, from, inner_left, to, N);
    if (right_side != o) fill.fill(inner_right, from, right, to, N);
  };
  if (first && top_side != 0) {
    if (top_side != o) fill.fill(left, T, right, T + g, N);
    if (o > 0) fill.fill(inner_left, T + (top_side != o ? g : 0), inner_right, T + top_side, O);
    job.CurrentY += ly.top_y;
  }

  // The table ends its pages itself: the writer of a cell stops at the
  // page bottom and the row goes on on the next page.
  auto next_page = [&]() {
    frame_sides(T, NearestInt(job.CurrentY));
    if (!job.NextLabel() || !job.EnsureOpen()) return false;
    T = NearestInt(job.CurrentY);
    if (row_rules) {
      fill.fill(left, T, right, T + m, N);
      job.CurrentY += ly.row_rule_y;
    }
    return true;
  };

  bool ok = true;
  const bool utf8 = job.InputEncoding == 3;
  const page_length_off only_the_table_breaks(job);
  for (size_t r = 0; r < tb.rows.size() && ok; ++r) {
    table_row_type& row = tb.rows[r];
    const bool last_row = final && r + 1 == tb.rows.size(), first_row = ly.rows_done + r == 0;
    PushSettings(k_table);
    double h = row.HEIGHT ? dots(*row.HEIGHT, 12 * Ry / 72, Ry) * Ry / D : -32000;
    if (last_row && H != -32000 && (h == -32000 || T + H > job.CurrentY + h)) h = T + H - job.CurrentY;
    const double need = 2 * pad + (h >= 1 ? h : job.LineHeight);
    if (!table_fits(job.CurrentY + need) && table_fits(job.MarginTop + need)) {
      if (!next_page()) {
        ok = false;
        PopSettings(k_table);
        break;
      }
    }
    bool fresh_page_retry = false;
    for (;;) {
      const double row_top = job.CurrentY;
      double A = job.CurrentY;
      bool overflow = false, progress = false;
      // What each cell leaves for the next page: where its text goes on, and
      // the text of a run it drew no further, given back as markup.
      struct cell_rest {
        size_t at = std::string::npos;
        std::string carry;
        int32_t flat_open = 0;
      };
      std::vector<cell_rest> rests(row.cells.size());
      for (size_t i = 0; i < row.cells.size(); i += size_t(std::max(1, row.cells[i].span))) {
        table_data_type& c = row.cells[i];
        const size_t last_col = std::min(P - 1, i + size_t(std::max(1, c.span)) - 1);
        PushSettings(k_cell);
        job.CurrentY = row_top;
        job.PageFull = false;
        const opt_text& dir = c.DIR ? c.DIR : row.DIR;
        if (dir) job.RightToLeft = shell::iequals(*dir, "RTL");
        job.MarginLeft = col_inner[i] + t;
        job.MarginRight = col_end[last_col] - t;
        job.CurrentX = job.RightToLeft ? job.MarginRight : job.MarginLeft;
        job.ColumnNumber = job.TabColumn = 1;
        job.LineNumber = job.CountedLines = 1;
        const opt_text& bg = c.BGCOLOR ? c.BGCOLOR : row.BGCOLOR ? row.BGCOLOR : tb.BGCOLOR;
        const gdi::ColorRef fill_color = bg ? gdi::ColorRef(ParseColor(*bg, gdi::white)) : gdi::white;
        if (fill_color != gdi::white) {
          const double bottom = std::max(job.CurrentY + std::max<double>(job.LineHeight, h) + 2 * pad, A + job.LineHeight);
          fill.fill(col_inner[i] - m, NearestInt(job.CurrentY) - m, col_end[last_col] + m, NearestInt(bottom) + m,
                    fill_color);
        }
        job.CurrentY += pad;
        const opt_text& al = c.ALIGN ? c.ALIGN : row.ALIGN;
        job.TextAlign = uint8_t(al ? ParseTableAlign(al) : c.header ? 2 : 5);
        const opt_text& va = c.VALIGN ? c.VALIGN : row.VALIGN ? row.VALIGN : tb.VALIGN;
        const int valign = va ? ParseVAlign(va) : 1;
        if (h != -32000 && valign != 0) {
          gdi::TextMetric tm;
          if (job.DC) job.GetTextMetrics(job.DC, tm);
          // A row that goes on past its page has its text start at its top:
          // moved down, the text would start below the page and be lost.
          if (table_fits(row_top + 2 * pad + h))
            job.CurrentY += valign == 1 ? h / 2.0 - tm.ascent / 2.0 : h - tm.height;
        }
        Preformatted = c.no_wrap;
        job.Preformatted = c.no_wrap;
        if (c.no_wrap) job.WrapMode = 0;  // NOWRAP: the cell's lines are not broken
        job.AtLineStart = true;
        SpaceDue = false;
        const std::string_view text = std::string_view(c.text).substr(std::min(c.from, c.text.size()));
        size_t rest_at = text.size();
        CellWrite = true;
        int32_t flat_open = c.flat_open;
        const bool wrote = write_cell(text, c.header, utf8, rest_at, flat_open);
        CellWrite = false;
        // A table the cell opened and never closed ends with the cell.
        while (TableLevel > level) {
          ++TableLayoutDepth;
          LayoutTable(TableLevel, true);
          --TableLayoutDepth;
          Tables.resize(size_t(TableLevel));
          --TableLevel;
        }
        if (!wrote) {
          ok = false;
          PopSettings(k_cell);
          break;
        }
        if (rest_at < text.size() || !CellCarry.empty()) {
          overflow = true;
          rests[i] = {c.from + rest_at, std::move(CellCarry), flat_open};
          CellCarry.clear();
        }
        if (rest_at > 0) progress = true;
        A = std::max(A, job.CurrentY);
        PopSettings(k_cell);
        job.PageFull = false;
      }
      if (!ok) break;
      if (O != gdi::white && row.cells.size() < P)
        fill.fill(col_start[row.cells.size()], NearestInt(row_top), col_end[P - 1], NearestInt(A + job.LineHeight), O);
      if (h != -32000 && !overflow && A + job.LineHeight < row_top + pad + h)
        job.CurrentY = row_top + pad + h;
      else
        job.CurrentY = A + job.LineHeight;
      job.CurrentY += pad;
      // Rules around the row's cells.
      const int32_t y0 = NearestInt(row_top), y1 = NearestInt(job.CurrentY);
      if (m > 0) {
        for (size_t i = 0; i < row.cells.size(); i += size_t(std::max(1, row.cells[i].span))) {
          const table_data_type& c = row.cells[i];
          const size_t last_col = std::min(P - 1, i + size_t(std::max(1, c.span)) - 1);
          if (col_rules || i == 0) fill.fill(col_inner[i] - m, y0 - m, col_inner[i], y1 + m, c.border_color);
          if (col_rules || last_col == P - 1)
            fill.fill(col_end[last_col], y0 - m, col_end[last_col] + m, y1 + m, c.border_color);
          if (row_rules || first_row) fill.fill(col_inner[i] - m, y0 - m, col_end[last_col] + m, y0, c.border_color);
          if (row_rules || last_row) fill.fill(col_inner[i] - m, y1, col_end[last_col] + m, y1 + m, c.border_color);
        }
      }
      if (!overflow) break;
      // Continued on the next page; a row that makes no progress on an
      // empty page would repeat to the last page: its rest is dropped.
      if (fresh_page_retry && !progress) {
        JobLog("Table cell too large for a page; the rest of its text was not printed");
        break;
      }
      for (size_t i = 0; i < row.cells.size(); ++i) {
        // The text given back goes just before the rest, over text already
        // written where it fits.
        table_data_type& c = row.cells[i];
        const size_t at = std::min(rests[i].at, c.text.size());
        const std::string& carry = rests[i].carry;
        c.flat_open = rests[i].flat_open;
        if (carry.size() <= at) {
          c.text.replace(at - carry.size(), carry.size(), carry);
          c.from = at - carry.size();
        } else {
          c.text = carry + c.text.substr(at);
          c.from = 0;
        }
      }
      if (!next_page()) {
        ok = false;
        break;
      }
      fresh_page_retry = true;
    }
    PopSettings(k_table);
    if (!ok) break;
    if (last_row) {
      if (bottom_side != 0) {
        const int32_t y = NearestInt(job.CurrentY);
        if (o > 0) fill.fill(inner_left, y, inner_right, y + bottom_side - (bottom_side != o ? g : 0), O);
        if (bottom_side != o) fill.fill(left, y + bottom_side - g, right, y + bottom_side, N);
        job.CurrentY += ly.bottom_y;
      }
    } else if (RS != 0) {
      const int32_t y1 = NearestInt(job.CurrentY);
      if (o > 0) fill.fill(inner_left, y1 + L, inner_right, y1 + L + o, O);
      job.CurrentY += ly.row_gap_y;
    }
  }
  frame_sides(T, NearestInt(job.CurrentY));
  T = NearestInt(job.CurrentY);
  // Cells may hold tables of their own, which move the list of tables.
  table_type& done = Tables[size_t(level)];
  ly.rows_done += done.rows.size();
  done.rows.clear();
  done.layout = std::move(ly);
  if (final) {
    job.StartLine();
    job.AtLineStart = true;
    // As after any line: a table that reached the page bottom leaves no
    // room for the next line, which goes on the next page (or, in a cell,
    // makes the outer row go on there).
    if (!table_fits(job.CurrentY + job.LineHeight)) job.PageFull = true;
  }
  return ok;
}

}  // namespace tessara::markup

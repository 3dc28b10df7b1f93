// The print preview of a text or markup job: before the first page is
// printed the user sees it at the window's scale and may change the page
// geometry (margins, gutter, label grid, lines per page, lines and
// characters per inch) by typing or by dragging lines on the page, and
// write ink on it that is printed with the pages.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "engine/job/zt_job.h"
#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "engine/shell/display.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/objects.h"
#include "platform/gui/dialogs.h"

namespace tessara::job {

namespace {

using gui::form_control;

// The fields beside the page, with what each shows.
struct field_def {
  const char* name;
  const char* caption;
  const char* group;
};
constexpr field_def kFields[] = {
    {"edtLeft", "Left", "Margins"},          {"edtTop", "Top", "Margins"},
    {"edtRight", "Right", "Margins"},        {"edtBottom", "Bottom", "Margins"},
    {"edtGutter", "Gutter", "Margins"},      {"edtColumnOffset", "Column offset", "Labels"},
    {"edtColumnGutter", "Column gutter", "Labels"}, {"edtRowOffset", "Row offset", "Labels"},
    {"edtRowGutter", "Row gutter", "Labels"},
};

// A value typed into a field: a number in full, or nothing.
bool number_of(const std::string& text, double& v) {
  std::string t = text;
  while (!t.empty() && t.back() == ' ') t.pop_back();
  std::size_t start = t.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  t = t.substr(start);
  char* end = nullptr;
  // Locale-free: a decimal point is a point whatever the environment says.
  v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return false;
  return true;
}

std::string inches(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%8.3f", v);
  std::string s = buffer;
  return s.substr(s.find_first_not_of(' '));
}

double round_to(double x, double n) { return std::round(x * n) / n; }

}  // namespace

// The preview's work on one job: the geometry it shows and changes, the
// painting of the page, drags and Test Print.
class preview_session {
 public:
  explicit preview_session(zt_job& job) : job_(job) {
    const gdi::Hdc dc = job.DC;
    dpi_x_ = job.PageMetrics.dpi_x > 0 ? job.PageMetrics.dpi_x : 300;
    dpi_y_ = job.PageMetrics.dpi_y > 0 ? job.PageMetrics.dpi_y : 300;
    off_x_ = job.PageMetrics.offset_x;
    off_y_ = job.PageMetrics.offset_y;
    horz_ = dc ? job.GetDeviceCaps(dc, gdi::caps::horzres) : 0;
    vert_ = dc ? job.GetDeviceCaps(dc, gdi::caps::vertres) : 0;
    paper_w_ = dc ? job.GetDeviceCaps(dc, gdi::caps::physicalwidth) : 0;
    paper_h_ = dc ? job.GetDeviceCaps(dc, gdi::caps::physicalheight) : 0;
    if (horz_ <= 0) horz_ = std::max(job.PageRight, 1);
    if (vert_ <= 0) vert_ = std::max(job.PageBottom, 1);
    if (paper_w_ <= 0) paper_w_ = horz_ + 2 * off_x_;
    if (paper_h_ <= 0) paper_h_ = vert_ + 2 * off_y_;
  }

  gui::form& fields() { return fields_; }
  double paper_width() const { return double(paper_w_) / dpi_x_; }
  double paper_height() const { return double(paper_h_) / dpi_y_; }

  void build_fields();
  void show_fields();
  // Applies a value to the field (inches, or lines); false when the text is
  // no value the field takes.
  bool apply(const std::string& name, const std::string& text);
  void paint(unsigned* pixels, int width, int height, int stride);
  int hit(int x, int y, int width, int height);
  void drag(int kind, int x, int y, int width, int height, bool done);
  void test_print();
  // "Start labels here" at a point of the page window; with `query` only
  // whether there is a label cell there.
  bool start_labels_here(int x, int y, int width, int height, bool query);
  // Puts the text area into the start label cell; false without a grid.
  bool enter_start_cell();
  // The feedback lines of a drag of `kind` whose line is at `at` (pixels of
  // the page window, across or down as the kind runs).
  std::vector<int> guides(int kind, int at, int width, int height);
  void apply_row_order(bool across) {
    job_.LabelsAcross = across;
    job_.PreviewChanged = true;
  }

 private:
  struct saved_state;
  double zoom(int width, int height) const {
    return std::min(width / paper_width(), height / paper_height());
  }
  int label_columns() const;
  int label_rows() const;
  void margins_from_page();
  void pitch_rule(int32_t span);
  void font_for_lines(int32_t span);
  // Replays the look-ahead onto `dc` as page 1 with no page ended.
  void replay_onto(gdi::Hdc dc);
  // The overlay page 1 will carry, drawn onto `dc` in the job's units.
  void draw_overlay(gdi::Hdc dc);

  zt_job& job_;
  gui::form fields_;
  int dpi_x_ = 300, dpi_y_ = 300, off_x_ = 0, off_y_ = 0;
  int horz_ = 0, vert_ = 0, paper_w_ = 0, paper_h_ = 0;
  int drag_shown_ = -1;
};

void preview_session::build_fields() {
  for (const field_def& f : kFields) fields_.add(f.name, form_control::edit, f.caption).group = f.group;
  fields_.add("cbRowOrder", form_control::check, "Row order").group = "Labels";
  fields_.add("lblColumns", form_control::label, "Columns").group = "Document properties";
  fields_.add("lblRows", form_control::label, "Rows").group = "Document properties";
  fields_.add("edtLines", form_control::edit, job_.LabelHeight ? "Lines per label" : "Lines per page");
  fields_.add("edtLinesPerInch", form_control::edit, "Lines per inch");
  fields_.add("edtCharsPerInch", form_control::edit, "Characters per inch");
  fields_.add("btnTestPrint", form_control::button, "Test Print");
  fields_.add("btnPrint", form_control::default_button, "&Print");
  fields_.add("btnCancel", form_control::cancel_button, "Cancel");
  show_fields();
}

void preview_session::show_fields() {
  const zt_job& j = job_;
  fields_.set_text("edtLeft", inches(double(j.PageLeft + off_x_) / dpi_x_));
  fields_.set_text("edtTop", inches(double(j.PageTop + off_y_) / dpi_y_));
  fields_.set_text("edtRight", inches(double(j.PageRight + off_x_) / dpi_x_));
  fields_.set_text("edtBottom", inches(double(j.PageBottom + off_y_) / dpi_y_));
  fields_.set_text("edtGutter", inches(double(j.MarginLeft - j.PageLeft) / dpi_x_));
  fields_.set_text("edtColumnOffset", inches(double(j.LabelWidth) / dpi_x_));
  fields_.set_text("edtColumnGutter", inches(double(j.LabelGapX) / dpi_x_));
  fields_.set_text("edtRowOffset", inches(double(j.LabelHeight) / dpi_y_));
  fields_.set_text("edtRowGutter", inches(double(j.LabelGapY) / dpi_y_));
  fields_.set_text("cbRowOrder", j.LabelsAcross ? "1" : "0");
  fields_.set_text("lblColumns", std::to_string(j.LongestLine));
  fields_.set_text("lblRows", j.PageLengthLines < 0 ? "Unknown" : std::to_string(j.PageLengthLines));
  fields_.set_text("edtLines", std::to_string(j.LinesPerPageLimit));
  fields_.find("edtLines")->caption = j.LabelHeight ? "Lines per label" : "Lines per page";
  fields_.set_text("edtLinesPerInch", j.LineHeight > 0 ? inches(1.0 / (j.LineHeight / dpi_y_)) : "");
  fields_.set_text("edtCharsPerInch", j.Pitch != 0 ? inches(1.0 / (j.Pitch / 72.0)) : "");
}

// Label columns: the span holds a whole number of cells (within 0.01).
int preview_session::label_columns() const {
  if (job_.LabelWidth <= 0) return 0;
  const double n = double(job_.PageRight + job_.LabelGapX - job_.PageLeft) / job_.LabelWidth;
  return std::abs(n - std::round(n)) < 0.01 ? int(std::round(n)) : 0;
}

int preview_session::label_rows() const {
  if (job_.LabelHeight <= 0) return 0;
  const double n = double(job_.PageBottom + job_.LabelGapY - job_.PageTop) / job_.LabelHeight;
  return std::abs(n - std::round(n)) < 0.01 ? int(std::round(n)) : 0;
}

// The text only ever gets narrower: a margin change that leaves the
// document's columns less room makes the pitch smaller.
void preview_session::pitch_rule(int32_t span) {
  zt_job& j = job_;
  if (j.LongestLine == 0) return;
  const double p = double(span) / j.LongestLine / dpi_x_ * 72;
  if (p > 0 && p < j.Pitch) {
    j.Pitch = p;
    j.CharWidth = p / 72 * dpi_x_;
  }
}

// The lines of a page in `span` dots: the font only ever gets smaller.
void preview_session::font_for_lines(int32_t span) {
  zt_job& j = job_;
  const int lines = j.LinesPerPageLimit >= 1 ? j.LinesPerPageLimit : j.PageLengthLines;
  if (lines <= 0) return;
  const int rows = label_rows();
  if (rows > 0) {
    const double size = double(j.LabelHeight - j.LabelGapY) / lines / dpi_y_ * 72;
    if (size > 0) j.FontPointSize = float(size);
  } else {
    const double size = double(span) / lines / dpi_y_ * 72;
    if (size > 0 && size < j.FontPointSize) j.FontPointSize = float(size);
  }
  j.LineHeight = dpi_y_ * j.FontPointSize / 72.0;
}

void preview_session::margins_from_page() {
  zt_job& j = job_;
  const int32_t gutter = j.MarginLeft - j.PageLeft;
  j.MarginLeft = j.PageLeft + std::max(0, gutter);
  j.MarginRight = j.PageRight;
  j.MarginTop = j.PageTop;
  j.MarginBottom = j.PageBottom;
  if (j.LabelWidth > 0) j.MarginRight = j.MarginLeft + j.LabelWidth - j.LabelGapX;
  if (j.LabelHeight > 0) j.MarginBottom = j.MarginTop + j.LabelHeight - j.LabelGapY;
}

bool preview_session::apply(const std::string& name, const std::string& text) {
  double v = 0;
  if (!number_of(text, v)) return false;
  zt_job& j = job_;
  const int32_t gutter = std::max(0, j.MarginLeft - j.PageLeft);
  // Keeps the label columns (rows) when an edge moves; a grid whose cells
  // do not fill the area evenly has none to keep.
  const int columns = label_columns(), rows = label_rows();
  if (name == "edtLeft" || name == "edtRight") {
    // Either edge stays on the printable width, and short of the other: an
    // area without width would print nothing.
    const int32_t x = std::clamp(int32_t(std::lround(v * dpi_x_)) - off_x_, 0, horz_);
    if (name == "edtLeft" ? x >= j.PageRight : x <= j.PageLeft) return false;
    (name == "edtLeft" ? j.PageLeft : j.PageRight) = x;
    if (columns > 0) j.LabelWidth = (j.PageRight + j.LabelGapX - j.PageLeft) / columns;
    pitch_rule(j.PageRight - j.PageLeft - gutter);
  } else if (name == "edtTop" || name == "edtBottom") {
    const int32_t y = std::clamp(int32_t(std::lround(v * dpi_y_)) - off_y_, 0, vert_);
    if (name == "edtTop" ? y >= j.PageBottom : y <= j.PageTop) return false;
    (name == "edtTop" ? j.PageTop : j.PageBottom) = y;
    if (rows > 0) j.LabelHeight = (j.PageBottom + j.LabelGapY - j.PageTop) / rows;
    font_for_lines(j.PageBottom - j.PageTop);
  } else if (name == "edtGutter") {
    if (v < 0) return false;
    const int32_t g = int32_t(std::lround(v * dpi_x_));
    j.MarginLeft = j.PageLeft + g;
    pitch_rule(j.PageRight - j.PageLeft - g);
  } else if (name == "edtLines") {
    if (v > 0) {
      j.LinesPerPageLimit = int32_t(std::lround(v));
      font_for_lines(j.MarginBottom - j.MarginTop);
    } else {
      j.LinesPerPageLimit = -1;
    }
  } else if (name == "edtColumnOffset") {
    if (v < 0) return false;
    j.LabelWidth = int32_t(std::lround(v * dpi_x_));
    if (j.LabelWidth > 0)
      j.PageRight = j.PageLeft + j.LabelWidth * ((horz_ + j.LabelGapX - j.PageLeft) / j.LabelWidth) - j.LabelGapX;
  } else if (name == "edtColumnGutter") {
    j.LabelGapX = std::max(0, int32_t(std::lround(v * dpi_x_)));
  } else if (name == "edtLinesPerInch") {
    if (v <= 0) return false;
    j.FontPointSize = float(72 / v);
    j.LineHeight = dpi_y_ * j.FontPointSize / 72.0;
  } else if (name == "edtCharsPerInch") {
    if (v <= 0) return false;
    j.Pitch = 72 / v;
    j.CharWidth = j.Pitch / 72 * dpi_x_;
    const int32_t x = int32_t(std::lround(dpi_x_ / v * j.LongestLine + j.PageLeft));
    if (x > 0 && x > j.PageRight) j.PageRight = std::min(x, horz_);
  } else if (name == "edtRowOffset") {
    if (v < 0) return false;
    const bool had_rows = j.LabelHeight > 0;
    j.LabelHeight = int32_t(std::lround(v * dpi_y_));
    if (j.LabelHeight > 0) {
      j.PageBottom = j.PageTop + j.LabelHeight * ((vert_ + j.LabelGapY - j.PageTop) / j.LabelHeight) - j.LabelGapY;
      if (!had_rows && j.FontPointSize > 0)
        j.LinesPerPageLimit = int32_t(double(j.LabelHeight - j.LabelGapY) / j.FontPointSize / dpi_y_ * 72);
      else
        font_for_lines(0);
    }
  } else if (name == "edtRowGutter") {
    j.LabelGapY = std::max(0, int32_t(std::lround(v * dpi_y_)));
    if (j.LabelHeight > 0) font_for_lines(0);
  } else {
    return false;
  }
  margins_from_page();
  if (name == "edtGutter") j.MarginLeft = j.PageLeft + int32_t(std::lround(v * dpi_x_));
  else j.MarginLeft = j.PageLeft + gutter;
  if (j.LabelWidth > 0) j.MarginRight = j.MarginLeft + j.LabelWidth - j.LabelGapX;
  j.PreviewChanged = true;
  return true;
}

// What a paint changes in the job and puts back afterwards: the page and
// text state the replay moves on.
struct preview_session::saved_state {
  explicit saved_state(zt_job& j)
      : job(j), dc(j.DC), open_state(j.OpenState), page_hook(j.PageHook), page_number(j.PageNumber),
        current_x(j.CurrentX), current_y(j.CurrentY), column(j.ColumnNumber), tab_column(j.TabColumn),
        line(j.LineNumber), counted(j.CountedLines), at_line_start(j.AtLineStart), page_full(j.PageFull),
        last_char(j.LastCharWritten), pending_text(j.PendingText), terminal_codes(j.TerminalCodesHeld), pending_utf8(j.PendingUtf8),
        pending_run(j.PendingRun), text_font(j.TextFont), style_fonts(j.StyleFonts), style_base(j.StyleFontBase),
        font_stale(j.TextFontStale), ranges_read(j.FontRangesRead), ranges(j.FontRanges), max_x(j.MaxX),
        max_y(j.MaxY), replacements(j.Replacements.size()), pending_specs(j.PendingPageSpecs),
        specs(j.PageSpecsInForce), queued(j.QueuedDrawings), last_drawing(j.LastDrawing),
        auto_tab(j.AutoTabIndex), replay_line(j.ReplayLine), replay_offset(j.ReplayOffset),
        margins{j.MarginLeft, j.MarginRight, j.MarginTop, j.MarginBottom},
        page{j.PageLeft, j.PageRight, j.PageTop, j.PageBottom}, face(j.FaceName), point_size(j.FontPointSize),
        line_height(j.LineHeight), char_width(j.CharWidth), pitch(j.Pitch), bold(j.FontBold), italic(j.FontItalic),
        underline(j.FontUnderline), text_color(j.TextColor), back_color(j.BackColor), lines_limit(j.LinesPerPageLimit),
        metrics(j.PageMetrics), image_overlay(j.PageImageOverlay.index), metafile_overlay(j.PageMetafileOverlay.index),
        overlay_printed(j.PageOverlayPrinted), ink(j.InkStrokes), last_error(j.LastError) {
    j.TextFont = {};
    j.StyleFonts = {};
    j.StyleFontBase = {};
  }
  ~saved_state() {
    zt_job& j = job;
    if (j.TextFont && j.TextFont != text_font) gdi::delete_object(j.TextFont);
    if (j.StyleFonts != style_fonts) j.FreeStyleFonts();
    j.DC = dc;
    j.OpenState = open_state;
    j.PageHook = page_hook;
    j.PageNumber = page_number;
    j.CurrentX = current_x;
    j.CurrentY = current_y;
    j.ColumnNumber = column;
    j.TabColumn = tab_column;
    j.LineNumber = line;
    j.CountedLines = counted;
    j.AtLineStart = at_line_start;
    j.PageFull = page_full;
    j.LastCharWritten = last_char;
    j.PendingText = pending_text;
    j.TerminalCodesHeld = terminal_codes;
    j.PendingUtf8 = pending_utf8;
    j.PendingRun = pending_run;
    j.TextFont = text_font;
    j.StyleFonts = style_fonts;
    j.StyleFontBase = style_base;
    j.TextFontStale = font_stale;
    j.FontRangesRead = ranges_read;
    j.FontRanges = ranges;
    j.MaxX = max_x;
    j.MaxY = max_y;
    j.Replacements.truncate(replacements);
    j.PendingPageSpecs = pending_specs;
    j.PageSpecsInForce = specs;
    j.QueuedDrawings = queued;
    j.LastDrawing = last_drawing;
    j.AutoTabIndex = auto_tab;
    j.ReplayLine = replay_line;
    j.ReplayOffset = replay_offset;
    j.MarginLeft = margins[0];
    j.MarginRight = margins[1];
    j.MarginTop = margins[2];
    j.MarginBottom = margins[3];
    j.PageLeft = page[0];
    j.PageRight = page[1];
    j.PageTop = page[2];
    j.PageBottom = page[3];
    j.FaceName = face;
    j.FontPointSize = point_size;
    j.LineHeight = line_height;
    j.CharWidth = char_width;
    j.Pitch = pitch;
    j.FontBold = bold;
    j.FontItalic = italic;
    j.FontUnderline = underline;
    j.TextColor = text_color;
    j.BackColor = back_color;
    j.LinesPerPageLimit = lines_limit;
    j.PageMetrics = metrics;
    j.PageImageOverlay.index = image_overlay;
    j.PageMetafileOverlay.index = metafile_overlay;
    j.PageOverlayPrinted = overlay_printed;
    j.InkStrokes = ink;
    j.LastError = last_error;
  }
  zt_job& job;
  gdi::Hdc dc;
  uint8_t open_state;
  std::function<bool()> page_hook;
  int32_t page_number, current_x;
  double current_y;
  int32_t column, tab_column, line, counted;
  bool at_line_start, page_full;
  char16_t last_char;
  std::string pending_text;
  std::string terminal_codes;
  bool pending_utf8;
  std::u16string pending_run;
  gdi::HFont text_font;
  std::array<gdi::HFont, 3> style_fonts;
  gdi::HFont style_base;
  bool font_stale, ranges_read;
  char_ranges ranges;
  int32_t max_x, max_y;
  size_t replacements;
  page_spec_changes pending_specs;
  page_spec_state specs;
  std::map<uint32_t, draw_action> queued;
  uint32_t last_drawing;
  int32_t auto_tab, replay_line, replay_offset;
  int32_t margins[4], page[4];
  std::string face;
  float point_size;
  double line_height, char_width, pitch;
  bool bold, italic, underline;
  gdi::ColorRef text_color, back_color;
  int32_t lines_limit;
  page_metrics_type metrics;
  size_t image_overlay, metafile_overlay;
  bool overlay_printed;
  std::vector<zt_job::ink_stroke_type> ink;
  uint32_t last_error;
};

void preview_session::replay_onto(gdi::Hdc dc) {
  zt_job& j = job_;
  j.DC = dc;
  j.OpenState = 2;
  // Only the first page is seen: no page is ended while the preview draws.
  j.PageHook = [] { return false; };
  j.PageFull = false;
  enter_start_cell();
  j.CurrentY = j.MarginTop;
  j.LineNumber = j.CountedLines = 1;
  j.StartLine();
  j.CreateTextFont();
  j.SetBkMode(dc, (j.BackColor & 0xFFFFFF) == 0xFFFFFF ? gdi::bk_mode::transparent : gdi::bk_mode::opaque);
  j.SetTextColor(dc, j.TextColor);
  try {
    j.ReplayLookahead();
  } catch (const std::exception&) {
    // What was drawn stays; the preview goes on.
  }
}

void preview_session::draw_overlay(gdi::Hdc dc) {
  zt_job& j = job_;
  // Lists named for the job are taken when its first page starts: until
  // then they wait as pending lists.  They are lent to the page for the
  // picture and given back, with the page's own, unchanged.
  const bool pending = !j.PendingImageOverlay.pages.empty() || !j.PendingMetafileOverlay.pages.empty();
  if (pending) {
    std::swap(j.PendingImageOverlay, j.PageImageOverlay);
    std::swap(j.PendingMetafileOverlay, j.PageMetafileOverlay);
    std::swap(j.OverlayPlacement, j.PagePlacement);
    std::swap(j.PendingOverlayPrinted, j.PageOverlayPrinted);
  }
  const size_t image = j.PageImageOverlay.index, metafile = j.PageMetafileOverlay.index;
  const gdi::Hdc own = j.DC;
  j.DC = dc;
  try {
    j.DrawPageOverlay();
  } catch (const std::exception&) {
    // The picture goes on without it.
  }
  j.DC = own;
  j.PageImageOverlay.index = image;
  j.PageMetafileOverlay.index = metafile;
  if (pending) {
    std::swap(j.PendingImageOverlay, j.PageImageOverlay);
    std::swap(j.PendingMetafileOverlay, j.PageMetafileOverlay);
    std::swap(j.OverlayPlacement, j.PagePlacement);
    std::swap(j.PendingOverlayPrinted, j.PageOverlayPrinted);
  }
}

void preview_session::paint(unsigned* pixels, int width, int height, int stride) {
  if (width <= 0 || height <= 0) return;
  const double z = zoom(width, height);
  job_.PreviewZoom = z;
  const double sx = z / dpi_x_, sy = z / dpi_y_;
  gdi::DeviceInfo dev;
  dev.dpi_x = dpi_x_;
  dev.dpi_y = dpi_y_;
  dev.width = width;
  dev.height = height;
  // The sheet and its printing offset as the printer has them, so that an
  // overlay placed on the page lands where it will be printed.
  dev.physical_width = std::max(paper_w_, width);
  dev.physical_height = std::max(paper_h_, height);
  dev.offset_x = off_x_;
  dev.offset_y = off_y_;
  dev.bits_per_pixel = 24;
  dev.technology = gdi::technology::rasdisplay;
  const gdi::Hdc dc = gdi::create_raster_dc(dev, gdi::PixelFormat::rgb24);
  gdi::Dc* d = gdi::dc_from(dc);
  if (!d) return;
  auto px = [&](int32_t x) { return int32_t(std::lround((x + off_x_) * sx)); };
  auto py = [&](int32_t y) { return int32_t(std::lround((y + off_y_) * sy)); };
  const int32_t sheet_w = int32_t(std::lround(paper_w_ * sx)), sheet_h = int32_t(std::lround(paper_h_ * sy));
  // Drawing in the job's own units, mapped onto the sheet's pixels.
  auto in_job_units = [&] {
    d->set_map_mode(gdi::map_mode::anisotropic);
    d->set_window_ext({paper_w_, paper_h_});
    d->set_viewport_ext({sheet_w, sheet_h});
    d->set_viewport_org({int32_t(std::lround(off_x_ * sx)), int32_t(std::lround(off_y_ * sy))});
  };

  // The overlay under everything else, as the page will carry it.
  in_job_units();
  draw_overlay(dc);
  d->set_map_mode(gdi::map_mode::text);
  d->set_viewport_org({0, 0});

  // The sheet, and the strips the printer cannot reach in grey.
  const gdi::Handle grey = gdi::create_solid_brush(gdi::rgb(160, 160, 160));
  const gdi::Rect strips[] = {{0, 0, px(0), sheet_h},
                              {0, py(vert_), sheet_w, sheet_h},
                              {px(horz_), 0, sheet_w, sheet_h},
                              {0, 0, sheet_w, py(0)}};
  for (const gdi::Rect& r : strips)
    if (r.right > r.left && r.bottom > r.top) d->fill_rect(r, grey);
  gdi::delete_object(grey);
  const gdi::Handle black = gdi::create_pen(gdi::pen_style::solid, 1, gdi::black);
  const gdi::Handle hollow = gdi::get_stock_object(gdi::StockObject::null_brush);
  gdi::Handle old_pen = d->select_object(black);
  gdi::Handle old_brush = d->select_object(hollow);
  d->rectangle(0, 0, sheet_w, sheet_h);

  // The printed area and the label grid in red.
  const gdi::Handle red = gdi::create_pen(gdi::pen_style::solid, 1, gdi::rgb(255, 0, 0));
  d->select_object(red);
  const zt_job& j = job_;
  const int columns = label_columns(), rows = label_rows();
  if (columns > 0 && rows > 0) {
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        const int32_t l = j.PageLeft + c * j.LabelWidth, t = j.PageTop + r * j.LabelHeight;
        d->rectangle(px(l), py(t), px(l + j.LabelWidth - j.LabelGapX) + 1, py(t + j.LabelHeight - j.LabelGapY) + 1);
      }
  } else {
    d->rectangle(px(j.PageLeft), py(j.PageTop), px(j.PageRight) + 1, py(j.PageBottom) + 1);
    const int32_t tenth_x = dpi_x_ / 10, tenth_y = dpi_y_ / 10;
    for (int32_t x = j.PageLeft + j.LabelWidth; j.LabelWidth > 0 && x < j.PageRight - tenth_x; x += j.LabelWidth) {
      d->move_to(px(x), py(j.PageTop));
      d->line_to(px(x), py(j.PageBottom));
      if (j.LabelGapX > 0) {
        d->move_to(px(x - j.LabelGapX), py(j.PageTop));
        d->line_to(px(x - j.LabelGapX), py(j.PageBottom));
      }
    }
    for (int32_t y = j.PageTop + j.LabelHeight; j.LabelHeight > 0 && y < j.PageBottom - tenth_y; y += j.LabelHeight) {
      d->move_to(px(j.PageLeft), py(y));
      d->line_to(px(j.PageRight), py(y));
      if (j.LabelGapY > 0) {
        d->move_to(px(j.PageLeft), py(y - j.LabelGapY));
        d->line_to(px(j.PageRight), py(y - j.LabelGapY));
      }
    }
  }
  d->select_object(old_pen);
  d->select_object(old_brush);
  gdi::delete_object(red);
  gdi::delete_object(black);

  // The text in the job's own units, mapped onto the sheet's pixels.
  d->intersect_clip_rect(1, 1, sheet_w - 1, sheet_h - 1);
  in_job_units();
  {
    saved_state keep(job_);
    replay_onto(dc);
  }

  if (const gdi::Bitmap* page = d->target()) {
    for (int y = 0; y < height && y < page->height; ++y) {
      const uint8_t* in = page->row(y);
      unsigned* out = reinterpret_cast<unsigned*>(reinterpret_cast<uint8_t*>(pixels) + std::size_t(y) * std::size_t(stride));
      for (int x = 0; x < width && x < page->width; ++x)
        out[x] = 0xFF000000u | unsigned(in[3 * x + 2]) << 16 | unsigned(in[3 * x + 1]) << 8 | unsigned(in[3 * x]);
    }
  }
  gdi::delete_dc(dc);
}

int preview_session::hit(int x, int y, int width, int height) {
  const double z = zoom(width, height);
  if (z <= 0) return 0;
  const double sx = z / dpi_x_, sy = z / dpi_y_;
  const zt_job& j = job_;
  const int tolerance = 4;
  auto near_x = [&](int32_t dev) { return std::abs(x - int(std::lround((dev + off_x_) * sx))) <= tolerance; };
  auto near_y = [&](int32_t dev) { return std::abs(y - int(std::lround((dev + off_y_) * sy))) <= tolerance; };
  if (near_y(j.PageBottom)) return 4;
  if (near_y(j.PageTop)) return 2;
  if (near_x(j.PageLeft)) return 1;
  if (near_x(j.PageRight)) return 3;
  if (j.LabelWidth > 0 && near_x(j.PageLeft + j.LabelWidth)) return 6;
  if (j.LabelHeight > 0 && near_y(j.PageTop + j.LabelHeight)) return 5;
  if (j.LabelWidth > 0 && j.LabelGapX > 0 && near_x(j.PageLeft + j.LabelWidth - j.LabelGapX)) return 8;
  if (j.LabelHeight > 0 && j.LabelGapY > 0 && near_y(j.PageTop + j.LabelHeight - j.LabelGapY)) return 7;
  return 0;
}

void preview_session::drag(int kind, int x, int y, int width, int height, bool done) {
  const double z = zoom(width, height);
  if (z <= 0) return;
  const double in_x = x / z, in_y = y / z;  // inches from the sheet's edge
  const zt_job& j = job_;
  const double left = double(j.PageLeft + off_x_) / dpi_x_, top = double(j.PageTop + off_y_) / dpi_y_;
  std::string field;
  double value = 0;
  switch (kind) {
    case 1: field = "edtLeft"; value = in_x; break;
    case 2: field = "edtTop"; value = in_y; break;
    case 3: field = "edtRight"; value = in_x; break;
    case 4: field = "edtBottom"; value = in_y; break;
    case 6: field = "edtColumnOffset"; value = round_to(in_x - left, 20); break;
    case 5: field = "edtRowOffset"; value = round_to(in_y - top, 12); break;
    case 8: field = "edtColumnGutter"; value = left + double(j.LabelWidth) / dpi_x_ - in_x; break;
    case 7: field = "edtRowGutter"; value = top + double(j.LabelHeight) / dpi_y_ - in_y; break;
    default: return;
  }
  value = std::max(0.0, value);
  fields_.set_text(field, inches(value));
  if (done) {
    apply(field, inches(value));
    show_fields();
  }
}

bool preview_session::enter_start_cell() {
  zt_job& j = job_;
  const int columns = label_columns(), rows = label_rows();
  if (columns <= 0 && rows <= 0) return false;
  const int32_t gutter = std::max(0, j.MarginLeft - j.PageLeft);
  const int32_t column = columns > 0 ? std::clamp(j.StartLabelColumn, 1, columns) : 1;
  const int32_t row = rows > 0 ? std::clamp(j.StartLabelRow, 1, rows) : 1;
  j.MarginLeft = j.PageLeft + (column - 1) * std::max(0, j.LabelWidth) + gutter;
  j.MarginTop = j.PageTop + (row - 1) * std::max(0, j.LabelHeight);
  j.MarginRight = j.LabelWidth > 0 ? std::min(j.PageRight, j.MarginLeft + j.LabelWidth - j.LabelGapX) : j.PageRight;
  j.MarginBottom = j.LabelHeight > 0 ? std::min(j.PageBottom, j.MarginTop + j.LabelHeight - j.LabelGapY) : j.PageBottom;
  return true;
}

bool preview_session::start_labels_here(int x, int y, int width, int height, bool query) {
  const double z = zoom(width, height);
  if (z <= 0) return false;
  const int columns = label_columns(), rows = label_rows();
  if (columns <= 0 && rows <= 0) return false;
  if (x < 0 || y < 0 || x >= paper_width() * z || y >= paper_height() * z) return false;
  zt_job& j = job_;
  // The page position in device units, held to the printed area.
  const int32_t dx = std::clamp(int32_t(std::lround(x / z * dpi_x_)) - off_x_, j.PageLeft, j.PageRight - 1);
  const int32_t dy = std::clamp(int32_t(std::lround(y / z * dpi_y_)) - off_y_, j.PageTop, j.PageBottom - 1);
  if (query) return true;
  j.StartLabelColumn = columns > 0 ? std::min(columns, (dx - j.PageLeft) / j.LabelWidth + 1) : 1;
  j.StartLabelRow = rows > 0 ? std::min(rows, (dy - j.PageTop) / j.LabelHeight + 1) : 1;
  j.PreviewChanged = true;
  return true;
}

std::vector<int> preview_session::guides(int kind, int at, int width, int height) {
  std::vector<int> lines{at};
  const double z = zoom(width, height);
  if (z <= 0) return lines;
  const zt_job& j = job_;
  const bool across = !(kind == 2 || kind == 4 || kind == 5 || kind == 7);
  // The text area's edge the lines count from, and how far the sheet runs.
  const int origin = across ? int(std::lround(double(j.MarginLeft + off_x_) / dpi_x_ * z))
                            : int(std::lround(double(j.MarginTop + off_y_) / dpi_y_ * z));
  const int end = int(std::lround((across ? paper_width() : paper_height()) * z));
  const int step = at - origin;
  if ((kind == 5 || kind == 6) && step > 0) {
    // Every cell the same size: the line again at each multiple.
    for (int p = at + step; p < end; p += step) lines.push_back(p);
  } else if ((kind == 3 || kind == 4) && step > 0) {
    // The edge moved with the grid kept: as many cells as the grid has.
    const int cells = kind == 3 ? label_columns() : label_rows();
    for (int i = 1; i < cells; ++i) lines.push_back(origin + int(std::lround(double(step) * i / cells)));
  }
  return lines;
}

void preview_session::test_print() {
  zt_job& j = job_;
  saved_state keep(j);
  // The page on the printer itself, then its own document.
  if (!j.EnsureOpen()) return;
  replay_onto(j.DC);
  j.PageHook = nullptr;
  if (!j.InkStrokes.empty()) j.DrawInk(j.DC);
  j.EndPage(j.DC);
  j.EndDoc(j.DC);
  j.StartDocument();
  // The document goes on as it was: the saved state comes back.
  keep.open_state = 1;
  keep.dc = j.DC;
}

bool zt_job::WantsPreview() {
  if (!Settings.preview || shell::ProgramDefaults.general.quiet) return false;
  // The preview is a window: without a display the job prints as a quiet
  // run does, and says what it skipped.
  if (!shell::dialogs_allowed("Print preview", true)) return false;
  return true;
}

bool zt_job::Preview() {
  preview_session session(*this);
  gui::preview_request request;
  session.build_fields();
  request.fields = session.fields();
  request.paper_width = session.paper_width();
  request.paper_height = session.paper_height();
  shell::parameter_type& p = Settings;
  if (p.remember_preview_placement) {
    request.placement[0] = p.preview_maximized ? 1 : 0;
    request.placement[1] = p.preview_origin.x;
    request.placement[2] = p.preview_origin.y;
    request.placement[3] = p.preview_size.x;
    request.placement[4] = p.preview_size.y;
  }
  request.ink[0] = p.ink_enabled ? 1 : 0;
  request.ink[1] = p.ink_page1_only ? 1 : 0;
  request.ink[2] = int(p.ink_color);
  request.ink[3] = p.ink_width;
  request.ink[4] = p.eraser_width;
  request.ink[5] = p.eraser_mode;
  request.ink[6] = p.editing_mode;
  request.fields.on_event = [&session](gui::form& f, const std::string& name) {
    if (name == "btnPrint") return gui::form_answer::ok;
    if (name == "btnCancel") return gui::form_answer::cancel;
    if (name == "btnTestPrint") {
      session.test_print();
    } else if (name == "cbRowOrder") {
      session.apply_row_order(f.text("cbRowOrder") == "1");
    } else if (f.find(name) && f.find(name)->kind == form_control::edit) {
      // A value the field cannot take leaves it as it was.
      session.apply(name, f.text(name));
    }
    session.show_fields();
    f.controls = session.fields().controls;
    return gui::form_answer::stay;
  };
  request.paint = [&session](unsigned* pixels, int w, int h, int stride) { session.paint(pixels, w, h, stride); };
  request.hit = [&session](int x, int y, int w, int h) { return session.hit(x, y, w, h); };
  request.drag = [&session, &request](int kind, int x, int y, int w, int h, bool done) {
    session.drag(kind, x, y, w, h, done);
    request.fields.controls = session.fields().controls;
  };
  request.command = [&session](int id, int x, int y, int w, int h, bool query) {
    return id == 9001 && session.start_labels_here(x, y, w, h, query);
  };
  request.guides = [&session](int kind, int at, int w, int h) { return session.guides(kind, at, w, h); };

  std::string why;
  const gui::shown answer = gui::preview_dialog(request, why);
  if (answer == gui::shown::unavailable) {
    JobLog("Print preview skipped: " + why, true);
    return true;
  }
  // The placement and the ink choices hold for the next preview of the
  // process.
  if (p.remember_preview_placement) {
    p.preview_maximized = request.placement[0] != 0;
    p.preview_origin = {int16_t(request.placement[1]), int16_t(request.placement[2])};
    p.preview_size = {int16_t(request.placement[3]), int16_t(request.placement[4])};
  }
  p.ink_enabled = request.ink[0] != 0;
  p.ink_page1_only = request.ink[1] != 0;
  p.ink_color = uint32_t(request.ink[2]);
  p.eraser_width = request.ink[4];
  p.eraser_mode = request.ink[5];
  p.editing_mode = request.ink[6];
  if (answer == gui::shown::cancelled) {
    InkStrokes.clear();
    LastError = kErrorUserCancelled;
    JobLog("Print preview cancelled");
    return false;
  }
  InkStrokes.clear();
  for (const gui::ink_stroke& s : request.strokes) {
    ink_stroke_type out;
    out.color = s.color;
    out.width = s.width;
    for (auto [x, y] : s.points) out.points.push_back({x, y});
    InkStrokes.push_back(std::move(out));
  }
  InkFirstPageOnly = p.ink_page1_only;
  // Page 1 starts at the edited margins, in the label cell chosen: its
  // first line too, not only the lines after it.
  session.enter_start_cell();
  CurrentY = MarginTop;
  StartLine();
  return true;
}

// Ink units (1/2540 inch from the sheet's corner) to the page's device
// units (from the printable area's corner); each stroke a round-ended line.
bool zt_job::DrawInk(gdi::Hdc dc) {
  if (!dc || InkStrokes.empty()) return true;
  const double dx = PageMetrics.dpi_x > 0 ? PageMetrics.dpi_x : 300, dy = PageMetrics.dpi_y > 0 ? PageMetrics.dpi_y : 300;
  auto x_of = [&](int32_t v) { return int32_t(std::lround(v * dx / 2540.0)) - PageMetrics.offset_x; };
  auto y_of = [&](int32_t v) { return int32_t(std::lround(v * dy / 2540.0)) - PageMetrics.offset_y; };
  for (const ink_stroke_type& s : InkStrokes) {
    if (s.points.empty()) continue;
    const uint32_t width = uint32_t(std::max(1L, std::lround(s.width * dx / 2540.0)));
    const gdi::HPen pen = gdi::ext_create_pen(
        gdi::pen_style::geometric | gdi::pen_style::endcap_round | gdi::pen_style::join_round, width, s.color, {});
    const gdi::Handle old = SelectObject(dc, pen);
    MoveToEx(dc, x_of(s.points[0].x), y_of(s.points[0].y), nullptr);
    if (s.points.size() == 1) LineTo(dc, x_of(s.points[0].x), y_of(s.points[0].y));
    for (std::size_t i = 1; i < s.points.size(); ++i) LineTo(dc, x_of(s.points[i].x), y_of(s.points[i].y));
    SelectObject(dc, old);
    gdi::delete_object(pen);
  }
  return true;
}

}  // namespace tessara::job

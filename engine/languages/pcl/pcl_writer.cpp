#include "engine/languages/pcl/pcl_writer.h"

#include <cmath>

#include "engine/input/pcl_commands.h"
#include "engine/languages/pcl/pcl_text.h"

namespace tessara::pcl {

bool pcl_writer::Write(std::string_view text) {
  if (defining_macro) return true;
  return sink_.write(text);
}

bool pcl_writer::WriteTag(std::string_view text) {
  if (legacy_state == 1) {
    std::string t = "\x1a";
    t += text;
    return Write(t);
  }
  return Write(text);
}

bool pcl_writer::WriteTagPart(std::string_view text) { return Write(text); }

bool pcl_writer::Bracket(const std::function<bool()>& tags) {
  if (legacy_state != 1) return true;
  if (!WriteTag("</legacy>")) return false;
  legacy_state = 2;
  const bool ok = tags();
  const bool reopened = WriteTag("<legacy>");
  legacy_state = 1;
  return ok && reopened;
}

namespace {

std::string signed_points(bool relative, double inches) {
  const std::string v = FormatPclNumber(72 * inches);
  return (relative && inches >= 0 ? "+" : "") + v;
}

}  // namespace

void pcl_writer::mark_x(bool relative, double x) {
  if (!s_.page_used) return;
  const std::string v = signed_points(relative, relative ? x : x + s_.x_offset);
  WriteTag("<GOTO x=" + v + (s_.print_direction != 0 ? "pt align=base>" : "pt>"));
}

void pcl_writer::mark_y(bool relative, double y) {
  if (legacy_state == 1 && !s_.page_used) return;
  const std::string v = signed_points(relative, relative ? y : y + s_.y_offset + s_.top_margin);
  WriteTag("<GOTO y=" + v + (relative ? "pt>" : "pt align=base>"));
}

void pcl_writer::MarkPageUsed() {
  if (s_.page_used) return;
  s_.page_used = 1;
  mark_x(false, s_.cursor_x);
  EnsureCursorY(s_);
  mark_y(false, s_.cursor_y);
}

bool pcl_writer::Draw(job::draw_action action, bool reads_page) {
  if (defining_macro || legacy_state != 1) return true;
  MarkPageUsed();
  // The marker plays where the reader's position is: both coordinates are
  // marked again, as the cursor may have moved without a mark.
  mark_x(false, s_.cursor_x);
  EnsureCursorY(s_);
  mark_y(false, s_.cursor_y);
  const std::string tag = sink_.queue_drawing(std::move(action), reads_page);
  return tag.empty() || WriteTag(tag);
}

bool pcl_writer::line_feed(bool add_cr) {
  EnsureCursorY(s_);
  if (add_cr && s_.line_termination > 1 && !carriage_return(false)) return false;
  const double line = s_.vmi / 48;
  if (s_.perforation_skip == 1 && s_.print_direction == 0 && s_.cursor_y + line > s_.text_bottom)
    return form_feed();
  if (s_.perforation_skip == 0 && s_.cursor_y + s_.top_margin + line > s_.page_length) {
    if (!form_feed()) return false;
    SetCursorY(s_, false, line * 0.75 - s_.top_margin, this);
    return true;
  }
  if (s_.print_direction != 0) {
    MoveAcrossLines(s_, true, line, this);
    return true;
  }
  if (s_.page_used && !Write("\n")) return false;
  s_.cursor_y += line;
  // The markup's line break starts at the left margin; a bare LF keeps
  // the column.
  if (s_.page_used && s_.cursor_x != s_.left_margin) mark_x(false, s_.cursor_x);
  return true;
}

bool pcl_writer::form_feed() {
  // The column the next page starts in is the stream's, not the overlay's.
  const double x = s_.cursor_x;
  if (!defining_macro && before_page_end && !before_page_end()) return false;
  if (!Write("\f")) return false;
  ++page_number;
  // The new page is empty: its first mark writes the whole position, and a
  // marker now would make the reader start a page that may stay blank.
  s_.page_used = 0;
  if (s_.print_direction != 0) {
    // The top of the turned page: its first line, at the start of the line.
    if (s_.line_termination >= 2) to_line_start();
    MoveAcrossLines(s_, false, ThreeQuarterLine(s_), this);
    return true;
  }
  if (s_.line_termination < 2) SetCursorX(s_, false, x, this);
  else s_.cursor_x = s_.left_margin;
  SetCursorY(s_, false, ThreeQuarterLine(s_), this);
  return true;
}

void pcl_writer::to_line_start() {
  // The start of a turned line is the edge of the text area the line
  // runs from.
  switch (s_.print_direction) {
    case 90: SetCursorY(s_, false, s_.text_bottom, this); break;
    case 180: SetCursorX(s_, false, s_.page_width - 2 * s_.x_offset, this); break;
    case 270: SetCursorY(s_, false, 0, this); break;
    default: s_.cursor_x = s_.left_margin; break;
  }
}

bool pcl_writer::carriage_return(bool add_lf) {
  if (s_.print_direction == 0 && s_.page_used && !Write("\r")) return false;
  to_line_start();
  if (add_lf && (s_.line_termination == 1 || s_.line_termination == 3)) return line_feed(false);
  return true;
}

bool pcl_writer::ActsOnControl(unsigned char code) {
  switch (code) {
    case 0: case 8: case 9: case 10: case 11: case 12: case 13: case 32: return true;
    default: return false;
  }
}

bool pcl_writer::ControlCode(unsigned char code) {
  switch (code) {
    case 0: case 11: return true;
    case 8:
      if (!Write("\b")) return false;
      AdvanceAlongLine(s_, -s_.hmi / 120);
      return true;
    case 9:
      if (s_.hmi == 0) return true;
      MoveAlongLine(s_, true, TabColumns(s_) * s_.hmi / 120, this);
      return true;
    case 10: return line_feed(true);
    case 12: return form_feed();
    case 13: return carriage_return(true);
    case 32: MoveAlongLine(s_, true, s_.hmi / 120, this); return true;
    default: return true;
  }
}

bool pcl_writer::EndPage() {
  if (!form_feed()) return false;
  if (!defining_macro) s_.page_used = 0;
  s_.cursor_x = s_.left_margin;
  s_.cursor_y = ThreeQuarterLine(s_);
  return true;
}

bool pcl_writer::ApplyMargins() {
  return Bracket([&] {
    const bool ok = WriteTag("<BODY topmargin=" + FormatPclNumber(s_.top_margin + s_.y_offset) +
                             "in LEFTMARGIN=" + FormatPclNumber(s_.left_margin + s_.x_offset) + "in>");
    if (s_.cursor_x < s_.left_margin) s_.cursor_x = s_.left_margin;
    mark_x(false, s_.cursor_x);
    return ok;
  });
}

bool pcl_writer::MediaNameData(std::string_view data) {
  if (data.empty()) return true;
  const auto op = static_cast<unsigned char>(data[0]);
  if (op != 100) {
    if (log) log("PCL error: Unhandled alphanumeric ID (&nW) " + std::to_string(op));
    return true;
  }
  // The name comes from the stream: it must not be able to close the
  // attribute or the tag.
  s_.media_name = SafePclAttributeValue(data.substr(1));
  return Bracket([&] { return WriteTag("<pagesize media=\"" + s_.media_name + "\">"); });
}

}  // namespace tessara::pcl

// How the PCL5 converter writes its pages: ZTML text handed to a markup
// sink, cursor markers as GOTO tags, control codes, page ends and the
// page-level tags written between "</legacy>" and "<legacy>".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/languages/pcl/pcl_page.h"
#include "engine/job/drawing.h"
#include "engine/languages/pcl/pcl_types.h"

namespace tessara::pcl {

// Receives the ZTML the converter writes, as UTF-8; the job's text entry
// in the engine.  false stops the conversion.
class pcl_markup_sink {
 public:
  virtual ~pcl_markup_sink() = default;
  virtual bool write(std::string_view ztml) = 0;
  // Queues a drawing on the job; answers the tag that plays it where it
  // stands in the markup, or "" when this sink draws nothing.  `reads_page`:
  // the drawing may combine with what the page beneath it holds.
  virtual std::string queue_drawing(job::draw_action action, bool reads_page) {
    (void)action;
    (void)reads_page;
    return {};
  }
};

class pcl_writer : public cursor_marks {
 public:
  pcl_writer(pcl_markup_sink& sink, pcl_type& state) : sink_(sink), s_(state) {}

  std::uint8_t legacy_state = 0;  // 0 no header yet, 1 inside LEGACY, 2 closed for a tag
  std::uint8_t defining_macro = 0;
  std::int32_t page_number = 1;
  std::function<void(const std::string&)> log;  // "PCL error: " lines
  // Runs before every page end (the page's overlay); false stops writing.
  std::function<bool()> before_page_end;

  bool Write(std::string_view text);
  bool WriteTag(std::string_view text);      // 0x1A in front inside LEGACY
  bool WriteTagPart(std::string_view text);

  // Writes tags from inside LEGACY: closes it, runs `tags`, opens it again.
  // Outside LEGACY nothing is written; the document header will carry the
  // state.
  bool Bracket(const std::function<bool()>& tags);

  void mark_x(bool relative, double x) override;
  void mark_y(bool relative, double y) override;
  void MarkPageUsed();

  // One control byte of the text (BS, HT, LF, FF, CR, space, NUL, VT);
  // false just when writing failed.
  bool ControlCode(unsigned char code);
  // Whether ControlCode acts on the byte; the others print as a character
  // of the symbol set (PC-8's glyphs) or as nothing.
  static bool ActsOnControl(unsigned char code);
  // Queues a drawing at the cursor: the page counts as used and the
  // cursor is marked, then the drawing's marker follows.  Nothing is
  // queued while a macro is being defined.  false just when writing failed.
  bool Draw(job::draw_action action, bool reads_page = false);
  bool EndPage();
  bool ApplyMargins();
  // The alphanumeric-id data: operation 100 names the media.
  bool MediaNameData(std::string_view data);

 private:
  bool form_feed();
  // With line termination 3 a CR adds an LF and an LF a CR, once each.
  bool line_feed(bool add_cr);
  bool carriage_return(bool add_lf);
  // The cursor to the start of the line in the print direction.
  void to_line_start();

  pcl_markup_sink& sink_;
  pcl_type& s_;
};

}  // namespace tessara::pcl

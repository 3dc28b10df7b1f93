// The PCL5 converter: a PCL5 stream (with PJL) turned into ZTML that the
// job's markup reader lays out.  It runs the scan parser's state machine and
// writes what the state changes mean: the document header, page-level tags
// between "</legacy>" and "<legacy>", FONT tags, text and cursor markers.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job/translators.h"
#include "engine/languages/pcl/pcl_parser.h"
#include "engine/languages/pcl/pcl_raster.h"
#include "engine/languages/pcl/pcl_softfonts.h"
#include "engine/languages/pcl/pcl_writer.h"

namespace tessara::shell {
struct parameter_type;
}

namespace tessara::pcl {

// A finished raster image and where it goes: the top-left corner on the
// logical page (the cursor, inches), the size on the page in inches.
// `turned`: the image was turned a quarter turn for the physical page, and
// its right edge stands at the cursor.
struct raster_placement {
  raster_bitmap bitmap;
  double x = 0, y = 0;
  double width = 0, height = 0;
  bool turned = false;
};

struct pcl_converter_hooks {
  // "PCL error: ..." and other debug lines.
  std::function<void(const std::string&)> debug_log;
  // Lines logged whatever the debug setting (the job stops on them).
  std::function<void(const std::string&)> log;
  // Whether a face of that name is installed; unset: every face is.
  std::function<bool(std::string_view face)> face_installed;
  // The printer dialog shown before the document starts when
  // ask_for_printer is set; false cancels the conversion.
  std::function<bool()> choose_printer;
  // A language other than PCL named by PJL, with the stream that follows
  // the line naming it, and whether the stream has printed pages: true when
  // the job takes that stream over (the conversion then ends without a
  // fault, its pages printed first).
  std::function<bool(const std::string& language, std::string_view rest, bool printed)> other_language;
  // How far proportional text advances, in inches, in the font its FONT tag
  // names (face list, size in points, weight, slant) as the markup draws it;
  // below 0 when it cannot be measured.  Unset: count / pitch.
  std::function<double(const std::string& faces, double points, bool bold, bool italic, std::string_view utf8)>
      text_width;
  // Sees each finished raster image before it is queued for drawing (tests
  // and fuzzing read it back); false stops the conversion.
  std::function<bool(raster_placement& image)> draw_raster;
  // Sends a status read-back response to the sender of the job (a two-way
  // connection); false, or unset, when the job has no way back.
  std::function<bool(std::string_view response)> status_reply;
};

// The slot that stands in for a downloaded font: the selection's size with
// the header's spacing, style, weight, typeface and (when known) symbol set.
font_slot StandInSlot(const font_slot& slot, const soft_font_descriptor& d);

// The response text of a status read-back command (codes 129, 130 and 132 of
// the command table), from the state the inquiry sees; empty for other codes.
std::string PclStatusResponse(const pcl_type& state, std::int32_t code, std::string_view value);

class pcl_converter : public pcl_parser {
 public:
  pcl_converter(pcl_markup_sink& sink, const pcl_settings& settings, pcl_converter_hooks hooks = {});

  // Takes the next bytes of the stream; false when the stream must stop
  // (a foreign printer language, or the markup could not be written).
  bool Convert(std::string_view data);
  // The stream ended without a page end: an image still open is drawn and
  // the overlay plays on the last page, as a printer does at the end of a
  // job.  False when the markup could not be written.
  bool Finish();

  // Saves or restores the whole conversion state around a nested
  // conversion: the state is swapped, so nothing points into a copy.
  void SwapState(pcl_converter& other);

  std::int32_t page_number() const { return writer_.page_number; }

  // Queues a drawing at the PCL cursor (see engine/job/drawing.h): the
  // document is begun if it was not, the page counts as used, and the
  // markup gets the drawing's marker where the text now stands.
  void Draw(job::draw_action action);

  // Show the printer dialog before the document header; nothing in the
  // stream sets it.
  bool ask_for_printer = false;

  // The FONT (or BARCODE) tag of the active slot; the face list it names.
  std::string FontTag();
  std::string FaceList(const font_slot& slot, double& size_factor, bool& proportional);

  bool OutputText(std::string_view text) override;
  void Error(const std::string& text) override;
  void Log(const std::string& text) override;
  void ExecuteCommand(std::string_view group, std::string_view value, char final_char) override;
  void BeginOutput() override;
  void FormFeed() override;
  bool LanguageChosen(pjl_language language, const std::string& name) override;

  // Runs a stored macro: 2 executes it in line, 3 calls it (the state
  // comes back afterwards, the cursor stays where the macro left it), 4
  // plays it as the page overlay.  False when it was not run.
  bool RunMacroOverlay(std::int32_t id, int mode);
  // Bytes macros may replay: this much, plus kMacroReplayPerByte for every
  // byte of the stream read so far.  Past it macros no longer run, so
  // macros that run one another end in bounded time.
  std::int64_t macro_replay_base = std::int64_t{16} << 20;
  static constexpr std::int64_t kMacroReplayPerByte = 32;

  // The fonts the stream downloaded.
  pcl_soft_fonts& soft_fonts() { return soft_fonts_; }
  // Builds the private face of a TrueType download whose glyphs changed;
  // true when the font has a face to draw with.
  bool BuildSoftFontFace(pcl_soft_font& font);

 private:
  enum class block_kind { none, transparent, media_name, raster, raster_plane, image_config, pattern, font_header, font_char };

  void check(bool ok);
  void sync();
  bool write_text(std::string_view text, bool show_controls);
  bool write_mapped(std::string_view bytes, bool show_controls);
  bool write_spaces(std::size_t n);
  bool write_barcode(std::string_view bytes);
  bool select_font();
  void end_page_if_used();
  void restore_page_setup(const pcl_type& was);
  void underline_gap(double from_x, double to_x);
  bool bracket(const std::string& tags);
  bool margin_bracket(bool with_y);
  std::optional<std::string> page_paper_attributes() const;
  std::string document_header();
  std::string resolve_faces(const std::vector<std::string>& faces, bool fixed, bool serif) const;
  void receive_block(std::string_view data);
  // Raster graphics: a transfer begins (also implicitly, with rows before a
  // start) and ends, drawing what it collected.
  void start_raster(std::int32_t mode);
  void end_raster();
  bool raster_gate(std::int32_t code);
  void fill_rectangle(std::int64_t fill);
  bool play_overlay_before_page_end();
  bool before_page_end();
  // Downloaded fonts (pcl_softfont_text.cpp).
  bool soft_font_command(std::int32_t code, std::string_view group, std::string_view value, char final_char);
  // Text in the selected downloaded font; `drawn` when it printed it.  A
  // TrueType download no font file could be made of gives `stand_in`, the
  // slot the text prints in instead.
  bool soft_font_text(std::string_view text, bool show_controls, bool& drawn, std::optional<font_slot>& stand_in);
  bool write_plain_text(std::string_view text, bool show_controls);
  void draw_soft_bitmap(const pcl_soft_font& font, const soft_char& c);
  void draw_soft_glyph(pcl_soft_font& font, std::uint16_t glyph, double em);

  pcl_writer writer_;
  pcl_converter_hooks hooks_;
  block_kind block_ = block_kind::none;
  bool stopped_ = false;
  bool handed_over_ = false;
  // Cursor positions of ESC&f0S, taken back by ESC&f1S; in_markup: the
  // markup saved it too.
  struct saved_cursor {
    double x = 0, y = 0;
    bool in_markup = false;
  };
  std::vector<saved_cursor> cursor_stack_;
  // Where raster rows start along the sheet's rows (x, or y on a page whose
  // rows run up or down the layout): set by the last raster start; NaN for
  // the page's own margin.
  static constexpr double kPageRasterMargin = std::numeric_limits<double>::quiet_NaN();
  double raster_margin_ = kPageRasterMargin;
  double default_raster_margin(std::int32_t quarter) const;
  double raster_row_position();
  // The proportional font of the last FONT tag, for measuring its text
  // (no faces for a fixed-pitch one).
  struct measured_font {
    std::string faces;
    double points = 0;
    bool bold = false, italic = false;
  } measured_font_;
  // Macros running inside one another; the overlay being played.
  int macro_depth_ = 0;
  bool playing_overlay_ = false;
  std::int64_t macro_replayed_ = 0;
  // The stream's bytes read when the outermost macro started (the count
  // runs on through the macros' own bytes).
  std::int64_t stream_consumed_ = 0;
  // A macro ran too deep or past the replay bound: every macro running
  // ends, up to the one the stream started.
  bool runaway_ = false;
  bool runaway_logged_ = false;
  pcl_raster raster_;
  pcl_soft_fonts soft_fonts_;
};

// Barcode data of a run for the barcode sets (indexes 40-42).
std::string BarcodeTextOfRun(std::string_view run, std::int32_t set_index);

// The maker of the HP-GL/2 section of a converter that draws into a job
// (none: plots are stepped over).
using hpgl_section_maker = std::shared_ptr<hpgl_section> (*)(job::zt_job& job, pcl_converter& converter);

// The translator of PCL5 input into the job's markup (the table's PCL5
// translator): the converter's ZTML goes in through the job's text entry,
// HP-GL/2 sections are drawn by what `hpgl` makes (none: they are skipped).
std::unique_ptr<job::input_translator> MakePclTranslator(job::zt_job& job, hpgl_section_maker hpgl);

// The connection back to the sender of the jobs this process prints (a
// socket or pipe the run was handed; -1: none): status read-back answers
// are written there, as a printer answers on its connection.  The caller
// keeps the descriptor open while jobs run and closes it afterwards.
void SetPclStatusReply(int fd);
int PclStatusReply();

// Answers the status inquiries of a PCL stream on `socket` while the
// stream is still arriving, as a printer does: given the stream's bytes
// in order from its start, it keeps the conversion's state (nothing is
// written) and sends each answer at once.
std::function<void(std::string_view bytes)> MakePclStatusAnswerer(int socket, const shell::parameter_type& settings);

}  // namespace tessara::pcl

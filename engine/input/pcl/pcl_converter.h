// The PCL5 converter: a PCL5 stream (with PJL) turned into ZTML that the
// job's markup reader lays out.  It runs the scan parser's state machine and
// writes what the state changes mean: the document header, page-level tags
// between "</legacy>" and "<legacy>", FONT tags, text and cursor markers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/input/pcl/pcl_parser.h"
#include "engine/input/pcl/pcl_writer.h"

namespace tessara::pcl {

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
  // A language other than PCL named by PJL before anything was printed,
  // with the stream that follows the line naming it: true when the job
  // takes that stream over (the conversion then ends without a fault).
  std::function<bool(const std::string& language, std::string_view rest)> other_language;
  // How far proportional text advances, in inches, in the font its FONT tag
  // names (face list, size in points, weight, slant) as the markup draws it;
  // below 0 when it cannot be measured.  Unset: count / pitch.
  std::function<double(const std::string& faces, double points, bool bold, bool italic, std::string_view utf8)>
      text_width;
};

class pcl_converter : public pcl_parser {
 public:
  pcl_converter(pcl_markup_sink& sink, const pcl_settings& settings, pcl_converter_hooks hooks = {});

  // Takes the next bytes of the stream; false when the stream must stop
  // (a foreign printer language, or the markup could not be written).
  bool Convert(std::string_view data);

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

 private:
  enum class block_kind { none, transparent, media_name };

  void check(bool ok);
  void sync();
  bool write_text(std::string_view text, bool show_controls);
  bool write_mapped(std::string_view bytes, bool show_controls);
  bool write_spaces(std::size_t n);
  bool write_barcode(std::string_view bytes);
  bool select_font();
  void end_page_if_used();
  bool bracket(const std::string& tags);
  bool margin_bracket(bool with_y);
  std::string document_header();
  std::string resolve_faces(const std::vector<std::string>& faces, bool fixed, bool serif) const;
  void receive_block(std::string_view data);

  pcl_writer writer_;
  pcl_converter_hooks hooks_;
  block_kind block_ = block_kind::none;
  bool stopped_ = false;
  bool handed_over_ = false;
  // Cursor positions of ESC&f0S, taken back by ESC&f1S.
  std::vector<std::pair<double, double>> cursor_stack_;
  // The proportional font of the last FONT tag, for measuring its text
  // (no faces for a fixed-pitch one).
  struct measured_font {
    std::string faces;
    double points = 0;
    bool bold = false, italic = false;
  } measured_font_;
};

// Barcode data of a run for the barcode sets (indexes 40-42).
std::string BarcodeTextOfRun(std::string_view run, std::int32_t set_index);

// The maker of the HP-GL/2 section of a converter that draws into a job;
// the plot reader registers it (none: plots are stepped over).
using hpgl_section_maker = std::shared_ptr<hpgl_section> (*)(job::zt_job& job, pcl_converter& converter);
void RegisterHpglSection(hpgl_section_maker maker);
hpgl_section_maker FindHpglSection();

}  // namespace tessara::pcl

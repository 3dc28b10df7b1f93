// A scan-only PCL5 interpreter: it consumes a PCL5 stream with embedded PJL
// and HP-GL/2, keeps the converter's page, cursor and font state, and
// produces no output.  Subclasses see the printable text through OutputText.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/pcl/pcl_page.h"
#include "engine/languages/pcl/pcl_types.h"
#include "engine/input/pjl.h"

namespace tessara::pcl {

// A macro as recorded: its id, the bytes between the start and the stop of
// its definition, and whether a printer reset keeps it.
struct pcl_macro {
  std::int32_t id = 0;
  std::string bytes;
  bool permanent = false;
};

struct pcl_palette {
  std::int32_t id = 0;
  std::vector<std::uint32_t> colors{0xFFFFFF, 0x000000};  // RGB, 0xRRGGBB
  // The short form of the image-data configuration (colour space, pixel
  // encoding mode, bits per index, bits per primary x 3) and the long
  // form's further bytes.
  std::array<std::uint8_t, 6> config{0, 0, 1, 8, 8, 8};
  std::vector<std::uint8_t> long_form;
  std::uint8_t bits_per_index() const { return config[2]; }
};

// A downloaded user pattern: its id, whether a reset keeps it, and its
// size and rows (1 = coloured), checked against the block it came in.
struct pcl_user_pattern {
  std::int32_t id = 0;
  bool permanent = false;
  std::int32_t width = 0, height = 0;
  std::int32_t dpi_x = 300, dpi_y = 300;
  std::vector<std::uint8_t> rows;  // height rows of (width + 7) / 8 bytes
};

// Reads a user-pattern block (8-byte header, or 12 with the resolution
// form): false when the header is short, the size is 0 or beyond
// kMaxUserPatternSide, or the rows are missing.
inline constexpr std::int32_t kMaxUserPatternSide = 1024;
bool ParseUserPattern(std::string_view block, pcl_user_pattern& out);

// Where the text at the start of `input` ends: the first ESC, SO or SI.
// With two-byte text parsing a byte with the high bit set leads a pair, and
// a lead byte at the very end waits for its partner (`wait` set).
struct text_end {
  std::size_t length = 0;
  bool wait = false;
};
text_end FindPclTextEnd(std::string_view input, bool two_byte);

class pcl_parser;

// HP-GL/2 between ESC%#B and the escape that leaves it.  A section set on
// the parser interprets it; without one the plot is stepped over.
class hpgl_section {
 public:
  virtual ~hpgl_section() = default;
  // ESC%#B with its value, before any of the plot.
  virtual void Enter(std::int32_t value) = 0;
  // Takes the plot's next bytes; true when the plot was left, with the
  // bytes after the exit escape in `after` (they are PCL again).
  virtual bool Feed(std::string_view data, std::string& after) = 0;
  // The stream ended inside the plot: what it still holds is drawn.
  virtual void Finish() {}
  // The plot state copied aside around a called macro or an overlay, and
  // put back after it, so that the macro changes nothing of it.
  virtual std::shared_ptr<const void> SaveState() const { return nullptr; }
  virtual void RestoreState(const std::shared_ptr<const void>& saved) { (void)saved; }
};

class pcl_parser {
 public:
  explicit pcl_parser(const pcl_type& start, pcl_settings settings = {});
  virtual ~pcl_parser() = default;
  pcl_parser(const pcl_parser&) = delete;
  pcl_parser& operator=(const pcl_parser&) = delete;

  // Scans data; false means stop (the text hook asked to, or scanning failed).
  bool Feed(std::string_view data, bool restore = false);
  // Runs a complete text (a macro's bytes) on its own: the input pending
  // from the stream, data it still owes and the consumed count are set
  // aside and given back, so nothing of the text spills into the stream.
  bool FeedText(std::string_view text);

  // The text hook; the base makes sure cursor_y is set.
  virtual bool OutputText(std::string_view text);
  // The error hook: empty here; `text` comes without the "PCL error: " prefix.
  virtual void Error(const std::string& text);
  // Messages that are logged whatever the hook (the ignored paper source).
  virtual void Log(const std::string& text);

  // Exchanges the whole stream state (page, fonts, macros, pending input,
  // modes) with `other`; hooks and marks stay with their parser.
  void SwapState(pcl_parser& other);

  void SplitEscape(std::string_view sequence);
  virtual void ExecuteCommand(std::string_view group, std::string_view value, char final_char);
  void Reset();

  // Called before the first text or command of the stream is acted on; the
  // converter writes its document header here.
  virtual void BeginOutput();
  // A form feed that the stream's motion (not a text byte) makes.
  virtual void FormFeed();
  // PJL mode has ended on `language` (empty: keep the current mode).  This
  // is the one place where the language chooses the interpreter; false
  // stops the stream.
  virtual bool LanguageChosen(pjl_language language, const std::string& name);

  void EnsureCursorY();
  void SetCursorX(bool relative, double x);
  void SetCursorY(bool relative, double y);
  void ComputeHmiFromFont();

  std::int64_t binary_count = 0;
  std::uint8_t defining_macro = 0;
  std::string macro_text;
  std::uint8_t in_hpgl = 0;
  std::shared_ptr<hpgl_section> hpgl;
  std::uint8_t in_pjl = 0;
  std::uint8_t legacy_state = 0;
  std::uint8_t shift_state = 0;
  pcl_type saved;
  pjl_settings_type pjl_settings;
  std::vector<pcl_palette> palettes;
  std::int32_t overlay_macro = -1;
  std::vector<pcl_macro> macros;
  // The stored macro of that id; null when there is none.
  const pcl_macro* FindMacro(std::int32_t id) const;
  // The palette in force (never null: palette 0 is always there).
  const pcl_palette& ActivePalette() const;
  pcl_palette* FindPalette(std::int32_t id);
  void CopyPaletteColors(const pcl_palette& from, pcl_palette& to) { to = from; }
  // The configure-image-data block: the palette in force takes the
  // configuration and the default colours of its bits per index.
  void ConfigureImageData(std::string_view data);
  // User patterns: the block of ESC*c#W for the pattern id in force, and
  // the pattern-control operations.
  std::vector<pcl_user_pattern> patterns;
  void PatternData(std::string_view block);
  const pcl_user_pattern* FindPattern(std::int32_t id) const;
  void PatternControl(std::int64_t operation);
  std::function<void(std::string_view)> data_callback;
  std::uint8_t raster_active = 0;
  std::string pending;
  std::int64_t consumed = 0;
  pcl_type current;
  // Where cursor moves are marked; none for a pure scan.  The converter
  // points it at its writer so that every move becomes a GOTO marker.
  cursor_marks* marks = nullptr;

 protected:
  // PclCommandCode, remembered for the few commands a stream repeats (a
  // raster row is two or three of them).
  std::int32_t command_code(std::string_view group, char final_char);
  const pcl_type& default_state() const { return default_; }
  const pcl_settings& settings() const { return settings_; }

 private:
  enum class step { more, wait, stop };
  step feed_step();
  step feed_data();
  step feed_hpgl();
  step feed_text();
  void take(std::size_t n);
  void half_line_feed();
  void data_block(std::int64_t n, bool raster, bool bad, std::string_view group, std::string_view value,
                  char final_char, std::int32_t code);
  void select_symbol_set(font_slot& slot, std::string_view value, char final_char);
  void macro_control(std::int64_t n);
  void set_palette_colors(const std::vector<std::uint32_t>& colors);

  pcl_settings settings_;
  pcl_type default_;
  std::int32_t macro_id_defining_ = 0;
  std::int64_t skip_count_ = 0;  // bytes of an over-long data block still to drop
  // Where the scan of the escape pending goes on, and the escape's place in
  // the stream.
  std::size_t escape_resume_ = 0;
  std::int64_t escape_resume_at_ = -1;
  struct known_command {
    char group[3] = {};
    std::uint8_t length = 0xFF;  // none yet
    char final_char = 0;
    std::int32_t code = 0;
  };
  std::array<known_command, 8> known_{};
  std::size_t known_next_ = 0;
};

}  // namespace tessara::pcl

/*
 * Turns a byte stream of PCL, with PJL lines and HP-GL/2 plots mixed in, into changes of a parser
 * state. Feed appends bytes to `pending` and repeats feed_step, which hands the front of the
 * buffer to PJL line processing, to the data owed after an escape (feed_data), to HP-GL/2
 * (feed_hpgl), or to text and escapes (feed_text). Each escape is split into commands that
 * ExecuteCommand applies to `current`, the palettes, the user patterns and the stored macros.
 * `consumed` counts the bytes taken from the stream, and `binary_count` or `skip_count_` say how
 * many bytes after an escape are data. While `defining_macro` is set, the bytes read go into
 * `macro_text` rather than being output.
 */
#include "engine/languages/pcl/pcl_parser.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>

#include "engine/input/pcl_commands.h"
#include "engine/languages/pcl/pcl_fonts.h"
#include "engine/languages/pcl/pcl_page.h"
#include "engine/languages/pcl/pcl_symbols.h"
#include "engine/input/pjl.h"

namespace tessara::pcl {
namespace {

// These three bytes end a text run in FindPclTextEnd; feed_text then handles each of them itself.
constexpr char kEsc = 27, kSO = 14, kSI = 15;

// A macro being defined holds at most this much; more is dropped.
constexpr std::size_t kMaxMacroText = 4 * 1024 * 1024;
// Macros stored at once; more push the oldest out.
constexpr std::size_t kMaxMacros = 64;
// Cap on the bytes of all stored macros together with the one being closed; macro_control drops
// the oldest until the total fits.
constexpr std::size_t kMaxMacroBytes = 16 * 1024 * 1024;
// Palettes of PCL hold up to 256 colours (8 bits per index).
constexpr std::int64_t kMaxPaletteColors = 256;
// Palettes and user patterns a stream may hold at once.
constexpr std::size_t kMaxPalettes = 64;
// Only new pattern ids count against this; a pattern whose id is already stored is replaced even
// at the limit.
constexpr std::size_t kMaxPatterns = 256;

// Clamps to the range from -(2^31 - 1) to 2^31 - 1, one above the smallest int32; for example
// 5000000000 becomes 2147483647.
std::int32_t clamp32(std::int64_t n) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, -(1LL << 31) + 1, (1LL << 31) - 1));
}

// Once `to` holds kMaxMacroText bytes, later bytes are silently dropped; with 3 bytes of room
// left, appending 10 keeps the first 3.
void append_bounded(std::string& to, std::string_view bytes) {
  if (to.size() < kMaxMacroText) to.append(bytes.substr(0, kMaxMacroText - to.size()));
}

}  // namespace

// Measures the text before the first ESC, SO or SI. In two-byte mode a byte of 128 or more starts
// a pair whose second byte is taken as text unchecked, even if it is ESC. If such a lead byte is
// the last byte of the input, the length stops before it and `wait` is set so the caller waits for
// its partner. For example, "AB" followed by ESC gives length 2 with wait false.
text_end FindPclTextEnd(std::string_view in, bool two_byte) {
  text_end r;
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (two_byte && c >= 128) {
      if (i + 1 >= in.size()) {
        r.length = i;
        r.wait = true;
        return r;
      }
      i += 2;
      continue;
    }
    if (c == kEsc || c == kSO || c == kSI) break;
    ++i;
  }
  // A pair is stepped over only when both of its bytes are present, so the length stays within the
  // input.
  r.length = std::min(i, in.size());
  return r;
}

// `default_` is the state Reset returns to. One unnamed palette is pushed so that index 0 exists,
// which ActivePalette falls back to.
pcl_parser::pcl_parser(const pcl_type& start, pcl_settings settings)
    : current(start), settings_(std::move(settings)), default_(MakeDefaultPclState(settings_)) {
  palettes.push_back(pcl_palette{});
}

// Output here only settles the cursor row; returning false would make feed_text take the text and
// stop the feed.
bool pcl_parser::OutputText(std::string_view) {
  EnsureCursorY();
  return true;
}

// Errors and log lines are discarded in this class.
void pcl_parser::Error(const std::string&) {}

void pcl_parser::BeginOutput() {
  // Moves from 0 to 2 on the first text or escape, so a later "@PJL" no longer starts PJL mode in
  // feed_step.
  if (legacy_state == 0) legacy_state = 2;
}

bool pcl_parser::LanguageChosen(pjl_language language, const std::string&) {
  // Feeding stops after PJL only when the chosen language is classified as other.
  return language != pjl_language::other;
}
void pcl_parser::Log(const std::string&) {}

void pcl_parser::EnsureCursorY() { pcl::EnsureCursorY(current); }
void pcl_parser::SetCursorX(bool relative, double x) { pcl::SetCursorX(current, relative, x, marks); }
void pcl_parser::SetCursorY(bool relative, double y) { pcl::SetCursorY(current, relative, y, marks); }
void pcl_parser::ComputeHmiFromFont() { pcl::ComputeHmiFromFont(current, settings_); }

// Restores the default state and a single default palette, clears temporary user patterns
// (operation 1), and deletes every macro that is not permanent; permanent patterns and macros
// survive.
void pcl_parser::Reset() {
  current.page_used = 0;
  current = default_;
  palettes.assign(1, pcl_palette{});
  current.palette = 0;
  PatternControl(1);
  overlay_macro = -1;
  std::erase_if(macros, [](const pcl_macro& m) { return !m.permanent; });
}

// Exchanges the whole parse state with another parser, settings and defaults included; the command
// cache, `hpgl`, `data_callback` and `marks` are not swapped and stay with each parser.
void pcl_parser::SwapState(pcl_parser& other) {
  using std::swap;
  swap(current, other.current);
  swap(saved, other.saved);
  swap(pending, other.pending);
  swap(binary_count, other.binary_count);
  swap(defining_macro, other.defining_macro);
  swap(macro_text, other.macro_text);
  swap(in_hpgl, other.in_hpgl);
  swap(in_pjl, other.in_pjl);
  swap(legacy_state, other.legacy_state);
  swap(shift_state, other.shift_state);
  swap(pjl_settings, other.pjl_settings);
  swap(palettes, other.palettes);
  swap(patterns, other.patterns);
  swap(overlay_macro, other.overlay_macro);
  swap(macros, other.macros);
  swap(raster_active, other.raster_active);
  swap(consumed, other.consumed);
  swap(settings_, other.settings_);
  swap(default_, other.default_);
  swap(macro_id_defining_, other.macro_id_defining_);
  swap(skip_count_, other.skip_count_);
  swap(escape_resume_, other.escape_resume_);
  swap(escape_resume_at_, other.escape_resume_at_);
}

// Looks up a command code through a small cache of group and final character, where 'a' and 'A'
// are separate entries. Groups longer than a cache slot bypass the cache. New entries overwrite
// slots in turn, so once the cache is full the oldest slot is reused.
std::int32_t pcl_parser::command_code(std::string_view group, char final_char) {
  if (group.size() > sizeof(known_command::group)) return PclCommandCode(group, final_char);
  for (const known_command& k : known_)
    if (k.length == group.size() && k.final_char == final_char && group == std::string_view(k.group, k.length))
      return k.code;
  known_command& k = known_[known_next_++ % known_.size()];
  std::copy(group.begin(), group.end(), k.group);
  k.length = static_cast<std::uint8_t>(group.size());
  k.final_char = final_char;
  k.code = PclCommandCode(group, final_char);
  return k.code;
}

// `consumed` is the stream offset that feed_step uses to find the stream start and feed_text uses
// to match an escape's resume point.
void pcl_parser::take(std::size_t n) {
  pending.erase(0, n);
  consumed += static_cast<std::int64_t>(n);
}

// In normal mode the data is appended and parsed as far as it goes. In restore mode the data is
// parsed on its own, with the pending bytes and the escape resume point set aside and put back
// afterwards, so any unfinished tail of `data` is dropped. The result is true only when parsing
// paused for more input; a stop or an exception gives false.
bool pcl_parser::Feed(std::string_view data, bool restore) {
  std::string aside;
  const std::size_t resume_aside = escape_resume_;
  const std::int64_t resume_at_aside = escape_resume_at_;
  if (restore) {
    aside.swap(pending);
    pending.assign(data);
    // -1 never equals `consumed`, so the first escape in this data is scanned from its start.
    escape_resume_at_ = -1;
  } else {
    pending.append(data);
  }
  bool ok = true;
  try {
    for (;;) {
      const step s = feed_step();
      if (s == step::more) continue;
      ok = s == step::wait;
      break;
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (restore) {
    pending.swap(aside);
    escape_resume_ = resume_aside;
    escape_resume_at_ = resume_at_aside;
  }
  return ok;
}

// Parses `text` as a stream of its own. Owed data, skip counts, the resume point and `consumed`
// are zeroed and then restored afterwards, so a block the outer stream still owes cannot be filled
// from this text, and the outer offset does not move.
bool pcl_parser::FeedText(std::string_view text) {
  std::string aside;
  aside.swap(pending);
  const std::int64_t owed = binary_count, skipping = skip_count_, counted = consumed;
  const std::size_t resume = escape_resume_;
  const std::int64_t resume_at = escape_resume_at_;
  binary_count = skip_count_ = 0;
  escape_resume_at_ = -1;
  const bool ok = Feed(text);
  pending.swap(aside);
  escape_resume_ = resume;
  escape_resume_at_ = resume_at;
  binary_count = owed;
  skip_count_ = skipping;
  consumed = counted;
  return ok;
}

pcl_parser::step pcl_parser::feed_step() {
  if (pending.empty()) return step::wait;
  // A stream that starts with a PJL line (no universal exit before it) is
  // in PJL from its first byte.
  if (consumed == 0 && !in_pjl && legacy_state == 0 && pending.rfind("@PJL", 0) == 0) in_pjl = 1;
  // Data owed after an escape comes before everything else, even in HP-GL/2 or PJL mode.
  if (skip_count_ > 0 || binary_count > 0) return feed_data();
  if (in_hpgl) return feed_hpgl();
  if (in_pjl) {
    const std::size_t before = pending.size();
    bool on = true;
    std::string rest;
    // The PJL lines handled are removed and the unhandled remainder is left in `rest`; `on` is
    // cleared when the stream leaves PJL.
    ProcessPjlLine(pending, on, rest, pjl_settings, [this](const std::string& text) { Log(text); });
    in_pjl = on ? 1 : 0;
    consumed += static_cast<std::int64_t>(before - rest.size());
    pending.swap(rest);
    // Still in PJL with nothing taken means an incomplete line.
    if (in_pjl && pending.size() == before) return step::wait;
    if (!in_pjl && !LanguageChosen(ClassifyPjlLanguage(pjl_settings.language), pjl_settings.language))
      return step::stop;
    return step::more;
  }
  return feed_text();
}

// Skipped bytes are discarded as they arrive, across as many Feed calls as needed; with 10 to skip
// and 4 pending, 4 are taken, 6 remain and the parser waits. A binary block, by contrast, is
// delivered only once it is whole, either to the macro text or to the callback.
pcl_parser::step pcl_parser::feed_data() {
  if (skip_count_ > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(skip_count_, pending.size()));
    take(n);
    skip_count_ -= static_cast<std::int64_t>(n);
    return skip_count_ > 0 ? step::wait : step::more;
  }
  // The whole block is held in `pending` until it arrives; blocks longer than kMaxPclDataBlock
  // were turned into skips in feed_text.
  if (static_cast<std::int64_t>(pending.size()) < binary_count) return step::wait;
  const auto n = static_cast<std::size_t>(binary_count);
  const std::string_view block(pending.data(), n);
  if (defining_macro) append_bounded(macro_text, block);
  else if (data_callback) data_callback(block);
  take(n);
  binary_count = 0;
  return step::more;
}

// HP-GL/2 is passed over up to the escape that leaves it; other escapes
// inside it are consumed and ignored.
pcl_parser::step pcl_parser::feed_hpgl() {
  // With a handler and no macro being defined, every pending byte is handed over. The handler
  // returns false while the plot goes on, and true with the bytes after the exit in `after`, which
  // are put back and uncounted.
  if (hpgl && !defining_macro) {
    const std::string data = std::move(pending);
    pending.clear();
    consumed += static_cast<std::int64_t>(data.size());
    std::string after;
    if (!hpgl->Feed(data, after)) return step::wait;
    in_hpgl = 0;
    consumed -= static_cast<std::int64_t>(after.size());
    pending = std::move(after);
    return step::more;
  }
  // Without a handler the plot is passed over, and the cursor held here is restored when it ends.
  const double x = current.cursor_x;
  EnsureCursorY();
  const double y = current.cursor_y;
  for (;;) {
    const std::size_t esc = pending.find(kEsc);
    // A macro being defined keeps its plot: it is drawn when the macro runs.
    if (esc == std::string::npos) {
      if (defining_macro) append_bounded(macro_text, pending);
      take(pending.size());
      return step::wait;
    }
    if (defining_macro) append_bounded(macro_text, std::string_view(pending).substr(0, esc));
    take(esc);
    const escape_scan sc = ScanPclEscape(pending);
    if (sc.kind == escape_scan::incomplete) return step::wait;
    // For ESC followed by "%0A" the length is 4, so `end` is 3 and `body` is "%0A".
    const std::size_t end = sc.length - 1;  // the escape's last byte
    const std::string body = pending.substr(1, end);
    // The universal exit ends the plot and is read again as PCL.
    const bool job_end = body == "%-12345X";
    if (defining_macro && !job_end) append_bounded(macro_text, std::string_view(pending).substr(0, end + 1));
    // The universal exit is left in `pending` so that feed_text reads it as PCL.
    if (!job_end) take(end + 1);
    // feed_data takes the skipped data next, then control returns here because `in_hpgl` is still
    // set; skipped data is never added to the macro text.
    if (sc.data > 0) {
      // The data a command carries is passed over, whatever it holds.
      skip_count_ = sc.data;
      return step::more;
    }
    if (body == "%1A" || body == "%0A" || body == "%A" || body == "E" || job_end) {
      in_hpgl = 0;
      SetCursorX(false, x);
      SetCursorY(false, y);
      return step::more;
    }
  }
}

pcl_parser::step pcl_parser::feed_text() {
  // Text parsing value 38 selects two-byte text.
  const text_end te = FindPclTextEnd(pending, current.text_parsing == 38);
  if (te.length > 0) {
    const std::string text = pending.substr(0, te.length);
    if (defining_macro) {
      append_bounded(macro_text, text);
    } else {
      BeginOutput();
      // The text is still taken before stopping, so it is not output twice.
      if (!OutputText(text)) {
        take(te.length);
        return step::stop;
      }
    }
    take(te.length);
    return step::more;
  }
  // Nothing to output and `wait` set means a lone lead byte at the end of the buffer.
  if (te.wait) return step::wait;
  const char c = pending[0];
  // SO selects font slot 1 and SI slot 0. While a macro is being defined only `shift_state`
  // changes and the byte is kept in the macro text.
  if (c == kSO || c == kSI) {
    shift_state = c == kSO ? 1 : 0;
    if (!defining_macro) {
      current.active_slot = shift_state;
      current.font_current = 0;
      ComputeHmiFromFont();
    }
    if (defining_macro) append_bounded(macro_text, std::string_view(pending).substr(0, 1));
    take(1);
    return step::more;
  }
  // ESC
  // A page of rows in one escape is read on from where its scan stood, when
  // that was a scan of the escape at this place in the stream.
  const escape_scan sc = ScanPclEscape(pending, escape_resume_at_ == consumed ? escape_resume_ : 0);
  switch (sc.kind) {
    case escape_scan::incomplete:
      escape_resume_ = sc.resume;
      escape_resume_at_ = consumed;
      return step::wait;
    // Only the ESC is dropped, so the byte after it is read again as text.
    case escape_scan::bad_second: {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(pending[1]));
      Error(std::string("Bad code: second char is hex ") + hex);
      take(1);
      return step::more;
    }
    case escape_scan::too_long:
      Error("Bad code: escape sequence too long");
      take(1);
      return step::more;
    case escape_scan::control:
      // A terminal's colour or cursor code: dropped whole, inside a macro too.
      take(sc.length);
      return step::more;
    case escape_scan::sequence:
      break;
  }
  BeginOutput();
  const std::string seq = pending.substr(0, sc.length);
  // Cleared before the commands run and set only afterwards from the scan, so the escape's data is
  // counted once.
  binary_count = 0;
  // The escape that opens a definition and the one that closes it are both left out of the macro
  // text: the first because nothing was being defined before it, the second because definition has
  // ended after it.
  const bool was_defining = defining_macro != 0;
  SplitEscape(seq);
  if (was_defining && defining_macro) append_bounded(macro_text, seq);
  take(sc.length);
  // The data of the escape's last command follows it.
  if (sc.data > kMaxPclDataBlock) skip_count_ = sc.data;
  else binary_count = sc.data;
  return step::more;
}

// SplitPclEscape calls ExecuteCommand for each command and Error for each message, and hands on
// data found inside the escape. During a definition that data is dropped here, because feed_text
// stores the whole escape.
void pcl_parser::SplitEscape(std::string_view seq) {
  // A block inside the escape goes where a block after it would: a macro
  // being defined keeps the whole escape instead.
  SplitPclEscape(
      seq, [this](std::string_view g, std::string_view v, char f) { ExecuteCommand(g, v, f); },
      [this](const std::string& t) { Error(t); },
      [this](std::string_view bytes) {
        if (!defining_macro && data_callback) data_callback(bytes);
      });
}

// Only records whether raster data is active and reports bad or oversized blocks; the escape scan
// counts the bytes that follow.
void pcl_parser::data_block(std::int64_t n, bool raster, bool bad, std::string_view group,
                            std::string_view value, char final_char, std::int32_t code) {
  // How many bytes follow is the escape scan's to say (PclDataBytes).
  raster_active = raster ? 1 : 0;
  if (bad) Error(BadCodeText(group, value, final_char, code));
  if (n > kMaxPclDataBlock) Error(BadCodeText(group, value, final_char, code) + " data block too long");
}

void pcl_parser::half_line_feed() {
  pcl_type& s = current;
  EnsureCursorY();
  // Half of the line height vmi/48; with a vmi of 8 that is 0.0833.
  const double half = s.vmi / 96;
  // With perforation skip on, passing the bottom of the text area feeds a form. With it off,
  // passing the page length feeds a form and puts the cursor at the three-quarter line of the new
  // page, less the top margin.
  if (s.perforation_skip == 1 && s.cursor_y + half > s.text_bottom) {
    FormFeed();
  } else if (s.perforation_skip == 0 && s.cursor_y + s.top_margin + half > s.page_length) {
    FormFeed();
    SetCursorY(false, ThreeQuarterLine(s) - s.top_margin);
  } else {
    SetCursorY(true, half);
  }
}

void pcl_parser::FormFeed() {
  current.cursor_y = ThreeQuarterLine(current);
  current.page_used = 0;
}

// Reads a pattern header of 8 bytes, or 12 when the first byte is 20, with a big-endian height in
// bytes 4-5 and width in bytes 6-7; rows are padded to whole bytes. A width of 10 and height of 3
// give rows of 2 bytes, 6 bytes of data, so an 8-byte header needs a block of at least 14 bytes;
// extra bytes are ignored.
bool ParseUserPattern(std::string_view block, pcl_user_pattern& out) {
  if (block.size() < 8) return false;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(block[i]); };
  const std::size_t header = byte(0) == 20 ? 12 : 8;
  const std::int32_t height = (byte(4) << 8) | byte(5), width = (byte(6) << 8) | byte(7);
  if (width < 1 || height < 1 || width > kMaxUserPatternSide || height > kMaxUserPatternSide) return false;
  const std::size_t row = static_cast<std::size_t>(width + 7) / 8;
  const std::size_t need = row * static_cast<std::size_t>(height);
  if (block.size() < header || block.size() - header < need) return false;
  out.width = width;
  out.height = height;
  if (header == 12) {
    const std::int32_t rx = (byte(8) << 8) | byte(9), ry = (byte(10) << 8) | byte(11);
    // A resolution of 0 in the 12-byte header falls back to 300.
    out.dpi_x = rx > 0 ? rx : 300;
    out.dpi_y = ry > 0 ? ry : 300;
  }
  out.rows.assign(block.begin() + static_cast<std::ptrdiff_t>(header),
                  block.begin() + static_cast<std::ptrdiff_t>(header + need));
  return true;
}

// An index outside the list gives the first palette, the one the constructor pushed.
const pcl_palette& pcl_parser::ActivePalette() const {
  const auto i = current.palette;
  return i >= 0 && i < static_cast<std::int32_t>(palettes.size()) ? palettes[static_cast<std::size_t>(i)]
                                                                   : palettes.front();
}

pcl_palette* pcl_parser::FindPalette(std::int32_t id) {
  for (auto& p : palettes)
    if (p.id == id) return &p;
  return nullptr;
}

// Stores the first 6 bytes as the configuration and bytes 6 to 122 as the long form, so a 10-byte
// block keeps 4 long-form bytes. The colours are then reset to fit the bits per index; widths of 3
// to 8 bits get only 8 entries.
void pcl_parser::ConfigureImageData(std::string_view data) {
  if (current.palette < 0 || current.palette >= static_cast<std::int32_t>(palettes.size())) return;
  pcl_palette& p = palettes[static_cast<std::size_t>(current.palette)];
  if (data.size() < 6) {
    Error("Configure image data too short: " + std::to_string(data.size()));
    return;
  }
  for (std::size_t i = 0; i < 6; ++i) p.config[i] = static_cast<std::uint8_t>(data[i]);
  p.long_form.assign(data.begin() + 6, data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(data.size(), 123)));
  const int bits = p.bits_per_index();
  if (bits == 1) p.colors = {0xFFFFFF, 0x000000};
  else if (bits == 2) p.colors = {0x000000, 0xFF0000, 0x00FF00, 0xFFFFFF};
  else if (bits >= 3 && bits <= 8)
    p.colors = {0x000000, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
  else p.colors.clear();
}

// Stores the block under the current area fill id. A pattern replacing one with the same id keeps
// its permanence; a new id is refused once kMaxPatterns are held.
void pcl_parser::PatternData(std::string_view block) {
  pcl_user_pattern parsed;
  if (!ParseUserPattern(block, parsed)) {
    Error("Bad user pattern: " + std::to_string(current.area_fill_id));
    return;
  }
  parsed.id = current.area_fill_id;
  for (auto& p : patterns)
    if (p.id == parsed.id) {
      parsed.permanent = p.permanent;
      p = std::move(parsed);
      return;
    }
  if (patterns.size() >= kMaxPatterns) {
    Error("Too many user patterns");
    return;
  }
  patterns.push_back(std::move(parsed));
}

const pcl_user_pattern* pcl_parser::FindPattern(std::int32_t id) const {
  for (const auto& p : patterns)
    if (p.id == id) return &p;
  return nullptr;
}

// Operation 0 clears all patterns, 1 the temporary ones, and 2 the one with the current area fill
// id. Operation 4 makes that pattern temporary and 5 makes it permanent. Other values do nothing.
void pcl_parser::PatternControl(std::int64_t operation) {
  const std::int32_t id = current.area_fill_id;
  switch (operation) {
    case 0: patterns.clear(); break;
    case 1: std::erase_if(patterns, [](const pcl_user_pattern& p) { return !p.permanent; }); break;
    case 2:
      for (auto it = patterns.begin(); it != patterns.end(); ++it)
        if (it->id == id) {
          patterns.erase(it);
          break;
        }
      break;
    case 4: case 5:
      for (auto& p : patterns)
        if (p.id == id) p.permanent = operation == 5;
      break;
    default: break;
  }
}

const pcl_macro* pcl_parser::FindMacro(std::int32_t id) const {
  for (const auto& m : macros)
    if (m.id == id) return &m;
  return nullptr;
}

// Operation 0 starts a definition: it snapshots the state and the macro id, and later bytes go to
// `macro_text`. Operation 1 closes it: it replaces any macro of that id, stores the new one as
// temporary, and puts back the snapshot, undoing the commands run during the definition.
void pcl_parser::macro_control(std::int64_t n) {
  pcl_type& s = current;
  auto erase_if = [&](auto pred) { std::erase_if(macros, pred); };
  switch (n) {
    case 0:
      defining_macro = 1;
      macro_text.clear();
      saved = s;
      macro_id_defining_ = s.macro_id;
      break;
    case 1: {
      // A close without an open definition is ignored.
      if (!defining_macro) break;
      defining_macro = 0;
      const std::int32_t id = macro_id_defining_;
      erase_if([id](const pcl_macro& m) { return m.id == id; });
      // Past the bound the oldest go first: a stream cannot make us hold
      // more than the bound of one macro a few times over.
      auto held = [&] {
        std::size_t total = macro_text.size();
        for (const auto& m : macros) total += m.bytes.size();
        return total;
      };
      // With 64 macros stored the oldest is removed, so 63 plus the new one make 64; the loop also
      // stops once the list is empty.
      while (!macros.empty() && (macros.size() >= kMaxMacros || held() > kMaxMacroBytes))
        macros.erase(macros.begin());
      macros.push_back({id, std::move(macro_text), false});
      macro_text.clear();
      s = saved;
      if (legacy_state == 1) s.font_current = 0;
      break;
    }
    // Operation 4 records the overlay macro. Operation 6 deletes every macro, 7 the temporary ones
    // and 8 the current id. Operation 9 makes that macro temporary and 10 makes it permanent.
    case 4: overlay_macro = s.macro_id; break;
    case 6: macros.clear(); break;
    case 7: erase_if([](const pcl_macro& m) { return !m.permanent; }); break;
    case 8: erase_if([id = s.macro_id](const pcl_macro& m) { return m.id == id; }); break;
    case 9: case 10:
      for (auto& m : macros)
        if (m.id == s.macro_id) m.permanent = n == 10;
      break;
    default: break;  // 2 and 3 run macros, which the converter does
  }
}

// Does nothing when the current palette index is outside the list.
void pcl_parser::set_palette_colors(const std::vector<std::uint32_t>& colors) {
  if (current.palette < 0 || current.palette >= static_cast<std::int32_t>(palettes.size())) return;
  palettes[current.palette].colors = colors;
}

// An unknown set is reported and the slot keeps its old set. A known one stores its index and a
// name of at most 5 characters with the final letter uppercased. Either way the slot stops
// selecting by id.
void pcl_parser::select_symbol_set(font_slot& slot, std::string_view value, char final_char) {
  const auto index = DesignatedSymbolSet(value, final_char);
  if (!index) {
    std::string t = "Unknown symbol set: ";
    t += value;
    t += static_cast<char>(std::toupper(static_cast<unsigned char>(final_char)));
    Error(t);
  } else {
    slot.symbol_set = static_cast<std::uint8_t>(*index);
    std::string name(value);
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(final_char)));
    slot.symbol_set_name = name.substr(0, 5);
    ComputeHmiFromFont();
  }
  slot.by_id = 0;
}

// Applies one command to the state. The group and final character are turned into a code, the
// value is parsed once as real, whole and relative, and a switch on the code updates `current` or
// the palettes, patterns and macros.
void pcl_parser::ExecuteCommand(std::string_view group_in, std::string_view value, char final_char) {
  std::string group(group_in);
  std::size_t slot_index = 0;
  const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(final_char)));
  // ")" addresses the secondary font with the primary's codes; ")s#W" stays
  // a font-header download.
  if (!group.empty() && group[0] == ')' && up != 'W') {
    group[0] = '(';
    slot_index = 1;
  }
  const std::int32_t code = command_code(group, final_char);
  const pcl_value v = ParsePclValue(value);
  const double f = v.real;
  const std::int64_t n = v.whole;
  const std::int32_t n32 = clamp32(n);
  pcl_type& s = current;
  const pcl_type& d = default_;
  font_slot& slot = s.fonts[slot_index];
  // A code of 0 is reported as -1.
  auto bad = [&] { Error(BadCodeText(group_in, value, final_char, code == 0 ? -1 : code)); };

  if (code == 0) {
    bad();
    // An unknown command ending in W announces data of its own: it is
    // stepped over, not printed.
    if (const std::int64_t bytes = PclDataBytes(group_in, value, final_char); bytes > 0)
      data_block(bytes, false, false, group_in, value, final_char, code);
    return;
  }
  // While raster data is active, codes 73, 76, 77, 79 and 80 are ignored, and codes 75, 78, 84 and
  // 85 leave the raster active. Any other code ends the raster.
  if (raster_active) {
    switch (code) {
      case 73: case 76: case 77: case 79: case 80: return;
      case 75: case 78: case 84: case 85: break;
      default: raster_active = 0; break;  // the converter draws the image it ends
    }
  }
  // During a definition, codes 48 and 118 are dropped.
  if (defining_macro && (code == 48 || code == 118)) return;

  const double r1 = RoundPcl(f, 1), r2 = RoundPcl(f, 2), r4 = RoundPcl(f, 4);
  // A units-per-inch value of 0 or less is treated as 300.
  const double upi = s.units_per_inch > 0 ? s.units_per_inch : 300;
  // In underline mode the cursor is set directly; otherwise it moves along the line through
  // MoveAlongLine.
  auto move_x = [&](double dist) {
    if (s.underline_mode) SetCursorX(v.relative, dist);
    else MoveAlongLine(s, v.relative, dist, marks);
  };
  switch (code) {
    case 1: Reset(); break;
    case 2: s.copies = n32; break;
    case 3: s.duplex = n32; break;
    case 8: s.output_bin = n32; break;
    case 9:
      // Only values from 1 to 7200 are accepted.
      if (n > 0 && n <= 7200) s.units_per_inch = n32;
      else bad();
      break;
    case 14:
      // Other angles are ignored without an error.
      if (n == 0 || n == 90 || n == 180 || n == 270) s.print_direction = n32;
      break;
    case 15: s.text_path = n32; break;
    case 16: s.text_parsing = n32; break;
    case 22: s.perforation_skip = n32; break;
    case 33: s.line_termination = n32; break;
    // Bitwise not toggles between 0 and -1.
    case 7: s.job_separation = ~s.job_separation; break;
    case 4:
      // The value is in 1/720 inch, so 36 gives 0.05 inch. Portrait adds it to a 0.25 inch x
      // offset; other orientations shift y instead.
      s.left_registration = r2 / 720;
      if (s.orientation == 0) s.x_offset = 0.25 + s.left_registration;
      else s.y_offset = s.left_registration;
      break;
    case 5:
      s.top_registration = r2 / 720;
      if (s.orientation == 0) s.y_offset = s.top_registration;
      else s.x_offset = OrientationOffset(s.orientation) - s.top_registration;
      break;
    case 123:
      if (n >= 0 && n <= 4) {
        static const char* const kMedia[] = {"Plain", "Bond", "Special", "Glossy", "Transparency"};
        s.media_name = kMedia[n];
      } else {
        bad();
      }
      break;
    // Every page-size command first puts the margins and text length back to their defaults.
    case 10: case 12: case 134: case 135:
      s.top_margin = d.top_margin;
      s.left_margin = d.left_margin;
      s.right_margin = d.right_margin;
      s.text_length = d.text_length;
      if (code == 10) {
        s.page_size = n32;
      } else if (code == 12) {
        s.page_size = PaperForPageLength(n32, s.vmi, s.orientation);
      } else {
        s.page_size = 101;
        // Sizes of 0 or less leave the custom size as it was.
        if (code == 134 && f > 0) s.custom_length = f / 720;
        if (code == 135 && f > 0) s.custom_width = f / 720;
      }
      ApplyPclPageSize(s, settings_.fallback_page_size);
      break;
    case 11:
      if (n == 0) break;
      if (settings_.ignore_bin) Log("PCL bin code ignored, as per configuration");
      else s.paper_source = n32;
      break;
    case 13: case 136:
      // The same orientation returns early, so the margins are not reset.
      if (n == s.orientation) break;
      if (n < 0 || n > 3) {
        bad();
        break;
      }
      s.orientation = n32;
      s.top_margin = d.top_margin;
      s.left_margin = d.left_margin;
      s.right_margin = d.right_margin;
      s.text_length = d.text_length;
      s.hmi = d.hmi;
      s.vmi = d.vmi;
      if (s.orientation == 0) {
        s.x_offset = 0.25 + s.left_registration;
        s.y_offset = s.top_registration;
      } else {
        s.x_offset = OrientationOffset(s.orientation) - s.top_registration;
        s.y_offset = s.left_registration;
      }
      ApplyPclPageSize(s, settings_.fallback_page_size);
      break;
    // Columns times hmi/120; 10 columns at an hmi of 12 give 1 inch.
    case 17: s.left_margin = s.hmi == 0 ? 0 : s.hmi * f / 120; break;
    case 18:
      if (s.hmi == 0) {
        // With no hmi the right margin is pushed out of reach.
        s.right_margin = 99999;
      } else {
        s.right_margin = s.hmi * f / 120;
        if (s.cursor_x > s.right_margin) SetCursorX(false, s.right_margin);
      }
      break;
    case 19:
      s.left_margin = d.left_margin;
      s.right_margin = d.right_margin;
      break;
    case 20:
      // Lines times vmi/48; 6 lines at a vmi of 8 give 1 inch.
      if (s.vmi != 0) s.top_margin = n * s.vmi / 48;
      ApplyPclPageSize(s, settings_.fallback_page_size);
      break;
    case 21:
      // Out-of-range lengths are ignored.
      if (s.vmi != 0 && n >= 0 && n <= PclMaxTextLength(s, settings_.fallback_page_size)) {
        s.text_length = n32;
        s.text_bottom = n * s.vmi / 48;
      }
      break;
    case 23: s.hmi = r4; s.font_current = 0; break;
    case 24: s.vmi = f; break;
    case 25:
      // Lines per inch become vmi = 48/n, so 6 gives 8.
      if (n != 0) s.vmi = 48.0 / static_cast<double>(n);
      break;
    case 26: move_x(r4 * s.hmi / 120); break;
    case 27: move_x(r1 / 720); break;
    case 28: move_x((s.underline_mode ? f : static_cast<double>(n)) / upi); break;
    case 29:
      // An absolute row gets an extra 0.75 line, so row 0 at a vmi of 8 moves to 0.125 inch.
      MoveAcrossLines(s, v.relative, v.relative ? r4 * s.vmi / 48 : (r4 + 0.75) * s.vmi / 48, marks);
      break;
    case 30: MoveAcrossLines(s, v.relative, r1 / 720, marks); break;
    case 31: MoveAcrossLines(s, v.relative, static_cast<double>(n) / upi, marks); break;
    case 32: half_line_feed(); break;
    case 34:
      if (n != 0 && n != 1) bad();
      break;
    case kSymbolSetCommand: select_symbol_set(slot, value, final_char); break;
    case 36: slot.spacing = n32; break;
    case 39: slot.style = n32; break;
    case 40: slot.stroke_weight = n32; break;
    case 41: slot.typeface = n32; break;
    case 37:
      // The pitch is snapped so that a character is a whole number of units: at 300 units, 7 gives
      // 300/43, about 6.98.
      if (r2 > 0 && std::round(upi / r2) >= 1) slot.pitch = upi / std::round(upi / r2);
      break;
    case 38:
      if (r2 > 0) slot.height = r2;
      break;
    case 42: slot.by_id = 1; slot.id = n32; break;
    case 43:
      // Restores the slot's default font and the default hmi.
      slot = d.fonts[slot_index];
      slot.by_id = 0;
      s.hmi = d.hmi;
      break;
    case 44: case 53: case 55: case 62:
      data_block(n, false, false, group_in, value, final_char, code);
      break;
    case 85: data_block(n, true, false, group_in, value, final_char, code); break;
    case 49: case 51: case 104: case 105: case 107: case 109:
      data_block(n, false, true, group_in, value, final_char, code);
      break;
    case 45: case 46:
      // Code 46 turns underline off; code 45 with 0 or 3 picks a mode, and other values leave it
      // unchanged.
      if (code == 46) s.underline_mode = 0;
      else if (n == 0) s.underline_mode = 1;
      else if (n == 3) s.underline_mode = 2;
      break;
    case 47: s.font_id = n32; break;
    case 54: s.char_code = n32; break;
    case 56: s.macro_id = n32; break;
    case 48:
      if (!(n == 0 || n == 1 || n == 2 || n == 4 || n == 5 || n == 6)) bad();
      break;
    case 64: PatternControl(n); break;
    case 57:
      if (n < 0 || n == 5 || n > 10) bad();
      else macro_control(n);
      break;
    case 58: s.source_transparency = n32; break;
    case 59: s.pattern_transparency = n32; break;
    case 60: s.area_fill_id = n32; break;
    case 65: s.logical_operation = n32; break;
    case 63:
      // Both values anchor the patterns at the cursor; 1 also keeps them
      // from turning with the print direction.
      if (n == 0 || n == 1) {
        EnsureCursorY();
        s.pattern_origin_x = s.cursor_x;
        s.pattern_origin_y = s.cursor_y;
        s.pattern_fixed = n == 1;
      } else {
        bad();
      }
      break;
    case 76: s.raster_presentation = n32; break;
    case 77: s.raster_resolution = n32; break;
    case 81: s.dest_width = n32; break;
    case 82: s.dest_height = n32; break;
    case 83: s.scale_algorithm = n32; break;
    case 89: s.frame_width = n32; break;
    case 90: s.frame_height = n32; break;
    case 92: s.plot_width = f; break;
    case 93: s.plot_height = f; break;
    case 96: s.palette_control_id = n32; break;
    case 103: s.render_algorithm = n32; break;
    case 61:
      s.pattern_kind = n32;
      s.pattern_id = s.area_fill_id;
      break;
    case 67: s.rect_width = std::max(0.0, r4 / 720); break;
    case 68: s.rect_width = std::max(0.0, f / upi); break;
    case 69: s.rect_height = std::max(0.0, r4 / 720); break;
    case 70: s.rect_height = std::max(0.0, f / upi); break;
    case 72: s.page_used = 1; break;
    case 75: case 137:
      if (code == 137 && !(n >= 0 && n <= 3) && n != 5) Log("Unknown compression: " + std::to_string(n));
      s.compression = n32;
      s.pixel_packbits = code == 137 ? 1 : 0;
      break;
    case 78: data_block(n, true, false, group_in, value, final_char, code); break;
    case 86: s.compression = 0; break;
    case 79: s.raster_height = n32; break;
    case 80: s.raster_width = n32; break;
    case 73: case 74: case 84: break;  // the image itself is the converter's
    case 87: {
      font_slot& p = s.fonts[0];
      // Values 0, 2 and 4 set pitch 10, 16.67 and 12; other values keep the pitch. The hmi follows
      // it, and both slots get the same pitch.
      if (n == 0) p.pitch = 10;
      else if (n == 2) p.pitch = 16.67;
      else if (n == 4) p.pitch = 12;
      s.hmi = 120 / p.pitch;
      p.by_id = 0;
      s.fonts[1].pitch = p.pitch;
      break;
    }
    case 88:
      in_hpgl = 1;
      // The mode is set even during a definition, so feed_hpgl stores the plot in the macro.
      if (hpgl && !defining_macro) hpgl->Enter(n32);
      break;
    case 91:
      EnsureCursorY();
      s.anchor_x = s.cursor_x;
      // The anchor row includes the top margin, unlike the cursor row.
      s.anchor_y = s.cursor_y + s.top_margin;
      break;
    case 95: {
      // An id with no palette selects index 0.
      s.palette_select_id = n32;
      s.palette = 0;
      for (std::size_t i = 0; i < palettes.size(); ++i)
        if (palettes[i].id == n32) {
          s.palette = static_cast<std::int32_t>(i);
          break;
        }
      s.font_current = 0;
      break;
    }
    case 97: {
      if (n != 6) {
        bad();
        break;
      }
      // `from` is a copy because push_back below may move the palettes and leave a reference
      // dangling.
      const pcl_palette from = ActivePalette();
      pcl_palette* to = FindPalette(s.palette_control_id);
      if (!to) {
        if (palettes.size() >= kMaxPalettes) {
          Error("Too many palettes");
          break;
        }
        palettes.push_back({});
        to = &palettes.back();
      }
      CopyPaletteColors(from, *to);
      to->id = s.palette_control_id;
      break;
    }
    case 98: {
      if (s.palette < 0 || s.palette >= static_cast<std::int32_t>(palettes.size())) break;
      const auto& colors = palettes[s.palette].colors;
      if (colors.empty()) break;
      const auto count = static_cast<std::int64_t>(colors.size());
      // The index wraps in both directions: -1 with 8 colours picks 7.
      s.foreground = colors[static_cast<std::size_t>(((n % count) + count) % count)];
      s.font_current = 0;
      break;
    }
    case 99: case 100: case 101: s.color_components[code - 99] = n32; break;
    case 102: {
      // Indexes 0 to 255 are accepted. The palette grows with black entries to reach the index,
      // each component is clamped to 0 to 255 and packed as 0xRRGGBB, so (255, 128, 0) gives
      // 0xFF8000. The components are then cleared for the next entry.
      if (n < 0 || n >= kMaxPaletteColors) {
        bad();
        break;
      }
      s.color_index = n32;
      if (s.palette >= 0 && s.palette < static_cast<std::int32_t>(palettes.size())) {
        auto& colors = palettes[s.palette].colors;
        if (colors.size() <= static_cast<std::size_t>(n)) colors.resize(static_cast<std::size_t>(n) + 1, 0);
        auto comp = [&](int i) { return static_cast<std::uint32_t>(std::clamp(s.color_components[i], 0, 255)); };
        colors[static_cast<std::size_t>(n)] = (comp(0) << 16) | (comp(1) << 8) | comp(2);
      }
      s.color_components = {0, 0, 0};
      break;
    }
    case 118:
      s.color_mode = 2;
      data_block(n, false, false, group_in, value, final_char, code);
      break;
    case 119:
      if (n == -3) {
        set_palette_colors({0xFFFFFF, 0x00FFFF, 0xFF00FF, 0x0000FF, 0xFFFF00, 0x00FF00, 0xFF0000, 0x000000});
      } else if (n == 1) {
        set_palette_colors({0xFFFFFF, 0x000000});
      } else if (n == 3) {
        set_palette_colors({0x000000, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF});
      } else if (n == -4) {
        // A DeskJet's black, cyan, magenta and yellow planes: black wherever
        // the black plane inks, else the colour the other three make.
        static constexpr std::uint32_t kCmy[] = {0xFFFFFF, 0x00FFFF, 0xFF00FF, 0x0000FF,
                                                 0xFFFF00, 0x00FF00, 0xFF0000, 0x000000};
        std::vector<std::uint32_t> kcmy(16);
        // Odd indexes, where the black plane inks, are black; an even index i takes kCmy[i/2], so
        // 4 gives kCmy[2].
        for (std::size_t i = 0; i < kcmy.size(); ++i) kcmy[i] = (i & 1) ? 0x000000 : kCmy[i >> 1];
        set_palette_colors(kcmy);
      } else {
        bad();
        break;
      }
      s.simple_color = n32;
      s.color_mode = 1;
      break;
    // The bytes after this command are read as PJL lines.
    case 120: in_pjl = 1; break;
    default: bad(); break;
  }
}

}  // namespace tessara::pcl

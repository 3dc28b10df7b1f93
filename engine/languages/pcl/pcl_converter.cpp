#include "engine/languages/pcl/pcl_converter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <tuple>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/input/pcl_commands.h"
#include "engine/languages/pcl/pcl_draw.h"
#include "engine/languages/pcl/pcl_fonts.h"
#include "engine/languages/pcl/pcl_page.h"
#include "engine/languages/pcl/pcl_raster_draw.h"
#include "engine/languages/pcl/pcl_text.h"
#include "platform/gdi/rop.h"

namespace tessara::pcl {
namespace {

// Device dots per inch the grid test assumes: a character off the HMI grid
// by less than one dot of a 300 dpi printer counts as on it.
constexpr double kGridDpi = 300;

// Families drawn with serifs: their stand-in is a serif face.
bool serif_family(std::int32_t family) {
  switch (family) {
    case 5: case 8: case 15: case 44: case 47: case 101: case 127: case 201: case 517: return true;
    default: return false;
  }
}

std::vector<std::string> split_faces(std::string_view list) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t comma = list.find(',', at);
    const std::size_t end = comma == std::string_view::npos ? list.size() : comma;
    std::string face(list.substr(at, end - at));
    while (!face.empty() && face.front() == ' ') face.erase(0, 1);
    while (!face.empty() && face.back() == ' ') face.pop_back();
    if (!face.empty()) out.push_back(std::move(face));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

bool is_auto(const std::string& face) {
  return face.size() == 4 && std::tolower(static_cast<unsigned char>(face[0])) == 'a' &&
         std::tolower(static_cast<unsigned char>(face[1])) == 'u' &&
         std::tolower(static_cast<unsigned char>(face[2])) == 't' &&
         std::tolower(static_cast<unsigned char>(face[3])) == 'o';
}

// The built-in face list of a family, by spacing.
std::string builtin_faces(const font_slot& s, bool fixed, double& size_factor) {
  const std::int32_t family = s.typeface & 0xFFF;
  if (fixed) {
    std::int32_t t = family;
    if (t == 0 && !(s.height == 8.5 && s.pitch >= 16.66 && s.pitch <= 16.67)) t = 3;
    switch (t) {
      case 0: size_factor = 1.9679861; return "LinePrinter,Courier,CourierPS,Courier New";
      case 3: return "Courier,CourierPS,Courier New";
      case 6: size_factor = 2; return "Letter gothic,Lucida console,MS gothic";
      default: return "";
    }
  }
  switch (family) {
    case 4: return "Helvetica,Arial";
    case 5: return "CG Times,Times New Roman";
    case 7: return "Script";
    case 8: return "Prestige";
    case 15: return "Palatino";
    case 17: return "CG Omega";
    case 20: return "Coronet";
    case 31: return "ITC Avant Garde Gothic";
    case 44: return "Clarendon";
    case 47: return s.stroke_weight < 2 ? "ITC Bookman light" : "ITC Bookman demi";
    case 52: return "Univers,Arial";
    case 72: return "Antique olive";
    case 101: return "Garamond";
    case 127: return "New Century schoolbook,book antiqua";
    case 194: return "Song,MS Song";
    case 201: return "Marigold";
    case 218: return "Arial";
    case 266: return s.stroke_weight < 4 ? "Albertus medium" : "Albertus extra bold";
    case 517: return "Times New Roman";
    case 2622: case 2632: return "MingLiu";
    default: return "";
  }
}

std::string substitute_for(const pcl_settings& cfg, std::int32_t typeface) {
  for (const auto& [number, faces] : cfg.typeface_substitutes)
    if (number == typeface) return faces;
  for (const auto& [number, faces] : cfg.typeface_substitutes)
    if (number == (typeface & 0xFFF)) return faces;
  return {};
}

std::string hex_color(std::uint32_t rgb) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%2.2x%2.2x%2.2x", (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
  return buf;
}

std::uint32_t tint(std::uint32_t rgb, double percent) {
  auto c = [&](int shift) {
    const double x = (rgb >> shift) & 0xFF;
    const double v = std::round(255 - (255 - x) / 100 * percent);
    return static_cast<std::uint32_t>(std::clamp(v, 0.0, 255.0)) << shift;
  };
  return c(16) | c(8) | c(0);
}

}  // namespace

std::string BarcodeTextOfRun(std::string_view run, std::int32_t set_index) {
  std::string out;
  if (set_index == 40) {
    // The asterisks around Code 39 data are its start and stop characters,
    // which the barcode draws itself.
    if (run.size() >= 2 && run.front() == '*' && run.back() == '*') run = run.substr(1, run.size() - 2);
    for (char c : run) out += c == ',' ? ' ' : c;
  } else if (set_index == 41) {
    for (char c : run) {
      if (c == '(' || c == ')' || c == '*' || c == '+' || c == '-') continue;
      if (c >= 'A' && c <= 'J') c = static_cast<char>('0' + (c - 'A'));
      else if (c >= 'a' && c <= 'j') c = static_cast<char>('0' + (c - 'a'));
      out += c;
    }
  } else {
    out.assign(run);
    if (!out.empty() && out.front() == '*') out.erase(0, 1);
    if (!out.empty() && out.back() == '*') out.pop_back();
    if (out.size() == 6 || out.size() == 10 || out.size() == 12) out.pop_back();
  }
  // Barcode data becomes an attribute value: nothing in it may end it.
  return SafePclAttributeValue(out, 80);
}

pcl_converter::pcl_converter(pcl_markup_sink& sink, const pcl_settings& settings, pcl_converter_hooks hooks)
    : pcl_parser(MakeDefaultPclState(settings), settings), writer_(sink, current), hooks_(std::move(hooks)) {
  marks = &writer_;
  writer_.log = [this](const std::string& line) {
    if (hooks_.debug_log) hooks_.debug_log(line);
  };
  data_callback = [this](std::string_view data) { receive_block(data); };
  writer_.before_page_end = [this] { return before_page_end(); };
  raster_.log = [this](const std::string& line) {
    if (hooks_.debug_log) hooks_.debug_log(line);
  };
  soft_fonts_.log = [this](const std::string& line) { Error(line); };
}

void pcl_converter::check(bool ok) {
  if (ok) return;
  stopped_ = true;
  throw std::runtime_error("the markup could not be written");
}

void pcl_converter::sync() {
  writer_.defining_macro = defining_macro;
  legacy_state = writer_.legacy_state;
}

bool pcl_converter::Convert(std::string_view data) {
  if (stopped_) return false;
  sync();
  const bool ok = Feed(data);
  return handed_over_ || (ok && !stopped_);
}

bool pcl_converter::Finish() {
  if (stopped_ || handed_over_) return handed_over_;
  sync();
  if (raster_.started()) end_raster();
  if (in_hpgl && hpgl && !defining_macro) hpgl->Finish();
  if (current.page_used && !stopped_) before_page_end();
  return !stopped_;
}

// What ends every page that holds output: the overlay macro, and the half
// turn of a reverse orientation (its page is laid out as 0 or 1 lays it).
bool pcl_converter::before_page_end() {
  if (!play_overlay_before_page_end()) return false;
  if (current.page_used && current.orientation >= 2) Draw(TurnPageHalf());
  return !stopped_;
}

void pcl_converter::SwapState(pcl_converter& other) {
  using std::swap;
  pcl_parser::SwapState(other);
  swap(writer_.legacy_state, other.writer_.legacy_state);
  swap(writer_.defining_macro, other.writer_.defining_macro);
  swap(writer_.page_number, other.writer_.page_number);
  swap(block_, other.block_);
  swap(stopped_, other.stopped_);
  swap(handed_over_, other.handed_over_);
  swap(ask_for_printer, other.ask_for_printer);
  swap(cursor_stack_, other.cursor_stack_);
  swap(raster_margin_, other.raster_margin_);
  swap(measured_font_, other.measured_font_);
  swap(macro_depth_, other.macro_depth_);
  swap(playing_overlay_, other.playing_overlay_);
  swap(macro_replayed_, other.macro_replayed_);
  swap(runaway_, other.runaway_);
  swap(runaway_logged_, other.runaway_logged_);
  // The image in transfer goes with the state; each keeps its own log.
  swap(raster_, other.raster_);
  swap(raster_.log, other.raster_.log);
  soft_fonts_.swap(other.soft_fonts_);
  // The writers, sinks and data receivers stay with their own converter:
  // each goes on pointing at its own members, which now hold the other
  // state.
}

void pcl_converter::Error(const std::string& text) {
  if (hooks_.debug_log) hooks_.debug_log("PCL error: " + text);
}

void pcl_converter::Log(const std::string& text) {
  if (hooks_.debug_log) hooks_.debug_log(text);
}

bool pcl_converter::LanguageChosen(pjl_language language, const std::string& name) {
  if (language == pjl_language::other || language == pjl_language::pclxl) {
    // What the stream left open ends with its PCL: an image, the overlay
    // of a page in progress.
    const bool nothing_printed = writer_.page_number == 1 && !current.page_used;
    if (!nothing_printed) {
      if (raster_.started()) end_raster();
      if (current.page_used) end_page_if_used();
    }
    if (hooks_.other_language && hooks_.other_language(name, pending, !nothing_printed)) {
      pending.clear();
      stopped_ = handed_over_ = true;
      return false;
    }
    if (hooks_.log) hooks_.log("Incorrect printer language: " + SafePclAttributeValue(name, 40));
    stopped_ = true;
    return false;
  }
  if (language == pjl_language::hpgl) {
    // A plot sent as a job of its own: HP-GL/2 from the page's corner, in
    // the plotter's own coordinates, up to the end of the job.
    BeginOutput();
    in_hpgl = 1;
    if (hpgl && !defining_macro) hpgl->Enter(0);
  }
  const std::string& copies = pjl_settings.copies;
  if (!copies.empty() && writer_.legacy_state == 1) {
    check(bracket("<PAGESIZE COPIES=" + std::to_string(std::atoi(copies.c_str())) + " Collate=on>"));
  }
  return true;
}

// ---- the document and page-level tags ----

bool pcl_converter::bracket(const std::string& tags) {
  return writer_.Bracket([&] { return writer_.WriteTag(tags); });
}

bool pcl_converter::margin_bracket(bool with_y) {
  if (writer_.legacy_state != 1) return true;
  const pcl_type& s = current;
  return writer_.Bracket([&] {
    bool ok = writer_.WriteTag("<BODY topmargin=" + FormatPclNumber(s.top_margin + s.y_offset) +
                               "in LEFTMARGIN=" + FormatPclNumber(s.left_margin + s.x_offset) + "in>");
    if (current.cursor_x < current.left_margin) current.cursor_x = current.left_margin;
    writer_.mark_x(false, current.cursor_x);
    if (with_y) {
      EnsureCursorY();
      writer_.mark_y(false, current.cursor_y);
    }
    return ok;
  });
}

// The paper the page is laid out on, as the markup names it: the stream's,
// or the job's while the stream names none.  The first page and every page
// after a reset take it from here, so each output sizes its sheet alike
// (an output that starts on a sheet of its own would otherwise keep it for
// the first page only).
std::optional<std::string> pcl_converter::page_paper_attributes() const {
  const pcl_type& s = current;
  return PclPaperAttributes(s.page_size == kPclUnset ? settings().fallback_page_size : s.page_size);
}

std::string pcl_converter::document_header() {
  const pcl_type& s = current;
  std::string h = "<ZTML><PAGESIZE ";
  if (const auto paper = page_paper_attributes()) {
    h += *paper;
  } else if (s.page_size == 101) {
    h += "X=" + FormatPclNumber(s.custom_width) + "in Y=" + FormatPclNumber(s.custom_length) + "in";
  } else {
    Error("Unknown paper size: " + std::to_string(s.page_size));
  }
  if (s.paper_source != kPclUnset)
    if (const auto bin = PclBinNumber(s.paper_source)) h += " BIN=" + std::to_string(*bin);
  if (!s.media_name.empty()) h += " MEDIA=\"" + SafePclAttributeValue(s.media_name) + "\"";
  h += (s.orientation & 1) ? " ORIENTATION=LANDSCAPE" : " ORIENTATION=PORTRAIT";
  if (s.duplex != kPclUnset)
    h += std::string(" DUPLEX=") + (s.duplex == 1 ? "vertical" : s.duplex == 2 ? "horizontal" : "off");
  h += " LINESPACING=" + FormatPclNumber(s.vmi * 72 / 48) + "pt";
  if (s.copies != kPclUnset) h += " COPIES=" + std::to_string(s.copies);
  h += "><META content=\"charset=UTF-8\"><BODY TOPMARGIN=" + FormatPclNumber(s.top_margin + s.y_offset) +
       "in LEFTMARGIN=" + FormatPclNumber(s.left_margin + s.x_offset) +
       "in RIGHTMARGIN=9999in BOTTOMMARGIN=9999in>";
  return h;
}

void pcl_converter::BeginOutput() {
  sync();
  if (writer_.legacy_state != 0) return;
  // A refused printer dialog stops this conversion only: the converter
  // runs inside other programs, which must go on.
  if (ask_for_printer && hooks_.choose_printer && !hooks_.choose_printer()) {
    if (hooks_.log) hooks_.log("PCL conversion cancelled at the printer dialog");
    check(false);
  }
  check(writer_.Write(document_header()));
  check(writer_.Write(FontTag()));
  check(writer_.Write("<LEGACY>"));
  writer_.legacy_state = 1;
  current.font_current = 1;
  sync();
}

void pcl_converter::Draw(job::draw_action action) {
  BeginOutput();
  // A drawing takes the logical operation in force when it is queued: one
  // that involves the destination may read the page beneath.
  const std::uint8_t rop = std::uint8_t(std::clamp(current.logical_operation, 0, 255));
  check(writer_.Draw(std::move(action), gdi::rop_uses_dest(rop)));
}

// ESC*c#P: 0 the current colour, 1 white, 2 shading, 3 cross-hatch, 4 a
// user pattern, 5 the current pattern, drawn from the cursor.
void pcl_converter::fill_rectangle(std::int64_t fill) {
  pcl_type& s = current;
  if (fill < 0 || fill > 5) {
    Error("Unknown rectangle fill: " + std::to_string(fill));
    if (fill > 5) return;
    fill = 0;
  }
  pcl_paint paint = PaintOf(*this, static_cast<std::int32_t>(fill));
  if (paint.nothing || s.rect_width <= 0 || s.rect_height <= 0) return;
  Draw(FillRectangle(s.rect_width, s.rect_height, std::move(paint), s.print_direction));
}

// After a reset: the paper, orientation and margins the stream had set go
// back to the job's in the markup too (the font follows with the next
// FONT tag, as the reset cleared the font-emitted flag).
void pcl_converter::restore_page_setup(const pcl_type& was) {
  if (writer_.legacy_state != 1) return;
  const pcl_type& s = current;
  if (was.page_size != s.page_size)
    if (const auto paper = page_paper_attributes()) check(bracket("<pagesize " + *paper + ">"));
  if ((was.orientation & 1) != (s.orientation & 1))
    check(bracket((s.orientation & 1) ? "<pagesize orientation=landscape>" : "<pagesize orientation=portrait>"));
  if (was.top_margin + was.y_offset != s.top_margin + s.y_offset ||
      was.left_margin + was.x_offset != s.left_margin + s.x_offset)
    check(margin_bracket(false));
}

// A move right with underlining on: the underline runs on across the gap,
// under the baseline as the font's own underline stands.
void pcl_converter::underline_gap(double from_x, double to_x) {
  pcl_type& s = current;
  if (!s.underline_mode || s.print_direction != 0 || !(to_x > from_x) || !s.page_used || defining_macro) return;
  const font_slot& f = s.active_font();
  const double em = (f.spacing == 1 ? f.height : f.pitch > 0 ? 72 / f.pitch * 5 / 3 : 12) / 72;
  const double thickness = std::max(em * 0.05, 1.0 / 300), below = em * 0.1;
  job::draw_action rule = FillRectangle(to_x - from_x, thickness, PaintOf(*this, 0), 0);
  const double at_x = s.cursor_x;
  s.cursor_x = from_x;
  Draw([rule = std::move(rule), below](job::zt_job& job, const job::draw_place& at) {
    job::draw_place under = at;
    under.y += at.dots_y(below);
    return rule(job, under);
  });
  s.cursor_x = at_x;
  writer_.mark_x(false, s.cursor_x);
}

void pcl_converter::end_page_if_used() {
  if (writer_.legacy_state == 1 && current.page_used) check(writer_.EndPage());
}

void pcl_converter::FormFeed() { check(writer_.ControlCode(12)); }

// ---- fonts ----

std::string pcl_converter::resolve_faces(const std::vector<std::string>& faces, bool fixed, bool serif) const {
  std::string out;
  auto add = [&](const std::string& face) {
    if (!out.empty()) out += ',';
    out += face;
  };
  bool have = false;
  for (const auto& face : faces) {
    if (is_auto(face)) continue;
    if (hooks_.face_installed && !hooks_.face_installed(face)) continue;
    add(face);
    have = true;
  }
  // A family with no installed face takes the stand-in of its kind, so the
  // grid and the look stay near what the printer would give.
  if (!have) add(fixed ? "Courier New" : serif ? "Times New Roman" : "Arial");
  add("auto");
  return out;
}

std::string pcl_converter::FaceList(const font_slot& slot, double& size_factor, bool& proportional) {
  const pcl_settings& cfg = settings();
  size_factor = 5.0 / 3.0;
  proportional = slot.spacing == 1;
  std::string list;
  const std::int32_t set = slot.symbol_set;
  const std::int32_t family = slot.typeface & 0xFFF;
  if (set == 6) {
    list = "OCR A Std,OcrA,OCR A Extended,OCR-A BT,OCRAIV,IDAutomationSOCRa";
  } else if (set == 7) {
    list = "OCR B Std,OcrB,OCR-B 10 BT,OCRBIV";
  } else if (set == 14) {
    list = "Courier,CourierPS,Courier New,symbol";
  } else if (set == 37) {
    list = "Symbol,Standard Symbols PS";
    proportional = true;
  } else if (set == 39) {
    list = "Wingdings";
    proportional = true;
  } else if (set == 46 || set == 47) {
    list = "MICR std";
  } else {
    list = builtin_faces(slot, !proportional, size_factor);
    if (proportional && (slot.style & 4) && !list.empty()) {
      const std::size_t comma = list.find(',');
      list.insert(comma == std::string::npos ? list.size() : comma, family == 4 ? " narrow" : " condensed");
      const std::size_t arial = list.find("Arial");
      if (arial != std::string::npos) list.replace(arial, 5, "Arial narrow");
    }
    const std::int32_t looked_up = LookupTypefaceFor(slot, cfg);
    if (const std::string sub = substitute_for(cfg, looked_up); !sub.empty()) list = sub;
    const std::int32_t t = looked_up & 0xFFF;
    if (t == 0) size_factor = 1.9679861;
    else if (t == 3) size_factor = 5.0 / 3.0;
    else if (t == 6) size_factor = 2;
    if (split_faces(list).empty()) {
      Error("Unknown typeface: " + std::to_string(slot.typeface));
      list = substitute_for(cfg, proportional ? cfg.typeface_variable : cfg.typeface_fixed);
    }
  }
  return resolve_faces(split_faces(list), !proportional, serif_family(family));
}

std::string pcl_converter::FontTag() {
  pcl_type& s = current;
  font_slot& f = s.active_font();
  s.barcode_font = 0;
  const std::int32_t set = f.symbol_set;
  if (set == 40 || set == 41 || set == 42) {
    s.barcode_font = 1;
    std::string t = "<BARCODE caption=OFF style=";
    if (set == 40) t += "code39 barwidth=" + FormatPclNumber(f.pitch > 0 ? 1 / f.pitch / 13 : 0.0077) + "in";
    else if (set == 41) t += std::string("UPCA barwidth=") + (f.stroke_weight <= 0 ? ".01in" : ".013in");
    else t += "postnet";
    return t + " POINTSIZE=" + FormatPclNumber(f.height) + ">";
  }
  double size_factor = 5.0 / 3.0;
  bool proportional = false;
  const std::string faces = FaceList(f, size_factor, proportional);
  if (set == 46 || set == 47) {
    f.spacing = 0;
    f.pitch = 8;
    s.hmi = 15;
    size_factor = 1.3333;
  }
  std::string t = "<FONT FACE=\"" + faces + "\"";
  measured_font_ = {};
  if (proportional) {
    measured_font_ = {faces, f.height, f.stroke_weight >= 1, (f.style & 1) != 0};
    t += " POINTSIZE=" + FormatPclNumber(f.height);
  } else {
    const double cell = f.pitch > 0 ? 72 / f.pitch : 7.2;
    t += " POINTSIZE=" + FormatPclNumber(cell * size_factor) + " PITCH=" + FormatPclNumber(cell) + "pt";
  }
  t += " linespacing=" + FormatPclNumber(s.vmi * 72 / 48) + "pt";
  const std::uint32_t c = (s.color_mode == 1 || s.color_mode == 2) ? s.foreground : 0;
  t += " color=";
  switch (s.pattern_kind) {
    case 0: t += hex_color(c); break;
    case 1: t += "white"; break;
    case 2:
      t += (s.color_mode == 1 || s.color_mode == 2) ? hex_color(tint(c, s.pattern_id))
                                                    : "gray" + std::to_string(std::clamp(100 - s.pattern_id, 0, 100));
      break;
    default: t += "black"; break;
  }
  t += s.source_transparency == 1 ? " background=whiteout" : " background=white";
  t += (f.style & 1) ? " I=1" : " I=0";
  t += f.stroke_weight < 1 ? " B=0" : " B=1";
  t += s.underline_mode ? " U=1" : " U=0";
  t += " Rotation=" + std::to_string(s.print_direction) + ">";
  return t;
}

bool pcl_converter::select_font() {
  const std::string tag = FontTag();
  current.font_current = 1;
  return writer_.WriteTag("</FONT>") && writer_.WriteTag(tag);
}

// ---- text ----

bool pcl_converter::OutputText(std::string_view text) {
  // Text ends a raster transfer: the image is drawn before it.
  if (raster_.started()) end_raster();
  return write_text(text, false);
}

bool pcl_converter::write_text(std::string_view text, bool show_controls) {
  sync();
  pcl_type& s = current;
  if (s.cursor_y == kPclUnset) {
    EnsureCursorY();
    writer_.mark_y(false, s.cursor_y);
  }
  if (text.empty()) return true;
  bool drawn = false;
  if (!soft_fonts_.empty() || s.active_font().by_id) {
    std::optional<font_slot> stand_in;
    if (!soft_font_text(text, show_controls, drawn, stand_in)) return false;
    if (drawn) return true;
    if (stand_in) {
      // Printed in the stand-in's face; the next text says its own font again.
      const std::uint8_t slot_index = s.active_slot & 1;
      const font_slot kept = s.fonts[slot_index];
      s.fonts[slot_index] = *stand_in;
      s.font_current = 0;
      const bool ok = write_plain_text(text, show_controls);
      current.fonts[slot_index] = kept;
      current.font_current = 0;
      return ok;
    }
  }
  return write_plain_text(text, show_controls);
}

bool pcl_converter::write_plain_text(std::string_view text, bool show_controls) {
  pcl_type& s = current;
  if (!s.font_current && !select_font()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t j = i;
    if (show_controls || b > 32) {
      while (j < text.size() && (show_controls || static_cast<unsigned char>(text[j]) > 32)) ++j;
      const std::string_view piece = text.substr(i, j - i);
      if (s.barcode_font) {
        if (!write_barcode(piece)) return false;
      } else if (!write_mapped(piece, show_controls)) {
        return false;
      }
    } else if (b == 32) {
      while (j < text.size() && text[j] == ' ') ++j;
      if (!write_spaces(j - i)) return false;
    } else {
      j = i + 1;
      if (pcl_writer::ActsOnControl(b) ? !writer_.ControlCode(b) : !write_mapped(text.substr(i, 1), false))
        return false;
    }
    i = j;
    // A control byte may have changed the font state (a new page).
    if (!s.font_current && i < text.size() && !select_font()) return false;
  }
  return true;
}

bool pcl_converter::write_spaces(std::size_t n) {
  pcl_type& s = current;
  const font_slot& f = s.active_font();
  const double w = static_cast<double>(n) * s.hmi / 120;
  const bool on_grid = f.pitch > 0 && std::fabs(w - static_cast<double>(n) / f.pitch) < 1 / kGridDpi;
  // Underlined spaces are written as text, so the underline runs on
  // beneath them; plain ones on the grid as text too (cheaper than a move).
  if (s.underline_mode || (f.spacing != 1 && on_grid && s.source_transparency != 1 && s.page_used)) {
    writer_.MarkPageUsed();
    if (!writer_.Write(std::string(n, ' '))) return false;
    AdvanceAlongLine(s, w);
    if (f.spacing == 1 || !on_grid) writer_.mark_x(false, s.cursor_x);
    return true;
  }
  if (f.spacing == 1 && s.hmi == 0) {
    if (s.page_used && !writer_.Write(std::string(n, ' '))) return false;
    AdvanceAlongLine(s, w);
    return true;
  }
  MoveAlongLine(s, true, w, &writer_);
  return true;
}

bool pcl_converter::write_mapped(std::string_view bytes, bool show_controls) {
  pcl_type& s = current;
  const font_slot& f = s.active_font();
  const std::string utf8 = MapPclText(bytes, f.symbol_set, show_controls);
  if (utf8.empty()) return true;
  writer_.MarkPageUsed();
  const bool two_byte = f.symbol_set == 44 || f.symbol_set == 45;
  std::size_t count = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++count;
  const double pitch = f.pitch > 0 ? f.pitch : 10;
  const double step = s.hmi / 120;
  const bool proportional = f.spacing == 1 || two_byte;
  if (proportional || 1 / kGridDpi > std::fabs(step - 1 / pitch) * static_cast<double>(count)) {
    if (!writer_.Write(utf8)) return false;
    // Proportional text advances by its glyphs, as the markup draws them: a
    // tab or a later absolute position starts from where the text ended.
    double advance = static_cast<double>(count) / pitch;
    if (f.spacing == 1 && !two_byte && hooks_.text_width && !measured_font_.faces.empty()) {
      const measured_font& m = measured_font_;
      const double w = hooks_.text_width(m.faces, m.points, m.bold, m.italic, utf8);
      if (std::isfinite(w) && w >= 0) advance = w;
    }
    AdvanceAlongLine(s, advance);
    return true;
  }
  // HMI off the font's pitch: each character is placed on the HMI grid.
  std::size_t at = 0;
  while (at < utf8.size()) {
    std::size_t next = at + 1;
    while (next < utf8.size() && (static_cast<unsigned char>(utf8[next]) & 0xC0) == 0x80) ++next;
    if (!writer_.Write(std::string_view(utf8).substr(at, next - at))) return false;
    AdvanceAlongLine(s, step);
    writer_.mark_x(false, s.cursor_x);
    at = next;
  }
  return true;
}

bool pcl_converter::write_barcode(std::string_view bytes) {
  pcl_type& s = current;
  const font_slot& f = s.active_font();
  writer_.MarkPageUsed();
  const std::string data = BarcodeTextOfRun(bytes, f.symbol_set);
  std::string tag = "<barcode align=base src=\"" + data + "\"";
  if (f.symbol_set == 41 && data.size() == 13) tag += " style=EAN13";
  tag += ">";
  if (!writer_.WriteTag("<goto save=y>") || !writer_.WriteTag(tag) || !writer_.WriteTag("<goto restore=y>"))
    return false;
  AdvanceAlongLine(s, static_cast<double>(bytes.size()) / (f.pitch > 0 ? f.pitch : 10));
  return true;
}

void pcl_converter::receive_block(std::string_view data) {
  const block_kind kind = block_;
  block_ = block_kind::none;
  switch (kind) {
    case block_kind::transparent:
      check(write_text(data, true));
      break;
    case block_kind::media_name:
      check(writer_.MediaNameData(data));
      break;
    case block_kind::raster:
      raster_.AddRow(data, current.compression, current.pixel_packbits != 0);
      break;
    case block_kind::raster_plane:
      raster_.AddPlane(data, current.compression, current.pixel_packbits != 0);
      break;
    case block_kind::font_header:
      soft_fonts_.SoftFontHeaderData(current.font_id, data);
      break;
    case block_kind::font_char:
      soft_fonts_.SoftFontCharData(current.font_id, current.char_code, data);
      break;
    case block_kind::image_config:
      ConfigureImageData(data);
      current.font_current = 0;
      break;
    case block_kind::pattern:
      PatternData(data);
      break;
    case block_kind::none:
      break;
  }
}

// ---- raster graphics ----

void pcl_converter::start_raster(std::int32_t mode) {
  const pcl_type& s = current;
  // One-bit rows are PCL black on white, except in simple colour with a
  // palette of more than two colours, where they are indexes.
  // Eight simple colours come as three planes a row, sixteen (black and
  // three colours) as four; configured colour
  // sends indexes of the palette's depth, or RGB pixels (encoding mode 3).
  bool invert = true;
  int planes = 1;
  int bits = 1;
  const pcl_palette& palette = ActivePalette();
  if (s.color_mode == 1) {
    invert = palette.colors.size() == 2;
    if (palette.colors.size() == 8) planes = 3;
    else if (palette.colors.size() == 16) planes = 4;
  } else if (s.color_mode == 2) {
    const int per_index = palette.bits_per_index();
    bits = per_index == 8 ? (palette.config[1] == 3 ? 24 : 8) : per_index == 4 ? 4 : per_index == 2 ? 2 : 1;
    invert = false;
  }
  // A resolution no printer has would divide the page by nothing.
  const std::int32_t dpi = s.raster_resolution > 0 && s.raster_resolution <= 7200 ? s.raster_resolution : 75;
  // The sheet's longer side at the raster's resolution, whatever the turn.
  const pcl_paper* paper = FindPclPaper(s.page_size);
  const double side = paper ? paper->long_side / 254.0 : std::max(s.page_length, s.page_width);
  const std::int32_t page_side = side > 0 ? static_cast<std::int32_t>(std::ceil(std::min(side, 200.0) * dpi)) + 1 : 0;
  raster_.Start(mode, bits, s.raster_width, s.raster_height, dpi, invert, planes, page_side);
}

bool pcl_converter::raster_gate(std::int32_t code) {
  if (!raster_.started()) return true;
  switch (code) {
    case 73: case 76: case 77: case 79: case 80: return raster_active == 0;
    case 74: case 75: case 78: case 84: case 85: case 86: return true;
    default: end_raster(); return true;
  }
}

// The sheet's left graphics margin in the layout: where a portrait page's
// x = 0 stands on the sheet, whatever way the layout lies on it.
double pcl_converter::default_raster_margin(std::int32_t quarter) const {
  const pcl_type& s = current;
  const double sheet_left = OrientationOffset(0);
  switch (quarter) {
    case 1: return sheet_left - s.y_offset - s.top_margin;
    case 2: return s.page_width - sheet_left - s.x_offset;
    case 3: return s.page_length - sheet_left - s.y_offset - s.top_margin;
    default: return 0;
  }
}

// The cursor's place along the sheet's rows, for a raster started at it.
double pcl_converter::raster_row_position() {
  pcl_type& s = current;
  if (s.raster_presentation != 3 || (s.orientation & 1) == 0) return s.cursor_x;
  EnsureCursorY();
  return s.cursor_y;
}

void pcl_converter::end_raster() {
  raster_active = 0;
  const std::int32_t mode = raster_.start_mode();
  const double dpi = raster_.dpi();
  std::optional<raster_bitmap> bm = raster_.Finish();
  if (!bm || defining_macro) return;
  pcl_type& s = current;
  const double rows = bm->height;
  raster_placement image;
  // Presentation 3 lays the rows along the sheet whatever the logical
  // orientation.  A reverse orientation's page is laid out as 0 or 1 lays it
  // out and turned a half turn at its end, so in the layout the sheet's rows
  // run along +x (0), +y (1), -x (2) or -y (3), and the image turns with them.
  const std::int32_t quarter = s.raster_presentation == 3 ? (s.orientation & 3) : 0;
  if (quarter != 0) {
    static constexpr std::int32_t kTurn[] = {0, 270, 180, 90};
    std::optional<raster_bitmap> turned = RotateBitmap(*bm, kTurn[quarter]);
    if (!turned) {
      Log("bitmap rotation failed");
      bm.reset();
    } else {
      bm = std::move(turned);
      image.turned = true;
    }
  }
  if (bm) {
    // The size on the sheet: along the rows and down them.
    const bool across = (quarter & 1) != 0;
    double along = (across ? bm->height : bm->width) / dpi;
    double down = (across ? bm->width : bm->height) / dpi;
    if (mode == 2 || mode == 3) {
      // Scaled to the destination size; one side given keeps the shape.
      const double dw = s.dest_width > 0 ? s.dest_width / 720.0 : 0;
      const double dh = s.dest_height > 0 ? s.dest_height / 720.0 : 0;
      if (dw > 0 && dh > 0) {
        along = dw;
        down = dh;
      } else if (dw > 0) {
        down *= dw / along;
        along = dw;
      } else if (dh > 0) {
        along *= dh / down;
        down = dh;
      }
    }
    image.width = across ? down : along;
    image.height = across ? along : down;
    EnsureCursorY();
    if (mode == 0 || mode == 2) {
      const double margin = std::isnan(raster_margin_) ? default_raster_margin(quarter) : raster_margin_;
      (across ? s.cursor_y : s.cursor_x) = margin;
    }
    // The image's first row starts at the cursor: the sheet's top-left
    // corner of the image is the layout's top-right (1), bottom-right (2)
    // or bottom-left (3) corner.
    image.x = s.cursor_x - (quarter == 1 || quarter == 2 ? image.width : 0);
    image.y = s.cursor_y - (quarter == 2 || quarter == 3 ? image.height : 0);
    image.bitmap = std::move(*bm);
    if (hooks_.draw_raster) check(hooks_.draw_raster(image));
    raster_drawing place;
    place.width = image.width;
    place.height = image.height;
    place.dx = image.x - s.cursor_x;
    place.dy = image.y - s.cursor_y;
    pcl_paint paint = PaintOf(*this, 5);
    const bool plain = paint.kind == 0 && paint.rop == 252 && paint.tile.empty() && !paint.nothing;
    if (image.bitmap.bits == 1 && image.bitmap.inverted && plain) {
      // The common case: ink in one colour, at the image's own resolution.
      const auto bitmap = RasterToBitmap(image.bitmap);
      if (bitmap) Draw(RasterStencil(place, *bitmap, paint.color, paint.source_transparent));
      else Log("Bitmap failed: " + std::to_string(image.bitmap.width) + " x " + std::to_string(image.bitmap.height));
    } else {
      pcl_source source;
      source.width = image.bitmap.width;
      source.height = image.bitmap.height;
      if (image.bitmap.bits >= 2 && image.bitmap.bits <= 8) {
        // Colour rows go as their indexes, the palette beside them.
        source.rows = RasterIndexRows(std::move(image.bitmap), source.bits);
        const auto& colors = ActivePalette().colors;
        source.palette.assign(colors.begin(), colors.end());
      } else {
        source.rows = RasterSourceRows(image.bitmap, ActivePalette().colors, source.bits);
      }
      image.bitmap.rows = {};
      Draw(RasterThroughPattern(place, std::move(paint), std::move(source)));
    }
  }
  if (quarter != 0) {
    // Down the sheet: -x (1), -y (2), +x (3).
    const double moved = rows / dpi;
    if (quarter == 1) s.cursor_x -= moved;
    else if (quarter == 2) s.cursor_y -= moved;
    else s.cursor_x += moved;
    writer_.mark_y(false, s.cursor_y);
    writer_.mark_x(false, s.cursor_x);
  } else {
    AdvanceAcrossLines(s, rows / dpi);
    writer_.mark_y(false, s.cursor_y);
    if (s.print_direction != 0 || mode == 0 || mode == 2) writer_.mark_x(false, s.cursor_x);
  }
}

// ---- commands ----

void pcl_converter::ExecuteCommand(std::string_view group_in, std::string_view value, char final_char) {
  sync();
  std::string group(group_in);
  const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(final_char)));
  if (!group.empty() && group[0] == ')' && up != 'W') group[0] = '(';
  const std::int32_t code = command_code(group, final_char);
  const pcl_value v = ParsePclValue(value);
  const std::int64_t n = v.whole;
  pcl_type& s = current;
  const bool in_legacy = writer_.legacy_state == 1;
  const std::int32_t orientation_before = s.orientation;

  // A universal exit ends the job: its page is ejected and the printer
  // starts the next job from a reset, as ESC E does.
  const bool job_end = code == 120 && v.whole == -12345;
  // What a reset changes of the page set-up is said again in the markup.
  std::optional<pcl_type> before_reset;
  if (code == 1 || job_end) before_reset = s;

  // Commands that change the page format end a page that holds output.
  if (job_end) end_page_if_used();
  switch (code) {
    case 1: case 10: case 12: case 123: case 134: case 135: end_page_if_used(); break;
    case 11: end_page_if_used(); break;
    case 13: case 136: if (n != s.orientation && n >= 0 && n <= 3) end_page_if_used(); break;
    default: break;
  }
  if (code == 6) {
    // ESC&a#G: the next page, or the next front (1) or back (2) side.
    if (n == 0) {
      check(writer_.ControlCode(12));
    } else if (n == 1 || n == 2) {
      const bool want_odd = n == 1;
      const bool odd = writer_.page_number % 2 == 1;
      if (!(s.page_used == 0 && odd == want_odd)) {
        writer_.MarkPageUsed();
        check(writer_.ControlCode(12));
        if ((writer_.page_number % 2 == 1) != want_odd) {
          check(writer_.WriteTag("<FORMFEED>"));
          ++writer_.page_number;
        }
      }
    } else {
      return;
    }
    s.cursor_x = s.left_margin;
    return;
  }
  if (code == 34) {
    // Push and pop of the cursor: the markup keeps its own copy too.
    if (n == 0 && cursor_stack_.size() < 20) {
      EnsureCursorY();
      cursor_stack_.push_back({s.cursor_x, s.cursor_y, s.page_used != 0});
      if (s.page_used) check(writer_.WriteTag("<goto save=x save=y>"));
    } else if (n == 1 && !cursor_stack_.empty()) {
      const saved_cursor c = cursor_stack_.back();
      cursor_stack_.pop_back();
      s.cursor_x = c.x;
      s.cursor_y = c.y;
      // A position pushed before the page's first mark was never saved in
      // the markup: it is marked where it stands.
      if (c.in_markup && s.page_used) {
        check(writer_.WriteTag("<goto restore=x restore=y>"));
      } else {
        writer_.mark_x(false, s.cursor_x);
        writer_.mark_y(false, s.cursor_y);
      }
    } else if (n != 0 && n != 1) {
      Error(BadCodeText(group_in, value, final_char, code));
    }
    return;
  }
  if (!raster_gate(code)) return;
  if (soft_font_command(code, group_in, value, final_char)) return;
  if (code == 44 || code == 49) block_ = code == 44 ? block_kind::transparent : block_kind::media_name;
  else if (code == 53 || code == 55) block_ = code == 53 ? block_kind::font_header : block_kind::font_char;
  else if (code == 62) block_ = block_kind::pattern;
  else if (code == 118) block_ = block_kind::image_config;
  else if (code == 0 || code == 51 || code == 78 || code == 85 || code == 104 || code == 105 || code == 107 || code == 109)
    block_ = block_kind::none;

  if (job_end) pcl_parser::ExecuteCommand("E", "", 'Z');
  const double x_before = s.cursor_x;
  pcl_parser::ExecuteCommand(group_in, value, final_char);
  sync();
  if (code == 26 || code == 27 || code == 28) underline_gap(x_before, s.cursor_x);
  if (code == 1 || job_end) {
    cursor_stack_.clear();
    raster_margin_ = kPageRasterMargin;
  }
  if (before_reset) restore_page_setup(*before_reset);

  switch (code) {
    case 2:
      if (pjl_settings.copies.empty() && in_legacy)
        check(bracket("<PAGESIZE COPIES=" + std::to_string(s.copies) + " Collate=off>"));
      break;
    case 3:
      check(bracket(std::string("<PAGESIZE DUPLEX=") +
                    (s.duplex == 1 ? "vertical>" : s.duplex == 2 ? "horizontal>" : "off>")));
      break;
    case 4: case 5: check(margin_bracket(true)); break;
    case 10: case 12:
      if (const auto paper = PclPaperAttributes(s.page_size)) {
        check(bracket("<pagesize " + *paper + ">"));
      } else {
        Error(BadCodeText(group_in, value, final_char, code));
      }
      break;
    case 11:
      if (n != 0)
        if (const auto bin = PclBinNumber(s.paper_source); bin && s.paper_source == n)
          check(bracket("<pagesize bin=" + std::to_string(*bin) + ">"));
      break;
    case 13: case 136:
      if (s.orientation != orientation_before) {
        check(bracket((s.orientation & 1) ? "<pagesize orientation=landscape>" : "<pagesize orientation=portrait>"));
        check(margin_bracket(false));
      }
      break;
    case 14: s.font_current = 0; break;
    case 17: case 19: case 20: check(margin_bracket(false)); break;
    case 123:
      if (n >= 0 && n <= 4)
        check(bracket("<pagesize media=\"" + SafePclAttributeValue(s.media_name) + "\">"));
      break;
    case 134:
      check(bracket("<pagesize y=" + FormatPclNumber(s.custom_length) + "in>"));
      break;
    case 135:
      check(bracket("<pagesize x=" + FormatPclNumber(s.custom_width) + "in>"));
      break;
    case 73:
      if (!defining_macro) {
        const auto mode = static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, 3));
        // The left raster margin: the cursor (1, 3) or the page edge; rows
        // sent later without a start begin there too.
        raster_margin_ = (mode & 1) ? raster_row_position() : kPageRasterMargin;
        start_raster(mode);
      }
      break;
    case 74: case 86:
      if (raster_.started()) end_raster();
      break;
    case 78: case 84: case 85:
      if (defining_macro) break;
      if (code == 84 && n < 1) {
        if (raster_.started()) raster_.AddEmptyRows(0);  // blanks the seed rows
        break;
      }
      // Rows without a start begin an image at the left graphics margin.
      if (!raster_.started()) start_raster(0);
      if (code == 84) raster_.AddEmptyRows(n);
      else if (n > 0) block_ = code == 78 ? block_kind::raster : block_kind::raster_plane;
      else if (code == 78) raster_.AddRow({}, s.compression, s.pixel_packbits != 0);
      else raster_.AddPlane({}, s.compression, s.pixel_packbits != 0);
      break;
    case 127:
      s.status_location_type = (n >= 0 && n <= 5) || n == 7 ? static_cast<std::int32_t>(n) : 0;
      break;
    case 128:
      s.status_location_unit = static_cast<std::int32_t>(std::clamp<std::int64_t>(n, -2147483647, 2147483647));
      break;
    case 129: case 130: case 132: {
      const std::string response = PclStatusResponse(s, code, value);
      // The answer's lines are lines of the log ("|"); its closing form feed is not.
      std::string lines = response;
      if (lines.ends_with("\r\n\f")) lines.resize(lines.size() - 3);
      for (std::size_t at; (at = lines.find("\r\n")) != std::string::npos;) lines.replace(at, 2, "|");
      if (hooks_.status_reply && hooks_.status_reply(response))
        Log("PCL status returned:|" + lines);
      else
        Log("PCL status requested, no place to go:|" + lines);
      break;
    }
    case 72:
      if (!defining_macro) fill_rectangle(n);
      break;
    case 57:
      if (n == 2 || n == 3) RunMacroOverlay(s.macro_id, static_cast<int>(n));
      break;
    default: break;
  }
  // Font attributes take effect once, at the last command of a sequence.
  if (final_char >= '@' && final_char <= 'Z') {
    const bool font_attr = (code >= 36 && code <= 43) || code == 87;
    if (font_attr || code == 24 || code == 25 || code == 45 || code == 46 || code == 60 || code == 61 ||
        code == kSymbolSetCommand)
      s.font_current = 0;
    if (font_attr && code != 87) ComputeHmiFromFont();
  }
}

std::string PclStatusResponse(const pcl_type& s, std::int32_t code, std::string_view value) {
  const std::int64_t n = ParsePclValue(value).whole;
  switch (code) {
    case 129: {
      if (n != 0) return "PCL\r\nINFO ENTITY\r\nERROR=INVALID ENTITY\r\n\f";
      if (s.status_location_type != 1) return "PCL\r\nINFO FONTS\r\nERROR=INVALID LOCATION\r\n\f";
      const font_slot& f = s.active_font();
      char select[256];
      std::snprintf(select, sizeof select, "SELECT=\"<Esc>(%s<Esc>(s%dp%2.2fh%2.1fv%ds%db%dT<Esc>(%dX\"",
                    f.symbol_set_name.c_str(), f.spacing, f.pitch, f.height, f.style, f.stroke_weight, f.typeface,
                    f.id);
      std::string font = select;
      // The secondary font answers with its own brackets.
      if (s.active_slot & 1) std::replace(font.begin(), font.end(), '(', ')');
      return "PCL\r\nINFO FONTS\r\n" + font + "\r\nLOCTYPE=3\r\nLOCUNIT=1\r\n\f";
    }
    case 130:
      return n == 1 ? "PCL\r\nINFO MEMORY\r\nTOTAL=10000000\r\nLARGEST=1000000\r\n\f"
                    : "PCL\r\nINFO MEMORY\r\nERROR=INVALID UNIT\r\n\f";
    case 132:
      return "PCL\r\nECHO " + std::string(value) + "\r\n\f";
    default:
      return {};
  }
}

}  // namespace tessara::pcl

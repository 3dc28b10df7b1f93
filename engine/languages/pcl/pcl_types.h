// The PCL5 page, cursor and font state shared by the converter and the
// scan-only parser.  One header for the state, so the two never drift apart.
//
// Units: positions and lengths in inches (f64); VMI in 1/48 inch, HMI in
// 1/120 inch.  kPclUnset marks a value not set, in integer and float fields.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessara::pcl {

inline constexpr std::int32_t kPclUnset = -32000;

struct font_slot {
  std::uint8_t by_id = 0;            // selected by font id, not by attributes
  std::int32_t id = 0;
  std::uint8_t symbol_set = 0;       // index into SymbolSetTable
  std::string symbol_set_name = "8U";  // as written: value and letter, <= 5 chars
  std::int32_t spacing = 0;          // 0 fixed, 1 proportional
  double pitch = 10;                 // characters per inch
  double height = 12;                // points
  std::int32_t style = 0;            // bit 0 italic, bit 2 condensed
  std::int32_t stroke_weight = 0;
  std::int32_t typeface = 3;         // low 12 bits name the family
};

struct pcl_type {
  double x_offset = 0.25;
  double y_offset = 0;
  std::int32_t copies = kPclUnset;
  std::int32_t duplex = kPclUnset;
  std::int32_t job_separation = 0;
  double left_registration = 0;
  double top_registration = 0;
  std::int32_t output_bin = 0;
  std::int32_t units_per_inch = 300;
  std::int32_t print_direction = 0;
  std::int32_t text_path = 0;
  std::int32_t text_parsing = 0;     // 38: two-byte characters
  std::int32_t orientation = 0;      // 0 portrait, 1 landscape, 2 and 3 reversed
  std::int32_t page_size = kPclUnset;
  std::int32_t paper_source = kPclUnset;
  std::string media_name;
  double vmi = 8;
  double hmi = 12;
  double top_margin = 0.5;
  std::int32_t text_length = 60;
  double text_bottom = 10;
  double page_length = 11;
  double page_width = 0;
  double left_margin = 0;
  double right_margin = 99999;
  std::int32_t perforation_skip = 1;
  std::int32_t line_termination = 2;
  std::array<font_slot, 2> fonts{};
  std::int32_t font_id = 0;
  std::uint8_t active_slot = 0;
  std::uint8_t font_current = 0;
  std::uint8_t underline_mode = 0;   // 0 off, 1 fixed, 2 floating
  std::int32_t char_code = 0;
  std::int32_t macro_id = 0;
  std::int32_t source_transparency = 0;
  std::int32_t pattern_transparency = 0;
  std::int32_t pattern_kind = 0;
  double rect_width = 0, rect_height = 0;
  // The id the area-fill command gave (percentage, hatch or user pattern) and
  // the id in force for pattern_kind, taken from it when a pattern is selected.
  std::int32_t area_fill_id = 0;
  std::int32_t pattern_id = 0;
  // The pattern reference point (ESC*p#R), inches in cursor units; unset:
  // the logical page's origin.  Patterns turn with the print direction
  // unless ESC*p1R fixed them.
  double pattern_origin_x = kPclUnset, pattern_origin_y = kPclUnset;
  bool pattern_fixed = false;
  std::int32_t raster_resolution = 75;
  std::int32_t raster_presentation = 3;
  std::int32_t compression = 0;
  std::uint8_t pixel_packbits = 0;
  std::int32_t raster_width = kPclUnset, raster_height = kPclUnset;
  std::int32_t dest_width = 0, dest_height = 0;
  std::int32_t scale_algorithm = 0;
  double cursor_x = 0;
  double cursor_y = kPclUnset;
  std::uint8_t barcode_font = 0;
  std::int32_t frame_width = kPclUnset, frame_height = kPclUnset;
  double anchor_x = kPclUnset, anchor_y = kPclUnset;
  double plot_width = kPclUnset, plot_height = kPclUnset;
  std::int32_t palette_control_id = 0;
  std::int32_t palette_select_id = 0;
  std::int32_t palette = 0;          // index of the palette in force in the owner's list
  std::int32_t render_algorithm = 3;
  std::int32_t color_index = 0;
  std::int32_t logical_operation = 252;
  std::uint8_t color_mode = 0;
  std::int32_t simple_color = 1;
  std::array<std::int32_t, 3> color_components{};
  std::uint32_t foreground = 0;
  std::uint8_t page_used = 0;
  std::int32_t status_location_type = 0;
  std::int32_t status_location_unit = 0;
  // Page size 101 (custom): the length and width the stream set, inches.
  double custom_length = 11;
  double custom_width = 8.5;

  font_slot& active_font() { return fonts[active_slot & 1]; }
  const font_slot& active_font() const { return fonts[active_slot & 1]; }
};

// The configured PCL defaults a printer reset starts from (the job's PCL
// settings); filled by the caller, read only here.
struct pcl_settings {
  std::string symbol_set = "8U";
  std::int32_t typeface_fixed = 4099;
  std::int32_t typeface_variable = 16602;
  double vmi = 8;
  double pitch = 10;
  double point_size = 12;
  std::int32_t line_termination = 2;
  bool ignore_bin = false;
  // The PCL paper code of the job's paper: the page while the stream sets
  // none (2, letter, without a job paper).
  std::int32_t fallback_page_size = 2;
  // Faces tried for a typeface number ("LinePrinter,Courier,auto"), from
  // the profile; they replace the built-in list of that typeface.
  std::vector<std::pair<std::int32_t, std::string>> typeface_substitutes;
};

// The default record a printer reset copies into the state: the built-in
// values overlaid with the configured ones.
pcl_type MakeDefaultPclState(const pcl_settings& settings);

// Offset of the logical page's left edge for orientations 0 to 3.
double OrientationOffset(std::int32_t orientation);

// Rounds to n decimals as the stream's values are rounded: scale, add 0.5,
// truncate toward zero.
double RoundPcl(double value, int decimals);

}  // namespace tessara::pcl

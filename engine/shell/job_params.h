// The parameters with which the next job runs.  One instance,
// CommandParameters; every job reads its settings through it.  Most fields
// are copied from the profile before each job; the initial values below are
// those of a fresh process.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/shell/settings.h"

namespace tessara::shell {

// print_level / postscript_level values.
enum PrintLevel : std::uint8_t { level_high = 0, level_low = 1, level_spooler = 2, level_raw = 3 };

// duplex values.
enum DuplexMode : std::int32_t {
  duplex_auto = 0, duplex_simplex = 1, duplex_vertical = 2, duplex_horizontal = 3,
  duplex_left = 4, duplex_top = 5,
};

// Longest texts the record keeps; writers cut longer values.
inline constexpr std::size_t kFontFaceMax = 80;
inline constexpr std::size_t kPrinterTextMax = 99;
inline constexpr std::size_t kParameterTextMax = 255;

struct parameter_type {
  double line_height = 12;               // points
  double char_width = 0;                 // points; 0 proportional
  double printer_margin_left = 0;        // points
  double printer_margin_top = 0;         // points
  std::string font_face = "Courier New"; // at most 80 characters
  bool remember_preview_placement = true;
  bool use_default_printer = true;
  std::string printer;                   // at most 99 characters
  std::array<std::uint8_t, 200> devmode{};  // first byte 0: none
  bool print_to_file = false;
  std::uint8_t print_level = level_high;
  bool interpret = true;
  std::uint8_t charset = 1;
  std::string devmode_extra;             // hexadecimal text
  std::int32_t baud_rate = 9600;
  std::uint8_t data_bits = 8;
  std::uint8_t parity = 0;               // none
  std::uint8_t stop_bits = 0;            // one stop bit
  std::uint32_t serial_flags = 0x2315;
  std::string raw_output_name;
  bool bold = false;
  bool debug = false;
  bool nice_margins = false;
  bool markup = true;                    // inverse of zt-html
  // The job arrived from outside the machine (raw TCP, LPD, FTP, a watched
  // folder): its markup reaches no file outside the base folder, no URL and
  // no variable of the process environment.
  bool from_outside = false;
  // The name a received job's outputs are named after when its input's
  // file has a work name of its feeder's (-outsidename=, made safe).
  std::string outside_name;
  std::string env_variables;             // names ENV may print, comma-separated
  std::string base_folder;               // what markup of such a job reaches; "": the input's folder
  std::int32_t raw_write_timeout = 10;   // seconds
  bool mini_page = true;                 // inverse of mini-pages
  std::uint8_t postscript_level = level_spooler;
  std::string spooler_setup;             // at most 255 characters
  std::string fallback_fonts = "auto";   // at most 255 characters
  std::string output_file_name;
  // output_file_name is the command's print-to name, its variables expanded
  // already (GetPrintToName): what they made is opened as it is, never
  // expanded a second time.
  bool output_file_name_final = false;
  std::uint8_t euro_byte = 0;
  std::string translation_table1;        // at most 255 characters
  std::string translation_table2;        // at most 255 characters
  std::uint8_t wide_charset_index = 1;
  bool right_to_left = false;
  bool guess_page_length = true;
  bool preview = false;
  bool auto_orientation = false;
  bool flush_raw_print = false;
  bool flush_spooler = false;
  std::uint16_t url_language = 0;
  std::uint8_t translate_pcl = 0;
  bool auto_tab = true;
  bool preview_maximized = false;
  IniPoint preview_origin{-32768, -32768};  // -32768: not set
  IniPoint preview_size{-32768, -32768};
  bool pdf_compress = true;
  std::int32_t url_open_flags = 0;
  std::int32_t url_access_type = 0;      // the system's configured access
  bool url_compressed = true;
  std::uint32_t ink_color = 0x0000FF;    // red
  std::int32_t ink_width = 53;
  std::int32_t eraser_width = 212;
  std::int32_t eraser_mode = 1;          // point erase
  std::int32_t editing_mode = 0;         // ink
  bool ink_enabled = true;
  bool ink_page1_only = false;
  std::int32_t placement_flags = 1330;
  bool pcl_bang = false;
  double pcl_bang_left = 0, pcl_bang_top = 0, pcl_bang_right = 0, pcl_bang_bottom = 0;  // inches
  std::int32_t pcl_bang_typeface = 0;
  int_string_array typeface_substitutes;
  std::int32_t copies = 0;
  std::int32_t orientation = 0;
  std::int32_t duplex = duplex_auto;
  std::int32_t collate = -1;
  std::int32_t first_page = 1;
  std::int32_t last_page = 65534;
  // The most pages one job may make: past it the job fails (a page range
  // asked for ends a job quietly; this bound does not).
  std::int32_t page_limit = 65534;
  // When the run must end (steady clock, nanoseconds; 0: no time limit) and
  // the limit in seconds, for its log line.
  std::int64_t deadline_ns = 0;
  std::int32_t time_limit_s = 0;
  std::string symbol_set;
  std::int32_t typeface_variable = 0;
  std::int32_t typeface_fixed = 0;
  std::int32_t ink_cursor = 0;
  bool ignore_bin = false;
  std::int32_t split_job = 0;            // pages
  bool pdf_ascii85 = false;
  bool chain = false;
  double vmi = 0;
  double pitch = 0;
  double point_size = 0;
  std::int32_t line_termination = 0;
};

// The one process-wide instance.
extern parameter_type CommandParameters;

}  // namespace tessara::shell

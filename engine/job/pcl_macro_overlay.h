// PCL overlay files sent to the printer itself as PCL macros, one macro per
// page of the file, enabled as the printer's automatic overlay at the end
// of each page.  The file's data is filtered on its way: page-setting
// commands, the universal exit and media selections are dropped, combined
// escapes are split, and the settings in force at a page break are sent
// again at the start of the next macro.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessara::job {

class zt_job;

// The prefix of an escape: up to, not including, the first character from
// the second on that is "+", "-", a digit or "@" to "Z" (ESC&l1O: ESC&l).
std::string PclEscapePrefix(std::string_view escape);
// Reset and the page-setting commands a macro must not carry.
bool IsPclPageCommand(std::string_view escape);

// The settings a page break of the file repeats at the start of the next
// macro; -1 not seen.
struct pcl_macro_settings {
  std::int32_t font_id = -1;
  std::int32_t resolution = -1;
  std::int32_t top_margin = -1;
  std::int32_t unit = -1;
  std::int32_t compression = -1;
  std::int32_t presentation = -1;
  std::int32_t text_parsing = 0;  // 38: bytes of 128 and above lead a pair
};

// What the filter keeps across the 2048-byte blocks of one file.
struct pcl_macro_filter_state {
  std::string escape;             // the escape collected so far
  std::size_t resume = 0;         // where its scan goes on
  std::int64_t owed = 0;          // binary bytes still owed by the last command
  std::uint8_t disposition = 0;   // of the owed bytes: 1 dropped, 2 passed on
  bool page_output = false;       // something printable since the last page break
  pcl_macro_settings settings;
};

class pcl_macro_loader {
 public:
  explicit pcl_macro_loader(zt_job& job) : job_(job) {}

  // Whether the job's device takes raw data between its drawn pages.
  static bool DeviceTakesPassThrough(zt_job& job);

  // Modes: 0 append and write everything out, 1 append, 2 append with the
  // mark before, 3 append with the mark after.  Writes stay below 65536
  // bytes and split only at marks.
  bool QueueRaw(std::optional<std::string_view> text, int mode);
  // Filters `block` from `position` into the raw buffer; stops at the
  // block's end or on a form feed.  False when a write failed.
  bool FilterPclMacroData(std::string_view block, std::size_t& position, pcl_macro_filter_state& state);
  // Sends one file as macros base + 1 onwards; `pages` gets the number of
  // macros that hold something.
  bool LoadPclMacroFile(const std::string& name, bool permanent, std::int32_t& pages, std::int32_t base);
  // A comma list with BLANK entries and a closing CONTINUE; `count` grows by
  // the macros made.  True when at least one entry was handled.
  bool LoadPclMacroOverlayList(std::string_view list, bool permanent, bool& continued, std::int32_t& count,
                               std::int32_t base);

  std::string RawBuffer;
  std::size_t RawMark = 0;

 private:
  bool write_out(std::size_t length);

  zt_job& job_;
};

// The macros of an overlay list take ids from base + 1.
inline constexpr std::int32_t kPclOverlayMacroBase = 4000;

// At the end of a page: the page's macro becomes the printer's automatic
// overlay, when the job has overlay macros.  False when the write failed.
bool EnablePageMacroOverlay(zt_job& job);

// Overlay font ids are moved up by this much, away from the job's own.
inline constexpr std::int32_t kPclOverlayIdShift = 16000;

}  // namespace tessara::job

// Scanners through SANE: the devices there are, their options by name, and
// pages read whole.  One scanner session at a time per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessara::scan {

struct device_info {
  std::string name;    // what open() takes, e.g. "test:0"
  std::string vendor, model, type;
};

// A page as the scanner sent it: rows top-down, `bytes_per_line` each.
struct raw_page {
  int width = 0, height = 0;
  int depth = 0;     // bits per sample: 1, 8 or 16 (16-bit samples in host order)
  int channels = 0;  // 1 grey (depth 1: 1 is black), 3 red, green, blue
  int bytes_per_line = 0;
  std::vector<std::uint8_t> rows;
};

// Largest page read, in bytes.
inline constexpr std::size_t kMaxPageBytes = std::size_t{1} << 30;

class scanner {
 public:
  scanner();
  ~scanner();  // closes the device
  scanner(const scanner&) = delete;
  scanner& operator=(const scanner&) = delete;

  // Starts SANE (once per process); false (with why) when it cannot be had.
  bool start(std::string& why);
  std::vector<device_info> devices();
  bool open(const std::string& name, std::string& why);

  // Options by SANE name; false when the device has no such settable option.
  // Numbers are clamped and rounded to what the option allows.
  bool set_number(const char* name, double value);
  bool get_number(const char* name, double& value);
  // The unit of a number option: 'm' millimetres, 'p' pixels, 'd' dpi, ' ' none.
  char unit_of(const char* name);
  // Largest value a number option allows; false without a range.
  bool max_of(const char* name, double& value);
  bool set_text(const char* name, const std::string& value);
  std::string get_text(const char* name);
  // The values a text option allows.
  std::vector<std::string> choices(const char* name);

  // Scans one page: 1 a page, 0 no document left (an empty feeder), -1 a
  // failure (why).
  int read_page(raw_page& page, std::string& why);
  // Ends a run of pages.
  void stop();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace tessara::scan

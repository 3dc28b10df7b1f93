// Code pages in Windows numbering, served by iconv but never per character:
// every code page is read once into lookup tables (256 entries for a
// single-byte page, 256 per lead byte of a double-byte page, built when first
// met), so the text path is a table lookup per byte.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessara::input {

class code_page_table {
 public:
  // The table of a code page; nullptr when the system has no such code page.
  // Tables live until the program ends. Numbers 0 and 1 are the ANSI and OEM
  // code pages of the settings, 2 the Macintosh page, 65001 is not a table.
  static const code_page_table* get(int code_page);

  int number() const { return number_; }
  bool double_byte() const { return double_byte_; }
  bool is_lead(unsigned char b) const { return lead_[b] != 0; }

  // The character of a single byte; U+FFFD where the page has none, and
  // no_char for a lead byte of a double-byte page.
  char32_t byte_char(unsigned char b) const { return single_[b]; }
  // UTF-8 form of a single byte (not for lead bytes).
  std::string_view byte_utf8(unsigned char b) const {
    return {utf8_[b].data(), utf8_len_[b]};
  }
  // The character of a lead and trail byte; no_char when the page rejects it.
  char32_t pair_char(unsigned char lead, unsigned char trail) const;

  // The bytes of a character; false when the page has none.
  bool encode(char32_t c, std::string& out) const;

  explicit code_page_table(int number) : number_(number) {}

 private:
  bool build(const std::string& iconv_name);
  void build_reverse() const;

  int number_;
  bool double_byte_ = false;
  std::string iconv_name_;
  std::array<char32_t, 256> single_{};
  std::array<std::uint8_t, 256> lead_{};
  std::array<std::array<char, 4>, 256> utf8_{};
  std::array<std::uint8_t, 256> utf8_len_{};

  mutable std::mutex mutex_;
  mutable std::array<std::unique_ptr<std::array<char32_t, 256>>, 256> trail_;
  mutable std::atomic<bool> reverse_built_{false};
  mutable std::unordered_map<char32_t, std::uint16_t> reverse_;  // bytes; > 0xFF: lead << 8 | trail
};

// The iconv name of a Windows code page number, empty when none is known.
std::string iconv_name_of_code_page(int code_page);

}  // namespace tessara::input

// Number and text formatting for PDF syntax.  Never uses the C or C++
// locale: a real is always written with two decimals and a ".".
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/output/pdf_device.h"

namespace tessara::output {

// ASCII comparison without regard to case.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Rounds half away from zero.
inline std::int64_t round_half_away(double v) {
  return static_cast<std::int64_t>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5));
}

inline void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Two decimals, "." separator; -0.00 is written as 0.00.
inline void append_real(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;
  std::int64_t hundredths = round_half_away(v * 100.0);
  if (hundredths < 0) {
    out.push_back('-');
    hundredths = -hundredths;
  }
  append_int(out, hundredths / 100);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + (hundredths / 10) % 10));
  out.push_back(static_cast<char>('0' + hundredths % 10));
}

inline std::string format_real(double v) {
  std::string s;
  append_real(s, v);
  return s;
}

// A colour as "r g b" components (each byte / 255, two decimals).
inline void append_color(std::string& out, rgb_color c) {
  append_real(out, (c & 0xFF) / 255.0);
  out.push_back(' ');
  append_real(out, ((c >> 8) & 0xFF) / 255.0);
  out.push_back(' ');
  append_real(out, ((c >> 16) & 0xFF) / 255.0);
}

// cat(out, a, b, ...): integers plainly, floating point with two decimals,
// characters and texts as they are.
inline void cat_one(std::string& out, char c) { out.push_back(c); }
inline void cat_one(std::string& out, std::string_view s) { out.append(s); }
inline void cat_one(std::string& out, const char* s) { out.append(s); }
inline void cat_one(std::string& out, const std::string& s) { out.append(s); }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
inline void cat_one(std::string& out, T v) {
  append_int(out, static_cast<std::int64_t>(v));
}
template <std::floating_point T>
inline void cat_one(std::string& out, T v) {
  append_real(out, static_cast<double>(v));
}

template <class... A>
inline void cat(std::string& out, const A&... a) {
  (cat_one(out, a), ...);
}

template <class... A>
inline std::string str(const A&... a) {
  std::string s;
  cat(s, a...);
  return s;
}

}  // namespace tessara::output

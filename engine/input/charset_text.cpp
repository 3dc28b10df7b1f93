// Whole-text conversions: UTF-8, UTF-16, code pages and the encoding kinds.
#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <mutex>
#include <set>

#include "engine/input/charset.h"
#include "engine/input/charset_codepage.h"
#include "engine/input/charset_internal.h"
#include "engine/shell/job_params.h"
#include "engine/shell/shared_log.h"

namespace tessara::input {

charset_settings_type& charset_settings() {
  // This function-local static is created on first use and shared by every caller. It holds the
  // debug sink and the ANSI and OEM code page numbers read in this file.
  static charset_settings_type settings;
  return settings;
}

void charset_log_once(const std::string& key, const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  {
    std::lock_guard lock(mutex);
    constexpr std::size_t max_keys = 1000;  // the log is a diagnosis, not a record
    // Only the first line for each key is written; repeats are dropped, and so is everything once
    // 1000 distinct keys have been seen. The lock covers only the set, so the sink runs outside
    // it.
    if (seen.size() >= max_keys || !seen.insert(key).second) return;
  }
  // An installed debug_log sink takes precedence. Without one, lines reach the shell log only in
  // debug mode.
  const auto& sink = charset_settings().debug_log;
  if (sink)
    sink(line);
  else if (shell::CommandParameters.debug)
    shell::WriteLog("Debug: " + line);
}

// ---- UTF-8 / UTF-16 ---------------------------------------------------------

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF cannot be encoded and become U+FFFD. U+20AC falls in the
  // three-byte range and comes out as E2 82 AC.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacement_char;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_utf16(std::u16string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacement_char;
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // U+1F600 minus 0x10000 is 0xF600, which gives the pair D83D DE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
  }
}

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  // Reserves 1.5 bytes per UTF-16 unit up front.
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate combines with a low surrogate that follows it. An unpaired surrogate
    // reaches append_utf8 and becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

int Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  // Every lead from 0xF0 up counts as four bytes, and so does a continuation byte 0x80-0xBF,
  // because it matches none of the masks above.
  return 4;
}

namespace {

// Length of a well-formed sequence from its lead byte, 0 for a byte that
// never starts one; and the allowed range of the byte after the lead.
struct lead_info {
  int length;
  unsigned char low, high;
};

// The narrowed second-byte ranges after E0 and F0 rule out overlong forms; C0, C1 and F5 up are
// never leads.
inline lead_info utf8_lead(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// 0 complete, 2 a valid prefix, 1 not valid (a byte at index >= 1 breaks it,
// or the lead is no lead).
int utf8_prefix_state(std::string_view s) {
  // s must not be empty; decode_utf8_sequence checks this first.
  auto lead = static_cast<unsigned char>(s[0]);
  lead_info info = utf8_lead(lead);
  if (info.length == 0) return decode_reject;
  // A sequence longer than its lead allows is rejected rather than completed.
  if (static_cast<int>(s.size()) > info.length) return decode_reject;
  for (std::size_t i = 1; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    unsigned char lo = i == 1 ? info.low : 0x80, hi = i == 1 ? info.high : 0xBF;
    if (b < lo || b > hi) return decode_reject;
  }
  // E2 82 gives decode_more, E2 82 AC gives decode_done and E2 41 gives decode_reject.
  return static_cast<int>(s.size()) == info.length ? decode_done : decode_more;
}

}  // namespace

// Decodes one character from the front of s and returns how many bytes it used. A bad lead uses
// one byte, and a bad or missing continuation at index i uses i bytes, so that byte is read again
// as a new lead. s must not be empty.
utf8_step decode_utf8(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  lead_info info = utf8_lead(b0);
  if (info.length == 0) return {replacement_char, 1};
  // 0x7F >> length keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  char32_t c = b0 & (0x7F >> info.length);
  for (int i = 1; i < info.length; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return {replacement_char, static_cast<std::size_t>(i)};
    auto b = static_cast<unsigned char>(s[i]);
    unsigned char lo = i == 1 ? info.low : 0x80, hi = i == 1 ? info.high : 0xBF;
    if (b < lo || b > hi) return {replacement_char, static_cast<std::size_t>(i)};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, static_cast<std::size_t>(info.length)};
}

int decode_utf8_sequence(std::string_view seq, char32_t& out) {
  if (seq.empty()) return decode_reject;
  int state = utf8_prefix_state(seq);
  // The code point is set only on decode_done, and U+FFFD only on reject; decode_more leaves out
  // untouched.
  if (state == decode_done) out = decode_utf8(seq).c;
  if (state == decode_reject) out = replacement_char;
  return state;
}

std::u16string Utf8ToWide(std::string_view text) {
  std::u16string out;
  // The output never has more units than the input has bytes: one byte gives at most one unit, and
  // a surrogate pair needs four bytes. The buffer is shrunk to its used length at the end.
  out.resize(text.size());
  char16_t* o = out.data();
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time while the text is plain.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A high bit set in any of the eight bytes leaves the fast loop.
      if (w & 0x8080808080808080ULL) break;
      for (int i = 0; i < 8; ++i) o[i] = static_cast<unsigned char>(p[i]);
      o += 8;
      p += 8;
    }
    if (p >= end) break;
    auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      *o++ = b;
      ++p;
      continue;
    }
    // Two- and three-byte characters of the basic plane inline; the rest,
    // and anything malformed, through the full decoder.
    if (b >= 0xC2 && b < 0xE0 && end - p >= 2 && (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
      *o++ = static_cast<char16_t>((b & 0x1F) << 6 | (static_cast<unsigned char>(p[1]) & 0x3F));
      p += 2;
      continue;
    }
    // E0 and ED are left to decode_utf8, because their second byte has a narrower range with no
    // overlongs and no surrogates.
    if (b >= 0xE1 && b < 0xF0 && b != 0xED && end - p >= 3 &&
        (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80 && (static_cast<unsigned char>(p[2]) & 0xC0) == 0x80) {
      *o++ = static_cast<char16_t>((b & 0x0F) << 12 | (static_cast<unsigned char>(p[1]) & 0x3F) << 6 |
                                   (static_cast<unsigned char>(p[2]) & 0x3F));
      p += 3;
      continue;
    }
    // Malformed input yields U+FFFD and advances by the length decode_utf8 reports, which is
    // always at least one byte.
    utf8_step step = decode_utf8(std::string_view(p, static_cast<std::size_t>(end - p)));
    p += step.length;
    if (step.c >= 0x10000) {
      // Four input bytes always make room for the two units of a pair.
      char32_t v = step.c - 0x10000;
      *o++ = static_cast<char16_t>(0xD800 | (v >> 10));
      *o++ = static_cast<char16_t>(0xDC00 | (v & 0x3FF));
    } else {
      *o++ = static_cast<char16_t>(step.c);
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    utf8_step step = decode_utf8(text.substr(i));
    // decode_utf8 returns U+FFFD both for bad input and for a real EF BF BD. Comparing the bytes
    // tells the two apart, so well-formed input is copied verbatim.
    if (step.c == replacement_char && text.compare(i, 3, "\xEF\xBF\xBD") != 0)
      append_utf8(out, replacement_char);
    else
      out.append(text.substr(i, step.length));
    i += step.length;
  }
  return out;
}

// ---- Code pages -------------------------------------------------------------

bool IsValidCodePage(int code_page) {
  // 65001 always counts as valid; any other number must be above 3 and have a table.
  return code_page == 65001 || (code_page > 3 && code_page_table::get(code_page) != nullptr);
}

int code_page_of_charset(int font_charset) {
  // Maps a font charset number to a code page number, giving 0 for any value not listed.
  switch (font_charset) {
    case 0: return 1252;
    case 1: return charset_settings().ansi_code_page;  // DEFAULT_CHARSET
    case 2: return 42;
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 255: return charset_settings().oem_code_page;
    default: return 0;
  }
}

namespace {

template <typename Sink>
void decode_code_page(std::string_view text, const code_page_table& cp, Sink&& sink) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (!cp.is_lead(b)) {
      sink(cp.byte_char(b));
    } else if (i + 1 < text.size()) {
      char32_t c = cp.pair_char(b, static_cast<unsigned char>(text[++i]));
      sink(c == no_char ? replacement_char : c);
    } else {
      sink(replacement_char);  // a lead byte without its trail byte
    }
  }
}

}  // namespace

std::u16string CodePageToWide(std::string_view text, int code_page) {
  if (code_page == 65001) return Utf8ToWide(text);
  const code_page_table* cp = code_page_table::get(code_page);
  // An unknown code page turns any non-empty text into a single '?'.
  if (cp == nullptr) return text.empty() ? u"" : u"?";
  std::u16string out;
  if (!cp->double_byte()) {
    // The hot path: one table lookup per byte, each a unit of its own.
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char32_t c = cp->byte_char(static_cast<unsigned char>(text[i]));
      // At the first byte that maps to a surrogate or beyond the basic plane, the output is cut to
      // the bytes already done. The rest goes through decode_code_page and append_utf16, which
      // pairs or replaces it.
      if (c >= 0xD800 && (c <= 0xDFFF || c > 0xFFFF)) {  // needs a pair or a replacement
        out.resize(i);
        decode_code_page(text.substr(i), *cp, [&](char32_t d) { append_utf16(out, d); });
        return out;
      }
      out[i] = static_cast<char16_t>(c);
    }
    return out;
  }
  out.reserve(text.size());
  decode_code_page(text, *cp, [&](char32_t c) { append_utf16(out, c); });
  return out;
}

std::string CodePageToUtf8(std::string_view text, int code_page) {
  if (code_page == 65001) return SanitizeUtf8(text);
  const code_page_table* cp = code_page_table::get(code_page);
  if (cp == nullptr) return text.empty() ? "" : "?";
  std::string out;
  if (!cp->double_byte()) {
    // The hot path: one table lookup and one four-byte copy per input byte.
    out.resize(text.size() * 3 + 1);
    char* o = out.data();
    for (unsigned char b : text) {
      std::string_view u = cp->byte_utf8(b);
      std::memcpy(o, u.data(), 4);  // the table rows are four bytes wide
      o += u.size();
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
  }
  out.reserve(text.size() * 2);
  decode_code_page(text, *cp, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

std::string WideToCodePage(std::u16string_view text, int code_page) {
  if (code_page == 65001) return WideToUtf8(text);
  const code_page_table* cp = code_page_table::get(code_page);
  if (cp == nullptr) return text.empty() ? "" : "?";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // ASCII is copied directly only when the code page maps that byte back to itself.
    if (c < 0x80 && cp->byte_char(static_cast<unsigned char>(c)) == c) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Surrogate pairs are joined, so encode sees the whole character; characters it cannot encode
    // become '?'.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (!cp->encode(c, out)) out.push_back('?');
  }
  return out;
}

// Numbers 0 and 1 are what these wrappers pass for ANSI and OEM; code_page_of_id maps charset_oem
// to 1 in the same way.
std::u16string AnsiToWide(std::string_view text) { return CodePageToWide(text, 0); }
std::u16string OemToWide(std::string_view text) { return CodePageToWide(text, 1); }
std::string WideToOem(std::u16string_view text) { return WideToCodePage(text, 1); }
std::string AnsiToUtf8(std::string_view text) { return CodePageToUtf8(text, 0); }

std::string ConvertTextEncoding(std::string_view text, int from_kind, int to_kind) {
  if (from_kind == to_kind || from_kind == kind_unchanged || to_kind == kind_unchanged)
    return std::string(text);
  // Kind 2 as the source yields empty text, and as the target it leaves the text unchanged.
  if (from_kind == 2) return {};
  if (to_kind == 2) return std::string(text);
  // Every kind other than kind_oem is treated as ANSI.
  auto code_page_of = [](int kind) { return kind == kind_oem ? 1 : 0; };
  if (from_kind == kind_utf8) return WideToCodePage(Utf8ToWide(text), code_page_of(to_kind));
  if (to_kind == kind_utf8) return CodePageToUtf8(text, code_page_of(from_kind));
  // Between two code pages the text passes through UTF-16.
  return WideToCodePage(CodePageToWide(text, code_page_of(from_kind)), code_page_of(to_kind));
}

bool IsAsciiText(std::string_view text) {
  for (unsigned char b : text)
    if (b & 0x80) return false;
  // Empty text counts as ASCII.
  return true;
}

namespace {

char32_t fold_case(char32_t c) {
  // The C.UTF-8 locale is created once. If the system lacks it, non-ASCII characters are compared
  // without folding.
  static locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (utf8_locale == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale));
}

}  // namespace

// Compares code point by code point after lowering case, and malformed bytes compare as U+FFFD.
int CompareTextUtf8(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    utf8_step x = decode_utf8(a.substr(i));
    utf8_step y = decode_utf8(b.substr(j));
    char32_t fx = fold_case(x.c), fy = fold_case(y.c);
    if (fx != fy) return fx < fy ? -1 : 1;
    i += x.length;
    j += y.length;
  }
  // When one text is a prefix of the other, the longer one is greater, so "abc" against "AB"
  // returns 1.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace tessara::input

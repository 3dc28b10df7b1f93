/*
 * Converts between bytes in numbered code pages and UTF-16, with iconv doing the actual
 * translation. Single-byte pages are decoded once per page into a cached ByteTable and are then
 * handled by table lookup in both directions. Double-byte pages open a fresh iconv descriptor on
 * every call. A page iconv cannot open falls back to 1252 through a cached probe, and cp_symbol
 * never reaches iconv: its bytes map into the U+F000 block.
 */
#include "platform/gdi/charset.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <iconv.h>

#include "platform/gdi/font_types.h"

namespace tessara::gdi {

namespace {

// Atomic, so code_page_of_charset can read it on any thread while set_oem_code_page changes it.
std::atomic<int> oem_page{437};

// These pages skip the 256-entry table; decode_bytes and encode_bytes send them through iconv
// directly.
bool is_double_byte(int cp) { return cp == 932 || cp == 936 || cp == 949 || cp == 950 || cp == 1361; }

// Every other page is named as "CP" plus its number, e.g. 1252 -> "CP1252".
std::string iconv_name(int cp) {
  switch (cp) {
    case 1361: return "JOHAB";
    case 10000: return "MACINTOSH";
    default: return "CP" + std::to_string(cp);
  }
}

// Owns one iconv descriptor. A failed iconv_open leaves cd at iconv_t(-1), which ok() reports and
// the destructor skips; copying is deleted so the descriptor is closed once.
struct IconvHandle {
  iconv_t cd = iconv_t(-1);
  IconvHandle(const std::string& to, const std::string& from) : cd(iconv_open(to.c_str(), from.c_str())) {}
  ~IconvHandle() {
    if (ok()) iconv_close(cd);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool ok() const { return cd != iconv_t(-1); }
};

// One single-byte code page: byte -> UTF-16 and back.
struct ByteTable {
  std::array<char16_t, 256> to_unicode{};
  std::unordered_map<char16_t, std::uint8_t> from_unicode;
};

// Each table is built on first use under the mutex and kept for the process; unique_ptr slots keep
// returned references valid as other pages are added. A byte that iconv cannot turn into exactly
// one UTF-16 unit, or every byte when the page will not open, maps to the code point of its own
// value, e.g. 0x81 -> U+0081.
const ByteTable& byte_table(int cp) {
  static std::mutex m;
  static std::map<int, std::unique_ptr<ByteTable>> tables;
  std::lock_guard lock(m);
  auto& slot = tables[cp];
  if (slot) return *slot;
  slot = std::make_unique<ByteTable>();
  IconvHandle cd("UTF-16LE", iconv_name(cp));
  for (int b = 0; b < 256; ++b) {
    char16_t u = char16_t(b);
    if (cd.ok()) {
      char in = char(b);
      char out[8];
      char* ip = &in;
      char* op = out;
      size_t il = 1, ol = sizeof out;
      // Resets the shift state so the previous byte cannot affect this one.
      iconv(cd.cd, nullptr, nullptr, nullptr, nullptr);
      // Some pages (1255, 1258) hold a character back to compose it with a
      // following mark; the flush call hands it out.
      if (iconv(cd.cd, &ip, &il, &op, &ol) != size_t(-1) &&
          iconv(cd.cd, nullptr, nullptr, &op, &ol) != size_t(-1) && op - out == 2)
        u = char16_t(std::uint8_t(out[0]) | (std::uint8_t(out[1]) << 8));
    }
    slot->to_unicode[std::size_t(b)] = u;
  }
  // The reverse map; when two bytes give one character the lower byte wins.
  for (int b = 255; b >= 0; --b) slot->from_unicode[slot->to_unicode[std::size_t(b)]] = std::uint8_t(b);
  return *slot;
}

// The page itself when iconv knows it, else 1252.
int effective_page(int cp) {
  // The symbol page is returned as is, without probing iconv.
  if (cp == cp_symbol) return cp;
  static std::mutex m;
  // Remembers per page whether iconv could open it, so each page is probed once.
  static std::map<int, bool> known;
  std::lock_guard lock(m);
  auto it = known.find(cp);
  if (it == known.end()) {
    IconvHandle probe("UTF-16LE", iconv_name(cp));
    it = known.emplace(cp, probe.ok()).first;
  }
  return it->second ? cp : 1252;
}

}  // namespace

int code_page_of_charset(std::uint8_t cs) {
  switch (cs) {
    case charset::ansi: return 1252;
    case charset::symbol: return cp_symbol;
    case charset::mac: return 10000;
    case charset::shiftjis: return 932;
    case charset::hangul: return 949;
    case charset::johab: return 1361;
    case charset::gb2312: return 936;
    case charset::chinesebig5: return 950;
    case charset::greek: return 1253;
    case charset::turkish: return 1254;
    case charset::vietnamese: return 1258;
    case charset::hebrew: return 1255;
    case charset::arabic: return 1256;
    case charset::baltic: return 1257;
    case charset::russian: return 1251;
    case charset::thai: return 874;
    case charset::easteurope: return 1250;
    // The OEM entry reads the current setting at call time; any charset not listed falls to 1252.
    case charset::oem: return oem_code_page();
    default: return 1252;
  }
}

int oem_code_page() { return oem_page.load(); }
// Zero or negative values reset the page to 437.
void set_oem_code_page(int cp) { oem_page.store(cp > 0 ? cp : 437); }

std::u16string decode_bytes(std::string_view bytes, int cp) {
  std::u16string out;
  out.reserve(bytes.size());
  // Each byte b becomes U+F000|b, e.g. 0x41 -> U+F041.
  if (cp == cp_symbol) {
    for (unsigned char b : bytes) out += char16_t(0xF000 | b);
    return out;
  }
  cp = effective_page(cp);
  if (!is_double_byte(cp)) {
    const ByteTable& t = byte_table(cp);
    for (unsigned char b : bytes) out += t.to_unicode[b];
    return out;
  }
  IconvHandle cd("UTF-16LE", iconv_name(cp));
  // The recursion ends at once because 1252 is not a double-byte page.
  if (!cd.ok()) return decode_bytes(bytes, 1252);
  std::string in(bytes);
  char* ip = in.data();
  size_t il = in.size();
  // Room for four output bytes per input byte plus slack; if iconv still runs short it reports
  // E2BIG and the loop below continues.
  std::string buf(in.size() * 4 + 8, '\0');
  // Each pass appends the little-endian units produced so far. On a bad or incomplete sequence it
  // emits U+FFFD, skips one byte and resets state, so a lone trailing lead byte becomes exactly
  // one U+FFFD.
  while (il > 0) {
    char* op = buf.data();
    size_t ol = buf.size();
    size_t r = iconv(cd.cd, &ip, &il, &op, &ol);
    for (char* p = buf.data(); p + 1 < op; p += 2)
      out += char16_t(std::uint8_t(p[0]) | (std::uint8_t(p[1]) << 8));
    if (r == size_t(-1)) {
      // The output of this pass is already appended, so the loop simply resumes at ip with an
      // empty buffer.
      if (errno == E2BIG) continue;
      out += u'\uFFFD';  // a byte the page lacks, or a lead byte without its trail
      ++ip;
      --il;
      iconv(cd.cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

std::string encode_bytes(std::u16string_view text, int cp, std::size_t* lost) {
  std::string out;
  std::size_t missing = 0;
  // Units below 0x100 and U+F000..U+F0FF both give their low byte, so decoding and then encoding
  // with this page returns the original bytes.
  if (cp == cp_symbol) {
    for (char16_t c : text) {
      if (c < 0x100)
        out += char(c);
      else if (c >= 0xF000 && c <= 0xF0FF)
        out += char(c & 0xFF);
      else
        out += '?', ++missing;
    }
  } else if (cp = effective_page(cp); !is_double_byte(cp)) {
    // The lookup takes the lowest byte for a character that several bytes decode to.
    const ByteTable& t = byte_table(cp);
    for (char16_t c : text) {
      auto it = t.from_unicode.find(c);
      if (it != t.from_unicode.end())
        out += char(it->second);
      else
        out += '?', ++missing;
    }
  } else {
    // Converts one character at a time, so a failure costs only that character.
    IconvHandle cd(iconv_name(cp), "UTF-16LE");
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A high surrogate with another unit after it is sent together with that unit as four input
      // bytes; a high surrogate at the very end is sent alone.
      std::size_t n = (text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size()) ? 2 : 1;
      char in[4];
      for (std::size_t k = 0; k < n; ++k) {
        in[2 * k] = char(text[i + k] & 0xFF);
        in[2 * k + 1] = char(text[i + k] >> 8);
      }
      char res[8];
      char* ip = in;
      char* op = res;
      size_t il = 2 * n, ol = sizeof res;
      // A conversion that succeeds but writes no bytes is also counted as lost.
      if (cd.ok() && iconv(cd.cd, &ip, &il, &op, &ol) != size_t(-1) && op > res) {
        out.append(res, std::size_t(op - res));
      } else {
        out += '?';
        ++missing;
        // Clears any partial state so the failure cannot spill into the next character.
        if (cd.ok()) iconv(cd.cd, nullptr, nullptr, nullptr, nullptr);
      }
      // Skips the second unit of a pair that was converted together.
      i += n - 1;
    }
  }
  // Counts only substituted characters; a '?' already in the text is not counted.
  if (lost) *lost = missing;
  return out;
}

}  // namespace tessara::gdi

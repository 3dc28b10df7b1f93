/*
 * Turns Windows code page numbers into per-byte lookup tables by asking iconv once per byte value,
 * so decoding text never calls iconv per character. get maps the special numbers 0-3 to configured
 * or fixed pages and caches one table per resolved number in a process-wide map behind a mutex,
 * with a per-thread last-answer shortcut in front of it. build fills the single-byte layer when a
 * table is created. Trail rows of double-byte pages are filled lazily by pair_char under the
 * table's own mutex. The character-to-bytes map behind encode is built on first use by
 * build_reverse, which itself walks pair_char.
 */
#include "engine/input/charset_codepage.h"

#include <cerrno>
#include <iconv.h>

#include <bit>
#include <map>

#include "engine/input/charset.h"

namespace tessara::input {
namespace {

// Deleter for iconv descriptors held as void*, so an iconv_handle closes its descriptor when it
// leaves scope; a null pointer is skipped.
struct iconv_closer {
  void operator()(void* cd) const {
    if (cd != nullptr) iconv_close(static_cast<iconv_t>(cd));
  }
};
using iconv_handle = std::unique_ptr<void, iconv_closer>;

// iconv_open reports failure as (iconv_t)-1 rather than null; turning that into an empty handle
// lets callers test the handle with !.
iconv_handle open_iconv(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return iconv_handle{};
  return iconv_handle{cd};
}

// ok means exactly one code point came out; incomplete means iconv wanted more bytes (EINVAL),
// which build reads as a lead byte; invalid covers every other outcome.
enum class one_result { ok, incomplete, invalid };

// Converts one short byte sequence to one code point (UTF-32).
one_result convert_one(void* cd, const char* bytes, std::size_t count, char32_t& out) {
  auto h = static_cast<iconv_t>(cd);
  // Passing null input resets the converter's shift state, so each probe starts clean even though
  // one descriptor is reused for all 256 byte values.
  iconv(h, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(bytes);
  std::size_t in_left = count;
  char32_t buf[4] = {};
  char* o = reinterpret_cast<char*>(buf);
  std::size_t out_left = sizeof buf;
  // The buffer has room for four code points so that a sequence yielding more than one character
  // can be noticed and rejected below, instead of overflowing.
  std::size_t r = iconv(h, &in, &in_left, &o, &out_left);
  std::size_t produced = (sizeof buf - out_left) / sizeof(char32_t);
  if (r == static_cast<std::size_t>(-1)) {
    if (errno == EINVAL) return one_result::incomplete;
    return one_result::invalid;
  }
  // A conversion that succeeded still counts as invalid when input is left over or the output is
  // not exactly one code point.
  if (in_left != 0 || produced != 1) return one_result::invalid;
  out = buf[0];
  return one_result::ok;
}

// Native byte order lets the output buffer be read as char32_t without swapping.
const char* utf32_native() {
  return std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";
}

}  // namespace

// Lookup in a fixed table; a number not in it gives an empty string, which get treats as "no such
// page".
std::string iconv_name_of_code_page(int cp) {
  static const std::map<int, const char*> names = {
      {37, "IBM037"},       {437, "CP437"},      {500, "IBM500"},      {737, "CP737"},
      {775, "CP775"},       {850, "CP850"},      {852, "CP852"},       {855, "CP855"},
      {857, "CP857"},       {858, "CP858"},      {860, "CP860"},       {861, "CP861"},
      {862, "CP862"},       {863, "CP863"},      {864, "CP864"},       {865, "CP865"},
      {866, "CP866"},       {869, "CP869"},      {874, "CP874"},       {875, "CP875"},
      {932, "CP932"},       {936, "CP936"},      {949, "CP949"},       {950, "CP950"},
      {1026, "IBM1026"},    {1250, "CP1250"},    {1251, "CP1251"},     {1252, "CP1252"},
      {1253, "CP1253"},     {1254, "CP1254"},    {1255, "CP1255"},     {1256, "CP1256"},
      {1257, "CP1257"},     {1258, "CP1258"},    {1361, "JOHAB"},      {10000, "MACINTOSH"},
      {10004, "MAC-ARABIC"}, {10006, "MACGREEK"}, {10007, "MAC-CYRILLIC"}, {10029, "MAC-CENTRALEUROPE"},
      {10079, "MAC-IS"},    {10081, "MACTURKISH"}, {20127, "ANSI_X3.4-1968"}, {20866, "KOI8-R"},
      {21866, "KOI8-U"},    {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"},
      {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"},
      {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
      {38598, "ISO-8859-8"},
      {0x50000, "DEC-MCS"},  // the DEC set, numbered by its set identifier
  };
  auto it = names.find(cp);
  return it == names.end() ? std::string{} : std::string{it->second};
}

// 0 and 3 both resolve to the ANSI page and 1 to the OEM page, read from charset_settings on every
// call, and 2 resolves to 10000. The caches are keyed by the resolved number, so 0 and 3 share one
// table.
const code_page_table* code_page_table::get(int cp) {
  switch (cp) {
    case 0:
    case 3: cp = charset_settings().ansi_code_page; break;
    case 1: cp = charset_settings().oem_code_page; break;
    case 2: cp = 10000; break;
    default: break;
  }
  // Stream decoders ask for the same page for every byte: tables are never
  // freed, so the last answer of this thread can be reused without a lock.
  thread_local int last_number = -1;
  thread_local const code_page_table* last_table = nullptr;
  // A cached nullptr for an unknown page is also returned from here, so a failing page costs one
  // locked map probe per thread only once in a row.
  if (cp == last_number) return last_table;
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<code_page_table>> tables;
  std::lock_guard lock(mutex);
  auto it = tables.find(cp);
  if (it != tables.end()) {
    last_number = cp;
    last_table = it->second.get();
    return last_table;
  }
  // table stays null when the name is unknown or build cannot open the page; in the second case
  // the half-made object is discarded.
  std::unique_ptr<code_page_table> table;
  std::string name = iconv_name_of_code_page(cp);
  if (!name.empty()) {
    table = std::make_unique<code_page_table>(cp);
    if (!table->build(name)) table.reset();
  }
  const code_page_table* result = table.get();
  tables.emplace(cp, std::move(table));  // a failed page is remembered too
  last_number = cp;
  last_table = result;
  return result;
}

// Probes each byte value 0-255 alone. A converted byte is a single-byte character. A byte iconv
// calls incomplete becomes a lead byte with entry no_char and marks the page double-byte. A
// rejected byte becomes U+FFFD, except in 0x80-0x9F. Returns false only when iconv cannot open the
// page.
bool code_page_table::build(const std::string& iconv_name) {
  iconv_handle cd = open_iconv(utf32_native(), iconv_name.c_str());
  if (!cd) return false;
  iconv_name_ = iconv_name;
  for (int b = 0; b < 256; ++b) {
    char byte = static_cast<char>(b);
    char32_t c = 0;
    switch (convert_one(cd.get(), &byte, 1, c)) {
      case one_result::ok: break;
      case one_result::incomplete:
        lead_[b] = 1;
        double_byte_ = true;
        c = no_char;
        break;
      case one_result::invalid:
        // Windows hands the holes of the C1 range through as C1 controls.
        c = (b >= 0x80 && b < 0xA0) ? static_cast<char32_t>(b) : replacement_char;
        break;
    }
    // Lead bytes get no UTF-8 form: their utf8_len_ stays 0, so byte_utf8 returns an empty view
    // for them.
    single_[b] = c;
    if (!lead_[b]) {
      std::string u;
      append_utf8(u, c);
      utf8_len_[b] = static_cast<std::uint8_t>(u.size());
      for (std::size_t i = 0; i < u.size(); ++i) utf8_[b][i] = u[i];
    }
  }
  return true;
}

// All 256 trail results for a lead byte are converted together on first request and kept; rows are
// never freed. The lock covers both creating and reading the row. Non-lead bytes and pairs iconv
// rejects give no_char.
char32_t code_page_table::pair_char(unsigned char lead, unsigned char trail) const {
  if (!lead_[lead]) return no_char;
  std::lock_guard lock(mutex_);
  auto& row = trail_[lead];
  if (!row) {
    row = std::make_unique<std::array<char32_t, 256>>();
    // Filled with no_char first, so if iconv cannot be reopened the row still exists and rejects
    // every trail byte.
    row->fill(no_char);
    iconv_handle cd = open_iconv(utf32_native(), iconv_name_.c_str());
    if (cd) {
      for (int t = 0; t < 256; ++t) {
        const char bytes[2] = {static_cast<char>(lead), static_cast<char>(t)};
        char32_t c = 0;
        if (convert_one(cd.get(), bytes, 2, c) == one_result::ok) (*row)[t] = c;
      }
    }
  }
  return (*row)[trail];
}

// The map is built outside the lock because pair_char takes the same non-recursive mutex itself.
// It is then installed under the lock only if no other thread got there first; a racing thread's
// copy is dropped.
void code_page_table::build_reverse() const {
  if (reverse_built_.load(std::memory_order_acquire)) return;
  std::unordered_map<char32_t, std::uint16_t> rev;
  // Highest bytes first so that the lowest byte of a character wins.
  for (int b = 255; b >= 0; --b) {
    if (lead_[b]) {
      for (int t = 255; t >= 0; --t) {
        char32_t c = pair_char(static_cast<unsigned char>(b), static_cast<unsigned char>(t));
        // Later writes overwrite earlier ones, so walking downward leaves the lowest bytes; e.g.
        // if 0x41 and 0xC1 both gave one character, 0x41 is kept.
        if (c != no_char) rev[c] = static_cast<std::uint16_t>(b << 8 | t);
      }
    } else if (single_[b] != replacement_char) {
      rev[single_[b]] = static_cast<std::uint16_t>(b);
    }
  }
  std::lock_guard lock(mutex_);
  if (!reverse_built_.load(std::memory_order_relaxed)) {
    reverse_ = std::move(rev);
    reverse_built_.store(true, std::memory_order_release);
  }
}

bool code_page_table::encode(char32_t c, std::string& out) const {
  build_reverse();
  // reverse_ is read without the lock: it is written once, before reverse_built_ is released, and
  // never again.
  auto it = reverse_.find(c);
  if (it == reverse_.end()) return false;
  // A value above 0xFF is a lead and trail pair written lead first, e.g. 0x8140 gives 0x81 then
  // 0x40; a stored 0x00 still emits one byte.
  if (it->second > 0xFF) out.push_back(static_cast<char>(it->second >> 8));
  out.push_back(static_cast<char>(it->second & 0xFF));
  return true;
}

}  // namespace tessara::input

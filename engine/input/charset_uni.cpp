/*
 * Holds character tables that map single- or two-byte codes to Unicode, parsed from text with one
 * code and value pair per line, and finds a table by file name. A table's entries stay sorted by
 * code, so forward lookup is a binary search and reverse lookup is a linear scan. find_uni_table
 * tries the table folders, then the built-in tables, and keeps every answer in a shared,
 * mutex-guarded map, including "not found". Each thread also remembers its last answer.
 * reset_uni_tables empties the map and raises a generation counter so those per-thread answers are
 * dropped.
 */
#include "engine/input/charset_uni.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "engine/input/charset.h"
#include "engine/shell/config.h"
#include "engine/shell/variables.h"

namespace tessara::input {

namespace {
// The size is checked before any byte is read, so the cap is 16 MiB.
constexpr std::uintmax_t max_table_file = 16u << 20;  // far above any real table
// A huge count on the first line can reserve no more than this many entries. The count does not
// limit how many entries are actually added.
constexpr std::size_t max_reserve = 1u << 20;
}  // namespace

// upper_bound puts a new entry after every entry with the same code. Lookup's lower_bound then
// returns the earliest one added, so for add(0x41, a) followed by add(0x41, b), lookup(0x41) gives
// a.
void uni_table::add(std::int32_t code, char32_t unicode) {
  auto it = std::upper_bound(entries_.begin(), entries_.end(), code,
                             [](std::int32_t c, const auto& e) { return c < e.first; });
  entries_.insert(it, {code, unicode});
  // Code 0x2141 marks 0x21 as a lead byte. Codes 0 to 255 mark nothing.
  if (code > 255) lead_.set(static_cast<std::size_t>((code >> 8) & 0xFF));
}

// The binary search depends on add keeping entries sorted by code.
char32_t uni_table::lookup(std::int32_t code) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), code,
                             [](const auto& e, std::int32_t c) { return e.first < c; });
  return it != entries_.end() && it->first == code ? it->second : no_char;
}

// Entries are in code order, so the first match is the lowest code with that value.
std::int32_t uni_table::reverse_lookup(char32_t unicode) const {
  for (const auto& [code, value] : entries_)
    if (value == unicode) return code;
  return -1;
}

// For example, "0x1F" gives 31. "0x" alone is not stripped, because the text must be longer than
// 2, so the parse then fails. More than 8 digits, or trailing text such as "12G", returns false
// and leaves value untouched.
bool ParseHexCode(std::string_view text, std::int64_t& value) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return false;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  value = v;
  return true;
}

uni_table parse_uni_table(std::string_view text) {
  uni_table table;
  bool have_count = false;
  for (const std::string& whole : shell::split_lines(text)) {
    std::string_view line = whole;
    // A '#' anywhere cuts off the rest of the line, even right after a value.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) continue;
    // The first non-blank line is read only as a reservation hint. For example, "abc" counts as
    // 100, and 101 slots are reserved.
    if (!have_count) {
      have_count = true;
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
      if (ec != std::errc{} || end != line.data() + line.size()) n = 100;
      table.reserve(std::min(n + 1, max_reserve));
      continue;
    }
    // The code is the text before the first blank. The value is the next blank-separated word, and
    // later words are ignored, so "0x2141  0x3000 extra" adds 0x2141 mapped to 0x3000.
    std::size_t sep = line.find_first_of(" \t");
    if (sep == std::string_view::npos) continue;
    std::string_view code_text = line.substr(0, sep);
    std::string_view value_text = line.substr(sep);
    while (!value_text.empty() && (value_text.front() == ' ' || value_text.front() == '\t'))
      value_text.remove_prefix(1);
    value_text = value_text.substr(0, value_text.find_first_of(" \t"));
    std::int64_t code = 0, value = 0;
    if (!ParseHexCode(code_text, code) || !ParseHexCode(value_text, value)) continue;
    // Values past the Unicode range and codes that do not fit int32 are skipped without notice, as
    // are unparsable lines.
    if (value > 0x10FFFF || code > 0x7FFFFFFF) continue;
    table.add(static_cast<std::int32_t>(code), static_cast<char32_t>(value));
  }
  return table;
}

std::optional<uni_table> LoadUniTable(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  // A missing file also makes file_size report an error, so it returns nullopt just like an
  // oversized one.
  if (ec || size > max_table_file) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // The file is read whole in binary mode, so line endings reach split_lines unchanged.
  text << in.rdbuf();
  return parse_uni_table(text.str());
}

// A null table answers like a table with no entries: no_char here, -1 in the reverse lookup.
char32_t UniTableLookup(const uni_table* table, std::int32_t code) {
  return table == nullptr ? no_char : table->lookup(code);
}

std::int32_t UniTableReverseLookup(const uni_table* table, char32_t unicode) {
  return table == nullptr ? -1 : table->reverse_lookup(unicode);
}

namespace {

struct table_cache {
  std::mutex mutex;
  // Keys are lower-case names. A null value records a name that was searched and not found, so the
  // search and its log message are not repeated.
  std::map<std::string, std::unique_ptr<uni_table>> tables;  // null: neither file nor built-in
};

// The cache is a function-local static, created on first use with thread-safe initialisation.
table_cache& cache() {
  static table_cache c;
  return c;
}

// A configured table folder replaces every other folder. Otherwise the program folder comes first,
// then the shared data folder.
std::vector<std::filesystem::path> table_folders() {
  const std::string& folder = charset_settings().table_folder;
  if (!folder.empty()) return {folder};
  if (!shell::ProgramFolder.empty()) {
    std::vector<std::filesystem::path> dirs{shell::ProgramFolder};
    if (!shell::SharedDataFolder.empty()) dirs.emplace_back(shell::SharedDataFolder);
    return dirs;
  }
  std::error_code ec;
  // /proc/self/exe is the Linux link to the running executable. When it cannot be read, no folder
  // is searched and only built-in tables remain.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto dir = exe.parent_path();
  return {dir, dir / ".." / "share" / "tessara"};
}

}  // namespace

namespace {
std::atomic<unsigned> table_generation{0};
const uni_table* find_uni_table_locked(std::string_view file_name);
}  // namespace

const uni_table* find_uni_table(std::string_view file_name) {
  // Decoders ask for the same table for every character: the last answer of
  // this thread serves until the tables are reset.
  thread_local std::string last_name;
  thread_local const uni_table* last_table = nullptr;
  // ~0u makes the first call of each thread miss the memo.
  thread_local unsigned last_generation = ~0u;
  // The acquire load pairs with the increment in reset_uni_tables, so a thread that sees the new
  // generation also sees the cleared map.
  const unsigned generation = table_generation.load(std::memory_order_acquire);
  // A null answer is remembered too, so this thread does not search again for a missing name until
  // a reset.
  if (generation == last_generation && file_name == last_name) return last_table;
  const uni_table* table = find_uni_table_locked(file_name);
  last_name.assign(file_name);
  last_table = table;
  last_generation = generation;
  return table;
}

namespace {
const uni_table* find_uni_table_locked(std::string_view file_name) {
  std::string key(file_name);
  // Lowering the case makes "USMARC.UNI" and "usmarc.uni" one cache entry.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  // A table name comes from input data (a job setting, an escape sequence):
  // it names a file in the table folder and nothing else.
  if (key.empty() || key.find('/') != std::string::npos || key.find('\0') != std::string::npos || key == "." ||
      key == "..")
    return nullptr;
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.tables.find(key);
  if (it != c.tables.end()) return it->second.get();
  std::unique_ptr<uni_table> table;
  for (const auto& dir : table_folders()) {
    // The file name as given first, then in lower case.
    for (const auto& name : {std::string(file_name), key}) {
      if (auto loaded = LoadUniTable(dir / name)) {
        table = std::make_unique<uni_table>(std::move(*loaded));
        break;
      }
    }
    if (table) break;
  }
  if (!table) {
    // Built-in tables are used only when no folder holds a readable file of that name.
    if (auto builtin = builtin_uni_table(key)) table = std::make_unique<uni_table>(std::move(*builtin));
  }
  if (!table) charset_log_once("table:" + key, "Character table not found: " + key);
  const uni_table* result = table.get();
  // A null entry is stored as well, which stops repeated file-system searches for a missing name.
  c.tables.emplace(key, std::move(table));
  return result;
}
}  // namespace

void reset_uni_tables() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.tables.clear();
  // The counter is bumped after the map is cleared, so every thread's memo from an earlier
  // generation misses on its next call.
  table_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace tessara::input

/*
 * Maps a symbol-set designation, a number plus a final letter, to its index in SymbolSetTable by a
 * linear search of a fixed list of names. DesignatedSymbolSet accepts one to four digits,
 * upper-cases the letter and strips leading zeros before it compares. SymbolSetIndex turns a
 * configured number into digits for it, and falls back to index 0 for a number out of range or a
 * set it does not know.
 */
#include "engine/languages/pcl/pcl_symbols.h"

#include <cctype>
#include <string>

namespace tessara::pcl {
namespace {

struct designation {
  const char* name;
  std::int32_t index;
};

constexpr designation kDesignations[] = {
    {"0B", 43},  {"0N", 5},   {"0O", 6},   {"0U", 4},   {"0Y", 40},  {"1E", 8},   {"1G", 3},
    {"1O", 7},   {"1U", 9},   {"2N", 11},  {"5M", 14},  {"5N", 12},  {"5T", 13},  {"6J", 15},
    {"6M", 17},  {"6N", 16},  {"7J", 18},  {"8M", 1},   {"8Q", 48},  {"8U", 0},   {"8Y", 41},
    {"9E", 21},  {"9J", 22},  {"9L", 23},  {"9T", 20},  {"9U", 19},  {"9Y", 40},  {"10J", 24},
    {"10L", 25}, {"10U", 2},  {"11L", 27}, {"11U", 26}, {"12J", 29}, {"12L", 30}, {"12U", 28},
    {"13J", 31}, {"13L", 32}, {"14J", 33}, {"14L", 25}, {"15U", 34}, {"15Y", 42}, {"17U", 35},
    {"18C", 44}, {"18T", 45}, {"19L", 36}, {"19M", 37}, {"19U", 10}, {"26U", 38}, {"579L", 39},
    {"2K", 46},  {"0Q", 47},
};

}  // namespace

// An empty value, a value longer than four characters or any non-digit gives nullopt before any
// lookup.
std::optional<std::int32_t> DesignatedSymbolSet(std::string_view value, char final_char) {
  if (value.empty() || value.size() > 4) return std::nullopt;
  for (char c : value)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  std::string key(value);
  key += static_cast<char>(std::toupper(static_cast<unsigned char>(final_char)));
  // "010U" names the same set as "10U".
  while (key.size() > 2 && key[0] == '0' && std::isdigit(static_cast<unsigned char>(key[1]))) key.erase(0, 1);
  for (const auto& d : kDesignations)
    if (key == d.name) return d.index;
  return std::nullopt;
}

std::int32_t SymbolSetIndex(std::int32_t value, char letter) {
  if (value < 0 || value > 9999) return 0;
  return DesignatedSymbolSet(std::to_string(value), letter).value_or(0);
}

}  // namespace tessara::pcl

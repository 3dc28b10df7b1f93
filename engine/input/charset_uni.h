// `.uni` character tables: text files of code and Unicode value pairs that
// define the sets the system has no code page for (MARC-8 graphic sets,
// CCCII, T160E, custom tables, the job's translation tables).
//
// Format: "#" starts a comment; the first line is the number of entries;
// every further line is a code and a Unicode value, both hexadecimal with an
// optional "0x", separated by blanks or tabs. A code above 255 is a two-byte
// code whose first byte is a lead byte.
#pragma once

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessara::input {

class uni_table {
 public:
  // Adds an entry, keeping the entries sorted by code (a later entry for the
  // same code goes behind the earlier ones).
  void add(std::int32_t code, char32_t unicode);
  void reserve(std::size_t n) { entries_.reserve(n); }

  // The Unicode value of a code; 0xFFFF when none.
  char32_t lookup(std::int32_t code) const;
  // The first code (in code order) with that Unicode value; -1 when none.
  std::int32_t reverse_lookup(char32_t unicode) const;
  bool is_lead(unsigned char b) const { return lead_[b]; }
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return entries_.capacity(); }

 private:
  std::vector<std::pair<std::int32_t, char32_t>> entries_;
  std::bitset<256> lead_;
};

// Parses a hexadecimal value with an optional "0x"; false when it is none.
bool ParseHexCode(std::string_view text, std::int64_t& value);

// Reads a table from its text. A first line that is not a number counts as 100.
uni_table parse_uni_table(std::string_view text);
// Reads a table file; nullopt when it cannot be read (or is unreasonably large).
std::optional<uni_table> LoadUniTable(const std::filesystem::path& file);

char32_t UniTableLookup(const uni_table* table, std::int32_t code);
std::int32_t UniTableReverseLookup(const uni_table* table, char32_t unicode);

// The table of a file name such as "usmarc.uni" or "ansel_greek.uni":
// loaded once from the table folder; without a file the built-in table of
// that name (MARC-8 sets, ISO 8859 parts); nullptr when there is neither,
// which is logged once.
const uni_table* find_uni_table(std::string_view file_name);
// Forgets every loaded table (after the table folder changes).
void reset_uni_tables();

// Built-in tables, by lower-case file name; nullopt when there is none.
std::optional<uni_table> builtin_uni_table(std::string_view file_name);

}  // namespace tessara::input

// An ini file held in memory: sections and keys compared without regard to
// case, lines kept in file order.  A missing or unreadable file is empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::shell {

class IniFile {
 public:
  struct Entry {
    std::string key;
    std::string value;  // text after the first "=", blanks around kept as in the file
    std::string line;   // the whole line as read
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  IniFile() = default;
  // Loads a file; files above a sane size limit are read as empty.
  static IniFile load(const std::string& path);
  static IniFile parse(std::string_view text);

  const Section* find_section(std::string_view name) const;
  // First entry of the key in the section.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;
  bool has_key(std::string_view section, std::string_view key) const;
  // Key names of a section in file order; empty when the section is missing.
  std::vector<std::string> keys(std::string_view section) const;
  const std::vector<Section>& sections() const { return sections_; }

  // Building a file in memory (key=value lines in section order).
  void set(std::string_view section, std::string_view key, std::string_view value);
  // Removes every entry of the key; false when there was none.
  bool remove_key(std::string_view section, std::string_view key);
  // Removes the section with its entries; false when there was none.
  bool erase_section(std::string_view name);
  std::string text() const;

 private:
  Section& section_for(std::string_view name);
  std::vector<Section> sections_;
};

}  // namespace tessara::shell

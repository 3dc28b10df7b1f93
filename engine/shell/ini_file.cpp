#include "engine/shell/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "engine/shell/unique_fd.h"
#include "engine/shell/util.h"

namespace tessara::shell {

namespace {
// Settings files are small; anything far larger is not one of ours.
constexpr off_t kMaxIniBytes = 16 * 1024 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
}  // namespace

IniFile IniFile::load(const std::string& path) {
  if (path.empty()) return {};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxIniBytes) return {};
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return {};
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > static_cast<std::size_t>(kMaxIniBytes)) return {};
  }
  return parse(data);
}

IniFile IniFile::parse(std::string_view text) {
  IniFile ini;
  // A leading byte-order mark is not part of the first line.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Section* current = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      std::string_view name = close == std::string_view::npos ? line.substr(1) : line.substr(1, close - 1);
      current = &ini.section_for(trim(name));
      continue;
    }
    if (!current) continue;
    std::size_t eq = line.find('=');
    Entry e;
    e.line = std::string(line);
    if (eq == std::string_view::npos) {
      e.key = std::string(line);
    } else {
      e.key = std::string(trim(line.substr(0, eq)));
      e.value = std::string(trim(line.substr(eq + 1)));
    }
    current->entries.push_back(std::move(e));
  }
  return ini;
}

IniFile::Section& IniFile::section_for(std::string_view name) {
  for (auto& s : sections_)
    if (iequals(s.name, name)) return s;
  sections_.push_back(Section{std::string(name), {}});
  return sections_.back();
}

const IniFile::Section* IniFile::find_section(std::string_view name) const {
  for (const auto& s : sections_)
    if (iequals(s.name, name)) return &s;
  return nullptr;
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const {
  const Section* s = find_section(section);
  if (!s) return std::nullopt;
  for (const auto& e : s->entries)
    if (iequals(e.key, key)) return e.value;
  return std::nullopt;
}

bool IniFile::has_key(std::string_view section, std::string_view key) const {
  return value(section, key).has_value();
}

std::vector<std::string> IniFile::keys(std::string_view section) const {
  std::vector<std::string> out;
  if (const Section* s = find_section(section))
    for (const auto& e : s->entries) out.push_back(e.key);
  return out;
}

void IniFile::set(std::string_view section, std::string_view key, std::string_view value) {
  Section& s = section_for(section);
  std::string line = std::string(key) + "=" + std::string(value);
  for (auto& e : s.entries)
    if (iequals(e.key, key)) {
      e.value = std::string(value);
      e.line = line;
      return;
    }
  s.entries.push_back(Entry{std::string(key), std::string(value), line});
}

bool IniFile::remove_key(std::string_view section, std::string_view key) {
  for (auto& s : sections_)
    if (iequals(s.name, section))
      return std::erase_if(s.entries, [&](const Entry& e) { return iequals(e.key, key); }) > 0;
  return false;
}

bool IniFile::erase_section(std::string_view name) {
  return std::erase_if(sections_, [&](const Section& s) { return iequals(s.name, name); }) > 0;
}

std::string IniFile::text() const {
  std::string out;
  for (const auto& s : sections_) {
    out += "[" + s.name + "]\n";
    for (const auto& e : s.entries) out += e.line + "\n";
    out += "\n";
  }
  return out;
}

}  // namespace tessara::shell

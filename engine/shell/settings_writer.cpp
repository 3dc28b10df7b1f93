/*
 * Turns the settings and profile item tables into ini text and replaces whole files with it. It
 * also keeps the file-name history in the [History] section of the settings file. WriteIniTable,
 * WriteSettingsIni and SaveProfile all go through write_table, which builds a fresh IniFile from
 * the items, can copy one section over from the old file, and passes the text to write_file. The
 * failure text lives in one file-wide string that write_table and WriteHistory clear first and
 * that SettingsWriteError returns. resolve_settings_file rewrites the global SettingsFile, which
 * ReadHistory later reads as it stands.
 */
#include "engine/shell/settings_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "engine/shell/config.h"
#include "engine/shell/file_replace.h"
#include "engine/shell/ini_file.h"
#include "engine/shell/services_writer.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::shell {

bool KioskSwitch = false;

namespace {

// Cleared at the start of write_table and WriteHistory; RemoveProfile and ReadHistory leave it
// untouched.
std::string last_error;

constexpr std::string_view kHistory = "History";

// Kinds whose stored text goes through one_line before it is set, so a multi-line value cannot
// spill into further ini lines.
bool is_text_kind(std::uint8_t kind) {
  switch (kind) {
    case ik_char:
    case ik_short_string:
    case ik_zstring:
    case ik_record:
    case ik_long_string:
    case ik_section_list:
      return true;
    default:
      return false;
  }
}

// True when a flagged item's value equals its default and is left out.
bool equals_default(const ini_item_type& item, const std::string& text) {
  // A real is compared as a number, so a default written "1.0" still matches a value formatted as
  // "1"; a default that does not parse never matches and the value is written. Kinds not listed
  // never count as default.
  switch (item.kind) {
    case ik_real: {
      auto def = parse_real(item.default_text);
      auto value = std::get<double*>(item.target);
      return def && *def == *value;
    }
    case ik_char:
    case ik_int32:
    case ik_int16:
    case ik_int32_hexdef:
    case ik_uint16:
    case ik_uint16_array:
    case ik_short_string:
    case ik_byte:
    case ik_boolean:
    case ik_pcl_mode:
    case ik_long_string:
      return text == item.default_text;
    default:
      return false;
  }
}

// A text value on one line: line breaks become "|"; a NUL cannot be stored.
bool one_line(std::string& value) {
  // A NUL makes the whole table write fail rather than store a cut value.
  if (value.find('\0') != std::string::npos) return false;
  if (value.find_first_of("\r\n") == std::string::npos) return true;
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // E.g. "a\r\nb\nc" becomes "a|b|c": the CR of a pair is dropped and its LF alone yields one
    // bar, while a lone CR or LF each yields one.
    if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;  // CR LF is one break
    out += c == '\r' || c == '\n' ? '|' : c;
  }
  value = std::move(out);
  return true;
}

// Only a non-empty password counts; ini_target_fits is checked before std::get so a mismatched
// target is never read.
bool holds_password(std::span<const ini_item_type> items) {
  return std::any_of(items.begin(), items.end(), [](const ini_item_type& item) {
    return item.kind == ik_password && ini_target_fits(item) && !std::get<std::string*>(item.target)->empty();
  });
}

// The items as an ini file; false (last_error set) when a value cannot be
// stored.
bool build_table(std::span<const ini_item_type> items, IniFile& ini) {
  // Set before any item, so [General] and this key head the file.
  ini.set("General", "IniVersion", "3.0");
  for (const auto& item : items) {
    // Items with a section index past the name table, or a target that does not fit, are skipped
    // without being reported.
    if (item.section >= kIniSectionCount || !ini_target_fits(item)) continue;
    const std::string_view section = IniSectionNames[item.section];
    // One item may yield several key/value pairs; each is tested against the default and stored on
    // its own.
    for (auto& [key, value] : FormatIniItem(item)) {
      if (item.flag && equals_default(item, value)) continue;
      if (is_text_kind(item.kind) && !one_line(value)) {
        last_error = "The value of " + std::string(section) + " " + key + " holds a NUL character and cannot be stored";
        // The partly filled IniFile is dropped, and write_table returns before anything reaches
        // the disk.
        return false;
      }
      ini.set(section, key, value);
    }
  }
  return true;
}

mode_t mode_of(const std::string& path, mode_t fallback) {
  struct stat st {};
  // Only the permission bits are kept, so a rewrite keeps the file's current access; the fallback
  // serves a file that does not exist yet.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : fallback;
}

bool write_file(const std::string& path, const IniFile& ini, mode_t mode) {
  std::string reason;
  if (ReplaceFileText(path, ini.text(), mode, &reason)) return true;
  last_error = "Unable to write " + reason;
  WriteLog(last_error);
  return false;
}

bool write_table(const std::string& fileName, std::span<const ini_item_type> items, const IniFile::Section* keep) {
  last_error.clear();
  if (fileName.empty()) {
    last_error = "No file name to write the settings to";
    return false;
  }
  IniFile ini;
  if (!build_table(items, ini)) {
    WriteLog(last_error + ", " + fileName + " not written");
    return false;
  }
  // Set after the items, so the kept entries replace any same-named keys the table produced.
  if (keep)
    for (const auto& e : keep->entries) ini.set(keep->name, e.key, e.value);
  // A stored password makes the file readable by its owner only.
  return write_file(fileName, ini, holds_password(items) ? 0600 : 0644);
}

std::string resolve_settings_file() {
  // The resolved path is stored back in SettingsFile; an empty name first becomes "tessara.ini".
  SettingsFile = ResolveWritableFilePath(SettingsFile.empty() ? std::string("tessara.ini") : SettingsFile);
  return SettingsFile;
}

std::string resolve_profile(const std::string& name) {
  return ResolveWritableFilePath(AddDefaultExtension(name, ".profile"));
}

// One comma-list entry, quoted when it must be.
std::string comma_entry(const std::string& text) {
  bool quote = text.find_first_of(" ,\"") != std::string::npos ||
               std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  // E.g. my file becomes "my file" and a"b becomes "a""b", with inner quotes doubled.
  return quote ? "\"" + replace_all(text, "\"", "\"\"") + "\"" : text;
}

}  // namespace

const std::string& SettingsWriteError() { return last_error; }

bool WriteIniTable(const std::string& fileName, std::span<const ini_item_type> items) {
  return write_table(fileName, items, nullptr);
}

bool WriteSettingsIni() {
  // Kiosk mode counts as success with nothing written.
  if (ProgramDefaults.general.kiosk > 0 || KioskSwitch) return true;
  const std::string path = resolve_settings_file();
  // [History] is no item of the table: it stays as the last exit wrote it.
  const IniFile old = IniFile::load(path);
  return write_table(path, SettingsTable(), old.find_section(kHistory));
}

bool SaveProfile(const std::string& name) {
  const std::string path = resolve_profile(name);
  bool ok = WriteIniTable(path, ProfileTable());
  if (ok) WriteLog("Debug: Profile saved, " + path);
  return ok;
}

bool RemoveProfile(const std::string& name) {
  if (name.empty()) return true;
  const std::string path = resolve_profile(name);
  if (!path_exists(path)) return false;
  // The removal is logged whether or not unlink worked.
  bool ok = ::unlink(path.c_str()) == 0;
  WriteLog("Debug: Profile removed, " + path);
  return ok;
}

std::string ReadHistory() {
  // Reads SettingsFile as it stands, without resolving it; keys are ignored and entries join in
  // stored order.
  if (SettingsFile.empty() || !is_file(SettingsFile)) return {};
  const IniFile ini = IniFile::load(SettingsFile);
  std::string out;
  if (const auto* s = ini.find_section(kHistory))
    for (const auto& e : s->entries) out += (out.empty() ? "" : ",") + comma_entry(e.value);
  return out;
}

bool WriteHistory(std::string_view lines) {
  last_error.clear();
  const std::string path = resolve_settings_file();
  if (path.empty()) {
    last_error = "No settings file to write the history to";
    return false;
  }
  IniFile ini = IniFile::load(path);
  ini.erase_section(kHistory);
  const std::vector<std::string> entries = split_lines(lines);
  // A negative historysize counts as 0, which leaves [History] empty.
  const std::size_t size = static_cast<std::size_t>(std::max(0, ProgramDefaults.general.historysize));
  // i counts every line, skipped ones included, so keys can have gaps. Lines "a", "", "b" are
  // stored as 0=a and 2=b, and a skipped line still uses up one place of the limit.
  for (std::size_t i = 0; i < entries.size() && i < size; ++i) {
    std::string name = entries[i];
    if (name.empty() || !one_line(name)) continue;
    ini.set(kHistory, std::to_string(i), name);
  }
  // The existing mode is kept; a new file is made 0600.
  return write_file(path, ini, mode_of(path, 0600));
}

}  // namespace tessara::shell

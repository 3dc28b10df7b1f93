#include "engine/shell/file_types.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "engine/shell/exit_codes.h"
#include "engine/shell/file_replace.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

extern char** environ;

namespace tessara::shell {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDesktopFile = "tessara.desktop";

std::vector<std::string> split_on(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string data_home() {
  const char* home = std::getenv("HOME");
  return env_or("XDG_DATA_HOME", std::string(home ? home : "") + "/.local/share");
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written beside the target and renamed over it, so a reader never sees half
// a file.
bool write_text(const fs::path& p, const std::string& text, std::string* reason) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) {
    if (reason) *reason = p.parent_path().string() + ": " + ec.message();
    return false;
  }
  return ReplaceFileText(p.string(), text, 0644, reason);
}

// The MIME type the shared database gives "*<ext>" (ext with its dot).
std::string known_mime_type(const std::string& ext) {
  std::vector<std::string> dirs{data_home()};
  for (const auto& d : split_on(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ':')) dirs.push_back(d);
  const std::string pattern = "*" + to_lower(ext);
  for (const auto& dir : dirs) {
    std::ifstream in(dir + "/mime/globs2");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // weight:type:pattern[:flags]
      auto a = line.find(':');
      auto b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      auto c = line.find(':', b + 1);
      std::string glob = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
      if (to_lower(glob) == pattern) return line.substr(a + 1, b - a - 1);
    }
  }
  return {};
}

}  // namespace

std::string DesktopExecQuoted(const std::string& path) {
  // Two levels, written in reverse of how a reader takes them: the Exec
  // value is first unescaped as a string ("\\" to "\", "\n" to a line
  // end, ...), then split into arguments by the quoting rules, in which
  // `"`, "`", "$" and "\" take a backslash.  So a quoted "$" is written
  // "\\$" and a backslash four of them.
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\': out += "\\\\\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;  // a field code otherwise
      default: out += c;
    }
  }
  return out + "\"";
}

namespace {

std::string engine_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("tessara") : p.string();
}

// Sets key=value in [section] of an ini-style text, keeping everything else.
std::string set_ini_value(const std::string& text, const std::string& section, const std::string& key,
                          const std::string& value) {
  std::vector<std::string> lines = split_lines(text);
  const std::string header = "[" + section + "]";
  std::size_t start = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == header) start = i;
  if (start == lines.size()) {
    lines.push_back(header);
    lines.push_back(key + "=" + value);
  } else {
    std::size_t i = start + 1;
    for (; i < lines.size() && !lines[i].starts_with("["); ++i) {
      if (lines[i].starts_with(key + "=")) {
        lines[i] = key + "=" + value;
        break;
      }
    }
    if (i == lines.size() || lines[i].starts_with("[")) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), key + "=" + value);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The MimeType list of our desktop entry, with this type added.
std::string mime_list_with(const std::string& entry_text, const std::string& type) {
  std::string list;
  for (const auto& line : split_lines(entry_text))
    if (line.starts_with("MimeType=")) list = line.substr(9);
  for (const auto& t : split_on(list, ';'))
    if (t == type) return list;
  return list + type + ";";
}

// Rebuilds the user's MIME database so that a new type's glob takes effect;
// without the tool the type is known once the desktop next rebuilds it.
void update_mime_database(const fs::path& mime_folder) {
  std::string folder = mime_folder.string();
  char* argv[] = {const_cast<char*>("update-mime-database"), folder.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

bool RegisterFileExtension(std::string_view extension, std::string* reason, const std::string& engine) {
  std::string ext(extension);
  if (ext.empty() || ext == ".") {
    if (reason) *reason = "no extension";
    return false;
  }
  if (ext[0] != '.') ext.insert(ext.begin(), '.');
  if (ext.find_first_of("/;=\n\r\"") != std::string::npos) {
    if (reason) *reason = "not a file extension";
    return false;
  }
  const fs::path home = data_home();
  std::string type = known_mime_type(ext);
  if (type.empty()) {
    // A type of our own, made known through the user's MIME packages.
    type = "application/x-tessara-" + to_lower(ext.substr(1));
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
        "  <mime-type type=\"" + type + "\">\n"
        "    <comment>" + ext.substr(1) + " file printed by Tessara</comment>\n"
        "    <glob pattern=\"*" + ext + "\"/>\n"
        "  </mime-type>\n"
        "</mime-info>\n";
    if (!write_text(home / "mime/packages" / ("tessara-" + to_lower(ext.substr(1)) + ".xml"), xml, reason))
      return false;
    update_mime_database(home / "mime");
  }
  const fs::path apps = home / "applications";
  const fs::path entry_path = apps / kDesktopFile;
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tessara\n"
      "Comment=Print with the Tessara print-job engine\n"
      "Exec=" + DesktopExecQuoted(engine.empty() ? engine_path() : engine) + " %f\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=" + mime_list_with(read_text(entry_path), type) + "\n";
  if (!write_text(entry_path, entry, reason)) return false;
  const fs::path defaults = apps / "mimeapps.list";
  std::string list = set_ini_value(read_text(defaults), "Default Applications", type, kDesktopFile);
  return write_text(defaults, list, reason);
}

bool RegisterProfileExtension() {
  static int done = 0;  // 0 not tried, 1 worked, 2 failed
  const std::string& ext = CurrentProfile.profile.exttoreg;
  if (ext.empty()) return true;
  if (done == 0) {
    std::string reason;
    done = RegisterFileExtension(ext, &reason) ? 1 : 2;
    if (done == 1) {
      if (CurrentProfile.print.logging) WriteLog("Debug: File extension " + ext + " registered");
    } else {
      WriteLog("File extension registration failed for " + ext + ": " + reason, true);
    }
  }
  if (done == 2) set_exit_code(exit_registration_failed);
  return done == 1;
}

}  // namespace tessara::shell

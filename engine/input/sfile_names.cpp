// How a source name is classified, scan options, and where named pipes live.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

#include "engine/input/sfile.h"
#include "engine/input/sfile_internal.h"
#include "engine/shell/util.h"

namespace tessara::input {

namespace {

// One recognised scheme: the kind it gives a source, and whether the scheme and "://" are cut from
// the stored name.
struct SchemeRow {
  const char* scheme;
  sfile_kind kind;
  bool strip;  // the scheme and "://" are removed from the name
};
// In the order the names are compared.
constexpr SchemeRow kSchemes[] = {
    {"HTTP", sk_url, false},   {"HTTPS", sk_url, false}, {"FTP", sk_url, false},
    {"FILE", sk_file, true},   {"PDF", sk_pdf, true},    {"SCAN", sk_scan, true},
    {"EMF", sk_emf, true},     {"FAX32", sk_fax32, true}, {"SPEAK", sk_speak, true},
    {"PIPE", sk_pipe, true},   {"TIF", sk_tif, true},    {"PRINT", sk_print, true},
};

const SchemeRow* scheme_of(std::string_view name) {
  auto sep = name.find("://");
  if (sep == std::string_view::npos) return nullptr;
  std::string scheme = shell::to_upper(name.substr(0, sep));
  for (const auto& row : kSchemes)
    if (scheme == row.scheme) return &row;
  return nullptr;
}

// Takes a whole decimal integer with an optional leading "+". "+300" gives 300; "300dpi", "", "+"
// and values out of the int32 range answer false.
bool parse_int(std::string_view s, int32_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Same rule for a double: "8.5" is accepted, "8.5in" is not.
bool parse_float(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A folder that only this user can use, or "" when it cannot be had.

}  // namespace

// Resets every option to its default first, so nothing carries over from an earlier spec. Fields
// are split at "?": the first is the source, and the rest are key=value pairs with keys compared
// case-insensitively. Unknown keys are ignored.
void parse_scan_options(std::string_view spec, scan_param_type& p) {
  p = scan_param_type{};
  size_t start = 0;
  bool first = true;
  // The "<=" lets a trailing "?" yield one last empty field. The loop ends only through the break
  // below, once no further "?" is found.
  while (start <= spec.size()) {
    size_t q = spec.find('?', start);
    std::string_view field = spec.substr(start, q == std::string_view::npos ? spec.npos : q - start);
    if (first) {
      // "Flatbed?resolution=300?format=gray" gives source "Flatbed", 300 on both axes and format
      // 1.
      p.source = std::string(field.substr(0, 255));
      first = false;
    } else {
      auto eq = field.find('=');
      std::string_view key = field.substr(0, eq);
      // The value is the second "=" field: "filter=a=b" gives "a".
      std::string_view value = eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
      value = value.substr(0, value.find('='));
      int32_t n = 0;
      double d = 0;
      // Numeric options mark themselves given only when the value parses; a bad number leaves both
      // the value and the flag untouched.
      if (shell::iequals(key, "pages")) {
        if (parse_int(value, n)) {
          p.pages = n;
          p.given |= scan_param_type::given_pages;
        }
      } else if (shell::iequals(key, "resolution")) {
        if (parse_int(value, n)) {
          p.xres = p.yres = n;
          p.given |= scan_param_type::given_resolution;
        }
      } else if (shell::iequals(key, "format")) {
        if (shell::iequals(value, "mono")) p.format = 0;
        if (shell::iequals(value, "gray")) p.format = 1;
        if (shell::iequals(value, "color")) p.format = 2;
        // Format, duplex and feeder set their given flag even when the word matches none of
        // theirs, and the field keeps its default.
        p.given |= scan_param_type::given_format;
      } else if (shell::iequals(key, "show")) {
        // Show is never recorded in given.
        if (shell::iequals(value, "true")) p.show = 1;
        if (shell::iequals(value, "false")) p.show = 0;
      } else if (shell::iequals(key, "duplex")) {
        const char* words[] = {"off", "auto", "manual", "reverse"};
        for (uint8_t i = 0; i < 4; ++i)
          if (shell::iequals(value, words[i])) p.duplex = i;
        p.given |= scan_param_type::given_duplex;
      } else if (shell::iequals(key, "feeder")) {
        if (shell::iequals(value, "true")) p.feeder = 0;
        if (shell::iequals(value, "false")) p.feeder = 1;
        p.given |= scan_param_type::given_feeder;
      } else if (shell::iequals(key, "left") || shell::iequals(key, "top") || shell::iequals(key, "right") ||
                 shell::iequals(key, "bottom")) {
        if (parse_float(value, d)) {
          // The key is tested again to bind the one edge it names, so "TOP=1.5" sets top and marks
          // the frame as given.
          double& edge = shell::iequals(key, "left")  ? p.left
                         : shell::iequals(key, "top") ? p.top
                         : shell::iequals(key, "right") ? p.right
                                                      : p.bottom;
          edge = d;
          p.given |= scan_param_type::given_frame;
        }
      } else if (shell::iequals(key, "filter")) {
        // The filter is kept as given, with no parse, cut at any further "=".
        p.filter = std::string(value);
      }
    }
    if (q == std::string_view::npos) break;
    start = q + 1;
  }
}

void classify_name(std::string_view name, sfile_kind& kind, std::string& stripped) {
  kind = sk_file;
  stripped = std::string(name);
  if (name.find("://") != std::string_view::npos) {
    if (const SchemeRow* row = scheme_of(name)) {
      kind = row->kind;
      if (row->kind == sk_file) stripped = shell::LocalSourceName(name);
      else if (row->strip) stripped = std::string(name.substr(name.find("://") + 3));
    }
    return;
  }
  // Standard input: an empty name, and "-" as command lines write it.
  if (name.empty() || name == "-") {
    kind = sk_stdin;
    stripped.clear();
  } else if (shell::iequals(name, "WPRN")) {
    kind = sk_wprn;
    stripped.clear();
  }
}

bool IsUrlName(std::string_view name) { return name.find("://") != std::string_view::npos; }

// Differs from classify_name: an unknown scheme gives sk_none rather than sk_file, and "" or "-"
// give sk_file rather than sk_stdin.
sfile_kind SourceKindOfName(std::string_view name) {
  if (!IsUrlName(name)) {
    // The job loop asks this before it opens: "" and "-" are read like files.
    return shell::iequals(name, "WPRN") ? sk_wprn : sk_file;
  }
  const SchemeRow* row = scheme_of(name);
  return row ? row->kind : sk_none;
}

// SCAN and SCREENBMP names count as existing without any file check. Every other name, URLs
// included, must stat as something other than a folder.
bool SourceExists(std::string_view name) {
  if (name.find("://") != std::string_view::npos) {
    std::string scheme = shell::to_upper(name.substr(0, name.find("://")));
    if (scheme == "SCAN" || scheme == "SCREENBMP") return true;
  }
  struct stat st{};
  std::string n(name);
  return !n.empty() && ::stat(n.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsPlainFile(std::string_view name) {
  // Names of 261 characters or more are turned down before any stat.
  if (name.empty() || name.size() >= 261) return false;
  struct stat st{};
  std::string n(name);
  return ::stat(n.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string PipePathForName(std::string_view name) {
  // Rejects names that could walk out of the folder or be cut short by a NUL, and names over 200
  // characters.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.size() > 200)
    return {};
  const std::string folder = shell::PrivateRuntimeFolder();
  if (folder.empty()) return {};
  return folder + "/" + std::string(name);
}

std::string UpperExtensionOfName(std::string_view name) {
  if (IsUrlName(name)) name = name.substr(0, name.find_first_of("?#", name.find("://") + 3));
  auto slash = name.find_last_of("/\\");
  auto dot = name.find_last_of('.');
  // The dot must come after the last "/" or "\", so "dir.d/file" has no extension and "a/b.tar.gz"
  // gives ".GZ".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace tessara::input

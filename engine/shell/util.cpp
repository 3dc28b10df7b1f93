#include "engine/shell/util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace tessara::shell {

std::string LocalSourceName(std::string_view name) {
  constexpr std::string_view scheme = "file://";
  if (name.size() >= scheme.size() && iequals(name.substr(0, scheme.size()), scheme)) name.remove_prefix(scheme.size());
  return std::string(name);
}

std::string ShortString(std::string_view text) {
  return std::string(text.substr(0, kShortStringMax));
}

int CountFields(std::string_view text, char separator) {
  if (text.empty()) return 0;
  int n = 1;
  for (char c : text) n += (c == separator);
  return n;
}

std::string ExtractField(std::string_view text, int n, char separator) {
  if (n < 1) return {};
  std::size_t start = 0;
  for (int i = 1; i < n; ++i) {
    std::size_t p = text.find(separator, start);
    if (p == std::string_view::npos) return {};
    start = p + 1;
  }
  if (start > text.size()) return {};
  std::size_t end = text.find(separator, start);
  return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

bool GetListValue(std::string_view key, std::string_view list, std::string& value, char separator) {
  int count = CountFields(list, separator);
  for (int i = 1; i <= count; ++i) {
    std::string field = ExtractField(list, i, separator);
    std::size_t eq = field.find('=');
    if (eq == std::string::npos) continue;
    if (!iequals(std::string_view(field).substr(0, eq), key)) continue;
    std::string rest = field.substr(eq + 1);
    std::size_t eq2 = rest.find('=');
    value = eq2 == std::string::npos ? rest : rest.substr(0, eq2);
    return true;
  }
  return false;
}

std::string TrimLeadingBlanks(std::string_view text) {
  for (;;) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
      text.remove_prefix(3);
      continue;
    }
    if (!text.empty()) {
      char c = text[0];
      if (c == 0 || c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32) {
        text.remove_prefix(1);
        continue;
      }
    }
    return std::string(text);
  }
}

bool ExtensionInFilter(std::string_view name, std::string_view filter) {
  std::string wanted = "*" + to_lower(name);
  int count = CountFields(filter, '|');
  for (int i = 2; i <= count; i += 2) {
    std::string patterns = ExtractField(filter, i, '|');
    int pc = CountFields(patterns, ';');
    for (int j = 1; j <= pc; ++j)
      if (to_lower(ExtractField(patterns, j, ';')) == wanted) return true;
  }
  return false;
}

std::string MakePrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 32 && c <= 126) {
      out += ch;
    } else {
      out += '[';
      out += ByteToHex(c);
      out += ']';
    }
  }
  return out;
}

bool AllCharsInSet(std::string_view text, std::string_view set) {
  for (char c : text)
    if (set.find(c) == std::string_view::npos) return false;
  return true;
}

static bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsHexText(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}

bool IsAllDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsBlankShortString(std::string_view text) {
  for (char c : text)
    if (c != ' ') return false;
  return true;
}

std::string UpperShortString(std::string_view text) { return ShortString(to_upper(text)); }

std::vector<std::string> split_comma_list(std::string_view list) {
  std::vector<std::string> items;
  if (list.empty()) return items;
  std::string current;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      items.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  items.push_back(std::move(current));
  return items;
}

std::string to_upper(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

std::string to_lower(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

static char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t p = text.find(from, pos);
    if (p == std::string_view::npos) break;
    out.append(text.substr(pos, p - pos));
    out.append(to);
    pos = p + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

char HexDigitChar(int n) { return static_cast<char>(n < 10 ? '0' + n : 'A' + (n - 10)); }

std::string ByteToHex(std::uint8_t b) {
  return std::string{HexDigitChar(b >> 4), HexDigitChar(b & 15)};
}

std::string BytesToHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = bytes.size(); i > 0; --i) out += ByteToHex(bytes[i - 1]);
  if (out.size() > 8) out.resize(8);
  return out;
}

std::uint8_t HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return static_cast<std::uint8_t>(static_cast<unsigned char>(c) - 55);
}

std::string HexPairsToBytes(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>((HexDigitValue(hex[i]) << 4) + HexDigitValue(hex[i + 1]));
  return out;
}

std::string BytesToHexText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) out += ByteToHex(static_cast<std::uint8_t>(c));
  return out;
}

std::int64_t HexToInt(std::string_view text) {
  std::uint64_t v = 0;
  for (char c : text) v = v * 16 + HexDigitValue(c);
  return static_cast<std::int64_t>(v);
}

std::int64_t OctalToInt(std::string_view text) {
  std::uint64_t v = 0;
  for (char c : text) v = v * 8 + (static_cast<unsigned char>(c) & 7);
  return static_cast<std::int64_t>(v);
}

std::string NumberToText(std::uint32_t value) { return std::to_string(value); }

std::string FloatToTextTrim(double value, int width, int decimals) {
  if (width < 0) width = 0;
  if (width > 64) width = 64;
  if (decimals < 0) decimals = 0;
  if (decimals > 30) decimals = 30;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, value);
  std::string s(buf);
  std::size_t first = s.find_first_not_of(' ');
  s = first == std::string::npos ? std::string() : s.substr(first);
  if (decimals > 0 && s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s += '0';
  }
  return s;
}

int CompareBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t count) {
  count = std::min({count, a.size(), b.size()});
  for (std::size_t i = 0; i < count; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

std::size_t IndexOfByte(std::span<const std::uint8_t> buffer, std::uint8_t b) {
  for (std::size_t i = 0; i < buffer.size(); ++i)
    if (buffer[i] == b) return i;
  return buffer.size();
}

std::size_t IndexOfByteAbove(std::span<const std::uint8_t> buffer, std::uint8_t b) {
  for (std::size_t i = 0; i < buffer.size(); ++i)
    if (buffer[i] > b) return i;
  return buffer.size() + 1;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  auto s = static_cast<std::int64_t>(v);
  return negative ? -s : s;
}

std::optional<std::int32_t> parse_int32(std::string_view text) {
  auto v = parse_integer(text);
  if (!v || *v < INT32_MIN || *v > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
}

std::optional<double> parse_real(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string zero_padded(std::int64_t value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return value < 0 ? "-" + digits : digits;
}

std::int32_t BiosTicks() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  std::int64_t t = (ms & 0x7FFFFFFF) / 55;
  while (t > 1573040) t -= 1573040;
  return static_cast<std::int32_t>(t);
}

bool TicksPassed(std::int32_t deadline) {
  std::int32_t now = BiosTicks();
  if (deadline > 0xBFFFF) return deadline < now;
  return now < 0x170000 && now > deadline;
}

std::int32_t GetUtcOffsetMinutes(bool use_daylight) {
  ::tzset();  // fills `timezone`, the standard offset in seconds west of UTC
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  if (!use_daylight || local.tm_isdst <= 0) return static_cast<std::int32_t>(-timezone / 60);
  return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

std::string GetEnvVar(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

bool IsUserAdmin() { return ::geteuid() == 0; }

bool path_exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void SplitPath(std::string_view path, std::string* folder, std::string* name, std::string* extension) {
  std::size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = file.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = file.size();
  if (folder) *folder = std::string(dir);
  if (name) *name = std::string(file.substr(0, dot));
  if (extension) *extension = std::string(file.substr(dot));
}

std::string GetWindowsVersionName() { return "Unknown"; }
std::string GetWindowsEditionName() { return "Not Windows Vista"; }
bool HasProductInfoApi() { return false; }

std::string program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

namespace {

std::string private_folder(const std::string& path) {
  struct stat st{};
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 0077) != 0)
    return {};
  return path;
}

}  // namespace

std::string PrivateRuntimeFolder() {
  std::string folder;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    struct stat st{};
    if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) folder = private_folder(std::string(xdg) + "/tessara");
  }
  if (folder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    folder = private_folder(base + "/tessara-" + std::to_string(geteuid()));
  }
  return folder;
}

}  // namespace tessara::shell

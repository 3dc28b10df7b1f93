#include "engine/input/utf8_vars.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/input/charset.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::input {

namespace {

constexpr std::size_t max_value = 255;

// A number in a base, all of `digits`; nullopt when it is not one.
std::optional<char32_t> code_in_base(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec == std::errc::result_out_of_range) return replacement_char;
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return v > 0x10FFFF ? replacement_char : static_cast<char32_t>(v);
}

std::string utf8_of(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// Cut to at most `n` bytes without splitting a UTF-8 character.
std::string cut_utf8(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

std::string value_of(const std::string& name, std::string_view document) {
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
    if (auto c = code_in_base(name, 10)) return utf8_of(*c);
  if (name.size() >= 2 && (name[0] == 'H' || name[0] == 'X'))
    if (auto c = code_in_base(std::string_view(name).substr(1), 16)) return utf8_of(*c);
  if (name.size() >= 2 && name[0] == 'O')
    if (auto c = code_in_base(std::string_view(name).substr(1), 8)) return utf8_of(*c);
  if (name == "ZT_VERSION") return "3.0";
  if (name == "ZT_PROGRAM_EXE" || name == "ZT_PROGRAM_DIR") {
    std::string exe = shell::program_path();
    if (name == "ZT_PROGRAM_EXE" || exe.empty()) return exe;
    std::string folder;
    shell::SplitPath(exe, &folder, nullptr, nullptr);
    return folder;
  }
  if (name == "ZT_DOCNAME" || name == "ZT_DOCPATH" || name == "ZT_DOCEXT") {
    std::string folder, base, ext;
    shell::SplitPath(document, &folder, &base, &ext);
    if (name == "ZT_DOCNAME") return base;
    if (name == "ZT_DOCPATH") return folder;
    return ext.empty() ? ext : ext.substr(1);
  }
  // The engine's own variables; a name it does not know comes back as itself.
  std::string engine_value = shell::ExpandVariables("${" + name + "}");
  if (engine_value != name) return engine_value;
  return cut_utf8(shell::GetEnvVar(name), max_value);
}

// ZT_UNIQ_ followed by n nines: n (at most 18), else 0.
int unique_digits(const std::string& name) {
  constexpr std::string_view prefix = "ZT_UNIQ_";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return 0;
  if (name.find_first_not_of('9', prefix.size()) != std::string::npos) return 0;
  return static_cast<int>(std::min<std::size_t>(name.size() - prefix.size(), 18));
}

bool is_plain_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace

void ExpandVariablesUtf8(std::string& text, std::string_view document_file_name) {
  struct gap {
    std::size_t at;
    int digits;
  };
  std::string out;
  std::vector<gap> gaps;
  int uniq_digits = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.find("${", pos);
    if (start == std::string::npos) break;
    std::size_t close = text.find('}', start + 2);
    if (close == std::string::npos) break;
    out.append(text, pos, start - pos);
    std::string name = shell::to_upper(std::string_view(text).substr(start + 2, close - start - 2));
    if (name.size() > shell::kShortStringMax) name.resize(shell::kShortStringMax);
    pos = close + 1;
    if (int n = unique_digits(name)) {
      gaps.push_back(gap{out.size(), n});
      uniq_digits = n;
      continue;
    }
    out += value_of(name, document_file_name);
  }
  out.append(text, pos);
  if (!gaps.empty()) {
    std::int64_t limit = 1;
    for (int i = 0; i < uniq_digits; ++i) limit *= 10;
    limit -= 1;
    auto fill = [&](std::int64_t number) {
      std::string result;
      std::size_t last = 0;
      for (const auto& g : gaps) {
        result.append(out, last, g.at - last);
        result += shell::zero_padded(number, g.digits);
        last = g.at;
      }
      result.append(out, last);
      return result;
    };
    std::int64_t k = 1;
    while (k < limit && is_plain_file(fill(k))) ++k;
    out = fill(k);
  }
  text = std::move(out);
}

}  // namespace tessara::input

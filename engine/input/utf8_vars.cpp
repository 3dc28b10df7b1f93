#include "engine/input/utf8_vars.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/input/charset.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/files/confined_open.h"

namespace tessara::input {

namespace {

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

// The value of a variable that this form writes its own way; nullopt for
// the engine's ordinary variables.
std::optional<std::string> utf8_value(const std::string& name, std::string_view document) {
  std::optional<char32_t> code;
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
    code = code_in_base(name, 10);
  else if (name.size() >= 2 && (name[0] == 'H' || name[0] == 'X'))
    code = code_in_base(std::string_view(name).substr(1), 16);
  else if (name.size() >= 2 && name[0] == 'O')
    code = code_in_base(std::string_view(name).substr(1), 8);
  if (code) {
    // A control character is the engine's expansion's to judge (a received
    // job's names make none), and to say so.
    std::string value = utf8_of(*code);
    if (files::holds_control_character(value) && !shell::ReceivedJobMay(shell::capability::control_character).allowed)
      return std::nullopt;
    return value;
  }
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
  return std::nullopt;
}

// A value put back into text that the engine's expansion reads again: its
// "$" are written as ${$} so that nothing in it is taken for a variable.
void append_literal(std::string& out, std::string_view value) {
  for (char ch : value) {
    if (ch == '$')
      out += "${$}";
    else
      out.push_back(ch);
  }
}

}  // namespace

namespace {

// The document's variables, or (`utf8_forms`) every variable this form
// writes its own way, written into `text` as literal values; the rest are
// left for the engine's expansion.
std::string staged(std::string_view text, std::string_view document, bool utf8_forms) {
  std::string staged;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.find("${", pos);
    if (start == std::string::npos) break;
    std::size_t close = text.find('}', start + 2);
    if (close == std::string::npos) break;
    staged.append(text, pos, start - pos);
    std::string name = shell::to_upper(std::string_view(text).substr(start + 2, close - start - 2));
    if (name.size() > shell::kShortStringMax) name.resize(shell::kShortStringMax);
    const bool own = utf8_forms || name == "ZT_DOCNAME" || name == "ZT_DOCPATH" || name == "ZT_DOCEXT";
    if (auto value = own ? utf8_value(name, document) : std::nullopt)
      append_literal(staged, *value);
    else
      staged.append(text, start, close + 1 - start);
    pos = close + 1;
  }
  staged.append(text, pos);
  return staged;
}

}  // namespace

void ExpandVariablesUtf8(std::string& text, std::string_view document_file_name) {
  // The UTF-8 forms are written here; every other variable, the unique
  // number included, is left to the engine's own expansion.  A caller list
  // (here one that names nothing) makes unknown names come from the
  // environment instead of being written as themselves.
  text = shell::ExpandVariables(staged(text, document_file_name, true), {""}, {""});
}

void StageDocumentVariables(std::string& text, std::string_view document_file_name) {
  text = staged(text, document_file_name, false);
}

}  // namespace tessara::input

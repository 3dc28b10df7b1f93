/*
 * Reads one PJL line at a time from the start of buffered input, recording the language an ENTER
 * LANGUAGE line names and the SET QTY copy count. Each call leaves what it did not take in `rest`,
 * so the caller feeds `rest` back, with more bytes appended, until in_pjl is cleared.
 * ClassifyPjlLanguage then maps the recorded language, ignoring case, to what the feed does next.
 */
#include "engine/input/pjl.h"

#include <strings.h>

namespace tessara::pcl {

// Blanks are skipped and "=" is always a token of its own, so "LANGUAGE=PCL" and "LANGUAGE = PCL"
// both give "LANGUAGE", "=", "PCL". The result is empty when only blanks remain.
std::string NextPjlToken(std::string_view& line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  line.remove_prefix(i);
  if (line.empty()) return {};
  if (line[0] == '=') {
    line.remove_prefix(1);
    return "=";
  }
  std::size_t j = 0;
  while (j < line.size() && line[j] != '\r' && line[j] != '\n' && line[j] != ' ' && line[j] != '\t' &&
         line[j] != '=')
    ++j;
  std::string token(line.substr(0, j));
  line.remove_prefix(j);
  return token;
}

void ProcessPjlLine(std::string_view input, bool& in_pjl, std::string& rest, pjl_settings_type& settings,
                    const std::function<void(const std::string&)>& log) {
  // `rest` starts as the whole input, so every early return takes nothing. The language is cleared
  // so that it reports only this call.
  rest.assign(input);
  settings.language.clear();
  if (input.empty()) return;
  // An escape, such as the universal exit or the first PCL command, ends PJL mode without taking
  // any bytes.
  if (input[0] == '\x1b') {
    in_pjl = false;
    return;
  }
  if (input.size() < 4) {
    // A prefix that can still become "@PJL" waits for more bytes.
    if (std::string_view("@PJL").substr(0, input.size()) == input) return;
    in_pjl = false;
    if (log) log("PJL error: " + std::string(input));
    return;
  }
  if (input.substr(0, 4) != "@PJL") {
    in_pjl = false;
    if (log) log("PJL error: " + std::string(input.substr(0, 4)));
    return;
  }
  std::size_t lf = input.find('\n');
  std::size_t after;
  if (lf == std::string_view::npos) {
    // A line with no line feed waits for more input, unless it already holds kMaxPjlLine bytes;
    // then those bytes are taken as the line and dropped.
    if (input.size() < kMaxPjlLine) return;  // the line is not complete yet
    lf = kMaxPjlLine;
    after = kMaxPjlLine;
  } else {
    after = lf + 1;
  }
  std::string_view line = input.substr(4, lf - 4);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view tail = input.substr(after);

  const std::string cmd = NextPjlToken(line);
  if (cmd == "ENTER") {
    if (NextPjlToken(line) == "LANGUAGE") {
      in_pjl = false;
      // LANGUAGE alone ends PJL mode, but a language is recorded only when "=" follows.
      if (NextPjlToken(line) == "=") settings.language = NextPjlToken(line);
    }
    while (!tail.empty() && (tail[0] == '\r' || tail[0] == '\n')) tail.remove_prefix(1);
  } else if (cmd == "SET") {
    const std::string name = NextPjlToken(line);
    std::string value = NextPjlToken(line);
    // With "SET QTY=2", the second token is "=", so the value is the third token, "2".
    if (value == "=") value = NextPjlToken(line);
    if (name == "QTY") settings.copies = value;
  }
  rest.assign(tail);
}

pjl_language ClassifyPjlLanguage(std::string_view language) {
  if (language.empty()) return pjl_language::keep;
  const std::string l(language);
  // strcasecmp needs a NUL-terminated copy of the view.
  if (strcasecmp(l.c_str(), "PCL") == 0) return pjl_language::pcl;
  if (strcasecmp(l.c_str(), "PCLXL") == 0) return pjl_language::pclxl;
  if (strcasecmp(l.c_str(), "HPGL2") == 0 || strcasecmp(l.c_str(), "HPGL") == 0) return pjl_language::hpgl;
  return pjl_language::other;
}

}  // namespace tessara::pcl

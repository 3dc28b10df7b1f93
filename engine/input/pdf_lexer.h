// The tokens of PDF text, as the readers of PDF files need them: blanks and
// comments, where a value ends, whole numbers and references, the keys of a
// dictionary.  Nothing here allocates past the keys it returns or throws: a
// value that the end of the text cuts ends there, so that a reader of data
// still coming can tell it from a whole one.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <map>
#include <string_view>

namespace tessara::input::pdf {

constexpr bool is_space(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
constexpr bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
constexpr bool is_regular(char c) { return !is_space(c) && !is_delimiter(c); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Past the blanks and comments from `i`.
inline std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size()) {
    if (is_space(t[i])) {
      ++i;
    } else if (t[i] == '%') {
      while (i < t.size() && t[i] != '\r' && t[i] != '\n') ++i;
    } else {
      break;
    }
  }
  return i;
}

// Values nested deeper than this end the text: no real file comes near it.
inline constexpr int kMaxNesting = 64;

// The end of the value that begins at `i` (a dictionary, an array, a
// string, a name, a number or keyword); the text's size when the text ends
// first.  Always past `i` when `i` is inside the text.
inline std::size_t value_end(std::string_view t, std::size_t i, int depth = 0) {
  const std::size_t n = t.size();
  if (i >= n) return n;
  if (depth > kMaxNesting) return n;
  const char c = t[i];
  if (c == '<' && i + 1 < n && t[i + 1] == '<') {
    std::size_t j = i + 2;
    for (;;) {
      j = skip_space(t, j);
      if (j >= n) return n;
      if (t[j] == '>' && j + 1 < n && t[j + 1] == '>') return j + 2;
      j = std::max(j + 1, value_end(t, j, depth + 1));
    }
  }
  if (c == '[') {
    std::size_t j = i + 1;
    for (;;) {
      j = skip_space(t, j);
      if (j >= n) return n;
      if (t[j] == ']') return j + 1;
      j = std::max(j + 1, value_end(t, j, depth + 1));
    }
  }
  if (c == '<') {
    const std::size_t end = t.find('>', i + 1);
    return end == std::string_view::npos ? n : end + 1;
  }
  if (c == '(') {
    int open = 0;
    for (std::size_t j = i; j < n; ++j) {
      if (t[j] == '\\') {
        ++j;
      } else if (t[j] == '(') {
        ++open;
      } else if (t[j] == ')' && --open == 0) {
        return j + 1;
      }
    }
    return n;
  }
  std::size_t j = i + 1;
  while (j < n && is_regular(t[j])) ++j;
  return j;
}

inline bool whole_number(std::string_view v, long long& out) {
  if (v.empty() || !std::all_of(v.begin(), v.end(), is_digit)) return false;
  return std::from_chars(v.data(), v.data() + v.size(), out).ec == std::errc{};
}

// The object a reference "12 0 R" names; 0 for any other value.
inline int reference(std::string_view v) {
  const std::size_t a = value_end(v, 0);
  const std::size_t g = skip_space(v, a), g_end = value_end(v, g);
  const std::size_t r = skip_space(v, g_end);
  long long number = 0, generation = 0;
  if (!whole_number(v.substr(0, a), number) || !whole_number(v.substr(g, g_end - g), generation) ||
      v.substr(r) != "R" || number <= 0 || number >= (1LL << 30))
    return 0;
  return static_cast<int>(number);
}

// The keys of a dictionary's own level and their values as written (a
// reference as "12 0 R"); empty for a value that is no dictionary.
inline std::map<std::string_view, std::string_view> dict_entries(std::string_view body) {
  std::map<std::string_view, std::string_view> keys;
  std::size_t i = skip_space(body, 0);
  if (!body.substr(i).starts_with("<<")) return keys;
  i += 2;
  for (;;) {
    i = skip_space(body, i);
    if (i >= body.size() || body.substr(i).starts_with(">>")) break;
    if (body[i] != '/') {  // out of place: passed over
      i = std::max(i + 1, value_end(body, i));
      continue;
    }
    const std::size_t key_end = value_end(body, i);
    const std::string_view key = body.substr(i + 1, key_end - i - 1);
    const std::size_t v = skip_space(body, key_end);
    std::size_t end = value_end(body, v);
    long long number = 0;
    if (whole_number(body.substr(v, end - v), number)) {
      // "<number> <generation> R"
      const std::size_t g = skip_space(body, end);
      const std::size_t g_end = value_end(body, g);
      const std::size_t r = skip_space(body, g_end);
      if (whole_number(body.substr(g, g_end - g), number) && r < body.size() && body[r] == 'R' &&
          (r + 1 >= body.size() || !is_regular(body[r + 1])))
        end = r + 1;
    }
    keys.emplace(key, body.substr(v, end - v));
    i = std::max(key_end, end);
  }
  return keys;
}

inline std::string_view entry(const std::map<std::string_view, std::string_view>& keys, std::string_view key) {
  const auto it = keys.find(key);
  return it == keys.end() ? std::string_view() : it->second;
}

}  // namespace tessara::input::pdf

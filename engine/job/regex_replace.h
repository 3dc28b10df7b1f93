// Regular-expression replacement of a job's output (PCRE2).
//
// One list serves the markup's REPLACE entries and the raw print levels:
// the text writer rewrites each line with the entries that apply to it, the
// raw levels rewrite each block of output with every entry that is not tied
// to a line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::job {

// `result` := `text` with every non-empty match of `pattern` replaced by the
// expanded `replacement` ($1, ${name}, $0 for the match; \n, \r, \t and the
// other escapes). Empty matches, and a match that starts where the one
// before started, change nothing. A malformed pattern, or a match that runs
// over the engine's limits, leaves `result` = `text`. A carriage return is
// an ordinary character; only a line feed ends a line. `utf8` reads text
// and pattern as UTF-8 (invalid sequences are matched as bytes are not);
// otherwise they are bytes.
void ReplaceByRegex(std::string_view text, std::string_view pattern, std::string_view replacement,
                    std::string& result, bool utf8 = false);

struct replace_entry {
  std::string pattern;  // IN
  std::string text;     // OUT
  int32_t line = 0;     // LINE: below 1 for every line
};

// `ReplacePatterns`, `ReplaceTexts` and `ReplaceLines` in one list, which
// the raw levels read as `RegexPatterns` and `RegexReplacements`.
class replace_list {
 public:
  replace_list();
  ~replace_list();
  replace_list(const replace_list&) = delete;
  replace_list& operator=(const replace_list&) = delete;

  // A new entry (the REPLACE tag makes an empty one and fills it).
  replace_entry& add(std::string pattern = {}, std::string text = {}, int32_t line = 0);
  replace_entry& last() { return entries_.back(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const replace_entry& operator[](size_t i) const { return entries_[i]; }
  void clear();
  // Drops the entries after the first n (what the preview does after a paint).
  void truncate(size_t n);

  // Raw output: every entry without a line, in order, each on the output of
  // the one before.
  std::string apply_raw(std::string_view data) const;
  // One input line of the text writer: the entries whose line is below 1 or
  // equals `counted_line`.
  std::string apply_line(std::string_view line, int32_t counted_line, bool utf8) const;

 private:
  struct compiled;
  std::string apply(std::string_view data, bool utf8, bool raw, int32_t counted_line) const;
  std::vector<replace_entry> entries_;
  mutable std::vector<std::unique_ptr<compiled>> cache_;  // per entry, remade when its pattern changes
};

}  // namespace tessara::job

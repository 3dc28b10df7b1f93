#define PCRE2_CODE_UNIT_WIDTH 8
#include "engine/job/regex_replace.h"

#include <pcre2.h>

#include <algorithm>

namespace tessara::job {

namespace {

// Bounds for one match, so that a pattern that backtracks without end fails
// (and changes nothing) instead of holding the job.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* m) const { pcre2_match_context_free(m); }
};
struct CompileContextFree {
  void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
};

using Code = std::unique_ptr<pcre2_code, CodeFree>;

Code compile(std::string_view pattern, bool utf8) {
  std::unique_ptr<pcre2_compile_context, CompileContextFree> ctx(pcre2_compile_context_create(nullptr));
  if (!ctx) return nullptr;
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE err_offset = 0;
  // ^ and $ work per line, as in a line-oriented stream engine.
  uint32_t options = PCRE2_MULTILINE | (utf8 ? PCRE2_UTF | PCRE2_MATCH_INVALID_UTF : 0);
  return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                            &err_offset, ctx.get()));
}

// Replaces in `text` with a compiled pattern; false (result untouched) on
// any engine error.
// Length of the UTF-8 character that starts with `lead` (1 for a stray byte).
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool replace_with(const pcre2_code* code, std::string_view text, std::string_view replacement,
                  std::string& result, bool utf8) {
  std::unique_ptr<pcre2_match_data, MatchDataFree> md(pcre2_match_data_create_from_pattern(code, nullptr));
  std::unique_ptr<pcre2_match_context, MatchContextFree> mctx(pcre2_match_context_create(nullptr));
  if (!md || !mctx) return false;
  pcre2_set_match_limit(mctx.get(), kMatchLimit);
  pcre2_set_depth_limit(mctx.get(), kDepthLimit);

  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::string out;
  out.reserve(text.size());
  std::string expanded;
  size_t offset = 0;
  size_t last_start = static_cast<size_t>(-1);
  while (offset <= text.size()) {
    int rc = pcre2_match(code, subject, text.size(), offset, 0, md.get(), mctx.get());
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return false;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    size_t start = ov[0], end = ov[1];
    if (start < offset || end < start) return false;  // \K tricks: not ours to follow
    out.append(text.substr(offset, start - offset));
    if (end > start && start != last_start) {
      // The replacement alone, expanded for this match.
      PCRE2_SIZE len = expanded.capacity() ? expanded.capacity() : 256;
      for (int attempt = 0; attempt < 2; ++attempt) {
        expanded.resize(len);
        PCRE2_SIZE out_len = len;
        int src = pcre2_substitute(code, subject, text.size(), offset,
                                   PCRE2_SUBSTITUTE_MATCHED | PCRE2_SUBSTITUTE_REPLACEMENT_ONLY |
                                       PCRE2_SUBSTITUTE_EXTENDED | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
                                   md.get(), mctx.get(), reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                   replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(expanded.data()), &out_len);
        if (src == PCRE2_ERROR_NOMEMORY) {
          len = out_len;
          continue;
        }
        if (src < 0) return false;
        expanded.resize(out_len);
        break;
      }
      out += expanded;
      last_start = start;
      offset = end;
    } else {
      // Nothing to replace here: one character passes and the search moves on.
      if (start >= text.size()) {
        offset = text.size();
        break;
      }
      size_t n = utf8 ? std::min(utf8_length(static_cast<unsigned char>(text[start])), text.size() - start) : 1;
      out.append(text.substr(start, n));
      offset = start + n;
    }
  }
  if (offset < text.size()) out.append(text.substr(offset));
  result = std::move(out);
  return true;
}

}  // namespace

void ReplaceByRegex(std::string_view text, std::string_view pattern, std::string_view replacement,
                    std::string& result, bool utf8) {
  result = std::string(text);
  Code code = compile(pattern, utf8);
  if (!code) return;
  std::string replaced;
  if (replace_with(code.get(), text, replacement, replaced, utf8)) result = std::move(replaced);
}

struct replace_list::compiled {
  std::string pattern;
  bool utf8 = false;
  Code code;  // null when the pattern does not compile
};

replace_list::replace_list() = default;
replace_list::~replace_list() = default;

replace_entry& replace_list::add(std::string pattern, std::string text, int32_t line) {
  entries_.push_back({std::move(pattern), std::move(text), line});
  return entries_.back();
}

void replace_list::clear() {
  entries_.clear();
  cache_.clear();
}

void replace_list::truncate(size_t n) {
  if (n < entries_.size()) entries_.resize(n);
  if (n < cache_.size()) cache_.resize(n);
}

std::string replace_list::apply_raw(std::string_view data) const { return apply(data, false, true, 0); }

std::string replace_list::apply_line(std::string_view line, int32_t counted_line, bool utf8) const {
  return apply(line, utf8, false, counted_line);
}

// How long replacements may make a text: each works on what the one before
// it made, so a few that each lengthen it would otherwise multiply a line's
// length (and a job's cost) far past anything its size allows.
static size_t replaced_bound(size_t length) { return std::max<size_t>(length * 16, 8 * 1024); }

std::string replace_list::apply(std::string_view data, bool utf8, bool raw, int32_t counted_line) const {
  std::string current(data);
  const size_t bound = replaced_bound(data.size());
  if (cache_.size() < entries_.size()) cache_.resize(entries_.size());
  std::string next;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const replace_entry& e = entries_[i];
    bool applies = raw ? e.line < 1 : (e.line < 1 || e.line == counted_line);
    if (!applies) continue;
    auto& c = cache_[i];
    if (!c || c->pattern != e.pattern || c->utf8 != utf8) {
      c = std::make_unique<compiled>();
      c->pattern = e.pattern;
      c->utf8 = utf8;
      c->code = compile(e.pattern, utf8);
    }
    if (!c->code) continue;
    // A replacement that would take the text past its bound is left out.
    if (replace_with(c->code.get(), current, e.text, next, utf8) && next.size() <= bound) current.swap(next);
  }
  return current;
}

}  // namespace tessara::job

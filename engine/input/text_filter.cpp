/*
 * Text flows through a chain of stages, each refining what it receives and handing the result to
 * the stage after it, and the chain ends in a stage that appends to a caller's string. A pipeline
 * builds the chain from a spec of '|'-separated stages, each a case-insensitive name with an
 * optional space-separated argument, and owns the stages it creates. Stages that cut text into
 * lines keep the unfinished tail in their own buffer. Flush pushes buffered text down the chain in
 * stage order, Drain does the same but stops at the first refusal, and Clear drops the buffers.
 */
#include "engine/input/text_filter.h"

#include <algorithm>
#include <charconv>

#include "engine/shell/util.h"

namespace tessara::input {

// ---- Base and terminal stages -----------------------------------------------

bool filter_type::Write(std::string_view text) {
  // The whole buffer is handed on in one piece, and it is emptied even after a refusal, so refused
  // text is never sent again.
  pending_.append(text);
  bool ok = pass_on(pending_);
  pending_.clear();
  return ok;
}

void filter_type::Clear() { pending_.clear(); }

// Each stage empties its buffer into the next stage before flushing that stage, so leftovers reach
// the end of the chain in order.
void filter_type::Flush() {
  if (next_ == nullptr) return;
  next_->Write(pending_);
  pending_.clear();
  next_->Flush();
}

// The && stops at the first refusal, so stages further down are not drained after it; unlike
// Flush, this leaves pending_ as it is.
bool filter_type::Drain() {
  if (next_ == nullptr) return true;
  return next_->Write(pending_) && next_->Drain();
}

bool filter_to_string::Write(std::string_view text) {
  target_.append(text);
  return true;
}

// Draining the terminal stage empties the caller's string, so everything gathered so far is lost.
bool filter_to_string::Drain() {
  target_.clear();
  return true;
}

// ---- Lines ------------------------------------------------------------------

bool line_filter::Write(std::string_view text) {
  // Complete lines are handed on with their '\n'. For example, a buffer of "ab\ncd" sends "ab\n"
  // and keeps "cd" until a later Write or Flush completes it.
  pending_.append(text);
  std::size_t start = 0;
  bool ok = true;
  for (std::size_t lf; ok && (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1)
    ok = pass_on(std::string_view(pending_).substr(start, lf + 1 - start));
  // On a refusal the refused line is dropped with the ones before it.
  pending_.erase(0, start);
  return ok;
}

// Runs of '\n' before a line are skipped, so only lines that are completely empty vanish; a line
// of spaces still passes. For example, "\n\nab\n\ncd" sends "ab\n" and keeps "cd".
bool strip_blank_filter::Write(std::string_view text) {
  pending_.append(text);
  std::size_t start = 0;
  bool ok = true;
  while (ok) {
    while (start < pending_.size() && pending_[start] == '\n') ++start;
    std::size_t lf = pending_.find('\n', start);
    if (lf == std::string::npos) break;
    ok = pass_on(std::string_view(pending_).substr(start, lf + 1 - start));
    start = lf + 1;
  }
  while (start < pending_.size() && pending_[start] == '\n') ++start;
  pending_.erase(0, start);
  return ok;
}

// ---- Clipping ---------------------------------------------------------------

bool cliphead::Write(std::string_view text) {
  // This counts Write calls, not lines. Behind a linefilter, "clipfirst 2" drops the first two
  // lines.
  if (seen_ < n_) {
    ++seen_;
    return true;
  }
  return pass_on(text);
}

// This stage keeps no buffer of its own, so Drain goes straight to the next stage.
bool cliphead::Drain() { return next_ == nullptr || next_->Drain(); }

namespace {

// Without leading and trailing blanks and control characters.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

bool clipheadbykeyword::Write(std::string_view text) {
  if (keyword_.empty()) return pass_on(text);
  // The line that matches the keyword is dropped as well. Once keyword_ is emptied, every later
  // write passes through.
  if (shell::iequals(trimmed(text), keyword_)) keyword_.clear();
  return true;
}

bool clipheadbykeyword::Drain() { return next_ == nullptr || next_->Drain(); }

// ---- Character sets ---------------------------------------------------------

namespace {

// The name is upper-cased before the lookup, and the set starts with no table name.
cp_named_type initial_set(std::string_view name) {
  return cp_named_type{CharsetIdByName(shell::to_upper(name)), ""};
}

bool is_final_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr std::size_t max_escape = 16;  // longer "escapes" are not escapes

}  // namespace

// G0 and G1 both start as the named set, and escapes are only interpreted when that set is USMARC.
xlate_filter::xlate_filter(std::string_view charset_name)
    : set_(initial_set(charset_name).id), decoder_(initial_set(charset_name), initial_set(charset_name)) {}

bool xlate_filter::decode_and_pass(std::string_view bytes, bool final) {
  std::string out;
  decoder_.decode(bytes, out, final);
  // Empty output counts as success, and nothing is sent on in that case.
  return out.empty() || pass_on(out);
}

bool xlate_filter::Write(std::string_view text) {
  constexpr char esc = 0x1B;
  if (set_ != charset_usmarc || (!in_escape_ && text.find(esc) == std::string_view::npos))
    return decode_and_pass(text, false);
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!in_escape_) {
      std::size_t e = text.find(esc, pos);
      std::size_t end = e == std::string_view::npos ? text.size() : e;
      // A sequence cut off by an escape cannot be finished in the old sets.
      if (!decode_and_pass(text.substr(pos, end - pos), e != std::string_view::npos)) return false;
      if (e == std::string_view::npos) break;
      in_escape_ = true;
      escape_.clear();
      pos = e + 1;
      continue;
    }
    // Escape bytes are consumed and never sent on. in_escape_ and escape_ persist between calls,
    // so a sequence split across two writes is still completed.
    auto c = static_cast<unsigned char>(text[pos++]);
    escape_.push_back(static_cast<char>(c));
    // For example, ESC ( 2 collects "(2" and puts Hebrew in G0. Sixteen bytes without an
    // alphanumeric end the escape without applying it.
    if (is_final_char(c) || escape_.size() >= max_escape) {
      if (is_final_char(c)) apply_escape(escape_);
      escape_.clear();
      in_escape_ = false;
    }
  }
  return true;
}

void xlate_filter::apply_escape(std::string_view seq) {
  cp_named_type g0 = decoder_.g0(), g1 = decoder_.g1();
  const cp_named_type usmarc{charset_usmarc, ""};
  // Given an empty table, this still marks the set as a named table but keeps its previous table
  // name.
  auto named = [](cp_named_type& g, std::string_view table) {
    g.id = charset_named_table;
    if (!table.empty()) g.table = std::string(table);
  };
  // The set an intermediate character designates; null for other intermediates.
  auto chosen = [&](char intermediate) -> cp_named_type* {
    if (intermediate == '(' || intermediate == ',') return &g0;
    if (intermediate == ')' || intermediate == '-') return &g1;
    return nullptr;
  };
  // A one-byte sequence changes only G0.
  if (seq.size() == 1) {
    switch (seq[0]) {
      case 'b': named(g0, "ansel_subscript"); break;
      case 'g': named(g0, "ansel_greek"); break;
      case 'p': named(g0, "ansel_superscript"); break;
      case 's': g0 = usmarc; break;
      default: named(g0, ""); break;
    }
  } else if (seq.size() == 2 && seq[0] == '$') {
    // ESC $ 1: the East Asian set in G0 (three bytes a character).
    g0 = cp_named_type{charset_eacc, ""};
  } else if (seq.size() == 2) {
    if (cp_named_type* g = chosen(seq[0])) {
      switch (seq[1]) {
        case '2': named(*g, "ansel_hebrew"); break;
        case '3': named(*g, "ansel_arabic"); break;
        case '4': named(*g, "ansel_arabic_e"); break;
        case 'N': named(*g, "ansel_cyrillic"); break;
        case 'Q': named(*g, "ansel_cyrillic_E"); break;
        case 'S': named(*g, "ansel_basic_greek"); break;
        // Basic Latin (ASCII) and Extended Latin (ANSEL): the default sets.
        case 'B':
        case 'E': *g = usmarc; break;
        default: named(*g, ""); break;
      }
    }
  } else if (seq.size() == 3 && seq[0] == '$') {
    // ESC $ , 1 / ESC $ ) 1 / ESC $ - 1: the East Asian set in G0 or G1.
    if (cp_named_type* g = chosen(seq[1])) *g = cp_named_type{charset_eacc, ""};
  } else if (seq.size() == 3 && seq.substr(1) == "!E") {
    if (cp_named_type* g = chosen(seq[0])) *g = usmarc;
  }
  // Both sets are written back after every sequence, including one that changed nothing, such as
  // "x1" with an unknown intermediate.
  decoder_.set_g0(std::move(g0));
  decoder_.set_g1(std::move(g1));
}

void xlate_filter::Flush() {
  if (next_ == nullptr) return;
  // final=true settles a sequence left incomplete at the end. Refused output is not reported, and
  // pending_ is not handed on here.
  decode_and_pass({}, true);
  next_->Flush();
}

// ---- Pipeline ---------------------------------------------------------------

namespace {

// A leading '+' is accepted. For example, "+3" gives 3, while an empty string, "3x" or a value out
// of int32 range throws.
std::int32_t parse_count(const std::string& text) {
  std::int32_t n = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, n);
  if (text.empty() || ec != std::errc{} || end != last)
    throw filter_spec_error("'" + text + "' is not a valid integer value");
  return n;
}

// An unknown name yields null, and the pipeline skips it.
std::unique_ptr<filter_type> make_stage(const std::string& name, const std::string& argument) {
  if (shell::iequals(name, "linefilter")) return std::make_unique<line_filter>();
  if (shell::iequals(name, "clipfirst")) return std::make_unique<cliphead>(parse_count(argument));
  if (shell::iequals(name, "clippastkeyword")) return std::make_unique<clipheadbykeyword>(argument);
  if (shell::iequals(name, "translate_charset")) return std::make_unique<xlate_filter>(argument);
  if (shell::iequals(name, "stripblank")) return std::make_unique<strip_blank_filter>();
  return nullptr;
}

}  // namespace

// For "linefilter|clipfirst 2", cliphead(2) is built first and points at terminal_; then
// line_filter is built and points at cliphead, and it becomes the entry point.
filter_pipeline::filter_pipeline(std::string_view spec, std::string& target) : terminal_(target) {
  int count = shell::CountFields(spec, '|');
  std::vector<std::unique_ptr<filter_type>> built;
  filter_type* next = &terminal_;
  // Built from the last stage to the first, each handing on to the one after it.
  for (int i = count; i >= 1; --i) {
    std::string stage = shell::ExtractField(spec, i, '|');
    auto filter = make_stage(shell::ExtractField(stage, 1, ' '), shell::ExtractField(stage, 2, ' '));
    if (!filter) continue;
    filter->set_next(next);
    next = filter.get();
    built.push_back(std::move(filter));
  }
  std::reverse(built.begin(), built.end());
  stages_ = std::move(built);
  // When no stage was built, text goes straight to terminal_.
  set_next(next);
}

// The pipeline's own pending_ is bypassed, and each write goes straight to the first stage.
bool filter_pipeline::Write(std::string_view text) { return next_->Write(text); }

// The caller's string held by terminal_ is left untouched.
void filter_pipeline::Clear() {
  pending_.clear();
  for (auto& stage : stages_) stage->Clear();
}

void filter_pipeline::Flush() {
  // With no stages there is nothing buffered to flush.
  if (next_ != &terminal_) next_->Flush();
}

// The result is true when any stage is a translate_charset stage.
bool filter_pipeline::decodes_to_utf8() const {
  for (const auto& stage : stages_)
    if (dynamic_cast<const xlate_filter*>(stage.get())) return true;
  return false;
}

}  // namespace tessara::input

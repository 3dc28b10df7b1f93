#include "engine/run/pcl_bang.h"

#include <algorithm>

#include "engine/languages/pcl/pcl_page.h"
#include "engine/run/bang_commands.h"
#include "engine/shell/job_params.h"

namespace tessara::job {

namespace {

constexpr char kEsc = 27;
// A page without text in the region is not held back beyond this much.
constexpr std::size_t kMaxHeldPage = 4u << 20;

pcl::pcl_type& carried_state() {
  static pcl::pcl_type state = pcl::MakeDefaultPclState({});
  return state;
}
std::unique_ptr<pcl_lookahead_parser> running_parser;
bool bang_mode = false;

// The command-sized line at the start of a text piece after its blanks.
std::string first_line(std::string_view text) {
  text.remove_prefix(SkipLeadingBlanks(text));
  return std::string(text.substr(0, text.find_first_of("\r\n\f")));
}

}  // namespace

pcl_lookahead_parser::pcl_lookahead_parser(const pcl::pcl_type& start, const pcl_bang_region& region)
    : pcl_parser(start), page_state(start), region_(region) {
  if (region_.right < 0) region_.right = 99999;
  if (region_.bottom < 0) region_.bottom = 99999;
}

bool pcl_lookahead_parser::in_region(std::string_view text) const {
  if (SkipLeadingBlanks(text) >= text.size()) return false;
  const double x = current.cursor_x, y = current.cursor_y;
  if (x < region_.left || x > region_.right || y < region_.top || y > region_.bottom) return false;
  return region_.typeface < 0 || region_.typeface == current.active_font().typeface;
}

bool pcl_lookahead_parser::OutputText(std::string_view text) {
  EnsureCursorY();
  // The piece is looked at in segments split by its form feeds; the scan
  // does not move the cursor through text, so a segment after a form feed
  // starts at the top of the new page.
  std::size_t from = 0;
  for (;;) {
    const std::size_t ff = text.find('\f', from);
    const std::string_view segment = text.substr(from, ff == std::string_view::npos ? std::string_view::npos : ff - from);
    if (in_region(segment)) {
      const std::int64_t at = consumed + static_cast<std::int64_t>(from + SkipLeadingBlanks(segment));
      bool command = false;
      if (first_at < 0) {
        first_text = first_line(segment);
        first_at = at;
        command = IsBangLine(first_text);
      }
      if (page_cut >= 0 && after_page_text.empty()) {
        after_page_text = first_line(segment);
        command = command || IsBangLine(after_page_text);
      }
      if (command) return false;
    }
    if (ff == std::string_view::npos) return true;
    page_state = current;
    ++page_count;
    page_cut = consumed + static_cast<std::int64_t>(ff) + 1;
    after_page_text.clear();
    current.cursor_y = pcl::kPclUnset;
    EnsureCursorY();
    from = ff + 1;
  }
}

pcl_bang_region JobPclBangRegion() {
  const auto& p = shell::CommandParameters;
  return {p.pcl_bang_left, p.pcl_bang_top, p.pcl_bang_right, p.pcl_bang_bottom, p.pcl_bang_typeface};
}

bool PclBangMode() { return bang_mode; }

void ResetPclBang() {
  bang_mode = false;
  running_parser.reset();
  carried_state() = pcl::MakeDefaultPclState({});
}

std::string CapturePclBangLine(std::string& data, const pcl_bang_region& region) {
  if (data.empty() || (data[0] != kEsc && !bang_mode)) return {};
  pcl_lookahead_parser parser(carried_state(), region);
  parser.Feed(data);
  if (parser.first_at < 0 || !IsBangLine(parser.first_text)) return {};
  const auto at = static_cast<std::size_t>(parser.first_at);
  if (at >= data.size()) return {};
  std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(at), std::min(parser.first_text.size(), data.size() - at), ' ');
  bang_mode = true;
  return parser.first_text;
}

std::size_t FindPclSubjobEnd(std::string_view data, int& kind, const pcl_bang_region& region) {
  kind = 0;
  if (data.empty()) return 0;
  if (!running_parser) running_parser = std::make_unique<pcl_lookahead_parser>(carried_state(), region);
  pcl_lookahead_parser& p = *running_parser;
  const std::int64_t base = p.consumed + static_cast<std::int64_t>(p.pending.size());
  p.Feed(data);
  auto offset = [&](std::int64_t at) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(at - base, 0, static_cast<std::int64_t>(data.size())));
  };
  // A command text found: the next scan starts from the state there.
  auto found = [&](std::int64_t at, const pcl::pcl_type& state) {
    kind = 2;
    const std::size_t cut = offset(at);
    carried_state() = state;
    running_parser.reset();
    return cut;
  };
  if (p.page_cut >= 0 && IsBangLine(p.after_page_text)) return found(p.page_cut, p.page_state);
  if (p.first_at >= 0 && IsBangLine(p.first_text)) return found(p.first_at, p.current);
  if (p.page_cut >= 0 && p.after_page_text.empty()) {
    const std::size_t cut = offset(p.page_cut);
    if (data.size() - cut <= kMaxHeldPage) {
      // The new page's command text may still come: its bytes are offered
      // again, so the scan restarts at the page end with the page's state.
      kind = 1;
      p.consumed = p.page_cut;
      p.pending.clear();
      p.binary_count = 0;
      p.in_hpgl = 0;
      p.current = p.page_state;
      return cut;
    }
    p.page_cut = -1;
  }
  return data.size();
}

}  // namespace tessara::job

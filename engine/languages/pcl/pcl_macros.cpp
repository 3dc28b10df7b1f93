// Running stored macros: executed in line, called with the state kept, or
// played as the page overlay before every page end.
#include <stdexcept>
#include <string>

#include "engine/languages/pcl/pcl_converter.h"
#include "engine/shell/util.h"

namespace tessara::pcl {
namespace {

// Macros running inside one another (the one the stream starts counts).
constexpr int kMaxMacroDepth = 3;

template <typename T>
using scoped_value = shell::restore_on_exit<T>;

}  // namespace

bool pcl_converter::RunMacroOverlay(std::int32_t id, int mode) {
  sync();
  // While a macro is recorded its commands only change state.
  if (defining_macro) return false;
  const pcl_macro* found = FindMacro(id);
  if (!found || found->bytes.empty()) return false;
  const auto size = static_cast<std::int64_t>(found->bytes.size());
  if (macro_depth_ == 0) stream_consumed_ = consumed;
  const std::int64_t allowed = macro_replay_base + kMacroReplayPerByte * stream_consumed_;
  if (macro_depth_ >= kMaxMacroDepth || macro_replayed_ + size > allowed) {
    if (!runaway_logged_)
      Error((macro_depth_ >= kMaxMacroDepth ? "Macro nesting too deep: " : "Macro replay limit reached: ") +
            std::to_string(id));
    runaway_logged_ = true;
    if (macro_depth_ == 0) return false;
    // Unwinds the feeds of the macros running, each of which stops.
    runaway_ = true;
    throw std::runtime_error("runaway macro");
  }
  macro_replayed_ += size;
  // A copy: the macro may delete or redefine itself while it runs.
  const std::string body = found->bytes;
  bool ok = true;
  {
    scoped_value<int> depth(macro_depth_, macro_depth_ + 1);
    if (mode == 2) {
      ok = FeedText(body);
      sync();
      current.font_current = 0;
    } else {
      // A call or an overlay leaves nothing behind but its cursor movement.
      const pcl_type before = current;
      const std::uint8_t hpgl_before = in_hpgl;
      const std::shared_ptr<const void> plot_before = hpgl ? hpgl->SaveState() : nullptr;
      if (mode == 4) {
        current.color_mode = 0;
        current.source_transparency = 0;
      }
      ok = FeedText(body);
      sync();
      const pcl_type& after = current;
      const bool margins_moved = after.left_margin != before.left_margin ||
                                 after.top_margin != before.top_margin || after.right_margin != before.right_margin;
      const double x = after.cursor_x, y = after.cursor_y;
      // What the macro printed is on the page, whatever the state said before.
      const std::uint8_t used = after.page_used | before.page_used;
      in_hpgl = hpgl_before;
      if (hpgl && plot_before) hpgl->RestoreState(plot_before);
      current = before;
      current.cursor_x = x;
      current.cursor_y = y;
      current.page_used = used;
      // The markup took the macro's font and margins: they are written again.
      current.font_current = 0;
      if (margins_moved && writer_.legacy_state == 1) check(writer_.ApplyMargins());
    }
  }
  if (runaway_) {
    if (macro_depth_ > 0) throw std::runtime_error("runaway macro");
    runaway_ = false;
    return false;
  }
  return ok;
}

bool pcl_converter::play_overlay_before_page_end() {
  // The overlay's own page ends do not play it again.
  if (playing_overlay_ || overlay_macro < 0) return true;
  scoped_value<bool> playing(playing_overlay_, true);
  RunMacroOverlay(overlay_macro, 4);
  return !stopped_;
}

}  // namespace tessara::pcl

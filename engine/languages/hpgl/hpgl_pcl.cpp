// Plots inside PCL jobs: what the interpreter draws is collected and queued
// on the job at the PCL cursor, and played when the markup reader reaches
// that point of the page.
#include <algorithm>
#include <memory>
#include <optional>

#include "engine/languages/hpgl/hpgl.h"
#include "engine/languages/hpgl/hpgl_internal.h"
#include "engine/languages/pcl/pcl_converter.h"
#include "engine/job/drawing.h"

namespace tessara::hpgl {

namespace {

using ops_type = std::vector<draw_op>;

class pcl_plot final : public pcl::hpgl_section {
 public:
  pcl_plot(job::zt_job& job, pcl::pcl_converter& converter) : job_(job), converter_(converter), plot_(job) {
    plot_.SetSink([this](draw_op&& op) { ops_.push_back(std::move(op)); }, [] { return true; });
    plot_.SetUserPatterns([this](int32_t id) { return converter_.FindPattern(id); });
    plot_.SetSoftFonts(&converter_.soft_fonts(), [this](pcl::pcl_soft_font& f) { return converter_.BuildSoftFontFace(f); });
  }

  void Enter(int32_t value) override {
    const pcl::pcl_type& s = converter_.current;
    converter_.EnsureCursorY();
    if (job_.DC) res_ = std::max(1, job_.GetDeviceCaps(job_.DC, gdi::caps::logpixelsx));
    // Device units here count from the logical page's corner; the place
    // of the queued drawing puts them on the page.
    hpgl_interpreter::pcl_entry e;
    e.resX = e.resY = res_;
    e.pageWidth = rnd((s.page_width > 0 ? s.page_width : 8.5) * res_);
    e.pageHeight = rnd((s.page_length > 0 ? s.page_length : 11) * res_);
    // The default frame spans the logical page: the paper less its left
    // and right offsets.
    const double page_width = s.page_width > 0 ? s.page_width : 8.5;
    e.frameWidth = s.frame_width > 0 && s.frame_width != pcl::kPclUnset
                       ? s.frame_width
                       : std::max(1, rnd((page_width - 2 * s.x_offset) * 720));
    e.frameHeight = s.frame_height > 0 && s.frame_height != pcl::kPclUnset ? s.frame_height : 0;
    e.anchorX = s.anchor_x != pcl::kPclUnset ? s.anchor_x : 0;
    e.anchorY = s.anchor_y != pcl::kPclUnset ? s.anchor_y : 0.5;
    e.plotSizeX = s.plot_width > 0 && s.plot_width != pcl::kPclUnset ? s.plot_width : -32000;
    e.plotSizeY = s.plot_height > 0 && s.plot_height != pcl::kPclUnset ? s.plot_height : -32000;
    // ESC%-1B (a plotter job) starts from the plot's own pen position.
    e.penAtCursor = value >= 0 && (value & 1) != 0;
    e.cursorX = s.cursor_x;
    e.cursorY = s.cursor_y + s.top_margin;
    plot_.EnterHpglMode(e);
  }

  bool Feed(std::string_view data, std::string& after) override {
    uint8_t mode = 1;
    double cursor[2] = {0, 0};
    bool cursor_set = false;
    plot_.RunHpgl(data, rest_, mode, cursor, cursor_set);
    queue();
    if (mode) return false;
    after = std::move(rest_);
    rest_.clear();
    if (cursor_set) {
      converter_.SetCursorX(false, cursor[0]);
      converter_.SetCursorY(false, cursor[1] - converter_.current.top_margin);
    }
    return true;
  }

  void Finish() override {
    // A last command without its ";" runs, and the line being drawn ends.
    uint8_t mode = 1;
    double cursor[2] = {0, 0};
    bool cursor_set = false;
    if (!rest_.empty()) plot_.RunHpgl(";", rest_, mode, cursor, cursor_set);
    rest_.clear();
    plot_.Finish();
    queue();
  }

  std::shared_ptr<const void> SaveState() const override { return std::make_shared<HpglState>(plot_.State()); }
  void RestoreState(const std::shared_ptr<const void>& saved) override {
    if (saved) plot_.RestoreState(*std::static_pointer_cast<const HpglState>(saved));
  }

 private:
  // Queues what was drawn since the last block as one drawing at the PCL
  // cursor, with the clip in force when it starts; the drawing leaves the
  // page without a clip, so the text after it is not cut.
  void queue() {
    if (ops_.empty()) return;
    // Clips alone draw nothing: the page is not marked by them.
    if (std::all_of(ops_.begin(), ops_.end(), [](const draw_op& op) { return op.kind == draw_op::clip; })) {
      for (const draw_op& op : ops_) clip_ = op.has_rect ? std::optional<draw_op>(op) : std::nullopt;
      ops_.clear();
      return;
    }
    auto ops = std::make_shared<ops_type>();
    if (clip_) ops->push_back(*clip_);
    for (draw_op& op : ops_) {
      if (op.kind == draw_op::clip) clip_ = op.has_rect ? std::optional<draw_op>(op) : std::nullopt;
      ops->push_back(std::move(op));
    }
    ops_.clear();
    converter_.EnsureCursorY();
    const pcl::pcl_type& s = converter_.current;
    const double cx = s.cursor_x, cy = s.cursor_y + s.top_margin;
    const int32_t res = res_;
    converter_.Draw([ops, cx, cy, res](job::zt_job& job, const job::draw_place& at) {
      placement p;
      p.scale_x = at.dpi_x / double(res);
      p.scale_y = at.dpi_y / double(res);
      p.dx = at.x - at.dots_x(cx);
      p.dy = at.y - at.dots_y(cy);
      for (const draw_op& op : *ops) PlayDrawOp(job, job.DC, op, p);
      job.SelectClipRgn(job.DC, {});
      return true;
    });
  }

  job::zt_job& job_;
  pcl::pcl_converter& converter_;
  hpgl_interpreter plot_;
  std::string rest_;
  ops_type ops_;
  std::optional<draw_op> clip_;
  int32_t res_ = 300;
};

}  // namespace

std::shared_ptr<pcl::hpgl_section> MakePclPlot(job::zt_job& job, pcl::pcl_converter& converter) {
  return std::make_shared<pcl_plot>(job, converter);
}

}  // namespace tessara::hpgl

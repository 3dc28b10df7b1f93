// Drawings queued by a translator and played where their marker is read.
#include <sys/random.h>

#include <cstdio>
#include <random>

#include "engine/job/zt_job.h"

namespace tessara::job {

uint32_t zt_job::QueueDrawing(draw_action action, bool reads_page) {
  if (!action) return 0;
  const uint32_t number = ++LastDrawing;
  QueuedDrawings.emplace(number, std::move(action));
  if (reads_page) ReadingDrawings.insert(number);
  return number;
}

const std::string& zt_job::DrawingKey() {
  if (DrawingKeyText.empty()) {
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != ssize_t(sizeof v)) v = (uint64_t(std::random_device{}()) << 32) ^ std::random_device{}();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    DrawingKeyText = text;
  }
  return DrawingKeyText;
}

bool zt_job::PlayDrawing(uint32_t number, std::string_view key, const draw_place& at) {
  if (DrawingKeyText.empty() || key != DrawingKeyText) return true;
  const auto it = QueuedDrawings.find(number);
  if (it == QueuedDrawings.end()) return true;
  const draw_action action = std::move(it->second);
  QueuedDrawings.erase(it);
  if (!ReadyToDraw()) return false;
  // What the drawing may change of the text's set-up is put back.
  const gdi::ColorRef text = GetTextColor(DC), back = GetBkColor(DC);
  const int mode = GetBkMode(DC);
  const gdi::Handle font = GetCurrentObject(DC, gdi::ObjType::font), pen = GetCurrentObject(DC, gdi::ObjType::pen),
                    brush = GetCurrentObject(DC, gdi::ObjType::brush);
  const bool ok = action(*this, at);
  // Only now: the page is kept for as long as the drawing may read it.
  ReadingDrawings.erase(number);
  if (DC) {
    SetTextColor(DC, text);
    SetBkColor(DC, back);
    SetBkMode(DC, mode);
    if (font) SelectObject(DC, font);
    if (pen) SelectObject(DC, pen);
    if (brush) SelectObject(DC, brush);
  }
  return ok;
}

void zt_job::DropDrawings() {
  QueuedDrawings.clear();
  ReadingDrawings.clear();
  LastDrawing = 0;
  DrawingKeyText.clear();
}

}  // namespace tessara::job

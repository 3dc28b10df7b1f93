// Overlays: metafile pages drawn under every page of a job (a form, a
// letterhead), page by page from a list with BLANK pages and CONTINUE.
#include <algorithm>

#include "engine/job/emf_job.h"
#include "engine/job/metafile_print.h"
#include "engine/job/zt_job.h"
#include "engine/shell/util.h"

namespace tessara::job {

namespace {
// ZTML overlays being rendered inside one another; an overlay that names
// itself, or a cycle of them, stops here.
thread_local int overlay_depth = 0;
constexpr int kMaxOverlayDepth = 3;
}  // namespace

std::vector<std::vector<uint8_t>> RenderZtmlOverlay(const std::string& name) {
  if (overlay_depth >= kMaxOverlayDepth) {
    JobLog("Overlay not rendered: overlays nest too deeply at " + name);
    return {};
  }
  ++overlay_depth;
  zt_job* const saved = CurrentJob;
  std::vector<std::vector<uint8_t>> pages;
  {
    emf_mem_job job;
    job.DocumentName = "ZTML overlay";
    CurrentJob = &job;
    if (job.PrintTextFile(name)) {
      job.EndJob(false);
      pages = std::move(job.Pages);
    } else {
      job.CancelJob(false);
    }
  }
  CurrentJob = saved;
  --overlay_depth;
  return pages;
}

bool zt_job::SetOverlays(std::string_view list, bool printed) {
  OverlayPages.clear();
  OverlayRepeat = true;
  OverlayIndex = 0;
  OverlayPrinted = printed;
  std::vector<std::string> entries = shell::split_comma_list(list);
  if (!entries.empty() && shell::iequals(entries.back(), "CONTINUE")) {
    OverlayRepeat = false;
    entries.pop_back();
  }
  bool any = false;
  for (std::string entry : entries) {
    if (shell::iequals(entry, "BLANK")) {
      OverlayPages.emplace_back();
      continue;
    }
    if (const size_t q = entry.find('?'); q != std::string::npos) {
      JobDebugLog(*this, "Overlay placement is not available in this build; the overlay fills the page");
      entry.resize(q);
    }
    const std::string ext = shell::to_upper(entry.substr(std::min(entry.size(), entry.rfind('.'))));
    const bool ztml = ext == ".ZTML" || ext == ".ZT";
    if (ext != ".EMF" && ext != ".WMF" && ext != ".SPL" && !ztml) {
      JobLog("Overlay file could not be read: " + entry + " (only metafile and ZTML overlays are available in this build)");
      continue;
    }
    metafile_pages pages;
    if (ztml) {
      pages.pages = RenderZtmlOverlay(entry);
      pages.ok = !pages.pages.empty();
    } else {
      pages = LoadMetafilePages(entry, ImageResolution);
    }
    if (!pages.ok || pages.pages.empty()) {
      JobDebugLog(*this, "Overlay file could not be read: " + entry);
      continue;
    }
    JobDebugLog(*this, "Overlay file loaded: " + entry + "; contains " + std::to_string(pages.pages.size()) +
                           " page(s)");
    for (auto& p : pages.pages) OverlayPages.push_back(std::move(p));
    any = true;
  }
  if (!any) OverlayPages.clear();
  return any;
}

void zt_job::DrawPageOverlay() {
  if (OverlayPages.empty() || !OverlayPrinted || !DC) return;
  const size_t i = std::min(OverlayIndex, OverlayPages.size() - 1);
  if (OverlayIndex + 1 < OverlayPages.size())
    ++OverlayIndex;
  else if (OverlayRepeat)
    OverlayIndex = 0;
  const std::vector<uint8_t>& page = OverlayPages[i];
  if (page.empty()) return;  // a BLANK page of the list
  // The overlay covers the whole paper; the printable area starts at the
  // printing offset.
  gdi::Point offset{};
  if (Escape(DC, 13, {}, &offset) <= 0) offset = {};
  const int32_t wp = GetDeviceCaps(DC, gdi::caps::physicalwidth), hp = GetDeviceCaps(DC, gdi::caps::physicalheight);
  const gdi::Rect where{-offset.x, -offset.y, wp - offset.x, hp - offset.y};
  if (!PlayMetafile(DC, page, where)) JobDebugLog(*this, "Overlay file failed to print");
  if (TextFont) SelectObject(DC, TextFont);
}

}  // namespace tessara::job

// Overlays: metafile pages drawn under every page of a job (a form, a
// letterhead), page by page from a list with BLANK pages and CONTINUE.
#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/input/image/dib_load.h"
#include "engine/job/emf_job.h"
#include "engine/job/metafile_print.h"
#include "engine/job/pcl_macro_overlay.h"
#include "engine/job/zt_job.h"
#include "engine/shell/util.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/emf_format.h"

namespace tessara::job {

namespace {
// ZTML overlays being rendered inside one another; an overlay that names
// itself, or a cycle of them, stops here.
thread_local int overlay_depth = 0;
constexpr int kMaxOverlayDepth = 3;

// Renders a document file (ZTML, or PCL translated) into in-memory EMF pages;
// origin takes the printing offset its pages were laid out with.
std::vector<std::vector<uint8_t>> render_overlay_document(const std::string& name, const char* document_name,
                                                          gdi::Point* origin) {
  if (overlay_depth >= kMaxOverlayDepth) {
    JobLog("Overlay not rendered: overlays nest too deeply at " + name);
    return {};
  }
  ++overlay_depth;
  zt_job* const saved = CurrentJob;
  std::vector<std::vector<uint8_t>> pages;
  {
    emf_mem_job job;
    job.DocumentName = document_name;
    // The overlay is read with the parts of the job it lies under.
    if (saved) job.Parts = saved->Parts;
    CurrentJob = &job;
    if (job.PrintTextFile(name)) {
      job.EndJob(false);
      pages = std::move(job.Pages);
      if (origin) *origin = {job.PageMetrics.offset_x, job.PageMetrics.offset_y};
    } else {
      job.CancelJob(false);
    }
  }
  CurrentJob = saved;
  --overlay_depth;
  return pages;
}

}  // namespace

std::vector<std::vector<uint8_t>> RenderZtmlOverlay(const std::string& name, gdi::Point* origin) {
  return render_overlay_document(name, "ZTML overlay", origin);
}

std::vector<std::vector<uint8_t>> RenderPclOverlay(const std::string& name, gdi::Point* origin) {
  return render_overlay_document(name, "PCL overlay job", origin);
}

bool zt_job::SetOverlays(std::string_view list, bool printed) {
  PendingOverlayPrinted = printed;
  std::vector<std::string> entries = shell::split_comma_list(list);
  if (entries.empty()) {
    // An empty list takes every overlay away at once.
    PendingImageOverlay = PendingMetafileOverlay = PageImageOverlay = PageMetafileOverlay = {};
    return false;
  }
  bool repeat = true;
  if (shell::iequals(entries.back(), "CONTINUE")) {
    repeat = false;
    entries.pop_back();
  }
  auto extension = [](const std::string& name) {
    return shell::to_upper(name.substr(std::min(name.size(), name.rfind('.'))));
  };
  auto is_metafile = [&](const std::string& name) {
    const std::string ext = extension(name);
    return ext == ".EMF" || ext == ".WMF" || ext == ".SPL" || ext == ".ZTML" || ext == ".ZT" || ext == ".PCL";
  };
  // A PCL list on a device that takes raw data goes to the printer as
  // macros; the other devices draw its pages as pictures.
  if (!TranslatePCL && !AlwaysTranslatePCL && extension(entries.front()) == ".PCL") {
    if (pcl_macro_loader::DeviceTakesPassThrough(*this)) {
      pcl_macro_loader loader(*this);
      bool continued = false;
      int32_t count = 0;
      if (MacroOverlayCount > 0) WriteRawString("\x1b&f5X");  // the old overlay off
      MacroOverlayCount = 0;
      if (loader.LoadPclMacroOverlayList(list, false, continued, count, kPclOverlayMacroBase)) {
        MacroOverlayCount = count;
        MacroOverlayRepeat = !continued;
        return true;
      }
      return false;
    }
    JobLog("PCL overlay drawn as pictures: the printer takes no pass-through data: " + entries.front());
  }
  // The first file of the list says which list it replaces.
  std::vector<std::vector<uint8_t>> loaded;
  bool any = false, first = true, metafile_list = false;
  overlay_list::placing place = overlay_list::placing::stretched;
  gdi::Point origin{};
  std::string placement;
  for (std::string entry : entries) {
    if (shell::iequals(entry, "BLANK")) {
      loaded.emplace_back();
      continue;
    }
    if (const size_t q = entry.find('?'); q != std::string::npos) {
      if (first) placement = entry.substr(q + 1);
      entry.resize(q);
    }
    const std::string ext = extension(entry);
    if (first) {
      metafile_list = is_metafile(entry);
      // Documents rendered as overlays keep the size they were laid out at.
      if (ext == ".ZTML" || ext == ".ZT" || ext == ".PCL") place = overlay_list::placing::own_size;
      if (ext == ".SPL") place = overlay_list::placing::own_bounds;
    }
    first = false;
    metafile_pages pages;
    if (ext == ".PCL") {
      pages.pages = RenderPclOverlay(entry, &origin);
      pages.ok = !pages.pages.empty();
      if (!pages.ok) JobDebugLog(*this, "Unable to load PCL file: " + entry);
    } else if (ext == ".ZTML" || ext == ".ZT") {
      pages.pages = RenderZtmlOverlay(entry, &origin);
      pages.ok = !pages.pages.empty();
    } else if (is_metafile(entry)) {
      pages = LoadMetafilePages(entry, ImageResolution);
    } else {
      // Any other name is a picture: every page of it, as packed DIBs.
      int32_t transparent = -1;
      pages.pages = image::LoadImageDibs(entry, 0, transparent);
      pages.ok = !pages.pages.empty();
      if (!pages.ok) JobLog("Overlay picture could not be read: " + entry + " (" + image::LastImageError() + ")");
    }
    if (!pages.ok || pages.pages.empty()) {
      JobDebugLog(*this, "Overlay file could not be read: " + entry);
      continue;
    }
    JobDebugLog(*this, "Overlay file loaded: " + entry + "; contains " + std::to_string(pages.pages.size()) +
                           " page(s)");
    for (auto& p : pages.pages) loaded.push_back(std::move(p));
    any = true;
  }
  // A list of blanks only leaves the overlays in force.
  if (first) return false;
  overlay_list& pending = metafile_list ? PendingMetafileOverlay : PendingImageOverlay;
  pending = {};
  if (!any) return false;
  pending.pages = std::move(loaded);
  pending.key_base = OverlayKeyBase;
  OverlayKeyBase += static_cast<int>(std::min<size_t>(pending.pages.size(), 1 << 20));
  pending.repeat = repeat;
  pending.place = place;
  pending.origin = origin;
  pending.placement = placement;
  OverlayPlacement = std::move(placement);
  return true;
}

void zt_job::TakePendingOverlays() {
  auto take = [this](overlay_list& pending, overlay_list& page) {
    if (pending.pages.empty()) return false;
    page = std::exchange(pending, overlay_list{});
    PageOverlayPrinted = PendingOverlayPrinted;
    return true;
  };
  const bool image = take(PendingImageOverlay, PageImageOverlay);
  if (take(PendingMetafileOverlay, PageMetafileOverlay) || image) PagePlacement = std::exchange(OverlayPlacement, {});
}

namespace {

// Where an overlay page is drawn so that the part of its frame (in
// hundredths of a millimetre) that the placement text chooses covers the
// paper.
gdi::Rect PlacedOverlay(zt_job& job, std::string_view placement, const gdi::Rect& frame, const gdi::Rect& paper) {
  // The frame's size in inches; the chosen part starts as all of it.
  const double fw = (frame.right - frame.left) / 2540.0, fh = (frame.bottom - frame.top) / 2540.0;
  double part[4] = {0, 0, fw, fh};  // left, top, right, bottom
  while (!placement.empty()) {
    const size_t q = placement.find('?');
    const std::string_view item = placement.substr(0, q);
    placement.remove_prefix(q == std::string_view::npos ? placement.size() : q + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    static constexpr std::string_view kNames[] = {"left", "top", "right", "bottom"};
    for (size_t i = 0; i < 4; ++i)
      if (shell::iequals(item.substr(0, eq), kNames[i])) {
        int cell = 0;
        const double v = job.MeasureString(item.substr(eq + 1), 3, 0, cell, part[i]);
        if (std::isfinite(v)) part[i] = v;  // an item that cannot be read is skipped
      }
  }
  const double w = part[2] - part[0], h = part[3] - part[1];
  if (!(w > 0) || !(h > 0) || fw <= 0 || fh <= 0) {
    JobDebugLog(job, "Overlay placement selects no area; the overlay fills the page");
    return paper;
  }
  // The whole frame is played so that the chosen part covers the paper.
  const double sx = (paper.right - paper.left) / w, sy = (paper.bottom - paper.top) / h;
  return gdi::Rect{NearestInt(paper.left - part[0] * sx), NearestInt(paper.top - part[1] * sy),
                   NearestInt(paper.left + (fw - part[0]) * sx), NearestInt(paper.top + (fh - part[1]) * sy)};
}

// Where rendered markup pages go: at their own size, their top-left corner
// where their printing offset put it on their own sheet.  Stretched over
// another sheet (turned, or of another size) their text would be distorted.
gdi::Rect OwnSizeOverlay(zt_job& job, const gdi::EmfHeader& header, gdi::Point origin, const gdi::Rect& paper) {
  const double rx = job.GetDeviceCaps(job.DC, gdi::caps::logpixelsx);
  const double ry = job.GetDeviceCaps(job.DC, gdi::caps::logpixelsy);
  auto dpi = [](int32_t pixels, int32_t mm) { return mm > 0 ? pixels * 25.4 / mm : 0.0; };
  const double ux = dpi(header.device.cx, header.millimeters.cx), uy = dpi(header.device.cy, header.millimeters.cy);
  if (!(rx > 0) || !(ry > 0) || !(ux > 0) || !(uy > 0)) return paper;
  const int32_t x = paper.left + NearestInt(origin.x * rx / ux), y = paper.top + NearestInt(origin.y * ry / uy);
  return gdi::Rect{x, y, x + NearestInt((header.frame.right - header.frame.left) / 2540.0 * rx),
                   y + NearestInt((header.frame.bottom - header.frame.top) / 2540.0 * ry)};
}

}  // namespace

void zt_job::DrawPageOverlay() {
  if (!PageOverlayPrinted || !DC) return;
  // An overlay covers the whole sheet, whatever label cell the page was
  // clipped to before.
  if (!PageImageOverlay.pages.empty() || !PageMetafileOverlay.pages.empty()) SelectClipRgn(DC, {});
  for (overlay_list* list : {&PageImageOverlay, &PageMetafileOverlay}) {
    if (list->pages.empty()) continue;
    const size_t i = std::min(list->index, list->pages.size() - 1);
    if (list->index + 1 < list->pages.size())
      ++list->index;
    else if (list->repeat)
      list->index = 0;
    if (list->pages[i].empty()) continue;  // a BLANK page of the list
    PlayOverlay(DC, list->key_base + static_cast<int>(i));
  }
  if (TextFont) SelectObject(DC, TextFont);
}

bool zt_job::PlayOverlay(gdi::Hdc dc, int number) {
  overlay_list* list = nullptr;
  for (overlay_list* l : {&PageImageOverlay, &PageMetafileOverlay})
    if (number >= l->key_base && static_cast<size_t>(number - l->key_base) < l->pages.size()) list = l;
  if (!list || !dc) return false;
  const std::vector<uint8_t>& page = list->pages[static_cast<size_t>(number - list->key_base)];
  if (page.empty()) return true;
  // The overlay covers the whole paper; the printable area starts at the
  // printing offset.
  gdi::Point offset{};
  if (Escape(dc, 13, {}, &offset) <= 0) offset = {};
  const int32_t wp = GetDeviceCaps(dc, gdi::caps::physicalwidth), hp = GetDeviceCaps(dc, gdi::caps::physicalheight);
  const gdi::Rect paper{-offset.x, -offset.y, wp - offset.x, hp - offset.y};
  if (const auto header = gdi::read_emf_header(page)) {
    gdi::Rect where = paper;
    if (!list->placement.empty()) {
      where = PlacedOverlay(*this, list->placement, header->frame, paper);
    } else if (list->place == overlay_list::placing::own_size) {
      where = OwnSizeOverlay(*this, *header, list->origin, paper);
    } else if (list->place == overlay_list::placing::own_bounds) {
      const gdi::Rect r = SpoolPlacement(*header, GetDeviceCaps(dc, gdi::caps::logpixelsx),
                                         GetDeviceCaps(dc, gdi::caps::logpixelsy), offset);
      if (r.right > r.left && r.bottom > r.top) where = r;
    }
    if (!PlayMetafile(dc, page, where)) {
      JobDebugLog(*this, "Overlay file failed to print");
      return false;
    }
    return true;
  }
  gdi::DibInfo info;
  if (!gdi::parse_dib_header(page, info) || info.width <= 0) {
    JobDebugLog(*this, "Overlay file failed to print");
    return false;
  }
  // A picture covers the paper; with a placement, the part of it chosen
  // does, measured at the picture's own resolution (or, without one, at the
  // resolution that makes the whole picture fit the paper).
  const int32_t height = std::abs(info.height);
  gdi::Rect where = paper;
  if (!list->placement.empty()) {
    const double rx = GetDeviceCaps(dc, gdi::caps::logpixelsx), ry = GetDeviceCaps(dc, gdi::caps::logpixelsy);
    const double ux = info.x_ppm > 0 ? info.x_ppm * 0.0254 : rx > 0 ? info.width * rx / wp : 0;
    const double uy = info.y_ppm > 0 ? info.y_ppm * 0.0254 : ry > 0 ? height * ry / hp : 0;
    if (ux > 0 && uy > 0 && wp > 0 && hp > 0) {
      const gdi::Rect frame{0, 0, NearestInt(info.width / ux * 2540), NearestInt(height / uy * 2540)};
      where = PlacedOverlay(*this, list->placement, frame, paper);
    }
  }
  if (StretchDIBits(dc, where.left, where.top, where.right - where.left, where.bottom - where.top, 0, 0, info.width,
                    height, page, 0x00CC0020) <= 0) {
    JobDebugLog(*this, "Overlay file failed to print");
    return false;
  }
  return true;
}

}  // namespace tessara::job

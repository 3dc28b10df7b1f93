// IMG: pictures placed in the text, loaded through the image decoders as
// packed DIBs, and names of files that tags take from job data.
#include <filesystem>

#include "engine/input/image/dib_load.h"
#include "engine/job/metafile_print.h"
#include "engine/markup/ztml.h"
#include "engine/shell/confine.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/emf_format.h"
#include "platform/gdi/objects.h"

namespace tessara::markup {

using job::JobDebugLog;
using job::JobLog;
using job::NearestInt;

namespace fs = std::filesystem;

std::string ztml::ResolveJobPath(std::string name, bool& refused) {
  refused = false;
  std::replace(name.begin(), name.end(), '\\', '/');
  const bool outside = job.Settings.from_outside;
  if (name.find("://") != std::string::npos) {
    // A job from outside the machine starts no URL fetch or scan.
    refused = !shell::ReceivedJobMay(shell::capability::fetch_url, outside).allowed;
    return name;
  }
  // A job from outside the machine reaches only the configured base folder
  // (or, without one, its own input's folder): received jobs are kept
  // among other jobs' files.
  // One that has no file of its own (its text handed over in a call, or
  // standard input) reaches no folder at all.
  const std::string input_folder =
      outside ? shell::OutsideReadFolder(job.Settings.base_folder) : fs::path(shell::FileName).parent_path().string();
  std::string base = (!outside && !BaseAddress.empty()) ? BaseAddress : input_folder;
  std::replace(base.begin(), base.end(), '\\', '/');
  std::string resolved = name;
  if (name.empty() || name.front() != '/') resolved = (base.empty() ? std::string() : base + "/") + name;
  if (!BaseExtension.empty()) resolved += BaseExtension;
  if (resolved.size() > 511) resolved.resize(511);
  // Such a job reaches files only inside its own folder, and never the
  // engine's own files there.
  if (outside && !shell::OutsideRefusal(resolved, input_folder).empty())
    refused = !shell::ReceivedJobMay(shell::capability::read_outside_base, outside).allowed;
  return resolved;
}

ztml::placed_image ztml::place_image() {
  placed_image p;
  const double dx = job.PageMetrics.dpi_x ? job.PageMetrics.dpi_x : 300;
  const double dy = job.PageMetrics.dpi_y ? job.PageMetrics.dpi_y : 300;
  const double ir = job.ImageResolution;
  bool refused = false;
  // No name (a SIGNATURE without a picture): sized from its values alone.
  const std::string name = p.name = ImageFileName.empty() ? std::string() : ResolveJobPath(ImageFileName, refused);
  p.refused = refused;
  std::vector<uint8_t>& dib = p.dib;
  int32_t transparent = -1;
  // The kind by the extension: metafiles and PCL pages are played, any
  // other name is read by the image decoders.
  const std::string ext = shell::to_upper(fs::path(name).extension().string());
  const bool metafile = ext == ".EMF" || ext == ".WMF" || ext == ".SPL", pcl = ext == ".PCL";
  if (refused) {
    JobLog("Image refused for a job from outside the machine: " + name);
  } else if (name.empty()) {
  } else if (metafile || pcl) {
    std::vector<std::vector<uint8_t>> pages =
        pcl ? job::RenderPclOverlay(name) : job::LoadMetafilePages(name, job.ImageResolution).pages;
    if (!pages.empty()) p.emf = std::move(pages.front());
  } else {
    dib = image::LoadImageDib(name, 0, transparent);
    if (dib.empty()) JobLog("Image could not be read: " + name + " (" + image::LastImageError() + ")");
  }
  gdi::DibInfo info;
  bool loaded = !dib.empty() && gdi::parse_dib_header(dib, info) && info.width > 0 && info.height != 0;
  double nat_w = loaded ? info.width : ir / 2, nat_h = loaded ? std::abs(double(info.height)) : ir / 2;
  if (!p.emf.empty()) {
    // A picture of a page: its frame at the image resolution, so that it
    // prints at its own size when no size is given.
    if (const auto header = gdi::read_emf_header(p.emf)) {
      const double fw = (header->frame.right - header->frame.left) / 2540.0 * ir;
      const double fh = (header->frame.bottom - header->frame.top) / 2540.0 * ir;
      if (fw > 0 && fh > 0) {
        nat_w = fw;
        nat_h = fh;
        loaded = true;
      }
    }
    if (!loaded) p.emf.clear();
  }
  if (loaded && p.emf.empty() && transparent >= 0 && info.bpp <= 8 && info.header_size >= 40 &&
      size_t(transparent) < info.palette.size()) {
    // The transparent entry gets a colour no other entry has, so that only
    // its pixels are left out where the device masks by colour.
    p.transparent = transparent;
    uint8_t* table = dib.data() + info.header_size;
    auto entry = [&](size_t i) {
      return gdi::ColorRef(table[i * 4 + 2] | table[i * 4 + 1] << 8 | uint32_t(table[i * 4]) << 16);
    };
    gdi::ColorRef unique = 0x00FE01FD;
    for (bool clash = true; clash;) {
      clash = false;
      for (size_t i = 0; i < info.palette.size(); ++i)
        if (i != size_t(transparent) && entry(i) == unique) {
          clash = true;
          ++unique;
        }
    }
    table[size_t(transparent) * 4] = uint8_t(unique >> 16);
    table[size_t(transparent) * 4 + 1] = uint8_t(unique >> 8);
    table[size_t(transparent) * 4 + 2] = uint8_t(unique);
  }
  image_settings& im = ImageSettings;
  int unit_cell = 0;
  int32_t w = -32000, h = -32000;
  if (!im.height_text.empty())
    h = NearestInt(job.MeasureString(im.height_text, 2, 0, unit_cell, nat_h) * dy / ir);
  if (!im.width_text.empty())
    w = NearestInt(job.MeasureString(im.width_text, 2, 0, unit_cell, nat_w) * dx / ir);
  if (w != -32000 && h == -32000) h = NearestInt(w * nat_h / nat_w * dy / dx);
  else if (h != -32000 && w == -32000) w = NearestInt(h * nat_w / nat_h * dx / dy);
  else if (w == -32000) {
    w = NearestInt(nat_w * dx / ir);
    h = NearestInt(nat_h * dy / ir);
  }
  int32_t x, y;
  if (im.x >= -31999) x = im.x + im.border;
  else if (job.TextAlign == 1) x = job.MarginRight - w - im.hspace - im.border;
  else if (job.TextAlign == 2) x = job.MarginLeft + (job.MarginRight - job.MarginLeft - w) / 2;
  else x = job.CurrentX + im.hspace + im.border;
  const int32_t a = ascent();
  if (im.y >= -31999) y = im.y;
  else if (im.align == 0) y = NearestInt(job.CurrentY) + im.border;
  else if (im.align == 1) y = NearestInt(job.CurrentY) + a - h / 2;
  else y = NearestInt(job.CurrentY) + a - h - im.border + 1;
  int32_t sx = 0, sw = loaded ? info.width : 0, sh = loaded ? std::abs(info.height) : 0, sy = 0;
  if (!p.emf.empty()) sw = sh = 1;  // a page is played whole, also where it leaves the paper
  else if (loaded && x < 0 && w > 0) {
    const int32_t cut = NearestInt(nat_w / w * -x);
    sx = cut;
    sw -= cut;
    w += x;
    x = 0;
  }
  if (loaded && p.emf.empty() && y < 0 && h > 0) {
    const int32_t cut = NearestInt(nat_h / h * -y);
    sh -= cut;  // rows cut off the top of the picture
    h += y;
    y = 0;
  }
  if (im.border > 0) {
    const int32_t b = im.border, by = NearestInt(b * dy / dx);
    const gdi::HPen pen = gdi::create_pen(gdi::pen_style::insideframe, b, gdi::black);
    const gdi::Handle old_pen = job.SelectObject(job.DC, pen);
    const gdi::Handle old_brush = job.SelectObject(job.DC, gdi::get_stock_object(gdi::StockObject::null_brush));
    job.Rectangle(job.DC, x - b, y - by, x + b + w + 1, y + h + by + 1);
    job.SelectObject(job.DC, old_pen);
    job.SelectObject(job.DC, old_brush);
    gdi::delete_object(pen);
  }
  p.loaded = loaded;
  p.x = x, p.y = y, p.w = w, p.h = h;
  p.sx = sx, p.sy = sy, p.sw = sw, p.sh = sh;
  return p;
}

bool ztml::draw_image() {
  if (!job.ReadyToDraw()) return false;
  const placed_image p = place_image();
  const std::string& name = p.name;
  const image_settings& im = ImageSettings;
  bool drawn = false;
  if (p.loaded && p.w > 0 && p.h > 0 && p.sw > 0 && p.sh > 0) {
    const gdi::Rect where{p.x, p.y, p.x + p.w, p.y + p.h};
    if (!p.emf.empty()) {
      drawn = job.PlayMetafile(job.DC, p.emf, where);
      if (job.TextFont) job.SelectObject(job.DC, job.TextFont);
    } else if (p.transparent >= 0 && p.sx == 0 && p.sy == 0) {
      // The transparent pixels leave the page beneath as it is.  The bitmap
      // keeps the picture's own palette (a device bitmap may have none).
      auto picture = gdi::bitmap_from_packed_dib(p.dib);
      const gdi::HBitmap bitmap = picture ? gdi::register_object(picture) : gdi::HBitmap{};
      if (bitmap) {
        drawn = job.DrawBitmapColorMask(job.DC, bitmap, gdi::ColorRef(p.transparent), where);
        gdi::delete_object(bitmap);
      }
    }
    if (!drawn && p.emf.empty())
      drawn = job.StretchDIBits(job.DC, p.x, p.y, p.w, p.h, p.sx, p.sy, p.sw, p.sh, p.dib, 0x00CC0020) > 0;
  }
  if (!drawn) JobDebugLog(job, "Image not found " + name);
  job.CurrentX += p.w + im.border + im.hspace;
  job.UpdateColumn(true);
  return true;
}

}  // namespace tessara::markup

// The recording of the PDF page: the writer keeps no picture of the page, so
// for jobs whose drawings combine with what the page already holds, the page
// context's drawing is repeated on a recording context of the same device
// geometry, which can be read back.
#include <algorithm>

#include "engine/output/pdf_emf.h"
#include "engine/output/pdf_job.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/emf_record_dc.h"
#include "platform/gdi/objects.h"
#include "platform/gdi/raster.h"

namespace tessara::output {

namespace {

// A one-bit packed DIB of `mask` (0 bits: where the picture shows) with the
// colours `zero` and `one`.
std::vector<std::uint8_t> two_colour_dib(const gdi::Bitmap& mask, gdi::ColorRef zero, gdi::ColorRef one) {
  gdi::Bitmap copy;
  copy.width = mask.width;
  copy.height = mask.height;
  copy.bpp = 1;
  copy.stride = mask.stride;
  copy.bits = mask.bits;
  copy.palette = {zero, one};
  return gdi::packed_dib_from_bitmap(copy);
}

// Lays `picture` (a packed DIB the size of `mask`, black where the mask is
// 1) into `where` where the mask's bits are 0, leaving the page elsewhere:
// the page is blackened there, then the picture ORed in.
void paint_through_mask(gdi::Dc& d, const gdi::Rect& where, const gdi::Bitmap& mask,
                        const std::vector<std::uint8_t>& picture) {
  auto draw = [&](const std::vector<std::uint8_t>& dib, std::uint32_t rop) {
    d.stretch_dib_bits(where.left, where.top, where.width(), where.height(), 0, 0, mask.width, mask.height, dib, rop);
  };
  draw(two_colour_dib(mask, gdi::black, gdi::white), gdi::rop::srcand);
  draw(picture, gdi::rop::srcpaint);
}

}  // namespace

int RecordedBkMode(int mode) {
  // The writer paints a background only in opaque mode.
  return mode == gdi::bk_mode::opaque ? mode : gdi::bk_mode::transparent;
}

gdi::Hdc pdf_job_class::DrawnPageDC(gdi::Hdc dc) {
  if (!is_pseudo_dc(dc)) return dc;
  return shadow_of(dc) ? shadow_ : gdi::Hdc{};
}

gdi::Dc* pdf_job_class::shadow_of(gdi::Hdc dc) {
  if (dc != kPageDC || !WantsDrawnPage || !page_open_ || shadow_paused_ || shadow_lost_) return nullptr;
  if (!shadow_) {
    // Nothing still to come can read this page: it is not recorded.
    if (!DrawingsMayReadPage()) return nullptr;
    start_shadow();
  }
  return gdi::dc_from(shadow_);
}

void pdf_job_class::start_shadow() {
  gdi::DeviceInfo dev;
  dev.dpi_x = dev.dpi_y = GetDeviceCaps(kPageDC, gdi::caps::logpixelsx);
  dev.width = GetDeviceCaps(kPageDC, gdi::caps::horzres);
  dev.height = GetDeviceCaps(kPageDC, gdi::caps::vertres);
  dev.physical_width = GetDeviceCaps(kPageDC, gdi::caps::physicalwidth);
  dev.physical_height = GetDeviceCaps(kPageDC, gdi::caps::physicalheight);
  dev.bits_per_pixel = 24;
  // The frame is the whole page, so that the recording plays back one to one.
  const gdi::Rect frame{0, 0, job::NearestInt(dev.physical_width * 2540.0 / dev.dpi_x),
                        job::NearestInt(dev.physical_height * 2540.0 / dev.dpi_y)};
  shadow_ = gdi::create_enh_metafile(dev, &frame);
  gdi::Dc* d = gdi::dc_from(shadow_);
  if (!d) {
    shadow_lost_ = true;
    return;
  }
  // The page context's state carries over from page to page: the recording
  // starts from it.
  const pdf_dc_state& s = dc_[0];
  for (gdi::Handle h : {s.font, s.pen, s.brush})
    if (h) d->select_object(h);
  d->set_text_color(s.text_color);
  d->set_bk_color(s.bk_color);
  d->set_bk_mode(RecordedBkMode(s.bk_mode));
  if (s.fill_mode) d->set_poly_fill_mode(s.fill_mode);
  if (s.stretch_mode) d->set_stretch_blt_mode(s.stretch_mode);
  d->set_text_align(s.text_align);
  d->set_text_justification(s.break_extra, s.break_count);
  if (s.miter_limit > 0) d->set_miter_limit(static_cast<float>(s.miter_limit));
  d->move_to(s.position.x, s.position.y);
  if (s.clip) {
    auto region = std::make_shared<gdi::Region>();
    region->bands = ClipBands(*s.clip);
    if (const gdi::Handle h = gdi::register_object(region)) {
      d->select_clip_rgn(h);
      gdi::delete_object(h);
    }
  }
}

void pdf_job_class::end_shadow() {
  if (shadow_) gdi::delete_dc(shadow_);
  shadow_ = {};
  if (shadow_source_) gdi::delete_dc(shadow_source_);
  shadow_source_ = {};
}

void pdf_job_class::tee_from(gdi::Hdc dc, gdi::Hdc src, const std::function<void(gdi::Dc&, gdi::Dc&)>& blit) {
  gdi::Dc* d = shadow_of(dc);
  if (!d) return;
  if (!is_pseudo_dc(src)) {
    if (gdi::Dc* s = gdi::dc_from(src)) blit(*d, *s);
    return;
  }
  if (!shadow_source_) shadow_source_ = gdi::create_compatible_dc(gdi::Hdc{});
  gdi::Dc* s = gdi::dc_from(shadow_source_);
  const gdi::HBitmap bitmap = State(src)->bitmap;
  if (!s || !bitmap) return;
  const gdi::Handle previous = s->select_object(bitmap);
  if (!previous) return;  // not a bitmap
  blit(*d, *s);
  s->select_object(previous);  // the job's bitmap is not kept alive here
}

void pdf_job_class::tee_mono(gdi::Hdc dc, gdi::HBitmap bitmap, const gdi::Rect& where) {
  gdi::Dc* d = shadow_of(dc);
  auto bm = gdi::object_as<gdi::Bitmap>(bitmap);
  if (!d || !bm || !bm->is_mono()) return;
  // As the PDF's stencil: the 0 bits in the text colour, whatever the
  // background mode.
  paint_through_mask(*d, where, *bm, two_colour_dib(*bm, d->get_text_color(), gdi::black));
}

void pdf_job_class::tee_transparent(gdi::Hdc dc, gdi::HBitmap bitmap, std::int32_t index, gdi::ColorRef color,
                                    const gdi::Rect& where) {
  gdi::Dc* d = shadow_of(dc);
  auto bm = gdi::object_as<gdi::Bitmap>(bitmap);
  if (!d || !bm) return;
  auto mask = gdi::make_bitmap(bm->width, bm->height, 1);
  auto picture = gdi::convert_bitmap(*bm, 24);
  if (!mask || !picture) return;
  const bool by_index = index >= 0 && bm->bpp <= 8;
  for (std::int32_t y = 0; y < bm->height; ++y)
    for (std::int32_t x = 0; x < bm->width; ++x) {
      const std::uint32_t px = gdi::get_pixel_value(*bm, x, y);
      const bool hidden = by_index ? px == static_cast<std::uint32_t>(index)
                                   : (gdi::color_of_pixel(*bm, px) & 0xFFFFFF) == (color & 0xFFFFFF);
      if (!hidden) continue;
      gdi::put_pixel_value(*mask, x, y, 1);
      gdi::put_pixel_value(*picture, x, y, 0);
    }
  paint_through_mask(*d, where, *mask, gdi::packed_dib_from_bitmap(*picture));
}

}  // namespace tessara::output

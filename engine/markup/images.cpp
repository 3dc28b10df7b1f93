// IMG: pictures placed in the text, loaded through the image decoders (BMP
// of our own, PNG by libpng, JPEG by libjpeg) as packed DIBs, and names of
// files that tags take from job data.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <jpeglib.h>
#include <png.h>

#include "engine/input/inet_file.h"
#include "engine/markup/ztml.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/objects.h"

namespace tessara::markup {

using job::JobDebugLog;
using job::JobLog;
using job::NearestInt;

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxImageBytes = size_t(256) << 20;
constexpr uint32_t kMaxPixels = 100'000'000;

// A file or a URL.
std::optional<std::vector<uint8_t>> read_file(const std::string& name) {
  std::vector<uint8_t> data;
  std::string why;
  if (!input::ReadWholeSource(name, data, kMaxImageBytes, why)) return std::nullopt;
  return data;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A 24-bit bottom-up packed DIB from top-down BGR rows of `stride` bytes.
std::vector<uint8_t> packed_bgr(uint32_t width, uint32_t height, const uint8_t* rows, size_t stride) {
  const size_t row_bytes = (size_t(width) * 3 + 3) & ~size_t(3);
  std::vector<uint8_t> dib(40 + row_bytes * height, 0);
  put32(&dib[0], 40);
  put32(&dib[4], width);
  put32(&dib[8], height);
  dib[12] = 1;
  dib[14] = 24;
  put32(&dib[20], uint32_t(row_bytes * height));
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(&dib[40 + row_bytes * (height - 1 - y)], rows + stride * y, size_t(width) * 3);
  return dib;
}

std::vector<uint8_t> decode_png(const std::vector<uint8_t>& data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return {};
  if (uint64_t(image.width) * image.height > kMaxPixels) {
    png_image_free(&image);
    return {};
  }
  image.format = PNG_FORMAT_BGR;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // Transparent parts show on white paper.
  png_color white{255, 255, 255};
  if (!png_image_finish_read(&image, &white, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  return packed_bgr(image.width, image.height, pixels.data(), PNG_IMAGE_ROW_STRIDE(image));
}

struct jpeg_failure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

std::vector<uint8_t> decode_jpeg(const std::vector<uint8_t>& data) {
  jpeg_decompress_struct info{};
  jpeg_failure failure{};
  info.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<jpeg_failure*>(c->err)->jump, 1); };
  failure.mgr.output_message = [](j_common_ptr) {};
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&info);
    return {};
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  width = info.output_width;
  height = info.output_height;
  if (uint64_t(width) * height > kMaxPixels || info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    return {};
  }
  pixels.resize(size_t(width) * 3 * height);
  while (info.output_scanline < height) {
    JSAMPROW row = &pixels[size_t(info.output_scanline) * width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  for (size_t i = 0; i + 2 < pixels.size(); i += 3) std::swap(pixels[i], pixels[i + 2]);
  return packed_bgr(width, height, pixels.data(), size_t(width) * 3);
}

}  // namespace

std::vector<uint8_t> LoadImageDib(const std::string& name) {
  const auto data = read_file(name);
  if (!data || data->size() < 8) return {};
  if ((*data)[0] == 'B' && (*data)[1] == 'M') {
    const auto bitmap = gdi::bitmap_from_bmp_file(*data);
    return bitmap ? gdi::packed_dib_from_bitmap(*bitmap) : std::vector<uint8_t>();
  }
  if (std::memcmp(data->data(), "\x89PNG", 4) == 0) return decode_png(*data);
  if ((*data)[0] == 0xFF && (*data)[1] == 0xD8) return decode_jpeg(*data);
  return {};
}

std::string ztml::ResolveJobPath(std::string name, bool& refused) {
  refused = false;
  std::replace(name.begin(), name.end(), '\\', '/');
  const bool outside = job.Settings.from_outside;
  if (name.find("://") != std::string::npos) {
    // A job from outside the machine starts no URL fetch or scan.
    refused = outside;
    return name;
  }
  const std::string input_folder = fs::path(shell::FileName).parent_path().string();
  std::string base = (!outside && !BaseAddress.empty()) ? BaseAddress : input_folder;
  std::replace(base.begin(), base.end(), '\\', '/');
  std::string resolved = name;
  if (name.empty() || name.front() != '/') resolved = (base.empty() ? std::string() : base + "/") + name;
  if (!BaseExtension.empty()) resolved += BaseExtension;
  if (resolved.size() > 511) resolved.resize(511);
  if (outside) {
    // Such a job reaches files only inside its own folder.
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(input_folder.empty() ? fs::path(".") : fs::path(input_folder), ec);
    const fs::path target = fs::weakly_canonical(resolved, ec);
    const auto rel = target.lexically_relative(root);
    if (ec || rel.empty() || *rel.begin() == "..") refused = true;
  }
  return resolved;
}

bool ztml::draw_image() {
  if (!job.ReadyToDraw()) return false;
  const double dx = job.PageMetrics.dpi_x ? job.PageMetrics.dpi_x : 300;
  const double dy = job.PageMetrics.dpi_y ? job.PageMetrics.dpi_y : 300;
  const double ir = job.ImageResolution;
  bool refused = false;
  const std::string name = ResolveJobPath(ImageFileName, refused);
  std::vector<uint8_t> dib;
  if (refused)
    JobLog("Image refused for a job from outside the machine: " + name);
  else if (!name.empty())
    dib = LoadImageDib(name);
  gdi::DibInfo info;
  const bool loaded = !dib.empty() && gdi::parse_dib_header(dib, info) && info.width > 0 && info.height != 0;
  double nat_w = loaded ? info.width : ir / 2, nat_h = loaded ? std::abs(double(info.height)) : ir / 2;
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
  if (loaded && x < 0 && w > 0) {
    const int32_t cut = NearestInt(nat_w / w * -x);
    sx = cut;
    sw -= cut;
    w += x;
    x = 0;
  }
  if (loaded && y < 0 && h > 0) {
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
  bool drawn = false;
  if (loaded && w > 0 && h > 0 && sw > 0 && sh > 0)
    drawn = job.StretchDIBits(job.DC, x, y, w, h, sx, sy, sw, sh, dib, 0x00CC0020) > 0;
  if (!drawn) {
    JobDebugLog(job, "Image not found " + name);
    // GIF and TIFF pictures are not decoded yet: say so, not only in debug.
    const std::string ext = shell::to_upper(fs::path(name).extension().string());
    if (ext == ".GIF" || ext == ".TIF" || ext == ".TIFF")
      JobLog("Image format not available in this build: " + name);
  }
  job.CurrentX += w + im.border + im.hspace;
  job.UpdateColumn(true);
  return true;
}

}  // namespace tessara::markup

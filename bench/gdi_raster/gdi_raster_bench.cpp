// How fast pages are drawn at printer resolution.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/gdi/dc.h"
#include "platform/gdi/font_object.h"

namespace tessara::gdi {
namespace {

// Owns a raster DC for a whole page at the given dpi, with a font of the given face and size
// selected into it and text drawn with a transparent background.
struct Page {
  Hdc h;
  Handle font;
  Page(PixelFormat fmt, int dpi, int points, const char* face) {
    h = create_raster_dc(device_for_page(8500, 11000, dpi, dpi, fmt), fmt);
    LogFont lf;
    // The +36 rounds to the nearest device unit: 10 points at 600 dpi gives (6000 + 36) / 72 = 83.
    lf.height = -(points * dpi + 36) / 72;
    lf.face_name = face;
    font = create_font_indirect(lf);
    dc().select_object(font);
    dc().set_bk_mode(bk_mode::transparent);
  }
  ~Page() {
    // The stock font is selected back in before the DC and the font are deleted, so the font is no
    // longer selected into any DC when delete_object runs.
    dc().select_object(get_stock_object(StockObject::system_font));
    delete_dc(h);
    delete_object(font);
  }
  // Looks up the Dc from the handle on each call.
  Dc& dc() { return *dc_from(h); }
};

// Fills the page with lines of text; returns the number of characters drawn.
std::int64_t fill_with_text(Page& p, const std::u16string& line, std::int32_t line_height) {
  // The height comes from the device, so the same loop fills a page at any dpi.
  const std::int32_t height = p.dc().get_device_caps(caps::vertres);
  std::int64_t chars = 0;
  // Only lines that fit wholly on the page are drawn: with a 6600-unit page and 100-unit lines,
  // that makes 66 lines.
  for (std::int32_t y = 0; y + line_height <= height; y += line_height) {
    p.dc().text_out_w(0, y, line);
    chars += std::int64_t(line.size());
  }
  return chars;
}

std::u16string sample_line(std::size_t n) {
  static const std::u16string words =
      u"The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs. 0123456789 ";
  std::u16string s;
  while (s.size() < n) s += words;
  s.resize(n);
  return s;
}

void text_page(benchmark::State& state, PixelFormat fmt, const char* face) {
  Page p(fmt, 600, 10, face);
  // 10 point at 600 dpi: lines of 12 points, as many characters as fit.
  const std::int32_t line_height = 12 * 600 / 72;
  const std::u16string line = sample_line(fmt == PixelFormat::mono1 ? 95 : 95);
  std::int64_t chars = 0;
  // The character count adds up over all iterations, so chars/s is the total divided by the
  // elapsed time.
  for (auto _ : state) chars += fill_with_text(p, line, line_height);
  state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["chars/s"] = benchmark::Counter(double(chars), benchmark::Counter::kIsRate);
}

void BM_TextPage600Mono(benchmark::State& s) { text_page(s, PixelFormat::mono1, "Liberation Serif"); }
void BM_TextPage600MonoFixed(benchmark::State& s) { text_page(s, PixelFormat::mono1, "Liberation Mono"); }
void BM_TextPage600Colour(benchmark::State& s) { text_page(s, PixelFormat::rgb24, "Liberation Serif"); }
BENCHMARK(BM_TextPage600Mono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextPage600MonoFixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextPage600Colour)->Unit(benchmark::kMillisecond);

// Whole-page pattern fill and a page-sized blit with a ternary operation.
void BM_PatternFillPage600Mono(benchmark::State& state) {
  Page p(PixelFormat::mono1, 600, 10, "Liberation Serif");
  const Handle brush = create_hatch_brush(hatch_style::diagcross, black);
  p.dc().select_object(brush);
  // patinvert XORs the hatch into the page, so each iteration toggles the same 5100 × 6600 area
  // rather than drawing onto a fixed result.
  for (auto _ : state) p.dc().pat_blt(0, 0, 5100, 6600, rop::patinvert);
  // The stock brush is selected back in before the hatch brush is deleted, so the brush is no
  // longer selected when it is freed.
  p.dc().select_object(get_stock_object(StockObject::white_brush));
  delete_object(brush);
  state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PatternFillPage600Mono)->Unit(benchmark::kMillisecond);

void BM_BlitPage600Mono(benchmark::State& state) {
  Page src(PixelFormat::mono1, 600, 10, "Liberation Serif");
  // Separate source and destination pages, each with a DC and font of its own.
  Page dst(PixelFormat::mono1, 600, 10, "Liberation Serif");
  for (auto _ : state) dst.dc().bit_blt(0, 0, 5100, 6600, &src.dc(), 0, 0, rop::from_index(0xB8));
  state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlitPage600Mono)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessara::gdi

// What a page of characters that each read the page beneath costs: the
// mirror of the recording plays only what is new at each read, where
// playing the whole recording again at each read grows with the square of
// the characters.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/gdi/dc.h"
#include "platform/gdi/drawn_area.h"
#include "platform/gdi/emf_record_dc.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/metafile_dc_sink.h"

namespace tessara::gdi {
namespace {

constexpr int kDpi = 600;

// Draws `count` characters in lines across a Letter page and reads the
// area under each before it is drawn, by `read`.
template <class Read>
void characters(int count, Hdc rec, Read&& read) {
  Dc& dc = *dc_from(rec);
  LogFont lf;
  lf.height = -(10 * kDpi) / 72;
  lf.face_name = "DejaVu Sans";
  const Handle font = create_font_indirect(lf);
  dc.select_object(font);
  dc.set_bk_mode(bk_mode::transparent);
  std::vector<std::uint32_t> px;
  const int per_line = 80, step = 60, line = 100;
  for (int i = 0; i < count; ++i) {
    const int x = 300 + (i % per_line) * step, y = 300 + (i / per_line) * line;
    read(Rect{x, y, x + step, y + line}, px);
    const char16_t c = char16_t(u'A' + i % 26);
    dc.text_out_w(x, y, std::u16string_view(&c, 1));
  }
  dc.select_object(get_stock_object(StockObject::system_font));
  delete_object(font);
}

DeviceInfo letter() { return device_for_page(8500, 11000, kDpi, kDpi, PixelFormat::rgb24); }

void BM_MirrorReads(benchmark::State& state) {
  for (auto _ : state) {
    const Hdc rec = create_enh_metafile(letter(), nullptr);
    characters(int(state.range(0)), rec, [&](const Rect& r, std::vector<std::uint32_t>& px) {
      benchmark::DoNotOptimize(read_drawn_area(rec, r, px));
    });
    close_enh_metafile(rec);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MirrorReads)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

// The other way: each read plays the recording so far onto a fresh
// 300-dpi raster.  Its n reads play prefixes growing to the whole, about
// n / 2 playbacks of the whole page, timed here as that.
void BM_ReplayEveryRead(benchmark::State& state) {
  const Hdc rec = create_enh_metafile(letter(), nullptr);
  characters(int(state.range(0)), rec, [](const Rect&, std::vector<std::uint32_t>&) {});
  const auto emf = close_enh_metafile(rec);
  const DeviceInfo half = device_for_page(8500, 11000, 300, 300, PixelFormat::rgb24);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0) / 2; ++i) {
      const Hdc page = create_raster_dc(half, PixelFormat::rgb24);
      benchmark::DoNotOptimize(play_enh_metafile(page, emf, {0, 0, half.width, half.height}).ok);
      delete_dc(page);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReplayEveryRead)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessara::gdi

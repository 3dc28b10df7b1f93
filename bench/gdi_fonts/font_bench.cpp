// Text-extent calls per second, the measuring the text path makes for every
// run, against shaping the same run with HarfBuzz as a peer.
#include <benchmark/benchmark.h>

#include <hb.h>
#include <hb-ot.h>

#include "platform/gdi/font.h"
#include "platform/gdi/placement.h"
#include "platform/gdi/charset.h"
#include "platform/gdi/font_registry.h"

namespace {

using namespace tessara::gdi;

const std::u16string line = u"The quick brown fox jumps over the lazy dog; 0123456789.";

// The font is made once, on the first call, and shared by every benchmark that calls this, so the
// cost of creating it stays out of their timings.
FontPtr font_600() {
  static FontPtr f = [] {
    LogFont lf;
    lf.face_name = "Arial";
    // 12 points at 600 dpi is 12 × 600 / 72 = 100 device units.
    lf.height = -100;  // 12 points at 600 dpi
    return Font::create(lf, 600, 600);
  }();
  return f;
}

void text_extent(benchmark::State& st) {
  auto f = font_600();
  for (auto _ : st) benchmark::DoNotOptimize(f->text_extent(line));
  st.SetItemsProcessed(st.iterations());
  // kIsRate divides by the elapsed time, so this counts iterations times the length of the run
  // each second.
  st.counters["chars/s"] = benchmark::Counter(double(st.iterations()) * double(line.size()),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(text_extent);

void text_extent_justified(benchmark::State& st) {
  auto f = font_600();
  const Justification j{37, 9, 1};
  // The same run as text_extent, measured with a Justification passed in.
  for (auto _ : st) benchmark::DoNotOptimize(f->text_extent(line, j));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(text_extent_justified);

void text_extent_ex(benchmark::State& st) {
  auto f = font_600();
  for (auto _ : st) benchmark::DoNotOptimize(f->text_extent_ex(line, 2000));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(text_extent_ex);

void text_extent_single_byte(benchmark::State& st) {
  auto f = font_600();
  // The run is encoded to bytes once, before the loop; each iteration decodes it again, so the
  // time includes that conversion as well as the measuring.
  const std::string bytes = encode_bytes(line, 1252);
  for (auto _ : st) benchmark::DoNotOptimize(f->text_extent(decode_bytes(bytes, 1252)));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(text_extent_single_byte);

void placement_rtl(benchmark::State& st) {
  LogFont lf;
  lf.face_name = "DejaVu Sans";
  lf.height = -100;
  // This benchmark creates its own font rather than using the shared one, because it needs a
  // different face.
  auto f = Font::create(lf, 600, 600);
  // A run of mixed direction: Hebrew words followed by digits and Latin letters.
  const std::u16string hebrew = u"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD 123 abc";
  for (auto _ : st) benchmark::DoNotOptimize(character_placement(*f, hebrew, -1, 0x532, true));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(placement_rtl);

void create_font_cached_face(benchmark::State& st) {
  LogFont lf;
  lf.face_name = "Arial";
  int h = 10;
  for (auto _ : st) {
    // h starts at 10, so the heights go -20, -21, … up to -209, then back to -10. Each iteration
    // therefore asks for a different size of the same face than the iteration before.
    lf.height = -(10 + (h++ % 200));
    benchmark::DoNotOptimize(Font::create(lf, 600, 600));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(create_font_cached_face);

// Peer: HarfBuzz shaping the same run with the same face, the cheapest
// complete measurement a shaping library offers.
void peer_harfbuzz_shape(benchmark::State& st) {
  auto f = font_600();
  // The blob, face, font and buffer are made once, outside the timed loop, so only the shaping
  // itself is timed.
  hb_blob_t* blob = hb_blob_create_from_file(f->file_path().c_str());
  hb_face_t* face = hb_face_create(blob, unsigned(f->face_index()));
  hb_font_t* font = hb_font_create(face);
  // A scale of 100 × 64 matches the 100-unit height of the shared font, so the advances come back
  // in 64ths of a unit.
  hb_font_set_scale(font, 100 * 64, 100 * 64);
  hb_buffer_t* buf = hb_buffer_create();
  for (auto _ : st) {
    // The buffer is emptied and reused in each iteration rather than created again.
    hb_buffer_clear_contents(buf);
    // An offset of 0 and a length of -1 take the whole of the text.
    hb_buffer_add_utf16(buf, reinterpret_cast<const uint16_t*>(line.data()), int(line.size()), 0, -1);
    // HarfBuzz needs the direction and script set before hb_shape; here they are guessed from the
    // text.
    hb_buffer_guess_segment_properties(buf);
    hb_shape(font, buf, nullptr, 0);
    unsigned n = 0;
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
    std::int64_t w = 0;
    // Summing the advances gives the width of the run, the same figure text_extent yields, so the
    // two benchmarks do comparable work.
    for (unsigned i = 0; i < n; ++i) w += pos[i].x_advance;
    benchmark::DoNotOptimize(w);
  }
  st.SetItemsProcessed(st.iterations());
  // Everything is freed only after the loop, in the reverse of the order it was created.
  hb_buffer_destroy(buf);
  hb_font_destroy(font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
}
BENCHMARK(peer_harfbuzz_shape);

}  // namespace

namespace {

void enumerate_by_charset(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(tessara::gdi::enumerate_font_families(tessara::gdi::charset::chinesebig5));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(enumerate_by_charset);

void fallback_for_char(benchmark::State& st) {
  // The lookup is for one fixed code point, so every iteration asks the same question.
  for (auto _ : st)
    benchmark::DoNotOptimize(tessara::gdi::find_family_for_char(U'\u4E2D', tessara::gdi::PitchOrder::proportional_first));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(fallback_for_char);

}  // namespace

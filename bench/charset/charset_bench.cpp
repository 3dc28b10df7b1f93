// MB/s of the conversions every input byte of a text job goes through.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "engine/input/charset.h"
#include "engine/input/text_filter.h"

namespace {

using namespace tessara::input;

constexpr std::size_t input_size = 4 << 20;

// A report page in CP437: text, digits and box drawing.
std::string cp437_report() {
  std::string line = "\xB3 0042 \xB3 Widget, blue      \xB3   12.50 \xB3 \x82t\x82 \xB3\r\n";
  std::string s;
  while (s.size() < input_size) s += line;
  s.resize(input_size);
  return s;
}

// Mixed UTF-8: mostly ASCII with Latin, Greek, Cyrillic, CJK and emoji.
std::string utf8_text(int ascii_percent) {
  const char* pieces[] = {"\xC3\xA9", "\xCE\xB1", "\xD0\x96", "\xE4\xB8\x80", "\xE2\x94\x80", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(1);
  std::string s;
  while (s.size() < input_size) {
    if (static_cast<int>(rng() % 100) < ascii_percent)
      s.push_back(static_cast<char>('a' + rng() % 26));
    else
      s += pieces[rng() % 6];
  }
  return s;
}

void BM_Cp437ToUtf8(benchmark::State& state) {
  const std::string in = cp437_report();
  for (auto _ : state) benchmark::DoNotOptimize(CodePageToUtf8(in, 437));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Cp437ToUtf8)->Unit(benchmark::kMillisecond);

void BM_Cp437ToUtf8_PerCharDecoder(benchmark::State& state) {
  // The one-character decoder the stream interpreters use, for comparison.
  const std::string in = cp437_report();
  for (auto _ : state) {
    std::string out;
    out.reserve(in.size() * 2);
    char32_t c = 0;
    for (char b : in) {
      DecodeCharInSet(std::string_view(&b, 1), 437, c, true);
      append_utf8(out, c);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Cp437ToUtf8_PerCharDecoder)->Unit(benchmark::kMillisecond);

void BM_Utf8ToUtf16(benchmark::State& state) {
  const std::string in = utf8_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Utf8ToWide(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Utf8ToUtf16)->Arg(100)->Arg(90)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Marc8Filter(benchmark::State& state) {
  // Catalogue records through the input filter in 16 KB blocks: ASCII,
  // ANSEL letters, diacritics before their base, a Cyrillic field.
  std::string record = "245 10 $aCaf\xE2" "e m\xE8" "usli / $c\xA1\xE2" "od\xB6 \x1B(NABCDEF\x1Bs.\n";
  std::string in;
  while (in.size() < input_size) in += record;
  for (auto _ : state) {
    std::string target, out;
    out.reserve(in.size() * 2);
    tessara::input::filter_pipeline pipeline("translate_charset USMARC", target);
    for (std::size_t i = 0; i < in.size(); i += 16384) {
      pipeline.Write(std::string_view(in).substr(i, 16384));
      out += target;
      target.clear();
    }
    pipeline.Flush();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Marc8Filter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Fuzzes the PCL5 scan (escapes, data blocks, PJL and HP-GL/2 sections,
// the latter also drawn into a PDF job that records its pages),
// the converter's markup and the symbol-set mapping of text runs.  The
// markup must hold no tag but the converter's own: whatever the stream
// says, it never opens a tag of its choosing.
// Macros are recorded and run (executed, called, played at page ends), and
// the stream is rewritten as an overlay file into printer macros.
// The input is fed in pieces whose sizes come from its first byte, so that
// splits across feeds are exercised too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <string>
#include <string_view>

#include <array>

#include <unistd.h>

#include "engine/languages/hpgl/hpgl.h"
#include "engine/languages/pcl/pcl_converter.h"
#include "engine/job/drawing.h"
#include "engine/job/pcl_macro_overlay.h"
#include "engine/output/pdf_job.h"
#include "engine/shell/settings.h"
#include "engine/languages/pcl/pcl_parser.h"
#include "engine/languages/pcl/pcl_text.h"
#include "engine/input/pjl.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara;
using namespace tessara::pcl;

namespace {

class checking_sink : public pcl_markup_sink {
 public:
  bool write(std::string_view ztml) override {
    out.append(ztml);
    return out.size() < (8u << 20);
  }
  std::string out;
};

// Plays every drawing at once, at a fixed place of the job's page.
class playing_sink final : public checking_sink {
 public:
  explicit playing_sink(job::zt_job& job) : job_(job) {}
  std::string queue_drawing(job::draw_action action, bool) override {
    job::draw_place at;
    at.x = 300, at.y = 600;
    if (job_.EnsureOpen() && job_.DC) (void)action(job_, at);
    return {};
  }

 private:
  job::zt_job& job_;
};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

std::string_view name_of(std::string_view tag) { return tag.substr(0, tag.find_first_of(" >")); }

bool own_tag(std::string_view tag) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "ZTML", "PAGESIZE", "META", "BODY", "FONT", "/FONT", "LEGACY", "/LEGACY", "GOTO", "BARCODE", "FORMFEED",
      "pagesize", "goto", "barcode"};
  if (tag.find('<') != std::string_view::npos) return false;
  for (std::string_view n : kNames)
    if (same_name(name_of(tag), n)) return true;
  return false;
}

// Outside LEGACY every "<" opens a tag; inside, only "\x1a<" does.
void check_markup(std::string_view m) {
  bool legacy = false;
  std::size_t i = 0;
  while (i < m.size()) {
    const bool opens = legacy ? (m[i] == 0x1a && i + 1 < m.size() && m[i + 1] == '<') : m[i] == '<';
    if (!opens) {
      if (legacy && m[i] == 0x1a) __builtin_trap();  // a trigger byte from the stream
      ++i;
      continue;
    }
    const std::size_t from = i + (legacy ? 2 : 1);
    const std::size_t gt = m.find('>', from);
    if (gt == std::string_view::npos) __builtin_trap();
    const std::string_view tag = m.substr(from, gt - from);
    if (!own_tag(tag)) __builtin_trap();
    if (same_name(name_of(tag), "LEGACY")) legacy = true;
    if (same_name(name_of(tag), "/LEGACY")) legacy = false;
    i = gt + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  pcl_parser p(MakeDefaultPclState({}));
  std::size_t total = 0;
  p.data_callback = [&](std::string_view b) { total += b.size(); };
  for (std::size_t i = 0; i < in.size(); i += piece)
    if (!p.Feed(in.substr(i, piece), (data[0] & 0x80) != 0 && i % 3 == 0)) break;

  checking_sink sink;
  pcl_converter_hooks hooks;
  // Every finished raster image is read whole: its rows must hold its size.
  hooks.draw_raster = [](raster_placement& image) {
    const raster_bitmap& bm = image.bitmap;
    const std::size_t row_bits = static_cast<std::size_t>(bm.width) * static_cast<std::size_t>(bm.bits);
    if (bm.width < 1 || bm.height < 1 || row_bits > bm.stride * 8 ||
        bm.rows.size() != bm.stride * static_cast<std::size_t>(bm.height) || !(image.width > 0) ||
        !(image.height > 0))
      __builtin_trap();
    static volatile unsigned sum = 0;
    for (std::uint8_t b : bm.rows) sum = sum + b;
    return true;
  };
  pcl_converter c(sink, {}, hooks);
  // Macros running one another stop at this bound, not after minutes.
  c.macro_replay_base = 256 << 10;
  for (std::size_t i = 0; i < in.size(); i += piece)
    if (!c.Convert(in.substr(i, piece))) break;
  check_markup(sink.out);

  // Again with HP-GL/2 sections drawn into a PDF job.
  shell::ProgramDefaults.general.quiet = true;
  static const std::string file = "/tmp/fuzz_pcl_" + std::to_string(getpid()) + ".pdf";
  {
    output::pdf_job_class job(file);
    // As for a real PCL job: the page is recorded, and logical operations
    // read what lies beneath them.
    job.WantsDrawnPage = true;
    if (job.OpenPrinter()) {
      playing_sink drawing(job);
      pcl_converter d(drawing, {});
      d.hpgl = hpgl::MakePclPlot(job, d);
      for (std::size_t i = 0; i < in.size(); i += piece)
        if (!d.Convert(in.substr(i, piece))) break;
      check_markup(drawing.out);
      // The same stream as an overlay file rewritten into printer macros
      // (read in blocks, so commands and data straddle them).
      static const std::string overlay = "/tmp/fuzz_pcl_overlay_" + std::to_string(getpid()) + ".pcl";
      if (std::FILE* f = std::fopen(overlay.c_str(), "wb")) {
        const bool written = std::fwrite(in.data(), 1, in.size(), f) == in.size();
        if (std::fclose(f) == 0 && written) {
          job::pcl_macro_loader loader(job);
          std::int32_t pages = 0;
          (void)loader.LoadPclMacroFile(overlay, false, pages, job::kPclOverlayMacroBase);
        }
        unlink(overlay.c_str());
      }
      (void)job.EndJob(false);
    }
  }
  unlink(file.c_str());

  bool on = true;
  std::string rest;
  pjl_settings_type settings;
  ProcessPjlLine(in, on, rest, settings);
  const std::string_view run = in.substr(0, 512);
  (void)MapPclText(run, data[0] % kSymbolSetCount, (data[0] & 1) != 0);
  (void)SafePclAttributeValue(run);
  return 0;
}

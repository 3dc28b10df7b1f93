// Metafiles written by other programs: every corpus file either plays and
// draws, or fails with a reason; none crashes.  Damaged copies of good files
// (cut short, sizes and counts broken) fail cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "engine/input/image/dib_load.h"
#include "platform/gdi/emf_format.h"
#include "platform/gdi/emf_player.h"
#include "platform/gdi/metafile_dc_sink.h"
#include "platform/gdi/wmf_convert.h"
#include "tests/platform/gdi/gdi_test_util.h"
#include "tests/support/test_support.h"

namespace tessara::gdi {
namespace {

namespace fs = std::filesystem;

// JPEG and PNG pictures in metafiles are drawn by the picture readers, as
// the engine sets them.
[[maybe_unused]] const bool decoder_set = (set_embedded_picture_decoder([](std::uint32_t compression, std::span<const std::uint8_t> file) {
                            return compression == 4 ? image::LoadJpegDib(file, 0) : image::LoadPngDib(file);
                          }),
                          true);
using testing::DcGuard;

std::vector<std::uint8_t> load(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> corpus(const char* kind) {
  std::vector<fs::path> out;
  const fs::path dir = test::shared_dir() / "corpus" / kind;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == std::string(".") + kind) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

struct Outcome {
  PlayResult result;
  long inked = 0;  // pixels that are no longer white
};

Outcome play_file(const std::vector<std::uint8_t>& data, bool wmf, bool count_ink = true) {
  const DeviceInfo dev = device_for_page(4000, 4000, 100, 100, PixelFormat::rgb24);
  DcGuard dc{count_ink ? create_raster_dc(dev, PixelFormat::rgb24) : create_null_dc(dev)};
  Outcome o;
  std::vector<std::uint8_t> emf = data;
  if (wmf) {
    WmfConversion c = wmf_to_emf(data);
    if (!c.ok) {
      o.result.error = c.error;
      return o;
    }
    emf = std::move(c.emf);
  }
  o.result = play_enh_metafile(dc.h, emf, Rect{0, 0, 400, 400});
  if (!count_ink) return o;
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 400; ++x) o.inked += dc->get_pixel(x, y) != white;
  return o;
}

// Files that play but draw nothing a GDI player can show: one has no
// drawing records at all, the other holds only EMF+ records.
const std::set<std::string> draws_nothing = {"test-030.emf", "test_libuemf_p_ref.emf"};

void sweep(const char* kind, bool wmf) {
  TESSARA_NEEDS_CORPUS();
  const auto files = corpus(kind);
  ASSERT_FALSE(files.empty()) << "no files in the corpus";
  for (const auto& f : files) {
    const Outcome o = play_file(load(f), wmf);
    const std::string name = f.filename().string();
    EXPECT_TRUE(o.result.ok) << name << ": " << o.result.error;
    if (draws_nothing.count(name)) EXPECT_EQ(o.inked, 0) << name;
    else EXPECT_GT(o.inked, 0) << name << " drew nothing";
  }
}

TEST(MetafileCorpus, EmfFilesPlay) { sweep("emf", false); }
TEST(MetafileCorpus, WmfFilesPlay) { sweep("wmf", true); }

// Every cut of a good file and a spread of corrupted fields: playback ends
// with an error or plays, never reads outside the data (run under the
// sanitizers to see it).
TEST(MetafileCorpus, DamagedCopiesFailCleanly) {
  TESSARA_NEEDS_CORPUS();
  const auto files = corpus("emf");
  ASSERT_FALSE(files.empty()) << "no files in the corpus";
  const auto good = load(files.front());
  int failed = 0;
  for (std::size_t cut = 0; cut < good.size(); cut += std::max<std::size_t>(1, good.size() / 64)) {
    std::vector<std::uint8_t> d(good.begin(), good.begin() + std::ptrdiff_t(cut));
    const Outcome o = play_file(d, false, false);
    failed += !o.result.ok;
    EXPECT_FALSE(o.result.ok) << "cut at " << cut;
  }
  EXPECT_GT(failed, 0);
  // Record sizes and counts overwritten with large and odd values.
  for (std::size_t at = 112; at + 4 < good.size(); at += 52) {
    for (std::uint32_t v : {0xFFFFFFFFu, 0x7FFFFFF0u, 3u, 0u}) {
      auto d = good;
      for (int k = 0; k < 4; ++k) d[at + std::size_t(k)] = std::uint8_t(v >> (8 * k));
      const Outcome o = play_file(d, false, false);
      if (!o.result.ok) {
        EXPECT_FALSE(o.result.error.empty());
      }
    }
  }
}

}  // namespace
}  // namespace tessara::gdi

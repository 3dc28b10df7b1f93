// Fuzzes what reads metafiles from outside: the spool-file reader, the WMF
// converter and the EMF player, and the half turn of a page (played too).  Drawing goes to a null context by default,
// which keeps each run short; TESSARA_FUZZ_RASTER=1 draws on a small raster
// page to take the rasterizer along.  JPEG and PNG pictures in records are
// drawn by the picture readers, as the engine sets them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/input/image/dib_load.h"
#include "platform/gdi/emf_player.h"
#include "platform/gdi/emf_spool.h"
#include "platform/gdi/emf_turn.h"
#include "platform/gdi/metafile_dc_sink.h"
#include "platform/gdi/wmf_convert.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara::gdi;

namespace {

void play(std::span<const std::uint8_t> emf) {
  static const DeviceInfo dev = device_for_page(640, 640, 100, 100, PixelFormat::rgb24);
  static const bool raster = std::getenv("TESSARA_FUZZ_RASTER") != nullptr;
  const Hdc dc = raster ? create_raster_dc(dev, PixelFormat::rgb24) : create_null_dc(dev);
  play_enh_metafile(dc, emf, Rect{0, 0, 64, 64});
  delete_dc(dc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  set_embedded_picture_decoder([](std::uint32_t compression, std::span<const std::uint8_t> file) {
    return compression == 4 ? tessara::image::LoadJpegDib(file, 0) : tessara::image::LoadPngDib(file);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (is_spool_file(in)) {
    const SpoolFile f = read_spool_file(in);
    for (std::size_t i = 0; i < f.pages.size() && i < 4; ++i) play(f.pages[i].emf);
  } else if (looks_like_wmf(in)) {
    const WmfConversion c = wmf_to_emf(in);
    if (c.ok) play(c.emf);
  } else {
    play(in);
    const std::vector<std::uint8_t> turned = turn_emf_half(in);
    if (!turned.empty()) play(turned);
  }
  return 0;
}

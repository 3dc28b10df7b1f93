// Fuzzes the PCL XL parser with every getter on every attribute, the image
// row decoders, the PJL recognition and the assembly of downloaded TrueType
// fonts, then draws the input as the operators of a page into a PDF job
// (states, clips, line styles, shapes, stored streams, scan lines).  The input is fed in pieces whose
// sizes come from its first byte, so that splits across feeds are
// exercised too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <unistd.h>

#include "engine/languages/pclxl/pxl_feed.h"
#include "engine/languages/pclxl/pxl_parser.h"
#include "engine/languages/pclxl/pxl_render.h"
#include "engine/input/softfont/truetype_font.h"
#include "engine/output/pdf_job.h"
#include "engine/shell/settings.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara;

namespace {

class probe final : public pclxl::pxl_obj {
 public:
  void ExecuteOperator() override {
    pxl_obj::ExecuteOperator();
    pclxl::pxl_point a, b;
    uint8_t r, g, bl;
    for (int id = 1; id <= 179; ++id) {
      if (!Given(id)) continue;
      (void)GetInteger(id);
      (void)GetReal(id);
      (void)GetPoint(id, a);
      (void)GetBox(id, a, b);
      (void)GetColor(id, r, g, bl);
      (void)GetString(id);
      (void)GetIntegerArray(id);
    }
    for (int kind = 0; kind < 4; ++kind) (void)GetEmbeddedArray(EmbeddedData().size(), kind);
    const std::string& data = EmbeddedData();
    (void)pclxl::DecodePxlRunLength(data, 1 << 16);
    std::vector<uint8_t> seed(data.empty() ? 1 : uint8_t(data[0]) + 1, 0);
    (void)pclxl::DecodePxlDeltaRows(data, 64, seed, [](const std::vector<uint8_t>&) {});
    // Stream data played in place, as ExecStream plays a stored stream.
    if (CurrentOperator() == pclxl::op::ReadStream) (void)PlayNested(std::string(data));
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  probe p;
  p.SetPlayBudget(1 << 16, 1 << 24);
  std::string_view rest = in;
  while (!rest.empty()) {
    const std::string_view part = rest.substr(0, piece);
    const std::size_t used = p.Parse(part);
    rest.remove_prefix(used);
  }
  (void)pclxl::LooksLikePclXl(in);

  softfont::soft_font_type font;
  if (!softfont::ReadFontSegments(in, (data[0] & 1) != 0, font)) font.gt.assign(in);
  for (std::size_t i = 0; i + 4 <= in.size() && i < 256; i += 4)
    font.glyphs.push_back({uint16_t(uint8_t(in[i]) | uint8_t(in[i + 1]) << 8), uint8_t(in[i + 2]),
                           std::string(in.substr(i, uint8_t(in[i + 3])))});
  std::vector<softfont::hmtx_type> metrics(data[0] % 8);
  (void)softfont::AssembleTrueTypeFont(font, "ZT00", (data[0] & 2) ? &metrics : nullptr);

  // Drawn: a session and a page begun, then the input as operators.
  shell::ProgramDefaults.general.quiet = true;
  static const std::string file = "/tmp/fuzz_pxl_" + std::to_string(getpid()) + ".pdf";
  {
    output::pdf_job_class job(file);
    if (job.OpenPrinter()) {
      static constexpr char kPrologue[] =
          ") HP-PCL XL;2;0\n"
          "\xC0\x00\xF8\x86\xD1\x58\x02\x58\x02\xF8\x89\x41"  // BeginSession, 600 units an inch
          "\xC0\x00\xF8\x28\xC0\x02\xF8\x25\x43";               // BeginPage
      const std::string_view prologue(kPrologue, sizeof kPrologue - 1);
      std::string rest;
      bool going = pclxl::FeedPxl(job, prologue, rest);
      for (std::size_t i = 0; going && i < in.size(); i += piece) going = pclxl::FeedPxl(job, in.substr(i, piece), rest);
      (void)pclxl::EndPxl(job);
      (void)job.EndJob(false);
    }
  }
  unlink(file.c_str());
  return 0;
}

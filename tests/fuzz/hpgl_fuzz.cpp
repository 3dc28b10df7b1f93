// Fuzzes the HP-GL/2 interpreter drawing into a PDF job.  The input is fed
// in pieces whose sizes come from its first byte, so that commands split
// across blocks are exercised too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/languages/hpgl/hpgl.h"
#include "engine/output/pdf_job.h"
#include "engine/shell/settings.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)hpgl::LooksLikeHpgl(in);
  shell::ProgramDefaults.general.quiet = true;
  static const std::string file = "/tmp/fuzz_hpgl_" + std::to_string(getpid()) + ".pdf";
  {
    output::pdf_job_class job(file);
    if (!job.OpenPrinter()) return 0;
    auto reader = hpgl::MakeHpglReader(job);
    bool ok = true;
    for (std::size_t at = 0; ok && at < in.size(); at += piece) ok = reader->Feed(in.substr(at, piece));
    (void)reader->Finish();
    (void)job.EndJob(false);
  }
  unlink(file.c_str());
  return 0;
}

// Fuzzes the ZTML tag reader: tag text collected across pieces of input
// (whose sizes come from the first byte), the tags carried out without
// drawing and their parameters applied, as the header pass does; then,
// for one input in four, the whole document drawn into memory pages.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/job/emf_job.h"
#include "engine/markup/ztml.h"
#include "engine/shell/job_params.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara;

namespace {
// The markup reader is the only part the documents need.
const job::translators markup_only{{}, {}, nullptr, &markup::MakeMarkupReader};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  // A document may ask for endless pages (tests/fuzz/ztml_seeds): the job's
  // page bound stops it, as it stops a job from outside the machine.
  shell::CommandParameters.page_limit = 40;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 8192) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  job::emf_mem_job job;
  job.Parts = &markup_only;
  job::zt_job* const saved = job::CurrentJob;
  job::CurrentJob = &job;
  {
    markup::ztml reader(job);
    const int mode = (data[0] & 0x40) ? 2 : 0;
    for (std::size_t i = 0; i < in.size(); i += piece) {
      std::string_view rest = in.substr(i, std::min(piece, in.size() - i));
      bool go_on = true;
      while (!rest.empty() && go_on) {
        if (!reader.InTag && rest.front() != '<') {
          rest.remove_prefix(1);
          continue;
        }
        const std::size_t used = reader.ScanTagText(rest, mode, go_on);
        rest.remove_prefix(std::max<std::size_t>(1, std::min(used, rest.size())));
      }
    }
    for (std::string_view p : {"SIZE=+1", "X=left+1in", "COLOR=#ABC", "BIN=UPPER,CONTINUE"})
      reader.ProcessTagParameters(p, data[0] % markup::kUnknownTag);
  }
  if ((data[0] & 0x30) == 0x30) {
    // The whole document, through the look-ahead and the text writer.
    char name[] = "/tmp/ztml-fuzz-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
      const std::string doc = "<ZTML>" + std::string(in);
      if (write(fd, doc.data(), doc.size()) == ssize_t(doc.size()) && close(fd) == 0 && job.PrintTextFile(name))
        job.EndJob(false);
      else
        job.CancelJob(false);
      unlink(name);
    }
  }
  job::CurrentJob = saved;
  return 0;
}

// A plot printed by the real engine into PDF, with what it logged and its
// first page rendered, for the HP-GL/2 tests.
#pragma once

#include <string>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {

struct plot_run {
  ProcessResult result;
  std::string log;
  fs::path pdf;
  pdf::image img;  // page 1 at 100 dpi
};

inline plot_run run_plot(EngineSandbox& sb, const std::string& plot, const std::string& name = "job.plt") {
  sb.write_settings("[General]\nlogging=1\nlogname=" + (sb.work() / "engine.log").string() + "\ndebug=1\n");
  write_file(sb.work() / name, plot);
  plot_run r;
  r.pdf = sb.work() / "out.pdf";
  r.result = sb.run({"-q", "/FPDF://./out.pdf", name});
  r.log = r.result.out + r.result.err + read_file(sb.work() / "engine.log");
  if (r.result.exit_code == 0) r.img = pdf::render(r.pdf, 1, 100);
  return r;
}

}  // namespace tessara::test

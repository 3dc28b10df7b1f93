// A job file printed by the real engine into PDF with debug logging on, for
// the printer-language tests: the run, what it logged, the PDF's path.
#pragma once

#include <string>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {

struct job_run {
  ProcessResult result;
  std::string log;
  fs::path pdf;
};

// `general` adds lines to the settings' [General] section.
inline job_run run_job_to_pdf(EngineSandbox& sb, const std::string& job, const std::string& name,
                              const std::string& general = "") {
  sb.write_settings("[General]\nlogging=1\nlogname=" + (sb.work() / "engine.log").string() + "\ndebug=1\n" + general);
  write_file(sb.work() / name, job);
  job_run r;
  r.pdf = sb.work() / "out.pdf";
  r.result = sb.run({"-q", "/FPDF://./out.pdf", name});
  r.log = r.result.out + r.result.err + read_file(sb.work() / "engine.log");
  return r;
}

// A plot, with its first page rendered at 100 dpi when it printed.
struct plot_run : job_run {
  pdf::image img;
};

inline plot_run run_plot(EngineSandbox& sb, const std::string& plot, const std::string& name = "job.plt") {
  plot_run r{run_job_to_pdf(sb, plot, name), {}};
  if (r.result.exit_code == 0) r.img = pdf::render(r.pdf, 1, 100);
  return r;
}

}  // namespace tessara::test

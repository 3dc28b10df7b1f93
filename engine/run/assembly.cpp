#include "engine/run/assembly.h"

#include "engine/input/image/scan_images.h"
#include "engine/input/sfile.h"
#include "engine/job/emf_job.h"
#include "engine/languages/hpgl/hpgl.h"
#include "engine/languages/pcl/pcl_converter.h"
#include "engine/languages/pclxl/pxl_feed.h"
#include "engine/markup/ztml.h"
#include "engine/output/fax/fax32_job.h"
#include "engine/output/fax/fax_send.h"
#include "engine/output/interactive_dialog.h"
#include "engine/output/pdf_job.h"
#include "engine/output/tif_job.h"
#include "engine/run/startup.h"
#include "engine/run/job_run.h"

namespace tessara::run {

namespace {

constexpr job::output_scheme outputs[] = {
    {"PDF", &output::MakePdfJob},
    {"EMF", &job::MakeEmfJob},
    {"TIF", &job::MakeTifJob},
    {"FAX32", &fax::MakeFax32Job},
};

// A plot goes first: a plot file by its name may start with any command.
// PJL that enters PCL XL, or the PCL XL stream header, comes next; what
// neither knows is PCL5 (escape sequences) or text, which the job tells.
constexpr job::page_language languages[] = {
    {"HP-GL/2", &hpgl::SniffHpgl, &hpgl::MakeHpglReader},
    {"PCL XL", [](std::string_view, std::string_view head) { return pclxl::LooksLikePclXl(head); },
     &pclxl::MakePxlReader},
};

std::unique_ptr<job::input_translator> make_pcl_translator(job::zt_job& job) {
  return pcl::MakePclTranslator(job, &hpgl::MakePclPlot);
}

}  // namespace

const job::translators& assembly() {
  static const job::translators table{outputs, languages, &make_pcl_translator, &markup::MakeMarkupReader};
  return table;
}

void install_parts() {
  input::InstallScanSource(&input::scan_source_stream);
  shell::InteractiveDialog = [](std::string& why) {
    switch (output::RunInteractiveDialog(why)) {
      case gui::shown::ok: return shell::interactive_answer::ok;
      case gui::shown::cancelled: return shell::interactive_answer::cancelled;
      default: return shell::interactive_answer::not_shown;
    }
  };
  output::ShowFaxForm = [](std::string& why) {
    switch (fax::ComposeFax(why)) {
      case fax::compose_answer::ok: return gui::shown::ok;
      case fax::compose_answer::cancelled: return gui::shown::cancelled;
      default: return gui::shown::unavailable;
    }
  };
  fax::InstallFaxRenderer([](const std::string& input, const std::string& print_to) {
    run_context ctx{assembly()};
    return shell::RenderFileTo(ctx, input, print_to);
  });
}

}  // namespace tessara::run

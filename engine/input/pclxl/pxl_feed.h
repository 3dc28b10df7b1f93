// PCL XL input: recognising a PCL XL job (PJL "ENTER LANGUAGE=PCLXL" or the
// stream header ") HP-PCL XL;..."), and the feed that hands every block to
// the drawing interpreter.  Between streams (after a universal exit) PJL
// lines are read, so that several jobs joined in one input all print.
#pragma once

#include <memory>
#include <string_view>

#include "engine/job/zt_job.h"

namespace tessara::pclxl {

// True when the start of the input is a PCL XL job: after universal exits,
// blank lines and PJL lines, a PJL line enters PCLXL, or the stream header
// begins.
bool LooksLikePclXl(std::string_view head);

// The reader of one job's PCL XL input.
std::unique_ptr<job::page_language_reader> MakePxlReader(job::zt_job& job);

// Registers the recogniser with the job engine.
void RegisterPclXl();

}  // namespace tessara::pclxl

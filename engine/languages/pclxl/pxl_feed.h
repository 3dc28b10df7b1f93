// PCL XL input: recognising a PCL XL job (PJL "ENTER LANGUAGE=PCLXL" or the
// stream header ") HP-PCL XL;..."), and the feed that hands every block to
// the drawing interpreter.  Between streams (after a universal exit) PJL
// lines are read, so that several jobs joined in one input all print.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/job/zt_job.h"

namespace tessara::pclxl {

// True when the start of the input is a PCL XL job: after universal exits,
// blank lines and PJL lines, a PJL line enters PCLXL, or the stream header
// begins.
bool LooksLikePclXl(std::string_view head);

// Hands a block of PCL XL (or of the PJL between its jobs) to the job's
// interpreter, made on the job's first block and kept until EndPxl.  `rest`
// is always emptied: partial tokens stay in the interpreter.  False when the
// feed must stop (a page could not be started, or the page range ended).
bool FeedPxl(job::zt_job& job, std::string_view data, std::string& rest);
// The job's PCL XL input ended: its interpreter goes.
bool EndPxl(job::zt_job& job);

// The job's page-language reader over FeedPxl and EndPxl.
std::unique_ptr<job::page_language_reader> MakePxlReader(job::zt_job& job);

}  // namespace tessara::pclxl

// Whole documents handed to a CUPS queue as one job of a stated format.
#pragma once

#include <string>
#include <string_view>

#include "platform/spool/cups_printer.h"
#include "platform/spool/media.h"

namespace tessara::spool {

// Sends the file at `path` to the printer as one job of one document of
// `format` (a MIME type such as "application/pdf"), titled `title`, with the
// job attributes. The file is streamed in blocks, never read whole. The job
// id, or 0 with the error; a job that was created but not completed is
// cancelled.
int submit_document(std::string_view printer, const std::string& path, std::string_view format,
                    std::string_view title, const JobAttributes& attributes, SpoolError* error = nullptr);

}  // namespace tessara::spool

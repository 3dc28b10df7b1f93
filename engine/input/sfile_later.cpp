// URL and scan sources are not built yet: opening one fails with a clear
// I/O result and a log line, never silently.
#include "engine/input/sfile_internal.h"

namespace tessara::input {

void open_url_source(sfile& f) {
  source_log("Unable to open URL " + loggable_name(f.name) + ": URL input is not available in this build");
  PostIOResult(io_no_scan);
}

void open_scan_source(sfile& f) {
  source_log("Unable to scan from \"" + f.scan.source + "\": scanning is not available in this build");
  PostIOResult(io_no_scan);
}

}  // namespace tessara::input

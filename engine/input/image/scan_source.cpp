// Scan sources: the scanned pages as one image stream.
#include "engine/input/sfile_internal.h"

namespace tessara::input {

std::vector<uint8_t> scan_source_stream(sfile& f) {
  source_log("Unable to scan from \"" + f.scan.source + "\": scanning is not available in this build");
  return {};
}

}  // namespace tessara::input

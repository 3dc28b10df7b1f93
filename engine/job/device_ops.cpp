// Page and document operations of the base job's device: printer pages are
// not drawn through a driver here, so they fail visibly; drawing calls note
// how far they reach (MaxX, MaxY).
#include "engine/job/zt_job.h"

#include <algorithm>

#include "platform/gdi/font_object.h"
#include "platform/gdi/objects.h"

namespace tessara::job {

namespace {

bool not_built(const char* what) {
  JobLog(std::string(what) + " is not available in this build", true);
  return false;
}

}  // namespace

int zt_job::StartDoc(gdi::Hdc) {
  not_built("Printer documents");
  return 0;
}

int zt_job::StartPage(gdi::Hdc) {
  not_built("Printer pages");
  return 0;
}

int zt_job::EndDoc(gdi::Hdc) {
  not_built("Printer documents");
  return 0;
}

bool zt_job::DeleteDC(gdi::Hdc dc) { return gdi::delete_dc(dc); }

int zt_job::EndPage(gdi::Hdc) {
  not_built("Printer pages");
  return 0;
}

void zt_job::NoteExtent(int32_t x, int32_t y) {
  MaxX = std::max(MaxX, x);
  MaxY = std::max(MaxY, y);
}

}  // namespace tessara::job

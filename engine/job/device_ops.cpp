// Page and document operations of the base job's device: printer pages are
// recorded and sent to the printer as one PDF job at the end of the
// document (printer_pages); without a printer context they fail visibly.
// Drawing calls note how far they reach (MaxX, MaxY).
#include "engine/job/zt_job.h"

#include <algorithm>

#include "engine/job/printer_pages.h"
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
  if (!drawn_) return not_built("Printer documents");
  drawn_->start_document();
  SpoolJobId = 0;
  return 1;
}

int zt_job::StartPage(gdi::Hdc) {
  if (!drawn_) return not_built("Printer pages");
  gdi::Hdc page = drawn_->start_page();
  if (!page) return -1;
  DC = page;
  return 1;
}

int zt_job::EndDoc(gdi::Hdc) {
  if (!drawn_) return not_built("Printer documents");
  // A document without pages prints nothing (a level switch before the
  // first page, or a page range that starts after the last page).
  if (drawn_->page_count() == 0) {
    JobDebugLog(*this, "No pages to print");
    return 1;
  }
  // Counted now: sending the pages lets them go.
  const int pages = static_cast<int>(drawn_->page_count());
  if (Settings.print_to_file && !Settings.output_file_name.empty()) {
    // The document the printer would get goes to the file instead.
    if (!drawn_->write_to_file(*this, Settings.output_file_name)) return 0;
    NoteCommitted(pages);
    JobDebugLog(*this, "Printed to file " + Settings.output_file_name);
    return 1;
  }
  const std::string printer = DevNames ? DevNames->device : std::string();
  int id = drawn_->submit(*this, printer, DocumentName);
  if (id <= 0) return 0;
  NoteCommitted(pages);
  PrinterHandle = printer;
  SpoolJobId = static_cast<uint32_t>(id);
  JobDebugLog(*this, "Sent " + printer + " job " + std::to_string(id));
  return 1;
}

bool zt_job::DeleteDC(gdi::Hdc dc) {
  if (drawn_ && drawn_->owns(dc)) {
    drawn_.reset();  // the reference and any page still recording
    return true;
  }
  return gdi::delete_dc(dc);
}

int zt_job::EndPage(gdi::Hdc) {
  if (!drawn_) return not_built("Printer pages");
  // Pages outside the range to print are drawn (so that page breaks fall
  // where they would) and thrown away.
  bool kept = drawn_->end_page(PageNumber >= FirstPage && PageNumber <= LastPage, PageTurned);
  DC = drawn_->reference();
  return kept ? 1 : 0;
}

void zt_job::NoteExtent(int32_t x, int32_t y) {
  MaxX = std::max(MaxX, x);
  MaxY = std::max(MaxY, y);
}

}  // namespace tessara::job

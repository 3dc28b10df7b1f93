// Page set-up changes in mid-document: applied before each page from the
// second on.
#include "engine/job/page_specs.h"

#include <algorithm>
#include <utility>

#include "engine/job/printer_pages.h"
#include "engine/job/zt_job.h"
#include "platform/spool/media.h"

namespace tessara::job {

int32_t NextPatternValue(usage_pattern& pattern) {
  if (pattern.values.empty()) return -1;
  const int32_t v = pattern.values[std::min(pattern.index, pattern.values.size() - 1)];
  if (pattern.index + 1 < pattern.values.size())
    ++pattern.index;
  else if (pattern.repeat)
    pattern.index = 0;
  return v;
}

namespace {

// A new list takes over from the one in force and gives this page's value;
// a list in force of several values moves on one.  True when `field` changed.
template <typename Field>
bool advance(usage_pattern& pending, usage_pattern& current, Field& field) {
  int32_t v;
  if (!pending.values.empty()) {
    current = std::exchange(pending, usage_pattern{});
    v = NextPatternValue(current);
  } else if (current.values.size() > 1) {
    v = NextPatternValue(current);
  } else {
    return false;
  }
  if (v == static_cast<int32_t>(field)) return false;
  field = static_cast<Field>(v);
  return true;
}

}  // namespace

std::pair<int32_t, int32_t> SheetOf(const spool::DevMode& dm) {
  if (dm.dmPaperSize == spool::DMPAPER_USER) return {dm.dmPaperWidth, dm.dmPaperLength};
  if (dm.dmPaperSize >= 1 && dm.dmPaperSize <= 118)
    if (auto size = spool::paper_size_of_code(dm.dmPaperSize); size && size->width > 0 && size->length > 0)
      return {size->width, size->length};
  return {2159, 2794};  // letter
}

bool zt_job::WriteRawString(std::string_view text) { return WriteRaw(text.substr(0, 255)); }

void zt_job::ResetPageSpecs() {
  TakePendingOverlays();
  if (Markup) Markup->TakePageChanges(PendingPageSpecs);
  ApplyPageSpecs();
}

void zt_job::ApplyPageSpecs() {
  page_spec_changes& p = PendingPageSpecs;
  page_spec_state& now = PageSpecsInForce;
  if (!DevMode) {
    // Without a printer set-up there is nothing to change.
    p = page_spec_changes{};
    PageOrientation = -1;
    return;
  }
  spool::DevModeBlock changed_mode = *DevMode;
  spool::DevMode& dm = changed_mode.pub;
  bool sheet = false;    // orientation or paper: a new page size, same job
  bool options = false;  // bin, media, duplex, copies, collate: options of a whole printer job

  if (PageOrientation != -1) {
    const int16_t wanted = PageOrientation == 1 ? spool::DMORIENT_LANDSCAPE : spool::DMORIENT_PORTRAIT;
    if (wanted != dm.dmOrientation) {
      dm.dmOrientation = wanted;
      sheet = true;
    }
    PageOrientation = -1;
  }
  if (p.duplex > 0 && p.duplex != now.duplex) {
    const int16_t duplex = spool::duplex_for_binding(p.duplex, dm.dmOrientation);
    options |= duplex != dm.dmDuplex;
    dm.dmDuplex = duplex;
    now.duplex = p.duplex;
  }
  p.duplex = -1;
  options |= advance(p.bins, now.bins, dm.dmDefaultSource);
  options |= advance(p.copies, now.copies, dm.dmCopies);
  options |= advance(p.collate, now.collate, dm.dmCollate);
  options |= advance(p.media, now.media, dm.dmMediaType);
  sheet |= advance(p.papers, now.papers, dm.dmPaperSize);
  if (p.custom_width != -1 || p.custom_length != -1) {
    // A side not given keeps the sheet's own.
    auto [width, length] = SheetOf(dm);
    if (p.custom_width != -1) width = p.custom_width;
    if (p.custom_length != -1) length = p.custom_length;
    if (dm.dmPaperSize != spool::DMPAPER_USER || width != dm.dmPaperWidth || length != dm.dmPaperLength) {
      dm.dmPaperSize = spool::DMPAPER_USER;
      dm.dmPaperWidth = static_cast<uint16_t>(std::min(width, kLargestSheetTenths));
      dm.dmPaperLength = static_cast<uint16_t>(std::min(length, kLargestSheetTenths));
      sheet = true;
    }
    p.custom_width = p.custom_length = -1;
  }
  if (!sheet && !options) return;

  dm.dmFields |= spool::DM_ORIENTATION | spool::DM_PAPERSIZE | spool::DM_COPIES | spool::DM_DEFAULTSOURCE |
                 spool::DM_DUPLEX | spool::DM_COLLATE | spool::DM_MEDIATYPE;
  if (dm.dmPaperSize == spool::DMPAPER_USER) dm.dmFields |= spool::DM_PAPERLENGTH | spool::DM_PAPERWIDTH;
  set_page_mode(std::move(changed_mode), sheet, options);
}

void zt_job::set_page_mode(spool::DevModeBlock changed_mode, bool sheet, bool options) {
  if (!sheet && !options) return;
  if (!DC || OpenState == 0) {
    DevMode = std::move(changed_mode);  // the document takes it when it opens
    return;
  }

  // A printer job carries these options for all its pages: the pages so far
  // go as one job, and the next job starts with the new options.
  const bool new_printer_job = options && drawn_ && drawn_->page_count() > 0;
  if (new_printer_job) {
    JobLog("New printer job from page " + std::to_string(PageNumber) +
           ": bin, media, duplex, copies or collate changed");
    if (EndDoc(DC) <= 0) {
      ReportPrinterError(LastError);
      return;
    }
  }
  const int32_t old_width = GetDeviceCaps(DC, gdi::caps::horzres);
  const int32_t old_height = GetDeviceCaps(DC, gdi::caps::vertres);
  std::optional<spool::DevModeBlock> before = std::exchange(DevMode, changed_mode);
  gdi::Hdc reset = ResetDC(DC, *DevMode);
  if (!reset) {
    ReportPrinterError(LastError);
    JobDebugLog(*this, "Failed to reset page specs");
    DevMode = std::move(before);
  } else {
    DC = reset;
    PageMetrics.dpi_x = GetDeviceCaps(DC, gdi::caps::logpixelsx);
    PageMetrics.dpi_y = GetDeviceCaps(DC, gdi::caps::logpixelsy);
    // The text area keeps its margins on the turned or resized sheet.
    const int32_t dw = GetDeviceCaps(DC, gdi::caps::horzres) - old_width;
    const int32_t dh = GetDeviceCaps(DC, gdi::caps::vertres) - old_height;
    MarginRight += dw;
    PageRight += dw;
    MarginBottom += dh;
    PageBottom += dh;
  }
  if (new_printer_job && StartDocument() <= 0) ReportPrinterError(LastError);
}

void zt_job::note_own_page_setup() {
  if (!own_page_setup_ && DevMode) own_page_setup_ = DevMode->pub;
}

void zt_job::restore_own_page_setup() {
  // What the language before asked for and had not yet applied ends with it,
  // the changes its markup still holds for a next page too: taken at the
  // next page's start, they would undo the next language's own sheet.
  if (Markup) {
    page_spec_changes dropped;
    Markup->TakePageChanges(dropped);
  }
  PendingPageSpecs = {};
  PageSpecsInForce = {};
  PageOrientation = -1;
  if (!own_page_setup_ || !DevMode) return;
  const spool::DevMode& own = *own_page_setup_;
  spool::DevModeBlock changed_mode = *DevMode;
  spool::DevMode& dm = changed_mode.pub;
  const bool sheet = dm.dmOrientation != own.dmOrientation || dm.dmPaperSize != own.dmPaperSize ||
                     SheetOf(dm) != SheetOf(own);
  const bool options = dm.dmDefaultSource != own.dmDefaultSource || dm.dmDuplex != own.dmDuplex ||
                       dm.dmCopies != own.dmCopies || dm.dmCollate != own.dmCollate ||
                       dm.dmMediaType != own.dmMediaType;
  constexpr uint32_t kPageFields = spool::DM_ORIENTATION | spool::DM_PAPERSIZE | spool::DM_PAPERLENGTH |
                                   spool::DM_PAPERWIDTH | spool::DM_COPIES | spool::DM_DEFAULTSOURCE |
                                   spool::DM_DUPLEX | spool::DM_COLLATE | spool::DM_MEDIATYPE;
  dm.dmFields = (dm.dmFields & ~kPageFields) | (own.dmFields & kPageFields);
  dm.dmOrientation = own.dmOrientation;
  dm.dmPaperSize = own.dmPaperSize;
  dm.dmPaperWidth = own.dmPaperWidth;
  dm.dmPaperLength = own.dmPaperLength;
  dm.dmDefaultSource = own.dmDefaultSource;
  dm.dmDuplex = own.dmDuplex;
  dm.dmCopies = own.dmCopies;
  dm.dmCollate = own.dmCollate;
  dm.dmMediaType = own.dmMediaType;
  set_page_mode(std::move(changed_mode), sheet, options);
}

}  // namespace tessara::job

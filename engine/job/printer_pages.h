// Drawn pages for a CUPS printer. Each page is recorded as an enhanced
// metafile whose reference is the printer's geometry; at the end of the
// document the pages are played into a PDF through the PDF job and the file
// goes to the queue as one application/pdf job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gdi/types.h"
#include "platform/spool/cups_printer.h"
#include "platform/spool/devmode.h"

namespace tessara::job {

class zt_job;

// An information context with the printer's geometry (one bit per pixel when
// the DEVMODE asks for monochrome); null on failure.
gdi::Hdc printer_info_dc(const spool::DeviceGeometry& g, const spool::DevMode* dm);

class printer_pages {
 public:
  // Takes ownership of the reference context (an information context with
  // the geometry `g`, made for the DEVMODE `dm`).
  printer_pages(gdi::Hdc reference, const spool::DeviceGeometry& g, std::optional<spool::DevModeBlock> dm);
  ~printer_pages();  // deletes the reference and any page still recording
  printer_pages(const printer_pages&) = delete;
  printer_pages& operator=(const printer_pages&) = delete;

  gdi::Hdc reference() const { return reference_; }
  bool owns(gdi::Hdc dc) const { return dc && (dc == reference_ || dc == recording_); }

  // A new paper or orientation for the pages that follow: the new reference
  // replaces the old. False (nothing taken) while a page is recording.
  bool reset(gdi::Hdc reference, const spool::DeviceGeometry& g, const spool::DevModeBlock& dm);
  // A new document: pages recorded before are dropped.
  void start_document() { drop_pages(); }
  // Starts recording a page: its context, or null.
  gdi::Hdc start_page();
  // Ends the page being recorded; false when nothing could be kept. A page
  // not to keep is thrown away; a turned one prints turned a half turn.
  bool end_page(bool keep = true, bool turned = false);
  // Plays the pages into a PDF in the temporary folder and submits it to
  // `printer` as one job titled `title`. The CUPS job id, or 0 with the
  // job's LastError set and the reason logged.
  int submit(zt_job& job, const std::string& printer, const std::string& title);
  // Writes the document the printer would get into the raw output file
  // `name` instead (print to file). False with the reason logged.
  bool write_to_file(zt_job& job, const std::string& name);

  size_t page_count() const { return pages_.size(); }

 private:
  // A recorded page with the set-up it was drawn for.  Its metafile lies
  // in the page file (`length` bytes at `offset`) from the moment the page
  // ends, so that a long document holds one page in memory; only when the
  // file cannot be written is it kept in `emf`.
  struct page {
    std::vector<uint8_t> emf;
    uint64_t offset = 0, length = 0;
    spool::DeviceGeometry geometry;
    std::optional<spool::DevModeBlock> devmode;
    bool turned = false;
  };
  bool write_pdf(zt_job& job, const std::string& path);
  // Puts a page's metafile into the page file; false when it cannot.
  bool store(page& p, const std::vector<uint8_t>& emf);
  // A page's metafile, from the page file where it lies there; empty when
  // it cannot be read back.
  std::vector<uint8_t> load(const page& p) const;
  void drop_pages();
  void take_setup(gdi::Hdc reference, const spool::DeviceGeometry& g, std::optional<spool::DevModeBlock> dm);

  gdi::Hdc reference_{};
  gdi::Hdc recording_{};
  spool::DeviceGeometry geometry_;
  std::optional<spool::DevModeBlock> devmode_;
  gdi::Rect frame_{};  // the printable area, hundredths of a millimetre
  std::vector<page> pages_;
  // The page file: a file of the run's own in its temporary folder, with no
  // name (gone when it is closed, and when the run ends in any way).
  int page_file_ = -1;
  uint64_t page_file_size_ = 0;
  bool page_file_failed_ = false;  // said once
};

}  // namespace tessara::job

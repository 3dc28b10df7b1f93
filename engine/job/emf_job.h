// Jobs whose pages become enhanced metafiles instead of printer pages.
// emf_job writes every page of the range to a file of its own ("report.emf",
// "report002.emf", ...); emf_mem_job keeps each page in memory for whoever
// takes them (overlays).  Both draw through the ordinary device operations:
// only the document and page operations differ, and every page metafile
// refers to an information context of the job's printer, so that fonts and
// metrics are those of the printer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job/zt_job.h"
#include "platform/files/output_file.h"
#include "platform/spool/raw_port.h"
#include "platform/spool/devmode.h"

namespace tessara::job {

// A page size in tenths of a millimetre, as printed (orientation applied).
struct emf_page_size {
  int32_t width = 0, length = 0;
};

// The sheet of a DEVMODE: user-defined paper takes its own size, a known
// paper code its table size, anything else US Letter; landscape swaps.
emf_page_size EmfPageSizeOf(const spool::DevMode& dm);

// The file of page n (1-based): page 1 is the name itself, later pages put
// n in three digits before the extension ("a.emf" -> "a002.emf").
std::string EmfPageFileName(const std::string& output_name, int32_t page);

class emf_job : public zt_job {
 public:
  emf_job();
  ~emf_job() override;

  bool WantsPreview() override;
  void InitRawMode() override;
  void InitJobSettings() override;
  std::string GetDeviceName() override;
  output_form OutputForm() override { return output_form::emf; }
  gdi::Hdc CreateJobDC(bool information_only) override;
  bool GetPrinterSetup() override;

  int StartDoc(gdi::Hdc dc) override;
  int StartPage(gdi::Hdc dc) override;
  int EndPage(gdi::Hdc dc) override;
  int EndDoc(gdi::Hdc dc) override;
  bool DeleteDC(gdi::Hdc dc) override;
  gdi::Hdc CreateDC(std::string_view driver, std::string_view device, std::string_view output,
                    const spool::DevModeBlock* dev_mode) override;
  gdi::Hdc ResetDC(gdi::Hdc dc, const spool::DevModeBlock& dev_mode) override;

  bool ShowPreview = false;
  int32_t PageWidthTenths = 0, PageHeightTenths = 0;
  std::string OutputName{"Tessara_Output.emf"};
  // The print-to name asked for the pages by e-mail ("?email="), which EMF
  // pages have no road for: the job fails with its reason.
  bool MailAsked = false;
  gdi::Hdc ReferenceDC{};
  gdi::Rect FrameRect{};  // hundredths of a millimetre
  std::array<uint8_t, spool::kDevModeSize> PageDevMode{};

 protected:
  // Takes page size, frame and PageDevMode from a DEVMODE.
  void take_page_setup(const spool::DevMode& dm);
  // A new recording context for the next page, or null.
  gdi::Hdc start_page_metafile();

 private:
  std::string page_file_;  // the file of the page being recorded
  // The document's complete pages wait in one hidden file beside the output
  // (never given a name of its own) and take their names together when the
  // document ends, so that a job that fails or is stopped leaves every file
  // of those names as it was, and a document of any length holds one file
  // open, not one a page.
  struct staged_page {
    std::string name;
    off_t offset = 0;
    size_t size = 0;
  };
  std::unique_ptr<files::output_file> staging_;
  std::vector<staged_page> staged_;
  off_t staged_end_ = 0;
  spool::RawPort page_port_;  // or the port (standard output, a device, a FIFO) a page goes to at once
  int port_pages_ = 0;        // pages sent to the port
  // Drops the staged pages and their file.
  void drop_staged();
  bool page_failed_ = false;  // a page of the document could not be made or written
};

class emf_mem_job : public emf_job {
 public:
  emf_mem_job();

  std::string GetDeviceName() override;
  int StartPage(gdi::Hdc dc) override;
  int EndPage(gdi::Hdc dc) override;
  gdi::Hdc CreateDC(std::string_view driver, std::string_view device, std::string_view output,
                    const spool::DevModeBlock* dev_mode) override;
  // Overlays asking for the printer's Courier get the outline Courier New.
  bool CreateTextFont() override;

  // The finished pages, in page order; the taker owns them.
  std::vector<std::vector<uint8_t>> Pages;
};

// The job of an "EMF://" print-to name: the target after the scheme names
// the file (none: the default name).
std::unique_ptr<zt_job> MakeEmfJob(std::string_view target);

}  // namespace tessara::job

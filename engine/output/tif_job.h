// The job whose output is one multi-page TIFF file ("TIF://name?options").
// Pages are drawn by the device layer into a raster context holding a page
// bitmap at the job's resolution; each finished page is appended to the
// file, which takes its name only when the document is complete.  Image
// files sent to the job go into the file as they are, one page per image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/input/image/tiff_write.h"
#include "engine/job/zt_job.h"
#include "engine/output/mail/job_email.h"
#include "platform/files/output_file.h"
#include "platform/spool/raw_port.h"

namespace tessara::job {

class tif_job : public zt_job {
 public:
  // Pixel formats of the "format" option (bits per pixel 1, 8, 24).
  enum : uint8_t { kMono = 0, kGrey = 2, kColour = 5 };
  // Option flags: which items the option text gave.
  enum : uint8_t { kFlagDensity = 1, kFlagFormat = 2, kFlagWidth = 4, kFlagHeight = 8, kFlagCompression = 16 };

  // `options`: the text after "TIF://" (empty when made otherwise).
  explicit tif_job(std::string options = {});
  ~tif_job() override;

  bool WantsPreview() override;
  void InitRawMode() override;
  void InitJobSettings() override;
  bool WriteRaw(std::string_view data) override;
  std::vector<std::string> PostScriptDevice() override;
  output_form OutputForm() override { return output_form::tiff; }
  bool PlaceTurnedPostScript(int fd, std::string& why) override;
  bool WriteImageFile(const std::string& name, std::size_t& pages, std::string& why) override;
  std::string GetDeviceName() override;
  gdi::Hdc CreateJobDC(bool information_only) override;
  bool GetPrinterSetup() override;
  std::optional<spool::DevModeBlock> GetDefaultDevMode() override;

  int StartDoc(gdi::Hdc dc) override;
  int StartPage(gdi::Hdc dc) override;
  int EndPage(gdi::Hdc dc) override;
  int EndDoc(gdi::Hdc dc) override;
  bool DeleteDC(gdi::Hdc dc) override;
  int GetDeviceCaps(gdi::Hdc dc, int index) override;
  gdi::Hdc CreateDC(std::string_view driver, std::string_view device, std::string_view output,
                    const spool::DevModeBlock* dev_mode) override;
  gdi::Hdc ResetDC(gdi::Hdc dc, const spool::DevModeBlock& dev_mode) override;

  // Reads the option text (file name, then "?key=value" items).
  bool ParseTifOptions(const std::string& text);

  // The device mode used when the printer gives none.
  static spool::DevMode DefaultDeviceMode();

  spool::DevMode DeviceMode = DefaultDeviceMode();
  uint8_t PixelFormat = kMono;
  int32_t PageHeight = 2200, PageWidth = 1700;
  int32_t XResolution = 200, YResolution = 200;
  int32_t BitmapHeight = 2200, BitmapWidth = 1700;
  int32_t FileXResolution = 204, FileYResolution = 196;
  uint8_t OptionFlags = 0;
  bool View = false, Email = false;
  // The file is the job's own work (a fax's pages, sent as the document
  // ends): it takes its name at the document's end, not the job's.
  bool NamedAtDocumentEnd = false;
  output::job_email_request EmailRequest;  // filled by the e-mail option items
  image::tiff_compression Compression = image::tiff_compression::none;
  std::string OptionText;
  std::string FileName{"Tessara_Output.tif"};
  // Set when the job engine has named the file under the collision policy.
  bool NamedByPrintTo = false;
  // The name is the engine's default, chosen because none was given.
  bool NameMadeUp = false;
  // A fax page is written this many pixels wide whatever its paper (0: the
  // paper's); a page drawn or read wider is scaled down to it whole.
  int32_t FaxWidth = 0;

  // The page every page of this file is made on, drawn by the engine or by
  // Ghostscript: its pixel size (a landscape sheet turned), the resolution
  // it is made at and its bits per pixel, from the options and the paper.
  struct page_form {
    int32_t width = 0, height = 0;
    int32_t x_dpi = 0, y_dpi = 0;
    int bits = 1;
  };
  page_form PageForm() const;

 private:
  // A fresh white page context of the current size and format.
  gdi::Hdc make_page_context();
  // The page sizes from the device mode's paper (ResetDC) or the device
  // mode from the page sizes (options), then a new page context.
  void reconfigure(bool with_paper_size);
  // The file is opened with the first page written; false with the reason
  // logged when it cannot be.
  bool open_file();
  // What happens to a file already under the output's name.
  files::collision output_policy() const;
  // The size a page of `width` x `height` pixels at `x_dpi` x `y_dpi` (0:
  // unknown, square pixels) is written at under the size options; with the
  // job's own resolution the side not given keeps the page's shape at it.
  std::pair<int32_t, int32_t> written_size(int32_t width, int32_t height, double x_dpi = 0, double y_dpi = 0) const;
  // A page bitmap of the given resolution (0: unknown) through the format,
  // size and resolution options into the file.
  bool append(const gdi::Bitmap& page, double page_x_dpi, double page_y_dpi);
  // The pages of a fax file into a Group 4 file as they are, when every
  // page is one and the options change none of their pixels; false when
  // they do not pass so (nothing is written then).
  bool pass_fax_pages(const std::string& name, std::size_t& pages, std::string& why);
  // Whether picture page `number` is past the pages the job prints; past
  // the job's page limit, `why` says so.
  bool past_last_page(int32_t number, std::string& why);
  // The resolution an image page is written at: the job's when it names
  // one, else the page's own (0: none).
  std::pair<double, double> page_resolution(double x_dpi, double y_dpi) const;
  // The file written so far is completed and handed on (a port, a mail,
  // its name); false with the reason, logged, when it cannot be.  `pages`:
  // the pages in it.
  bool finish_file(int& pages, std::string& why);
  // A file of fax pages Ghostscript made is put in place as it is.
  bool place_fax_file(int fd, std::string& why);
  // The file set aside takes its name, or waits for it, as the input's
  // outcome says (SettlePreparedOutput): 1 named or waiting, 0 not named
  // because the job failed (the file went), -1 when it could not be named
  // (`why`, logged).
  int take_name(std::string& why, bool view = false);
  // The file, and what it is built from, go (a file handed over to wait
  // for its name is no longer the job's).
  void abandon_file();

  gdi::Hdc page_{};
  int32_t page_width_ = 0, page_height_ = 0;  // the page context's size
  std::vector<uint8_t> blank_;  // the page bitmap as made, to start each page from
  files::output_file out_;
  // Standard output, a device or a FIFO: the file built in memory goes out
  // as a printer's port takes data.
  spool::RawPort port_;
  int memory_fd_ = -1;  // where the file is built when the output cannot seek
  std::unique_ptr<image::tiff_writer> writer_;
  bool document_done_ = false;
};

// The job of a "TIF://" print-to name, from the option text after the scheme.
std::unique_ptr<zt_job> MakeTifJob(std::string_view options);
// Joins TIFF files into one without decoding them (the fax path's merger).
bool MergeTiffFiles(const std::vector<std::string>& inputs, const std::string& output);

// PostScript run before a document turned onto a fixed sheet: the page a
// document that names none is drawn for, before it is fitted.
std::string UnsizedPageRequest();

}  // namespace tessara::job

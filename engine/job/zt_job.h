// The print job and its output device at once. As a job it holds the
// settings reference, the page state, the open printer and the output
// rewriting; as a device it offers the operations that every drawing of the
// engine goes through, so that a subclass turns the same job into another
// kind of output (EMF, PDF, TIFF, fax).
//
// Print levels: 0 high (drawing through the device operations), 1 low
// (pass-through data), 2 spooler (one raw CUPS job), 3 raw (a port or file).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job/regex_replace.h"
#include "engine/shell/job_params.h"
#include "platform/gdi/types.h"
#include "platform/spool/cups_printer.h"
#include "platform/spool/devmode.h"
#include "platform/spool/raw_port.h"

namespace tessara::job {

// Engine error codes kept in LastError (bit 29 marks an engine code).
inline constexpr uint32_t kErrorPortOpen = 0x20005001;      // port or file failed to open
inline constexpr uint32_t kErrorNoDC = 0x20005002;          // "Can't open display context"
inline constexpr uint32_t kErrorNoPassThrough = 0x20005003; // low level without pass-through
inline constexpr uint32_t kErrorPortSetup = 0x20005007;
inline constexpr uint32_t kErrorUserCancelled = 0x20005008; // "User cancelled"
inline constexpr uint32_t kEngineCodeBit = 0x20000000;

// The text "(same)" of the spooler and raw port settings: the job's own printer.
inline constexpr std::string_view kSamePrinter = "(same)";
inline constexpr std::string_view kDefaultDocumentName = "Tessara doc";

struct page_metrics_type {
  int32_t offset_x = 0, offset_y = 0;  // printing offset
  int32_t dpi_x = 0, dpi_y = 0;
};

class zt_job {
 public:
  zt_job();
  zt_job(const zt_job&) = delete;
  zt_job& operator=(const zt_job&) = delete;

  // ---- job-level operations, in their fixed order ----
  virtual bool WantsPreview();
  virtual std::string DefaultFixedFace();
  virtual std::string DefaultProportionalFace();
  virtual ~zt_job();  // Destroy
  // The device context (or, with the flag, an information context) of the
  // printer; null with LastError set when none can be made.
  virtual gdi::Hdc CreateJobDC(bool information_only);
  virtual void InitRawMode();
  virtual void InitJobSettings();
  virtual bool DrawImageByNumber(int image, const gdi::Rect& where);
  virtual bool PlayOverlay(gdi::Hdc dc, int page);
  virtual bool PlayMetafile(gdi::Hdc dc, const std::string& name, const gdi::Rect& where);
  virtual bool DrawBarcode(gdi::Hdc dc);
  virtual bool DrawBitmapColorMask(gdi::Hdc dc, gdi::HBitmap bitmap, gdi::ColorRef color, const gdi::Rect& where);
  virtual bool DrawTransparentBitmap(gdi::Hdc dc, gdi::HBitmap bitmap, gdi::ColorRef transparent,
                                     const gdi::Rect& where);
  // Raw bytes to the printer at the current level.
  virtual bool WriteRaw(std::string_view data);
  // Packed-DIB pages straight to the output; the base job cannot.
  virtual bool WriteImagePages(const std::vector<std::string>& pages);
  virtual bool PrintTextFile(const std::string& name);
  virtual std::string ExpandPageNumber(std::string_view text);
  // Makes sure DevNames and DevMode exist.
  virtual bool GetPrinterSetup();
  virtual int StartDocument();
  virtual bool Preview();
  virtual bool CreateTextFont();
  virtual void ResetPageSpecs();
  virtual std::string GetDeviceName();
  virtual bool ChoosePrinter();
  // The named printer's default DEVMODE, nullopt when it cannot be had.
  virtual std::optional<spool::DevModeBlock> GetDefaultDevMode();

  // ---- device-level operations used by the page and document control ----
  virtual int StartDoc(gdi::Hdc dc);
  virtual int StartPage(gdi::Hdc dc);
  virtual int EndPage(gdi::Hdc dc);
  virtual int EndDoc(gdi::Hdc dc);
  virtual bool DeleteDC(gdi::Hdc dc);
  virtual void NoteExtent(int32_t x, int32_t y);

  // ---- printer set-up and opening ----
  bool OpenPrinter();
  // DEVNAMES from the parameters' printer text; "driver,device,port".
  void BuildDevNames();
  std::optional<spool::DevModeBlock> BuildDevMode();
  std::string GetDevNamesText() const;
  std::string GetRawPortName();

  // ---- pages and the end of the job ----
  bool EnsureOpen();
  bool BeginPage();
  bool FinishPage(bool force);
  // -1 when all went well, 0 when something failed; detail 1 preview
  // cancelled, 2 page range ended.
  int CloseJob(bool release, bool form_feed, int* detail = nullptr);
  int EndJob(bool release, int* detail = nullptr) { return CloseJob(release, false, detail); }
  void CancelJob(bool log_it);

  // ---- data entry ----
  // Encoding kinds: 0 ANSI, 1 OEM, 3 UTF-8, 4 unchanged.
  bool WriteData(std::string_view data, int encoding, int national_variant, bool interpret);

  // ---- fields ----
  shell::parameter_type& Settings;
  std::string DocumentName{kDefaultDocumentName};
  gdi::Hdc DC{};
  uint8_t InputEncoding = 0;
  uint8_t PrintLevel = 0;
  int32_t FirstPage = 1, LastPage = 65534;
  page_metrics_type PageMetrics;
  int32_t PageHeightDots = 0, PageWidthDots = 0;
  uint8_t FontCharSet = 0;
  uint32_t LastError = 0;
  uint8_t DetectedPrintLevel = 0;
  std::string PrinterHandle;  // the CUPS destination of print level 2
  uint32_t SpoolJobId = 0;
  std::optional<spool::DevNames> DevNames;
  std::optional<spool::DevModeBlock> DevMode;
  uint8_t InputState = 0;   // 0 no input yet, 1 look-ahead filling, 2 streaming
  int32_t JobId = 0;
  uint8_t OpenState = 0;    // 0 closed, 1 document open, 2 page started
  int32_t PageNumber = 0;
  std::function<bool()> PageHook;
  bool TranslatePCL = false;
  bool AlwaysTranslatePCL = false;
  bool TranslatingPCL = false;
  bool ProcessText = true;
  bool RevertToDefaultPrinter = true;
  // ReplacePatterns/ReplaceTexts/ReplaceLines of the markup, read by the raw
  // levels as RegexPatterns/RegexReplacements.
  replace_list Replacements;
  int32_t MaxX = 0, MaxY = 0;
  int ReplySocket = -1;  // the received socket, for status answers

 protected:
  // The raw spooler job of print level 2.
  std::unique_ptr<spool::RawJob> spool_job_;
  // True when the set-up was made without any printer (no CUPS, or no
  // destination): files can still be written, a printer cannot be opened.
  bool no_printer_ = false;

 private:
  bool open_spooler();
  bool open_port_or_file();
  bool open_device_context();
  bool write_device_level(std::string_view data, int encoding);
  bool flush_held_raw();
  // The end of the last raw block after its last line feed, held back while
  // replacements apply, so that no match is cut at a block border.
  std::string raw_held_;
};

// Every message of the job engine goes through JobLog to the host's hook;
// debug-only messages are sent only with the parameters' debug flag on.
using job_log_hook = std::function<void(const std::string& message, bool once)>;
void SetJobLogHook(job_log_hook hook);
void JobLog(std::string message, bool once = false);
void JobDebugLog(const zt_job& job, std::string message, bool once = false);

// The process-wide printer job and the job the job loop feeds.
zt_job& DefaultJob();
extern zt_job* CurrentJob;

// The job for a print-to name: the default job for a printer name; the PDF,
// FAX32, EMF and TIF schemes make their own jobs once those are built (until
// then they fail: nullptr, with a log line).
zt_job* CreateJobForPrintTo(std::string_view print_to_name);
// Frees a job made by CreateJobForPrintTo (never the default job).
void DestroyJob(zt_job* job);

// Printer errors: the message box text, or in quiet mode the log line.
std::string PrinterErrorText(uint32_t code);
void ReportPrinterError(uint32_t code);
void ReportPrinterDialogError(uint32_t code);

// The installed printers sorted without regard to case.
std::vector<std::string> EnumPrinterNames();
// A name with "*" becomes the first printer (sorted) that begins with the
// text before the "*"; other names come back unchanged.
std::string ResolvePrinterName(std::string_view name);

// The printers whose port (device URI) is the given text, ignoring case:
// the last one's name, or all joined by ", "; empty when none.
std::string FindPrintersOnPort(std::string_view port, bool last_only);

// The raw output of print level 3 (process-wide).
int OpenRawOutput(const std::string& name);
int OpenRawOutputLogged(const zt_job& job, const std::string& name);
bool WriteRawOutput(const zt_job& job, std::string_view data);
// Closes the raw output; 0 or the errno of writing its last data.
int CloseRawOutput();
spool::RawPort& RawOutput();
// The name the patterns of a raw target give: runs of "%i" become a
// sequence number of that many digits (the first free name), date and time
// letters after "%" the current date and time.
std::string ExpandRawOutputName(const std::string& name);

// Shared routines of the job unit.
int32_t NearestInt(double x);
int32_t StepTowardZero(int32_t n);

}  // namespace tessara::job

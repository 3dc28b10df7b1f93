// Printers and spooler jobs over CUPS. Printer names are CUPS destination
// names; the default printer is CUPS's default. Every call connects to the
// CUPS server named by CUPS_SERVER (or the local default) with a short
// connect time-out, so that a missing server fails fast.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spool/devmode.h"
#include "platform/spool/media.h"

namespace tessara::spool {

// Error codes of this layer, kept in the engine's last-error field. They
// keep the values the engine's callers test for.
enum SpoolErrorCode : uint32_t {
  kErrorNone = 0,
  kErrorAccessDenied = 5,            // the server refused the request
  kErrorInvalidHandle = 6,           // a job that is not open
  kErrorWriteFault = 29,             // data did not reach the server
  kErrorNotSupported = 50,           // the operation does not exist for CUPS
  kErrorInvalidPrinterName = 1801,   // no such destination
  kErrorSpoolerUnavailable = 1722,   // no CUPS server answers
  kErrorPrintCancelled = 63,         // the job was cancelled
};

struct SpoolError {
  uint32_t code = kErrorNone;
  std::string text;  // our short text, then the server's message when it gave one
  explicit operator bool() const { return code != kErrorNone; }
};

// The text for one of the codes above ("" for 0).
std::string spool_error_text(uint32_t code);

// How long this layer waits: for a connection to the print server, and for
// a request or a transfer of job data that makes no progress. Queries about
// printers wait at most 30 seconds, or the data time-out when shorter.
struct SpoolTimeouts {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds data{300000};
};
void set_timeouts(const SpoolTimeouts& timeouts);

// Points this process at a CUPS server ("host:port" or a socket path); an
// empty text goes back to CUPS_SERVER and the built-in default.
void set_server(const std::string& server);

// Destination names, sorted without regard to case. Empty when there is no
// server or no printer; the error says which.
std::vector<std::string> list_printers(SpoolError* error = nullptr);

// CUPS's default destination (lpoptions and LPDEST/PRINTER included).
std::optional<std::string> default_printer(SpoolError* error = nullptr);

struct PrinterInfo {
  std::string name;
  std::string device_uri;  // "" when the server does not tell it
  bool is_default = false;
};

// The destination of that name (case as CUPS matches it), or nullopt with
// kErrorInvalidPrinterName / kErrorSpoolerUnavailable.
std::optional<PrinterInfo> find_printer(std::string_view name, SpoolError* error = nullptr);

// DEVNAMES of a destination: driver "CUPS", the device name, the device URI.
DevNames devnames_for(const PrinterInfo& printer);

// The destination's default settings as a DEVMODE: paper, orientation,
// copies, resolution, colour, sides, collation, source and media type as far
// as the destination states them. No driver bytes.
std::optional<DevModeBlock> default_devmode(std::string_view name, SpoolError* error = nullptr);

// The values a destination supports for a job attribute ("media",
// "media-source", "media-type"), as it names them; empty when it states
// none or cannot be asked.
std::vector<std::string> supported_values(std::string_view printer, const char* attribute,
                                          SpoolError* error = nullptr);

// The names people know a destination's papers by ("US Letter" for
// na_letter_8.5x11in), one for each of `media` in order, as CUPS words them
// in the user's language; a paper CUPS has no name for keeps its keyword.
std::vector<std::string> media_names(std::string_view printer, const std::vector<std::string>& media);

// The geometry a device context of the printer has, in dots.
struct DeviceGeometry {
  int dpi_x = 600;
  int dpi_y = 600;
  int physical_width = 0;    // PHYSICALWIDTH
  int physical_height = 0;   // PHYSICALHEIGHT
  int offset_x = 0;          // PHYSICALOFFSETX: left edge of the printable area
  int offset_y = 0;          // PHYSICALOFFSETY
  int printable_width = 0;   // HORZRES
  int printable_height = 0;  // VERTRES
  int paper_width = 0;       // tenths of a millimetre, as the page is turned
  int paper_length = 0;
};

// The page size of the current locale's paper (LC_PAPER), tenths of a
// millimetre; A4 when the locale says nothing.
PaperSize locale_paper();

// The geometry for a printer and a DEVMODE: the DEVMODE's paper, orientation
// and resolution where it states them, else the destination's default media
// and resolution, else 600 dpi and the locale's paper. Margins come from the
// destination's media description (none when it gives none). Without a
// printer name only the DEVMODE and the defaults are used.
DeviceGeometry device_geometry(std::string_view printer, const DevMode* dm, SpoolError* error = nullptr);

// One spooler job: data of type application/vnd.cups-raw (or the format
// given at its start), streamed to the server as it is written.
class RawJob {
 public:
  // Creates the job on the printer with the title and attributes, and starts
  // its one document. nullptr with the error on failure.
  static std::unique_ptr<RawJob> start(std::string_view printer, std::string_view title,
                                       const JobAttributes& attributes, SpoolError* error = nullptr,
                                       std::string_view format = "application/vnd.cups-raw");
  ~RawJob();  // cancels a job that was not finished
  RawJob(const RawJob&) = delete;
  RawJob& operator=(const RawJob&) = delete;

  int id() const { return job_id_; }
  const std::string& printer() const { return printer_; }

  bool write(std::span<const uint8_t> data, SpoolError* error = nullptr);
  bool write(std::string_view data, SpoolError* error = nullptr) {
    return write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), error);
  }
  // Ends the document: the job is then queued for printing.
  bool finish(SpoolError* error = nullptr);
  // Cancels the job (its data is discarded).
  void cancel();

 private:
  struct Impl;
  explicit RawJob(std::unique_ptr<Impl> impl, std::string printer, int id);
  std::unique_ptr<Impl> impl_;
  std::string printer_;
  int job_id_ = 0;
  bool open_ = true;
};

// Chaining: while a chain is on, every job started on one printer becomes a
// further document of one CUPS job, which prints only when the chain ends,
// so that no other job comes between them.  A job started on another
// printer ends the chain on the first and starts one there.
void begin_job_chain();
bool job_chain_active();
// Ends the chain: its job takes no more documents and prints, and the jobs
// held for it (chain_new_printer_jobs) are released in the order they were
// held, each said to `log`.  The id of the chain's own job (0 when no job
// was chained), or -1 with the error when it could not be closed.
int end_job_chain(SpoolError* error = nullptr, const std::function<void(const std::string&)>& log = {});
// Jobs other programs made for the run's inputs join the chain: every job
// waiting in the printer's queue whose title holds one of `stems` (input
// names without folder and extension) is held, in queue order, to be
// released when the chain ends; a job chained already is not held again,
// and a chain holds at most 255 jobs.  Each step and failure is said to
// `log`; a failed hold ends the scan.  Answers how many jobs were held.
// Only the chain's own jobs are taken: those of this process's user, made
// after `after_id` (the last job id the server had given out when the
// program that printed them was started; ids only grow), so that an earlier
// run's job, or another user's, of the same name stays as it is.
int chain_new_printer_jobs(std::string_view printer, const std::vector<std::string>& stems,
                           const std::function<void(const std::string&)>& log, int after_id = 0);
// The job the run itself has just made (by its id) joins the chain as
// chain_new_printer_jobs takes one: true when it was held.
bool chain_printer_job(std::string_view printer, int job_id, const std::function<void(const std::string&)>& log);
// The last job id the server has given out on `printer` (0 when none).
int last_job_id(std::string_view printer);

// Every job a chain holds, and the chain's own job while it takes further
// documents, is noted in a record of the process in `folder` (made when
// needed) until the chain ends, so that a run ended by a signal, or killed,
// leaves no job held: a signal's clean-up (release_chain_after_signal)
// and any later run (release_gone_chains) release the jobs of a record
// whose process is gone.  An empty folder keeps no record.
void set_job_chain_records(const std::string& folder);
// Releases the jobs of the records in the folder whose processes are gone,
// each said to `log`, and removes those records; answers how many jobs.
int release_gone_chains(const std::function<void(const std::string&)>& log = {});
// Releases the jobs of one record and removes it (the helper a signal's
// clean-up starts): true when every job was released or gone.
bool release_chain_record(const std::string& path, const std::function<void(const std::string&)>& log = {});
// Safe in a signal handler: when this process's chain holds jobs, a helper
// program (this program, started with kReleaseHeldJobsSwitch and the
// record's path) releases them once the process is gone.
void release_chain_after_signal() noexcept;
inline constexpr std::string_view kReleaseHeldJobsSwitch = "--release-held-jobs";

// Prints a file as it is: CUPS finds its type and converts it for the
// printer. The job id, or 0 with the error.
int print_file(std::string_view printer, const std::string& path, std::string_view title,
               SpoolError* error = nullptr);

enum class JobState { pending, held, processing, stopped, canceled, aborted, completed };

struct JobInfo {
  int id = 0;
  std::string title;
  JobState state = JobState::pending;
  std::string user;        // the job's owner
  long long size = 0;      // bytes, as the server counts them (whole kilobytes)
  int impressions_completed = 0;  // pages printed so far
  int impressions = 0;            // pages in all, when the job states it
  bool done() const {
    return state == JobState::canceled || state == JobState::aborted || state == JobState::completed;
  }
};

// The attribute that names a job's owner (requesting-user-name) among the
// attributes of RawJob::start: the server records the job under that name
// where it takes the client's word for it.  Not sent as a job attribute.
inline constexpr std::string_view kJobOwnerAttribute = "requesting-user-name";
// The job's page count among the attributes of RawJob::start, so that the
// queue can tell how much of a waiting job is still to print.  Left out of a
// chained job: its later documents' pages are not known when it is made.
inline constexpr std::string_view kJobImpressionsAttribute = "job-impressions";

// The jobs of a printer, queued and finished ones (only those not yet done
// with `active_only`), in id order.  Impressions are read only with
// `with_impressions` (one more request per job).
std::vector<JobInfo> list_jobs(std::string_view printer, SpoolError* error = nullptr, bool active_only = false,
                               bool with_impressions = false);
// Cancels one job of the printer; false with the error when the server
// refused or is gone.
bool cancel_job(std::string_view printer, int job_id, SpoolError* error = nullptr);
// The newest job of the printer with that title.
std::optional<JobInfo> last_job_titled(std::string_view printer, std::string_view title,
                                       SpoolError* error = nullptr);
// Follows a job until it is done and answers its final state; nullopt when
// the job cannot be found, the server is gone, or the time-out passes.
std::optional<JobState> wait_for_job(std::string_view printer, int job_id, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds poll = std::chrono::milliseconds(1000));

}  // namespace tessara::spool

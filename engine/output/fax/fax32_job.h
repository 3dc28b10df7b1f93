// The "FAX32://number?key=value..." job: the pages are rendered in fax form
// (1728 pixels wide, 204 x 196 dpi, CCITT Group 4) into a temporary TIFF
// file, which goes to the fax server through sendfax when the document ends
// and is removed then, sent or not.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/output/tif_job.h"

namespace tessara::fax {

// Fax form: the width, resolution and compression a fax machine takes.
inline constexpr int32_t kFaxWidth = 1728;
inline constexpr int32_t kFaxXDpi = 204, kFaxYDpi = 196;

// Puts a TIFF job in fax form: every page it writes, drawn from a text or
// taken from an image or fax file, is black and white, Group 4, kFaxWidth
// pixels wide at kFaxXDpi x kFaxYDpi.  Every job that makes fax pages
// passes here, so no page of a fax takes another resolution.
void ApplyFaxForm(job::tif_job& job);

// A TIFF job that writes its pages in fax form to `file`.
class fax_tif_job : public job::tif_job {
 public:
  explicit fax_tif_job(const std::string& file);
  // Ghostscript writes PostScript and PDF pages in fax form too: each page
  // scaled to lie whole inside the fax page.
  std::vector<std::string> PostScriptDevice() override;
};

// The fields a "FAX32://" target may set.
struct fax32_fields {
  std::string number, to, fromnumber, fromname, note, subject, coverpage, docname;
};

// number := the target up to the first "?"; then "key=value" items (keys
// without regard to case, each part cut to 255 characters) set coverpage,
// to (the recipient's name), fromnumber, note, subject, fromname and
// docname; other keys are ignored.
bool ParseFax32Options(const std::string& target, fax32_fields& fields);

// A cover page named without a folder is looked for in the data folders
// (the user's, then all users', then the shared data); the name comes back
// unchanged when it has a folder or is not found.
std::string ResolveCoverPage(const std::string& name);

// The fax server the job's faxes go to: `server` when set, else the
// "faxserver" setting of [Fax32]; empty for sendfax's own default.
std::string FindFaxPrinter(const std::string& server);

class fax32_job_class : public fax_tif_job {
 public:
  // `target`: the text after "FAX32://".
  explicit fax32_job_class(std::string target);
  ~fax32_job_class() override;

  std::string GetDeviceName() override;
  // A fax it sends; the fax pages it only writes are a TIFF.
  job::output_form OutputForm() override { return job::output_form::fax; }
  bool ChoosePrinter() override;
  gdi::Hdc CreateJobDC(bool information_only) override;
  int EndDoc(gdi::Hdc dc) override;
  bool PlaceTurnedPostScript(int fd, std::string& why) override;

  std::string Target;
  fax32_fields Fields;
  std::string FaxServer, FaxPrinter;

 private:
  void remove_pages();
  // Sends the pages written (`written` > 0) to the fax server: 1 when it
  // took them, 0 (the job failed, logged) when not.
  int send_pages(int written);
  std::string pages_file_;
};

// The job of a "FAX32://" print-to name, from the text after the scheme;
// while RenderFaxPages runs, a job that only writes the fax pages.
std::unique_ptr<job::zt_job> MakeFax32Job(std::string_view target);

// Runs one input through the job loop to a print-to name (the run installs
// it: the job loop lies above this unit); true when the run succeeded.
using file_runner = bool (*)(const std::string& input, const std::string& print_to);
void InstallFaxRenderer(file_runner runner);

// Renders one input in fax form into `output` through the job loop (its
// settings and the profile as they stand); false when no page was written.
bool RenderFaxPages(const std::string& input, const std::string& output);

// Writes the pages of a TIFF file in fax form into `output`, each of them
// whatever the run's print level or page range (pages already in that form
// go as they are); false, logged, when not every page could be written.
bool WriteFaxFormTiff(const std::string& input, const std::string& output);

}  // namespace tessara::fax

#include "engine/output/fax/fax32_job.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/job/job_factory.h"
#include "engine/output/fax/sendfax.h"
#include "engine/output/mail/email_send.h"
#include "engine/shell/config.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/job_params.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::fax {

namespace fs = std::filesystem;

namespace {

// Set while RenderFaxPages runs: the "FAX32" job made then only writes
// its pages to this file.
std::string* render_target = nullptr;
file_runner installed_runner = nullptr;

bool is_file(const std::string& name) {
  std::error_code ec;
  return !name.empty() && fs::is_regular_file(name, ec);
}

// The pages' file is made empty when a job starts: only written pages count.
bool has_content(const std::string& name) {
  std::error_code ec;
  return is_file(name) && fs::file_size(name, ec) > 0 && !ec;
}

// A letter sheet's length at the fax's line resolution.
int32_t fax_page_height() { return job::NearestInt(2794 / 254.0 * kFaxYDpi); }

}  // namespace

void ApplyFaxForm(job::tif_job& job) {
  job.PixelFormat = job::tif_job::kMono;
  job.Compression = image::tiff_compression::group4;
  // The resolution is the job's own: an image or fax file of another is
  // scaled to it rather than keeping its own.
  job.OptionFlags = job::tif_job::kFlagFormat | job::tif_job::kFlagCompression | job::tif_job::kFlagWidth |
                    job::tif_job::kFlagDensity;
  job.XResolution = job.FileXResolution = kFaxXDpi;
  job.YResolution = job.FileYResolution = kFaxYDpi;
  job.FaxWidth = kFaxWidth;
  job.PageWidth = job.BitmapWidth = kFaxWidth;
  job.PageHeight = job.BitmapHeight = fax_page_height();
}

fax_tif_job::fax_tif_job(const std::string& file) : tif_job(file) {
  FileName = file;
  ApplyFaxForm(*this);
  // The file is the engine's own temporary one: it is replaced, not
  // numbered, and read as soon as its document ends (a fax sent then).
  NamedByPrintTo = true;
  NamedAtDocumentEnd = true;
}

std::vector<std::string> fax_tif_job::PostScriptDevice() {
  const int32_t height = fax_page_height();
  return {"-sDEVICE=tiffg4",
          "-r" + std::to_string(kFaxXDpi) + "x" + std::to_string(kFaxYDpi),
          "-g" + std::to_string(kFaxWidth) + "x" + std::to_string(height),
          "-dFIXEDMEDIA",
          "-dFitPage",
          "-c",
          job::UnsizedPageRequest()};
}

bool ParseFax32Options(const std::string& target, fax32_fields& f) {
  const job::output_options options = job::SplitOutputOptions(target);
  f.number = options.file_name;
  for (const auto& [key, value] : options.items) {
    std::string* field = key == "coverpage"    ? &f.coverpage
                         : key == "to"         ? &f.to
                         : key == "fromnumber" ? &f.fromnumber
                         : key == "note"       ? &f.note
                         : key == "subject"    ? &f.subject
                         : key == "fromname"   ? &f.fromname
                         : key == "docname"    ? &f.docname
                                               : nullptr;
    if (field) *field = value;
  }
  return true;
}

std::string ResolveCoverPage(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  for (const std::string* folder : {&shell::UserDataFolder, &shell::CommonDataFolder, &shell::SharedDataFolder}) {
    if (folder->empty()) continue;
    const std::string path = (fs::path(*folder) / name).string();
    if (is_file(path)) return path;
  }
  return name;
}

std::string FindFaxPrinter(const std::string& server) {
  return server.empty() ? shell::ProgramDefaults.fax32.faxserver : server;
}

fax32_job_class::fax32_job_class(std::string target)
    // Made when the job starts, so jobs faxing at once never share pages.
    : fax_tif_job(shell::CreateTempFile("ZtFax32Job", ".tif")),
      Target(std::move(target)) {
  DocumentName = "FAX32";
  FaxServer = shell::CurrentProfile.fax.faxserver;
  pages_file_ = OptionText;
  // Handed to sendfax: an ending signal removes it too.
  shell::NoteTemporary(pages_file_);
}

fax32_job_class::~fax32_job_class() { remove_pages(); }

void fax32_job_class::remove_pages() {
  std::error_code ec;
  if (pages_file_.empty()) return;
  fs::remove(pages_file_, ec);
  shell::ForgetTemporary(pages_file_);
}

std::string fax32_job_class::GetDeviceName() { return "FAX32://" + Target; }

bool fax32_job_class::ChoosePrinter() {
  job::JobDebugLog(*this, "Printer setup ignored");
  return true;
}

gdi::Hdc fax32_job_class::CreateJobDC(bool information_only) {
  const auto& fax = shell::CurrentProfile.fax;
  Fields = {};
  Fields.fromname = fax.from;
  Fields.fromnumber = fax.fromnumber;
  Fields.to = fax.name;
  Fields.note = fax.notes;
  Fields.subject = fax.subject;
  Fields.coverpage = fax.coverpage;
  Fields.docname = shell::CurrentProfile.profile.docname;
  if (!Target.empty()) ParseFax32Options(Target, Fields);
  FaxPrinter = FindFaxPrinter(FaxServer);
  if (!FaxPrinter.empty()) job::JobLog("Fax printer is: " + FaxPrinter);
  if (pages_file_.empty()) {
    job::JobLog("Fax to " + Fields.number + " not sent: its pages could not be created in " + shell::TempFolder);
    shell::set_exit_code(shell::exit_fax_failed);
    LastError = job::kErrorPortOpen;
    return {};
  }
  return fax_tif_job::CreateJobDC(information_only);
}

int fax32_job_class::EndDoc(gdi::Hdc dc) { return send_pages(fax_tif_job::EndDoc(dc)); }

bool fax32_job_class::PlaceTurnedPostScript(int fd, std::string& why) {
  // Ghostscript's fax pages are sent as drawn pages are, when they are in
  // place: the job ends with them, not with a document of its own.
  const bool placed = fax_tif_job::PlaceTurnedPostScript(fd, why);
  if (!placed) {
    remove_pages();
    return false;
  }
  if (send_pages(1) == 0) {
    why = "the fax was not sent";
    return false;
  }
  return true;
}

int fax32_job_class::send_pages(int written) {
  // The page counter stands one past the last page the job finished.
  const int32_t pages = std::max<int32_t>(0, PageNumber - 1);
  if (!Fields.coverpage.empty()) {
    if (FirstPage > pages) {
      job::JobLog("Can't start on page " + std::to_string(FirstPage) + "; job contains " + std::to_string(pages) +
                  " pages");
    } else if (FirstPage != 1 || LastPage < pages) {
      job::JobLog("Printed pages " + std::to_string(FirstPage) + " through " +
                  std::to_string(std::min(LastPage, pages)));
    }
  }
  auto failed = [&](const std::string& why) {
    job::JobLog("Fax to " + Fields.number + " not sent: " + why);
    shell::set_exit_code(shell::exit_fax_failed);
    LastError = job::kErrorPortOpen;
    job::NotePrinterError(LastError, why);
    remove_pages();
    return 0;
  };
  if (written <= 0) return failed("the fax pages could not be written");
  if (!has_content(pages_file_)) return failed("the job has no pages");

  sendfax_request request;
  request.server = FaxPrinter;
  request.from = Fields.fromname;
  request.subject = Fields.subject;
  // A note naming a text file is sent as that file's text.
  request.note = shell::replace_all(shell::replace_all(output::NoteText(Fields.note, false), "\r\n", "\n"), "|", "\n");
  request.recipients.push_back({Fields.to, Fields.number});
  request.files.push_back(pages_file_);
  if (!Fields.coverpage.empty()) {
    request.cover = ResolveCoverPage(Fields.coverpage);
    std::string refusal;
    if (!is_file(request.cover)) {
      refusal = "the cover page is not there";
    } else if (shell::CommandParameters.from_outside && !shell::OutsideJobMayReach(request.cover)) {
      refusal = "the cover page lies outside the base folder of a job from outside the machine";
    }
    if (!refusal.empty()) {
      // The pages go without it, as a cover page never stops a fax.
      job::JobLog("Fax32 coverpage problem, faxing without a coverpage. Error is " + refusal + ": " + Fields.coverpage);
      request.cover.clear();
    }
  }
  std::string why;
  const bool sent = RunSendfax(request, why);
  if (!sent) return failed(why);
  remove_pages();
  job::JobLog("Fax sent to " + Fields.number);
  return 1;
}

bool RenderFaxPages(const std::string& input, const std::string& output) {
  if (!installed_runner) {
    shell::WriteLog("Fax pages cannot be rendered in this build: " + input);
    return false;
  }
  // The output is the caller's own fresh file: the pages replace it.
  std::string target = output;
  render_target = &target;
  const bool ran = installed_runner(input, "FAX32://");
  render_target = nullptr;
  return ran && has_content(output);
}

bool WriteFaxFormTiff(const std::string& input, const std::string& output) {
  fax_tif_job job(output);
  std::size_t pages = 0;
  std::string why;
  job.WriteImageFile(input, pages, why);
  if (why.empty() && pages == 0) why = "it holds no page";
  if (why.empty() && job.EndDoc({}) == 0) why = "the pages could not be written";
  if (!why.empty()) shell::WriteLog("Fax pages of " + input + " not made: " + why);
  return why.empty() && has_content(output);
}

void InstallFaxRenderer(file_runner runner) { installed_runner = runner; }

std::unique_ptr<job::zt_job> MakeFax32Job(std::string_view target) {
  if (render_target) return std::make_unique<fax_tif_job>(*render_target);
  return std::make_unique<fax32_job_class>(std::string(target));
}

}  // namespace tessara::fax

#include "engine/job/printer_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/job/held_bytes.h"
#include "engine/job/job_factory.h"
#include "engine/job/zt_job.h"
#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/emf_record_dc.h"
#include "platform/spool/media.h"
#include "platform/spool/submit.h"
#include "engine/shell/temp_files.h"
#include "platform/files/confined_open.h"
#include "platform/files/output_file.h"

namespace tessara::job {

namespace {

int hundredths_mm(int dots, int dpi) { return dpi > 0 ? NearestInt(dots * 2540.0 / dpi) : 0; }

// A file only this user can read, removed when it goes out of scope.
class private_temp_file {
 public:
  explicit private_temp_file(const std::string& folder) {
    std::string pattern = folder;
    if (!pattern.empty() && pattern.back() != '/') pattern += '/';
    // The process mark lets a later start remove the file of a run that died.
    pattern += "tessara-print" + files::process_mark(shell::kTempMark) + "XXXXXX.pdf";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemps creates the file 0600 and fails rather than reuse a name.
    int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) {
      error_ = std::strerror(errno);
      return;
    }
    // The pages are written over it: under a received job's gate it is
    // this run's own file, not another's to keep.
    files::note_own_file(fd);
    ::close(fd);
    path_ = name.data();
  }
  ~private_temp_file() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  private_temp_file(const private_temp_file&) = delete;
  private_temp_file& operator=(const private_temp_file&) = delete;
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_, error_;
};

}  // namespace

gdi::Hdc printer_info_dc(const spool::DeviceGeometry& g, const spool::DevMode* dm) {
  gdi::DeviceInfo dev;
  dev.dpi_x = g.dpi_x;
  dev.dpi_y = g.dpi_y;
  dev.width = g.printable_width;
  dev.height = g.printable_height;
  dev.physical_width = g.physical_width;
  dev.physical_height = g.physical_height;
  dev.offset_x = g.offset_x;
  dev.offset_y = g.offset_y;
  dev.bits_per_pixel = dm && dm->has(spool::DM_COLOR) && dm->dmColor == spool::DMCOLOR_MONOCHROME ? 1 : 24;
  dev.technology = gdi::technology::rasprinter;
  return gdi::create_info_dc(dev);
}

printer_pages::printer_pages(gdi::Hdc reference, const spool::DeviceGeometry& g,
                             std::optional<spool::DevModeBlock> dm) {
  take_setup(reference, g, std::move(dm));
}

void printer_pages::take_setup(gdi::Hdc reference, const spool::DeviceGeometry& g,
                               std::optional<spool::DevModeBlock> dm) {
  if (reference_) gdi::delete_dc(reference_);
  reference_ = reference;
  geometry_ = g;
  devmode_ = std::move(dm);
  frame_ = {0, 0, hundredths_mm(g.printable_width, g.dpi_x), hundredths_mm(g.printable_height, g.dpi_y)};
}

bool printer_pages::reset(gdi::Hdc reference, const spool::DeviceGeometry& g, const spool::DevModeBlock& dm) {
  if (recording_) return false;
  take_setup(reference, g, dm);
  return true;
}

printer_pages::~printer_pages() {
  if (recording_) gdi::close_enh_metafile(recording_);
  if (reference_) gdi::delete_dc(reference_);
  if (page_file_ >= 0) ::close(page_file_);
}

void printer_pages::drop_pages() {
  pages_.clear();
  // The next document's pages are written over the file from its start.
  if (page_file_ >= 0 && page_file_size_ > 0 && ::ftruncate(page_file_, 0) == 0) page_file_size_ = 0;
}

bool printer_pages::store(page& p, const std::vector<uint8_t>& emf) {
  if (page_file_ < 0) {
    page_file_ = OpenScratchFile("pages");
    if (page_file_ < 0) return false;
    page_file_size_ = 0;
  }
  if (!WriteAllAt(page_file_, emf.data(), emf.size(), page_file_size_)) return false;
  p.offset = page_file_size_;
  p.length = emf.size();
  page_file_size_ += emf.size();
  return true;
}

std::vector<uint8_t> printer_pages::load(const page& p) const {
  if (!p.emf.empty()) return p.emf;
  std::vector<uint8_t> emf(size_t(p.length));
  if (!ReadAllAt(page_file_, emf.data(), emf.size(), p.offset)) return {};
  return emf;
}

gdi::Hdc printer_pages::start_page() {
  if (recording_) gdi::close_enh_metafile(recording_);
  recording_ = gdi::create_enh_metafile(reference_, &frame_);
  return recording_;
}

bool printer_pages::end_page(bool keep, bool turned) {
  if (!recording_) return false;
  std::vector<uint8_t> emf = gdi::close_enh_metafile(recording_);
  recording_ = {};
  if (emf.empty()) return false;
  if (!keep) return true;
  page p{{}, 0, 0, geometry_, devmode_, turned};
  if (!store(p, emf)) {
    // Without the page file the page stays in memory, as it would print.
    if (!page_file_failed_)
      JobLog("The printer's pages are kept in memory: their file could not be written: " +
             std::string(std::strerror(errno)));
    page_file_failed_ = true;
    p.emf = std::move(emf);
  }
  pages_.push_back(std::move(p));
  return true;
}

bool printer_pages::write_pdf(zt_job& job, const std::string& path) {
  job_maker maker = job.Parts->find_output("PDF");
  if (!maker) {
    JobLog("Printing drawn pages needs PDF output, which is not available in this build", true);
    return false;
  }
  // The file is the engine's own, made free for it: the collision policy
  // ("protect", "rename") is for the outputs the user names, and under it
  // the PDF would go beside the file that is printed.
  struct own_file_policy {
    std::string saved = std::exchange(shell::CurrentProfile.profile.overwrite, "overwrite");
    ~own_file_policy() { shell::CurrentProfile.profile.overwrite = saved; }
  } policy;
  std::unique_ptr<zt_job> pdf = maker(path);
  pdf->Parts = job.Parts;
  pdf->DocumentName = job.DocumentName;
  pdf->DevMode = job.DevMode;
  pdf->InitJobSettings();
  // The printer job already chose its pages: every recorded one is printed.
  pdf->FirstPage = 1;
  pdf->LastPage = INT32_MAX;
  // The PDF starts with the set-up of the first page; a page drawn for
  // another paper or orientation carries its own.
  const std::optional<spool::DevModeBlock>* current =
      pages_.empty() ? &job.DevMode : &pages_.front().devmode;
  gdi::Hdc dc = pdf->CreateDC("", "", "", *current ? &**current : nullptr);
  if (!dc) return false;
  pdf->DC = dc;
  bool ok = pdf->StartDoc(dc) > 0;
  for (size_t i = 0; ok && i < pages_.size(); ++i) {
    const page& p = pages_[i];
    if (p.devmode && (!*current || (*current)->pub.to_bytes() != p.devmode->pub.to_bytes())) {
      pdf->ResetDC(dc, *p.devmode);
      current = &p.devmode;
    }
    // The printable area of the printer, in the PDF page's own units.
    const spool::DeviceGeometry& g = p.geometry;
    const double sx = pdf->GetDeviceCaps(dc, gdi::caps::logpixelsx) / double(g.dpi_x);
    const double sy = pdf->GetDeviceCaps(dc, gdi::caps::logpixelsy) / double(g.dpi_y);
    const gdi::Rect where{NearestInt(g.offset_x * sx), NearestInt(g.offset_y * sy),
                          NearestInt((g.offset_x + g.printable_width) * sx),
                          NearestInt((g.offset_y + g.printable_height) * sy)};
    pdf->PageNumber = static_cast<int32_t>(i + 1);
    ok = pdf->StartPage(dc) > 0;
    pdf->PageTurned = p.turned;
    if (ok) {
      const std::vector<uint8_t> emf = load(p);
      if (emf.empty()) {
        JobLog("Page " + std::to_string(i + 1) + " could not be read back from the printer's page file");
        ok = false;
      } else if (!pdf->PlayMetafile(dc, emf, where)) {
        JobLog("Page " + std::to_string(i + 1) + " could not be played into the printer's PDF");
        ok = false;
      }
    }
    if (ok) ok = pdf->EndPage(dc) > 0;
  }
  if (ok) ok = pdf->EndDoc(dc) > 0;
  pdf->DeleteDC(dc);  // a document not ended is removed
  if (!ok) job.LastError = pdf->LastError ? pdf->LastError : kErrorPortOpen;
  return ok;
}

namespace {

// The printer's PDF in a private temporary file; an empty path (the reason
// logged) when it cannot be made.
std::unique_ptr<private_temp_file> temp_pdf(zt_job& job) {
  auto file = std::make_unique<private_temp_file>(shell::TempFolder.empty() ? std::string("/tmp")
                                                                               : shell::TempFolder);
  if (file->path().empty()) {
    JobLog("The printer's PDF could not be created: " + file->error());
    job.LastError = kErrorPortOpen;
  }
  return file;
}

}  // namespace

bool printer_pages::write_to_file(zt_job& job, const std::string& name) {
  auto file = temp_pdf(job);
  if (file->path().empty() || !write_pdf(job, file->path())) return false;
  int in = ::open(file->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    JobLog("The printer's PDF could not be read: " + std::string(std::strerror(errno)));
    job.LastError = kErrorPortOpen;
    return false;
  }
  // Through the raw output, as the raw levels print to a file: the same
  // name patterns and folders apply.
  int rc = OpenRawOutput(name, name == job.Settings.output_file_name && job.Settings.output_file_name_final);
  bool ok = rc == 0;
  if (!ok) JobLog("Unable to open " + name + ": " + std::string(std::strerror(rc)));
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      JobLog("The printer's PDF could not be read: " + std::string(std::strerror(errno)));
      ok = false;
    }
    if (n <= 0) break;
    ok = WriteRawOutput(job, std::string_view(buf, size_t(n)));
    if (!ok) JobLog("Unable to write " + name);
  }
  ::close(in);
  if (rc == 0) {
    int close_rc = CloseRawOutput(job.OutputsWaitFor());
    if (ok && close_rc != 0) {
      JobLog("Unable to write " + name + ": " + std::string(std::strerror(close_rc)));
      ok = false;
    }
  }
  if (!ok) {
    job.LastError = kErrorPortOpen;
    return false;
  }
  drop_pages();
  return true;
}

int printer_pages::submit(zt_job& job, const std::string& printer, const std::string& title) {
  auto temp = temp_pdf(job);
  const private_temp_file& file = *temp;
  if (file.path().empty()) return 0;
  if (!write_pdf(job, file.path())) return 0;
  spool::JobAttributes attributes;
  if (job.DevMode) attributes = spool::ipp_attributes_for(job.DevMode->pub);
  // Pages of both orientations: each PDF page carries its own, and one
  // orientation for the whole job would turn the others sideways.
  bool portrait = false, landscape = false;
  for (const page& p : pages_)
    (p.geometry.physical_width > p.geometry.physical_height ? landscape : portrait) = true;
  if (portrait && landscape)
    std::erase_if(attributes, [](const auto& a) { return a.first == "orientation-requested"; });
  if (!job.OwnerName.empty()) attributes.emplace_back(spool::kJobOwnerAttribute, job.OwnerName);
  attributes.emplace_back(spool::kJobImpressionsAttribute, std::to_string(pages_.size()));
  spool::SpoolError err;
  int id = spool::submit_document(printer, file.path(), "application/pdf", title, attributes, &err);
  if (id <= 0) {
    JobLog("The pages could not be sent to " + printer + ": " + err.text);
    job.LastError = err.code ? err.code : kErrorPortOpen;
    return 0;
  }
  drop_pages();
  return id;
}

}  // namespace tessara::job

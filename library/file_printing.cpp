#include "library/file_printing.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <utility>

#include "engine/input/charset.h"
#include "engine/input/image/dib_load.h"
#include "engine/input/image/scan_images.h"
#include "engine/input/sfile.h"
#include "engine/job/job_outcome.h"
#include "engine/job/routes.h"
#include "engine/job/zt_job.h"
#include "engine/run/job_run.h"
#include "engine/shell/config.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/confine.h"
#include "engine/shell/job_params.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "library/library_state.h"
#include "library/marksense.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/objects.h"
#include "platform/spool/cups_printer.h"
#include "engine/shell/temp_files.h"
#include "platform/files/output_file.h"

extern char** environ;

namespace tessara::library {

namespace fs = std::filesystem;
using input::sfile;

namespace {

// The print level is 0 for pictures and restored afterwards.
struct restore_level {
  explicit restore_level(uint8_t& level) : ref(level), saved(level) { level = 0; }
  ~restore_level() { ref = saved; }
  uint8_t& ref;
  uint8_t saved;
};

bool is_scan(const std::string& name) { return shell::to_upper(name).rfind("SCAN://", 0) == 0; }

// A file named in a call or a manifest, found where the engine finds its
// data files; a name with "://" is read as it is.
std::string located_entry(const std::string& entry, bool literal = shell::InputNamesLiteral()) {
  // A received job's input is the file it names, looked up nowhere else.
  if (literal) return entry;
  return entry.find("://") == std::string::npos ? shell::LocateDataFile(entry, {}) : entry;
}

// How the library prints a file: through the engine, on the road the
// command takes for it to the job's output; handed to the print server as it
// is (a file of a type the engine does not read, for a printer); or not at
// all, with the reason.
enum class file_road { engine, print_server, refused };

// What the input is, as the engine's reading of it tells; for a name with
// "://" the engine reads it as the command does.
file_road road_of(job::zt_job& job, const std::string& entry, const std::string& located, job::input_form& form,
                  std::string& why) {
  form = job::input_form::text;
  if (entry.find("://") != std::string::npos) return file_road::engine;
  form = job::InputFormOfFile(located, job.Parts ? *job.Parts : job::no_translators());
  const job::output_form out = job::OutputFormOf(job);
  const job::route way =
      job::route_for(form, out, job.AlwaysTranslatePCL || job.TranslatePCL || job.Settings.translate_pcl != 0);
  if (way.how == job::road::refused) {
    why = way.reason;
    return file_road::refused;
  }
  // Text in a file of a type the engine does not read as text (a word
  // processor's file, say) goes to a printer through the print server's own
  // filters, as it always has.
  static const char* const kinds[] = {"", ".txt", ".zt", ".ztml", ".wmf", ".emf", ".spl", ".pcl", ".tsv"};
  const std::string ext = shell::to_lower(fs::path(located).extension().string());
  const bool engine_type = std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return ext == k; });
  if (form == job::input_form::text && !engine_type && out == job::output_form::queue) return file_road::print_server;
  return file_road::engine;
}

// Printer languages and PDF are bytes for their reader: they pass into the
// job unconverted, whatever text encoding the call named.
bool binary_form(job::input_form form) {
  switch (form) {
    case job::input_form::pcl5:
    case job::input_form::pcl_xl:
    case job::input_form::hpgl:
    case job::input_form::postscript:
    case job::input_form::pdf:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> manifest_entries(const std::string& name) {
  std::string text;
  if (name.find("://") == std::string::npos) {
    const std::string located = shell::LocateDataFile(name, {});
    std::ifstream in(located, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    input::sfile_ptr f;
    sfile::Assign(f, name);
    sfile::Reset(f, 1);
    if (input::IOResult() == 0) {
      char block[257];
      for (int32_t got = 0;;) {
        sfile::BlockRead(f, block, sizeof block, got);
        if (input::IOResult() != 0 || got <= 0) break;
        text.append(block, static_cast<size_t>(got));
      }
      sfile::Close(f);
      input::IOResult();
    }
  }
  std::vector<std::string> entries;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() + 1 : end + 1;
    const size_t first = line.find_first_not_of(" \t\r");
    line = first == std::string::npos ? std::string() : line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    if (line.empty()) continue;
    std::error_code ec;
    if (line.find("://") != std::string::npos || fs::exists(fs::absolute(line, ec), ec)) entries.push_back(line);
  }
  return entries;
}

}  // namespace

bool PrintFileByType(job::zt_job& job, const std::string& name, int encoding) {
  const std::string located = located_entry(name);
  job::input_form form{};
  std::string why;
  switch (road_of(job, name, located, form, why)) {
    case file_road::print_server:
      // Not counted as a failure when it has no association.
      SmartPrintFile(located, JobPrinterName(job), false);
      return true;
    case file_road::refused:
      // Nothing of it is written, and nothing goes anywhere else instead.
      job::JobLog("Failed to print file: " + located + ": " + why);
      shell::set_failure_reason(why);
      return false;
    case file_road::engine:
      break;
  }
  if (binary_form(form)) encoding = job.InputState != 0 ? job.InputEncoding : encoding;
  job.InputName = located;
  input::sfile_ptr f;
  sfile::Assign(f, located);
  sfile::Reset(f, 1);
  if (input::IOResult() != 0) return false;
  std::string block(8192, '\0'), held;
  for (;;) {
    int32_t got = 0;
    sfile::BlockRead(f, block.data(), static_cast<int32_t>(block.size()), got);
    if (input::IOResult() != 0) {
      sfile::Close(f);
      input::IOResult();
      return false;
    }
    if (got <= 0) break;
    // A UTF-8 character cut at the block's end waits for the next block.
    std::string data = held + block.substr(0, static_cast<size_t>(got));
    const size_t end = encoding == input::kind_utf8 ? Utf8PieceEnd(data, data.size() - 1) : data.size();
    held = data.substr(end);
    data.resize(end);
    if (!WriteJobInput(job, data, encoding)) {
      sfile::Close(f);
      input::IOResult();
      return false;
    }
  }
  if (!held.empty()) WriteJobInput(job, held, encoding);
  sfile::Close(f);
  input::IOResult();
  job.EndJob(true);
  return true;
}

namespace {

// One scanned page through the engine's image printer, by way of a private
// BMP file.
bool print_scanned_page(job::zt_job& job, const image::Dib& page) {
  auto bitmap = gdi::bitmap_from_packed_dib(page);
  if (!bitmap) return false;
  gdi::DibInfo info;
  gdi::parse_dib_header(page, info);
  const auto dpi = [](int32_t ppm) { return static_cast<int32_t>(std::lround(ppm * 0.0254)); };
  const auto bmp = gdi::bmp_file_from_bitmap(*bitmap, dpi(info.x_ppm), dpi(info.y_ppm));
  std::string path = (shell::TempFolder.empty() ? std::string("/tmp") : shell::TempFolder) + "/ztdll-page" + files::process_mark(shell::kTempMark) + "XXXXXX.bmp";
  const int fd = mkstemps(path.data(), 4);
  if (fd < 0) return false;
  const bool written = shell::write_all(fd, std::string_view(reinterpret_cast<const char*>(bmp.data()), bmp.size()));
  close(fd);
  const bool printed = written && job.PrintGraphicsFile(path, false);
  std::error_code ec;
  fs::remove(path, ec);
  return printed;
}

// A scan under scan control: separator sheets split the pages into
// separate jobs, skipped sheets (and their backs) are dropped.
bool print_controlled_scan(job::zt_job& job, input::scan_param_type params) {
  const std::vector<image::Dib> pages = image::ScanImages(params);
  if (pages.empty()) {
    job::JobLog("Failed to print file: SCAN://" + params.source + ": " + image::LastImageError());
    return false;
  }
  return PrintPagesByKind(job, pages, PageKinds(params, pages.size()));
}

}  // namespace

bool PrintPagesByKind(job::zt_job& job, const std::vector<std::vector<uint8_t>>& pages, const std::vector<int>& kinds) {
  library_state& s = state();
  s.separated_job = 0;
  s.page_counts.assign(1, 0);
  size_t i = 0;
  // A first sheet that is not a page goes, and its back with it.
  if (!kinds.empty() && kinds[0] != 0) i = kinds.size() > 1 && kinds[1] == 3 ? 2 : 1;
  bool page_open = false, printed_any = false;
  for (; i < pages.size(); ++i) {
    if (i >= kinds.size()) break;
    if (kinds[i] == 3 || kinds[i] == 2) continue;
    if (kinds[i] == 1) {
      job::JobDebugLog(job, "Separating jobs after " + std::to_string(job.PageNumber) + " pages");
      // A separator before any page ends nothing: no empty document.
      EndLibraryJob(job, false);
      page_open = false;
      // The next document gets a file name of its own.
      shell::CurrentProfile.profile.overwrite = "protect2";
      ++s.separated_job;
      s.page_counts.push_back(0);
      continue;
    }
    if (page_open && !job.FinishPage(false)) return false;
    const int32_t before = job.PageNumber;
    if (!print_scanned_page(job, pages[i])) return false;
    page_open = true;
    printed_any = true;
    s.page_counts.back() += std::max(1, job.PageNumber - before);
  }
  // A last separator leaves an empty job behind: it is not counted.
  if (s.page_counts.size() > 1 && s.page_counts.back() == 0) s.page_counts.pop_back();
  return printed_any;
}

bool PrintGraphicsFileSeparated(job::zt_job& job, const std::string& name, bool auto_turn) {
  library_state& s = state();
  s.separated_job = 0;
  s.page_counts.assign(1, 0);
  if (is_scan(name)) {
    input::sfile_ptr f;
    sfile::Assign(f, name);
    input::IOResult();
    if (f && shell::to_lower(f->scan.filter) == "scancontrol") {
      restore_level level(shell::CommandParameters.print_level);
      return print_controlled_scan(job, f->scan);
    }
  }
  const int32_t before = job.PageNumber;
  const bool ok = job.PrintGraphicsFile(name, auto_turn);
  s.page_counts[0] = std::max(0, job.PageNumber - before);
  return ok;
}

bool PrintFileAlone(job::zt_job& job, const std::string& name, int encoding) {
  auto& p = shell::CommandParameters;
  int detail = 0;
  // A job that wrote nothing has not printed the file, however it ended.
  auto ended = [&](bool printed, bool release) {
    const job::job_end end = job::EndJobOutcome(job, release, &detail);
    return end == job::job_end::written && (printed || detail == 2);
  };
  // The command's own answer: a picture by what it holds, whatever its name.
  const job::input_kind kind = job::InputKindOf(name, job.Parts ? *job.Parts : job::no_translators());
  if (kind == job::input_kind::picture || kind == job::input_kind::tiff) {
    const bool preview = p.preview;
    p.preview = false;
    const bool printed = PrintGraphicsFileSeparated(job, name, !is_scan(name));
    if (!printed) {
      // Every sheet was skipped, or a page could not be read or drawn: no
      // page goes out, those before it neither, now or when the library
      // ends, and a file of the output's name stays as it was.
      DiscardJob(job);
      p.preview = preview;
      return false;
    }
    const bool ok = ended(printed, false);
    p.preview = preview;
    return ok;
  }
  if (kind == job::input_kind::metafile || kind == job::input_kind::spool) {
    const bool preview = p.preview;
    p.preview = false;
    int played = 0;
    const bool printed = job.PrintMetafile(name, played);
    const bool ok = ended(printed, false);
    p.preview = preview;
    return ok;
  }
  const bool printed = PrintFileByType(job, name, encoding);
  if (!printed) {
    // A file that could not be read gave the job nothing: no document is
    // made of it, and a file finished before keeps its name.
    if (!JobHoldsWork(job)) {
      DiscardJob(job);
      return false;
    }
    const job::job_end end = job::EndJobOutcome(job, true, &detail);
    return end == job::job_end::written && (job.PageNumber > job::GivenPageRange(p).last || detail == 2);
  }
  return ended(true, true);
}

namespace {

// Whether a local file is PostScript or PDF by what it holds (an EPS behind
// its DOS header too): Ghostscript's whole, whatever came before it.
bool ghostscript_file(job::zt_job& job, const std::string& entry, const std::string& located) {
  if (entry.find("://") != std::string::npos) return false;
  const job::input_form form = job::InputFormOfFile(located, job.Parts ? *job.Parts : job::no_translators());
  return form == job::input_form::postscript || form == job::input_form::pdf;
}

// The one way a call hands a file to the job it prints in.  A file is
// judged on its own bytes, as the command judges each of its inputs: what
// the job already holds (the text of earlier calls) does not make
// PostScript or PDF text.  Such a file after held work is a document of
// its own after the work's, as the command prints a further input: the
// work's document under the output's name, the file's under the next free
// name beside it (o.pdf, o0001.pdf), or each as a job of the printer.  The
// call prints both or neither: the work's file waits, set aside, until the
// file's job succeeded, and when that fails every file of those names
// stays as it was.
bool print_file_in_job(job::zt_job& job, const std::string& entry, const std::string& located, int encoding) {
  if (!JobHoldsWork(job) || !ghostscript_file(job, entry, located)) return PrintFileAlone(job, entry, encoding);
  const std::string output = state().output;
  if (output.empty()) {
    // A printer takes each as a job of its own, in turn.
    if (EndLibraryJob(job, false) != -1) return false;
    return PrintFileAlone(job, entry, encoding);
  }
  auto print_beside = [&] {
    job::zt_job* const target = job::CreateJobForPrintTo(shell::FurtherOutputName(located, output), *job::DefaultJob().Parts);
    if (!target || target == &job::DefaultJob() || target == &job) return false;
    // The engine's own calls on the way find the job that prints.
    job::zt_job* const current = std::exchange(job::CurrentJob, target);
    ApplyOverlayOnce(*target);
    const bool printed = PrintFileAlone(*target, entry, encoding);
    job::CurrentJob = current;
    EndLibraryJob(*target, true);
    job::DestroyJob(target);
    return printed;
  };
  bool printed = false;
  const job::job_end end = job::EndJobOutcome(job, print_beside, printed, true);
  return printed && (end == job::job_end::written || end == job::job_end::nothing);
}

// The files of a manifest, each as the call of that file alone prints it,
// each its own document: the first under the output's name, each further
// one beside it under the next free number, as the program names the
// outputs of several inputs (o.pdf, o0001.pdf, ...), so none replaces
// another.  True when every file the engine renders reached the output and
// something was printed or handed over; the first failure ends the list.
bool print_manifest(job::zt_job& job, const std::string& name, int encoding) {
  const std::string output = state().output;
  bool done_any = false, rendered_any = false;
  for (const std::string& entry : manifest_entries(name)) {
    // The list is the owner's: its names are found as the owner's are; a
    // received file it names is printed as that job's, and only that one.
    const std::string located = located_entry(entry, false);
    const shell::ReceivedJobScope received(shell::ReceivedJobMarkOf({entry, located}), output);
    if (!RefusedInputOfReceivedCall(located).empty()) return false;
    const input_folder folder(located);
    job::input_form form{};
    std::string why;
    if (road_of(job, entry, located, form, why) == file_road::print_server) {
      // Not counted as a failure when it has no association.
      done_any |= SmartPrintFile(located, JobPrinterName(job), false);
      continue;
    }
    job::zt_job* target = &job;
    const std::string further = rendered_any && !output.empty() ? shell::FurtherOutputName(located, output) : output;
    if (further != output) {
      target = job::CreateJobForPrintTo(further, *job::DefaultJob().Parts);
      if (!target || target == &job::DefaultJob()) return false;
    }
    // The engine's own calls on the way find the job that prints.
    job::zt_job* const current = std::exchange(job::CurrentJob, target);
    if (target != &job) ApplyOverlayOnce(*target);
    const bool printed = print_file_in_job(*target, located, located, encoding);
    job::CurrentJob = current;
    if (target != &job) {
      EndLibraryJob(*target, true);
      job::DestroyJob(target);
    }
    if (!printed) return false;
    done_any = rendered_any = true;
  }
  if (!done_any) DiscardJob(job);
  return done_any;
}

}  // namespace

bool is_list(const std::string& name) { return shell::to_lower(fs::path(name).extension().string()) == ".manifest"; }

std::vector<std::string> InputsOfFile(const std::string& name) {
  // The files an owner's list names are judged one by one as they print
  // (print_manifest).
  return {name, located_entry(name, false)};
}

bool PrintFileExport(job::zt_job& job, const std::string& name, int encoding) {
  // A received job's file is that file whatever its name: never a list of
  // other names.  The owner's list is one, whatever the files it names.
  if (is_list(name) && !shell::ReceivedJobMarkOf({name, located_entry(name, false)}))
    return print_manifest(job, name, encoding);
  return print_file_in_job(job, name, located_entry(name), encoding);
}

bool PlayEmfPage(job::zt_job& job, std::span<const uint8_t> emf) {
  if (!job.EnsureOpen()) return false;
  if (job.OpenState < 2 && !job.BeginPage()) return false;
  const gdi::Rect page{0, 0, job.GetDeviceCaps(job.DC, 110), job.GetDeviceCaps(job.DC, 111)};
  const bool played = job.PlayMetafile(job.DC, emf, page);
  job.FinishPage(true);
  return played;
}

std::string JobPrinterName(job::zt_job& job) {
  if (job.DevNames && !job.DevNames->device.empty()) return job.DevNames->device;
  std::string requested = shell::CommandParameters.printer;
  if (!requested.empty() && requested.front() == ',') requested.erase(0, 1);
  if (!shell::CommandParameters.use_default_printer && !requested.empty()) return requested;
  return spool::default_printer().value_or(std::string());
}

std::string PrintAssociation(const std::string& extension) {
  // What the print server's filters take as it is.
  static const std::pair<const char*, const char*> types[] = {
      {".pdf", "application/pdf"},  {".ps", "application/postscript"}, {".eps", "application/postscript"},
      {".txt", "text/plain"},       {".png", "image/png"},              {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},              {".tif", "image/tiff"},
      {".tiff", "image/tiff"},      {".pwg", "image/pwg-raster"},       {".urf", "image/urf"},
  };
  const std::string ext = shell::to_lower(extension);
  for (const auto& [e, type] : types)
    if (ext == e) return type;
  return {};
}

bool SmartPrintFile(const std::string& file, const std::string& printer, bool open_only) {
  if (file.empty()) return false;
  if (open_only) {
    // The desktop's own program for the file; no shell is involved.
    const char* argv[] = {"xdg-open", file.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (PrintAssociation(fs::path(file).extension().string()).empty()) {
    job::JobLog("No print association for " + file);
    return false;
  }
  spool::SpoolError error;
  const int id = spool::print_file(printer, file, fs::path(file).filename().string(), &error);
  if (id <= 0) {
    LibraryLog("Failed to print file: " + file);
    return false;
  }
  return true;
}

}  // namespace tessara::library

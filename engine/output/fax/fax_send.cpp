#include "engine/output/fax/fax_send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/input/image/tiff_merge.h"
#include "engine/job/routes.h"
#include "engine/job/translators.h"
#include "engine/output/fax/fax32_job.h"
#include "engine/output/fax/sendfax.h"
#include "engine/output/mail/email_send.h"
#include "engine/output/mail/mapi_send.h"
#include "engine/shell/config.h"
#include "engine/shell/job_params.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::fax {

namespace fs = std::filesystem;

namespace {

using shell::WriteLog;

bool is_file(const std::string& name) {
  std::error_code ec;
  return !name.empty() && fs::is_regular_file(name, ec);
}

bool has_extension(const std::string& name, std::initializer_list<const char*> extensions) {
  const std::string ext = shell::to_lower(fs::path(name).extension().string());
  for (const char* e : extensions)
    if (ext == e) return true;
  return false;
}

bool is_tiff(const std::string& name) { return has_extension(name, {".tif", ".tiff"}); }

// One file of a fax: an input, an attachment (judged with the others by
// FaxAttachmentsRefusal before the fax is made), or the engine's own pages.
struct fax_source {
  enum kind_of { input, attachment, own };
  std::string name;
  kind_of kind = input;
};

// The engine's own pages first, then the input files and the attachments,
// one a line, blank lines left out, and each file once however it was
// named (as an e-mail attaches them).
std::vector<fax_source> merged_files(const std::string& own_pages) {
  std::vector<fax_source> out;
  if (!own_pages.empty()) out.push_back({own_pages, fax_source::own});
  std::string lines;
  std::vector<std::string> inputs;
  for (const std::string* list : {&shell::FileName, &shell::AttachmentsEx})
    for (std::string line : shell::split_lines(*list)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
      if (line.empty()) continue;
      lines += line + "\n";
      if (list == &shell::FileName) inputs.push_back(line);
    }
  for (std::string& name : shell::split_lines(output::DistinctAttachments(lines))) {
    if (name == own_pages) continue;
    const bool input = std::find(inputs.begin(), inputs.end(), name) != inputs.end();
    out.push_back({std::move(name), input ? fax_source::input : fax_source::attachment});
  }
  return out;
}

// The file a name means: as given when it is there, else where the data
// folders have it; empty (logged) when missing or, for a job from outside
// the machine, outside its base folder.  The engine's own pages are read
// for the job, not on its behalf: no gate applies to them; the attachments
// passed it when they were judged, beside the input that names its folder.
std::string located(const fax_source& source) {
  if (source.kind == fax_source::own) {
    if (is_file(source.name)) return source.name;
    WriteLog("Fax32 file or attachment not found: " + source.name);
    return {};
  }
  const std::string& name = source.name;
  std::string path = is_file(name) ? name : shell::LocateDataFile(name, "");
  if (!is_file(path)) {
    WriteLog("Fax32 file or attachment not found: " + name);
    return {};
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (!ec) path = absolute.lexically_normal().string();
  if (source.kind == fax_source::input && !shell::OutsideJobMayReach(path)) {
    WriteLog("Fax refused for a job from outside the machine: " + name + " lies outside its base folder");
    return {};
  }
  return path;
}

// Files the sender made; removed when it is done, whatever the outcome.
class temporary_files {
 public:
  ~temporary_files() {
    for (const auto& name : names_) {
      std::error_code ec;
      fs::remove(name, ec);
      shell::ForgetTemporary(name);
    }
  }
  // A fresh file in the temporary folder, named after `stem`; empty when
  // none could be made.
  std::string make(const std::string& stem, const std::string& extension) {
    std::string name = shell::CreateTempFile(stem, extension);
    if (name.empty()) {
      WriteLog("Fax32 could not create a file in " + shell::TempFolder + ": " + std::strerror(errno));
      return {};
    }
    names_.push_back(name);
    // Handed to sendfax: an ending signal removes it too.
    shell::NoteTemporary(name);
    return name;
  }

 private:
  std::vector<std::string> names_;
};

// A file as the fax takes it: its pages in fax form, in the temporary
// folder, on the road the route table gives its kind (drawn, or turned by
// Ghostscript for PostScript and PDF; the pages of a TIFF already in fax
// form go through unchanged).  The fax client is never handed a file to
// image itself.  Empty when it cannot be.
std::string fax_file(const std::string& path, temporary_files& temps) {
  const job::input_form form = job::InputFormOfFile(path, job::no_translators());
  const job::route way = job::route_for(form, job::output_form::fax);
  if (way.how == job::road::refused) {
    WriteLog("Fax32 cannot send " + path + ": " + way.reason);
    return {};
  }
  const std::string tif = temps.make(fs::path(path).filename().string(), ".tif");
  if (tif.empty()) return {};
  if (!(form == job::input_form::tiff ? WriteFaxFormTiff(path, tif) : RenderFaxPages(path, tif))) {
    WriteLog("Fax32 could not render " + path + " as a fax");
    return {};
  }
  return tif;
}

std::vector<std::string> split_names(const std::string& names) {
  std::vector<std::string> out;
  for (const std::string& line : shell::split_lines(names))
    for (const std::string& part : shell::split_lines(shell::replace_all(line, "|", "\n"))) out.push_back(part);
  return out;
}

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r"), last = s.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// The settings every sendfax call of the profile shares.
sendfax_request base_request() {
  const auto& fax = shell::CurrentProfile.fax;
  sendfax_request r;
  r.server = FindFaxPrinter(fax.faxserver);
  r.from = fax.from;
  r.subject = fax.subject;
  r.note = shell::replace_all(fax.notes, "|", "\n");
  if (!fax.coverpage.empty()) {
    r.cover = ResolveCoverPage(fax.coverpage);
    if (!is_file(r.cover) ||
        (shell::CommandParameters.from_outside && !shell::OutsideJobMayReach(r.cover))) {
      WriteLog("Fax32 coverpage problem, faxing without a coverpage. Error is the cover page is not there: " +
               fax.coverpage);
      r.cover.clear();
    }
  }
  return r;
}

}  // namespace

std::string FaxAttachmentsRefusal(const std::string& names, const std::string& input) {
  // A job from outside reads only beside its input when no base folder is set.
  const std::string saved_input = std::exchange(shell::FileName, std::string(input));
  struct restore {
    const std::string& saved;
    ~restore() { shell::FileName = saved; }
  } restored{saved_input};
  // Why the fax cannot carry the file `path` (empty: it can).
  auto problem_with = [](const std::string& path) -> std::string {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    // What a job from outside may not reach is refused before anything
    // about it is looked at.
    if (!shell::OutsideJobMayReach(ec ? path : absolute.lexically_normal().string()))
      return "it lies outside the base folder of a job from outside the machine";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? "there is no such file" : std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "it is no file";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::string("it cannot be read: ") + std::strerror(errno);
    ::close(fd);
    return {};
  };
  for (const std::string& line : shell::split_lines(names)) {
    for (std::string name : shell::split_lines(shell::CommaListToLines(line))) {
      name = trimmed(name);
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      if (name.empty()) continue;
      std::string why;
      if (name.find("://") != std::string::npos) {
        why = "a fax carries files only";
      } else {
        // Found as the job's attachments are: in the attachment folder when
        // the name has no folder, every file a wildcard matches.
        const std::string path = shell::LocateAttachment(name);
        if (name.find_first_of("*?") != std::string::npos) {
          const std::vector<std::string> matches = shell::split_lines(shell::ExpandFileList(path));
          if (matches.empty()) why = "no file matches it";
          for (const std::string& match : matches)
            if (why.empty()) why = problem_with(match);
        } else {
          why = problem_with(path);
        }
      }
      if (!why.empty()) return "Fax not sent: its attachment cannot be read: " + name + " (" + why + ")";
    }
  }
  return {};
}

bool NamesFax32Target(const std::string& print_to_names) {
  for (const std::string& name : shell::split_lines(print_to_names))
    if (shell::istarts_with(trimmed(name), "fax32://")) return true;
  return false;
}

std::vector<std::string> SplitFaxNumbers(const std::string& to) {
  std::vector<std::string> out;
  for (const std::string& line : shell::split_lines(to)) {
    const char separator = line.find('|') != std::string::npos ? '|' : ',';
    for (const std::string& part : shell::split_lines(shell::replace_all(line, std::string(1, separator), "\n")))
      if (std::string n = trimmed(part); !n.empty()) out.push_back(n);
  }
  return out;
}

bool SendFaxByFax32(const std::string& own_pages) {
  const auto& fax = shell::CurrentProfile.fax;
  if (shell::to_lower(fax.faxserveratt).find("singlefaxes") != std::string::npos) return SendFaxByFaxServer(own_pages);
  temporary_files temps;

  // The document: TIFF pages (given or rendered) in a row are merged into
  // one file; a PDF goes as it is, in its place.
  std::vector<std::string> documents;
  std::vector<std::string> run;
  auto close_run = [&]() -> bool {
    if (run.size() == 1) documents.push_back(run.front());
    if (run.size() > 1) {
      const std::string merged = temps.make("ZtFaxRndr", ".tif");
      if (merged.empty()) return false;
      std::string names;
      for (const auto& n : run) names += n + "\n";
      if (!image::MergeTifs(merged, names, [](const std::string& line) { WriteLog(line); })) {
        WriteLog("Fax32 could not merge the fax pages into " + merged);
        return false;
      }
      documents.push_back(merged);
    }
    run.clear();
    return true;
  };
  for (const fax_source& source : merged_files(own_pages)) {
    const std::string path = located(source);
    if (path.empty()) return false;
    const std::string file = fax_file(path, temps);
    if (file.empty()) return false;
    if (is_tiff(file)) {
      run.push_back(file);
    } else {
      if (!close_run()) return false;
      documents.push_back(file);
    }
  }
  if (!close_run()) return false;

  sendfax_request request = base_request();
  request.files = documents;
  const std::vector<std::string> numbers = SplitFaxNumbers(fax.to);
  const std::vector<std::string> names = split_names(fax.name);
  std::string all_names;
  for (const auto& n : names) all_names += (all_names.empty() ? "" : ", ") + n;
  for (std::size_t i = 0; i < numbers.size(); ++i)
    request.recipients.push_back({trimmed(names.size() == numbers.size() ? names[i] : all_names), numbers[i]});
  WriteLog("Faxing to \"" + fax.name + "\" at phone number \"" + fax.to + "\"");
  std::string why;
  if (!RunSendfax(request, why)) {
    WriteLog("Could not submit document " + shell::LinesToCommaList(shell::join_lines(documents)) +
             " to the fax server: " + why);
    return false;
  }
  return true;
}

bool SendFaxByFaxServer(const std::string& own_pages) {
  WriteLog("Debug: Single faxes to be done");
  const auto& fax = shell::CurrentProfile.fax;
  temporary_files temps;
  std::vector<std::string> files;
  for (const fax_source& source : merged_files(own_pages)) {
    const std::string path = located(source);
    if (path.empty()) return false;
    const std::string file = fax_file(path, temps);
    if (file.empty()) return false;
    files.push_back(file);
  }
  const sendfax_request base = base_request();
  for (const std::string& number : SplitFaxNumbers(fax.to)) {
    for (const std::string& file : files) {
      sendfax_request request = base;
      request.recipients = {{std::string(), number}};
      request.files = {file};
      std::string why;
      if (!RunSendfax(request, why)) {
        WriteLog("Fax32 could not send fax document " + file + ": " + why);
        return false;
      }
    }
  }
  return true;
}

bool SendFaxByMapi(const std::string& own_pages) {
  auto& fax = shell::CurrentProfile.fax;
  std::string attachments;
  for (const fax_source& source : merged_files(own_pages)) {
    const std::string path = located(source);
    if (path.empty()) return false;
    attachments += path + "\n";
  }
  if (!fax.notes.empty()) fax.notes = shell::replace_all(shell::replace_all(fax.notes, "\r\n", "\n"), "|", "\n");
  const int code = output::SendByMapi(fax.to, fax.subject, fax.notes, {}, fax.profile, attachments);
  if (code == output::kMapiSuccess) return true;
  std::string text = output::MapiErrorText(code);
  WriteLog("Send fax by MAPI, error: " + (text.empty() ? std::to_string(code) : text));
  return false;
}

void SendFax(std::string& error, const std::string& own_pages) {
  error.clear();
  auto& fax = shell::CurrentProfile.fax;
  if (own_pages.empty() && shell::FileName.empty() && shell::AttachmentsEx.empty()) {
    WriteLog("Debug: No files or attachments to fax");
    return;
  }
  const std::string method = shell::to_upper(fax.type);
  if (method == "MAPI" && fax.profile.empty()) {
    // Nothing can be sent without the gateway's address: a failure.
    WriteLog("MAPI fax requires a profile");
    error = "Mapi Fax send failed";
    return;
  }
  if (!fax.notes.empty()) fax.notes = output::NoteText(fax.notes, false);
  if (method == "WINFAXPRO") {
    WriteLog("Could not start WinFax, not properly installed");
    error = "WinFax send failed";
  } else if (method == "FAX32") {
    if (!SendFaxByFax32(own_pages)) error = "Fax32 send failed";
  } else if (method == "MAPI") {
    if (!SendFaxByMapi(own_pages)) error = "Mapi Fax send failed";
  } else {
    // A method that sends nothing is a failure, not a silent success.
    error = "Unknown fax type: " + fax.type;
    WriteLog(error);
  }
}

}  // namespace tessara::fax

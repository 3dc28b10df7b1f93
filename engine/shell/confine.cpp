#include "engine/shell/confine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "engine/shell/config.h"
#include "engine/shell/job_params.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/spawn.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/files/confined_open.h"
#include "platform/files/output_file.h"

namespace tessara::shell {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::path() : p;
}

bool inside(const fs::path& target, const fs::path& root) {
  if (target.empty() || root.empty()) return false;
  const fs::path rel = target.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

bool system_path(const fs::path& p) {
  if (p.empty() || !p.is_absolute()) return true;
  std::vector<std::string> parts;
  for (const auto& part : p.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  if (parts.empty()) return true;  // "/" itself
  static constexpr std::array<std::string_view, 11> kSystem{"bin",  "boot", "dev", "etc", "proc", "root",
                                                            "run",  "sbin", "sys", "usr", "snap"};
  const std::string& top = parts[0];
  if (top.starts_with("lib")) return true;  // lib, lib32, lib64, libx32
  for (std::string_view s : kSystem)
    if (top == s) return true;
  if (top == "var") return !(parts.size() >= 3 && (parts[1] == "spool" || parts[1] == "lib"));
  return false;
}

// The folder the service's own print-to name writes in, when it names a
// file: "PDF:///srv/out/j.pdf" -> /srv/out, "./net.prn" -> the start folder.
// A printer, a fax number or standard output give none.
// The output a library call's own program gave its job, while that call
// works for a received job (ReceivedJobScope): its print-to name.
std::string scope_print_to;

std::string print_to_folder() {
  std::string name = scope_print_to;
  for (const std::string& line : split_lines(PrintToNames))
    if (name.empty() && !line.empty()) {
      name = line;
      break;
    }
  if (name.empty()) name = PrintToName;
  if (name.empty()) return {};
  std::size_t sep = name.find("://");
  const std::size_t q = name.find('?');
  if (q != std::string::npos && (sep == std::string::npos || q < sep)) sep = std::string::npos;
  std::string scheme = sep == std::string::npos ? std::string() : to_lower(name.substr(0, sep));
  if (!scheme.empty() && scheme != "pdf" && scheme != "tif" && scheme != "emf" && scheme != "file") return {};
  std::string path = name.substr(sep == std::string::npos ? 0 : sep + 3);
  path = path.substr(0, path.find('?'));
  if (path.empty() || iequals(path, "stdout") || files::is_special(path)) return {};
  // Without a scheme and a folder it is a printer's name.
  if (scheme.empty() && path.find('/') == std::string::npos) return {};
  if (path.front() != '/') path = CurrentFolder + (CurrentFolder.empty() || CurrentFolder.back() == '/' ? "" : "/") + path;
  if (is_dir(path)) return path;
  return fs::path(path).parent_path().string();
}

std::string outside_work_folder;

// The output folder of the service the engine serves (or that the feeder
// that started it named, "-outside="): its work folder, else the default
// one in its state folder.
std::string service_work_folder() {
  if (!outside_work_folder.empty()) return outside_work_folder;
  return ServiceOutputFolder();
}

bool is_named_engine_file(const fs::path& target) {
  for (const std::string* file : {&LogFile, &EventLogFile, &SettingsFile, &ServicesFile, &MasterProfileFile,
                                  &JobProfileFile}) {
    if (file->empty()) continue;
    const fs::path own = resolved(*file);
    // The log's moved-aside copy counts as the log.
    if (target == own || target == fs::path(own.string() + ".old")) return true;
  }
  return false;
}

// The engine's named files and data folders and its temporary folder.  A
// service's temporary folder is its work folder; when that is also where
// its outputs go, only the folders holding its jobs (the spool, the failed
// jobs) are its own there.
bool engine_output_target(const fs::path& target, const std::string& output_folder) {
  if (target.empty()) return true;
  if (is_named_engine_file(target)) return true;
  for (const std::string* folder : {&UserDataFolder, &CommonDataFolder})
    if (!folder->empty() && inside(target, resolved(*folder))) return true;
  if (TempFolder.empty()) return false;
  const fs::path temp = resolved(TempFolder);
  if (!inside(target, temp)) return false;
  if (output_folder.empty() || resolved(output_folder) != temp) return true;
  for (const char* own : {"spool", "failed"})
    if (target == temp / own || inside(target, temp / own)) return true;
  return false;
}

// What an output option or an option item causes beyond shaping the output.
std::optional<capability> option_capability(const std::string& key) {
  if (key == "email" || key == "emailattachments" || key == "emailcc" || key == "emailbcc") return capability::send_mail;
  if (key == "emailfrom" || key == "emailfromaddress") return capability::choose_mail_sender;
  if (key == "fax") return capability::send_fax;
  return std::nullopt;
}

std::vector<std::string> split_at(const std::string& text, char c) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(c, from)) != std::string::npos; from = at + 1)
    if (at > from) parts.push_back(text.substr(from, at - from));
  if (from < text.size()) parts.push_back(text.substr(from));
  return parts;
}

}  // namespace

bool PathInsideFolder(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) return false;
  return inside(resolved(path), resolved(folder));
}

bool InSystemFolder(const std::string& path) { return system_path(resolved(path)); }

bool IsEngineNamedFile(const std::string& path) {
  const fs::path target = resolved(path);
  return target.empty() || is_named_engine_file(target);
}

bool IsEngineFile(const std::string& path) {
  const fs::path target = resolved(path);
  if (engine_output_target(target, {})) return true;
  for (const std::string& own : {service_work_folder(), ServiceStateFolder()})
    if (!own.empty() && inside(target, resolved(own))) return true;
  return false;
}

std::string OutsideOutputFolder() {
  const std::string& configured = CurrentProfile.profile.outputdir;
  for (const std::string& folder :
       {configured.empty() ? std::string() : SubstituteJobVariables(configured), print_to_folder(), service_work_folder()}) {
    if (!folder.empty() && !InSystemFolder(folder)) return folder;
  }
  return {};
}

std::string ReceivedOutputFolder() {
  // Never the temporary folder, which a stop may take away.
  std::string folder = OutsideOutputFolder();
  if (folder.empty()) folder = ServiceOutputFolder();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string OutsideReadFolder(const std::string& base_folder) {
  // The input's own folder: a received input is named as it was handed
  // over, so a name without a folder lies in the current one.
  std::string folder = base_folder;
  if (folder.empty() && !FileName.empty() && FileName.find("://") == std::string::npos) {
    std::error_code ec;
    const fs::path input = fs::absolute(FileName, ec);
    if (!ec) folder = input.lexically_normal().parent_path().string();
  }
  return folder.empty() || InSystemFolder(folder) ? std::string() : folder;
}

std::string OutsideRefusal(const std::string& path, const std::string& folder) {
  if (path.find("://") != std::string::npos) return ReceivedJobMay(capability::fetch_url, true).why;
  if (folder.empty() || InSystemFolder(folder)) return "no folder is open to it";
  if (!PathInsideFolder(path, folder)) return "outside " + folder;
  if (IsEngineFile(path)) return "one of the engine's own files";
  return {};
}

std::string OutsideOutputRefusal(const std::string& name) {
  std::string file = name;
  std::string options;
  std::size_t scheme = file.find("://");
  if (const std::size_t q = file.find('?'); q != std::string::npos) {
    if (scheme != std::string::npos && scheme > q) scheme = std::string::npos;
    options = file.substr(q);
    file.resize(q);
  }
  // The output's own options may mail, fax or read a file.
  for (const std::string& item : split_at(options, '?')) {
    const std::string key = to_lower(item.substr(0, item.find('=')));
    if (key == "overlay") return name + ": the option " + key + "= is not a received job's to give";
    if (const auto what = option_capability(key))
      if (const capability_verdict v = ReceivedJobMay(*what); !v.allowed) return name + ": the option " + key + "=: " + v.why;
  }
  if (scheme != std::string::npos) {
    const std::string kind = to_lower(file.substr(0, scheme));
    if (kind == "fax32") {
      const capability_verdict v = ReceivedJobMay(capability::send_fax);
      return v.allowed ? std::string() : name + ": FAX32:// sends the job on: " + v.why;
    }
    if (kind != "pdf" && kind != "tif" && kind != "emf" && kind != "file")
      return name + ": " + to_upper(kind) + ":// sends the job on";
    file.erase(0, scheme + 3);
  }
  const std::string folder = OutsideOutputFolder();
  if (folder.empty()) return (file.empty() ? name : file) + ": no folder is open to it";
  if (file.empty()) return {};  // a made name, in the output folder
  const std::string path = file.front() == '/' ? file : folder + "/" + file;
  if (!PathInsideFolder(path, folder)) return file + ": outside " + folder;
  if (engine_output_target(resolved(path), folder)) return file + ": one of the engine's own files";
  return {};
}

std::string OutsideOutputName(const std::string& name) {
  std::size_t scheme = name.find("://");
  const std::size_t q = name.find('?');
  if (q != std::string::npos && scheme != std::string::npos && scheme > q) scheme = std::string::npos;
  const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t to = q == std::string::npos ? name.size() : q;
  const std::string file = name.substr(from, to - from);
  if (file.empty()) return name;
  if (scheme != std::string::npos && iequals(name.substr(0, scheme), "fax32")) return name;  // a number
  const std::size_t part = file.rfind('/') + 1;
  std::string last = file.substr(part);
  KeepFromSwitches(last);
  const std::string kept = file.substr(0, part) + last;
  if (file.front() == '/') return name.substr(0, from) + kept + name.substr(to);
  const std::string folder = OutsideOutputFolder();
  if (folder.empty()) return name.substr(0, from) + kept + name.substr(to);
  return name.substr(0, from) + folder + (folder.back() == '/' ? "" : "/") + kept + name.substr(to);
}

void SetOutsideWorkFolder(const std::string& folder) { outside_work_folder = folder; }

namespace {

bool mark_handed = false;

std::string real_folder(const std::string& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  std::string path = fs::weakly_canonical(fs::absolute(folder, ec), ec).string();
  return ec || path.empty() ? std::string() : path + (path.ends_with("/") ? "" : "/");
}

// Whether received jobs may write files of their own in `folder` (a real
// one, with a trailing "/"): the folder the run was started in, and their
// output folders and what is inside them, save the engine's data folders,
// which the output gate keeps them out of.
bool received_jobs_write_in(const std::string& folder) {
  if (folder.empty() || folder == real_folder(CurrentFolder)) return true;
  for (const std::string* own : {&UserDataFolder, &CommonDataFolder})
    if (const std::string r = real_folder(*own); !r.empty() && folder.starts_with(r)) return false;
  for (const std::string& f : {ServiceOutputFolder(), service_work_folder(), OutsideOutputFolder()})
    if (const std::string r = real_folder(f); !r.empty() && folder.starts_with(r)) return true;
  return false;
}

}  // namespace

std::vector<std::string> AdministratorProfileFolders() {
  std::vector<std::string> folders;
  if (const std::string& own = ProgramDefaults.general.defaultprofiledir; !own.empty() && is_dir(own))
    folders.push_back(own);
  else
    for (const std::string* f : {&UserDataFolder, &CommonDataFolder, &ProgramFolder, &SharedDataFolder})
      if (!f->empty()) folders.push_back(*f);
  std::erase_if(folders, [](const std::string& f) { return received_jobs_write_in(real_folder(f)); });
  return folders;
}

std::string AdministratorProfile(const std::string& name) {
  const bool plain = !name.empty() && name.size() <= kShortStringMax && name.find_first_of("/\\$") == std::string::npos &&
                     files::refused_name_part(name) == files::name_part::fine;
  if (!plain) return {};
  for (const std::string& folder : AdministratorProfileFolders())
    for (const char* ext : {".profile", ".Profile"}) {
      const std::string path = folder + (folder.ends_with("/") ? "" : "/") + name + ext;
      if (is_file(path)) return path;
    }
  return {};
}

bool MayLoadAsSettings(const std::string& path, std::string_view what) {
  if (!CommandParameters.from_outside || path.empty() || path.find("://") != std::string::npos) return true;
  const fs::path target = resolved(path);
  if (!target.empty() && !received_jobs_write_in(real_folder(target.parent_path().string()))) return true;
  const capability_verdict v = ReceivedJobMay(capability::load_settings);
  if (v.allowed) return true;
  WriteLog(std::string(what) + " " + MakePrintable(path) + " refused for a job from outside the machine: " + v.why);
  return false;
}

std::optional<received_job_marker> ReceivedMarkOfInput(const std::string& name) {
  if (name == "-") {
    // Standard input is judged by what it is: a regular file keeps its
    // mark however the program before this one opened it ("< job"); a
    // pipe or a terminal carries none.
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return ReadReceivedJobMarkerFd(STDIN_FILENO);
  }
  // The file that is read: a "file://" name is the local file it names.
  const std::string file = LocalSourceName(name);
  if (file.empty() || file.find("://") != std::string::npos) return std::nullopt;
  return ReadReceivedJobMarker(file);
}

std::optional<received_job_marker> ReceivedJobMarkOf(const std::vector<std::string>& inputs) {
  if (const char* folder = std::getenv(kReceivedJobMark)) {
    const char* service = std::getenv(kReceivedJobService);
    return received_job_marker{folder, service ? service : ""};
  }
  // A program between the service and this one may have cleared the
  // environment; the mark on the job's file is still there.  It can only
  // add the mark, never take one away.
  for (const std::string& input : inputs)
    if (auto mark = ReceivedMarkOfInput(input)) return mark;
  return std::nullopt;
}

bool TakeReceivedJobMark() {
  const char* folder = std::getenv(kReceivedJobMark);
  if (!folder) return false;
  const char* service = std::getenv(kReceivedJobService);
  mark_handed = true;
  CommandParameters.from_outside = true;
  SetOutsideWorkFolder(folder);
  SetReceivingService(service ? service : "");
  return true;
}

bool ReceivedJobMarkHanded() { return mark_handed; }

namespace {

void report_refused_output(const std::string& path, const std::string& why) {
  WriteLog("Output refused for a job from outside the machine: " + MakePrintable(path) + ": " + why);
}

}  // namespace

namespace {

// The service's own print-to names are its owner's, not the job's: the
// variables of their folder part (${ZT_CURDIR}) are expanded once, before
// they name the folder the job is confined to.  The file part is left for
// the job's output to expand: ${ZT_DOCNAME} is the job's document, and a
// unique number is claimed only when the output is made.
std::string expanded_own_names(const std::string& names) {
  if (names.find("${") == std::string::npos) return names;
  std::string out;
  for (const std::string& line : split_lines(names)) {
    if (!out.empty()) out += '\n';
    const std::size_t file = line.rfind('/') + 1;
    out += ExpandVariables(line.substr(0, file)) + line.substr(file);
  }
  return out;
}

}  // namespace

ReceivedOutputGate::ReceivedOutputGate() {
  if (!CommandParameters.from_outside || files::outputs_confined()) return;
  PrintToNames = expanded_own_names(PrintToNames);
  PrintToName = expanded_own_names(PrintToName);
  // Decided once for the run, before the job says anything: what it sets
  // later cannot move the folder.
  std::string output = ReceivedOutputFolder();
  mine_ = true;
  // The engine's own files on the way (subjob files, copies for mail,
  // converted pages) are made in its temporary folder.  Its own folders
  // take none of the job's: the settings folder, the services' state
  // folders (spools, failed jobs, indexes and job folders; a default
  // output folder inside one is the exception), and the spool and failed
  // jobs an older version kept in the work folder.
  const std::string states = xdg_state_folder();
  std::vector<std::string> kept_out{states.empty() ? std::string() : states + "/tessara", UserDataFolder, CommonDataFolder};
  if (const std::string old = ServiceWorkFolder({}); !old.empty())
    for (const char* own : {"spool", "failed"}) kept_out.push_back(old + own);
  // The runtime folder holds the engine's locks and the pipes of PIPE://
  // names: a job that made one there would stand in for a local user's.
  // (When it is the temporary folder, that one's own rule holds.)
  if (const std::string runtime = PrivateRuntimeFolder();
      !runtime.empty() && std::filesystem::path(runtime + "/").lexically_normal() != std::filesystem::path(TempFolder + "/").lexically_normal())
    kept_out.push_back(runtime);
  // Every file the job makes carries its mark: the owner's later run over
  // it is the stranger's job still.
  const std::string marked_folder = service_work_folder();
  // The service whose table decides the job (the one a service's own run
  // of it serves, when no other was handed on).
  const std::string& service = ReceivingService().empty() ? CurrentService.Name : ReceivingService();
  const received_job_marker mark{marked_folder.empty() ? output : marked_folder, service};
  if (!files::confine_outputs({output, TempFolder}, report_refused_output, kept_out,
                              [mark](int fd) { return WriteReceivedJobMarkerFd(fd, mark); }))
    WriteLog("The output folder of a job from outside the machine cannot be opened: " + output);
}

ReceivedOutputGate::~ReceivedOutputGate() {
  if (mine_) files::end_output_confinement();
}

ReceivedJobScope::ReceivedJobScope(const std::optional<received_job_marker>& mark, const std::string& own_output) {
  received_ = CommandParameters.from_outside;
  if (!mark || received_) return;
  received_ = mine_ = true;
  work_folder_ = outside_work_folder;
  service_ = ReceivingService();
  print_to_ = std::exchange(scope_print_to, own_output);
  CommandParameters.from_outside = true;
  SetOutsideWorkFolder(mark->output_folder);
  SetReceivingService(mark->service);
  // Its mail and fax go from the senders configured before it says anything.
  NoteConfiguredSenders();
  gate_ = std::make_unique<ReceivedOutputGate>();
}

ReceivedJobScope::~ReceivedJobScope() {
  if (!mine_) return;
  gate_.reset();
  scope_print_to = print_to_;
  CommandParameters.from_outside = false;
  SetOutsideWorkFolder(work_folder_);
  SetReceivingService(service_);
}

std::string OutsideOverlayRefusal(const std::string& list, const std::string& base_folder) {
  const std::string folder = OutsideReadFolder(base_folder);
  for (std::string entry : split_comma_list(list)) {
    if (iequals(entry, "BLANK") || iequals(entry, "CONTINUE")) continue;
    if (entry.find("://") == std::string::npos) entry = entry.substr(0, entry.find('?'));
    std::string why = OutsideRefusal(entry, folder);
    if (!why.empty()) return entry + ": " + why;
  }
  return {};
}

std::string OutsideOptionRefusal(std::string_view item) {
  const std::string lower = to_lower(item);
  if (lower.starts_with("overlay=")) return std::string(item) + ": overlay= is not a received job's to give";
  if (const auto what = option_capability(lower.substr(0, lower.find('='))); what && lower.find('=') != std::string::npos)
    if (const capability_verdict v = ReceivedJobMay(*what); !v.allowed) return std::string(item) + ": " + v.why;
  if (lower.find("://") != std::string::npos)
    if (const capability_verdict v = ReceivedJobMay(capability::fetch_url); !v.allowed) return std::string(item) + ": " + v.why;
  return {};
}

}  // namespace tessara::shell

#include "engine/run/process_file.h"

#include <atomic>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>
#include <utility>

#include "engine/input/sfile.h"
#include "engine/job/job_factory.h"
#include "engine/job/routes.h"
#include "engine/run/received_input.h"
#include "engine/output/fax/fax_send.h"
#include "engine/run/job_loop.h"
#include "engine/run/job_options.h"
#include "engine/job/printer_choice.h"
#include "engine/job/zt_job.h"
#include "engine/output/mail/email_send.h"
#include "engine/shell/confine.h"
#include "engine/shell/config.h"
#include "engine/shell/display.h"
#include "engine/shell/event_log.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/job_params.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/prepared_outputs.h"
#include "engine/run/job_run.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/received_jobs.h"
#include "engine/shell/run_outcome.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/files/output_file.h"
#include "platform/spool/cups_printer.h"
#include "engine/shell/temp_files.h"

extern char** environ;

namespace tessara::job {

namespace {

bool exists_file(const std::string& name) {
  struct stat st{};
  return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string extension_of(std::string_view name) {
  auto slash = name.find_last_of('/');
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(name.substr(dot));
}

std::string strip_options(std::string_view name) { return std::string(name.substr(0, name.find('?'))); }

// The files a mail after the run sends: an output still waiting under its
// hidden name for this mail is sent by its own name as it stands.
std::string files_to_mail(const std::string& outputs) {
  std::vector<std::string> files;
  for (const std::string& name : shell::split_lines(outputs)) {
    const std::string found = shell::PreparedFileOf(name).empty() ? shell::ExpandFileList(name) : name;
    if (!found.empty()) files.push_back(found);
  }
  return shell::join_lines(files);
}

}  // namespace

namespace {

// The printer a chain of the run's jobs is on: the one named, else the
// default printer; empty (and said) when there is none.
std::string chain_printer_name(const std::string& printer) {
  const std::string name = printer.empty() ? spool::default_printer().value_or("") : printer;
  if (name.empty()) shell::WriteLog("JobChain can't get default printer");
  return name;
}

// Where another program's jobs will start: the last job id the printer
// has seen before the program is started (0 when no chain is on).
int chain_start_mark(const std::string& printer) {
  if (!spool::job_chain_active()) return 0;
  const std::string name = printer.empty() ? spool::default_printer().value_or("") : printer;
  return name.empty() ? 0 : spool::last_job_id(name);
}

// The jobs another program has just printed for the run's inputs join a
// chain of spooler jobs, when one is on: those of the printer (the
// default printer when none is named) made since `after_id` by this user
// whose titles hold an input's name.
void chain_new_printer_jobs(const std::string& printer, int after_id) {
  if (!spool::job_chain_active()) return;
  const std::string name = chain_printer_name(printer);
  if (name.empty()) return;
  std::vector<std::string> stems;
  for (const std::string& file : shell::split_lines(shell::FileNamesEx))
    stems.push_back(std::filesystem::path(file).stem().string());
  spool::chain_new_printer_jobs(name, stems, [](const std::string& line) { shell::WriteLog(line); }, after_id);
}

// A job the run has printed itself joins the chain by its id.
void chain_printed_job(const std::string& printer, int job_id) {
  if (!spool::job_chain_active() || job_id <= 0) return;
  spool::chain_printer_job(printer, job_id, [](const std::string& line) { shell::WriteLog(line); });
}

// Another program's jobs reach the queue some time after it was started.
void chain_jobs_of_program(const std::string& printer, int after_id) {
  if (!spool::job_chain_active()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  chain_new_printer_jobs(printer, after_id);
}

}  // namespace

bool CustomProgramMayRun = false;
bool CustomProgramFailed = false;

bool WaitedProgramFailed(const spawn_result& r) {
  // A program still running when its wait ends is ended with the run: its
  // work was not done, as when it had failed.
  if (!r.started || !r.ended || r.error != 0) return true;
  return r.exit_code != 0;
}

bool ByCustom(bool wait, std::string* reason) {
  using namespace shell;
  CustomProgramMayRun = false;
  CustomProgramFailed = false;
  auto because = [&](std::string text) {
    if (reason) *reason = std::move(text);
  };
  std::string program = CurrentProfile.by_custom.program;
  if (program.size() >= 2 && program.front() == '"' && program.back() == '"') program = program.substr(1, program.size() - 2);
  const std::string& params_template = CurrentProfile.by_custom.params;
  std::vector<std::string> params;
  for (const auto& arg : SplitCommandLine(params_template)) params.push_back(SubstituteJobVariablesInArgument(arg));
  std::string params_text = SubstituteJobVariables(params_template);
  std::string word = shell::to_upper(program);

  if (word == "START" || word == "PRINT" || word == "PRINTTO") {
    std::string lw = word == "START" ? "start" : word == "PRINT" ? "print" : "printto";
    bool ok = false;
    std::string printer_used;
    int printed_id = 0;
    const int chain_mark = word == "START" ? chain_start_mark(CurrentProfile.print.print_name) : 0;
    if (word == "START") {
      std::vector<std::string> argv{"xdg-open"};
      argv.insert(argv.end(), params.begin(), params.end());
      ok = SpawnProgram(argv, false, 0).started;
      CustomProgramMayRun = ok;
    } else {
      // The file is the first argument; "printto" names the printer after " /P".
      std::string file_part = params_template, printer;
      if (word == "PRINTTO") {
        auto at = shell::to_upper(params_template).find(" /P");
        if (at != std::string::npos) {
          file_part = params_template.substr(0, at);
          auto pargs = SplitCommandLine(params_template.substr(at + 3));
          if (!pargs.empty()) printer = SubstituteJobVariablesInArgument(pargs.front());
        }
      }
      auto fargs = SplitCommandLine(file_part);
      std::string file = fargs.empty() ? std::string() : SubstituteJobVariablesInArgument(fargs.front());
      if (printer.empty()) printer = CurrentProfile.print.print_name;
      if (printer.empty()) printer = spool::default_printer().value_or("");
      printer_used = printer;
      spool::SpoolError err;
      printed_id = file.empty() || printer.empty() ? 0 : spool::print_file(printer, file, file, &err);
      ok = printed_id > 0;
      if (!ok)
        because(file.empty() ? "no file named" : printer.empty() ? "no printer" : err.text);
    }
    if (ok)
      WriteLog("Debug: Tessara started a \"" + lw + "\" with command line of " + params_text);
    else
      WriteLog("Tessara \"" + lw + "\" failed for " + params_text);
    // A file printed here is in the queue already; a program started prints later.
    if (ok && word == "START") chain_jobs_of_program(CurrentProfile.print.print_name, chain_mark);
    else if (ok) chain_printed_job(printer_used, printed_id);
    return ok;
  }

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), params.begin(), params.end());
  std::string command_line = program + " " + params_text;
  const int chain_mark = chain_start_mark(CurrentProfile.print.print_name);
  // One still running when its wait ends is ended there, its whole group
  // with it: the run goes on without it, and counts it failed.
  static const std::atomic<bool> end_at_wait{true};
  spawn_result r = SpawnProgram(argv, wait, 15000, wait ? &end_at_wait : nullptr);
  CustomProgramFailed = wait && WaitedProgramFailed(r);
  if (!r.started) {
    WriteLog("Custom command \"" + command_line + "\" failed: Error " + std::to_string(r.error));
    because(std::strerror(r.error));
    return false;
  }
  WriteLog("Debug: Tessara custom start of command line: " + command_line);
  CustomProgramMayRun = !wait || r.error != 0 || (!r.ended && !r.ended_at_stop);
  if (wait) {
    if (r.error != 0)
      WriteLog("ByCustom wait failed with " + std::string(std::strerror(r.error)));
    else if (!r.ended)
      WriteLog("ByCustom wait timed out: the program was ended and counts as failed");
    else if (r.exit_code != 0)
      WriteLog("ByCustom command returned exitcode: " + std::to_string(r.exit_code));
  }
  chain_jobs_of_program(CurrentProfile.print.print_name, chain_mark);
  return true;
}

bool ByFileType(std::string* reason) {
  using namespace shell;
  const auto& bt = CurrentProfile.by_type;
  std::string verb = "print";
  if ((shell::to_upper(bt.type) == "OPEN" && CurrentProfile.profile.type == 6) || CommandParameters.preview)
    verb = "open";
  else if (shell::to_upper(bt.type) == "PRINTTO" && CurrentProfile.profile.type == 6 && !CurrentProfile.print.print_name.empty())
    verb = "printto";

  std::string name = FileName;
  if (CurrentProfile.profile.type == 6 && !bt.ext.empty() && (extension_of(name).empty() || bt.override)) {
    std::string ext = bt.ext.front() == '.' ? bt.ext : "." + bt.ext;
    std::string copy = name.substr(0, name.size() - extension_of(name).size()) + ext;
    std::error_code ec;
    if (copy != name && std::filesystem::copy_file(name, copy, std::filesystem::copy_options::overwrite_existing, ec))
      name = copy;
  }

  if (verb == "open") {
    spawn_result r = SpawnProgram({"xdg-open", name}, false, 0);
    if (!r.started) {
      WriteLog("No file type association found for \"" + verb + "\" for file " + name);
      if (reason) *reason = std::strerror(r.error);
      return false;
    }
    WriteLog("Debug: ByFileType succeeded for " + name);
    return true;
  }
  // Printing a file by its type hands it to CUPS, which converts it.
  std::string printer = verb == "printto" ? CurrentProfile.print.print_name : std::string();
  if (printer.empty()) printer = spool::default_printer().value_or("");
  spool::SpoolError err;
  int id = printer.empty() ? 0 : spool::print_file(printer, name, name, &err);
  if (id <= 0) {
    WriteLog("Debug: ByFileType failed " + std::to_string(err.code) + " for " + name);
    if (reason) *reason = printer.empty() ? "no printer" : err.text;
    return false;
  }
  WriteLog("Debug: ByFileType succeeded for " + name);
  WriteLog("Debug:    file sent to " + printer);
  chain_printed_job(printer, id);
  return true;
}

}  // namespace tessara::job

namespace tessara::shell {

using namespace tessara::job;

namespace {

// The printer dialog of a run by file type or by a custom program
// (print-interactive, never when quiet): the printer chosen becomes the
// profile's.  False when the user cancelled (the run ends with 23).
bool ChoosePrinterForRun() {
  if (!CurrentProfile.print.print_interactive || ProgramDefaults.general.quiet) return true;
  if (!dialogs_allowed("Printer dialog", true)) return true;
  std::string why;
  switch (job::ChoosePrinterForProfile(CurrentProfile, why)) {
    case gui::shown::unavailable: WriteLog("Printer dialog skipped: " + why); return true;
    case gui::shown::ok: return true;
    case gui::shown::cancelled: break;
  }
  WriteLog("Cancelled by user");
  set_exit_code(exit_cancelled);
  LogJobResult("Cancelled by user", false);
  return false;
}

}  // namespace

bool ProcessFile(run_context& ctx) {
  auto& profile = CurrentProfile;
  if (FileName.size() >= 2 && FileName.front() == '"' && FileName.back() == '"') FileName = FileName.substr(1, FileName.size() - 2);
  std::string ext = FileName.find("://") == std::string::npos ? extension_of(FileName) : std::string();
  WriteLog("Debug: Processing " + LinesToCommaList(FileName) + " " + LinesToCommaList(Attachments));

  if (!profile.profile.listen && profile.profile.type != 3 && profile.profile.type != 4) {
    bool loaded = false;
    if (ProgramDefaults.general.useextprofiles && !ext.empty()) {
      // A received job's name is a stranger's: its extension chooses only
      // among the administrator's profiles, never a file beside the job.
      std::string ext_profile = ext.substr(1) + ".profile";
      if (CommandParameters.from_outside) ext_profile = AdministratorProfile(ext.substr(1));
      if (!ext_profile.empty() && exists_file(ext_profile)) loaded = LoadProfile(ext_profile, false);
    }
    if (!loaded && ProgramDefaults.general.smartprint && !ext.empty() && ext != " ") {
      bool wants = (profile.profile.type == 1 && PrintToNames.empty()) || profile.profile.type == 2;
      if (wants && !ExtensionInFilter(ext, ProgramDefaults.general.fileext)) profile.profile.type = 6;
    }
  }

  std::string error;
  switch (profile.profile.type) {
    case 2:
    case 5:
      profile.print.printtofile = true;
      if (!RunJobFile(ctx)) error = LastRunJobFileResult;
      break;
    case 3: {
      // The inputs are sent with the job's attachments after them, each file
      // once however it was named.
      const std::string files = output::DistinctAttachments(FileName + "\n" + AttachmentsEx);
      output::EmailRecord request = output::EmailRecordFromProfile(true);
      request.attachments = files;
      output::SendEmail(request, error);
      if (!error.empty()) set_exit_code(output::EmailExitCode(error));
      output::LogEmailOutcome(error);
      if (!error.empty()) {
        LogJobResult("Job email failed with \"" + error + "\" for  " + LinesToCommaList(files), false);
        break;
      }
      if (!profile.email.retain_emailed_files)
        for (const auto& f : split_lines(FileName)) {
          if (f.empty() || !is_file(f)) continue;
          if (::unlink(f.c_str()) == 0)
            WriteLog("Debug: File " + f + " deleted");
          else
            WriteLog("Unable to delete file " + f);
        }
      LogJobResult("Job emailed to " + profile.email.to + " for  " + LinesToCommaList(files), true);
      break;
    }
    case 4:
      fax::SendFax(error);
      if (!error.empty()) {
        set_exit_code(exit_fax_failed);
        LogJobResult("Job fax failed with \"" + error + "\" for  " + LinesToCommaList(FileName), false);
      } else {
        LogJobResult("Job faxed to " + profile.fax.to + " for  " + LinesToCommaList(FileName) + " " +
                         LinesToCommaList(AttachmentsEx),
                     true);
      }
      break;
    case 6:
      if (!ChoosePrinterForRun()) return false;
      if (std::string why; !ByFileType(&why)) {
        WriteLog("Print by file type failed for file " + FileName + (why.empty() ? "" : ": " + why));
        set_exit_code(exit_by_file_type_failed);
      }
      if (current_exit_code() != 0)
        LogJobResult("Job by-file-type failed with exitcode " + std::to_string(current_exit_code()) + " for  " + FileName,
                     false);
      else
        LogJobResult("Job by-file-type completed for " + FileName, true);
      break;
    case 7:
      if (!ChoosePrinterForRun()) return false;
      if (std::string why; !ByCustom(profile.profile.waitforit, &why)) {
        WriteLog("Print custom failed for file " + FileName + (why.empty() ? "" : ": " + why));
        set_exit_code(exit_by_custom_failed);
      }
      if (current_exit_code() != 0)
        LogJobResult("Failed Job by-custom failed with exitcode " + std::to_string(current_exit_code()) + " for  " +
                         LinesToCommaList(Attachments),
                     false);
      else
        LogJobResult("Job by-custom \"" + profile.by_custom.program + "\" completed for " + FileName, true);
      break;
    case 8:
    case 9:
      break;
    default:
      if (!RunJobFile(ctx)) error = LastRunJobFileResult;
      break;
  }
  if (!error.empty()) {
    WriteLog("Debug: ProcessFile failed with " + error);
    return false;
  }
  return true;
}

namespace {

// The spooler jobs of the run chained so far print now, as one job.
bool end_spooler_job_chain() {
  if (!spool::job_chain_active()) return true;
  spool::SpoolError err;
  const int id = spool::end_job_chain(&err, [](const std::string& line) { WriteLog(line); });
  if (id < 0) {
    WriteLog("JobChain could not release the chained job: " + err.text);
    set_exit_code(exit_print_failed);
    return false;
  }
  if (id > 0) WriteLog("JobChain resumed jobid " + std::to_string(id));
  return true;
}

}  // namespace

namespace {

// Whether a file has no road of its own into the fax job's pages.
bool FaxJobCannotDraw(const std::string& file) {
  if (file.find("://") != std::string::npos) return false;
  const job::input_form form = job::InputFormOfFile(LocateDataFile(file, ""), job::no_translators());
  return job::route_for(form, job::output_form::fax).how == job::road::refused;
}

// A fax by the FAX32 method of exactly one input the engine prints itself,
// with no attachments (the FAX32 job sends what it prints).
bool FaxByFax32Job(const std::vector<std::string>& files) {
  if (!iequals(CurrentProfile.fax.type, "fax32") || files.size() != 1 || !split_lines(AttachmentsEx).empty())
    return false;
  const std::string ext = std::filesystem::path(files.front()).extension().string();
  if (iequals(ext, ".tif") || iequals(ext, ".tiff") || iequals(ext, ".pdf")) return false;
  // What the fax job cannot draw (PostScript, PDF under any name) is made
  // into fax pages by way of a TIFF, on the road of the other methods.
  if (FaxJobCannotDraw(files.front())) return false;
  return !ProgramDefaults.general.smartprint || ExtensionInFilter(ext, ProgramDefaults.general.fileext);
}

}  // namespace

namespace {

// The name a fetched input is attached under: the last part of the URL's
// path (its query and fragment left out, %xx decoded), so that the
// recipient sees "report.pdf"; the whole name made into one file name
// ("://", "/" and "?" as "_") when that part is no usable name.
std::string own_name_of(const std::string& url) {
  const auto flat = [&] {
    std::string n = replace_all(url, "://", "_");
    for (char& c : n)
      if (c == '/' || c == '?' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return n.substr(0, 200);
  };
  if (istarts_with(url, "scan://")) {
    const std::string& scan = ProgramDefaults.general.defaultscanname;
    const std::string base = scan.substr(scan.find_last_of('/') + 1);
    return base.empty() || base == "." || base == ".." ? flat() : base;
  }
  std::string path = url.substr(url.find("://") + 3);
  path = path.substr(0, path.find_first_of("?#"));
  const std::string last = path.substr(path.find_last_of('/') + 1);
  std::string name;
  for (std::size_t i = 0; i < last.size(); ++i) {
    if (last[i] == '%' && i + 2 < last.size() && std::isxdigit(static_cast<unsigned char>(last[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(last[i + 2]))) {
      name += static_cast<char>(std::stoi(last.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      name += last[i];
    }
  }
  if (name.empty() || name == "." || name == ".." || name.size() > 200 ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos)
    return flat();
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return name;
}

// The inputs of an e-mail run that are URLs (http, https, ftp, file, a
// scan), fetched to local copies that are attached in their place.  Each
// copy has a folder of its own in a private folder, so that two inputs of
// the same name keep it; the private folder goes with the run.
class fetched_inputs {
 public:
  fetched_inputs() = default;
  ~fetched_inputs() {
    if (folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    if (ec) WriteLog("Unable to remove the fetched e-mail inputs in " + folder_ + ": " + ec.message());
  }
  fetched_inputs(const fetched_inputs&) = delete;
  fetched_inputs& operator=(const fetched_inputs&) = delete;

  // The list with each URL replaced by its copy; a URL that could not be
  // fetched stays as it is (the send then fails on it, nothing is sent
  // without it).
  std::vector<std::string> fetch(std::vector<std::string> files) {
    for (std::string& name : files) {
      if (name.find("://") == std::string::npos) continue;
      // A job from outside the machine names nothing for this machine to fetch.
      if (!ReceivedJobMayOrSay(capability::fetch_url, "E-mail input " + HidePasswords(name))) continue;
      std::string copy, why;
      if (fetch_one(name, copy, why)) {
        WriteLog("Debug: E-mail input " + HidePasswords(name) + " fetched to " + copy);
        name = copy;
      } else {
        WriteLog("E-mail input " + HidePasswords(name) + " " + why);
      }
    }
    return files;
  }

 private:
  bool fetch_one(const std::string& url, std::string& copy, std::string& why) {
    if (folder_.empty()) {
      std::string pattern = TempFolder + (TempFolder.ends_with('/') ? "" : "/") + "mail-inputs" + files::process_mark(kTempMark) + "XXXXXX";
      if (!::mkdtemp(pattern.data())) {
        why = "cannot be fetched: no folder for it (" + std::string(std::strerror(errno)) + ")";
        return false;
      }
      folder_ = pattern;
    }
    const std::string own = folder_ + "/" + std::to_string(++count_);
    if (::mkdir(own.c_str(), 0700) != 0) {
      why = "cannot be fetched: no folder for it (" + std::string(std::strerror(errno)) + ")";
      return false;
    }
    copy = own + "/" + own_name_of(url);
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      why = "cannot be copied to " + copy + ": " + std::strerror(errno);
      return false;
    }
    bool ok = input::ReadSourceBlocks(url, 64 * 1024, [&](std::string_view block) {
      if (write_all(fd, block)) return true;
      why = "cannot be copied to " + copy + ": " + std::strerror(errno);
      return false;
    }, why);
    if (::close(fd) != 0 && ok) {
      why = "cannot be copied to " + copy + ": " + std::strerror(errno);
      ok = false;
    }
    // Nothing half fetched is ever attached.
    if (!ok) ::unlink(copy.c_str());
    return ok;
  }

  std::string folder_;
  int count_ = 0;
};

}  // namespace

std::string FurtherOutputName(const std::string& input, const std::string& last_named) {
  std::string& policy = CurrentProfile.profile.overwrite;
  const std::string saved = std::exchange(policy, "protect");
  std::string name = GetPrintToName(input, last_named);
  policy = saved;
  return name;
}

namespace {

bool run_jobs(run_context& ctx);

}  // namespace

bool RunJobs(run_context& ctx) {
  // A received job that needs more memory than its share fails with that
  // reason, as a failed job (its input kept); the process goes on.
  const std::vector<std::string> inputs = split_lines(FileNamesEx);
  const std::string job = inputs.empty() || inputs.front().empty() ? std::string("The job") : inputs.front();
  try {
    const bool ok = run_jobs(ctx);
    return !FailJobPastMemoryBound(job) && ok;
  } catch (const std::bad_alloc&) {
    if (!FailJobPastMemoryBound(job)) throw;
    // What it was writing when it ran out is abandoned: no half output,
    // nor a name claimed for one, stays.
    files::remove_unfinished_outputs();
    return false;
  }
}

namespace {

bool run_jobs(run_context& ctx) {
  // Output names claimed for this run and never written go when it ends (a
  // received job's process ends without the clean-up at exit).  A run inside
  // a run leaves them to the outer one.
  static int depth = 0;
  struct run_depth {
    run_depth() { ++depth; }
    ~run_depth() {
      if (--depth == 0) files::remove_untaken_claims();
    }
  } nesting;
  // A received job writes only where its service's outputs go.
  const ReceivedOutputGate gate;
  // Its mail and fax go from the senders configured before it says anything.
  if (depth == 1 && CommandParameters.from_outside) NoteConfiguredSenders();
  auto& profile = CurrentProfile;
  if (depth == 1) {
    // Jobs a chain of an earlier run held are released when that run has
    // gone without releasing them (killed); this run's chain keeps its
    // record beside theirs.
    const std::string state = xdg_state_folder();
    spool::set_job_chain_records(state.empty() ? std::string() : state + "/tessara/held-jobs");
    spool::release_gone_chains([](const std::string& line) { WriteLog(line); });
  }
  // A fax goes whole or not at all: an attachment it cannot read fails it
  // before anything is sent.
  if (depth == 1 && (profile.profile.type == 4 || fax::NamesFax32Target(PrintToNames))) {
    const std::vector<std::string> inputs = split_lines(FileNamesEx);
    if (const std::string why = fax::FaxAttachmentsRefusal(AttachmentNames, inputs.empty() ? std::string() : inputs.front());
        !why.empty()) {
      WriteLog(why);
      set_failure_reason(why);
      set_exit_code(exit_fax_failed);
      LogJobResult("Job fax failed with \"" + why + "\" for  " + LinesToCommaList(FileNamesEx), false);
      return false;
    }
  }
  if (ChainSpoolerJobs) spool::begin_job_chain();
  std::vector<std::string> files = split_lines(FileNamesEx);
  if (profile.profile.type == 0 || profile.profile.type == 1)
    for (const auto& a : split_lines(AttachmentsEx)) files.push_back(a);
  std::vector<std::string> print_tos = split_lines(PrintToNames);
  bool result = true;
  // The outputs of the inputs that succeeded, which a mail after the run
  // sends, each under the name it has when the mail goes: a later output of
  // its name may move it aside under "rename" (the file, or the output
  // waiting for the mail).
  struct mailed_output {
    std::string name;
    std::size_t since = 0;  // moves_aside.mark() when it was listed
  };
  std::vector<mailed_output> mailed_outputs;
  const moved_aside_names moves_aside;

  if (profile.profile.type == 4 && FaxByFax32Job(files)) {
    // One printable input for the FAX32 method is printed straight to the fax.
    FileName = files.front();
    profile.profile.type = 2;
    profile.print.printtofile = true;
    PrintToName = "FAX32://" + profile.fax.to;
    result = ProcessFile(ctx);
  } else if (profile.profile.type == 3) {
    // Inputs named by URL go as the files they name.
    fetched_inputs fetched;
    FileName = join_lines(fetched.fetch(std::move(files)));
    result = ProcessFile(ctx);
  } else if (profile.profile.type == 4) {
    FileName = join_lines(files);
    // The fax is the inputs' one delivery: they go ("-d") when its outcome
    // says it was sent, as a printed input goes when its job succeeded.
    run_outcome fax;
    {
      outcome_scope sending;
      result = ProcessFile(ctx);
      if (!result && !sending.outcome().failed()) set_exit_code(exit_fax_failed);
      fax = sending.outcome();
    }
    for (const run_failure& f : fax.failures()) CurrentOutcome().add_failure(f.exit_code, f.step);
    if (DecideOutcome(fax, profile.profile.delete_).delete_input)
      for (const std::string& f : files) {
        if (f.find("://") != std::string::npos || !exists_file(f)) continue;
        if (::unlink(f.c_str()) == 0)
          WriteLog("Debug: File " + f + " deleted");
        else
          WriteLog("Unable to delete file " + f + ": " + std::strerror(errno));
      }
  } else if (profile.profile.listen || CurrentService.ReadSocket != 0) {
    FileName.clear();
    result = ProcessFile(ctx);
    PrintToName.clear();
  } else {
    PrintToNamesEx.clear();
    // The inputs' outputs wait for the mail below when it is to come.
    const run_mail_follows mail_follows(depth == 1 && profile.profile.subtype == 1 && !profile.email.type.empty());
    if (profile.profile.type == 6 || profile.profile.type == 7) {
      FileName = files.empty() ? std::string() : files.front();
      result = ProcessFile(ctx);
    } else if (print_tos.size() > files.size()) {
      // A comma in a name makes two names of it: the name as given would
      // never be written.  Nothing is printed under a cut name.
      WriteLog("Output file names do not match the inputs (a comma separates names): " +
               LinesToCommaList(PrintToNames));
      set_exit_code(exit_bad_command_line);
      result = false;
    } else {
      for (size_t i = 0; i < files.size(); ++i) {
        FileName = files[i];
        if (profile.profile.type == 2) profile.print.printtofile = true;
        bool have_name = i < print_tos.size();
        if (have_name || profile.print.printtofile) {
          PrintToName = have_name || print_tos.empty() ? GetPrintToName(FileName, have_name ? print_tos[i] : std::string())
                                                       : FurtherOutputName(FileName, print_tos.back());
          if (PrintToName.empty() && SaveDialogCancelled) {
            // The user would not name the output: the run ends here.
            result = false;
            break;
          }
          if (!PrintToName.empty() && job::OutputIsInput(FileName, PrintToName)) {
            // Writing the output would destroy the input before it is read.
            WriteLog("Output " + PrintToName + " is the input " + FileName + " itself: nothing is written, the input is kept");
            set_exit_code(exit_print_failed);
            result = false;
            PrintToName.clear();
            continue;
          }
          WriteLog("Printing to file " + PrintToName);
          if (PrintToName.empty()) {
            profile.print.printtofile = false;
            profile.profile.type = 1;
          }
        }
        const size_t waiting_before = WaitingOutputNames(naming_wait::run_mail).size();
        const auto input_began = std::filesystem::file_time_type::clock::now();
        {
          // A file a stranger's job left is that job's, under its service's
          // rules; the output named for it here is the owner's.
          const job::received_input received(FileName, PrintToName);
          result = ProcessFile(ctx);
        }
        // What the input left waiting for the mail is what it made, under
        // the names those files take ("!" lines and split parts included);
        // an output written at once is known by its print-to name.
        std::vector<std::string> made = WaitingOutputNames(naming_wait::run_mail);
        made.erase(made.begin(), made.begin() + std::ptrdiff_t(std::min(waiting_before, made.size())));
        // A failed input made no output: the mail after the run does not
        // send the file of that name, which is an older one.
        if (!result) EndOfInputsOutputs(false);
        if (!PrintToName.empty()) {
          const std::string written = strip_options(PrintToName);
          if (!PrintToNamesEx.empty()) PrintToNamesEx += "\n";
          PrintToNamesEx += written;
          // Only a file this input wrote: where it printed nothing (its
          // "!FILE" lines only) the name is a claim never written, or an
          // older file.
          const size_t scheme = written.find("://");
          const std::string file = scheme == std::string::npos ? written : written.substr(scheme + 3);
          std::error_code ec;
          if (result && made.empty() && std::filesystem::is_regular_file(file, ec) && !files::is_claim(file) &&
              std::filesystem::last_write_time(file, ec) >= input_began - std::chrono::seconds(1))
            mailed_outputs.push_back({written, moves_aside.mark()});
        }
        if (result)
          for (const std::string& name : made) mailed_outputs.push_back({name, moves_aside.mark()});
        // An input goes only once its job has succeeded: a failed job keeps
        // it for another try.
        if (result && profile.profile.delete_ && profile.profile.type != 6 && exists_file(FileName) &&
            !InputDeleteDeferred(FileName)) {
          if (::unlink(FileName.c_str()) == 0)
            WriteLog("Debug: File " + FileName + " deleted");
          else
            WriteLog("Unable to delete file " + FileName + ": " + std::strerror(errno));
        }
        PrintToName.clear();
      }
    }
  }
  FileName.clear();
  PrintToName.clear();
  if (!end_spooler_job_chain()) result = false;
  ChainSpoolerJobs = false;
  if (profile.profile.subtype == 1 && !(AttachmentsEx.empty() && mailed_outputs.empty())) {
    std::vector<std::string> names;
    for (const mailed_output& m : mailed_outputs) names.push_back(moves_aside.name_now(m.name, m.since));
    const std::string mailed = join_lines(names);
    if (!profile.email.type.empty()) {
      // The outputs just made go out by e-mail.
      const ProfileRecord saved = profile;
      const std::string saved_files = FileNamesEx;
      FileNamesEx = mailed;
      FileName = files_to_mail(mailed);
      PrintToName.clear();
      profile.print.printtofile = false;
      profile.profile.type = 3;
      // What the run made stays where the run put it: only an e-mail run's
      // own inputs go once sent.
      profile.email.retain_emailed_files = true;
      {
        // The outputs that waited for this mail take their names when it
        // went, and go when it failed; the inputs whose deletion waited for
        // it go after them.
        outcome_scope mail;
        if (!ProcessFile(ctx)) result = false;
        if (const int rc = NameWaitingOutputs(mail.outcome(), naming_wait::run_mail); rc != 0 && rc != ECANCELED) {
          WriteLog("Output could not be named after the mail: " + std::string(std::strerror(rc)));
          set_exit_code(exit_print_failed);
          result = false;
        }
        if (depth == 1)
          for (const std::string& f : TakeDeferredDeletes(DecideOutcome(mail.outcome(), true))) {
            if (::unlink(f.c_str()) == 0)
              WriteLog("Debug: File " + f + " deleted");
            else
              WriteLog("Unable to delete file " + f + ": " + std::strerror(errno));
          }
      }
      profile = saved;
      FileNamesEx = saved_files;
      FileName.clear();
    } else {
      WriteLog("Could not email after generating files (check email setup) " + LinesToCommaList(AttachmentsEx));
    }
  }
  // Outputs that went by no mail after all take their names, as their
  // inputs succeeded; those inputs are kept.
  if (depth == 1) {
    if (const int rc = NameWaitingOutputs(run_outcome{}, naming_wait::run_mail); rc != 0 && rc != ECANCELED) {
      WriteLog("Output could not be named: " + std::string(std::strerror(rc)));
      set_exit_code(exit_print_failed);
      result = false;
    }
    TakeDeferredDeletes(outcome_verdict{});
  }
  if (profile.profile.subtype == 3 && !ProgramDefaults.general.quiet) {
    if (PrintToNamesEx.empty())
      WriteLog("No files to view after generating files");
    else
      for (const auto& out : split_lines(PrintToNamesEx)) job::OpenInViewer(out, "Output");
  }
  return result;
}

}  // namespace

}  // namespace tessara::shell

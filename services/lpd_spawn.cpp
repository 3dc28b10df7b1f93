// Engine and program starts for LPD jobs and FTP despool files.
#include "services/lpd_spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/shell/spawn.h"
#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/confine.h"
#include "engine/shell/event_log.h"
#include "engine/shell/received_jobs.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/services_file.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/files/confined_open.h"
#include "platform/process/child.h"

extern char** environ;

namespace tessara::services {

using namespace shell;

namespace {

// A program's file name without folder and ".exe", for comparing the
// configured programs with a command's first word.
std::string program_name(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (iends_with(name, ".exe")) name.resize(name.size() - 4);
  return to_lower(name);
}

std::string engine_name() {
  std::string name = program_name(ProgramDefaults.externals.objtessara);
  return name.empty() ? std::string("tessara") : name;
}

std::string shown(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + QuoteIfSpaced(HideArgumentPasswords(a));
  return text;
}

// The client's option lines as one comma list for the engine.  Each item
// is cut by the engine's own splitting and handed over so that the engine
// cuts out exactly that item again (quoted when it holds a comma): what is
// checked here is what the engine gets.  An item that would send the job
// somewhere else or read another file (e-mail, fax, overlay), wherever in
// the item it stands, is not a client's to give unless the service lets
// its received jobs mail or fax; the engine applies its own rules to a job
// from outside as well.
std::string client_options(const std::string& options) {
  std::string kept;
  for (const std::string& line : split_lines(options))
    for (const std::string& item : split_comma_list(line)) {
      if (item.empty()) continue;
      const std::string lower = to_lower(item);
      // Mail and fax as the received-job rule allows them for this service;
      // another file never.
      std::string why;
      if (lower.find("overlay=") != std::string::npos)
        why = "overlay= is not a client's to give";
      else if (lower.find("email=") != std::string::npos)
        why = ReceivedJobMay(capability::send_mail, true).why;
      if (why.empty() && lower.find("fax=") != std::string::npos) why = ReceivedJobMay(capability::send_fax, true).why;
      if (!why.empty()) {
        WriteLog("Option dropped from LPD job: " + MakePrintable(item) + ": " + why);
        continue;
      }
      kept += kept.empty() ? "" : ",";
      kept += item.find(',') == std::string::npos ? item : "\"" + item + "\"";
    }
  return kept;
}

// The AUTO profile: the job's name when it is a plain name (as the client
// sent it: nothing in it is expanded, so no variable, no folder part, no
// hidden name) with a profile of that name in one of the administrator's
// profile folders (saved as NAME.profile; NAME.Profile is found too), as
// its full name; else none, and the engine runs with the queue's settings.
std::string auto_profile(const std::string& job_name) {
  if (const std::string path = shell::AdministratorProfile(job_name); !path.empty()) {
    WriteLog("Debug: switching to profile: " + job_name + " (" + path + ")");
    return path;
  }
  WriteLog("Debug: No profile match for jobname " + MakePrintable(job_name));
  WriteLog("Debug:   Printing with the queue's settings");
  return {};
}

// A program's standard error, passed on line by line to the service's own
// as it comes (where it always went), with the last line that is no debug
// line kept: why the program failed, when it says.
struct error_lines {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::string last;
};

void note_error_line(error_lines& e, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty() || istarts_with(line, "debug:")) return;
  constexpr std::size_t kMostCause = 400;
  std::lock_guard hold(e.lock);
  e.last = ShowControlCharacters(line.substr(0, kMostCause));
}

// Reads `fd` (then closes it) until every writer has closed it.
std::shared_ptr<error_lines> pass_on_errors(int fd) {
  auto e = std::make_shared<error_lines>();
  std::thread([e, fd] {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      // Whole lines, each in one write, so that they never interleave
      // with the service's own; an endless line goes on in pieces.
      std::size_t end = pending.rfind('\n');
      if (end == std::string::npos && pending.size() < 65536) continue;
      end = end == std::string::npos ? pending.size() : end + 1;
      write_all(STDERR_FILENO, std::string_view(pending).substr(0, end));
      for (std::size_t from = 0; from < end;) {
        const std::size_t nl = std::min(pending.find('\n', from), end);
        note_error_line(*e, std::string_view(pending).substr(from, nl - from));
        from = nl + 1;
      }
      pending.erase(0, end);
    }
    ::close(fd);
    if (!pending.empty()) {
      write_all(STDERR_FILENO, pending);
      note_error_line(*e, pending);
    }
    std::lock_guard hold(e->lock);
    e->done = true;
    e->ended.notify_all();
  }).detach();
  return e;
}

// How long a stop waits for a job's program before it ends it, from the
// program's start or from the stop, whichever is later.
constexpr std::chrono::milliseconds kStopWait{15000};

}  // namespace

// A program started for a job, waited for until it ends.
struct job_program {
  pid_t pid = -1;
  std::string kind;  // the feeder, in the log lines
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point stop_seen{};
  bool stopping = false;
  std::shared_ptr<error_lines> said;  // its standard error, when piped
};

namespace {

// The job's mark beside its file as well as in the environment: a program
// that clears the environment before it runs the engine keeps the job a
// received one all the same.
// Empty when marked, else why not: then no program gets the file.
std::string mark_job_file(const std::string& path) {
  shell::received_job_marker mark;
  {
    std::lock_guard lock(SharedStateLock());
    mark = shell::ServiceJobMark();
  }
  return shell::MarkReceivedFile(path, mark);
}

// Starts the command; `kind` names the feeder in the log lines ("Lpd",
// "FtpDespool"), `what` the job in the start failure.  With `piped`, what
// the program says on its standard error is kept for a failure's reason.
shell::spawn_result start_program(const std::vector<std::string>& argv, const std::string& kind, const std::string& what,
                                  bool piped, job_program& p) {
  WriteLog("Debug: Command: " + shown(argv));
  shell::spawn_result r;
  p.kind = kind;
  int pipe_fds[2] = {-1, -1};
  piped = piped && ::pipe2(pipe_fds, O_CLOEXEC) == 0;
  // Whatever the program is, the job stays a received one in it, within
  // its share of the machine's memory.
  std::optional<shell::received_job_environment> env;
  std::uint64_t memory_bound = 0;
  {
    std::lock_guard lock(SharedStateLock());
    env.emplace(CurrentService.Name, ServiceOutputFolder());
    memory_bound = ReceivedJobMemoryBound();
  }
  errno = 0;
  p.pid = process::StartProgram(argv, env->get(), {.err = piped ? pipe_fds[1] : -1}, memory_bound);
  const int rc = p.pid > 0 ? 0 : errno ? errno : ENOENT;
  if (piped) {
    ::close(pipe_fds[1]);
    if (rc == 0) p.said = pass_on_errors(pipe_fds[0]);
    else ::close(pipe_fds[0]);
  }
  if (rc != 0) {
    r.error = rc;
    WriteLog("Command \"" + shown(argv) + "\" failed for " + what + ": Error " + std::to_string(rc));
    return r;
  }
  r.started = true;
  p.started = std::chrono::steady_clock::now();
  return r;
}

// Waits for the program to end, at most `wait` (none: until it ends).  A
// stop gives it the stop's wait, from its start or from the stop,
// whichever is later; still running then, it is ended (SIGTERM, SIGKILL a
// few seconds later), so that nothing it does outlives a stop that keeps
// its job for the next start.  The end is logged.
shell::spawn_result wait_for_program(job_program& p, std::optional<std::chrono::milliseconds> wait,
                                     const std::atomic<bool>* stop) {
  shell::spawn_result r;
  r.started = true;
  const auto begun = std::chrono::steady_clock::now();
  auto ended = [&](int status) {
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + r.signal;
  };
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(p.pid, &status, WNOHANG);
    if (w == p.pid) {
      r.ended = true;
      ended(status);
      break;
    }
    if (w < 0 && errno != EINTR) {
      // Not ours to wait for any more: nothing tells how it ended.
      r.ended = true;
      r.exit_code = 255;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (stop && *stop && !p.stopping) {
      p.stopping = true;
      p.stop_seen = now;
    }
    if (p.stopping && now >= std::max(p.started, p.stop_seen) + kStopWait) {
      ::kill(p.pid, SIGTERM);
      const auto hard = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      pid_t gone = 0;
      while ((gone = ::waitpid(p.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < hard)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (gone != p.pid) {
        ::kill(p.pid, SIGKILL);
        while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      r.ended_at_stop = true;
      ended(status);
      WriteLog(p.kind + " spawn still running at the stop after 15 seconds: ended");
      return r;
    }
    if (wait && now - begun >= *wait) {
      WriteLog("Debug: " + p.kind + " spawn still running after " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*wait).count()) +
               " seconds: waited for in the background");
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (r.exit_code != 0) WriteLog(p.kind + " spawn command returned exitcode: " + std::to_string(r.exit_code));
  WriteLog("Debug: " + p.kind + " spawn completed");
  return r;
}

// The last line a failed program said on its standard error: read once it
// and whatever it left running let go of it; a moment at most, and only
// for a failure (the only end that needs its cause).
std::string failure_cause(const job_program& p, const shell::spawn_result& r) {
  if (!p.said || !r.ended || r.exit_code == 0) return {};
  std::unique_lock hold(p.said->lock);
  p.said->ended.wait_for(hold, std::chrono::seconds(2), [&] { return p.said->done; });
  return p.said->last;
}

}  // namespace

std::string EnginePath() { return ProgramFolder + engine_name(); }

std::string QuoteIfSpaced(std::string_view text) {
  std::string out(text);
  if (out.find(' ') == std::string::npos) return out;
  if (out.front() != '"') out.insert(out.begin(), '"');
  if (out.size() < 2 || out.back() != '"') out += '"';
  return out;
}

std::string SubstituteLpdVariables(std::string_view argument, const jcr& job, const dfr& file) {
  const std::vector<JobVariable> variables = JobVariables();
  std::string out;
  for (size_t i = 0; i < argument.size();) {
    if (argument[i] != '%' || i + 1 >= argument.size()) {
      out += argument[i++];
      continue;
    }
    const std::string* value = nullptr;
    switch (argument[i + 1]) {
      case 'J': case 'j': value = &job.job_name; break;
      case 'T': case 't': value = &job.title; break;
      case 'U': case 'u': value = &job.user; break;
      case 'M': case 'm': value = &job.mail_user; break;
      case 'C': case 'c': value = &job.job_class; break;
      case 'H': case 'h': value = &job.host; break;
      case '1': value = &file.path; break;
      default: break;
    }
    if (value) {
      // A client's text never begins with "-": as a whole argument it
      // would be taken for one of the program's switches
      // ("-oexec=/bin/sh").  The work file's name is the server's own.
      const bool client = argument[i + 1] != '1';
      if (client && !value->empty() && value->front() == '-') out += '_' + value->substr(1);
      else out += *value;
      i += 2;
      continue;
    }
    const JobVariable* found = nullptr;
    for (const auto& v : variables)
      if (argument.substr(i, v.name.size()) == v.name) {
        found = &v;
        break;
      }
    if (found) {
      out += found->value;
      i += found->name.size();
    } else {
      out += argument[i++];
    }
  }
  return out;
}

std::vector<std::string> LpdCommand(const spawn_request& request, const jcr& job, const dfr& file, bool* engine) {
  const ProfileRecord& profile = request.profile ? *request.profile : CurrentProfile;
  const QueueRecord* queue = request.queue;
  const bool lpd = queue != nullptr;
  std::vector<std::string> argv;
  // The job variables read the process's current file and profile.
  std::lock_guard lock(SharedStateLock());
  const restore_on_exit<std::string> file_name(FileName, file.path);
  const ProfileRecord saved_profile = CurrentProfile;
  CurrentProfile = profile;
  struct put_back {
    const ProfileRecord& saved;
    ~put_back() { CurrentProfile = saved; }
  } put_back_profile{saved_profile};

  std::string program = lpd ? queue->Spawn : CurrentService.Spawn;
  std::vector<std::string> words = shell::SplitCommandLine(program);
  // Our own program as the Spawn means "no program of the queue's own".
  if (!words.empty() && program_name(words.front()) == to_lower(ProgramShortName())) words.clear();
  // The engine named as the Spawn without the job's file (queues converted
  // from the old settings file hold "tessara.exe /minimize"): the engine of
  // this build, with those words as its default parameters.
  std::string parameters = ProgramDefaults.externals.paramstessara;
  if (!words.empty() && program_name(words.front()) == engine_name() && program.find("%1") == std::string::npos) {
    parameters.clear();
    for (size_t i = 1; i < words.size(); ++i) parameters += (i > 1 ? " " : "") + QuoteIfSpaced(words[i]);
    words.clear();
  }
  if (!words.empty()) {
    for (const auto& w : words) argv.push_back(lpd ? SubstituteLpdVariables(w, job, file) : replace_all(w, "%1", file.path));
    if (engine) *engine = program_name(argv.front()) == engine_name();
    return argv;
  }

  argv.push_back(EnginePath());
  for (const auto& w : shell::SplitCommandLine(parameters)) {
    // Quiet and the document name are the feeder's to decide, below.
    if (iequals(w, "/q") || iequals(w, "-q") || istarts_with(w, "/vdocname=ZTS") || istarts_with(w, "-vdocname=ZTS"))
      continue;
    argv.push_back(SubstituteLpdVariables(w, job, file));
  }
  if (engine) *engine = true;
  const bool retain = lpd ? queue->RetainTempFiles : CurrentService.RetainTempFiles;
  const bool service_host = to_lower(ProgramShortName()) == "ztservices";
  if (!retain && request.delete_after) argv.push_back("-d");
  if (service_host || (!request.interactive && !CurrentService.Interact)) argv.push_back("-q");
  if (ProgramDefaults.general.debug) argv.push_back("-debug");
  if (ProgramDefaults.general.logging) argv.push_back("-log");
  if (profile.tessara.translate_pcl != 0) argv.push_back("-translatepcl");
  if (!PrintToNames.empty()) argv.push_back("-f" + LinesToCommaList(PrintToNames));
  const std::string& profile_name = lpd ? queue->Profile : CurrentService.Profile;
  if (lpd && iequals(profile_name, "AUTO")) {
    if (const std::string found = auto_profile(job.job_name); !found.empty()) argv.push_back("-profile=" + found);
  } else if (!profile_name.empty()) {
    argv.push_back("-profile=" + profile_name);
  }
  if (request.copies > 1) argv.push_back("-copies=" + std::to_string(request.copies));
  const std::string& printer = lpd ? queue->Printer : CurrentService.Printer;
  if (!printer.empty()) argv.push_back("-p" + printer);
  // The spooler job's title is how the queue-state and removal requests find
  // the job again.
  if (lpd)
    argv.push_back("-vdocname=ZTLPD:" + file.name);
  else
    argv.push_back("-vdocname=" + (profile.profile.docname.empty() ? file.path.substr(file.path.rfind('/') + 1)
                                                                   : profile.profile.docname));
  if (request.interactive) argv.push_back("-interactive");
  if (lpd) {
    std::string options = client_options(job.options);
    if (!options.empty()) argv.push_back("-options=" + options);
    // A file that keeps the server's work name lends its outputs the job's
    // own name (the engine makes it a plain one), else a neutral one.
    if (!queue->RealName) argv.push_back("-outsidename=" + (job.job_name.empty() ? std::string("lpdjob") : job.job_name));
  }
  // The job is a stranger's: confined to its output folder, which is the
  // service's when the print-to name gives none (its work folder, else the
  // default one in its state folder; never the engine's own temporary
  // folder, which a stop may take away).
  const std::string work = ServiceOutputFolder();
  argv.push_back(work.empty() ? std::string("-outside") : "-outside=" + work);
  argv.push_back("-outsideservice=" + CurrentService.Name);
  argv.push_back("--");
  argv.push_back(file.path);
  return argv;
}

hand_on_result JudgeHandOn(const shell::spawn_result& r, const std::atomic<bool>* stop, std::chrono::milliseconds stop_wait,
                           const std::string& cause) {
  if (!r.started) return {hand_on::failed, "its program could not be started: error " + std::to_string(r.error)};
  if (r.ended_at_stop) return {hand_on::cut, "its program was still running at the stop"};
  // Still running: judged once it ends.
  if (!r.ended) return {hand_on::running, "its program is still running"};
  if (r.exit_code == 0) return {hand_on::done, {}};
  const std::string how = r.signal != 0 ? "ended by signal " + std::to_string(r.signal) : "exit code " + std::to_string(r.exit_code);
  // A service manager's stop signals every process of the service at once,
  // and the program's end may be seen before the server's own signal: a
  // program ended by a stop's signal is judged once the server's stop had
  // a moment to arrive.
  if (stop && (r.signal == SIGTERM || r.signal == SIGINT || r.signal == SIGHUP))
    for (const auto until = std::chrono::steady_clock::now() + stop_wait; !*stop && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Ended with the server's stop: that is no failure of the job.
  if (stop && *stop) return {hand_on::cut, "its program was ended by the stop (" + how + ")"};
  return {hand_on::failed, cause.empty() ? how : how + ": " + cause};
}

hand_on_result LpdSpawnJob(const std::string& queueName, const jcr& job, const dfr& file, const spawn_request& request,
                           const std::atomic<bool>* stop) {
  const QueueRecord queue = request.queue ? *request.queue : ReadQueueRecord(queueName);
  if (queue.name.empty()) {
    // An acknowledged job is never deleted unprinted: its queue may come back.
    WriteLog("Queue requested does not exist: " + queueName);
    return {hand_on::failed, "the queue " + queueName + " does not exist"};
  }
  if (queue.Profile.empty() && queue.DataToFile) {
    // Kept for the owner: as the stranger's file.
    if (const std::string why = mark_job_file(file.path); !why.empty()) return {hand_on::failed, why};
    WriteLog("LPD capture to file complete, new file is " + file.path);
    LogJobResult("LPD capture to file complete, new file is " + file.path, true);
    return {hand_on::done, {}};
  }
  spawn_request r = request;
  r.queue = &queue;
  const std::vector<std::string> argv = LpdCommand(r, job, file);
  auto program = std::make_shared<job_program>();
  if (const std::string why = mark_job_file(file.path); !why.empty()) {
    WriteLog("LPD job " + file.path + " not handed to its program: " + why);
    return {hand_on::failed, why};
  }
  const shell::spawn_result started = start_program(argv, "Lpd", "LPD " + file.path, true, *program);
  if (!started.started) {
    shell::RemoveReceivedJobMarker(file.path);
    return JudgeHandOn(started, stop);
  }
  const shell::spawn_result s = wait_for_program(*program, kStopWait, stop);
  // One still running keeps it; the job's folder goes with it later.
  if (s.ended) shell::RemoveReceivedJobMarker(file.path);
  hand_on_result judged = JudgeHandOn(s, stop, std::chrono::milliseconds(3000), failure_cause(*program, s));
  if (judged.kind == hand_on::running) judged.program = std::move(program);
  return judged;
}

hand_on_result LpdFinishHandOn(const std::shared_ptr<job_program>& program, const std::atomic<bool>* stop) {
  const shell::spawn_result s = wait_for_program(*program, std::nullopt, stop);
  return JudgeHandOn(s, stop, std::chrono::milliseconds(3000), failure_cause(*program, s));
}

bool FtpSpawnJob(const std::string& path, const ProfileRecord& profile, bool interactive, const std::atomic<bool>* stop,
                 bool* cut) {
  spawn_request r;
  r.profile = &profile;
  r.interactive = interactive;
  const dfr file{path.substr(path.rfind('/') + 1), path};
  const std::vector<std::string> argv = LpdCommand(r, jcr{}, file);
  job_program program;
  if (const std::string why = mark_job_file(path); !why.empty()) {
    WriteLog("FtpDespool job " + path + " not handed to its program: " + why);
    return false;
  }
  if (!start_program(argv, "FtpDespool", "despool " + path, false, program).started) {
    shell::RemoveReceivedJobMarker(path);
    return false;
  }
  // The despooler hands one file on at a time: it waits for the program's
  // end however long it runs (a stop ends it after the stop's wait).
  const shell::spawn_result s = wait_for_program(program, std::nullopt, stop);
  if (s.ended) shell::RemoveReceivedJobMarker(path);
  if (cut) *cut = s.ended_at_stop;
  return s.ended && s.exit_code == 0;
}

}  // namespace tessara::services

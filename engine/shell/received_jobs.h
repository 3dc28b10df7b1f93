// Jobs received from outside the machine (listen mode, the socket hand-over,
// despool mode): each printed from the service's own settings, none lost.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "engine/shell/spawn.h"

namespace tessara::shell {

// Starts received jobs, each in a child process of its own, so that nothing
// one job sets ("!SET", "!PARAMS", "/OVERLAY=") reaches a later job.  The
// children are forked by a small single-threaded helper that is forked once,
// when the service opens and before it starts any thread: a job never
// inherits a lock that another thread of the service held at the fork, nor
// the service's connections, and the fork stays cheap however busy the
// service is.  One job at a time; the service polls for its end and bounds
// its time.
class received_job_starter {
 public:
  received_job_starter() = default;
  ~received_job_starter() { close(); }
  received_job_starter(const received_job_starter&) = delete;
  received_job_starter& operator=(const received_job_starter&) = delete;

  // Forks the helper (call before any thread exists).  `run` is the run each
  // job child makes of its work file (true: printed), with `print_tos` as its
  // print-to names.  A non-empty `program` (the service's Spawn) is started
  // for each job instead, "%1" in its arguments being the work file.  False
  // (logged) when no helper could be had.
  bool open(const std::string& print_tos, std::function<bool()> run, std::vector<std::string> program = {});
  bool is_open() const { return fd_ >= 0; }
  // Ends the helper (a job in hand is left to end by itself).
  void close();

  // Starts a job on the work file, to be ended after `limit` (0: no limit).
  // `connection`, when given, is the client's connection, kept open for
  // what the job answers and closed when it is done (the caller closes its
  // own copy).  False (logged) when it could not be started.
  // `interactive`: the job is run with the interactive job dialog first.
  bool start(const std::string& work, std::chrono::seconds limit, int connection = -1, bool interactive = false);
  bool busy() const { return pid_ > 0; }
  const std::string& work() const { return work_; }
  // The descriptor that becomes readable when the job in hand ends.
  int fd() const { return fd_; }
  // Looks at the job in hand without waiting: true once it ended, with its
  // wait status.  A job past its time is ended (with its own children):
  // SIGTERM, so that the engine removes its temporaries, then SIGKILL after
  // kEndGrace.
  bool ended(int& wait_status);
  // Waits up to `span` for the job in hand: true once it ended.
  bool wait(int& wait_status, std::chrono::milliseconds span);
  // The helper is gone (killed): no job can be started any more, and the
  // job in hand, if any, was cut with it.  Looked at without waiting when
  // idle (its descriptor readable then means it is gone).
  bool lost();

 private:
  static constexpr std::chrono::seconds kEndGrace{3};
  bool read_reply(int& kind, int& value, int timeout_ms);
  void note_lost();

  int fd_ = -1;
  pid_t helper_ = -1;
  pid_t pid_ = -1;  // the job in hand
  std::string work_;
  std::chrono::steady_clock::time_point deadline_{};
  bool has_deadline_ = false;
  bool killed_ = false, hard_killed_ = false;
  bool lost_ = false;
};

// In a job's process: true when the job is to be run with the interactive
// job dialog first (the feeder's "Interactive" box asked for it).
bool ReceivedJobInteractive();

// The one-shot requests of the feeder program that started this engine,
// from its window's boxes "Capture to file" and "Interactive": the
// descriptor named by the environment variable TESSARA_FEEDER_CONTROL
// carries a byte for each change ('C' / 'c' capture the next job or not,
// 'I' / 'i' run the next job interactively or not, 'P' / 'p' pause or
// continue the service).  Each one-shot request taken is answered with its
// small letter, so that the feeder clears its box.
class feeder_requests {
 public:
  // Takes the descriptor (the variable is removed, so that nothing the jobs
  // start sees it).
  feeder_requests();
  ~feeder_requests();
  feeder_requests(const feeder_requests&) = delete;
  feeder_requests& operator=(const feeder_requests&) = delete;
  // -1 when this engine was not started by a feeder.
  int fd() const { return fd_; }
  // Reads what the feeder sent, without waiting.
  void read();
  // True once for each request: the next job is captured / run interactively.
  bool take_capture() { return take(capture_, 'c'); }
  bool take_interactive() { return take(interactive_, 'i'); }
  // Paused: no new client and no new job is taken until the feeder says
  // continue.
  bool paused() const { return paused_; }

 private:
  bool take(bool& asked, char answer);
  int fd_ = -1;
  bool capture_ = false, interactive_ = false, paused_ = false;
};

// In a job's process: the connection of the client that sent the job, while
// the job runs, when the service kept it open for answers; else -1.
int ReceivedJobConnection();

// Opens a new file for a receipt in a spool folder (with its trailing "/"),
// under a hidden name set in `partial`: a printed job's emptied file kept
// for it when there is one, else a new one.  The descriptor, or -1.
int OpenSpoolFile(const std::string& folder, std::string& partial);

// What became of a received job (its wait status): true when it printed; a
// failed job's work file is kept in the failed folder with a log line, a
// printed one is removed, or moved into `retain_into` when that is set
// (RetainTempFiles): out of the spool, so that it is not printed again.
bool FinishReceivedJob(const std::string& work, int wait_status, const std::string& retain_into = {});

// Where failed received jobs are kept: "failed/" in the service's work
// folder, else in the user's data folder.
std::string FailedJobsFolder();

// The mark of the jobs this service receives: its output folder and name.
received_job_marker ServiceJobMark();

// The one step of every road that keeps a stranger's file for the owner
// (a capture, DataToFile, RetainTempFiles, a program's left file, a failed
// job) or hands it to a program: the file gets the job's received mark
// (spawn.h), so that the owner's later runs over it, under any name, are
// the stranger's job still.  Empty when marked; else why not ("its
// received mark could not be written: <error>"): such a file is neither
// handed on nor kept among the owner's files.
std::string MarkReceivedFile(const std::string& path, const received_job_marker& mark);
std::string MarkReceivedFileFd(int fd, const received_job_marker& mark);

// Moves a stranger's file to `target` (or its first free numbered name),
// marked before it gets there: the name it has there, or empty with
// `why` (a mark that could not be written, or the failed move) and the
// file left where it was.
std::string KeepReceivedFile(const std::string& file, const std::string& target, const received_job_marker& mark,
                             std::string& why);

// Moves a received job's work file into the failed folder under a free
// name, marked (`mark`, else the service's), with the line "Received job
// kept in <path>: <why>"; true when kept.  One whose mark could not be
// written is kept all the same (its bytes are not lost) and the line says
// so: it is not to be printed as the owner's.
bool KeepFailedJob(const std::string& work, const std::string& why, const std::optional<received_job_marker>& mark = {});

// The service's own spool folder (with a trailing "/", created 0700):
// received jobs wait there until printed or moved to the failed folder, so
// that a stop or a crash loses none.  "spool/<service>/" in the service's
// work folder, else in the user's data folder; `fallback` names it when the
// run has no service.  Empty (logged) when it cannot be made.
// `base` replaces the service's work folder when set.
std::string ReceivedJobsSpool(const std::string& fallback, const std::string& base = {});

// A run's own queue in the spool that the runs of its service share: a
// folder of its own there (".run-XXXXXX/"), locked for as long as the run
// lives and freed with it however it ends.  Its receipts are spooled there.
// What the queue of a run that is gone holds is taken over, whole and by
// one live run only, at the next look of any run of the service.
class spool_queue {
 public:
  spool_queue() = default;
  // An empty queue's folder goes; one that holds jobs is left to the next
  // look of a run of the service.
  ~spool_queue();
  spool_queue(const spool_queue&) = delete;
  spool_queue& operator=(const spool_queue&) = delete;

  // Makes this run's folder in `spool` (call after the starter of the jobs
  // forked its helper: the lock must not outlive the run in a child).
  // False (logged) when it cannot be made.
  bool open(const std::string& spool);
  // Where this run's receipts go (with a trailing "/").
  const std::string& folder() const { return folder_; }
  // The jobs this run takes now, oldest first, moved into its own folder:
  // the queues of runs that are gone and, at the first look when no other
  // run lives, jobs left loose in the spool by an older version.  Half
  // received and emptied files found there are removed.
  std::vector<std::string> take_orphans();
  // Notes the job in hand (empty: none), so that a run that takes this
  // queue over after a kill or a cut job says that job may print twice.
  void in_hand(const std::string& work);

 private:
  // Takes the queue of another run when that run is gone: its jobs added to
  // `jobs`.
  void take_queue_of(const std::string& name, std::vector<std::pair<long long, std::string>>& jobs);

  std::string spool_, folder_;
  int lock_ = -1;
  bool alone_ = false, looked_ = false;
};

// The time a received job may take before its process is ended: the
// service's "JobTimeLimit" in seconds (0: none), 600 when it names none.
std::chrono::seconds ReceivedJobTimeLimit();

// The jobs a service runs at once: the service's "MaxJobs" (`service`, the
// current one when empty), the machine's processors when it names none or
// 0.  One client (see ClientOf) runs at most half of them, at least one.
int ServiceMaxJobs(const std::string& service = {});
constexpr int ClientJobShare(int max_jobs) { return max_jobs > 1 ? max_jobs / 2 : 1; }

// The memory (address space, in bytes) that each program a service starts
// for a received job may take, so that a stranger's small file (a picture
// of a few hundred kilobytes that unpacks to gigabytes) cannot take the
// machine: the service's "JobMemoryLimit" in MiB (0: no bound), else half
// the machine's memory shared among the jobs it runs at once
// (ServiceMaxJobs).  `service`: the current one when empty.  0: no bound.
std::uint64_t ReceivedJobMemoryBound(const std::string& service = {});
// A received job's process that ends by a crash leaves no half-written
// output nor a name claimed for one.
void RemoveUnfinishedOutputsOnCrash();
// The machine's memory in bytes.
std::uint64_t MachineMemoryBytes();
// What a service logs at its start about that bound ("A received job may
// take N MiB of memory"), and the logging of it.
std::string ReceivedJobMemoryText(std::uint64_t bound);
void SayReceivedJobMemoryBound(const std::string& service = {});
// Every feeder applies it with process::BoundAddressSpace, in the job's
// process or the program's before it runs (StartChild, StartProgram).

// An allocation of this process failed: the new handler says so, and so
// does the engine's own mapping of memory.  Installed once at the start.
void NoteFailedAllocations();
void NoteMemoryRanOut() noexcept;
bool MemoryRanOut();
// A received job's run ends here whatever became of it: when an
// allocation failed in it under a memory bound, the job fails (exit code
// 4) with the reason "<what> needs more memory than a received job may
// take", logged once, and true.  False (nothing changed) otherwise.
bool FailJobPastMemoryBound(const std::string& what);

// Runs a service's jobs, `places` at once and at most `share` of one
// client's (a client's burst neither takes the machine nor keeps others
// waiting behind it).  A job that finds no place waits, in memory only:
// the service has it stored already, so that a stop while it waits loses
// nothing.  A place that comes free goes to the waiting job of a client
// holding the fewest places, the oldest of those, within its share; the
// job that ends runs the next on its own thread.  Jobs run on threads of
// their own, which hold the gate.
class job_gate : public std::enable_shared_from_this<job_gate> {
 public:
  job_gate(int places, int share) : places_(places < 1 ? 1 : places), share_(share < 1 ? 1 : share) {}
  job_gate(const job_gate&) = delete;
  job_gate& operator=(const job_gate&) = delete;
  // Runs `job` on a thread now, or once its turn comes.  Without a thread
  // to be had, it runs here (and those its end lets in after it).
  void submit(const std::string& client, std::function<void()> job);
  // No waiting job is started any more (their stored copies wait for the
  // next start); those running go on.
  void close();
  std::size_t running() const;
  std::size_t waiting() const;
  int places() const { return places_; }
  int share() const { return share_; }

 private:
  struct queued {
    std::string client;
    std::function<void()> job;
  };
  // Runs the job and then, as long as one may, the next.
  void work(std::string client, std::function<void()> job);
  // Takes the next waiting job a place may go to (lock held); false: none.
  bool take_next(std::string& client, std::function<void()>& job);

  const int places_, share_;
  mutable std::mutex lock_;
  std::size_t running_ = 0;
  bool closed_ = false;
  std::map<std::string, int> held_;  // places by client
  std::deque<queued> waiting_;
};

// The service's "Spawn" program as arguments, empty when it has none or
// names the feeder itself (`feeder`: "ztlisten", "ztdespool").
std::vector<std::string> ServiceSpawnProgram(const std::string& feeder);

// A SIGTERM, SIGINT or SIGHUP asked a service to stop: it finishes the job
// in hand and ends, leaving the rest in its spool.
void CatchServiceStop();
bool ServiceStopAsked();

}  // namespace tessara::shell

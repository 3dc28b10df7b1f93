// What a stored LPD job is: the folder each received job lives in, the
// description on disk that says what of it is still to be handed on, the
// record of the jobs taken (for a client that sends one again), the record
// of the folders jobs are stored in, and what a start makes of each job
// folder it finds.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/lpd_server.h"

namespace tessara::services {

// Each received job lives in a folder of its own inside the work folder:
// the engine, which may read only the folder of the job it prints, sees
// that job's files and no other client's.  The folder also holds the job's
// control file, stored before the last acknowledgement, so a job taken is
// printed even when the server dies before it starts it.
constexpr std::string_view kJobFolderPrefix = "ztlpd-job.";
constexpr std::string_view kJobFile = "ztlpd.job";
// Beside the stored job while one of its files is with its program: a
// start that finds it knows the program was cut while it printed.
constexpr std::string_view kHandingFile = ".ztlpd.handing";

// One complete job: what the connection received, or what a start found
// stored.
struct stored_job {
  std::string queue;
  std::string peer;
  bool interactive = false;
  std::string base;  // the work folder, with "/"
  std::string dir;   // the job's own folder inside it, with "/"
  std::string control_name;  // the control file's name as the client sent it
  std::string control;       // the control file as received
  jcr job;
  std::vector<dcr> entries;
  // The data files still to be handed on, under their names now.
  std::vector<dfr> files;
  // What the client sent (job_digest), taken when it was received.
  std::string digest;
  // Its description could not be written after a file was handed on.
  bool unrecorded = false;
};

// A digest of a job as its client sent it: its control file, and each data
// file's name and bytes.  `sums` are the SHA-256 of j.files in their
// order, taken as the bytes arrived; a job stored without them has its
// files read.  Empty when a file cannot be read.
std::string job_digest(const stored_job& j, const std::vector<std::string>& sums = {});

// A stored job is what is on disk: its description names the files still
// to be handed on as they are named now, and is written whole (a private
// file synced and renamed over it) before the client's last
// acknowledgement and after each change.  False, with why, when it could
// not be written; the description before stays.
bool write_stored_job(const stored_job& j, std::string& reason);
// The description written as the job is stored (logged when it cannot be).
bool save_stored_job(const stored_job& j);
// The description written anew after a file of the job was handed on (or
// dropped).  When it cannot be, the job is handed on again at the next
// start, and the log says so with the failed write, once a job.
bool record_handed_on(stored_job& j);
// A stored job read back; false when the file is not one.
bool read_job_file(const std::string& dir, stored_job& j);
// True when the job's folder holds nothing but what the server keeps
// there: its description (and a private copy being written), the mark of
// the server answering for it and the handing note.
bool only_server_files_in(const std::string& dir);
// Where a file a queue keeps goes: the service's output folder for a job
// stored in its state folder (`base`), where no user looks; else `base`.
std::string kept_files_folder(const std::string& base);
// A job handed on whole leaves no description behind (see the definition).
void close_stored_job(stored_job& j);

// The record of the receipts whose last acknowledgement may not have
// reached their client (see lpd_stored_jobs.cpp), read at a start.
void load_taken(const std::string& path);
// Records a job stored whole, before its last acknowledgement (synced): the
// receipt's id.  `replaces`: the receipt of which this one is a resend.
std::string remember_taken(const stored_job& j, const std::string& replaces = {});
// What became of a receipt's last acknowledgement.  heard: it reached the
// client.  lost: it may not have (the connection was reset, timed out or
// cut by the stop).  unsure: the connection's end could not tell.
enum class ack_fate { heard, lost, unsure };
// The rule for a connection after a job's last acknowledgement: `next` is
// what the client's next byte read gave (-1: the connection ended), and
// `closed` whether it ended by the client closing it (not a reset, a
// silence or the stop).
ack_fate judge_last_ack(int fd, int next, bool closed);
// Records what became of the receipt's last acknowledgement.
void settle_taken(const std::string& id, ack_fate fate);
// Whether a job just received is a resend: the same client address, queue,
// control file and bytes as a receipt whose last acknowledgement may not
// have reached the client (`earlier` names it).  unsure: the same as a
// receipt whose end is not known yet, or could not be told (printed, and
// logged as maybe printing twice).  Everything else is a new job.
enum class resend_judgement { new_job, resend, unsure };
resend_judgement judge_resend(const stored_job& fresh, std::string& earlier);

// The record of the folders besides the state folder where this service
// stored jobs: taken at a start (keeping those a queue names, `named`, or
// that hold a stored job), and added to before the first job stored in a
// folder is acknowledged.
void load_stored_in(const std::string& path, const std::vector<std::string>& named,
                    const std::vector<std::pair<std::string, std::string>>& stored);
bool record_stored_in(const std::string& folder);
// The folders each queue's TempDir= names now.
std::vector<std::string> queue_folders();
// Where the record of the folders jobs are stored in is kept; empty without
// a state folder.
std::string stored_in_path();
// The folders that hold the service's job folders.
std::vector<std::string> work_folders();

// The job folders a start finds in the work folders, as {work folder, name}.
std::vector<std::pair<std::string, std::string>> stored_job_folders(const std::vector<std::string>& bases);
// What a start finds in a job folder, decided on the folder as it is on
// disk.  live: another run's (a service sharing the work folder) still
// receiving or printing it.  unacknowledged: no description, so its
// receipt was never acknowledged (the server was killed in it): its files
// are owed to nobody.  unreadable: a description that is not one (left as
// it is).  to_print: a description naming files still to be handed on.
// not_served: one for a queue this service does not serve (another
// service's, in a work folder an older version shared): left to it, or to
// this one once the queue is back.  done: a description naming none (files
// its program left).
// not_own: a folder, description or data file that is not the service's
// own (see own_entry): left as it is, never printed.
enum class job_folder_state { live, unacknowledged, unreadable, to_print, not_served, done, not_own };
// Whether `path` is the service's own, as the server makes its job folders
// and their files; else false, with why.
bool own_entry(std::string path, bool folder, std::string& why);
job_folder_state judge_job_folder(const std::string& dir, stored_job& j, std::string* why = nullptr);
// Hands each job a start finds to be printed to `print`, and deals with the
// others as their state says; the number printed.  Stops early once `stop`
// is set.
int resume_stored_jobs(const std::vector<std::pair<std::string, std::string>>& folders, const std::atomic<bool>* stop,
                       const std::function<void(stored_job&)>& print);
// At a start: the records taken (the folders jobs are stored in, the
// receipts), before any connection is taken.
void load_stored_job_records(const std::vector<std::pair<std::string, std::string>>& stored);

}  // namespace tessara::services

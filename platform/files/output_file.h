// Output files that appear whole or not at all.
//
// A file is written under a private temporary name in its target folder and
// renamed into place when it is complete, so a reader never sees half a
// file, two writers never mix their bytes, an interrupted job leaves nothing
// under the final name, and a link planted at the name is replaced, never
// followed.  Devices, FIFOs and sockets are written in place.
#pragma once

#include <signal.h>

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessara::files {

// What happens when the final name is taken when the file is complete.
enum class collision {
  replace,  // the new file takes the name
  rename,   // the file there moves to a free numbered name first
  protect,  // the new file takes a free numbered name
};

// The engine's policy words: "overwrite", "rename", anything else protects.
collision collision_of(std::string_view policy);

// name without its extension + four-digit number + extension
// (report.pdf, 3 -> report0003.pdf).
std::string numbered_name(const std::string& name, int number);

// Moves a file to `target`, or to its first free numbered name when that is
// taken, never over a file another process put there: the name it has now,
// or empty (errno from the failed rename).
std::string move_to_free_name(const std::string& from, const std::string& target);

// A device, FIFO or socket (links followed): written in place, never
// replaced by a file.  Never in a process whose outputs are confined (a
// received job's): there such a name is taken, and the output goes beside.
bool is_special(const std::string& path);

// Everything the engine writes that is not an output (a file being written
// beside its output, a claim's twin, a file or folder in the temporary
// folder) carries the mark of its process in its name: `tag` + the process
// number + "." + this boot's id + "-", followed by six characters
// (mkstemp's XXXXXX) and maybe an extension.  The tags in use are
// ".tessara-" (beside outputs) and ".ztmp-" (temporary folder).
std::string process_mark(std::string_view tag);

// The one test of what is the engine's own leftover: `name` (a folder
// entry whose lstat is `st`) carries a process mark whose process is gone.
// A mark of this machine's boot is decided by its process alone (gone: no
// process with the number, or one whose every thread ended and that is not
// collected yet; a running process with the number is taken for the
// writer, however old the entry); one of
// another machine sharing the folder, an earlier boot or an older version
// (no boot id) only once the file is `foreign_min_age_seconds` old, as its
// process number says nothing here.
bool is_leftover(std::string_view name, const struct stat& st, std::int64_t foreign_min_age_seconds);

// Removes from a folder the leftovers (is_leftover) of processes that ended
// without their clean-up (killed): half-written outputs, and the names they
// had claimed and never written; answers how many.  Outputs do this for
// their folder on first use (`beside_outputs`: hidden names only, so a
// user's file that looks like a mark stays, and files only); a start does
// it for the temporary folder, where folders go with what they hold.
// Names are looked at first: only those with a mark are looked up.
enum class sweep_place { beside_outputs, temporary_folder };
int remove_stale_temporaries(const std::string& folder, std::int64_t min_age_seconds, sweep_place where);
// Sweeps a folder (remove_stale_temporaries, beside outputs) once per
// process, the first time an output goes there or a name is chosen there.
void sweep_folder_once(const std::string& folder);
// The folders this process has swept, and a folder to count as swept: a
// service hands them from one received job's process to the next, so that
// a folder of many outputs is not read through for every job.
std::vector<std::string> swept_folders();
void note_folder_swept(const std::string& folder);

class output_file {
 public:
  output_file() = default;
  ~output_file() { abandon(); }
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  // The file (open, or set aside waiting for its name) changes owner: the
  // one moved from holds nothing after.
  output_file(output_file&& other) noexcept;
  output_file& operator=(output_file&& other) noexcept;

  // Opens `path` for writing: 0 or an errno value.
  int open(const std::string& path, collision policy);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Written in place (a device, FIFO or socket): nothing to rename.
  bool direct() const { return direct_; }
  // The name meant; after commit() the name the file got.
  const std::string& name() const { return name_; }

  // Closes the file, on the disk, and lets go of every descriptor while it
  // waits for its name under its temporary one (a set of files that take
  // their names together holds none open, however many it has): 0 or an
  // errno value (the temporary file is gone then).  commit() and abandon()
  // find the folder again, and only the one it was opened in.  A file
  // written in place has nothing to wait for and keeps its descriptor.
  int set_aside();
  bool is_set_aside() const { return set_aside_; }
  // The hidden name the file is written under until it takes its own ("" for
  // one written in place, or once committed or abandoned).
  const std::string& temporary_path() const { return temp_; }

  // A file set aside is to take `path` instead of its name: a name in the
  // folder it waits in that this process claimed (claim_free_name) and
  // that it takes as its own, as open() takes a claimed name; its claim of
  // the old name goes.  0 or an errno value (nothing changed then).
  int retarget(const std::string& path);

  // Closes the file and moves it into place under the policy: 0 or an
  // errno value (the temporary file is gone either way).
  int commit();
  // Closes the file and removes what was written (a device keeps it).
  void abandon();

 private:
  void close_folder();
  // The folder of a file set aside, opened again: 0 or an errno value
  // (ESTALE when what has its name now is another folder).
  int reopen_folder();

  int fd_ = -1;
  bool set_aside_ = false;
  dev_t folder_dev_ = 0;  // the folder of a file set aside
  ino_t folder_ino_ = 0;
  int dir_ = -1;  // the folder the gate resolved: the file is made and renamed in it
  int slot_ = -1;
  int claim_ = -1;  // the claim (claim_free_name) at the name, replaced when committed
  bool direct_ = false;
  collision policy_ = collision::replace;
  std::string name_;
  std::string temp_;       // the partial's full name (for a signal's clean-up)
  std::string temp_file_;  // the partial's name in the folder
};

// Writes all of data to a descriptor, going on after short writes and
// interrupts.  False on an error (errno says which; EIO for a write that
// takes nothing).
bool write_all(int fd, std::string_view data);

// The process's file-creation mask, read once (without changing it, which
// another thread could see).
mode_t process_umask();

// The one way the engine takes a name it chose itself (a numbered name, a
// ${ZT_UNIQ_nn} number, a free name under "protect", the name "rename" has
// just cleared): the file is made, empty, only when nothing has the name
// (an exclusive create, on the final name), so no other process can take
// it meanwhile; an output_file opened on a claimed name replaces the claim
// whatever its policy.  False (errno set, EEXIST when the name is taken,
// by a claim of this process too) when nothing was claimed; a caller that
// takes this process's unused claim as its own again asks
// holds_unused_claim first.  A claim never written to goes when
// its output is abandoned or the process ends; a killed process's claims
// go with its other leftovers (the claim is a link of a marked hidden twin,
// which is what tells another process that the empty file is a claim).
bool claim_free_name(const std::string& path);
// The question every search for a name of the engine's choosing asks of a
// candidate: true when this process may write under it, because it is
// claimed for this process now (claim_free_name) or was before and is not
// written yet, or because its place takes no claim (a missing folder: the
// output's open then fails and says so); false when anything else has the
// name.
bool choose_name(const std::string& path);
// True when the file at `path` is a claim (of this or another process)
// that no output has replaced yet: "rename" never moves one away.
bool is_claim(const std::string& path);

// Held (a lock on the folder, across processes) while a name is claimed,
// and by "rename" from its look at a name (is_claim) to its move of the
// file there: a claim made in between would otherwise be moved away from
// under its run.  Not to be taken twice by one thread: claim_free_name
// takes it itself.
class name_lock {
 public:
  explicit name_lock(const std::string& path);
  ~name_lock();
  name_lock(const name_lock&) = delete;
  name_lock& operator=(const name_lock&) = delete;

 private:
  int fd_ = -1;
};
// Opens this process's unused claim at `path` to be written in place (an
// output that is no output_file): the claim ends, the file is the output's
// from now on.  A descriptor, or -1 (errno set).
int open_claim(const std::string& path);
// True when `path` is a claim of this process that no output has taken yet.
bool holds_unused_claim(const std::string& path);
// Removes the claims that no output has taken (their jobs wrote nothing).
void remove_untaken_claims();

// Removes the temporary files of outputs still being written, and the
// claimed names never written to.  Safe in a signal handler.
void remove_unfinished_outputs() noexcept;

// While one lives, the signals that end the process (SIGTERM, SIGHUP,
// SIGINT) wait: a temporary file is made and noted, or a set of files takes
// its names, whole, before such a signal is taken.
class block_ending_signals {
 public:
  block_ending_signals();
  ~block_ending_signals();
  block_ending_signals(const block_ending_signals&) = delete;
  block_ending_signals& operator=(const block_ending_signals&) = delete;
  // Whether such a signal came meanwhile and waits to be taken: work that
  // may still be given up is given up, and the signal ends the run once
  // this block ends.
  static bool signal_waiting();

 private:
  sigset_t old_;
};

}  // namespace tessara::files

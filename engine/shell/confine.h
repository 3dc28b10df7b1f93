// Where the names a job from outside the machine gives may reach.
//
// A job received over the network or from a drop folder writes only inside
// its output folder and reads only inside its base folder; it never fetches
// a URL, never sends its output on, and never reaches the engine's own files
// (log, settings, profiles, the temporary folder and the service's work
// folder that hold other jobs' files) nor the system's own folders.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shell/spawn.h"

namespace tessara::shell {

// True when `path` names something inside `folder` once links and ".." are
// resolved (the folder itself does not count).
bool PathInsideFolder(const std::string& path, const std::string& folder);

// True for "/" and what lies in a folder holding the system's own files:
// /bin, /boot, /dev, /etc, /lib*, /proc, /root, /run, /sbin, /sys, /usr and
// /var, except the folders below /var/spool and /var/lib that services are
// set up with (/var/spool/tessara, /var/lib/tessara/...).  Links and ".."
// are resolved first.
bool InSystemFolder(const std::string& path);

// The engine's own files: the log, the event log, the settings, services
// and job-profile files, anything in the engine's data folders, its
// temporary folder or the service's work folder (other jobs' files).
bool IsEngineFile(const std::string& path);

// True when `path` is one of the engine's own named files (log, event log,
// settings, services, master and job profile), whatever folder it is in.
bool IsEngineNamedFile(const std::string& path);

// The folder an outside job's output names must stay in: the profile's
// output folder, else the folder of the service's own print-to name, else
// the service's work folder; never the system's folders.  Empty when none
// of them serves: such a job then names no output at all.
std::string OutsideOutputFolder();

// A received job's default output folder, where the outputs it names none
// for (or whose name was refused) are written: OutsideOutputFolder(), else
// the engine's temporary folder.  Never the folder the service was started
// in, nor a data folder.
std::string ReceivedOutputFolder();

// The folder an outside job may read: the configured base folder
// (`base_folder`, the setting "markup-base"), else the folder of its input
// and nothing above it.
std::string OutsideReadFolder(const std::string& base_folder);

// Empty when a job from outside may read `path` inside `folder`; else why
// not (for the log line).  `path` is the name as resolved for use.
std::string OutsideRefusal(const std::string& path, const std::string& folder);

// For a name given by a job from outside: an output name (a print-to name's
// file part, relative names in the output folder) and a comma list of
// overlays (relative names as the engine opens them).  Empty when allowed,
// else "<name>: <why>".
std::string OutsideOutputRefusal(const std::string& name);
std::string OutsideOverlayRefusal(const std::string& list, const std::string& base_folder);

// An allowed output name of a job from outside as it is to be opened: a
// relative file part placed in the output folder (where it was judged),
// never in the start folder or a data folder.
std::string OutsideOutputName(const std::string& name);

// The work folder of the service that received the job, for an engine that
// a feeder started for it ("-outside=<folder>"): where its outputs go when
// it has no output folder of its own, as a listener's do.
void SetOutsideWorkFolder(const std::string& folder);

// Reads the mark a service hands the programs it starts for a received job
// (kReceivedJobMark, spawn.h): with it this whole run is that job's,
// confined as one, its outputs' folder and its service the mark's; no
// switch then drops the mark or moves them.  True when it is there.  The
// mark a job's file carries (spawn.h) is judged input by input instead
// (ReceivedMarkOfInput, ReceivedJobScope).
bool TakeReceivedJobMark();
// True when this run's mark came with its environment.
bool ReceivedJobMarkHanded();

// The mark of one input, judged on the file that is read: standard input
// ("-") by the file it is (a regular file's own mark; a pipe has none), a
// "file://" name by the local file it names, a name by the file it leads
// to (links followed).  A URL has none.
std::optional<received_job_marker> ReceivedMarkOfInput(const std::string& name);

// The one rule of whether a job is a received one, for the command line
// and the library alike: the mark of this process's environment, else the
// mark of any of `inputs` (ReceivedMarkOfInput).  Nothing when the job is
// the owner's own.
std::optional<received_job_marker> ReceivedJobMarkOf(const std::vector<std::string>& inputs);

class ReceivedOutputGate;

// For one call of the library or one input of a run: while it lives, the
// job in hand is the received one `mark` says (as TakeReceivedJobMark makes
// a run), confined
// by the table and the output gate, its mail and fax from the senders
// configured when it starts; afterwards the process is the owner's again.
// `own_output` is the output the calling program (or the owner's command
// line) gave the job: the owner's, as a service's own print-to name on the
// command line is, so its folder is the job's output folder as that name's
// is.  Nothing without a mark, or in a process that is a received job's
// already.
class ReceivedJobScope {
 public:
  explicit ReceivedJobScope(const std::optional<received_job_marker>& mark, const std::string& own_output = {});
  ~ReceivedJobScope();
  ReceivedJobScope(const ReceivedJobScope&) = delete;
  ReceivedJobScope& operator=(const ReceivedJobScope&) = delete;
  bool received() const { return received_; }

 private:
  bool received_ = false, mine_ = false;
  std::string work_folder_, service_, print_to_;
  std::unique_ptr<ReceivedOutputGate> gate_;
};

// The folders the administrator keeps profiles in: the settings' profile
// folder, else the settings folders and the installation's.  Never the
// folder the run was started in, nor a received job's output folder or one
// inside it, where received jobs write files of their own.
std::vector<std::string> AdministratorProfileFolders();

// The profile saved as `name`.profile (or .Profile) in one of those
// folders, as its full name, when `name` is a plain name (as a client sent
// it: no folder part, no variable, no hidden name); else empty.
std::string AdministratorProfile(const std::string& name);

// Whether this run may read `path` as a profile, a list of names or a
// settings file: a received job's never reads one from where received jobs
// write (its output folders, the folder the run was started in), which
// could be a stranger's file; the refusal is logged, `what` naming it.
bool MayLoadAsSettings(const std::string& path, std::string_view what);

// While it lives, every file this process creates for a received job's
// outputs stays in its output folder (ReceivedOutputFolder), or in the
// engine's temporary folder for the engine's own files on the way: each is
// judged by files::output_gate on its final name when it is opened, and
// none replaces another file.  Nothing when the run is not a received job's
// or the process is confined already (a run inside a run).
class ReceivedOutputGate {
 public:
  ReceivedOutputGate();
  ~ReceivedOutputGate();
  ReceivedOutputGate(const ReceivedOutputGate&) = delete;
  ReceivedOutputGate& operator=(const ReceivedOutputGate&) = delete;

 private:
  bool mine_ = false;
};

// For one item of an option list (`-options=`) of a job from outside: empty
// when it only shapes the printed result, else why it is refused (options
// that send the job on or read a file: email=, fax=, overlay=).
std::string OutsideOptionRefusal(std::string_view item);

}  // namespace tessara::shell

// Output files that appear whole or not at all.
//
// A file is written under a private temporary name in its target folder and
// renamed into place when it is complete, so a reader never sees half a
// file, two writers never mix their bytes, an interrupted job leaves nothing
// under the final name, and a link planted at the name is replaced, never
// followed.  Devices, FIFOs and sockets are written in place.
#pragma once

#include <cstdint>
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
// replaced by a file.
bool is_special(const std::string& path);

// Removes from a folder the temporary files of outputs whose writing process
// has ended without finishing them (killed), once they are `min_age_seconds`
// old; answers how many.  Outputs do this for their folder on first use.
int remove_stale_temporaries(const std::string& folder, std::int64_t min_age_seconds);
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

  // Opens `path` for writing: 0 or an errno value.
  int open(const std::string& path, collision policy);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Written in place (a device, FIFO or socket): nothing to rename.
  bool direct() const { return direct_; }
  // The name meant; after commit() the name the file got.
  const std::string& name() const { return name_; }

  // Closes the file and moves it into place under the policy: 0 or an
  // errno value (the temporary file is gone either way).
  int commit();
  // Closes the file and removes what was written (a device keeps it).
  void abandon();

 private:
  int fd_ = -1;
  int slot_ = -1;
  int claim_ = -1;  // the claim (claim_free_name) at the name, replaced when committed
  bool direct_ = false;
  collision policy_ = collision::replace;
  std::string name_;
  std::string temp_;
};

// Writes all of data to a descriptor, going on after short writes and
// interrupts.  False on an error (errno says which; EIO for a write that
// takes nothing).
bool write_all(int fd, std::string_view data);

// The process's file-creation mask, read once (without changing it, which
// another thread could see).
mode_t process_umask();

// Claims a free name for an output this process is about to write: the
// file is made, empty, only when nothing has the name, so no other process
// can take the name meanwhile; an output_file opened on a claimed name
// replaces the claim whatever its policy.  False (errno set, EEXIST when
// the name is taken) when nothing was claimed.  A claim never written to
// goes when its output is abandoned or the process ends.
bool claim_free_name(const std::string& path);
// True when `path` is a claim of this process that no output has taken yet.
bool holds_unused_claim(const std::string& path);
// Removes the claims that no output has taken (their jobs wrote nothing).
void remove_untaken_claims();

// Removes the temporary files of outputs still being written, and the
// claimed names never written to.  Safe in a signal handler.
void remove_unfinished_outputs() noexcept;

}  // namespace tessara::files

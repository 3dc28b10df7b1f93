// The LPD server's work files for received data.
//
// A data file is written into an unnamed file (O_TMPFILE) and gets its name
// in its folder only once it is complete: nothing half-received ever has a
// name, and a failed transfer leaves nothing to remove.  Making a file
// (finding the file system a free inode) is the dearest step of a small
// job, so a few unnamed files are made ahead for each work folder, after a
// job's last acknowledgement, where no client waits for them.  Where the
// file system has no unnamed files, the file is named ("ztlpdfileXXXXXX")
// from the start, as before.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/shell/unique_fd.h"

namespace tessara::services {

// SHA-256 of bytes given in pieces: what a file held, taken as it was
// written.
class sha256_sum {
 public:
  void add(std::string_view bytes);
  // Of the bytes so far, as hex.
  std::string hex() const;

 private:
  void compress(const unsigned char* block);
  std::array<std::uint32_t, 8> h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block_[64] = {};
  std::size_t used_ = 0;
  std::uint64_t bits_ = 0;
};

class lpd_work_file {
 public:
  lpd_work_file() = default;
  lpd_work_file(lpd_work_file&&) = default;
  lpd_work_file& operator=(lpd_work_file&&) = default;
  ~lpd_work_file() { discard(); }

  // A new work file whose name will be in `folder` (with "/"), on the file
  // system of `spares` (a folder the same as or above it, with "/"): a
  // spare one of that folder, or one made now.  False (errno set) when no
  // file can be made.
  bool open(const std::string& folder, const std::string& spares);
  int fd() const { return fd_.get(); }
  // Writes the next bytes of the file, all of them (false, errno set,
  // when they could not be written).
  bool write(std::string_view bytes);
  // The SHA-256 of the bytes written, as hex.
  std::string sha256() const { return sum_.hex(); }
  // Its name: chosen at open; another one when that was taken meanwhile.
  const std::string& path() const { return path_; }
  // Gives the complete file its name (never replacing a file of that name)
  // and puts its data on disk; the folder's entry is the caller's to sync.
  // False (errno set) on failure, the file discarded.
  bool commit();
  // Drops a file not committed: an unnamed file is gone with it, a named
  // one is removed.
  void discard();

 private:
  shell::UniqueFd fd_;
  std::string folder_;
  std::string path_;
  bool unnamed_ = false;
  bool committed_ = false;
  sha256_sum sum_;
};

// Makes spare unnamed files for the work folder (with "/"), up to a few.
void LpdPrepareWorkFiles(const std::string& folder);
// Closes every spare file (they vanish with their descriptors).
void LpdDropSpareWorkFiles();

// The folders in each work folder of `bases` (each with "/") whose names
// begin with `prefix`, links left out, as {work folder, name}, sorted by
// name within each: the job folders a service finds at its start.
std::vector<std::pair<std::string, std::string>> JobFoldersIn(const std::vector<std::string>& bases, std::string_view prefix);
// A job folder holds, besides its files, a hidden empty file with the mark
// of the process that answers for it (files::process_mark), for as long as
// that process may still fill, print or remove it: a start leaves the
// folders of a live run (another service sharing the work folder) alone,
// and knows those of a run killed meanwhile as left over.
void MarkJobFolder(const std::string& folder);
void UnmarkJobFolder(const std::string& folder);
// Whose the folder is: no mark (an older version's, or a program's once
// done), a live process's, or one whose process is gone (a mark of another
// machine or boot only once `foreign_min_age_seconds` old).  A mark its
// maker was killed while making is removed, and counts as a gone one.
enum class job_folder_owner { none, live, gone };
job_folder_owner JobFolderOwner(const std::string& folder, long long foreign_min_age_seconds);
// The SHA-256 of what the descriptor holds from its start, of a file or of
// bytes,
// as hex; empty when it could not be read.
std::string FdSha256(int fd);
std::string FileSha256(const std::string& path);
std::string Sha256(std::string_view bytes);
// Removes the files in a folder (a link itself, never what it points to):
// how many.
int RemoveFolderFiles(const std::string& dir);

}  // namespace tessara::services

// Output file names under the collision policy.
#include "engine/shell/output_naming.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include "engine/shell/config.h"
#include "engine/shell/confine.h"
#include "engine/shell/job_params.h"
#include "engine/shell/prepared_outputs.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/files/confined_open.h"
#include "platform/files/output_file.h"

namespace tessara::shell {

namespace {

constexpr int kLastNumber = 9999;

enum class Kind { none, file, folder };

// A name an output of this run is written for and still waits to take (its
// file under a hidden name until the run's mail went) is as taken as a file
// on the disk: the run names what follows as it would once that output had
// its name, so no two outputs wait for one name.
bool waited_for(const std::string& path) { return !PreparedFileOf(path).empty(); }

Kind kind_of(const std::string& path) {
  struct stat st{};
  if (path.empty()) return Kind::none;
  if (::stat(path.c_str(), &st) != 0) return waited_for(path) ? Kind::file : Kind::none;
  return S_ISDIR(st.st_mode) ? Kind::folder : Kind::file;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 || waited_for(path);
}

// Where the search for a free number of each name starts: the number last
// found free for it.  A process that names many files after one name (a
// listener's captures) goes on from there instead of passing every name it
// took before; the search goes round to 1 when it reaches the last number.
struct search_starts {
  std::mutex lock;
  std::map<std::string, int> starts;
};
search_starts& numbers_taken() {
  static search_starts s;
  return s;
}

// Tries the numbers 1 to `last` - 1 for `name`, from where the last search
// for it ended and round, until `try_number` answers true; false when none
// did.
template <class Try>
bool each_number(const std::string& name, int last, Try&& try_number) {
  search_starts& s = numbers_taken();
  int first = 1;
  {
    std::lock_guard hold(s.lock);
    if (auto it = s.starts.find(name); it != s.starts.end()) first = std::clamp(it->second, 1, last - 1);
  }
  for (int i = 0; i < last - 1; ++i) {
    const int n = (first - 1 + i) % (last - 1) + 1;
    if (!try_number(n)) continue;
    std::lock_guard hold(s.lock);
    if (s.starts.size() >= 1024 && !s.starts.contains(name)) s.starts.clear();  // names come from jobs: bounded
    s.starts[name] = n;
    return true;
  }
  return false;
}

// The moves aside noted while a moved_aside_names lives, by full names.
struct moves_noted {
  std::mutex lock;
  int scopes = 0;
  std::vector<std::pair<std::string, std::string>> moves;
};
moves_noted& noted_moves() {
  static moves_noted m;
  return m;
}

std::string full_name(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

void note_move(const std::string& from, const std::string& to) {
  moves_noted& m = noted_moves();
  std::lock_guard hold(m.lock);
  if (m.scopes > 0) m.moves.emplace_back(full_name(from), full_name(to));
}

}  // namespace

moved_aside_names::moved_aside_names() {
  std::lock_guard hold(noted_moves().lock);
  ++noted_moves().scopes;
}

moved_aside_names::~moved_aside_names() {
  moves_noted& m = noted_moves();
  std::lock_guard hold(m.lock);
  if (--m.scopes == 0) m.moves.clear();
}

std::size_t moved_aside_names::mark() const {
  std::lock_guard hold(noted_moves().lock);
  return noted_moves().moves.size();
}

std::string moved_aside_names::name_now(const std::string& name, std::size_t since) const {
  moves_noted& m = noted_moves();
  std::lock_guard hold(m.lock);
  std::string now = full_name(name);
  bool moved = false;
  for (std::size_t i = since; i < m.moves.size(); ++i)
    if (m.moves[i].first == now) {
      now = m.moves[i].second;
      moved = true;
    }
  return moved ? now : name;
}

std::vector<std::pair<std::string, int>> NumberSearchStarts() {
  search_starts& s = numbers_taken();
  std::lock_guard hold(s.lock);
  return {s.starts.begin(), s.starts.end()};
}

void SetNumberSearchStart(const std::string& name, int number) {
  search_starts& s = numbers_taken();
  std::lock_guard hold(s.lock);
  if (s.starts.size() >= 1024 && !s.starts.contains(name)) s.starts.clear();
  s.starts[name] = number;
}

namespace {

// The first numbered name that names nothing, searched from where the last
// search for the name ended; the last number when all are taken.
std::string free_numbered(const std::string& name) {
  std::string found;
  if (each_number(name, kLastNumber, [&](int n) {
        std::string candidate = NumberedFileName(name, n);
        if (exists(candidate)) return false;
        found = std::move(candidate);
        return true;
      }))
    return found;
  return NumberedFileName(name, kLastNumber);
}

// The first numbered name that names nothing, claimed for this process's
// output (files::claim_free_name): engines numbering one name at once never
// pick the same number, so none replaces another's output.  A claim this
// process holds and has not written yet is the answer again, as a free name
// would be.  Searched as free_numbered does; a folder that takes no claim
// gives the free name unclaimed (its output then fails to open and says so).
std::string claim_numbered(const std::string& name) {
  std::string found;
  if (each_number(name, kLastNumber, [&](int n) {
        std::string candidate = NumberedFileName(name, n);
        if (waited_for(candidate) || !files::choose_name(candidate)) return false;
        found = std::move(candidate);
        return true;
      }))
    return found;
  return NumberedFileName(name, kLastNumber);
}

// Moves the existing file to a free numbered name without ever replacing a
// file another process put there first.  The numbered name, or empty on
// failure (with errno kept from the rename, EBUSY for a claim).
std::string rename_to_numbered(const std::string& name) {
  std::string moved;
  int error = EEXIST;
  // Another run's claim is its output on the way, not an old file: it stays
  // (looked at and moved under the lock claims are made under), and EBUSY
  // says so.
  files::name_lock held(name);
  if (files::is_claim(name)) {
    errno = EBUSY;
    return moved;
  }
  each_number(name, kLastNumber + 1, [&](int n) {
    std::string candidate = NumberedFileName(name, n);
    if (exists(candidate)) return false;
    if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      moved = std::move(candidate);
      return true;
    }
    error = errno;
    return error != EEXIST;
  });
  if (moved.empty()) errno = error;
  return moved;
}

// What has `name` under "rename" can be moved aside: a file on the disk,
// or an output of this run waiting for the run's mail, which stands for the
// file it would be without the mail.  An output its job still holds keeps
// its name: the new one is numbered, as under "protect".
bool movable(const std::string& name) { return !waited_for(name) || RunMailWaitsFor(name); }

// Clears `name` for a new output under "rename": what has it moves to a
// free numbered name, a file on the disk now, an output waiting for the
// run's mail once it takes its name (so the run names its outputs as it
// does without the mail).  The numbered name, or empty on failure (errno
// kept from the rename, EBUSY for a claim or an output that could not be
// moved).
std::string move_aside(const std::string& name) {
  std::string moved;
  if (!RunMailWaitsFor(name)) {
    moved = rename_to_numbered(name);
  } else if (std::string numbered = claim_numbered(name); MoveWaitingOutput(name, numbered)) {
    moved = std::move(numbered);
  } else {
    errno = EBUSY;
  }
  if (!moved.empty()) note_move(name, moved);
  return moved;
}

// The name claimed as every name the engine chooses is, then opened to be
// written in place.
int create_exclusive(const std::string& name) {
  if (!files::claim_free_name(name)) return -1;
  return files::open_claim(name);
}

// Creates the first free numbered name exclusively, searched as
// free_numbered does: when another engine takes a number first, the next
// one is tried.
int create_numbered(const std::string& name, std::string& opened) {
  int fd = -1, error = EEXIST;
  each_number(name, kLastNumber + 1, [&](int n) {
    std::string candidate = NumberedFileName(name, n);
    // A name in use is passed over at the cost of a look, not of a claim.
    if (exists(candidate)) return false;
    fd = create_exclusive(candidate);
    if (fd >= 0) opened = std::move(candidate);
    if (fd < 0) error = errno;
    return fd >= 0 || error != EEXIST;
  });
  if (fd < 0) errno = error;
  return fd;
}

}  // namespace

bool OutputNameWritable(std::string_view name) {
  // One pair of quotes closing the switch is quoting, as Windows programs
  // write it; any other quote would be lost from the name.
  const auto quotes = std::count(name.begin(), name.end(), '"');
  const bool quoting = quotes == 0 || (quotes == 2 && name.back() == '"');
  if (quoting && name.find_first_of("\r\n") == std::string_view::npos) return true;
  std::string shown(name);
  for (char& c : shown)
    if (c == '\r' || c == '\n') c = ' ';
  WriteLog("Output file name cannot be written as given (a line end or a double quote): " + shown);
  return false;
}

std::string NumberedFileName(const std::string& name, int number) { return files::numbered_name(name, number); }

std::string LocateOutputName(const std::string& name, const std::string& folder, bool expand) {
  const std::string expanded = expand ? ExpandVariables(name) : name;
  if (expanded.find('/') != std::string::npos) return expanded;
  // A received job's bare names go to its service's output folder, never to
  // the folder the service was started in or a data folder.
  if (CommandParameters.from_outside && !expanded.empty()) return ReceivedOutputFolder() + expanded;
  return LocateDataFile(name, folder);
}

std::string MadeNamePolicy() {
  return CommandParameters.from_outside ? std::string("protect") : CurrentProfile.profile.overwrite;
}

std::string InputReplacedBy(const std::string& path) {
  struct stat out{};
  if (path.empty() || ::stat(path.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) return {};
  std::vector<std::string> inputs = split_lines(FileNamesEx);
  inputs.push_back(FileName);
  for (const std::string& input : inputs) {
    struct stat in{};
    if (input.empty() || input == "-" || ::stat(input.c_str(), &in) != 0) continue;
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) return input;
  }
  return {};
}

std::string MakeUniqueFileName(std::string_view policy, const std::string& name, bool expand) {
  const std::string located = LocateOutputName(name, ProgramDefaults.general.defaultoutputdir, expand);
  const std::string p = files::confined_policy_word(to_lower(policy));
  if (p == "overwrite") return located;
  // A name a run that is gone claimed is free again: looked at only after
  // the folder's stale claims went.
  files::sweep_folder_once(located.substr(0, located.rfind('/') + 1));
  switch (kind_of(located)) {
    case Kind::folder: {
      std::string numbered = claim_numbered(located);
      if (p == "rename")
        WriteLog("Debug: Directory exists, cannot rename old file " + located + ", new name is " + numbered);
      else
        WriteLog("Debug: Directory exists, new file name is " + numbered);
      return numbered;
    }
    case Kind::file: {
      // This process's own claim, not written yet: the name is still ours.
      if (files::holds_unused_claim(located)) return located;
      if (p == "rename" && movable(located)) {
        std::string moved = move_aside(located);
        if (!moved.empty()) {
          WriteLog("Debug: File exists, renaming old file to " + moved);
          // The cleared name is claimed as a free one is: a run clearing it
          // at the same moment then numbers its output instead of taking
          // the same name.
          if (files::choose_name(located)) return located;
        }
        std::string numbered = claim_numbered(located);
        WriteLog("File exists, but could not rename to " + numbered);
        return numbered;
      }
      std::string numbered = claim_numbered(located);
      WriteLog("Debug: File exists, new file name to use is " + numbered);
      return numbered;
    }
    case Kind::none:
      // A free name is claimed as a numbered one is, so that runs choosing
      // it at once do not both take it: the later one moves on to a number
      // (under "rename" too: a claim is never moved aside).
      if (files::choose_name(located)) return located;
      return claim_numbered(located);
  }
  return located;
}

bool OpenOutputFile(std::string_view policy, OutputFile& file, std::string& name, bool expand) {
  file = OutputFile{};
  // Standard output is a name of its own, not a file to be located.
  if (iequals(name, "stdout")) {
    file.is_stdout = true;
    return true;
  }
  const std::string located = LocateOutputName(name, CurrentProfile.profile.outputdir, expand);
  const std::string p = files::confined_policy_word(to_lower(policy));
  if (p == "overwrite") {
    // An earlier output of the run waiting for its mail under this name is
    // replaced, as its file would be without the mail.
    if (DropWaitingOutput(located)) WriteLog("Debug: Output waiting for " + located + " is replaced");
    // A link at the name is replaced, never followed to overwrite its target.
    struct stat st{};
    if (::lstat(located.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(located.c_str());
    file.fd.reset(::open(located.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.fd) return false;
    name = located;
    return true;
  }
  // Several engines may name outputs in one folder at the same moment: every
  // file is created exclusively, and a name taken in between sends us round
  // again instead of writing into another engine's file.
  for (int attempt = 0; attempt < kLastNumber; ++attempt) {
    switch (kind_of(located)) {
      case Kind::folder: {
        std::string opened;
        file.fd.reset(create_numbered(located, opened));
        if (!file.fd) return false;
        if (p == "rename")
          WriteLog("Debug: Directory exists, cannot rename old file " + located + ", will use " + opened);
        else
          WriteLog("Debug: Directory exists, new file name will be " + opened);
        name = opened;
        return true;
      }
      case Kind::file: {
        if (p == "rename" && movable(located)) {
          std::string moved = move_aside(located);
          if (!moved.empty()) {
            WriteLog("Debug: File exists, renaming old file to " + moved);
            break;  // create the now free name below
          }
          if (errno == ENOENT) continue;  // removed meanwhile: the name is free again
          // Another run's claim is not moved: this output is numbered.
          if (errno != EBUSY) {
            WriteLog("File exists, but could not rename to " + free_numbered(located));
            return false;
          }
        }
        std::string opened;
        file.fd.reset(create_numbered(located, opened));
        if (!file.fd) return false;
        WriteLog("Debug: File exists, new file name will be " + opened);
        name = opened;
        return true;
      }
      case Kind::none:
        break;
    }
    file.fd.reset(create_exclusive(located));
    if (file.fd) {
      name = located;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace tessara::shell

// fontconfig's answers kept from one run to the next.
//
// Starting fontconfig reads and parses every configuration file, which costs
// a one-page job more than the rest of its work.  The answers a run asked
// for (the face of a request, the family holding a character) are written
// to the user's cache folder together with what they came from: the
// fontconfig variables of the environment and the identity (device, inode,
// size, modification time) of every configuration file, configuration
// folder and font folder fontconfig read.  A later run takes them only
// while all of that is unchanged; any difference drops them all.
//
// The file is `$XDG_CACHE_HOME/tessara/font-answers-<hash of the variables>`
// (else under `$HOME/.cache`); without either, nothing is kept.
// Writes go through a temporary file and a rename, so runs side by side
// never read half a file.  Callers hold their own lock.
#pragma once

#include <optional>
#include <string>

namespace tessara::gdi::font_answers {

// The stored answer to `key`, when one is stored and still valid.
std::optional<std::string> find(const std::string& key);

// Keeps `answer` for `key` (neither may hold a tab, CR or LF: such pairs
// are not kept).  Fontconfig must be started: what it read is recorded
// when the store is new.
void keep(const std::string& key, const std::string& answer);

// Drops what this process holds and reads the file again on the next
// find (tests; a process that changes its environment).
void reset();

}  // namespace tessara::gdi::font_answers

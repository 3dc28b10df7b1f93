// One line of an FTP server's detailed listing (LIST), as Unix-style and
// DOS-style servers write it, and whether a listed file has settled.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::services {

struct ftp_listing_entry {
  std::string name;      // a link's name without its " -> target"
  long long size = -1;
  std::string time;      // as listed: "Dec 14 07:25", "Dec 14 2025", "12-14-26 07:25AM"
  bool folder = false;
  bool link = false;
};

// The fields of one listing line; nothing when the line has neither form
// ("total 12", a server's own format).
std::optional<ftp_listing_entry> ParseFtpListLine(std::string_view line);

// What one listing line says about a file's state: its size and time when
// the line can be read, else the whole line.
std::string FtpListingState(std::string_view line);

// Remembers each name's listing state from one poll to the next.  A file
// another client is still uploading grows, or stays empty while the server
// holds its bytes back, or pauses: it is taken only once it is not empty
// and its state has stayed the same on two polls and for the settle time.
class ftp_settle_watch {
 public:
  using clock = std::chrono::steady_clock;
  // Notes the state seen now; true when the file has settled.  `exact` is
  // the file's time to the second where the server tells it (a listing
  // line's is to the minute), compared with the line's size and time.
  bool settled(const std::string& name, std::string_view line, clock::time_point now = clock::now(),
               clock::duration settle = clock::duration::zero(), std::string_view exact = {});
  // Forgets the names a listing no longer holds.
  void keep_only(const std::vector<std::string>& names);
  // Forgets one name (its file was deleted: one uploaded under the name
  // later is a new file).
  void forget(const std::string& name) { last_.erase(name); }
  void clear() { last_.clear(); }

 private:
  struct seen {
    std::string state;
    clock::time_point since;
  };
  std::map<std::string, seen> last_;
};

}  // namespace tessara::services

// FTP listing lines: Unix-style ("-rw-r--r-- 1 owner group 1234 Dec 14
// 07:25 name") and DOS-style ("12-14-26  07:25AM  1234 name").
#include "services/ftp_listing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace tessara::services {

namespace {

// The end offset lets the name be cut from the raw line after the time token, so blanks inside or
// before a name survive.
struct token {
  std::string_view text;
  std::size_t end;  // just past the token in the line
};

// Splits on blanks and tabs into at most `most` tokens; anything after the last one is left
// unsplit. For example "a  b c" with most 2 gives "a" (end 1) and "b" (end 4).
std::vector<token> tokens_of(std::string_view line, std::size_t most) {
  std::vector<token> out;
  std::size_t i = 0;
  while (out.size() < most) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out.push_back({line.substr(start, i - start), i});
  }
  return out;
}

// The default of 18 digits keeps number() inside a long long, since any 18-digit value is below
// 9.22e18.
bool digits(std::string_view s, std::size_t most = 18) {
  return !s.empty() && s.size() <= most && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only for text that digits() has accepted: there is no sign, no check for non-digits and no
// overflow check.
long long number(std::string_view s) {
  long long n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool month(std::string_view s) {
  static constexpr std::array<std::string_view, 12> names{"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 3) return false;
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(names.begin(), names.end(), lower) != names.end();
}

// "07:25" (Unix) or "07:25AM" (DOS, with `suffix`).
bool clock(std::string_view s, bool suffix) {
  // The AM/PM suffix is cut only for DOS lines of exactly seven characters. Each side of the colon
  // must then be one or two digits, so "7:25" passes and "07:25AM" without `suffix` fails.
  if (suffix && s.size() == 7 && (s.substr(5) == "AM" || s.substr(5) == "PM" || s.substr(5) == "am" || s.substr(5) == "pm"))
    s = s.substr(0, 5);
  const std::size_t colon = s.find(':');
  return colon != std::string_view::npos && digits(s.substr(0, colon), 2) && digits(s.substr(colon + 1), 2);
}

// "12-14-26" or "12-14-2026".
bool dos_date(std::string_view s) {
  // The year after the second dash is two or four digits, as the length check allows only 8 or 10
  // characters.
  if (s.size() != 8 && s.size() != 10) return false;
  return digits(s.substr(0, 2)) && s[2] == '-' && digits(s.substr(3, 2)) && s[5] == '-' && digits(s.substr(6));
}

std::string_view rest_after(std::string_view line, std::size_t end) {
  std::string_view rest = line.substr(std::min(end, line.size()));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return rest;
}

std::optional<ftp_listing_entry> unix_line(std::string_view line) {
  // Mode, links, owner, group (some servers leave it out), size, month,
  // day, time or year, then the name to the end of the line.
  const std::vector<token> t = tokens_of(line, 9);
  // Seven tokens are the fewest with a size, month, day and time after the mode. A line with no
  // name after the time is rejected below.
  if (t.size() < 7) return std::nullopt;
  const std::string_view mode = t[0].text;
  if (mode.size() < 10 || std::string_view("-dlbcps").find(mode[0]) == std::string_view::npos) return std::nullopt;
  // Scans for the first month token that has a number before it and a day after it. This keeps the
  // line readable however many owner and group tokens come before the size.
  for (std::size_t m = 3; m + 2 < t.size(); ++m) {
    if (!digits(t[m - 1].text) || !month(t[m].text) || !digits(t[m + 1].text, 2)) continue;
    const std::string_view when = t[m + 2].text;
    if (!clock(when, false) && !digits(when, 4)) continue;
    // One blank separates the time from the name, which may begin with blanks.
    const std::size_t start = t[m + 2].end + 1;
    if (start > line.size()) return std::nullopt;
    ftp_listing_entry e;
    e.size = number(t[m - 1].text);
    // For example "Dec", "14" and "07:25" become "Dec 14 07:25".
    e.time = std::string(t[m].text) + " " + std::string(t[m + 1].text) + " " + std::string(when);
    e.folder = mode[0] == 'd';
    e.link = mode[0] == 'l';
    std::string_view name = line.substr(start);
    if (e.link)
      if (const std::size_t arrow = name.find(" -> "); arrow != std::string_view::npos) name = name.substr(0, arrow);
    if (name.empty()) return std::nullopt;
    e.name = std::string(name);
    return e;
  }
  return std::nullopt;
}

std::optional<ftp_listing_entry> dos_line(std::string_view line) {
  // Unlike a Unix line, a DOS name is taken after all blanks that follow the size field. A folder
  // keeps size -1.
  const std::vector<token> t = tokens_of(line, 3);
  if (t.size() < 3 || !dos_date(t[0].text) || !clock(t[1].text, true)) return std::nullopt;
  ftp_listing_entry e;
  if (t[2].text == "<DIR>")
    e.folder = true;
  else if (digits(t[2].text))
    e.size = number(t[2].text);
  else
    return std::nullopt;
  e.time = std::string(t[0].text) + " " + std::string(t[1].text);
  const std::string_view name = rest_after(line, t[2].end);
  if (name.empty()) return std::nullopt;
  e.name = std::string(name);
  return e;
}

}  // namespace

std::optional<ftp_listing_entry> ParseFtpListLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Unix form is tried first; only a line it rejects is read as DOS.
  if (auto e = unix_line(line)) return e;
  return dos_line(line);
}

std::string FtpListingState(std::string_view line) {
  const auto e = ParseFtpListLine(line);
  if (!e) return std::string(line);
  // For example "1234 Dec 14 07:25". An unreadable line stands for itself, so any change to it
  // still counts as a change of state.
  return std::to_string(e->size) + " " + e->time;
}

bool ftp_settle_watch::settled(const std::string& name, std::string_view line, clock::time_point now, clock::duration settle,
                               std::string_view exact) {
  std::string state = FtpListingState(line);
  state += exact;
  const auto it = last_.find(name);
  // A new or changed state restarts the clock, so a file settles at the earliest on the second
  // poll that sees it.
  if (it == last_.end() || it->second.state != state) {
    last_[name] = seen{std::move(state), now};
    return false;
  }
  // An empty file is an upload whose bytes the server has not shown yet.
  const auto entry = ParseFtpListLine(line);
  // A size of 0 never settles. Once bytes appear, the state changes and the settle time starts
  // over.
  if (entry && entry->size == 0) return false;
  // With settle 30 s and the state first seen at t=0, a poll at t=20 gives false and one at t=40
  // gives true. With a zero settle time, the second poll with the same state already gives true.
  return now - it->second.since >= settle;
}

void ftp_settle_watch::keep_only(const std::vector<std::string>& names) {
  // Each remembered name is looked up linearly in `names`.
  std::erase_if(last_, [&](const auto& entry) { return std::find(names.begin(), names.end(), entry.first) == names.end(); });
}

}  // namespace tessara::services

// Job variables, ${...} expansion and the job lists.
#include "engine/shell/variables.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "engine/shell/config.h"
#include "engine/shell/confine.h"
#include "engine/shell/job_params.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/util.h"
#include "platform/files/confined_open.h"
#include "platform/files/output_file.h"

namespace tessara::shell {

namespace fs = std::filesystem;

std::string FileName;
std::string FileNames;
std::string FileNamesEx;
std::string Attachments;
std::string AttachmentNames;
std::string AttachmentsEx;
std::string PrintToName;
std::string PrintToNames;
std::string PrintToNamesEx;

namespace {

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Kernel release "6.1.0-18-amd64" as major, minor, build and the rest.
struct KernelVersion {
  long major = 0, minor = 0, build = 0;
  std::string rest;
};
KernelVersion kernel_version() {
  KernelVersion v;
  struct utsname u{};
  if (::uname(&u) != 0) return v;
  std::string_view r = u.release;
  long* parts[] = {&v.major, &v.minor, &v.build};
  for (long* p : parts) {
    auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), *p);
    if (ec != std::errc()) break;
    r.remove_prefix(static_cast<std::size_t>(end - r.data()));
    if (!r.empty() && r.front() == '.') r.remove_prefix(1);
    else break;
  }
  v.rest = std::string(r);
  return v;
}

std::optional<std::string> folder_value(const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  return folder;
}

std::string docname_part(int which) {
  std::string folder, name, ext;
  SplitPath(CurrentProfile.profile.docname, &folder, &name, &ext);
  if (which == 0) return name;
  if (which == 1) return folder;
  return ext.empty() ? ext : ext.substr(1);
}

// The value of a named variable; nullopt when no row names it.
std::optional<std::string> named_value(const std::string& name) {
  if (name == "ZT_CURDIR") {
    std::error_code ec;
    return folder_value(fs::current_path(ec).string());
  }
  if (name == "ZT_COMPUTERNAME") {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return name;
    return std::string(host);
  }
  if (name == "ZT_WINNAME") {
    struct passwd pw{};
    struct passwd* res = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) != 0 || !res) return name;
    return std::string(res->pw_name);
  }
  if (name == "ZT_MY_DOCS") return folder_value(xdg_documents_folder());
  if (name == "ZT_DESKTOP") return folder_value(xdg_desktop_folder());
  if (name == "ZT_PROGRAM_DIR") return folder_value(ProgramFolder);
  if (name == "ZT_PROGRAM_EXE") return folder_value(program_path());
  if (name == "ZT_APPDATA") return folder_value(xdg_config_folder());
  if (name == "ZT_USERDATA") return folder_value(UserDataFolder);
  if (name == "ZT_COMMON_USERDATA") return folder_value(CommonDataFolder);
  if (name == "ZT_PROCESS_ID") return std::to_string(::getpid());
  if (name == "ZT_VERSION") return std::string("3");
  if (name == "ZT_WINDOWS_VERSION") {
    auto v = kernel_version();
    return std::to_string(v.major) + "." + std::to_string(v.minor);
  }
  if (name == "ZT_WINDOWS_VERSION_EX") {
    auto v = kernel_version();
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "/" + v.rest;
  }
  const auto now = std::chrono::system_clock::now();
  if (name == "ZT_DATE") return format_date_time("yymmdd", now);
  if (name == "ZT_TIME") return format_date_time("hhmmsszzz", now);
  if (name.starts_with("ZT_DATE_")) return format_date_time(std::string_view(name).substr(8), now);
  if (name.starts_with("ZT_TIME_")) return format_date_time(std::string_view(name).substr(8), now);
  if (name == "ZT_DOCNAME") return docname_part(0);
  if (name == "ZT_DOCPATH") return docname_part(1);
  if (name == "ZT_DOCEXT") return docname_part(2);
  if (name == "$") return std::string("$");
  if (!name.empty() && IsAllDigits(name) && name.size() <= 9)
    return std::string(1, static_cast<char>(*parse_integer(name) & 0xFF));
  if (name.size() == 3 && (name[0] == 'H' || name[0] == 'X') && IsHexText(name.substr(1)))
    return std::string(1, static_cast<char>(HexToInt(name.substr(1))));
  if (name.size() >= 2 && name[0] == 'O' && name.size() <= 12 && IsAllDigits(name.substr(1)))
    return std::string(1, static_cast<char>(OctalToInt(name.substr(1)) & 0xFF));
  if (name.size() == 2 && name[0] == '^') return std::string(1, static_cast<char>(name[1] & 0x1F));
  return std::nullopt;
}

// Whether a received job's name may have this variable's value; a refusal
// is said once for each variable.
bool received_job_may(capability what, const std::string& name) {
  const capability_verdict v = ReceivedJobMay(what);
  if (v.allowed) return true;
  static std::mutex said_lock;
  static std::set<std::string> said;
  const std::lock_guard lock(said_lock);
  if (said.insert(name).second) WriteLog("Variable ${" + name + "} refused for a job from outside the machine: " + v.why);
  return false;
}

// ZT_UNIQ_ followed by n nines: n, else 0.
int unique_digits(const std::string& name) {
  constexpr std::string_view prefix = "ZT_UNIQ_";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return 0;
  std::string_view nines = std::string_view(name).substr(prefix.size());
  if (nines.find_first_not_of('9') != std::string_view::npos) return 0;
  // Wider numbers than 18 digits do not fit the counter.
  return static_cast<int>(std::min<std::size_t>(nines.size(), 18));
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

void KeepAsText(std::string& text) {
  for (std::size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at + 1))
    if (text.find('}', at + 2) != std::string::npos) text[at] = '_';
}

void KeepFromSwitches(std::string& name) {
  if (!name.empty() && name.front() == '-') name.front() = '_';
}

void KeepAsReceivedName(std::string& name) {
  // A client's name means "this file" to every later run, the owner's own
  // "tessara -d *" in the folder among them (files::name_meaning): no
  // variable ("${" is written "_{"), no wildcard ("*" and "?" are written "_"), no
  // switch (a leading "-" is written "_"); and a name still read as more
  // than a file (a list of files, settings) is kept as "_name_", whatever
  // else it is (a work file's name, a hidden one, one with a control
  // character).  (A hidden name, a work file's without a meaning, or a
  // control character, each road refuses or keeps as it does.)
  KeepAsText(name);
  for (char& c : name)
    if (c == '*' || c == '?') c = '_';
  KeepFromSwitches(name);
  KeepWithoutMeaning(name);
}

void KeepWithoutMeaning(std::string& name) {
  const files::name_part kind = files::name_meaning(name);
  if (kind != files::name_part::list && kind != files::name_part::settings) return;
  // The kept name fits a folder's entry with room for a number ("_name_0001"
  // when the name is taken): a long one is cut, on a character's edge,
  // before it is wrapped, and so keeps no meaning either.
  constexpr std::size_t kLongestKept = 255 - 2 - 8;
  if (name.size() > kLongestKept) {
    std::size_t cut = 0;
    for (std::size_t next = 0; next <= kLongestKept; next += files::character_length(std::string_view(name).substr(next))) {
      cut = next;
      if (next >= name.size()) break;
    }
    name.resize(cut);
  }
  name = "_" + name + "_";
}

std::string ExpandVariables(std::string_view text, const std::vector<std::string>& names,
                            const std::vector<std::string>& values) {
  // The text is built as pieces; a unique number leaves a gap that is filled
  // once the rest is known.  The number is inserted as digits: the text
  // itself is never used as a format.
  struct Gap {
    std::size_t at;
    int digits;
  };
  std::string out;
  std::vector<Gap> gaps;
  int uniq_digits = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.find("${", pos);
    if (start == std::string_view::npos) break;
    std::size_t close = text.find('}', start + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, start - pos));
    std::string name = to_upper(text.substr(start + 2, close - start - 2));
    if (name.size() > kShortStringMax) name.resize(kShortStringMax);
    pos = close + 1;
    if (int n = unique_digits(name)) {
      gaps.push_back(Gap{out.size(), n});
      uniq_digits = n;
      continue;
    }
    if (auto v = named_value(name)) {
      if (!files::holds_control_character(*v) || received_job_may(capability::control_character, name)) out += *v;
      continue;
    }
    if (names.empty()) {
      out += name;
      continue;
    }
    auto it = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return iequals(n, name); });
    std::size_t idx = static_cast<std::size_t>(it - names.begin());
    if (it != names.end() && idx < values.size())
      out += values[idx];
    else if (received_job_may(capability::environment_variable, name))
      out += GetEnvVar(name);
  }
  out.append(text.substr(pos));
  // Every "${...}" of the source was read above, so one left in the result
  // was made by a value (a client's file name as ${ZT_DOCNAME}, ${36}{...}):
  // in a received job a value is never expanded again by a later pass, so
  // its "$" is written "_".  (A "${" with no "}" after it is left as it
  // is.)  A local job's own values stay as they are.
  if (CommandParameters.from_outside) KeepAsText(out);
  if (gaps.empty()) return out;

  std::int64_t limit = 1;
  for (int i = 0; i < uniq_digits; ++i) limit *= 10;
  limit -= 1;
  auto fill = [&](std::int64_t number) {
    std::string result;
    std::size_t last = 0;
    for (const auto& g : gaps) {
      result.append(out, last, g.at - last);
      result += zero_padded(number, g.digits);
      last = g.at;
    }
    result.append(out, last);
    return result;
  };
  // The number is the engine's choice of a file name: the first name that
  // is free is claimed for this process there and then (a name it claimed
  // before and has not written is its own still), so runs expanding the
  // same name at once never get the same number.  A name in no folder that
  // exists is taken unclaimed, as before: its open fails and says so.
  for (std::int64_t k = 1; k < limit; ++k) {
    std::string candidate = fill(k);
    if (files::choose_name(candidate)) return candidate;
  }
  return fill(limit);
}

std::string LinesToCommaList(std::string_view lines) {
  std::string out;
  bool first = true;
  for (const auto& line : split_lines(lines)) {
    if (!first) out += ',';
    first = false;
    out += line.find(' ') != std::string::npos ? in_quotes(line) : line;
  }
  return out;
}

std::string CommaListToLines(std::string_view list) { return join_lines(split_comma_list(list)); }

std::vector<JobVariable> JobVariables() {
  std::string profile_file;
  SplitPath(ProfileName, nullptr, &profile_file, nullptr);
  {
    std::string ext;
    SplitPath(ProfileName, nullptr, nullptr, &ext);
    profile_file += ext;
  }
  return {
      {"%1", FileName, true},
      {"%profile", profile_file, true},
      {"%svcname", CurrentService.Name, false},
      {"%printer", CurrentProfile.print.print_name, true},
      {"%filenamesex", LinesToCommaList(FileNamesEx), true},
      {"%filenames", LinesToCommaList(FileNames), true},
      {"%filename", FileName, true},
      {"%printtonamesex", LinesToCommaList(PrintToNamesEx), true},
      {"%printtonames", LinesToCommaList(PrintToNames), true},
      {"%printtoname", PrintToName, true},
      {"%attachmentsex", LinesToCommaList(AttachmentsEx), true},
      {"%attachments", LinesToCommaList(Attachments), true},
      {"%faxnumber", CurrentProfile.fax.to, false},
      {"%docname", CurrentProfile.profile.docname, false},
      {"%email", CurrentProfile.email.to, false},
  };
}

std::string ReplaceJobVariables(std::string_view text, bool quote_values) {
  // One pass over the text: a value put in (a file's name such as
  // "a%email.txt", a printer's) is never read for markers again.  At each
  // "%" the first marker of the list that begins there is taken, so the
  // longer "%filenames" wins over "%filename".
  const std::vector<JobVariable> vars = JobVariables();
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const JobVariable* hit = nullptr;
    if (text[i] == '%')
      for (const JobVariable& v : vars)
        if (text.substr(i).starts_with(v.name)) {
          hit = &v;
          break;
        }
    if (!hit) {
      out += text[i++];
      continue;
    }
    out += quote_values && hit->quoted ? in_quotes(hit->value) : hit->value;
    i += hit->name.size();
  }
  return out;
}

std::string SubstituteJobVariables(std::string_view text) { return ReplaceJobVariables(text, true); }

namespace {

// ExpandFileList; `expanded`: the names are located already (their
// variables read), and are not read again.
std::string expand_file_list(std::string_view names, bool expanded) {
  std::vector<std::string> result;
  for (std::string line : split_lines(names)) {
    if (line.find("://") != std::string::npos || line.starts_with("@") || line == "-") {
      result.push_back(line);
      continue;
    }
    if (is_dir(line)) {
      if (!line.ends_with("/")) continue;
      line += "*";
    }
    const bool wildcard = line.find_first_of("*?") != std::string::npos;
    // A file of the name as it stands is that file (a name a wildcard
    // matched before, a name kept from a client): its "${" and "*" are
    // part of its name.
    std::size_t slash = line.rfind('/');
    if (!wildcard && slash != std::string::npos && is_file(line)) {
      result.push_back(line);
      continue;
    }
    std::string search = slash == std::string::npos ? CurrentFolder : line.substr(0, slash + 1);
    // Only a bare name is looked for in other folders: a name whose folder
    // is missing names nothing, not a file of that name elsewhere.
    std::string located = expanded                 ? line
                          : slash == std::string::npos ? LocateDataFile(line, search)
                                                       : ExpandVariables(line);
    std::size_t lslash = located.rfind('/');
    std::string folder = lslash == std::string::npos ? std::string() : located.substr(0, lslash + 1);
    std::string pattern = lslash == std::string::npos ? located : located.substr(lslash + 1);
    if (!wildcard) {
      if (is_file(located)) result.push_back(located);
      continue;
    }
    pattern.erase(std::remove(pattern.begin(), pattern.end(), '"'), pattern.end());
    std::error_code ec;
    std::vector<std::string> matches;
    fs::path dir = folder.empty() ? fs::current_path(ec) : fs::path(folder);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string file = it->path().filename().string();
      if (::fnmatch(pattern.c_str(), file.c_str(), FNM_PERIOD) != 0) continue;
      if (it->is_directory(ec)) continue;
      matches.push_back(folder.empty() ? fs::absolute(it->path(), ec).string() : folder + file);
    }
    std::sort(matches.begin(), matches.end());
    result.insert(result.end(), matches.begin(), matches.end());
  }
  return join_lines(result);
}

}  // namespace

std::string ExpandFileList(std::string_view names) { return expand_file_list(names, false); }

bool InputNamesLiteral() { return CommandParameters.from_outside; }

std::string ExpandInputList(std::string_view names) {
  if (!InputNamesLiteral()) return ExpandFileList(names);
  std::vector<std::string> result;
  for (const std::string& line : split_lines(names))
    if (!line.empty() && is_file(line)) result.push_back(line);
  return join_lines(result);
}

std::string InputFilePath(const std::string& name) {
  if (InputNamesLiteral() || (name.find('/') != std::string::npos && is_file(name))) return name;
  return LocateDataFile(name, "");
}

bool InputNameIsPattern(const std::string& name) {
  return !InputNamesLiteral() && name.find_first_of("*?") != std::string::npos && name.find("://") == std::string::npos &&
         !is_file(name);
}

bool OutsideJobMayReach(const std::string& path) {
  if (!CommandParameters.from_outside) return true;
  std::string base = CommandParameters.base_folder;
  if (base.empty()) base = CurrentProfile.print.markup_base;
  if (OutsideRefusal(path, OutsideReadFolder(base)).empty()) return true;
  return ReceivedJobMay(path.find("://") != std::string::npos ? capability::fetch_url : capability::read_outside_base).allowed;
}

std::string LocateAttachment(const std::string& name) {
  if (CommandParameters.from_outside && !name.empty() && name.front() != '/' && name.find("://") == std::string::npos) {
    std::string base = CommandParameters.base_folder;
    if (base.empty()) base = CurrentProfile.print.markup_base;
    const std::string folder = OutsideReadFolder(base);
    if (!folder.empty()) return folder + (folder.back() == '/' ? "" : "/") + ExpandVariables(name);
  }
  return LocateDataFile(name, ProgramDefaults.general.defaultattdir);
}

std::string ExpandAttachmentList(std::string_view list, bool fromCommand, std::vector<std::string>* missing) {
  std::vector<std::string> result;
  for (const auto& line : split_lines(CommaListToLines(list))) {
    if (line.empty() || is_dir(line)) continue;
    std::size_t before = result.size();
    if (fromCommand &&
        !OutsideJobMayReach(line.find("://") != std::string::npos ? line : LocateAttachment(line))) {
      WriteLog("Attachment refused for a job from outside the machine: " + line);
      continue;
    }
    if (line.find("://") != std::string::npos) {
      result.push_back(line);
    } else {
      std::string located = LocateAttachment(line);
      if (line.find_first_of("*?") != std::string::npos) {
        for (auto& f : split_lines(expand_file_list(located, true))) result.push_back(std::move(f));
      } else if (is_file(located)) {
        result.push_back(located);
      }
    }
    if (result.size() == before && missing) missing->push_back(line);
    if (result.size() == before)
      WriteLog((fromCommand ? "Debug: Bang attachment does not exist: " : "Debug: Attachment does not exist: ") + line);
  }
  return join_lines(result);
}


bool IsTiffInput(const std::string& name) {
  // By what it holds, whatever its name: byte order, then 42 in that order.
  char head[4] = {};
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool read = regular && ::read(fd, head, sizeof head) == ssize_t(sizeof head);
  ::close(fd);
  return read && (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0);
}

std::string MergeTiffInputs(std::string_view names, const TiffMerger& m, bool* failed) {
  std::vector<std::string> lines = split_lines(names), tiffs, others;
  for (auto& l : lines) (IsTiffInput(l) ? tiffs : others).push_back(l);
  if (tiffs.size() < 2) return std::string(names);
  // Made here under a name of its own: runs merging at once never mail
  // each other's pages.
  std::string merged = CreateTempFile("ZtMerge", ".tif");
  if (merged.empty()) {
    WriteLog("Unable to create a file to merge TIFF files into in " + TempFolder);
    if (failed) *failed = true;
    return std::string(names);
  }
  RemoveAtExit(merged);  // a half-written one goes too
  if (m && m(tiffs, merged)) {
    others.push_back(merged);
    return join_lines(others);
  }
  // Without a merged file the inputs are sent as they are rather than lost.
  WriteLog(m ? "Unable to merge TIFF files into " + merged : std::string("TIFF merging is not available"));
  if (failed) *failed = true;
  return std::string(names);
}

void MakePdfPrintToNames() {
  if (CurrentProfile.profile.type != 5) return;
  CurrentProfile.print.printtofile = true;
  auto strip_scheme = [](const std::string& s) {
    std::size_t p = s.find("://");
    return p == std::string::npos ? s : s.substr(p + 3);
  };
  std::vector<std::string> names = split_lines(PrintToNames);
  const std::size_t inputs = split_lines(FileNamesEx).size();
  const std::string view = CurrentProfile.profile.subtype == 3 ? "?view" : "";
  std::vector<std::string> out;
  // Inputs past the names get none here: the run gives each a numbered name
  // beside the last one (o.pdf, o0001.pdf), as for any print-to name.  The
  // first name again would make a further input's PDF replace the first one.
  if (names.empty() && inputs > 0) out.push_back("PDF://" + view);
  for (std::size_t i = 0; i < inputs && i < names.size(); ++i) out.push_back("PDF://" + strip_scheme(names[i]) + view);
  PrintToNames = join_lines(out);
  PrintToName.clear();
}

namespace {

bool is_password_key(std::string_view key) {
  std::string k = to_lower(key);
  return k == "user" || k == "owner" || k == "pwd" || k.ends_with("pass") || k.ends_with("password");
}

bool ends_value(char c, bool at_blank) {
  return c == '?' || c == '"' || c == '\n' || c == '\r' || (at_blank && (c == ' ' || c == '\t'));
}

// Replaces text[from, to) by the hidden form, or by as many stars.
void hide_range(std::string& text, std::size_t from, std::size_t to, bool keep_length) {
  if (to <= from) return;
  if (keep_length)
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(from), text.begin() + static_cast<std::ptrdiff_t>(to), '*');
  else
    text.replace(from, to - from, kHiddenPassword);
}

std::string hide_passwords(std::string_view input, bool switch_runs_to_end, bool keep_length) {
  std::string text(input);
  // Options: "?key=value".
  for (std::size_t q = text.find('?'); q != std::string::npos; q = text.find('?', q + 1)) {
    std::size_t eq = q + 1;
    while (eq < text.size() && (std::isalnum(static_cast<unsigned char>(text[eq])) || text[eq] == '_' || text[eq] == '-'))
      ++eq;
    if (eq >= text.size() || text[eq] != '=' || !is_password_key(std::string_view(text).substr(q + 1, eq - q - 1)))
      continue;
    std::size_t end = eq + 1;
    while (end < text.size() && !ends_value(text[end], false)) ++end;
    hide_range(text, eq + 1, end, keep_length);
  }
  // The e-mail password switch.
  for (std::size_t at = 0; (at = to_upper(text).find("EMAILPASS=", at)) != std::string::npos;) {
    at += 10;
    if (at < 11 || (text[at - 11] != '-' && text[at - 11] != '/')) continue;
    std::size_t end = at;
    while (end < text.size() && !(switch_runs_to_end ? false : ends_value(text[end], true))) ++end;
    hide_range(text, at, end, keep_length);
    at += keep_length ? end - at : kHiddenPassword.size();
  }
  // Credentials in a name: "scheme://user:password@host".
  for (std::size_t s = text.find("://"); s != std::string::npos; s = text.find("://", s + 3)) {
    std::size_t auth = s + 3;
    std::size_t stop = auth;
    while (stop < text.size() && text[stop] != '/' && text[stop] != '?' && text[stop] != '@' &&
           !ends_value(text[stop], true))
      ++stop;
    if (stop >= text.size() || text[stop] != '@') continue;
    std::size_t colon = text.find(':', auth);
    if (colon != std::string::npos && colon < stop) hide_range(text, colon + 1, stop, keep_length);
  }
  return text;
}

}  // namespace

std::string HidePasswords(std::string_view text) { return hide_passwords(text, false, false); }
std::string HideArgumentPasswords(std::string_view argument, bool keep_length) {
  return hide_passwords(argument, true, keep_length);
}

// The stored form: each byte shifted by one of four random key bytes (by its
// 1-based position modulo 4), the key bytes appended.  A fresh key at every
// save, so the stored text changes even for the same password.  The input
// is cut so that the key always fits the 255 characters of a short string.
std::string ScramblePassword(std::string_view plain) {
  if (plain.empty()) return {};
  plain = plain.substr(0, kShortStringMax - 4);
  static std::mt19937 generator{std::random_device{}() ^
                                static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
  static std::mutex generator_lock;
  std::uniform_int_distribution<int> byte(1, 255);
  std::uint8_t key[4];
  {
    std::lock_guard lock(generator_lock);
    for (auto& k : key) k = static_cast<std::uint8_t>(byte(generator));
  }
  std::string out(plain);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(static_cast<std::uint8_t>(out[i]) + key[(i + 1) % 4]);
  for (auto k : key) out += static_cast<char>(k);
  return out;
}

std::string UnscramblePassword(std::string_view stored) {
  if (stored.size() <= 4) return {};
  const std::size_t n = stored.size() - 4;
  std::string out(stored.substr(0, n));
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>(static_cast<std::uint8_t>(out[i]) - static_cast<std::uint8_t>(stored[n + (i + 1) % 4]));
  return out;
}

}  // namespace tessara::shell

#include "platform/gdi/font_answers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <fontconfig/fontconfig.h>

namespace tessara::gdi::font_answers {

namespace {

constexpr const char* kHeader = "tessara font answers 1";
// Requests come from documents: a bound on what one file holds.
constexpr std::size_t kMaxAnswers = 2048;

// What decides fontconfig's answers besides the files: where it looks for
// its configuration and the language it prefers.
constexpr const char* kVariables[] = {"FONTCONFIG_FILE", "FONTCONFIG_PATH", "FONTCONFIG_SYSROOT", "FC_LANG",
                                      "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                      "LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string variables_line() {
  std::string line = "v";
  for (const char* name : kVariables) line += '\t' + env(name);
  return line;
}

// One file per setting of the variables, so that runs under different
// configurations (a test fontconfig beside the system's) do not keep
// dropping each other's answers.
std::string store_path() {
  std::string base = env("XDG_CACHE_HOME");
  if (base.empty() || base[0] != '/') {
    std::string home = env("HOME");
    if (home.empty() || home[0] != '/') return {};
    base = home + "/.cache";
  }
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  for (unsigned char ch : variables_line()) h = (h ^ ch) * 0x100000001b3ULL;
  char name[40];
  std::snprintf(name, sizeof name, "font-answers-%016llx", static_cast<unsigned long long>(h));
  return base + "/tessara/" + name;
}

bool clean(const std::string& s) { return s.find_first_of("\t\r\n") == std::string::npos; }

// A path's identity; "-" when it does not exist.
std::string identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  std::ostringstream o;
  o << st.st_dev << ':' << st.st_ino << ':' << st.st_size << ':' << st.st_mtim.tv_sec << '.'
    << st.st_mtim.tv_nsec;
  return o.str();
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

void add_list(std::set<std::string>& to, FcStrList* list, bool with_parent) {
  if (!list) return;
  while (FcChar8* s = FcStrListNext(list)) {
    std::string p = reinterpret_cast<const char*>(s);
    to.insert(p);
    if (with_parent) to.insert(parent_of(p));
  }
  FcStrListDone(list);
}

// Every path fontconfig's answers depend on, read from the running
// fontconfig, with the places a user's configuration or fonts would appear
// in even where nothing is there yet.
std::set<std::string> watched_paths() {
  std::set<std::string> paths;
  add_list(paths, FcConfigGetConfigFiles(nullptr), true);
  // The folders the configuration names (also those missing for now) and
  // every folder below them that fontconfig scanned.
  add_list(paths, FcConfigGetConfigDirs(nullptr), false);
  add_list(paths, FcConfigGetFontDirs(nullptr), false);
  paths.insert("/etc/fonts/fonts.conf");
  paths.insert("/etc/fonts/conf.d");
  if (std::string f = env("FONTCONFIG_FILE"); !f.empty()) paths.insert(f);
  const std::string home = env("HOME");
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty() && !home.empty()) config = home + "/.config";
  if (!config.empty()) {
    paths.insert(config + "/fontconfig");
    paths.insert(config + "/fontconfig/fonts.conf");
    paths.insert(config + "/fontconfig/conf.d");
  }
  std::string data = env("XDG_DATA_HOME");
  if (data.empty() && !home.empty()) data = home + "/.local/share";
  if (!data.empty()) paths.insert(data + "/fonts");
  if (!home.empty()) {
    paths.insert(home + "/.fonts.conf");
    paths.insert(home + "/.fonts.conf.d");
    paths.insert(home + "/.fonts");
  }
  return paths;
}

struct Store {
  bool loaded = false;
  // The lines that tie the answers to what they came from; empty until
  // known (read from a valid file, or taken from fontconfig).
  std::vector<std::string> basis;
  std::map<std::string, std::string> answers;
};

Store& store() {
  static Store s;
  return s;
}

// Reads the file; keeps its answers only when every line of its basis
// still holds.
void load(Store& s) {
  s.loaded = true;
  const std::string path = store_path();
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return;
  if (!std::getline(in, line) || line != variables_line()) return;
  std::vector<std::string> basis{line};
  std::map<std::string, std::string> answers;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t', 2);
    if (line.size() < 2 || line[1] != '\t' || tab == std::string::npos) return;
    if (line[0] == 'p') {
      if (identity(line.substr(2, tab - 2)) != line.substr(tab + 1)) return;
      basis.push_back(line);
    } else if (line[0] == 'a') {
      if (answers.size() < kMaxAnswers) answers[line.substr(2, tab - 2)] = line.substr(tab + 1);
    } else {
      return;
    }
  }
  s.basis = std::move(basis);
  s.answers = std::move(answers);
}

// Each fontconfig setting has its own file (a test's configuration in a
// temporary folder makes one per run): past this many, the least recently
// written go.
constexpr std::size_t kMaxFiles = 32;

void drop_old_files(const std::string& dir) {
  std::vector<std::pair<std::int64_t, std::string>> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("font-answers-", 0) != 0) continue;
      struct stat st {};
      const std::string path = dir + "/" + name;
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.emplace_back(st.st_mtim.tv_sec, path);
    }
    ::closedir(d);
  }
  if (files.size() <= kMaxFiles) return;
  std::sort(files.begin(), files.end());
  for (std::size_t i = 0; i + kMaxFiles < files.size(); ++i) ::unlink(files[i].second.c_str());
}

void save(const Store& s) {
  const std::string path = store_path();
  if (path.empty()) return;
  const std::string dir = parent_of(path);
  ::mkdir(parent_of(dir).c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  std::string text = std::string(kHeader) + '\n';
  for (const auto& b : s.basis) text += b + '\n';
  for (const auto& [k, v] : s.answers) text += "a\t" + k + '\t' + v + '\n';
  const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  const bool ok = done == text.size();
  if (::close(fd) != 0 || !ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
  if (s.answers.size() == 1) drop_old_files(dir);
}

}  // namespace

std::optional<std::string> find(const std::string& key) {
  Store& s = store();
  if (!s.loaded) load(s);
  auto it = s.answers.find(key);
  if (it == s.answers.end()) return std::nullopt;
  return it->second;
}

void keep(const std::string& key, const std::string& answer) {
  Store& s = store();
  if (!s.loaded) load(s);
  if (!clean(key) || !clean(answer) || store_path().empty()) return;
  if (s.answers.size() >= kMaxAnswers && !s.answers.count(key)) return;
  if (s.basis.empty()) {
    s.answers.clear();
    s.basis.push_back(variables_line());
    for (const auto& p : watched_paths())
      if (clean(p)) s.basis.push_back("p\t" + p + '\t' + identity(p));
  }
  s.answers[key] = answer;
  save(s);
}

void reset() { store() = Store{}; }

}  // namespace tessara::gdi::font_answers

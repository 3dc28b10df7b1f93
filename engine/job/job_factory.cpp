#include "engine/job/job_factory.h"

#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <mutex>
#include <string>

#include "engine/job/zt_job.h"
#include "engine/shell/settings.h"
#include "engine/shell/startup.h"
#include "engine/shell/util.h"

extern char** environ;

namespace tessara::job {

namespace {

struct registry {
  std::mutex lock;
  std::map<std::string, job_maker> makers;  // by upper-case scheme
};

registry& makers() {
  static registry r;
  return r;
}

}  // namespace

void RegisterJobMaker(std::string_view scheme, job_maker maker) {
  auto& r = makers();
  std::lock_guard guard(r.lock);
  r.makers[shell::to_upper(scheme)] = maker;
}

job_maker FindJobMaker(std::string_view scheme) {
  auto& r = makers();
  std::lock_guard guard(r.lock);
  auto it = r.makers.find(shell::to_upper(scheme));
  return it == r.makers.end() ? nullptr : it->second;
}

namespace {
markup_maker registered_markup = nullptr;
}

output_options SplitOutputOptions(const std::string& text) {
  constexpr std::size_t limit = 255;
  auto cut = [](std::string s) {
    if (s.size() > limit) s.resize(limit);
    return s;
  };
  output_options out;
  const int fields = shell::CountFields(text, '?');
  out.file_name = shell::ExtractField(text, 1, '?');
  for (int i = 2; i <= fields; ++i) {
    std::string item = shell::ExtractField(text, i, '?');
    // Values keep their case: passwords, titles and names are used as typed.
    out.items.emplace_back(shell::to_lower(cut(shell::ExtractField(item, 1, '='))),
                           cut(shell::ExtractField(item, 2, '=')));
    if (shell::CountFields(item, '=') > 2) out.cut_at_equals.push_back(out.items.back().first);
  }
  return out;
}

bool OutputOptionOn(std::string_view value) { return !shell::iequals(value, "off") && !shell::iequals(value, "false"); }

void OpenInViewer(const zt_job& job, const std::string& file, std::string_view kind) {
  if (shell::ProgramDefaults.general.quiet) return;
  // Opened in the program registered for the file's type; the outcome is
  // not waited for.  Without a display there is nothing to open it on.
  if (!shell::have_display()) {
    JobDebugLog(job, std::string(kind) + " viewer skipped: no display");
    return;
  }
  std::string name = file;
  char arg0[] = "xdg-open";
  std::vector<char*> argv = {arg0, name.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) {
    JobDebugLog(job, std::string(kind) + " viewer could not be started");
    return;
  }
  // Reaped at once when it is already done; otherwise left to finish.
  int status = 0;
  ::waitpid(pid, &status, WNOHANG);
}

void RegisterMarkupMaker(markup_maker maker) { registered_markup = maker; }
markup_maker FindMarkupMaker() { return registered_markup; }

namespace {
page_language_maker registered_page_language = nullptr;
}  // namespace
void RegisterPageLanguageMaker(page_language_maker maker) { registered_page_language = maker; }
page_language_maker FindPageLanguageMaker() { return registered_page_language; }

}  // namespace tessara::job

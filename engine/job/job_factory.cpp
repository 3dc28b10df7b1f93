#include "engine/job/job_factory.h"

#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "engine/job/zt_job.h"
#include "engine/shell/settings.h"
#include "engine/shell/display.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"

extern char** environ;

namespace tessara::job {

job_maker translators::find_output(std::string_view scheme) const {
  for (const output_scheme& o : outputs)
    if (shell::iequals(o.scheme, scheme)) return o.make;
  return nullptr;
}

std::unique_ptr<page_language_reader> translators::read_page_language(zt_job& job, std::string_view head) const {
  for (const page_language& l : languages)
    if (l.sniff(job.InputName, head)) return l.make(job);
  return nullptr;
}

const translators& no_translators() {
  static const translators none;
  return none;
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

void OpenInViewer(const std::string& file, std::string_view kind) {
  const std::string viewer = std::string(kind) + " viewer";
  // A viewer is a program started with the service's rights on its owner's
  // display: a received job's is refused (and said) whether or not the run
  // is quiet.
  if (!shell::ReceivedJobMayOrSay(shell::capability::start_program, viewer)) return;
  if (shell::ProgramDefaults.general.quiet) return;
  // Opened in the program registered for the file's type; the outcome is
  // not waited for.  Without a display there is nothing to open it on.
  if (!shell::have_display()) {
    shell::WriteLog("Debug: " + viewer + " skipped: no display");
    return;
  }
  std::string name = file;
  char arg0[] = "xdg-open";
  std::vector<char*> argv = {arg0, name.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) {
    shell::WriteLog("Debug: " + viewer + " could not be started for " + file);
    return;
  }
  shell::WriteLog("Debug: " + viewer + " started for " + file);
  // Reaped at once when it is already done; otherwise left to finish.
  int status = 0;
  ::waitpid(pid, &status, WNOHANG);
}

}  // namespace tessara::job

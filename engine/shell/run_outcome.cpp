#include "engine/shell/run_outcome.h"

#include <map>
#include <mutex>

#include "engine/shell/exit_codes.h"
#include "engine/shell/received_jobs.h"
#include "engine/shell/variables.h"

namespace tessara::shell {

namespace {

std::mutex& outcome_mutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}

run_outcome& process_outcome() {
  static run_outcome& o = *new run_outcome;
  return o;
}

run_outcome* g_current = nullptr;
std::multimap<std::string, run_failure>* g_noted = nullptr;

}  // namespace

void run_outcome::add_failure(int exit_code, std::string_view step) {
  std::lock_guard lock(outcome_mutex());
  // A service's own outcome lives as long as the process: only its latest
  // failures are kept.
  constexpr size_t kKept = 64;
  if (failures_.size() >= kKept) failures_.erase(failures_.begin());
  failures_.push_back({exit_code != 0 ? exit_code : static_cast<int>(exit_print_failed), std::string(step)});
}

run_outcome& CurrentOutcome() {
  std::lock_guard lock(outcome_mutex());
  return g_current ? *g_current : process_outcome();
}

bool OutcomeScoped() {
  std::lock_guard lock(outcome_mutex());
  return g_current != nullptr;
}

outcome_scope::outcome_scope() {
  std::lock_guard lock(outcome_mutex());
  outer_ = g_current;
  g_current = &own_;
}

outcome_scope::~outcome_scope() {
  std::lock_guard lock(outcome_mutex());
  g_current = outer_;
}

void NoteFailureForInput(const std::string& input, int exit_code, std::string_view step) {
  std::lock_guard lock(outcome_mutex());
  if (!g_noted) g_noted = new std::multimap<std::string, run_failure>;
  const int code = exit_code != 0 ? exit_code : static_cast<int>(exit_print_failed);
  g_noted->emplace(input, run_failure{code, std::string(step)});
  // Whichever way the input goes on, the run ends with the failure's code.
  set_process_exit_code(code);
}

void AdoptNotedFailures(const std::string& input) {
  std::vector<run_failure> found;
  {
    std::lock_guard lock(outcome_mutex());
    if (!g_noted) return;
    auto [from, to] = g_noted->equal_range(input);
    for (auto it = from; it != to; ++it) found.push_back(it->second);
    g_noted->erase(from, to);
  }
  run_outcome& outcome = CurrentOutcome();
  for (const run_failure& f : found) outcome.add_failure(f.exit_code, f.step);
}

void ForgetNotedFailures() {
  std::lock_guard lock(outcome_mutex());
  if (g_noted) g_noted->clear();
}

namespace {
struct made_of {
  std::map<std::string, std::string> input_of;  // made file -> input
  struct left {
    int files = 0;
    bool failed = false;
  };
  std::map<std::string, left> inputs;
};
made_of& made() {
  static made_of& m = *new made_of;
  return m;
}
}  // namespace

void NoteMadeOfInput(const std::string& input, const std::vector<std::string>& files) {
  std::lock_guard lock(outcome_mutex());
  for (const std::string& f : files) {
    if (f == input || !made().input_of.emplace(f, input).second) continue;
    made().inputs[input].files += 1;
  }
}

std::string InputDoneWith(const std::string& file, const outcome_verdict& verdict) {
  std::lock_guard lock(outcome_mutex());
  const auto it = made().input_of.find(file);
  if (it == made().input_of.end()) return {};
  const std::string input = it->second;
  made().input_of.erase(it);
  auto& left = made().inputs[input];
  left.files -= 1;
  left.failed |= !verdict.succeeded;
  if (left.files > 0) return {};
  const bool all_done = !left.failed && verdict.delete_input;
  made().inputs.erase(input);
  return all_done ? input : std::string();
}

namespace {
bool g_run_mail_follows = false;
}  // namespace

run_mail_follows::run_mail_follows(bool on) : outer_(g_run_mail_follows) { g_run_mail_follows = on; }
run_mail_follows::~run_mail_follows() { g_run_mail_follows = outer_; }
bool RunMailFollows() { return g_run_mail_follows; }

namespace {
std::vector<std::string>& deferred() {
  static std::vector<std::string>& d = *new std::vector<std::string>;
  return d;
}
}  // namespace

void DeferInputDelete(const std::string& input) {
  std::lock_guard lock(outcome_mutex());
  deferred().push_back(input);
}

bool InputDeleteDeferred(const std::string& input) {
  std::lock_guard lock(outcome_mutex());
  for (const std::string& d : deferred())
    if (d == input) return true;
  return false;
}

std::vector<std::string> TakeDeferredDeletes(const outcome_verdict& verdict) {
  std::lock_guard lock(outcome_mutex());
  std::vector<std::string> taken = std::move(deferred());
  deferred().clear();
  if (!verdict.delete_input) taken.clear();
  return taken;
}

outcome_verdict DecideOutcome(const run_outcome& outcome, bool delete_asked) {
  outcome_verdict v;
  v.succeeded = !outcome.failed();
  // The latest failure's code, as the process has always ended with the
  // code of the step that failed last.
  v.exit_code = v.succeeded ? 0 : outcome.last_code();
  // A received job that ran past its memory fails, whatever a step that
  // caught the failed allocation and carried on made of it: none of its
  // outputs takes its name.
  if (FailJobPastMemoryBound(FileName.empty() ? std::string("The job") : FileName)) {
    if (v.succeeded) v.exit_code = exit_print_failed;
    v.succeeded = false;
  }
  // An input goes only when every delivery it asked for was made.
  v.delete_input = delete_asked && v.succeeded;
  return v;
}

}  // namespace tessara::shell

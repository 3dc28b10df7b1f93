#include "engine/shell/prepared_outputs.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "engine/shell/run_outcome.h"
#include "platform/files/output_file.h"

namespace tessara::shell {

namespace {

namespace fs = std::filesystem;

std::vector<files::output_file*>& waiting() {
  static std::vector<files::output_file*>& w = *new std::vector<files::output_file*>;
  return w;
}

bool (*g_deferred)() = nullptr;

std::string full_name(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

int NamePreparedOutputs(const std::vector<files::output_file*>& list, const run_outcome& outcome,
                        std::string* failed_name, std::vector<std::string>* named) {
  // Once the names are being given the set is given whole: a signal that
  // would end the run waits until the last has its name.
  files::block_ending_signals whole;
  int rc = outcome.failed() ? ECANCELED : 0;
  for (files::output_file* file : list) {
    if (!file) continue;
    ForgetPreparedOutput(file);
    if (rc != 0) {
      file->abandon();
      continue;
    }
    const std::string name = file->name();
    rc = file->commit();
    if (rc != 0) {
      if (failed_name) *failed_name = name;
      continue;
    }
    if (named) named->push_back(file->name());
  }
  return rc;
}

const run_outcome& InputOutcome() {
  static const run_outcome& none = *new run_outcome;
  return OutcomeScoped() ? CurrentOutcome() : none;
}

void NotePreparedOutput(files::output_file* file) {
  if (file && std::find(waiting().begin(), waiting().end(), file) == waiting().end()) waiting().push_back(file);
}

void ForgetPreparedOutput(files::output_file* file) { std::erase(waiting(), file); }

std::string PreparedFileOf(const std::string& path) {
  const std::string wanted = full_name(path);
  for (files::output_file* file : waiting())
    if (file->is_set_aside() && full_name(file->name()) == wanted) return file->temporary_path();
  return {};
}

void SetOutputNamingDeferral(bool (*deferred)()) { g_deferred = deferred; }
bool OutputNamingDeferred() { return g_deferred && g_deferred(); }

int NameWaitingOutputs(const run_outcome& outcome) {
  const std::vector<files::output_file*> list = waiting();
  return list.empty() ? 0 : NamePreparedOutputs(list, outcome);
}

int SettlePreparedOutput(files::output_file& file) {
  if (OutputNamingDeferred()) {
    NotePreparedOutput(&file);
    return 0;
  }
  return NamePreparedOutputs({&file}, InputOutcome());
}

}  // namespace tessara::shell

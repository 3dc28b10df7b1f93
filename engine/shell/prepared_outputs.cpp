#include "engine/shell/prepared_outputs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "engine/shell/run_outcome.h"
#include "engine/shell/shared_log.h"
#include "platform/files/output_file.h"

namespace tessara::shell {

namespace {

namespace fs = std::filesystem;

// Files their jobs still hold.
std::vector<files::output_file*>& noted() {
  static std::vector<files::output_file*>& n = *new std::vector<files::output_file*>;
  return n;
}

// Files handed over to wait past their jobs.
struct waiting_output {
  std::unique_ptr<files::output_file> file;
  naming_wait until = naming_wait::none;
  bool input_ended = false;  // the input that made it has ended and succeeded
  const void* job = nullptr;  // the job whose end it waits for (job_end)
  std::function<void(const std::string&)> named;  // told the name it got
};
std::vector<waiting_output>& waiting() {
  static std::vector<waiting_output>& w = *new std::vector<waiting_output>;
  return w;
}

// A file still waiting when the process ends goes: its step never came.
void drop_waiting_at_exit() {
  for (waiting_output& w : waiting())
    if (w.file) w.file->abandon();
  waiting().clear();
}

bool (*g_deferred[3])() = {nullptr, nullptr, nullptr};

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
  int rc = DecideOutcome(outcome).succeeded ? 0 : ECANCELED;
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
    // A name taken meanwhile (a FIFO, another job's file) gave a free one:
    // the log says which file holds the output.
    if (file->name() != name) WriteLog("Output file name is " + file->name());
    if (named) named->push_back(file->name());
  }
  return rc;
}

const run_outcome& InputOutcome() {
  static const run_outcome& none = *new run_outcome;
  return OutcomeScoped() ? CurrentOutcome() : none;
}

void NotePreparedOutput(files::output_file* file) {
  if (file && std::find(noted().begin(), noted().end(), file) == noted().end()) noted().push_back(file);
}

void ForgetPreparedOutput(files::output_file* file) { std::erase(noted(), file); }

std::string PreparedFileOf(const std::string& path) {
  // The latest made of the name is what the name will hold (an output that
  // replaces takes it after the earlier).
  if (noted().empty() && waiting().empty()) return {};  // asked of every name a run chooses
  const std::string wanted = full_name(path);
  for (auto it = noted().rbegin(); it != noted().rend(); ++it)
    if ((*it)->is_set_aside() && full_name((*it)->name()) == wanted) return (*it)->temporary_path();
  for (auto it = waiting().rbegin(); it != waiting().rend(); ++it)
    if (it->file->is_set_aside() && full_name(it->file->name()) == wanted) return it->file->temporary_path();
  return {};
}

void SetOutputNamingDeferral(naming_wait until, bool (*deferred)()) {
  if (until == naming_wait::subjob_mail || until == naming_wait::run_mail) g_deferred[static_cast<int>(until)] = deferred;
}

naming_wait OutputNamingWait() {
  for (const naming_wait until : {naming_wait::subjob_mail, naming_wait::run_mail})
    if (bool (*deferred)() = g_deferred[static_cast<int>(until)]; deferred && deferred()) return until;
  return naming_wait::none;
}

namespace {

// What the job running now leaves its outputs waiting for.  The run mails
// only what an input that has not failed made: a failed input's outputs are
// judged at once, and go.  Without a mail they wait for the end of the job
// that made them, when it is known.
naming_wait wait_of_this_job(const void* job) {
  naming_wait until = OutputNamingWait();
  if (until == naming_wait::run_mail && !DecideOutcome(InputOutcome()).succeeded) until = naming_wait::none;
  if (until == naming_wait::none && job) until = naming_wait::job_end;
  return until;
}

void hold(std::unique_ptr<files::output_file> file, naming_wait until, const void* job,
          std::function<void(const std::string&)> named = {}) {
  static const bool at_exit = std::atexit(drop_waiting_at_exit) == 0;
  static_cast<void>(at_exit);
  waiting().push_back({std::move(file), until, until != naming_wait::run_mail,
                       until == naming_wait::job_end ? job : nullptr, std::move(named)});
}

}  // namespace

bool HoldPreparedOutputs(std::vector<std::unique_ptr<files::output_file>>& set, const void* job) {
  const naming_wait until = wait_of_this_job(job);
  if (until == naming_wait::none) return false;
  for (auto& file : set) {
    if (!file) continue;
    ForgetPreparedOutput(file.get());
    hold(std::move(file), until, job);
  }
  set.clear();
  return true;
}

int SettlePreparedOutput(files::output_file& file, bool* waits, const void* job,
                         std::function<void(const std::string&)> named) {
  const naming_wait until = wait_of_this_job(job);
  if (waits) *waits = until != naming_wait::none;
  if (until == naming_wait::none) {
    std::vector<std::string> names;
    const int rc = NamePreparedOutputs({&file}, InputOutcome(), nullptr, &names);
    if (rc == 0 && named && !names.empty()) named(names.front());
    return rc;
  }
  ForgetPreparedOutput(&file);
  hold(std::make_unique<files::output_file>(std::move(file)), until, job, std::move(named));
  return 0;
}

void HoldForJobEnd(files::output_file& file, const void* job, std::function<void(const std::string&)> named) {
  ForgetPreparedOutput(&file);
  hold(std::make_unique<files::output_file>(std::move(file)), naming_wait::job_end, job, std::move(named));
}

int EndJobOutputs(const void* job, bool written, std::string* failed_name) {
  if (!job) return 0;
  std::vector<waiting_output> taken;
  std::vector<waiting_output>& list = waiting();
  for (auto it = list.begin(); it != list.end();) {
    if (it->until == naming_wait::job_end && it->job == job) {
      taken.push_back(std::move(*it));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  if (taken.empty()) return 0;
  if (!written) {
    for (waiting_output& w : taken) w.file->abandon();
    return ECANCELED;
  }
  std::vector<files::output_file*> set;
  for (waiting_output& w : taken) set.push_back(w.file.get());
  std::vector<std::string> names;
  const int rc = NamePreparedOutputs(set, InputOutcome(), failed_name, &names);
  // The names are given in order: the first ones named are these.
  for (std::size_t i = 0; i < names.size() && i < taken.size(); ++i)
    if (taken[i].named) taken[i].named(names[i]);
  return rc;
}

void DropJobOutputs(const void* job) {
  if (!job) return;
  std::vector<waiting_output>& list = waiting();
  for (auto it = list.begin(); it != list.end();) {
    if (it->until == naming_wait::job_end && it->job == job) {
      it->file->abandon();
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

void EndOfInputsOutputs(bool succeeded) {
  std::vector<waiting_output>& list = waiting();
  for (auto it = list.begin(); it != list.end();) {
    if (it->until != naming_wait::run_mail || it->input_ended) {
      ++it;
    } else if (succeeded) {
      it->input_ended = true;
      ++it;
    } else {
      it->file->abandon();
      it = list.erase(it);
    }
  }
}

std::vector<std::string> WaitingOutputNames(naming_wait until) {
  std::vector<std::string> names;
  for (const waiting_output& w : waiting())
    if (w.until == until) names.push_back(w.file->name());
  return names;
}

namespace {

// The latest output waiting for the run's mail to take `path`, or none.
files::output_file* run_mail_output_at(const std::string& path) {
  if (waiting().empty()) return nullptr;
  const std::string wanted = full_name(path);
  for (auto it = waiting().rbegin(); it != waiting().rend(); ++it)
    if (it->until == naming_wait::run_mail && it->file->is_set_aside() && full_name(it->file->name()) == wanted)
      return it->file.get();
  return nullptr;
}

}  // namespace

bool RunMailWaitsFor(const std::string& path) { return run_mail_output_at(path) != nullptr; }

bool DropWaitingOutput(const std::string& path) {
  files::output_file* file = run_mail_output_at(path);
  if (!file) return false;
  std::vector<waiting_output>& list = waiting();
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->file.get() == file) {
      it->file->abandon();
      list.erase(it);
      return true;
    }
  return false;
}

bool MoveWaitingOutput(const std::string& from, const std::string& to) {
  files::output_file* file = run_mail_output_at(from);
  return file && file->retarget(to) == 0;
}

int NameWaitingOutputs(const run_outcome& outcome, naming_wait until) {
  std::vector<std::unique_ptr<files::output_file>> taken;
  std::vector<waiting_output>& list = waiting();
  for (auto it = list.begin(); it != list.end();) {
    if (it->until == until && !it->input_ended) {
      // Its input never ended as a success: it goes.
      it->file->abandon();
      it = list.erase(it);
    } else if (it->until == until) {
      taken.push_back(std::move(it->file));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  if (taken.empty()) return 0;
  std::vector<files::output_file*> set;
  for (auto& file : taken) set.push_back(file.get());
  return NamePreparedOutputs(set, outcome);
}

}  // namespace tessara::shell

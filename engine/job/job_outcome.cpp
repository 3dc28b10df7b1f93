#include "engine/job/job_outcome.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "engine/shell/exit_codes.h"
#include "engine/shell/prepared_outputs.h"

namespace tessara::job {

bool PageRangeEnded(const zt_job& job, int detail) {
  // The data went on past the last page asked for: those pages are out and
  // nothing failed.
  // Running past the most pages a job may have is a failure, not a range.
  if (job.PageLimitPassed()) return false;
  return detail == 2 || (detail == 0 && job.PageNumber > job.LastPage && job.LastError == 0);
}

std::string PageRangeReason(int first, int last, int pages) {
  const std::string count = "; job contains " + std::to_string(std::max(0, pages)) + " pages";
  if (first > last)
    return "Can't print pages " + std::to_string(first) + " through " + std::to_string(last) + count;
  return "Can't start on page " + std::to_string(first) + count;
}

std::string PageRangeReason(const zt_job& job) {
  if (job.EmptyRange.first != 0) return PageRangeReason(job.EmptyRange.first, job.EmptyRange.second, job.PageNumber - 1);
  return PageRangeReason(job.FirstPage, job.FirstPage, job.PageNumber - 1);
}

page_range GivenPageRange(const shell::parameter_type& p) {
  return {p.first_page > 0 ? p.first_page : 1, p.last_page > 0 ? p.last_page : p.page_limit};
}

namespace {

job_end end_of(zt_job& job, bool release, int* detail_out) {
  int detail = 0;
  const bool closed = job.EndJob(release, &detail) != 0;
  if (detail_out) *detail_out = detail;
  if (!closed && !PageRangeEnded(job, detail)) return detail == 1 ? job_end::cancelled : job_end::failed;
  if (job.CommittedAtClose() > 0) return job_end::written;
  // Nothing reached a file or a printer: the range held no page, or the
  // input none.
  const std::string reason = job.EmptyRange.first != 0 || (job.FirstPage > 1 && job.FirstPage >= job.PageNumber)
                                 ? PageRangeReason(job)
                                 : "Nothing was printed or written: the job has no pages";
  JobLog(reason);
  // A quiet run's one line is this reason, not a received job's first
  // progress line.
  shell::set_failure_reason(reason);
  return job_end::nothing;
}

}  // namespace

namespace {

// The files the job made waited for its end: they take their names only
// when it wrote what it was asked to, and its input (and the step after
// it, `kept` false when that failed) has not failed; else every file of
// their names stays as it was.
job_end name_outputs(zt_job& job, job_end end, bool kept) {
  std::string failed_name;
  const int rc = shell::EndJobOutputs(&job, end == job_end::written && kept, &failed_name);
  if (rc == ECANCELED && end == job_end::written) {
    // The job did its part; the step that failed is the outcome's already.
    JobLog("Output not named: the job failed, the files of its names stay as they were");
  } else if (rc != 0 && rc != ECANCELED) {
    const std::string why = failed_name + ": " + std::strerror(rc);
    JobLog("Output file could not be written: " + why);
    job.LastError = kErrorPortOpen;
    NotePrinterError(job.LastError, why);
    return job_end::failed;
  }
  return end;
}

}  // namespace

job_end EndJobOutcome(zt_job& job, bool release, int* detail) {
  return name_outputs(job, end_of(job, release, detail), true);
}

job_end EndJobOutcome(zt_job& job, const std::function<bool()>& next, bool& next_done, bool release, int* detail) {
  const job_end end = end_of(job, release, detail);
  next_done = (end == job_end::written || end == job_end::nothing) && next();
  return name_outputs(job, end, next_done);
}

}  // namespace tessara::job

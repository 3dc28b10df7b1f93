// How the end of a job turns out for the run.  Every output road notes on
// its job the pages of the job's range it committed (zt_job::NoteCommitted);
// this is the one place that ends a job and decides from that whether it
// wrote or printed anything: a file of no page of the range is no output.
// Exit codes, "-d" and the library's answers follow from it.
#pragma once

#include <functional>

#include "engine/job/zt_job.h"

namespace tessara::job {

enum class job_end {
  written,    // an output was committed
  nothing,    // the job ended without a fault, but committed no output
  cancelled,  // the user cancelled (the preview)
  failed,     // the output could not be completed
};

// True when a job that did not end cleanly only stopped at the end of its
// page range (EndJob's detail, or the job's page counter past its last page
// with no error).
bool PageRangeEnded(const zt_job& job, int detail);

// Ends the job (EndJob, releasing its printer set-up when asked) and says
// how it turned out; `detail` gets EndJob's.  A job that committed nothing
// has failed as surely as one whose output broke: the reason is logged here.
// Why a job printed nothing of its page range: the range held no page
// ("Can't print pages a through b") or began past the last page ("Can't
// start on page n"), with the job's own page count.
std::string PageRangeReason(const zt_job& job);
// The same for a range of `first` to `last` over `pages` pages.
std::string PageRangeReason(int first, int last, int pages);

// The page range the parameters give, as every road (the switches, a "!"
// line, the library's calls) reads it: a bound of 0 or less is none, from
// the first page or to the last one a job may have.
struct page_range {
  std::int32_t first = 1, last = 0;
};
page_range GivenPageRange(const shell::parameter_type& p);


job_end EndJobOutcome(zt_job& job, bool release = false, int* detail = nullptr);
// EndJobOutcome with one step more before the job's files take their
// names: `next` runs once the job ended without a fault, while those files
// wait set aside (a name chosen meanwhile takes theirs as taken), and they
// take their names only when it succeeded too; otherwise every file of
// their names stays as it was.  `next_done` says whether it ran and
// succeeded.
job_end EndJobOutcome(zt_job& job, const std::function<bool()>& next, bool& next_done, bool release = false,
                      int* detail = nullptr);

}  // namespace tessara::job

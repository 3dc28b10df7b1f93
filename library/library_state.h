// The process-wide state of libztdll behind its zt_ exports: the job the
// exports act on, the collected debug text, the e-mail settings, and the
// library's start and end.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/output/mail/email_send.h"

namespace tessara::job {
class zt_job;
}

namespace tessara::library {

// The library starts on the first call of any export (the static units'
// own initialisers must have run first) and ends when it is unloaded or
// the process exits.
void InitializeLibrary();
void FinalizeLibrary();
// Run after each export: where the host loaded the library from a thread
// other than its main one, the exit handler that ends the open job is set
// again when statics were made since, so that it runs before they go.
void KeepExitHandlerNewest();

// One caller at a time in the library: every export holds this lock for
// its whole run.  Recursive, because a dialog or a callback may call back in.
std::recursive_mutex& ApiMutex();

// Whether the job holds anything to write: a page started or ended, data
// received, a translator or page language at work.  A job that only was
// opened (by a query) or started with an empty write holds nothing.
bool JobHoldsWork(const job::zt_job& job);
// Drops whatever the job has open or held back, writing nothing: an output
// file finished earlier stays as it is.
void DiscardJob(job::zt_job& job);
// Ends the job when it holds work (the result of EndJob); otherwise drops
// it and answers -1, so that no blank page ever replaces a finished file.
int EndLibraryJob(job::zt_job& job, bool release, int* detail = nullptr);

struct library_state {
  job::zt_job* current_job = nullptr;  // LibraryCurrentJob
  std::string overlay;                 // remembered overlay file name
  std::string output;                  // remembered output target
  output::EmailRecord email_defaults;  // LibraryEmailDefaults
  bool email_html = false, email_confirm = false;
  // Results of the image printer: the separated job counted from 0 and the
  // page count of each separated job.
  int32_t separated_job = 0;
  std::vector<int32_t> page_counts;
  std::string html_base;
};
library_state& state();

// LibraryDebugText: the lines the log writer wrote, each ending CR LF.  Only
// the newest kLibraryDebugTextLimit bytes are kept, cut at a line start.
constexpr std::size_t kLibraryDebugTextLimit = 1 << 20;
const std::string& LibraryDebugText();
void CollectDebugText(std::string_view text);

// (buffer, size) protocol of the text-returning exports.
int32_t CopyOut(const std::string& text, char* buffer, int32_t size);

// The profile and settings applied to the job parameters; always 1.
int ApplyLibrarySettings();

// The installed printer names, sorted without regard to case.
std::vector<std::string> ListPrinterNames();
// "," or "WINSPOOL," removed; an installed name (any case) is that name;
// "Off*" the first installed name beginning "Off"; else the name unchanged.
std::string MatchPrinterName(std::string_view name);

// Cuts a text at "?" into key/value items (keys in lower case, both cut to
// 255 characters), skipping the first item.
std::vector<std::pair<std::string, std::string>> SplitItems(std::string_view text);
// "ON"/"TRUE" set, "OFF"/"FALSE" clear, any other value sets.
bool ItemFlag(std::string_view value);

// Text of an encoding kind as the job's input takes it: once the job's
// input has started in another encoding, the text is converted to that.
std::string InJobEncoding(const job::zt_job& job, std::string_view text, int encoding);
// Where a piece of at most `limit` bytes may end without cutting a UTF-8
// character.
size_t Utf8PieceEnd(std::string_view text, size_t limit);

// The library's own reports: to the log (and thereby the debug text);
// the library never shows a message box.
void LibraryLog(const std::string& text);

}  // namespace tessara::library

// The process-wide state of libztdll behind its zt_ exports: the job the
// exports act on, the collected debug text, the e-mail settings, and the
// library's start and end.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/output/mail/email_send.h"
#include "engine/shell/confine.h"

namespace tessara::job {
class zt_job;
}

namespace tessara::library {

// The library starts on the first call of any export (the static units'
// own initialisers must have run first).
void InitializeLibrary();

// The library's one end, at process exit and at unload: whichever thread
// ends the process, whichever order the statics of other libraries go in.
// The first end closes the library for good: a call still running in
// another thread is waited for (a bounded time), the open job is ended
// once, and only then do the library's own statics go (the shared library
// holds their ends back until here).  Every call after it fails without
// touching anything.
void EndLibrary();
bool LibraryEnded();
// The exit handler: it ends the library from a thread of its own, because
// exit() has already ended the calling thread's thread-local objects (and
// the engine's), which the end of a job uses.
extern "C" void EndLibraryAtExit(void*);
// The shared library sets what runs the ends of its statics it held back.
void SetStaticEndsRunner(void (*run)());

// One caller at a time in the library: every export holds an api_call for
// its whole run.  The lock is recursive, because a dialog or a callback may
// call back in, and it is never destroyed.
std::recursive_timed_mutex& ApiMutex();
class api_call {
 public:
  api_call();
  // Where a library the engine loaded during the call may have set exit
  // handlers of its own, the library's is set again, newest, so that it
  // still runs first.
  ~api_call();
  api_call(const api_call&) = delete;
  api_call& operator=(const api_call&) = delete;
};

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
// A printing call's answer: the call runs with an outcome of its own (every
// step on its way, a fax that could not be sent included, adds to it), a
// call that says it failed adds its failure too, and the answer is that
// outcome's verdict, as the program's exit code and "-d" are.
bool AnswerFromOutcome(const std::function<bool()>& call);
// Every job gets the remembered overlay once, before its first data.
void ApplyOverlayOnce(job::zt_job& job);

// Whether a call works for a received job, as the command line judges an
// input (shell::ReceivedJobMarkOf): the mark of the environment, or the
// mark on any file the call is given (the remembered overlay among them,
// for a call that applies it).  A job a received call started
// stays the received one's until it ends, whatever later calls add to it,
// and its end (zt_flush, a new output, unload) is judged as its calls
// were.  While the call runs, the engine's table and its output gate hold;
// afterwards the process is the owner's again.
class received_call {
 public:
  received_call(const std::vector<std::string>& files, bool applies_overlay);
  ~received_call();
  received_call(const received_call&) = delete;
  received_call& operator=(const received_call&) = delete;

 private:
  std::optional<shell::received_job_marker> mark_;
  shell::ReceivedJobScope scope_;
};

// The input a received call is given, judged as the command line judges a
// received run's inputs: never a URL or a scan (nothing is fetched for
// it), never one of the engine's own files.  Empty when it may be read,
// else the refusal, logged ("Input refused for a job from outside the
// machine: <name>: <why>").  Anything for the owner's own calls.
std::string RefusedInputOfReceivedCall(const std::string& name);
// While it lives, a received call's job reads the names in its markup from
// the folder of its input `file`, as the engine's run of that file does,
// and from no folder at all when `file` is empty (the call's own text,
// standard input) or a URL; afterwards the folder is as it was.  Nothing
// for the owner's own calls.
class input_folder {
 public:
  explicit input_folder(const std::string& file);
  ~input_folder();
  input_folder(const input_folder&) = delete;
  input_folder& operator=(const input_folder&) = delete;

 private:
  bool set_ = false;
  std::string saved_;
};

// The files and URLs a zt_print_document text names (mainurl, initfile,
// overlay) and the attachments of a zt_send_email text.
std::vector<std::string> DocumentFiles(std::string_view text);
std::vector<std::string> EmailAttachments(std::string_view text);

// A URL a received call names for its job to read (an overlay, a base):
// refused and logged as the table's row of URLs, "<what> refused ...".
bool ReceivedCallMayFetch(const std::string& name, std::string_view what);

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
  // The mark of the received call that started the open job.
  std::optional<shell::received_job_marker> job_mark;
  // The job whose input a text call failed in: the rest of that input is
  // no new job, and the job's end answers failure (EndLibraryJob).
  const job::zt_job* failed_input_job = nullptr;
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

// The one way the library hands a job its input: zt_print_text's pieces,
// zt_print_text_w's text, the blocks of the files zt_print_file and
// zt_print_document read.  As the engine's job loop does, the printer is
// opened before the job's first data, so that markup is read as `tessara`
// reads it however the input is cut into calls and blocks.  The text is
// taken in the job's encoding (InJobEncoding).  False when the job failed.
bool WriteJobInput(job::zt_job& job, std::string_view data, int encoding);
// Whether text the job was given has not reached a page yet: held while
// its start is judged, or read ahead by the analysis of its first lines.
bool TextStillAhead(const job::zt_job& job);

// Text of an encoding kind as the job's input takes it: once the job's
// input has started in another encoding, the text is converted to that.
std::string InJobEncoding(const job::zt_job& job, std::string_view text, int encoding);
// The encoding kind InJobEncoding's text is in.
int EncodingInJob(const job::zt_job& job, int encoding);
// Where a piece of at most `limit` bytes may end without cutting a UTF-8
// character.
size_t Utf8PieceEnd(std::string_view text, size_t limit);

// The library's own reports: to the log (and thereby the debug text);
// the library never shows a message box.
void LibraryLog(const std::string& text);

}  // namespace tessara::library

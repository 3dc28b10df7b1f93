// "!" command lines inside a job input: they split one input into subjobs
// for other outputs (files, PDF, printers, programs) or change the settings
// for the rest of the input.  The job loop finds them; this unit parses a
// command line and carries out what it asks.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shell/spawn.h"

namespace tessara::job {

// The running subjob (0 none).
enum BangKindCode : int {
  bang_none = 0,
  bang_acrobat = 1,
  bang_email = 3,
  bang_fax = 4,
  bang_fax32 = 5,
  bang_file = 6,
  bang_courlane = 8,
  bang_pdf = 10,
  bang_preview = 11,
  bang_print = 12,
  bang_run = 13,
  bang_runwait = 14,
  bang_winfax = 16,
};

// The input as a "!" command sees it: the bytes read so far and a way to
// read more.  read(data, size) reads onto data until it holds size bytes:
// 0 more may follow, 1 end of input, 2 read error.
struct BangInput {
  std::string data;
  bool ended = false;
  bool read_error = false;
  std::function<int(std::string&, size_t)> read;
  // Reads up to `more` bytes onto data; false at the end or on an error.
  bool read_more(size_t more);
};

// What the job loop does after a command line.
enum class BangStep {
  none,      // no command at the start of the data: a plain job
  next,      // the remainder (in.data) is the next data for the loop
  end,       // nothing is left: the pass ends
  print,     // a printing subjob runs through CurrentJob with in.data
  failed,    // read error or a subjob that could not start
};

// Subjob state that outlives one command line.
struct bang_state {
  int kind = bang_none;
  std::string keyword;          // "!FILE", ... of the running command
  std::string arguments;        // comma list of the tokens, or the raw text after the blank
  std::string subjob_file;      // the file the subjob wrote or printed to
  std::string attachments;      // subjob attachments, one per line
  std::string last_output_name;
  std::string program;          // !RUN / !RUNWAIT program
  bool pdf_subjob = false;
  bool own_range = false;  // the line gave the subjob a page range
  bool own_mail = false;   // the line named a recipient of its own
  std::string named_attachments;  // the "/A" names as given, before they are looked up
};
extern bang_state Bang;

// Whether a line is a "!" command line: the one rule of every place that
// looks for them (an input's start, the end of a subjob's body, the end of a
// "!SET" value, the text a PCL page prints), so that what one run took as a
// subjob's text (and wrote to a file) is text to every later run too.
// `line` is the text from where a line starts.  Before its "!" a line may
// hold a UTF-8 byte-order mark and then the blanks 0, 8, 9, 12, 13 and 32
// (files from host systems start with a form feed or a byte-order mark), at
// most kBangLeadMax bytes of them; the keyword is compared without regard to
// case, as a prefix ("!PRINTER" is "!PRINT", "!!!" and "!important" are no
// command).  `cut`: the text ends before it is decided.  `lead` gets the
// offset of the "!" (or of the first byte after the blanks when there is
// none).
enum class bang_line { no, cut, yes };
inline constexpr size_t kBangLeadMax = 65536;
bang_line JudgeBangLine(std::string_view line, size_t* lead = nullptr);
// A whole command line as a PCL page prints it: judged by the same rule, with
// its keyword whole and followed by a blank.
bool IsBangLine(std::string_view text);
// How many subjobs "!" lines have started (settings lines start none).
int BangSubjobsStarted();
// Index of the first byte after a UTF-8 byte-order mark and the blanks
// 0, 8, 9, 10, 12, 13, 32.
size_t SkipLeadingBlanks(std::string_view text);
// The text from `from` to the first line feed, carriage return or form feed.
std::string CopyBangArguments(std::string_view text, size_t from);
// Keys that "!SET" and "!PARAMS" may change: none of them can start a
// program, name one, or widen what a job source may do.
bool IsBangSettableKey(std::string_view key);
using shell::SplitBangTokens;
// Every key "!SET" may change.
std::span<const std::string_view> BangSettableKeys();

// Parses the command line at the start of in.data; in.data becomes the
// remainder after it.  False on a read error.
bool ParseBangLine(BangInput& in);
// Writes the subjob's data (up to the next keyword line) into its file:
// 0 written, 1 no data, 3 bad or unusable file name, 4 write or read error.
// in.data becomes the remainder from the next keyword on.
int WriteBangSubjob(BangInput& in, std::string& file);
// Passes over the subjob's data as WriteBangSubjob would take it (a refused
// line's subjob is dropped): false on a read error.
bool DropBangSubjob(BangInput& in);

// Runs a command at the start of in.data when one is there and allowed.
BangStep RunBangCommand(BangInput& in);
// The end of a printing subjob after its job was closed (ok: it printed):
// result lines, the steps after it (a fax line's pages sent, the file
// mailed), the saved settings back, the subjob's own job freed.  At the end
// of the pass (pass_end) also the line for the whole input, when nothing of
// the input's run failed (its outcome, run_outcome.h).
void FinishBangSubjob(bool ok, const std::string& device_name, bool pass_end);

// Sets a running subjob aside while a file is rendered as a job of its own
// inside it (a fax line's attachment made into fax pages): that job's end is
// not the subjob's end.  The subjob comes back as it was.
class BangSubjobAside {
 public:
  BangSubjobAside();
  ~BangSubjobAside();
  BangSubjobAside(const BangSubjobAside&) = delete;
  BangSubjobAside& operator=(const BangSubjobAside&) = delete;

 private:
  struct saved;
  std::unique_ptr<saved> saved_;
};

// The settings an input's "!SET" and "!PARAMS" lines change stay for the
// rest of the run; a stranger's input gets them back when it ends, so that
// nothing it set (delete=, a printer, an overlay) reaches the owner's inputs
// after it.
class InputSettingsKept {
 public:
  InputSettingsKept();
  ~InputSettingsKept();
  InputSettingsKept(const InputSettingsKept&) = delete;
  InputSettingsKept& operator=(const InputSettingsKept&) = delete;

 private:
  struct saved;
  std::unique_ptr<saved> saved_;
};

// PostScript to PDF through Ghostscript; true only when it produced the PDF.
bool DistillPostScriptToPdf(const std::string& name);

}  // namespace tessara::job

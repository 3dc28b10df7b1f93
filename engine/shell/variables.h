// Job variables (%printer, %filename, ...) and expansion variables
// (${ZT_DATE}, ${ZT_UNIQ_9999}, ${65}, ...), and the job lists they read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::shell {

// Job lists: one entry per line.
extern std::string FileName;        // the input being processed
extern std::string FileNames;       // input names from the command line
extern std::string FileNamesEx;     // the expanded input list
extern std::string Attachments;     // attachment names from the command line
extern std::string AttachmentNames; // the attachment names as given, before they are looked up
extern std::string AttachmentsEx;   // the attachments after expansion
extern std::string PrintToName;     // the current print-to name
extern std::string PrintToNames;    // print-to names from the command line
extern std::string PrintToNamesEx;  // output names collected over one run call

// The job variables in the order they are replaced, with their values and
// whether a command text gets the value in double quotes.
struct JobVariable {
  std::string_view name;
  std::string value;
  bool quoted;
};
std::vector<JobVariable> JobVariables();

// Replaces %1, %profile, %svcname, %printer, %filenamesex, %filenames,
// %filename, %printtonamesex, %printtonames, %printtoname, %attachmentsex,
// %attachments, %faxnumber, %docname and %email, in that order.
std::string SubstituteJobVariables(std::string_view text);
// The same, each value put in quoted (`quote_values`, where the marker's
// value is quoted) or as it is; in one pass, so that a "%" in a value put
// in is text.
std::string ReplaceJobVariables(std::string_view text, bool quote_values);

// Replaces the ${...} variables.  names/values are parallel lists given by
// the caller (such as ZT_PAGENUMBER); with a list, unknown names come from the
// environment.  A "${" that a value makes is written "_{": no value is read
// as a variable by a later expansion.
std::string ExpandVariables(std::string_view text, const std::vector<std::string>& names = {},
                            const std::vector<std::string>& values = {});

// Text that no expansion reads as variables: the "$" of each "${...}" is
// written "_" (a "${" with no "}" after it reads as none already).
void KeepAsText(std::string& text);

// A file name a received job gives or its client gave never begins with
// "-", which the owner's later "tessara ... *" in that folder would take
// for a switch: a leading "-" is written "_".
void KeepFromSwitches(std::string& name);
// A list's or settings' name ("@l", "x.manifest", "x.manilink",
// "x.profile", "x.ini") kept as "_name_", which a later run reads as that
// file only; a long one is cut first, to leave room for a number.
void KeepWithoutMeaning(std::string& name);
// A name a client gave a file, as a received job's file is kept under it:
// a name the engine reads as that file and nothing more
// (files::refused_name_part): text (KeepAsText), no wildcard ("*", "?"
// written "_"), no switch (KeepFromSwitches), and a list's or settings'
// name kept as "_name_" (KeepWithoutMeaning).
void KeepAsReceivedName(std::string& name);

// Lines joined by ","; a line holding a blank is put in double quotes.
std::string LinesToCommaList(std::string_view lines);
// Split at every comma outside double quotes; double quotes removed.
std::string CommaListToLines(std::string_view list);
// Input names (lines) to existing files (lines): folders and wildcards
// expanded; URLs, "@" lists and "-" pass unchanged.  The names it gives are
// final: a wildcard's match is taken as it is on disk, never read for
// variables or wildcards again (a name that exists as it stands is that
// file too).
std::string ExpandFileList(std::string_view names);

// Whether the run takes its input names as they stand.  A received job's
// input is the file its feeder received, named after its client's name
// (an LPD N line, an FTP upload, a dropped file): that file, never
// variables, a wildcard, an "@" list or a list file for the engine to read.
// Every entry that hands the engine a received job (the LPD server and the
// FTP despooler with -outside, the listener, the despooler, the socket
// hand-over, and the feeder and the service host that run them) marks the
// run as one from outside the machine; this rule reads that mark.
bool InputNamesLiteral();
// The run's input names (lines) to the files it prints: ExpandFileList,
// or for a run that takes its names literally each name that is a file,
// as it stands.
std::string ExpandInputList(std::string_view names);
// The file an input name of the run is read from: the name as it stands
// when the run takes its names literally or a file of exactly that name
// exists (a name an expansion gave is never expanded again); else where
// LocateDataFile finds it.
std::string InputFilePath(const std::string& name);
// Whether an input name is a pattern the job loop goes through match by
// match: a "*" or "?" in a name that is no URL, no file as it stands, and
// not taken literally.
bool InputNameIsPattern(const std::string& name);
// Attachment comma list to existing files, one per line; missing ones logged.
// Names from a command of a job from outside the machine reach only files
// inside the base folder (OutsideJobMayReach); others are logged and left out.
// `missing` (when given) gets the names that found no file.
// Where an attachment's name leads: a received job's relative name lies in
// the folder it may read (its base folder, else its input's), never in the
// engine's data folders or the folder the service runs in; other names as
// the engine locates data files, in the attachment folder first.
std::string LocateAttachment(const std::string& name);

std::string ExpandAttachmentList(std::string_view list, bool fromCommand, std::vector<std::string>* missing = nullptr);
// False when the current job came from outside the machine and `path` lies
// outside what such a job may reach: the profile's markup base folder, or
// without one the folder of the job's input.
bool OutsideJobMayReach(const std::string& path);

// Joins TIFF files into one (the TIFF output code's merger).  Returns true
// when the merged file was written.
using TiffMerger = std::function<bool(const std::vector<std::string>& inputs, const std::string& output)>;
// Whether an input is a TIFF file for a merge: named ".tif" or ".tiff" (in
// any case), or holding a TIFF header whatever its name.
bool IsTiffInput(const std::string& name);
// Two or more TIFF inputs (IsTiffInput) become one file, joined by `merge`, appended
// after the other inputs (lines in, lines out).  When they cannot be
// merged they stay in the list, and `failed` (when given) is set.
std::string MergeTiffInputs(std::string_view names, const TiffMerger& merge, bool* failed = nullptr);
// Turns the print-to names into PDF targets when the profile type is 5.
void MakePdfPrintToNames();

// The stored (scrambled) form of passwords in settings, profile and services
// files, and its inverse.  Empty in, empty out.
std::string ScramblePassword(std::string_view plain);
std::string UnscramblePassword(std::string_view stored);

// Text shown in place of a password anywhere it would be written.
inline constexpr std::string_view kHiddenPassword = "********";

// The text with every password in it replaced by kHiddenPassword: values of
// password options ("?user=", "?owner=", "?cert_password=" and any key
// ending in "pass" or "password") up to the next "?", double quote or line
// end; the value of an "EMAILPASS=" switch up to the next blank; the
// password of a "scheme://user:password@host" name.
std::string HidePasswords(std::string_view text);
// One command-line argument with its passwords hidden (a switch value runs
// to the end of the argument); with keep_length each password becomes as
// many stars, so the text keeps its length.
std::string HideArgumentPasswords(std::string_view argument, bool keep_length = false);

// Splits a text into lines (CR LF, LF or CR); no empty last line.
std::vector<std::string> split_lines(std::string_view text);
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace tessara::shell

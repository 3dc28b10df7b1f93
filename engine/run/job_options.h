// Turning the profile and the command line into the concrete output of one
// job: the job options copied into the job parameters, the job loop's own
// options, and the completion of print-to names.
#pragma once

#include <string>
#include <string_view>

namespace tessara::job {

// Options of the job loop that the job options set.
struct job_loop_options {
  bool rename_input = false;
  bool delete_input = false;
  bool keep_alive = false;
  bool wait_for_spooler = false;
  bool profile_logging = false;
  bool print_interactive = false;
  bool winfax = false;
  bool ibm_fba = false;
  int encoding = 1;  // 0 ANSI, 1 OEM, 3 UTF-8
  std::string init_file;
  std::string overlay;
  std::string preview_overlay;
  std::string docname;
  std::string username;  // the print job's owner (/VUSER=)
  std::string input_filter;
  bool eject_at_end = false;
  bool job_unavailable = false;  // the print-to name's output is not built
};
extern job_loop_options LoopOptions;

// Copies the profile's items into CommandParameters and LoopOptions; may
// make CurrentJob the job of the current print-to name. Always true.
bool ApplyJobOptions();

// Completes a print-to name (scheme, folder, file name, extension, options)
// from the input name, the profile and the settings; when nothing names the
// file and a dialog may be shown, the user names it in a Save dialog.  Empty
// when the user cancelled that dialog outside the listen and despool modes:
// the run then ends with exit code 1 (SaveDialogCancelled is set).
std::string GetPrintToName(std::string_view input, std::string_view print_to);
// The variables of an output's file name expanded, the one time they are:
// ${ZT_DOCNAME}, ${ZT_DOCPATH} and ${ZT_DOCEXT} from `document`, the rest as
// the engine's (UTF-8 character codes for a "pdf://" scheme).  What a value
// holds is never read as a variable again.
void ExpandOutputName(std::string& name, std::string_view scheme, std::string_view document);
// Whether a completed print-to name is one whose variables GetPrintToName
// expanded already (a file of the engine's own kinds), so that its output
// opens it as it stands.
bool PrintToNameExpanded(std::string_view print_to_name);
// "FILE://name" is the file name itself (the job's bytes as a printer would
// get them, as for a name without a scheme): the name without that scheme,
// any other name as it is.
std::string_view WithoutFileScheme(std::string_view print_to);
extern bool SaveDialogCancelled;

// True when the (completed) print-to name would write over the input file
// itself, compared as files (device and inode), not as names.
bool OutputIsInput(std::string_view input, std::string_view print_to_name);

// True when a listen or despool service runs this process.
bool InServiceMode();

}  // namespace tessara::job

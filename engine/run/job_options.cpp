#include "engine/run/job_options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "engine/input/utf8_vars.h"
#include "engine/job/zt_job.h"
#include "engine/shell/config.h"
#include "engine/shell/confine.h"
#include "engine/shell/display.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/files/output_file.h"
#include "platform/gui/dialogs.h"

namespace tessara::job {

job_loop_options LoopOptions;

namespace {

std::string cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return !a.empty() && !b.empty() && ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool is_folder(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string folder_of(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string file_of(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The extension of a path's file name, with its dot ("" when none).
std::string extension_of(std::string_view path) {
  std::string f = file_of(path);
  auto dot = f.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? std::string() : f.substr(dot);
}

std::string with_extension(std::string_view path, std::string_view ext) {
  std::string p(path);
  std::string old = extension_of(p);
  if (!old.empty()) p.resize(p.size() - old.size());
  return p + std::string(ext);
}

struct SplitName {
  std::string scheme;   // lower case, with "://"
  std::string path;
  std::string options;  // from "?" on
};

SplitName split_name(std::string_view name) {
  SplitName s;
  auto q = name.find('?');
  auto sep = name.find("://");
  if (q != std::string_view::npos && (sep == std::string_view::npos || q < sep)) sep = std::string_view::npos;
  if (q != std::string_view::npos) {
    s.options = std::string(name.substr(q));
    name = name.substr(0, q);
  }
  if (sep != std::string_view::npos) {
    s.scheme = shell::to_lower(name.substr(0, sep + 3));
    name = name.substr(sep + 3);
  }
  s.path = std::string(name);
  return s;
}

// The Save dialog of an output without a name: false when the user
// cancelled it.  Without a display the proposed name stands.
bool ask_output_name(std::string_view input, std::string_view print_to, const std::string& ext,
                     const std::string& folder, std::string& path) {
  if (!shell::have_display()) {
    shell::WriteLog("Debug: Save dialog skipped: no display");
    return true;
  }
  if (!shell::dialogs_allowed("Save dialog", true)) return true;
  gui::file_request request;
  request.title = "Save output for " + std::string(input) + "    " + std::string(print_to);
  request.filters = gui::file_filters(ext.empty() ? std::string("All Files|*.*") : "*" + ext + "|*" + ext);
  request.default_suffix = ext.empty() ? std::string() : ext.substr(1);
  request.folder = folder;
  request.name = path;
  request.save = true;
  std::string why;
  switch (gui::file_dialog(request, why)) {
    case gui::shown::unavailable:
      shell::WriteLog("Save dialog skipped: " + why);
      return true;
    case gui::shown::cancelled:
      shell::WriteLog("User cancelled during \"Get Print-to Name\"");
      return false;
    case gui::shown::ok:
      break;
  }
  path = request.chosen.front();
  // The user saw the name and agreed to replace what is there.
  shell::CurrentProfile.profile.overwrite = "overwrite";
  return true;
}

}  // namespace

bool SaveDialogCancelled = false;

bool InServiceMode() {
  return shell::CurrentProfile.profile.listen || shell::CurrentProfile.profile.despool;
}

std::string_view WithoutFileScheme(std::string_view print_to) {
  return shell::istarts_with(print_to, "file://") ? print_to.substr(7) : print_to;
}

std::string GetPrintToName(std::string_view input, std::string_view print_to) {
  const auto& profile = shell::CurrentProfile;
  const auto& general = shell::ProgramDefaults.general;

  SplitName in = split_name(input);
  std::string input_file = is_folder(in.path) && in.scheme.empty() ? std::string() : file_of(in.path);
  // Standard input has no name to lend its output.
  if (in.scheme.empty() && in.path == "-") input_file.clear();
  // A received job whose input has its feeder's work name lends its
  // outputs the name its feeder gave for it instead.
  if (shell::CommandParameters.from_outside && !shell::CommandParameters.outside_name.empty())
    input_file = shell::CommandParameters.outside_name;

  // A plain file named with its scheme is no PDF of a profile that makes
  // PDFs of plain names.
  const bool plain_file = WithoutFileScheme(print_to).size() != print_to.size();
  print_to = WithoutFileScheme(print_to);
  SplitName out = split_name(print_to);
  // Standard output and devices are written as they are named: no folder,
  // extension or number is added to them.
  if (shell::iequals(out.path, "stdout") || files::is_special(out.path)) return std::string(print_to);
  // A relative file name given for a PDF, TIFF or EMF output means the folder
  // the engine was started in, unless the profile names an output folder.
  if (!out.scheme.empty() && !out.path.empty() && out.path[0] != '/' && profile.profile.outputdir.empty() &&
      !shell::CurrentFolder.empty())
    out.path = shell::CurrentFolder + out.path;
  // Option values (passwords, titles, names) are used as typed: only their
  // keys compare without regard to case, where they are read.
  std::string out_folder;
  if (is_folder(out.path)) {
    out_folder = out.path;
    if (out_folder.back() != '/') out_folder += '/';
    out.path.clear();
  } else {
    out_folder = folder_of(out.path);
  }

  if (out.scheme.empty() && !plain_file && profile.profile.type == 5) {
    out.scheme = "pdf://";
    out.options = profile.profile.subtype == 3 ? "?view" : "";
  }

  // A received job's outputs default to its service's output folder.
  std::string folder = shell::CommandParameters.from_outside ? shell::ReceivedOutputFolder()
                       : profile.profile.outputdir.empty()   ? general.defaultoutputdir
                                                             : profile.profile.outputdir;
  if (!out_folder.empty()) folder = out_folder;
  if (!folder.empty() && folder.back() != '/') folder += '/';

  static const char* completed[] = {"emf://", "file://", "pdf://", "tif://"};
  bool known = out.scheme.empty() ||
               std::any_of(std::begin(completed), std::end(completed), [&](const char* s) { return out.scheme == s; });
  if (!print_to.empty() && !known) return std::string(print_to);

  std::string ext;
  if (out.scheme == "emf://") ext = ".emf";
  if (out.scheme == "pdf://") ext = ".pdf";
  if (out.scheme == "tif://") ext = ".tif";

  if (out.path.empty()) {
    if (input_file.empty() && !general.defaultpdfname.empty()) out.path = folder + general.defaultpdfname;
    if (!profile.profile.outputname.empty())
      out.path = profile.profile.outputname.find("://") != std::string::npos ? profile.profile.outputname
                                                                             : folder + profile.profile.outputname;
  }
  if (out.path.empty()) {
    out.path = "Tessara_Output" + ext;
    if (!input_file.empty() && in.scheme.empty() && input.find('?') == std::string_view::npos &&
        input.find('*') == std::string_view::npos)
      out.path = with_extension(input_file, ext);
    if (!general.quiet && !ask_output_name(input, print_to, ext, folder, out.path)) {
      if (!InServiceMode()) {
        SaveDialogCancelled = true;
        shell::set_exit_code(shell::exit_no_files);
        return {};
      }
      // A service goes on: the job is made and thrown away afterwards.
      out.path = shell::MakeUniqueFileName("protect", folder + "tempsvcfile" + ext);
      shell::WriteLog("Debug: Since despooling/listening, we will process and then throw it away");
      return out.scheme + out.path + out.options;
    }
  }

  // The name's variables are expanded here, once, for every kind of output:
  // what they make (a document's name holding "${" among it) is the file's
  // name as it stands, which nothing after reads as variables again.  An
  // input that lends no file name (standard input, a URL or folder naming
  // none) is the document its outputs are named after by default, never an
  // empty name that would leave only a hidden ".pdf".
  ExpandOutputName(out.path, out.scheme, input_file.empty() ? std::string("Tessara_Output") : input_file);
  if (!ext.empty()) out.path = with_extension(out.path, ext);
  if (out.path.find('/') == std::string::npos && out.path.find("://") == std::string::npos) out.path = folder + out.path;

  // A folder that does not exist is not swapped for another one: the output
  // then fails to open and the job says so.
  const std::string named_folder = folder_of(out.path);
  if (!named_folder.empty() && out.path.find("://") == std::string::npos && !is_folder(named_folder))
    return out.scheme + out.path + out.options;

  // An output never replaces its own input.
  // An output that is its own input is left as it is named: the run refuses
  // it (OutputIsInput) rather than write beside it and then delete the input.
  if (OutputIsInput(input, out.scheme + out.path)) return out.scheme + out.path + out.options;
  out.path = shell::MakeUniqueFileName(profile.profile.overwrite, out.path, false);
  return out.scheme + out.path + out.options;
}

void ExpandOutputName(std::string& name, std::string_view scheme, std::string_view document) {
  // PDF names are UTF-8: their character codes are written as UTF-8.  Every
  // other file's name takes the job's document the same way and the rest
  // of its variables as the engine expands them.
  if (scheme == "pdf://") {
    input::ExpandVariablesUtf8(name, document);
  } else {
    input::StageDocumentVariables(name, document);
    name = shell::ExpandVariables(name);
  }
}

bool PrintToNameExpanded(std::string_view print_to_name) {
  // A file's name (a raw output's, a PDF's, a TIFF's, an EMF's) is completed
  // by GetPrintToName with its variables; a name of any other scheme is left
  // as given, for its output to expand.  No name (the library's) is none.
  if (print_to_name.empty()) return false;
  const std::string_view scheme = print_to_name.substr(0, print_to_name.find("://"));
  return scheme.size() == print_to_name.size() || shell::iequals(scheme, "pdf") || shell::iequals(scheme, "tif") ||
         shell::iequals(scheme, "emf");
}

bool OutputIsInput(std::string_view input, std::string_view print_to_name) {
  SplitName in = split_name(input), out = split_name(print_to_name);
  if (!in.scheme.empty() || out.path.empty()) return false;
  // Compared as files: "./r.txt" and "r.txt" are one file.
  return out.path == in.path || same_file(out.path, in.path);
}

bool ApplyJobOptions() {
  auto& p = shell::CommandParameters;
  const auto& prof = shell::CurrentProfile;
  const auto& pr = prof.print;
  const auto& ts = prof.tessara;
  const auto& pf = prof.profile;
  const auto& general = shell::ProgramDefaults.general;
  zt_job& job = CurrentJob ? *CurrentJob : DefaultJob();

  if (pr.printfont_height != 0) p.line_height = pr.printfont_height;
  if (pr.printfont_width != 0) p.char_width = pr.printfont_width;
  if (pr.ptr_margin_x != 0) p.printer_margin_left = pr.ptr_margin_x;
  if (pr.ptr_margin_y != 0) p.printer_margin_top = pr.ptr_margin_y;
  if (!pr.printfont_name.empty()) p.font_face = cut(pr.printfont_name, 80);
  p.devmode = pr.printer_devmode;
  p.interpret = ts.tessara;
  job.ProcessText = p.interpret;
  if (!pr.print_level.empty() && shell::to_lower(pr.print_level) != "auto") {
    job.ProcessText = false;
    p.interpret = false;
    std::string level = shell::to_lower(pr.print_level);
    if (level == "lo" || level == "low") p.print_level = shell::level_low;
    if (level == "hi" || level == "high") p.print_level = shell::level_high;
    if (level == "spooler") p.print_level = shell::level_spooler;
    if (level == "raw") p.print_level = shell::level_raw;
  }
  if (!pr.devmode_extra.empty()) p.devmode_extra = shell::BytesToHexText(pr.devmode_extra);
  if (!pr.spooler_setup.empty()) p.spooler_setup = cut(pr.spooler_setup, 255);
  p.pdf_compress = pr.pdf_compress;
  p.pdf_ascii85 = pr.pdf_ascii85;
  p.bold = pr.wprn_bold;
  p.debug = general.debug;
  if (!pr.printinit_file.empty()) LoopOptions.init_file = pr.printinit_file;

  // The output of the current print-to name.
  LoopOptions.job_unavailable = false;
  // Output names are kept whole: one the system cannot take fails to open
  // and says so, never writes under a cut name.
  p.output_file_name = shell::PrintToName;
  p.output_file_name_final = PrintToNameExpanded(shell::PrintToName);
  p.print_to_file = false;
  if (pr.printtofile) {
    const std::string& name = shell::PrintToName;
    if (name.find("://") == std::string::npos) {
      p.print_to_file = true;
      if (pf.listen) p.output_file_name = shell::MakeUniqueFileName(pf.overwrite, name, false);
    } else {
      std::string l = shell::to_lower(name);
      p.print_to_file = !(l.rfind("pdf://", 0) == 0 || l.rfind("emf://", 0) == 0 || l.rfind("tif://", 0) == 0 ||
                           l.rfind("fax32://", 0) == 0);
      zt_job* made = CreateJobForPrintTo(name, *DefaultJob().Parts);
      LoopOptions.job_unavailable = made == nullptr;
      CurrentJob = made ? made : &DefaultJob();
    }
  }

  if (!pr.printfont_alt.empty()) p.fallback_fonts = cut(pr.printfont_alt, 255);
  p.env_variables = pr.markup_env;
  p.base_folder = pr.markup_base;
  p.right_to_left = pr.print_bidi_rtl;
  p.placement_flags = pr.print_bidi_flags;
  p.flush_spooler = pr.flush_spooler;
  p.flush_raw_print = pr.flush_raw_print;
  LoopOptions.rename_input = pf.renamefile;
  LoopOptions.delete_input = pf.delete_;
  p.auto_tab = ts.auto_tab;
  p.nice_margins = ts.nice_margins;
  // The level that PostScript or escape data switches a text job to.
  if (ts.zt_switch_to >= shell::level_high && ts.zt_switch_to <= shell::level_raw)
    p.postscript_level = static_cast<std::uint8_t>(ts.zt_switch_to);
  p.guess_page_length = ts.guess_linage;
  p.markup = !ts.zt_html;
  p.mini_page = !ts.mini_pages;
  p.preview = ts.print_preview;
  if (general.quiet && p.preview) {
    p.preview = false;
    shell::WriteLog("Debug: Quiet on, cannot change to \"preview\"");
  }
  p.preview_maximized = ts.preview_zoom;
  p.preview_origin = ts.preview_org;
  p.preview_size = ts.preview_size;
  if (ts.preview_zoom && p.preview_origin.x == -32768) p.preview_origin = {0, 0};
  p.translate_pcl = ts.translate_pcl;
  LoopOptions.preview_overlay = ts.previewoverlay;
  p.ink_enabled = ts.ink_enabled;
  p.ink_page1_only = ts.ink_page1_only;
  p.pcl_bang = ts.pclbang;
  p.pcl_bang_left = ts.pclbang_left;
  p.pcl_bang_top = ts.pclbang_top;
  p.pcl_bang_right = ts.pclbang_right;
  p.pcl_bang_bottom = ts.pclbang_bottom;
  p.pcl_bang_typeface = ts.pclbang_typeface;
  p.typeface_substitutes = prof.pcl.pcl_typeface;
  p.symbol_set = prof.pcl.symbol_set;
  p.typeface_variable = prof.pcl.typeface_variable;
  p.typeface_fixed = prof.pcl.typeface_fixed;
  p.ignore_bin = prof.pcl.ignore_bin;
  p.split_job = ts.splitjob;
  p.vmi = prof.pcl.vmi;
  p.pitch = prof.pcl.pitch;
  p.point_size = prof.pcl.pointsize;
  p.line_termination = prof.pcl.line_term;
  LoopOptions.wait_for_spooler = pf.waitforit;
  LoopOptions.keep_alive = pf.keepalive;
  LoopOptions.profile_logging = pr.logging;
  LoopOptions.print_interactive = general.quiet ? false : pr.print_interactive;
  p.use_default_printer = pr.default_printer;
  if (!pr.print_name.empty() && shell::to_lower(pr.print_name) != "default") {
    std::string name = ResolvePrinterName(pr.print_name);
    if (shell::to_lower(name).rfind("winspool,", 0) != 0) name = "," + name;
    p.printer = cut(name, 99);
    p.use_default_printer = false;
  }
  if (pf.type == 4 && shell::to_lower(prof.fax.type) == "winfaxpro") {
    LoopOptions.winfax = true;
    p.print_to_file = false;
    p.output_file_name.clear();
  }
  std::string duplex = shell::to_lower(pf.duplex);
  p.duplex = duplex == "simplex"      ? shell::duplex_simplex
             : duplex == "vertical"   ? shell::duplex_vertical
             : duplex == "horizontal" ? shell::duplex_horizontal
             : duplex == "left"       ? shell::duplex_left
             : duplex == "top"        ? shell::duplex_top
                                      : shell::duplex_auto;
  std::string charset = shell::to_lower(pr.wprn_charset);
  if (charset == "iso") LoopOptions.encoding = 0;
  if (charset == "utf8") LoopOptions.encoding = 3;
  if (!pf.raw_name.empty()) p.raw_output_name = pf.raw_name;
  if (!pf.raw_baud.empty()) {
    int64_t baud = 0;
    auto r = std::from_chars(pf.raw_baud.data(), pf.raw_baud.data() + pf.raw_baud.size(), baud);
    if (r.ec == std::errc()) p.baud_rate = static_cast<int32_t>(static_cast<uint32_t>(baud & 0xFFFFFFFF));
  }
  LoopOptions.ibm_fba = shell::to_lower(pf.format) == "ibmfba";
  // Each run takes these from its profile: what an earlier job of the same
  // process (a listener's) set stays with that job.
  LoopOptions.docname = pf.docname;
  LoopOptions.username = pf.username;
  p.auto_orientation = ts.auto_orientation;
  p.orientation = pf.psorientation;
  LoopOptions.overlay = pf.overlay;
  LoopOptions.eject_at_end = pf.eject_at_end;
  p.copies = pf.pscopies;
  p.collate = pf.pscollate;
  p.ink_cursor = ts.ink_cursor;
  // The bounds of a job: tighter for jobs from outside the machine.
  p.page_limit = std::clamp(general.maxpages > 0 ? general.maxpages : 65534, 1, 65534);
  int32_t seconds = general.maxseconds;
  if (p.from_outside) {
    if (general.outside_maxpages > 0) p.page_limit = std::min(p.page_limit, general.outside_maxpages);
    if (general.outside_maxseconds > 0) seconds = seconds > 0 ? std::min(seconds, general.outside_maxseconds) : general.outside_maxseconds;
  }
  if (seconds > 0 && p.deadline_ns == 0) {
    // The time counts from the first input of the run.
    p.time_limit_s = seconds;
    p.deadline_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        (std::chrono::steady_clock::now() + std::chrono::seconds(seconds)).time_since_epoch())
                        .count();
  }
  if (pf.psfirstpage > 0) p.first_page = pf.psfirstpage;
  if (pf.pslastpage > 0) p.last_page = pf.pslastpage;
  LoopOptions.input_filter = pf.inputfilter;
  p.chain = ts.chain_bangprint;
  return true;
}

}  // namespace tessara::job

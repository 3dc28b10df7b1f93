// The post steps of the command line (MERGE=, CONVERT=): run over the
// expanded input list before the jobs, each replacing the list by what it
// made.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/job/routes.h"
#include "engine/job/translators.h"
#include "engine/run/bang_commands.h"
#include "engine/run/job_loop.h"
#include "engine/run/job_options.h"
#include "engine/run/job_run.h"
#include "engine/run/process_file.h"
#include "engine/output/tif_job.h"
#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/run_outcome.h"
#include "engine/shell/settings.h"
#include "engine/shell/spawn.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/unique_fd.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

extern char** environ;

namespace tessara::shell {

namespace {

namespace fs = std::filesystem;

bool is_file(const std::string& name) {
  struct stat st{};
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void log_helper_output(const captured_run& r) {
  for (const std::string& line : split_lines(r.output))
    if (!line.empty()) WriteLog("Debug: " + line);
}

// The page count of a PDF, 0 when it cannot be read.
int pdf_page_count(const std::string& pdf) {
  const captured_run r = RunCaptured({"pdfinfo", "--", pdf}, 60000);
  if (!r.ok) {
    log_helper_output(r);
    return 0;
  }
  for (const std::string& line : split_lines(r.output)) {
    if (!line.starts_with("Pages:")) continue;
    int pages = 0;
    const std::string value = line.substr(6);
    const size_t at = value.find_first_not_of(' ');
    if (at == std::string::npos) return 0;
    std::from_chars(value.data() + at, value.data() + value.size(), pages);
    return std::max(pages, 0);
  }
  return 0;
}

// One page of a PDF as a fax-resolution TIFF, drawn by poppler's renderer.
bool render_pdf_page(const std::string& pdf, int page, const std::string& tif) {
  std::string root = tif.substr(0, tif.size() - 4);  // the renderer adds ".tif"
  const captured_run r = RunCaptured({"pdftoppm", "-q", "-f", std::to_string(page), "-l", std::to_string(page),
                                   "-singlefile", "-tiff", "-tiffcompression", "packbits", "-mono", "-rx", "204",
                                   "-ry", "196", pdf, root},
                                  120000);
  log_helper_output(r);
  return r.ok && is_file(tif);
}

// The page part of a converted page's name: as many digits as the count has.
std::string page_number(int page, int pages) {
  const int digits = pages <= 9 ? 1 : pages <= 99 ? 2 : pages <= 999 ? 3 : 4;
  char text[16];
  std::snprintf(text, sizeof text, "%0*d", digits, page);
  return text;
}

// The files one input of the list became (the input itself when it is no
// PDF or could not be converted).
struct converted_input {
  std::string name;
  std::vector<std::string> files;
  bool pdf = false;
  std::string stem;  // the run's page folder + base name
};

// The files the post steps make (converted pages, fax files) are the run's
// own: they live in a private folder of the temporary folder, one
// sub-folder per input (two inputs of one name keep their files apart), and
// go when the run ends.  None is ever left beside the user's input.
std::string g_post_step_folder;
int g_post_step_count = 0;

// A new folder for one input's files, with its "/"; empty (the reason
// logged after `what`) when none can be made.
std::string folder_for_input(const std::string& what) {
  if (g_post_step_folder.empty()) {
    g_post_step_folder = CreateTempFolder("poststep");
    if (g_post_step_folder.empty()) {
      WriteLog(what + ": " + std::string(std::strerror(errno)));
      return {};
    }
  }
  const std::string own = g_post_step_folder + "/" + std::to_string(++g_post_step_count);
  if (::mkdir(own.c_str(), 0700) != 0) {
    WriteLog(what + ": " + std::string(std::strerror(errno)));
    return {};
  }
  return own + "/";
}

// Every PDF of the list becomes its pages as TIFF files in a private folder
// of the temporary folder: one page as <base>.tif, more as
// <base>_Page_<n>.tif.
std::vector<converted_input> ConvertPdf2Tif(const std::vector<std::string>& names) {
  std::vector<converted_input> out;
  for (const std::string& name : names) {
    converted_input c;
    c.name = name;
    c.files = {name};
    const std::string ext = fs::path(name).extension().string();
    // A PDF by what it holds, whatever its name.
    if (!is_file(name) || job::IdentifyInputFile(name, job::no_translators()).form != job::input_form::pdf) {
      out.push_back(std::move(c));
      continue;
    }
    std::string base = fs::path(name).filename().string();
    if (!ext.empty())
      for (size_t at; (at = base.find(ext)) != std::string::npos;) base.erase(at, ext.size());
    const std::string folder = folder_for_input("ConvertPdf2Tif has no folder for its pages");
    if (folder.empty()) {
      NoteFailureForInput(name, exit_print_failed, "ConvertPdf2Tif");
      out.push_back(std::move(c));
      continue;
    }
    const std::string stem = folder + base;
    const int pages = pdf_page_count(name);
    std::vector<std::string> drawn;
    for (int page = 1; page <= pages; ++page) {
      const std::string tif = pages == 1 ? stem + ".tif" : stem + "_Page_" + page_number(page, pages) + ".tif";
      if (!render_pdf_page(name, page, tif)) break;
      drawn.push_back(tif);
    }
    if (pages == 0 || int(drawn.size()) != pages) {
      // Part of a document is no conversion: what was drawn goes again.
      // The input stays in the list, but its run has failed: it is kept
      // and is not printed as it came instead.
      for (const auto& d : drawn) ::unlink(d.c_str());
      WriteLog("Debug: ConvertPdf2Tif failed for " + name);
      NoteFailureForInput(name, exit_print_failed, "ConvertPdf2Tif");
      out.push_back(std::move(c));
      continue;
    }
    std::string list;
    for (const auto& d : drawn) list += "\n" + d;
    WriteLog("Debug: ConvertPdf2Tif created " + std::to_string(pages) + " files for " + base + ", files are" + list);
    c.files = std::move(drawn);
    c.pdf = true;
    c.stem = stem;
    out.push_back(std::move(c));
  }
  return out;
}

// The pages of one converted PDF as one multi-page TIFF, so that the one
// output named for that PDF gets every page.  False leaves the pages as they
// are.
bool join_pages(converted_input& c) {
  if (c.files.size() < 2) return true;
  const std::string joined = MakeUniqueFileName("protect", c.stem + ".tif");
  if (!job::MergeTiffFiles(c.files, joined)) {
    WriteLog("Debug: ConvertPdf2Tif could not join the pages of " + c.name);
    return false;
  }
  for (const auto& page : c.files) ::unlink(page.c_str());
  WriteLog("Debug: ConvertPdf2Tif joined " + std::to_string(c.files.size()) + " pages of " + c.name + " into " + joined);
  c.files = {joined};
  return true;
}

bool render_file_to(run_context& ctx, const std::string& input, const std::string& print_to) {
  // The state of the run this one runs inside goes back as it was.  The
  // file is a job of its own: a "!" subjob it is rendered for (a fax line's
  // attachment) does not end with it.
  const job::BangSubjobAside aside;
  const auto saved_profile = CurrentProfile;
  const std::string saved_file = FileName, saved_print_to = PrintToName;
  const auto saved_parameters = CommandParameters;
  const auto saved_loop = job::LoopOptions;
  job::zt_job* const saved_job = job::CurrentJob;
  const int saved_exit = current_exit_code();
  CurrentProfile.print.printtofile = true;
  // The input is only read: never deleted, renamed or waited for.
  CurrentProfile.profile.delete_ = false;
  CurrentProfile.profile.renamefile = false;
  CurrentProfile.profile.keepalive = false;
  FileName = input;
  PrintToName = print_to;
  const bool ok = RunJobFile(ctx);
  CurrentProfile = saved_profile;
  FileName = saved_file;
  PrintToName = saved_print_to;
  CommandParameters = saved_parameters;
  job::LoopOptions = saved_loop;
  job::CurrentJob = saved_job;
  // The rendered file's own run is judged by its caller: a run that made it
  // leaves the process's code as it was.
  if (ok) set_process_exit_code(saved_exit);
  return ok;
}

// Every input that is not a TIFF already is printed into a TIFF of its name
// (a fax file) in the run's own folder; the names of those files replace the
// inputs.
bool merge_fax_files(run_context& ctx, std::vector<std::string>& names) {
  bool ok = true;
  for (std::string& name : names) {
    if (IsTiffInput(name)) continue;
    const std::string folder = folder_for_input("Unable to make a folder for the fax file of " + name);
    const std::string target =
        folder.empty() ? std::string()
                       : folder + fs::path(LocateDataFile(name, "")).replace_extension(".tif").filename().string();
    if (!target.empty() && render_file_to(ctx, name, "tif://" + target) && is_file(target)) {
      name = target;
    } else {
      // The input stays in the list rather than be lost, but its run has
      // failed: it is kept and is not printed as it came instead.
      WriteLog("Unable to make a fax file of " + name);
      NoteFailureForInput(name, exit_print_failed, "MergeFaxFiles");
      ok = false;
    }
  }
  return ok;
}

}  // namespace

bool RenderFileTo(run_context& ctx, const std::string& input, const std::string& print_to) {
  return render_file_to(ctx, input, print_to);
}

void RemovePostStepFiles() {
  if (g_post_step_folder.empty()) return;
  std::error_code ec;
  fs::remove_all(g_post_step_folder, ec);
  if (ec) WriteLog("Unable to remove the post steps' files in " + g_post_step_folder + ": " + ec.message());
  g_post_step_folder.clear();
  g_post_step_count = 0;
}

bool RunPostSteps(run_context& ctx) {
  ForgetNotedFailures();
  std::vector<std::string> names = split_lines(FileNamesEx);
  if (names.empty()) return true;
  if (to_upper(ConvertSpec).find("PDF2TIF") != std::string::npos) {
    std::vector<converted_input> converted = ConvertPdf2Tif(names);
    size_t total = 0;
    for (const auto& c : converted) total += c.files.size();
    // Output names are given one per input.  Only when they name every page
    // does each page go to a name of its own; otherwise a PDF's pages stay
    // one document, and the output named for it gets them all.
    const size_t outputs = split_lines(PrintToNames).size();
    if (outputs > 0 && outputs < total)
      for (auto& c : converted)
        if (c.pdf) join_pages(c);
    names.clear();
    for (auto& c : converted) {
      // The pages run in the PDF's place: it goes under -d once they all printed.
      if (c.pdf) NoteMadeOfInput(c.name, c.files);
      for (auto& f : c.files) names.push_back(std::move(f));
    }
  }
  if (to_upper(MergeSpec).find("TIFMERGE") != std::string::npos) {
    merge_fax_files(ctx, names);
    bool merge_failed = false;
    names = split_lines(MergeTiffInputs(join_lines(names), &job::MergeTiffFiles, &merge_failed));
    // Unmerged, the files go on as they are rather than be lost, but the run
    // of each has failed: it is kept, and its output replaces no file.
    if (merge_failed)
      for (const std::string& name : names)
        if (IsTiffInput(name)) NoteFailureForInput(name, exit_print_failed, "MergeTiffFiles");
  }
  for (std::string& n : names) {
    const size_t first = n.find_first_not_of(" \t\r"), last = n.find_last_not_of(" \t\r");
    n = first == std::string::npos ? std::string() : n.substr(first, last - first + 1);
  }
  std::erase(names, std::string());
  FileNamesEx = join_lines(names);
  return true;
}

}  // namespace tessara::shell

// The post steps of the command line (MERGE=, CONVERT=): run over the
// expanded input list before the jobs, each replacing the list by what it
// made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/run/job_loop.h"
#include "engine/run/job_options.h"
#include "engine/run/job_run.h"
#include "engine/run/process_file.h"
#include "engine/output/tif_job.h"
#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::shell {

namespace {

namespace fs = std::filesystem;

bool is_file(const std::string& name) {
  struct stat st{};
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_tiff_name(const std::string& name) { return iends_with(name, ".tif") || iends_with(name, ".tiff"); }

std::string temp_folder() {
  std::string folder = TempFolder.empty() ? std::string("/tmp/") : TempFolder;
  if (folder.back() != '/') folder += '/';
  return folder;
}

// One page of a PDF as a fax-resolution TIFF, drawn by poppler's renderer.
bool render_pdf_page(const std::string& pdf, int page, const std::string& tif) {
  std::string root = tif.substr(0, tif.size() - 4);  // the renderer adds ".tif"
  const auto r = SpawnProgram({"pdftoppm", "-q", "-f", std::to_string(page), "-l", std::to_string(page),
                                    "-singlefile", "-tiff", "-tiffcompression", "packbits", "-mono", "-rx", "204",
                                    "-ry", "196", pdf, root},
                                   true, 120000);
  return r.started && r.ended && r.exit_code == 0 && is_file(tif);
}

// The page part of a converted page's name: as many digits as the count has.
std::string page_number(int page, int pages) {
  const int digits = pages <= 9 ? 1 : pages <= 99 ? 2 : pages <= 999 ? 3 : 4;
  char text[16];
  std::snprintf(text, sizeof text, "%0*d", digits, page);
  return text;
}

// Every PDF of the list becomes its pages as TIFF files in the temporary
// folder: one page as <base>.tif, more as <base>_Page_<n>.tif.
std::vector<std::string> ConvertPdf2Tif(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    const std::string ext = fs::path(name).extension().string();
    if (!is_file(name) || to_upper(ext) != ".PDF") {
      out.push_back(name);
      continue;
    }
    std::string base = fs::path(name).filename().string();
    for (size_t at; (at = base.find(ext)) != std::string::npos;) base.erase(at, ext.size());
    const std::string stem = temp_folder() + base;
    std::vector<std::string> drawn;
    for (int page = 1;; ++page) {
      const std::string tif = stem + "_Page_" + std::to_string(page) + ".tif";
      if (!render_pdf_page(name, page, tif)) break;
      drawn.push_back(tif);
    }
    if (drawn.empty()) {
      WriteLog("Debug: ConvertPdf2Tif failed for " + name);
      out.push_back(name);
      continue;
    }
    const int pages = int(drawn.size());
    std::string list;
    for (int i = 0; i < pages; ++i) {
      const std::string final_name =
          pages == 1 ? stem + ".tif" : stem + "_Page_" + page_number(i + 1, pages) + ".tif";
      if (final_name != drawn[size_t(i)]) std::rename(drawn[size_t(i)].c_str(), final_name.c_str());
      out.push_back(final_name);
      list += "\n" + final_name;
    }
    WriteLog("Debug: ConvertPdf2Tif created " + std::to_string(pages) + " files for " + base + ", files are" + list);
  }
  return out;
}

bool render_file_to(run_context& ctx, const std::string& input, const std::string& print_to) {
  // The state of the run this one runs inside goes back as it was.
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
  if (ok) set_exit_code(saved_exit);
  return ok;
}

// Every input that is not a TIFF already is printed into a TIFF beside it
// (a fax file); the names of those files replace the inputs.
bool merge_fax_files(run_context& ctx, std::vector<std::string>& names) {
  bool ok = true;
  for (std::string& name : names) {
    if (is_tiff_name(name)) continue;
    fs::path output = LocateDataFile(name, "");
    output.replace_extension(".tif");
    const std::string target = MakeUniqueFileName("protect", output.string());
    if (render_file_to(ctx, name, "tif://" + target) && is_file(target)) {
      name = target;
    } else {
      // The input stays in the list as it is rather than be lost.
      WriteLog("Unable to make a fax file of " + name);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

bool RenderFileTo(run_context& ctx, const std::string& input, const std::string& print_to) {
  return render_file_to(ctx, input, print_to);
}

bool RunPostSteps(run_context& ctx) {
  std::vector<std::string> names = split_lines(FileNamesEx);
  if (names.empty()) return true;
  if (to_upper(ConvertSpec).find("PDF2TIF") != std::string::npos) names = ConvertPdf2Tif(names);
  if (to_upper(MergeSpec).find("TIFMERGE") != std::string::npos) {
    merge_fax_files(ctx, names);
    names = split_lines(MergeTiffInputs(join_lines(names), &job::MergeTiffFiles));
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

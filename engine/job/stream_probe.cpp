/*
 * Sorts the start of a print stream into PJL, PCL, PCL XL or PostScript. ProbeStreamLanguage skips
 * leading blank bytes and matches a job header. It then feeds the rest to ProcessPjlLine and keeps
 * the last language that call sets. The other two functions decide whether the head of the data is
 * printer input rather than terminal output or markup.
 */
#include "engine/job/stream_probe.h"

#include "engine/input/pcl_commands.h"
#include "engine/input/pjl.h"
#include "engine/job/routes.h"
#include "engine/shell/util.h"

namespace tessara::job {

namespace {
constexpr std::string_view kUniversalExit = "\x1b%-12345X";
constexpr std::string_view kResetThenExit = "\x1b" "E\x1b%-12345X";
}  // namespace

void ProbeStreamLanguage(std::string_view data, stream_probe_type& result) {
  result = {};
  std::size_t i = 0;
  auto skipped = [](char c) { return c == '\0' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  while (i + 1 < data.size() && skipped(data[i])) ++i;
  std::string_view s = data.substr(i);
  std::size_t header = 0;
  if (s.starts_with(kUniversalExit)) {
    result.HasPjl = true;
    header = kUniversalExit.size();
  } else if (s.starts_with(kResetThenExit)) {
    result.IsPcl = result.HasPjl = true;
    header = kResetThenExit.size();
  } else if (s.starts_with("%!PS")) {
    result.IsPostScript = true;
  }
  if (!result.HasPjl) return;

  std::string rest(s.substr(header));
  pcl::pjl_settings_type settings;
  for (bool in_pjl = true; in_pjl && !rest.empty();) {
    std::string next;
    pcl::ProcessPjlLine(rest, in_pjl, next, settings);
    if (!settings.language.empty()) result.Language = settings.language;
    // Without this guard, a line that ProcessPjlLine cannot consume would loop forever.
    if (next.size() >= rest.size()) break;  // nothing taken
    rest.swap(next);
  }
  // The PJL language overrides the header flags, so a missing language clears the IsPcl set by the
  // reset header.
  result.IsPcl = shell::iequals(result.Language, "PCL");
  result.IsPclXl = shell::iequals(result.Language, "PCLXL");
  result.IsPostScript = shell::iequals(result.Language, "POSTSCRIPT");
}

bool OpensPrinterJob(std::string_view data) {
  if (data.starts_with("@PJL")) return true;
  // A terminal's colour code opens a log captured from a terminal.
  if (!data.starts_with('\x1b') || data.starts_with("\x1b.")) return false;
  const pcl::escape_scan terminal = pcl::ScanTerminalSequence(data);
  // Counts only an escape rejected at its second byte, or a lone escape byte.
  return terminal.kind == pcl::escape_scan::bad_second ||
         (terminal.kind == pcl::escape_scan::incomplete && data.size() < 2);
}

bool IsPrinterLanguageData(std::string_view head) {
  if (const auto gs = GhostscriptInputOf(head); gs && gs->form == input_form::postscript) return true;
  // The explicit length 5 keeps the NUL in the set; without it, the literal would end at that NUL.
  const std::size_t start = head.find_first_not_of(std::string_view("\0\n\f\r ", 5));
  if (start == std::string_view::npos) return false;
  head.remove_prefix(start);
  if (head.starts_with("\x1b.")) return false;
  if (OpensPrinterJob(head)) return true;
  // Text before the first escape belongs to the PCL job; markup is drawn.
  return head.front() != '<' && pcl::HoldsPrinterEscape(head);
}

}  // namespace tessara::job

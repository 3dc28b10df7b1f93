/*
 * Sends files, an include file or a note as e-mail or fax from a command line and returns an exit
 * code. courlane_main reads the switches into a courlane_request and turns the file arguments,
 * including "@" list files, into attachment lines. It refuses the run when a file is missing or
 * there is no body. It then calls SendByMapiEx, which builds an output::mapi_mail and passes it to
 * SendMapiMail, or opens xdg-email when the user dialog is asked for and a display exists. A
 * failure's reason goes to the console (unless quiet), the log and the event log.
 */
#include "mailsender/courlane.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "engine/output/mail/mapi_send.h"
#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/event_log.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/display.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

extern char** environ;

namespace tessara::mailsender {

namespace {

namespace fs = std::filesystem;

constexpr int kParameterError = 30;
constexpr int kUsageError = 31;
// A switch's value is at most this many characters after its two leading ones; substr(2, 255) cuts
// anything longer.
constexpr std::size_t kValueMax = 255;

const char* const kUsage[] = {
    "Courlane version 3.0 - Tessara console mail sender",
    "",
    "Format:",
    "Courlane [options] [filename filename2...]",
    "    where a filename, include file or body note is required",
    "    where options can be",
    "         /b<bcc>",
    "         /c<cc>",
    "         /d     (for debug)",
    "         /e<email>",
    "         /f<faxnumber>",
    "         /i<body/note filename>",
    "         /n<note text>",
    "         /p<profile>",
    "         /q     (run quietly)",
    "         /r<recipient>",
    "         /s<subject>",
    "         /u     (show user mapi client dialog)",
    "",
};

// Only a regular file counts: a folder, or a name that cannot be made absolute, is reported as
// missing because the error code turns every failure into false.
bool exists_file(const std::string& name) {
  std::error_code ec;
  return fs::is_regular_file(fs::absolute(name, ec), ec);
}

// When the name cannot be made absolute it is returned unchanged; otherwise "a/./b" becomes
// "<cwd>/a/b".
std::string absolute_name(const std::string& name) {
  std::error_code ec;
  auto p = fs::absolute(name, ec);
  return ec ? name : p.lexically_normal().string();
}

// Builds the newline-separated attachment list that SendByMapiEx splits again, with no separator
// before the first entry.
void add_line(std::string& list, const std::string& line) {
  if (!list.empty()) list += "\n";
  list += line;
}

// The usage text with its reason (unless quiet), the same in one line to
// the event log; the exit code.
int usage(int error, const std::string& reason, bool quiet) {
  // Quiet only silences the console: the event log always gets the usage text, its lines run
  // together, followed by the reason.
  if (!quiet) {
    std::string text;
    for (const char* line : kUsage) text += std::string(line) + "\r\n";
    text += reason + "\r\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  std::string one_line;
  for (const char* line : kUsage) one_line += line;
  shell::LogJobResult(one_line + reason, false);
  // The exit code is 50 plus the error, so kParameterError gives 80 and kUsageError gives 81.
  return 50 + error;
}

// The user's own mail program (xdg-email) with the message filled in; the
// user sends it from there.
int open_user_mail_client(const courlane_request& r, const std::vector<std::string>& files, std::string& error) {
  // Options come first and the To addresses are appended last as plain arguments; each list is
  // split on commas and empty names are dropped.
  std::vector<std::string> args{"xdg-email"};
  if (!r.subject.empty()) args.insert(args.end(), {"--subject", r.subject});
  if (!r.note.empty()) args.insert(args.end(), {"--body", r.note});
  for (const auto& cc : shell::split_lines(shell::CommaListToLines(r.cc)))
    if (!cc.empty()) args.insert(args.end(), {"--cc", cc});
  for (const auto& bcc : shell::split_lines(shell::CommaListToLines(r.bcc)))
    if (!bcc.empty()) args.insert(args.end(), {"--bcc", bcc});
  for (const auto& f : files) args.insert(args.end(), {"--attach", f});
  for (const auto& to : shell::split_lines(shell::CommaListToLines(r.address)))
    if (!to.empty()) args.push_back(to);
  std::vector<char*> argv;
  // argv points into the strings in args, so args must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, "xdg-email", nullptr, nullptr, argv.data(), environ); rc != 0) {
    error = "xdg-email could not be started";
    return output::kMapiNothingSent;
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the child's real exit status is read.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Any nonzero exit, or an end by a signal, is reported as kMapiFailure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output::kMapiSuccess;
  error = "xdg-email failed";
  return output::kMapiFailure;
}

}  // namespace

// Codes with no wording of their own keep their number, so 2 gives "Unknown error code returned:
// 2".
std::string MapiErrorText(int code) {
  switch (code) {
    case 1: return "user cancel";
    case 3: return "login failure";
    case 4: return "disk full";
    case 6: return "access denied";
    case 11: return "attachment not found";
    case 14: return "unknown recipient";
    case 21: return "ambiguous recipient";
    default: return "Unknown error code returned: " + std::to_string(code);
  }
}

int SendByMapiEx(const courlane_request& request, std::string& error) {
  // The request is copied so that the fax rewrite and the cleared profile never reach the caller's
  // request.
  courlane_request r = request;
  if (r.is_fax) {
    // A fax is mailed to the mail-to-fax gateway the profile names ("%n"
    // for the number), else the one of the MAPI fax method's settings.
    const std::string gateway = !r.profile.empty() ? r.profile : shell::ProgramDefaults.fax_mapi.profile;
    if (gateway.empty()) {
      error = "MAPI fax requires a profile";
      return output::kMapiNothingSent;
    }
    r.address = output::FaxGatewayAddress(gateway, r.address);
    if (r.address.empty()) {
      // The message quotes the number as the caller gave it, because r.address has already been
      // overwritten with the empty result.
      error = "MAPISendMail error 14: the fax number " + request.address + " is not a number";
      return output::kMapiUnknownRecipient;
    }
    // Clearing the profile after it has served as the gateway keeps the "profile not used" debug
    // line from being written for a fax.
    r.profile.clear();
  }
  // A line break in an address list would end the header it goes in.
  for (const std::string* list : {&r.address, &r.cc, &r.bcc, &r.recipient_names})
    if (list->find_first_of("\r\n") != std::string::npos) {
      error = "MAPISendMail error 2: line break in a recipient";
      return output::kMapiFailure;
    }
  output::mapi_mail mail;
  mail.subject = r.subject;
  mail.note = r.note;
  std::vector<std::string> files;
  int count = 0;
  for (const auto& line : shell::split_lines(r.attachments)) {
    // Only non-empty lines are counted; after 50 the rest are skipped, so 52 names attach the
    // first 50.
    if (line.empty() || ++count > 50) continue;
    std::string path = absolute_name(shell::LocateDataFile(line, shell::ProgramDefaults.general.defaultattdir));
    files.push_back(path);
    mail.files.push_back({path, fs::path(path).filename().string()});
  }
  if (!r.include_file.empty()) {
    const std::string path = shell::LocateDataFile(r.include_file, shell::ProgramDefaults.general.defaultnotesdir);
    std::ifstream f(path, std::ios::binary);
    std::ostringstream content;
    // An unreadable file, or one with no content to copy, both count as a bad include file.
    if (!f || !(content << f.rdbuf())) {
      error = "Courlane encountered bad or missing include file";
      return output::kMapiNothingSent;
    }
    std::string text = content.str();
    // The include file's text, cut at its first NUL, replaces any /n note.
    mail.note = text.substr(0, text.find('\0'));
  }
  if (!r.profile.empty()) shell::WriteLog("Debug: MAPI profile " + r.profile + " not used: mail goes to the local sendmail");
  // The dialog is skipped when running quietly or when there is no display; the message is then
  // sent directly as usual.
  if (r.user_dialog && !r.quiet) {
    if (shell::have_display()) {
      courlane_request shown = r;
      shown.note = mail.note;
      int code = open_user_mail_client(shown, files, error);
      return code;
    }
    shell::WriteLog("Mail client dialog skipped: no display");
  }
  // When /r names are given they are the only recipients and the /e, /c and /b lists are ignored;
  // ";" separates names as well as ",".
  if (!r.recipient_names.empty()) {
    // Names the mail system resolves itself (aliases, local users).
    for (const auto& name : shell::split_comma_list(shell::replace_all(r.recipient_names, ";", ",")))
      if (!name.empty()) mail.recipients.push_back({output::MAPI_TO, name, ""});
  } else {
    const struct {
      const std::string* list;
      int recip_class;
    } lists[] = {{&r.cc, output::MAPI_CC}, {&r.bcc, output::MAPI_BCC}, {&r.address, output::MAPI_TO}};
    for (const auto& l : lists)
      for (const auto& name : shell::split_lines(shell::CommaListToLines(*l.list)))
        if (!name.empty()) mail.recipients.push_back({l.recip_class, name, ""});
  }
  std::string detail;
  int code = output::SendMapiMail(mail, &detail);
  // kMapiNothingSent is described as sendmail not found; any other failing code takes its wording
  // from MapiErrorText.
  if (code == output::kMapiNothingSent) {
    error = "sendmail not found: " + detail;
  } else if (code != output::kMapiSuccess) {
    error = "MAPISendMail error " + std::to_string(code) + ": " + MapiErrorText(code);
    if (!detail.empty()) shell::WriteLog("Debug: " + detail);
  }
  return code;
}

int courlane_main(int argc, char** argv) {
  // A mail program that refuses the message must not end this one.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    auto& info = shell::program_info();
    info.short_name = "Courlane";
    info.title = "Tessara";
    info.major_version = "3";
    info.version_text = "3.0.14";
    shell::SetProgramArguments(argc, argv);
    shell::LoadConfiguration();
    // Debug output is off for this program unless /d is given, whatever the configuration says.
    shell::ProgramDefaults.general.debug = false;

    courlane_request r;
    bool fax = false;
    std::string fax_number;
    std::vector<std::string> files;
    for (const auto& a : shell::ClassifyArguments(shell::ProgramArguments())) {
      if (!a.is_switch) {
        files.push_back(a.text);
        continue;
      }
      if (a.text == "--help" || a.text == "--version") {
        if (a.text == "--version") std::printf("courlane 3.0.14\n");
        else
          for (const char* line : kUsage) std::printf("%s\n", line);
        return 0;
      }
      // A bare switch is a parameter error (exit 80); at that point r.quiet reflects only a /q
      // given earlier on the line.
      if (a.text.size() < 2) return usage(kParameterError, "Parameter error", r.quiet);
      // The letter is case-insensitive ("/S" equals "/s"). When the same letter appears twice, the
      // later value replaces the earlier one.
      const char letter = char(std::tolower(static_cast<unsigned char>(a.text[1])));
      std::string value = a.text.substr(2, kValueMax);
      switch (letter) {
        case 'b': r.bcc = value; break;
        case 'c': r.cc = value; break;
        case 'd':
          r.debug = true;
          shell::ProgramDefaults.general.debug = true;
          break;
        case 'e': r.address = value; break;
        case 'f':
          fax = true;
          fax_number = value;
          break;
        case 'i': r.include_file = value; break;
        // "|" stands for a line break, so "/nHi|Bye" gives a two-line note.
        case 'n': r.note = shell::replace_all(value, "|", "\n"); break;
        case 'p': r.profile = value; break;
        case 'q': r.quiet = true; break;
        case 'r': r.recipient_names = value; break;
        case 's': r.subject = value; break;
        case 'u': r.user_dialog = true; break;
        default: return usage(kParameterError, "Parameter error", r.quiet);
      }
    }
    // Quiet counts for the whole run, wherever /q stood.
    std::string missing;
    for (const auto& entry : files) {
      // "@name" reads the named file, one name a line, with blanks trimmed at both ends (a
      // trailing "\r" too). Blank lines and a lone "@" are skipped, and a list file that cannot be
      // opened adds nothing.
      if (entry.starts_with("@")) {
        std::ifstream list(entry.substr(1));
        std::string line;
        while (list && std::getline(list, line)) {
          line = shell::TrimLeadingBlanks(line);
          while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
          if (line.empty() || line == "@") continue;
          if (exists_file(line)) add_line(r.attachments, line);
          else missing += (missing.empty() ? "" : ", ") + line;
        }
        continue;
      }
      if (exists_file(entry)) add_line(r.attachments, entry);
      else missing += (missing.empty() ? "" : ", ") + entry;
    }
    // The include file is looked for in the same place SendByMapiEx will later read it from.
    const bool include_missing =
        !r.include_file.empty() &&
        !exists_file(shell::LocateDataFile(r.include_file, shell::ProgramDefaults.general.defaultnotesdir));
    if (include_missing || !missing.empty() || (r.attachments.empty() && r.include_file.empty() && r.note.empty())) {
      // given chooses the wording: "/sHello" alone gets "Must provide…", while a missing "a.txt"
      // gets "Missing or invalid file name(s): a.txt".
      const bool given = !files.empty() || !r.include_file.empty() || !r.note.empty();
      if (include_missing) missing += (missing.empty() ? "" : ", ") + r.include_file;
      return usage(kUsageError,
                   given ? "Missing or invalid file name(s): " + missing
                         : "Must provide a valid file name, include file or note text for message body",
                   r.quiet);
    }
    r.is_fax = fax;
    // The fax number takes the place of any /e address; SendByMapiEx turns it into the gateway
    // address.
    if (fax) r.address = fax_number;
    std::string error;
    const int result = SendByMapiEx(r, error);
    if (result != 0) {
      shell::WriteLog(error);
      shell::LogJobResult(error, false);
      if (!r.quiet) std::printf("%s\n", error.c_str());
      // The exit code is 50 plus the send result, so a -1 (nothing sent) becomes 49.
      return 50 + result;
    }
    // The success entry in the event log lists the attachments separated by commas.
    const std::string list = shell::LinesToCommaList(r.attachments);
    shell::LogJobResult((fax ? "Courlane complete for fax to " + fax_number : "Courlane complete for email to " + r.address) +
                            " of file " + list,
                        true);
    return 0;
  } catch (...) {
    // Any exception ends the run with exit code 1.
    return 1;
  }
}

}  // namespace tessara::mailsender

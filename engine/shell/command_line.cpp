// Passes 1 to 4 and the final step of the command line, the argument model
// and the process's own command line.  The per-letter switch groups of
// pass 5 are in command_line_switches.cpp.
#include "engine/shell/command_line.h"

#include <sys/stat.h>

#include <utility>

#include "engine/shell/command_line_internal.h"
#include "engine/shell/confine.h"
#include "engine/shell/config.h"
#include "engine/shell/help_text.h"
#include "engine/shell/job_params.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::shell {

bool HelpShown = false;
std::string AskFolder;
std::string MergeSpec;
std::string ConvertSpec;

namespace {

std::string g_program;
std::vector<std::string> g_args;
std::string g_short_name = "tessara";
HelpWriter g_help_writer = nullptr;

bool first_component_is_root_folder(std::string_view arg) {
  // arg begins with "/"; its first component runs to the next "/".
  std::string_view rest = arg.substr(1);
  std::size_t slash = rest.find('/');
  std::string component(rest.substr(0, slash));
  if (component.empty() || component == "." || component == "..") return false;
  std::string path = "/" + component;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string quote_if_blank(const std::string& text) {
  if (text.find(' ') == std::string::npos && !text.empty()) return text;
  return "\"" + text + "\"";
}

// Pass 1: the log and quiet switches act before anything else is read.
void pass_log_and_quiet(const std::vector<CommandArgument>& args) {
  bool log_name_changed = false;
  for (const auto& a : args) {
    if (!a.is_switch || a.text.size() < 2) continue;
    SwitchParts s = split_switch(a.text);
    // Only the switches LISTEN and LASTPAGE= are not about the log: a log
    // name may hold any word ("-LOG=listen.log", "-Llisten.log").
    const std::string name = s.word.substr(0, s.word.find('='));
    if (s.letter == 'L' && name != "LISTEN" && name != "LASTPAGE") {
      auto both = [](bool on) {
        ProgramDefaults.general.logging = on;
        CurrentProfile.print.logging = on;
      };
      if (starts_with(s.word, "LOG=")) {
        std::string value = s.value();
        std::string upper = to_upper(value);
        if (upper == "OFF") {
          both(false);
        } else if (upper == "ON") {
          both(true);
        } else {
          both(true);
          ProgramDefaults.general.logname = ShortString(value);
          log_name_changed = true;
        }
      } else if (s.word == "LOG") {
        both(true);
      } else {
        both(true);
        if (!s.tail.empty()) {
          ProgramDefaults.general.logname = ShortString(s.tail);
          log_name_changed = true;
        }
      }
    } else if (s.letter == 'Q') {
      if (s.word == "Q" || s.word == "QUIET")
        ProgramDefaults.general.quiet = true;
      else if (starts_with(s.word, "QUIET="))
        ProgramDefaults.general.quiet = to_upper(s.value()) != "OFF";
    }
  }
  // A new log name moves the log at once.
  if (log_name_changed) ResolveDataPaths();
}

bool named_switch(const CommandArgument& a, std::string_view name_with_equals) {
  if (!a.is_switch || a.text.size() <= name_with_equals.size()) return false;
  return istarts_with(std::string_view(a.text).substr(1), name_with_equals);
}

// Pass 2: a named profile, read over the master profile (its keys only).
bool pass_profile(const std::vector<CommandArgument>& args) {
  for (const auto& a : args) {
    if (!named_switch(a, "PROFILE=")) continue;
    std::string name = a.text.substr(9);
    if (!LoadProfile(name, true)) {
      WriteLog("Profile \"" + name + "\" not found");
      return false;
    }
  }
  return true;
}

// Pass 3: a named service and what its type implies.
bool pass_service(const std::vector<CommandArgument>& args) {
  for (const auto& a : args) {
    if (!named_switch(a, "SERVICE=")) continue;
    std::string name = a.text.substr(9);
    if (!ReadServiceRecord(name)) {
      WriteLog("Service name not found: " + name);
      return false;
    }
    // The engine does not serve LPD; the feeder programs check the type themselves.
    const std::string program = to_lower(ProgramShortName());
    const bool feeder = program == "ztlpd" || program == "ztlisten" || program == "ztdespool" || program == "ztftpdespool";
    if (CurrentService.Type == service_lpd && !feeder) {
      WriteLog("Service type is ZTLPD, please run the ZTLPD program: " + name);
      return false;
    }
    if (CurrentService.Type == service_despool) {
      CurrentProfile.profile.despool = true;
      CurrentProfile.profile.waitforit = true;
      CurrentProfile.profile.delete_ = true;
    } else if (CurrentService.Type == service_listen) {
      if (CurrentService.Port == 0) CurrentService.Port = 9100;
      CurrentProfile.profile.listen = true;
      CurrentProfile.profile.overwrite = "protect";
    }
    if (!ProfileName.empty() && CurrentService.Profile.empty())
      CurrentService.Profile = ShortString(ProfileName);
    // The service's printer takes the jobs it serves here, as the feeders'
    // engine command line ("/p") gives it; a -p switch of this line still wins.
    if (!CurrentService.Printer.empty()) CurrentProfile.print.print_name = CurrentService.Printer;
  }
  return true;
}

// Pass 4: switches that choose the default e-mail or fax method copy that
// method's settings before the other switches apply.
void pass_default_methods(const std::vector<CommandArgument>& args) {
  for (const auto& a : args) {
    if (!a.is_switch || a.text.size() < 2) continue;
    std::string word = to_upper(std::string_view(a.text).substr(1));
    std::string head = word.substr(0, word.find('='));
    if (starts_with(word, "EMAIL")) {
      if (head == "EMAILCDO") ProgramDefaults.email.defaulttype = "CDO";
      else if (head == "EMAILMAPI") ProgramDefaults.email.defaulttype = "Mapi";
      else if (head == "EMAILOUTLOOK") ProgramDefaults.email.defaulttype = "Outlook";
      else if (head == "EMAILSMTP") ProgramDefaults.email.defaulttype = "Smtp";
      ChooseDefaultEmailType();
    }
    if (starts_with(word, "FAX")) {
      if (head == "FAXMAPI") ProgramDefaults.fax.defaulttype = "Mapi";
      else if (head == "FAXWINFAXPRO") ProgramDefaults.fax.defaulttype = "WinFaxPro";
      else if (head == "FAX32") ProgramDefaults.fax.defaulttype = "Fax32";
      ChooseDefaultFaxType();
    }
    if (starts_with(word, "X")) {
      ProgramDefaults.fax.defaulttype = "WinFaxPro";
      ChooseDefaultFaxType();
    }
  }
}

// True when a switch of the command line chose the collision policy itself.
bool policy_switch_given(const std::vector<CommandArgument>& args) {
  for (const auto& a : args) {
    if (!a.is_switch || a.text.size() < 2) continue;
    std::string rest = to_lower(std::string_view(a.text).substr(1));
    if (starts_with(rest, "protect") || starts_with(rest, "rename") ||
        starts_with(rest, "overwrite"))
      return true;
  }
  return false;
}

void final_step(const std::vector<CommandArgument>& args, const std::vector<std::string>& inputs) {
  if (!inputs.empty()) FileNames = join_lines(inputs);
  // A fax judges the names as given: the lookup leaves out what names no file.
  AttachmentNames = Attachments;
  Attachments = ExpandAttachmentList(Attachments, false);

  const bool despool = CurrentProfile.profile.despool;
  const bool listen = CurrentProfile.profile.listen;
  if (despool || listen) {
    auto lines = split_lines(PrintToNames);
    if (lines.size() > 1) lines.resize(1);
    PrintToNames = join_lines(lines);
  }
  // PDF print-to names are made per input, once the inputs are expanded.

  if (ProfileName.empty() && (despool || listen) && !policy_switch_given(args))
    CurrentProfile.profile.overwrite = ShortString(ProgramDefaults.general.svcoverwrite);

  if (despool) {
    if (!FileNames.empty()) {
      auto dirs = split_lines(CurrentService.Directory);
      for (auto& f : split_lines(FileNames)) dirs.push_back(std::move(f));
      CurrentService.Directory = join_lines(dirs);
    } else {
      FileNames = CurrentService.Directory;
    }
  }
}

}  // namespace

// --- Helpers shared with the switch groups -----------------------------------------

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

SwitchParts split_switch(std::string_view arg) {
  SwitchParts s;
  s.raw = std::string(arg);
  if (arg.size() < 2) return s;
  s.word = to_upper(arg.substr(1));
  s.letter = s.word[0];
  std::string tail;
  for (char c : arg.substr(2))
    if (c != '"') tail += c;
  std::size_t b = tail.find_first_not_of(" \t");
  std::size_t e = tail.find_last_not_of(" \t");
  s.tail = b == std::string::npos ? std::string() : tail.substr(b, e - b + 1);
  return s;
}

std::string SwitchParts::value() const {
  std::size_t eq = tail.find('=');
  return eq == std::string::npos ? std::string() : tail.substr(eq + 1);
}

void append_line(std::string& list, std::string_view line) {
  auto lines = split_lines(list);
  lines.emplace_back(line);
  list = join_lines(lines);
}

// --- Arguments ------------------------------------------------------------------

bool IsSwitchArgument(std::string_view arg) {
  if (arg.empty()) return false;
  if (arg[0] == '-') return true;
  if (arg[0] != '/') return false;
  return !first_component_is_root_folder(arg);
}

std::vector<CommandArgument> ClassifyArguments(const std::vector<std::string>& args) {
  std::vector<CommandArgument> out;
  out.reserve(args.size());
  bool switches_ended = false;
  for (const auto& a : args) {
    if (!switches_ended && a == "--") {
      switches_ended = true;
      continue;
    }
    // The GNU spelling of quiet is the quiet switch.
    if (!switches_ended && a == "--quiet") {
      out.push_back({"-q", true, false});
      continue;
    }
    out.push_back({a, !switches_ended && IsSwitchArgument(a), switches_ended});
  }
  return out;
}

std::string MaskedCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quote_if_blank(std::string(program));
  bool switches_ended = false;
  for (const auto& a : args) {
    // After "--" the arguments are file names, shown as given.
    if (a == "--") switches_ended = true;
    line += ' ';
    line += quote_if_blank(switches_ended ? a : HideArgumentPasswords(a));
  }
  return line;
}

void SetProgramArguments(std::string program, std::vector<std::string> args) {
  g_program = std::move(program);
  g_args = std::move(args);
  std::string name, ext;
  SplitPath(g_program, nullptr, &name, &ext);
  g_short_name = name.empty() ? std::string("tessara") : name;
  program_info().command_line = MaskedCommandLine(g_program, g_args);
}

void SetProgramArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  SetProgramArguments(argc > 0 && argv[0] ? argv[0] : "tessara", std::move(args));
}

const std::vector<std::string>& ProgramArguments() { return g_args; }
const std::string& ProgramShortName() { return g_short_name; }

// --- Help ------------------------------------------------------------------------

void SetHelpWriter(HelpWriter writer) { g_help_writer = writer; }

void ShowCommandLineHelp() {
  if (!g_help_writer) return;
  for (std::string_view line : command_line_help_lines()) g_help_writer(std::string(line));
}

void ResetCommandLineState() {
  HelpShown = false;
  AskFolder = CurrentFolder;
  MergeSpec.clear();
  ConvertSpec.clear();
}

// --- Parsing ----------------------------------------------------------------------

bool ParseCommandLine() { return ParseCommandLine(g_args); }

bool ParseCommandLine(const std::vector<std::string>& raw_args) {
  if (AskFolder.empty()) AskFolder = CurrentFolder;
  const std::vector<CommandArgument> args = ClassifyArguments(raw_args);

  pass_log_and_quiet(args);
  // A job from outside the machine is judged as one from its first switch
  // on, wherever its feeder put "-outside", or whatever program its service
  // started that then started this one (the mark in the environment).  The
  // mark an input file carries makes that input a received job's, not the
  // run: the switches here are the owner's.
  TakeReceivedJobMark();
  for (const auto& a : args)
    if (a.is_switch && a.text.size() > 1 &&
        (iequals(std::string_view(a.text).substr(1), "OUTSIDE") || istarts_with(std::string_view(a.text).substr(1), "OUTSIDE=")))
      CommandParameters.from_outside = true;
  if (!pass_profile(args)) return false;
  if (!pass_service(args)) return false;
  pass_default_methods(args);

  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const CommandArgument& a = args[i];
    if (!a.is_switch) {
      if (!a.text.empty()) inputs.push_back(a.text);
      continue;
    }
    if (a.text == "/" || a.text == "-") {
      inputs.emplace_back("-");
      continue;
    }
    const CommandArgument* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
    SwitchOutcome outcome = apply_switch(split_switch(a.text), next);
    if (outcome == SwitchOutcome::bad) {
      WriteLog("Bad parameter: " + a.text);
      return false;
    }
    if (outcome == SwitchOutcome::took_next) ++i;
  }

  final_step(args, inputs);
  return true;
}

}  // namespace tessara::shell

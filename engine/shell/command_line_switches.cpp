// Pass 5 of the command line: each switch by its letter, the rows of a group
// tried in order, and the OPTIONS= list.
#include <optional>

#include "engine/shell/command_line_internal.h"
#include "engine/shell/confine.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/config.h"
#include "engine/shell/job_params.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::shell {

namespace {

using Outcome = SwitchOutcome;
// Short names for the two outcomes most groups return; only the P group reports that it used up
// the following argument as well.
constexpr Outcome ok = Outcome::accepted;
constexpr Outcome bad = Outcome::bad;

// Each accessor returns a reference into the global settings records, so every switch writes in
// place over whatever the profile and service passes set before pass 5.
ProfileRecord::Profile& prof() { return CurrentProfile.profile; }
ProfileRecord::Print& print() { return CurrentProfile.print; }
ProfileRecord::Tessara& zt() { return CurrentProfile.tessara; }
ProfileRecord::Fax& fax() { return CurrentProfile.fax; }
ProfileRecord::Email& email() { return CurrentProfile.email; }
DefaultsRecord::General& general() { return ProgramDefaults.general; }

// Compares against the upper-cased word, so patterns must be written in upper case, and a prefix
// such as "CONFIRM" also matches longer words like "CONFIRMX".
bool begins(const SwitchParts& s, std::string_view text) { return starts_with(s.word, text); }

// A whole number, or nothing when the text is not one: the caller decides
// whether that is a bad switch or ignored.
std::optional<std::int32_t> whole_number(const std::string& text) { return parse_int32(text); }

// An e-mail recipient switch: a file or PDF job mails its output afterwards.
void email_request(bool also_file_type) {
  // Type 5 is what the PDF switch sets and 2 what a print-to-file switch sets; such a job keeps
  // its type and gets subtype 1. Any other job becomes type 3. For example, /PDF then /EMAIL=x
  // leaves type 5 with subtype 1, while /EMAIL=x alone gives type 3.
  auto& t = prof().type;
  if (t == 5 || (also_file_type && t == 2))
    prof().subtype = 1;
  else
    t = 3;
}

// The prefix form is tested before the bare word. Any A switch that is not one of these words is
// an attachment list, so the A group never reports a bad switch.
Outcome group_a(const SwitchParts& s) {
  if (begins(s, "ASKFORFILES=")) {
    prof().askforfiles = true;
    // The folder keeps its case as typed; "/ASKFORFILES=" leaves AskFolder empty, because
    // ParseCommandLine fills it from CurrentFolder only before the switches are read.
    AskFolder = s.value();
  } else if (s.word == "ASKFORFILES") {
    prof().askforfiles = true;
  } else if (begins(s, "AUTOTAB=")) {
    // A value other than ON or OFF is accepted and leaves the setting as it was.
    std::string v = to_upper(s.value());
    if (v == "ON") zt().auto_tab = true;
    else if (v == "OFF") zt().auto_tab = false;
  } else if (s.word == "AUTOTAB") {
    zt().auto_tab = true;
  } else if (s.word == "AUTOTABOFF") {
    zt().auto_tab = false;
  } else {
    // The help's own form is /A"<fn1, fn2, ...>": the blanks after the
    // commas are not part of the names.
    std::string names;
    // Only spaces are trimmed from each name, and an all-blank name still adds its comma. For
    // example, the tail "a, ,b" becomes "a,,b".
    for (const std::string& name : split_comma_list(s.tail)) {
      std::size_t b = name.find_first_not_of(' ');
      std::size_t e = name.find_last_not_of(' ');
      if (!names.empty()) names += ',';
      if (b != std::string::npos) names += name.substr(b, e - b + 1);
    }
    // The whole list from one /A switch becomes one line of Attachments; final_step expands the
    // list later.
    append_line(Attachments, names);
  }
  return ok;
}

Outcome group_b(const SwitchParts& s) {
  // Only exact words match; any other B switch is bad.
  static constexpr std::pair<std::string_view, std::string_view> kDuplex[] = {
      {"BH", "horizontal"}, {"BV", "vertical"}, {"BL", "left"}, {"BT", "top"}, {"BN", "simplex"}};
  for (const auto& [word, duplex] : kDuplex) {
    if (s.word == word) {
      prof().duplex = duplex;
      return ok;
    }
  }
  return bad;
}

Outcome group_c(const SwitchParts& s) {
  // A count that is not a whole number makes the switch bad. For COLLATE=, any value but OFF gives
  // 1.
  if (begins(s, "COPIES=")) {
    auto n = whole_number(s.value());
    if (!n) return bad;
    prof().pscopies = *n;
  } else if (begins(s, "COLLATE=")) {
    prof().pscollate = to_upper(s.value()) == "OFF" ? 0 : 1;
  } else if (begins(s, "CONFIRM=")) {
    email().confirm = to_upper(s.value()) != "OFF";
  } else if (begins(s, "CONFIRM")) {
    email().confirm = true;
  } else if (begins(s, "CONVERT=")) {
    ConvertSpec = s.value();
  } else if (!s.tail.empty()) {
    prof().raw_baud = ShortString(s.tail);
  } else {
    return bad;
  }
  return ok;
}

Outcome group_d(const SwitchParts& s) {
  // Any value but OFF turns debugging on.
  if (begins(s, "DEBUG=")) {
    general().debug = to_upper(s.value()) != "OFF";
  } else if (s.word == "DEBUG") {
    general().debug = true;
  } else if (s.word == "DEBUGOFF") {
    general().debug = false;
  } else if (s.word == "DESPOOL") {
    prof().despool = true;
    prof().waitforit = true;
    prof().delete_ = true;
    prof().renamefile = true;
    prof().overwrite = "protect";
    CurrentService.Type = service_despool;
  } else if (s.word == "DEVICEFONT") {
    prof().usedevfont = true;
  } else if (s.tail.empty()) {
    prof().delete_ = true;
  } else {
    return bad;
  }
  return ok;
}

Outcome group_e(const SwitchParts& s) {
  // The table is used twice: the exact word only sets type 3, because pass 4 already chose the
  // method; "word=" further down also sets the recipient and method.
  static constexpr std::pair<std::string_view, std::string_view> kMethods[] = {
      {"EMAILCDO", "CDO"}, {"EMAILMAPI", "Mapi"}, {"EMAILOUTLOOK", "Outlook"}, {"EMAILSMTP", "Smtp"}};
  for (const auto& [word, method] : kMethods) {
    if (s.word == word) {
      prof().type = 3;  // the method itself was chosen before
      return ok;
    }
  }
  if (begins(s, "EMAIL=")) {
    email().to = s.value();
    // Passing true lets a print-to-file job (type 2) keep its type and send its output afterwards.
    email_request(true);
    return ok;
  }
  if (begins(s, "EMAILBCC=")) {
    email().bcc = s.value();
    return ok;
  }
  if (begins(s, "EMAILCC=")) {
    email().cc = s.value();
    return ok;
  }
  for (const auto& [word, method] : kMethods) {
    if (begins(s, std::string(word) + "=")) {
      email().to = s.value();
      email().type = method;
      // Passing false means a type 2 job becomes type 3 here; only a PDF job keeps its type.
      email_request(false);
      return ok;
    }
  }
  if (begins(s, "EMAILFROM=")) {
    email().from = ShortString(s.value());
  } else if (begins(s, "EMAILFROMADDRESS=")) {
    email().fromaddress = ShortString(s.value());
  } else if (begins(s, "EMAILPASS=")) {
    // The item holds the stored (scrambled) form; the sender unscrambles it.
    email().password = ScramblePassword(ShortString(s.value()));
  } else if (begins(s, "EMAILPORT=")) {
    // A port that is not a whole number makes the switch bad.
    auto n = whole_number(s.value());
    if (!n) return bad;
    email().port = *n;
  } else if (begins(s, "EMAILPROFILE=")) {
    email().profile = ShortString(s.value());
  } else if (begins(s, "EMAILSERVER=")) {
    email().server = ShortString(s.value());
  } else if (begins(s, "EMAILUSER=")) {
    email().user = ShortString(s.value());
  } else if (begins(s, "EMAILHTML=")) {
    // Values other than ON or OFF are ignored.
    std::string v = to_upper(s.value());
    if (v == "ON") email().html = true;
    else if (v == "OFF") email().html = false;
  } else if (s.word == "EMAIL") {
    // A bare /EMAIL clears any recipient given earlier on the line.
    email().to.clear();
    email_request(true);
  } else if (s.tail.empty()) {
    prof().eject_at_end = true;
  } else {
    return bad;
  }
  return ok;
}

// /F<name> and /F=<name>: print to a file (or print-to name).
void print_to_file(const SwitchParts& s) {
  // An e-mail job turns into a file job that still mails (subtype 1); a PDF job keeps type 5.
  if (prof().type == 3) prof().subtype = 1;
  if (prof().type != 5) prof().type = 2;
  print().printtofile = true;
  // With "/F=name" the tail would be "=name", so the value after "=" is taken; "/Fname" uses the
  // tail as it is.
  PrintToName = starts_with(s.word, "F=") ? s.value() : s.tail;
  std::string entry = PrintToName;
  if (entry.find('?') == std::string::npos) entry = replace_all(entry, ",", "\n");
  for (const auto& line : split_lines(entry)) append_line(PrintToNames, line);
  PrintToName.clear();
}

Outcome group_f(const SwitchParts& s) {
  // Same two-step pattern as the e-mail methods: the exact word picks the fax type, and "word="
  // also sets the method and recipient.
  static constexpr std::pair<std::string_view, std::string_view> kMethods[] = {
      {"FAX32", "Fax32"}, {"FAXMAPI", "Mapi"}, {"FAXWINFAXPRO", "WinFaxPro"}};
  for (const auto& [word, method] : kMethods) {
    if (s.word == word) {
      prof().type = 4;
      return ok;
    }
  }
  if (begins(s, "FAX=")) {
    prof().type = 4;
    fax().to = ShortString(s.value());
    return ok;
  }
  for (const auto& [word, method] : kMethods) {
    if (begins(s, std::string(word) + "=")) {
      prof().type = 4;
      fax().type = method;
      fax().to = ShortString(s.value());
      return ok;
    }
  }
  if (begins(s, "FAXCOVERPG=")) {
    fax().coverpage = ShortString(s.value());
  } else if (begins(s, "FAXFROMNUM=")) {
    fax().fromnumber = ShortString(s.value());
  } else if (begins(s, "FAXFROM=")) {
    fax().from = ShortString(s.value());
  } else if (begins(s, "FAXPROFILE=")) {
    fax().profile = ShortString(s.value());
  } else if (begins(s, "FAX")) {
    prof().type = 4;
    fax().to.clear();  // the fax form asks for it
  } else if (begins(s, "FIRSTPAGE=")) {
    // Unlike COPIES=, a page number that is not a whole number is silently ignored.
    if (auto n = whole_number(s.value())) prof().psfirstpage = *n;
  } else {
    if (!OutputNameWritable(s.raw)) return bad;
    print_to_file(s);
  }
  return ok;
}

Outcome group_i(const SwitchParts& s) {
  if (begins(s, "INIT=")) {
    print().printinit_file = ShortString(s.value());
  } else if (begins(s, "IMAGEFILTER=")) {
    prof().imagefilter = s.value();
  } else if (begins(s, "INPUTFILTER=")) {
    prof().inputfilter = s.value();
  } else if (s.word == "INTERACTIVE") {
    // INTERACTIVE= also takes a number ("=2" gives level 2); any other non-number is bad.
    InteractiveLevel = 1;
  } else if (begins(s, "INTERACTIVE=")) {
    std::string v = to_upper(s.value());
    if (v == "ON") {
      InteractiveLevel = 1;
    } else if (v == "OFF") {
      InteractiveLevel = 0;
    } else {
      auto n = whole_number(s.value());
      if (!n) return bad;
      InteractiveLevel = *n;
    }
  } else if (s.tail.empty()) {
    print().wprn_charset = "iso";
  } else {
    return bad;
  }
  return ok;
}

Outcome group_j(const SwitchParts& s) {
  // The subject keeps its case as typed and is set for both fax and e-mail.
  if (s.tail.empty()) return bad;
  fax().subject = ShortString(s.tail);
  email().subject = ShortString(s.tail);
  return ok;
}

Outcome group_k(const SwitchParts& s) {
  // KIOSK is accepted and changes nothing; only a bare /K sets keepalive.
  if (s.word == "KIOSK") return ok;
  if (!s.tail.empty()) return bad;
  prof().keepalive = true;
  return ok;
}

Outcome group_l(const SwitchParts& s) {
  // Matches a listen service from pass 3: port 9100 is used only when no port was set.
  if (s.word == "LISTEN") {
    prof().overwrite = "protect";
    prof().listen = true;
    CurrentService.Type = service_listen;
    if (CurrentService.Port == 0) CurrentService.Port = 9100;
  } else if (begins(s, "LASTPAGE=")) {
    if (auto n = whole_number(s.value())) prof().pslastpage = *n;
  } else if (s.word == "L" || s.word.find("LOG") != std::string::npos) {
    // acted on in the first pass
  } else {
    return bad;
  }
  return ok;
}

Outcome group_m(const SwitchParts& s) {
  if (begins(s, "MERGE=")) {
    MergeSpec = s.value();
  } else if (s.word == "MINIPAGE") {
    zt().mini_pages = false;
  } else if (begins(s, "MINIPAGE=")) {
    zt().mini_pages = to_upper(s.value()) != "ON";
  } else if (s.word == "MINIMIZE") {
    general().minimize = true;
  } else if (s.word == "MINIMIZEOFF") {
    general().minimize = false;
  } else if (!s.tail.empty()) {
    fax().from = ShortString(s.tail);
    email().from = ShortString(s.tail);
  } else {
    return bad;
  }
  return ok;
}

Outcome group_n(const SwitchParts& s) {
  if (s.word == "NICEMARGINS") {
    zt().nice_margins = true;
  } else if (!s.tail.empty()) {
    fax().notes = s.tail;
    email().notes = s.tail;
  } else {
    return bad;
  }
  return ok;
}

Outcome group_o(const SwitchParts& s) {
  // OL gives 2 and OP gives 1, and either one turns automatic orientation off; OA turns it back
  // on.
  if (s.word == "OL" || s.word == "OP") {
    prof().psorientation = s.word == "OL" ? 2 : 1;
    zt().auto_orientation = false;
  } else if (s.word == "OA") {
    zt().auto_orientation = true;
  } else if (begins(s, "OPTIONS=")) {
    // from_outside is set by ParseCommandLine before pass 5, so refusals apply even when -OUTSIDE
    // comes after OPTIONS=.
    ParseOptionsList(s.value());
  } else if (begins(s, "OVERLAY=")) {
    prof().overlay = ShortString(s.value());
  } else if (begins(s, "OUTSIDENAME=")) {
    // A client's text: a plain name for outputs, never a folder, a hidden
    // name, a variable, a wildcard or print-to options.
    std::string name = s.value();
    // For example, "../a:b" becomes ".._a_b", and the leading-dot rule below turns that into
    // "_._a_b".
    for (char& c : name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '*' || c == ':') c = '_';
    if (!name.empty() && name.front() == '.') name.front() = '_';
    KeepAsReceivedName(name);
    CommandParameters.outside_name = ShortString(name);
  } else if (begins(s, "OUTSIDESERVICE=")) {
    // The service a feeder started the engine for: what its owner lets its
    // received jobs do (mail, fax) is read from its section.
    // A handed mark names it already, and no switch moves it.
    if (!ReceivedJobMarkHanded()) SetReceivingService(s.value());
  } else if (s.word == "OUTSIDE" || begins(s, "OUTSIDE=")) {
    // Set by the feeders that start the engine for a job received from
    // outside the machine: it gets the same confinement as one received
    // in-process; "=<folder>" is the feeder's work folder, where its
    // outputs go when it has no output folder of its own.
    CommandParameters.from_outside = true;
    // Only the "=<folder>" form sets the work folder, and not once a handed mark has named it.
    if (s.word != "OUTSIDE" && !ReceivedJobMarkHanded()) SetOutsideWorkFolder(s.value());
  } else if (s.word == "OVERWRITE") {
    prof().overwrite = "overwrite";
  } else if (begins(s, "OVERWRITE=")) {
    // ON gives "overwrite"; any other value gives "protect".
    prof().overwrite = to_upper(s.value()) == "ON" ? "overwrite" : "protect";
  } else {
    return bad;
  }
  return ok;
}

Outcome group_p(const SwitchParts& s, const CommandArgument* next) {
  if (begins(s, "PDF://")) {
    // The name keeps its case: file names on Linux are case-sensitive.
    if (!OutputNameWritable(s.raw)) return bad;
    print().printtofile = true;
    append_line(PrintToNames, std::string(1, s.word[0]) + s.tail);
    PrintToName.clear();
  } else if (begins(s, "PDF")) {
    print().printtofile = true;
    if (prof().type == 3) prof().subtype = 1;
    prof().type = 5;
    // "/PDF?title=Q3" is "/FPDF://?title=Q3": the options go with the name
    // that each input's PDF gets.
    if (s.tail.size() > 2 && s.tail[2] == '?') {
      append_line(PrintToNames, "PDF://" + s.tail.substr(2));
      PrintToName.clear();
    }
  } else if (begins(s, "PORT=")) {
    auto n = whole_number(s.value());
    if (!n) return bad;
    CurrentService.Port = *n;
  } else if (begins(s, "PROFILE=")) {
    // acted on in the second pass
  } else if (s.word == "PROTECT") {
    prof().overwrite = "protect";
  } else if (s.word == "PREVIEW") {
    zt().print_preview = true;
  } else if (begins(s, "PREVIEWOVERLAY=")) {
    zt().previewoverlay = ShortString(s.value());
  } else if (!s.tail.empty()) {
    print().print_name = ShortString(s.tail);
  } else if (next && !next->text.empty() && !next->literal && next->text[0] != '/' &&
             next->text[0] != '-') {
    print().print_name = ShortString(next->text);
    return Outcome::took_next;
  }
  return ok;
}

Outcome group_r(const SwitchParts& s) {
  // Only RENAME sets the policy; a bare /R sets renamefile, and other R words are bad.
  if (s.word == "RENAME") {
    prof().overwrite = "rename";
  } else if (s.tail.empty()) {
    prof().renamefile = true;
  } else {
    return bad;
  }
  return ok;
}

Outcome group_s(const SwitchParts& s) {
  if (begins(s, "SERVICE=")) {
    // acted on in the third pass
  } else if (s.word == "SMARTPRINTOFF") {
    general().smartprint = false;
  } else if (s.word == "SMARTPRINT" || s.word == "SMARTPRINTON") {
    general().smartprint = true;
  } else if (begins(s, "SOCKET=")) {
    auto n = whole_number(s.value());
    if (!n) return bad;
    CurrentService.Port = 0;
    CurrentService.ReadSocket = *n;
  } else if (begins(s, "SPLITJOB=")) {
    // A value that is not a whole number gives 0.
    zt().splitjob = whole_number(s.value()).value_or(0);
  } else if (begins(s, "SUBJECT=")) {
    fax().subject = ShortString(s.value());
    email().subject = ShortString(s.value());
  } else if (s.tail.empty()) {
    // A bare /S sets print_interactive; other unmatched S words are bad.
    print().print_interactive = true;
  } else {
    return bad;
  }
  return ok;
}

Outcome group_t(const SwitchParts& s) {
  // Exact words only, compared in upper case, so "=off" works. "/TRANSLATEPCL=X" has a tail and so
  // becomes a recipient name below.
  if (s.word == "TRANSLATEPCL") {
    zt().translate_pcl = 1;
  } else if (s.word == "TRANSLATEPCL=OFF") {
    zt().translate_pcl = 0;
  } else if (s.word == "TRANSLATEPCL=MAIN") {
    zt().translate_pcl = 2;
  } else if (!s.tail.empty()) {
    fax().name = ShortString(s.tail);
    email().toname = ShortString(s.tail);
  } else {
    return bad;
  }
  return ok;
}

Outcome group_v(const SwitchParts& s) {
  // Only the listed levels pass, and the level is stored in upper case.
  if (begins(s, "VLEVEL=")) {
    std::string level = to_upper(s.value());
    static constexpr std::string_view kLevels[] = {"LO", "LOW", "HIGH", "HI", "RAW", "SPOOLER"};
    bool known = false;
    for (auto l : kLevels) known = known || level == l;
    if (!known) return bad;
    print().print_level = level;
  } else if (begins(s, "VTAGS=")) {
    // Only OFF changes anything; other values are accepted without effect.
    if (to_upper(s.value()) == "OFF") zt().zt_html = false;
  } else if (s.word == "VDEBUG") {
    general().debug = true;
  } else if (s.word == "VDEBUGOFF") {
    general().debug = false;
  } else if (begins(s, "VEXT=")) {
    prof().exttoreg = ShortString(s.value());
  } else if (begins(s, "VFORMAT=")) {
    prof().format = ShortString(s.value());
  } else if (begins(s, "VDOCNAME=")) {
    prof().docname = ShortString(s.value());
  } else if (begins(s, "VUSER=")) {
    prof().username = ShortString(s.value());
  } else if (begins(s, "VPORT=")) {
    // Same effect as LISTEN, but with the given port; a port that is not a whole number is bad.
    auto n = whole_number(s.value());
    if (!n) return bad;
    prof().overwrite = "protect";
    CurrentService.Port = *n;
    prof().listen = true;
  } else if (begins(s, "VINIT=")) {
    print().printinit_file = ShortString(s.value());
  } else if (s.word == "VIEW") {
    zt().print_preview = true;
  } else if (begins(s, "VOVERLAY=")) {
    prof().overlay = ShortString(s.value());
  } else if (begins(s, "VFONT=")) {
    // "Arial,Helvetica,Auto" gives the name "Arial" and the alternatives "Helvetica|Auto".
    std::string v = s.value();
    std::size_t comma = v.find(',');
    if (comma == std::string::npos) {
      print().printfont_name = ShortString(v);
    } else {
      print().printfont_alt = ShortString(replace_all(v.substr(comma + 1), ",", "|"));
      print().printfont_name = ShortString(v.substr(0, comma));
    }
  } else if (s.word == "VRTL") {
    print().print_bidi_rtl = true;
  } else {
    return bad;
  }
  return ok;
}

Outcome group_w(const SwitchParts& s) {
  // WAITFORFILE is matched exactly; a bare /W sets waitforit, and other W words are bad.
  if (s.word == "WAITFORFILE") {
    prof().waitforfile = true;
  } else if (s.tail.empty()) {
    prof().waitforit = true;
  } else {
    return bad;
  }
  return ok;
}

// Always accepted: even an empty tail clears the fax recipient.
Outcome group_x(const SwitchParts& s) {
  prof().type = 4;
  fax().type = "WinFaxPro";
  fax().to = ShortString(s.tail);
  return ok;
}

// Typeface numbers from the OPTIONS= list, matched exactly; the alternative strings are stored as
// written.
struct TypefaceFonts {
  std::string_view number, name, alt;
};
constexpr TypefaceFonts kTypefaces[] = {
    {"4099", "Courier", "CourierPS|Courier New|Auto"},
    {"4101", "CG Times", "Times New Roman|Auto"},
    {"4100", "Helvetica", "Arial|Auto"},
    {"4113", "CG Omega", "Times New Roman,auto"},
    {"4148", "Univers", "Arial,auto"},
};

}  // namespace

// Dispatches on the first letter of the upper-cased word. Letters without a case, such as G, Y and
// Z, are bad. H and ? write the help and set HelpShown.
SwitchOutcome apply_switch(const SwitchParts& s, const CommandArgument* next) {
  switch (s.letter) {
    case '?':
    case 'H':
      ShowCommandLineHelp();
      HelpShown = true;
      return ok;
    case 'A': return group_a(s);
    case 'B': return group_b(s);
    case 'C': return group_c(s);
    case 'D': return group_d(s);
    case 'E': return group_e(s);
    case 'F': return group_f(s);
    case 'I': return group_i(s);
    case 'J': return group_j(s);
    case 'K': return group_k(s);
    case 'L': return group_l(s);
    case 'M': return group_m(s);
    case 'N': return group_n(s);
    case 'O': return group_o(s);
    case 'P': return group_p(s, next);
    case 'Q':
      // Pass 1 already acted on the quiet switch. Here only "Q" or a word containing QUIET is
      // accepted; "/QX" is bad.
      return s.word == "Q" || s.word.find("QUIET") != std::string::npos ? ok : bad;
    case 'R': return group_r(s);
    case 'S': return group_s(s);
    case 'T': return group_t(s);
    case 'U':
      // Only a bare /U is accepted, and it selects utf8.
      if (!s.tail.empty()) return bad;
      print().wprn_charset = "utf8";
      return ok;
    case 'V': return group_v(s);
    case 'W': return group_w(s);
    case 'X': return group_x(s);
    default: return bad;
  }
}

// Items are matched in lower case and by prefix, so "lowertray" sets the lower bin and "style1" or
// "style=bold" sets bold.
void ParseOptionsList(std::string_view list) {
  for (const std::string& item : split_comma_list(list)) {
    // A received job's options only shape the printed result: each item is
    // judged as the engine splits it, whatever quoting brought it here.
    if (CommandParameters.from_outside) {
      // A refused item is logged and skipped; the items after it are still applied.
      if (std::string why = OutsideOptionRefusal(item); !why.empty()) {
        WriteLog("Option refused for a job from outside the machine: " + why);
        continue;
      }
    }
    std::string lower = to_lower(item);
    if (starts_with(lower, "email=")) {
      prof().type = 3;
      // The address comes from the lower-cased copy, while the fax number below keeps the item's
      // case.
      email().to = lower.substr(6);
    } else if (starts_with(lower, "fax=")) {
      prof().type = 4;
      fax().to = ShortString(item.substr(4));
    } else if (starts_with(lower, "lower")) {
      prof().psbinname = "lower";
    } else if (starts_with(lower, "upper")) {
      prof().psbinname = "upper";
    } else if (starts_with(lower, "overlay=")) {
      prof().overlay = ShortString(item.substr(8));
    } else if (starts_with(lower, "style")) {
      std::string rest = lower.substr(5);
      if (rest == "1" || rest == "=bold") print().wprn_bold = true;
    } else if (starts_with(lower, "typeface") && lower.size() > 9) {
      // A "typeface" item needs a separator character and then the number: "typeface=4101" gives
      // "4101".
      std::string number = lower.substr(9);
      for (const auto& t : kTypefaces) {
        if (number != t.number) continue;
        print().printfont_name = t.name;
        print().printfont_alt = t.alt;
        // Every entry except 4099 resets the font width to 0.
        if (t.number != "4099") print().printfont_width = 0;
      }
    }
    // bin=, cpi=, length=, lm=, lpi=, lq, rm=, width= are known and change
    // nothing; anything else is ignored.
  }
}

}  // namespace tessara::shell

/*
 * Decides what a job received from outside the machine may cause by looking its capability up in a
 * fixed table. A row with a service key is allowed only when the receiving service's section of
 * the services file sets that key to a nonzero integer; a row without one, or a capability no row
 * lists, is refused with a reason for the log. Local jobs are always allowed. The sender checks
 * take the configured mail and fax senders once, on first need, and put them back over any
 * different sender a received job set, logging each refusal.
 */
#include "engine/shell/received_capability.h"

#include "engine/shell/config.h"
#include "engine/shell/ini_file.h"
#include "engine/shell/job_params.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"

namespace tessara::shell {

namespace {

// Who may turn a row on for a received job: nobody, or the service's owner
// by a key of the service's section.
struct row {
  capability what;
  const char* service_key;  // nullptr: never
  const char* why;
};

// Scanned in order by ReceivedJobMay, which stops at the first row for the capability asked; each
// capability has one row here.
constexpr row kRows[] = {
    {capability::send_mail, "AllowMail", "its service does not let received jobs mail (AllowMail)"},
    {capability::choose_mail_sender, nullptr, "its mail goes from the service's own sender"},
    {capability::send_fax, "AllowFax", "its service does not let received jobs fax (AllowFax)"},
    {capability::choose_fax_sender, nullptr, "its fax goes from the service's own sender"},
    {capability::start_program, nullptr, "it starts no program"},
    {capability::show_dialog, nullptr, "nothing it asks for is shown on its service's display"},
    {capability::environment_variable, nullptr, "its names read nothing of the process environment"},
    {capability::control_character, nullptr, "its names make no control character"},
    {capability::fetch_url, nullptr, "a URL"},
    {capability::read_outside_base, nullptr, "outside its base folder"},
    {capability::name_certificate, nullptr, "it names no certificate; the service's print-to name signs"},
    {capability::load_settings, nullptr,
     "it reads profiles only from the administrator's profile folders, and no list or setting from where received jobs write"},
};

// Empty until SetReceivingService gives a name; while empty, service_turns_on uses
// CurrentService.Name instead.
std::string receiving_service;

// Reloads the services file on each call. The value is trimmed of blanks before parsing: " 1 \r"
// gives "1", so true; "0", "yes" or an all-blank value give false.
bool service_turns_on(const char* key) {
  const std::string& name = !receiving_service.empty() ? receiving_service : CurrentService.Name;
  if (name.empty() || ServicesFile.empty()) return false;
  const auto value = IniFile::load(ServicesFile).value(name, key);
  if (!value) return false;
  const std::size_t from = value->find_first_not_of(" \t"), to = value->find_last_not_of(" \t\r");
  if (from == std::string::npos) return false;
  const auto n = parse_integer(std::string_view(*value).substr(from, to + 1 - from));
  return n && *n != 0;
}

// Filled by NoteConfiguredSenders; noted stays false until then, and the Keep functions take that
// snapshot on their first call only.
struct senders {
  bool noted = false;
  std::string mail_name, mail_address, fax_name;
} configured;

// The sender the settings give the e-mail method, when the profile named none.
std::pair<std::string, std::string> settings_mail_sender() {
  const auto& d = ProgramDefaults;
  // The profile's method, else the defaults' defaulttype, lowercased; any other name, empty
  // included, uses the SMTP settings.
  const std::string method = to_lower(CurrentProfile.email.type.empty() ? d.email.defaulttype : CurrentProfile.email.type);
  if (method == "cdo") return {d.email_cdo.from, d.email_cdo.fromaddress};
  if (method == "mapi") return {d.email_mapi.from, d.email_mapi.fromaddress};
  if (method == "outlook") return {d.email_outlook.from, d.email_outlook.fromaddress};
  return {d.email_smtp.from, d.email_smtp.fromaddress};
}

// Puts the configured value back in place of a job's own, and says so.
void keep(std::string& value, const std::string& configured_value, capability what, const char* road) {
  // An unchanged value needs no verdict; otherwise the log shows the refused value and the
  // configured one, or "none set" when it is empty.
  if (value == configured_value) return;
  const capability_verdict v = ReceivedJobMay(what);
  if (v.allowed) return;
  WriteLog(std::string(road) + " " + value + " refused for a job from outside the machine: " + v.why + " (" +
           (configured_value.empty() ? std::string("none set") : configured_value) + ")");
  value = configured_value;
}

}  // namespace

capability_verdict ReceivedJobMay(capability what, bool from_outside) {
  // A default verdict: allowed, with an empty reason.
  if (!from_outside) return {};
  for (const row& r : kRows) {
    if (r.what != what) continue;
    if (r.service_key && service_turns_on(r.service_key)) return {};
    return {false, r.why};
  }
  return {false, "not a received job's to do"};
}

capability_verdict ReceivedJobMay(capability what) { return ReceivedJobMay(what, CommandParameters.from_outside); }

bool ReceivedJobMayOrSay(capability what, std::string_view road) {
  const capability_verdict v = ReceivedJobMay(what);
  if (!v.allowed) WriteLog(std::string(road) + " refused for a job from outside the machine: " + v.why);
  return v.allowed;
}

void SetReceivingService(const std::string& name) { receiving_service = name; }

const std::string& ReceivingService() { return receiving_service; }

void NoteConfiguredSenders() {
  const auto& p = CurrentProfile;
  // Name and address are filled from the method's settings separately: a profile giving only an
  // address keeps it and takes the settings' name.
  configured = {true, p.email.from, p.email.fromaddress, p.fax.from};
  // A profile that names no sender mails from the method's settings.
  const auto [name, address] = settings_mail_sender();
  if (configured.mail_address.empty()) configured.mail_address = address;
  if (configured.mail_name.empty()) configured.mail_name = name;
}

void KeepConfiguredMailSender(std::string& name, std::string& address) {
  // A local job keeps whatever it set, and no snapshot is taken.
  if (!CommandParameters.from_outside) return;
  if (!configured.noted) NoteConfiguredSenders();
  // Address and name are each checked and logged on their own.
  keep(address, configured.mail_address, capability::choose_mail_sender, "E-mail sender address");
  keep(name, configured.mail_name, capability::choose_mail_sender, "E-mail sender name");
}

void KeepConfiguredFaxSender(std::string& name) {
  if (!CommandParameters.from_outside) return;
  if (!configured.noted) NoteConfiguredSenders();
  keep(name, configured.fax_name, capability::choose_fax_sender, "Fax sender name");
}

}  // namespace tessara::shell

// What a job received from outside the machine may cause.
//
// A received job (listener, despooler, the socket hand-over, and the LPD
// server's and the FTP despooler's jobs) prints and writes output files in
// its output folder; everything else it could cause is one row of this
// table, decided by ReceivedJobMay.  Every road a job could take to one of
// them (a "!" command or switch, a print-to name's scheme or option, an
// option item, a variable in a name, a file or URL it names) asks it, so a
// road no one listed still meets the same answer.  Where a received job may
// write is the output gate's (confine.h).
#pragma once

#include <string>
#include <string_view>

namespace tessara::shell {

enum class capability {
  send_mail,             // !EMAIL, /EMAIL= on any line, ?email=, the email= option
  choose_mail_sender,    // /EMAILFROMADDRESS=, /EMAILFROM=, ?emailfrom...=
  send_fax,              // !FAX, !FAX32, !WINFAX, /X, FAX32://, the fax= option
  choose_fax_sender,     // /FAXFROM=, /FAXFROMNUM=
  start_program,         // !RUN, !RUNWAIT, !COURLANE, /POSTVIEW, ?view (a viewer)
  show_dialog,           // ?showdialog and every other dialog a job could ask for
  environment_variable,  // ${NAME} from the process environment, ENV in markup
  control_character,     // ${10}, ${H0A}, ${O12}, ${^J}: a C0 character or DEL in a name
  fetch_url,             // a URL as input, overlay, image, attachment or option
  read_outside_base,     // a file outside the job's base folder
  name_certificate,      // a signing certificate named by the job
  load_settings,         // a profile, list or settings file from where received jobs write
};

struct capability_verdict {
  bool allowed = true;
  std::string why;  // empty when allowed
};

// The one rule: whether the job in hand may cause `what`, and if not why
// (for the log line).  A local job may do everything; a received job
// (CommandParameters.from_outside) only what the table allows: mail and fax
// only where its service turns them on (AllowMail=1, AllowFax=1 in the
// service's section of the services file), the rest never.
capability_verdict ReceivedJobMay(capability what);
// The same for a job whose origin its caller holds.
capability_verdict ReceivedJobMay(capability what, bool from_outside);

// ReceivedJobMay, with the refusal logged as "<what> refused for a job
// from outside the machine: <why>".
bool ReceivedJobMayOrSay(capability what, std::string_view road);

// The service whose received job this engine runs, for an engine that a
// feeder started for it ("-outsideservice=NAME"); otherwise the service the
// engine serves itself (-service=).
void SetReceivingService(const std::string& name);
const std::string& ReceivingService();

// Takes the senders the configuration gives (the e-mail sender's name and
// address, the fax sender's name and number), before the received job in
// hand says anything.
void NoteConfiguredSenders();

// A received job's mail and fax go from the configured sender, never one
// the job chose: a different one is put back (and the refusal logged).
void KeepConfiguredMailSender(std::string& name, std::string& address);
// The fax's sender is the one the final request names (sendfax's -f): it
// is decided there, whatever road (a switch, a print-to name's ?fromname=)
// set it.
void KeepConfiguredFaxSender(std::string& name);

}  // namespace tessara::shell

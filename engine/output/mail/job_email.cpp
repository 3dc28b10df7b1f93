#include "engine/output/mail/job_email.h"

#include "engine/output/mail/email_send.h"

#include "engine/shell/exit_codes.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::output {

std::string* job_email_request::text_field(std::string_view key) {
  const std::pair<std::string_view, std::string*> items[] = {
      {"emailname", &to_name}, {"emailcc", &cc},     {"emailbcc", &bcc},
      {"emailsubject", &subject}, {"emailnotes", &notes}, {"emailfrom", &from}, {"emailfromaddress", &from_address}};
  for (const auto& [name, field] : items)
    if (name == key) return field;
  return nullptr;
}

void job_email_request::set_attachments(std::string_view comma_list) {
  std::string lines = shell::AttachmentsEx;
  for (const auto& name : shell::split_lines(shell::CommaListToLines(comma_list))) {
    if (name.empty()) continue;
    if (!shell::OutsideJobMayReach(name)) {
      shell::WriteLog("Attachment refused for a job from outside the machine: " + name);
      continue;
    }
    if (!lines.empty() && lines.back() != '\n') lines += '\n';
    lines += name;
  }
  attachments = lines;
}

bool job_email_request::send(const std::string& file, const std::function<void(const std::string&)>& log) {
  const auto& profile = shell::CurrentProfile.email;
  if (from.empty()) from = profile.from;
  if (from_address.empty()) from_address = profile.fromaddress;
  // The job's own attachments may already stand in front (an
  // "emailattachments" item puts them there): each file goes once, however
  // it was named.
  attachments = DistinctAttachments(attachments + "\n" + shell::AttachmentsEx + "\n" + file);

  // The message's recipients and texts come from the options only.
  EmailRecord r = EmailRecordFromProfile(true);
  r.to = to;
  r.toname = to_name;
  r.cc = cc;
  r.bcc = bcc;
  r.subject = subject;
  r.notes = notes;
  r.from = from;
  r.fromaddress = from_address;
  r.attachments = attachments;
  r.confirm = confirm;
  r.html = html;
  std::string error;
  SendEmail(r, error);
  if (!error.empty()) {
    // This line, not an earlier warning of the run, is the one a quiet run
    // shows for its failure.
    const std::string reason = EmailFailureReason(error);
    shell::set_exit_code(EmailExitCode(error));
    shell::set_failure_reason(reason);
    log(reason);
  }
  if (const std::string trace = EmailTraceText(); !trace.empty()) log(error.empty() ? trace : "Email trace: " + trace);
  return error.empty();
}

}  // namespace tessara::output

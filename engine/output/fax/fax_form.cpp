// The compose dialog's side in the engine: the profile's fax items and the
// attachments go in, and what the user leaves goes back into them.
#include <string>

#include "engine/output/fax/fax_send.h"
#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/gui/dialogs.h"

namespace tessara::fax {

namespace {

// Cuts to at most 255 characters (a 300-character text keeps its first 255); shorter text comes
// back unchanged.
std::string cut(std::string text) {
  constexpr std::size_t limit = 255;
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace

// On cancelled or unavailable the profile and attachment lists are left as they were; only ok
// writes the number, name, subject, attachments, notes, type and cover back.
compose_answer ComposeFax(std::string& why) {
  auto& fax = shell::CurrentProfile.fax;
  gui::fax_form form;
  form.method = fax.type;
  form.number = fax.to;
  form.to = fax.name;
  // The Ex list is used when it holds anything, else the plain one; the file list prefers FileName
  // over FileNamesEx.
  form.attachments = shell::LinesToCommaList(!shell::AttachmentsEx.empty() ? shell::AttachmentsEx : shell::Attachments);
  form.files = shell::LinesToCommaList(!shell::FileName.empty() ? shell::FileName : shell::FileNamesEx);
  form.cover = fax.coverpage;
  form.subject = fax.subject;
  form.note = shell::replace_all(fax.notes, "|", "\n");
  form.start_folder = shell::CurrentFolder;
  switch (gui::fax_dialog(form, why)) {
    case gui::shown::cancelled: return compose_answer::cancelled;
    case gui::shown::unavailable: return compose_answer::unavailable;
    case gui::shown::ok: break;
  }
  fax.to = cut(form.number);
  fax.name = cut(form.to);
  fax.subject = cut(form.subject);
  const std::string attachments = shell::CommaListToLines(form.attachments);
  // One list is written to all three attachment variables.
  shell::Attachments = shell::AttachmentsEx = shell::AttachmentNames = attachments;
  // CRLF is replaced before LF, so a Windows line break becomes one "|" and no stray "\r" is left.
  fax.notes = shell::replace_all(shell::replace_all(form.note, "\r\n", "|"), "\n", "|");
  shell::CurrentProfile.profile.type = 4;
  // An empty cover choice keeps the profile's existing cover page.
  if (!form.cover.empty()) fax.coverpage = form.cover;
  return compose_answer::ok;
}

}  // namespace tessara::fax

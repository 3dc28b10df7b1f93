// Dialogs for the engine, shown by a separate module (libtessara_gui.so,
// Qt) that is opened only when a dialog is about to appear: a run that
// shows none maps no GUI library.  Whether a dialog may appear at all
// (quiet, a display) is the caller's decision; these only try to show it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tessara::gui {

enum class shown { ok, cancelled, unavailable };

struct scanners_request {
  std::vector<std::string> sources;  // scanner names, as the user sees them
  int selected = 0;
  bool show = true;   // false: scan at once, and open only to wait for the user
  int pages_read = 0;
  // "Scan (more)" with the index of the scanner chosen: 1 the scan is over,
  // 0 wait for the user, -1 the scanner failed (message set).  Keeps
  // pages_read current.
  std::function<int(int source, std::string& message)> scan;
};

// The "Scanners" dialog.  unavailable (with why) when no dialog could be
// shown, e.g. the module is not installed or the display cannot be opened.
shown scanners_dialog(scanners_request& request, std::string& why);

// Asks for a user name and password for `address` (the password is typed
// masked).  The password never leaves this call except into `password`.
shown login_dialog(const std::string& address, const std::string& realm, std::string& user, std::string& password,
                   std::string& why);

// The e-mail confirm dialog: the user checks and completes a message.  On
// ok the fields hold what the user left in them; `note` is the message text
// with its line breaks.
struct email_form {
  std::string method;  // shown in the caption, "Email via " + method
  std::string to, cc, bcc;
  std::string attachments;  // a comma list (names holding a blank in double quotes)
  std::string subject, note;
  bool html = false;
};
shown email_dialog(email_form& form, std::string& why);

// The fax compose dialog: the user checks and completes a fax.  On ok the
// fields hold what the user left in them (`files` is only shown).
struct fax_form {
  std::string method;  // shown in the caption, "Fax via " + method
  std::string number, to;
  std::string attachments;  // a comma list (names holding a blank in double quotes)
  std::string files;        // the inputs, a comma list
  std::string cover, subject, note;
  std::string start_folder;
};
shown fax_dialog(fax_form& form, std::string& why);

// Overwrites a secret before its memory is given back.
void wipe(std::string& secret);

}  // namespace tessara::gui

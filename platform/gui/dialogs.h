// Dialogs for the engine, shown by a separate module (libtessara_gui.so,
// Qt) that is opened only when a dialog is about to appear: a run that
// shows none maps no GUI library.  Whether a dialog may appear at all
// (quiet, a display) is the caller's decision; these only try to show it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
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

// A form described by its caller: the controls, by name, and what happens
// when the user acts on one.  The dialog module builds the form from the
// list, hands the user's texts back before each event and shows what the
// handler left in the list afterwards.
struct form_control {
  enum kind_t { label, edit, password, combo, check, radio, button, default_button, cancel_button, browse };
  std::string name;
  kind_t kind = label;
  std::string caption;
  std::string text;  // edit text; chosen item; "1" / "0" for a check box; browse: the title
                     // of its file dialog (items: the filter; max_length 1: for saving)
  std::vector<std::string> items;
  std::string hint;
  std::string group;   // caption of the group box holding it
  std::string beside;  // a button: beside this control (browse: the edit it fills)
  bool visible = true;
  bool enabled = true;
  int max_length = 0;
};

enum class form_answer { stay, ok, cancel };

struct form {
  std::string title;
  std::vector<form_control> controls;
  // Called when a button is clicked, a choice or check box changes or an
  // edit is left, with the control's name.  Without a handler the default
  // button answers ok and the cancel button cancel.
  std::function<form_answer(form&, const std::string& control)> on_event;

  form_control& add(std::string name, form_control::kind_t kind, std::string caption, std::string text = {});
  form_control* find(const std::string& name);
  const form_control* find(const std::string& name) const;
  // The text of a control ("" when there is none).
  std::string text(const std::string& name) const;
  void set_text(const std::string& name, const std::string& text);
  void show(const std::string& name, bool visible);
};

shown form_dialog(form& f, std::string& why);

// A question with two answers: the text (control "lblQuestion") over the
// buttons "btn" + yes (ok) and "btn" + no (cancelled).
shown question_dialog(const std::string& title, const std::string& text, const std::string& yes,
                      const std::string& no, std::string& why);

// The print preview.  The page window shows what `paint` draws (32-bit
// 0xAARRGGBB pixels of the window's size); the fields beside it are a form
// whose default button is Print and whose cancel button is Cancel.  On ok
// `strokes` holds the ink written on the page, in ink units (1/2540 inch)
// from the sheet's top left corner.
struct ink_stroke {
  unsigned color = 0x0000FF;  // COLORREF
  int width = 53;             // ink units
  std::vector<std::pair<int, int>> points;
};

struct preview_request {
  form fields;
  double paper_width = 8.5, paper_height = 11;  // inches
  // Maximized, x, y, width, height (-32768: not set); the window's on return.
  int placement[5] = {0, -32768, -32768, -32768, -32768};
  std::function<void(unsigned* pixels, int width, int height, int stride)> paint;
  // The drag line under a point of the page window (0 none, 1-8).
  std::function<int(int x, int y, int width, int height)> hit;
  std::function<void(int kind, int x, int y, int width, int height, bool done)> drag;
  // A command of the page's menu; `query` only asks whether it is possible.
  std::function<bool(int id, int x, int y, int width, int height, bool query)> command;
  // The feedback lines of a drag whose line is at `at` (x for a line that
  // runs down, y for one that runs across), `at` among them.
  std::function<std::vector<int>(int kind, int at, int width, int height)> guides;
  // Ink enabled, first page only, pen colour, pen width, eraser width,
  // eraser mode (1 point, 0 stroke), editing mode (0 ink, 1 erase).
  int ink[7] = {1, 0, 0x0000FF, 53, 212, 1, 0};
  std::vector<ink_stroke> strokes;
};

shown preview_dialog(preview_request& request, std::string& why);

// A feeder program's window (see tessara_gui_feeder): returns when the
// feeder stopped or the user closed the window; unavailable (with why) when
// no window could be shown.
struct feeder_form {
  std::string caption, hint;
  bool capture_box = true;
  bool interactive_box = true;
  bool ask_on_close = true;
  std::function<bool(std::string& line)> next_line;
  std::function<int()> flags;
  std::function<void(int flag, bool on)> set_flag;
  std::function<void()> close;
};
shown feeder_window(feeder_form& form, std::string& why);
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

// The file dialog (open or save).  On ok `chosen` holds the full names of
// the files chosen (one for save).
struct file_request {
  std::string title;
  std::vector<std::string> filters;  // "Text files (*.txt)"; empty: every file
  std::string folder, name, default_suffix;
  bool save = false;
  bool multiple = false;
  std::vector<std::string> chosen;
};
shown file_dialog(file_request& request, std::string& why);
// The file dialog's filters from a filter text of description and pattern
// pairs ("Text files (*.txt)|*.TXT;*.ZT|All|*.*"); each pattern matches in
// any case.
std::vector<std::string> file_filters(std::string_view pairs);

// Overwrites a secret before its memory is given back.
void wipe(std::string& secret);

}  // namespace tessara::gui

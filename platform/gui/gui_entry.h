// The table of entry points of the dialog module (libtessara_gui.so), the
// only thing the engine and the module share.  Plain C types only: the
// module carries Qt and its own C++ runtime, and nothing of either may cross
// into the engine.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define TESSARA_GUI_ABI 7

// Results of a dialog.
#define TESSARA_GUI_OK 0
#define TESSARA_GUI_CANCELLED 1
#define TESSARA_GUI_UNAVAILABLE (-1)  // no dialog could be shown (`why` says)

// The "Scanners" dialog.  "Scan (more)" calls `scan` with the index of the
// scanner chosen; it answers 1 when the scan is over (the dialog ends), 0 to
// wait for the user (more pages, or "Scanning complete"), -1 when the
// scanner failed (message filled; the user may choose another).  It keeps
// `pages_read` up to date for the dialog to show.
struct tessara_gui_scan {
  const char* const* sources;
  int source_count;
  int selected;    // index into sources
  int show;        // 0: scan at once; the dialog appears only to wait for the user
  int pages_read;  // pages already read when the dialog opens
  void* context;
  int (*scan)(void* context, int source, char* message, int message_size);
};

// The login asked for by a server.  The answer is written NUL-terminated
// into `user` and `password` (each cut to its size).
struct tessara_gui_login {
  const char* address;  // what the user sees the login is for
  const char* realm;    // the server's own words for it; may be empty
  char* user;
  int user_size;
  char* password;
  int password_size;
};

// The e-mail confirm dialog.  The texts go in as given (UTF-8); on OK the
// module calls `set` once for each of the keys "to", "cc", "bcc",
// "attachments", "subject" and "note" with the text the user left.
struct tessara_gui_email {
  const char* method;
  const char* to;
  const char* cc;
  const char* bcc;
  const char* attachments;
  const char* subject;
  const char* note;
  int html;
  void* context;
  void (*set)(void* context, const char* key, const char* value);
};

// A form: a list of controls the engine describes and keeps.  The module
// reads each control with `get` when it builds the form and again after
// every event; before an event it hands each control's current text back
// with `put` (an edit's text, a combo's or radio group's chosen item, "1" or
// "0" for a check box).  `event` is called when a button is clicked, a
// choice or check box changes or an edit is left; it answers 0 to keep the
// form open, 1 to close it with OK, 2 to close it with Cancel.
enum tessara_gui_kind {
  TESSARA_GUI_LABEL = 0,     // caption on the left, text as shown
  TESSARA_GUI_EDIT = 1,      // caption on the left
  TESSARA_GUI_PASSWORD = 2,  // an edit whose text is masked
  TESSARA_GUI_COMBO = 3,     // items; text: the chosen item
  TESSARA_GUI_CHECK = 4,     // caption beside the box; text "1" or "0"
  TESSARA_GUI_RADIO = 5,     // a group of items under the caption; text: the chosen item
  TESSARA_GUI_BUTTON = 6,    // in the button row, or beside the control named by `beside`
  TESSARA_GUI_DEFAULT = 7,   // the default button (Enter)
  TESSARA_GUI_CANCEL = 8,    // the cancel button (Escape)
  TESSARA_GUI_BROWSE = 9,    // a "..." button beside the edit `beside`: a file dialog titled by
                             // `text`, filter `items`, for saving when max_length is 1; the name
                             // chosen goes into the edit, whose event follows
};

struct tessara_gui_control {
  const char* name;     // the control's object name
  int kind;             // tessara_gui_kind
  const char* caption;
  const char* text;
  const char* items;    // combo and radio items, one a line
  const char* hint;
  const char* group;    // caption of the group box it sits in; "" none
  const char* beside;   // a button: the control it sits beside; "" none
  int visible;
  int enabled;
  int max_length;       // edits; 0 no limit
};

struct tessara_gui_form {
  const char* title;
  int count;
  void* context;
  void (*get)(void* context, int index, struct tessara_gui_control* out);
  void (*put)(void* context, int index, const char* text);
  int (*event)(void* context, int index);
};

// One ink stroke: points in ink units (1/2540 inch) from the sheet's top
// left corner, x and y in turn.
struct tessara_gui_stroke {
  unsigned color;  // 0x00BBGGRR
  int width;       // ink units
  const int* points;
  int point_count;
};

// The print preview: a page picture that the engine paints, the fields of
// the page geometry as a form (`fields`), line drags and ink.
struct tessara_gui_preview {
  struct tessara_gui_form fields;
  double paper_width, paper_height;  // inches
  int placement[5];  // maximized, x, y, width, height (-32768: not set); updated on close
  void* context;
  // Paints the sheet into 32-bit pixels (0xAARRGGBB, stride in bytes) of
  // the page window's size.
  void (*paint)(void* context, unsigned* pixels, int width, int height, int stride);
  // The line under (x, y) of the page window: 0 none, 1 to 8 a drag kind.
  int (*hit)(void* context, int x, int y, int width, int height);
  // A drag of that kind at (x, y); `done` when the button is released (the
  // value is then applied).
  void (*drag)(void* context, int kind, int x, int y, int width, int height, int done);
  // A command of the page's menu at (x, y) (9001 "Start labels here");
  // answers 1 when the page must be painted again.  A negative width only
  // asks whether the command is possible there.
  int (*command)(void* context, int id, int x, int y, int width, int height);
  // Ink: enabled, first page only, pen colour, pen width, eraser width,
  // eraser mode (1 point, 0 stroke), editing mode (0 ink, 1 erase); the
  // module keeps the user's choices here.
  int ink[7];
  // On Print, the module hands every stroke over, one call each.
  void (*stroke)(void* context, const struct tessara_gui_stroke* stroke);
  // The feedback lines of a drag of `kind` whose line is at `at` (pixels
  // across for a line that runs down, down for one that runs across):
  // writes at most `max` positions to `out` and answers how many.
  int (*guides)(void* context, int kind, int at, int width, int height, int* out, int max);
};

// A feeder program's window, kept minimized (in the system tray when there
// is one, with the hint): the log lines of its run, and the one-shot boxes
// "Capture to file" and "Interactive".  The window polls the feeder about
// every 100 ms: its next log line (1 with a line, 0 without), and its flags;
// a box the feeder cleared (the job took it) is cleared, and the window
// ends once TESSARA_FEEDER_STOPPED is set.  The user closing the window
// calls `close` (after the close question when `ask_on_close`).
#define TESSARA_FEEDER_CAPTURE 1
#define TESSARA_FEEDER_INTERACTIVE 2
#define TESSARA_FEEDER_STOPPED 4
struct tessara_gui_feeder {
  const char* caption;
  const char* hint;
  int capture_box;  // shows "Capture to file"
  int ask_on_close;
  void* context;
  int (*next_line)(void* context, char* line, int line_size);
  int (*flags)(void* context);
  void (*set_flag)(void* context, int flag, int on);
  void (*close)(void* context);
  int interactive_box;  // shows "Interactive"
};

// The fax compose dialog.  The texts go in as given (UTF-8); `method` is
// the fax method as the profile names it.  On OK the module calls `set`
// once for each of the keys "number", "to", "attachments", "cover",
// "subject" and "note".
struct tessara_gui_fax {
  const char* method;
  const char* number;
  const char* to;
  const char* attachments;  // a comma list
  const char* files;        // the inputs as a comma list, shown only
  const char* cover;
  const char* subject;
  const char* note;
  const char* start_folder;  // where the file dialogs open
  void* context;
  void (*set)(void* context, const char* key, const char* value);
};

// The file dialog: open (one or several existing files) or save (a name,
// asking before an existing file is replaced).  `filter` holds one filter a
// line ("Text files (*.txt *.prn)"); empty shows every file.  On OK the
// module calls `add` once for each file chosen, with its full name.
struct tessara_gui_file {
  const char* title;
  const char* filter;
  const char* folder;          // where the dialog opens
  const char* name;            // the name proposed (save)
  const char* default_suffix;  // added to a name typed without one ("pdf"); "" none
  int save;
  int multiple;
  void* context;
  void (*add)(void* context, const char* path);
};

struct tessara_gui_entry {
  int abi;
  int (*scanners_dialog)(struct tessara_gui_scan* scan, char* why, int why_size);
  int (*login_dialog)(struct tessara_gui_login* login, char* why, int why_size);
  int (*email_dialog)(struct tessara_gui_email* email, char* why, int why_size);
  int (*form_dialog)(struct tessara_gui_form* form, char* why, int why_size);
  int (*preview_dialog)(struct tessara_gui_preview* preview, char* why, int why_size);
  int (*feeder_window)(struct tessara_gui_feeder* feeder, char* why, int why_size);
  int (*fax_dialog)(struct tessara_gui_fax* fax, char* why, int why_size);
  int (*file_dialog)(struct tessara_gui_file* file, char* why, int why_size);
};

// The one symbol the engine looks up.
const struct tessara_gui_entry* tessara_gui_entry_table(void);

#ifdef __cplusplus
}
#endif

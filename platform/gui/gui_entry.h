// The table of entry points of the dialog module (libtessara_gui.so), the
// only thing the engine and the module share.  Plain C types only: the
// module carries Qt and its own C++ runtime, and nothing of either may cross
// into the engine.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define TESSARA_GUI_ABI 3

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

struct tessara_gui_entry {
  int abi;
  int (*scanners_dialog)(struct tessara_gui_scan* scan, char* why, int why_size);
  int (*login_dialog)(struct tessara_gui_login* login, char* why, int why_size);
  int (*email_dialog)(struct tessara_gui_email* email, char* why, int why_size);
  int (*fax_dialog)(struct tessara_gui_fax* fax, char* why, int why_size);
};

// The one symbol the engine looks up.
const struct tessara_gui_entry* tessara_gui_entry_table(void);

#ifdef __cplusplus
}
#endif

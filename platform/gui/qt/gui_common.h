// What the dialogs of the module share: the application object for one
// dialog, the scripted use of the dialogs for tests, and small helpers.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRadioButton>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/gui_entry.h"

namespace tessara_qt {

void copy_out(char* buffer, int size, const QByteArray& text);
inline void copy_out(char* buffer, int size, const char* text) { copy_out(buffer, size, QByteArray(text)); }

// The windowing system to use, or "" when none can be reached.
std::string usable_platform();

// One application object for the time of one dialog.
class app_scope {
 public:
  explicit app_scope(char* why, int why_size);
  ~app_scope();
  explicit operator bool() const { return nested_ || app_ != nullptr; }

 private:
  std::string platform_;
  std::vector<char*> args_;
  int argc_ = 0;
  std::unique_ptr<QApplication> app_;
  bool nested_ = false;
};

// Scripted use of the dialogs and windows, for tests under a virtual
// display: the steps of TESSARA_GUI_SCRIPT (";" between them) act on the
// controls by name, one per turn of the event loop, through the windows' own
// controls:
//   name=value   types into a field (in a text area "\n" is a line break; in
//                an editable box the text itself), picks the first list
//                entry holding value (in a grid: the row whose first cell
//                holds it), the radio button of that text, or
//                sets a check box ("1" or "0"), or shows the tab page of
//                that caption
//   name         clicks a button (or toggles a check box), or triggers the
//                menu action of that name; a button without a name is
//                found by its text ("OK", "Yes")
//   ?            writes what the window shows to standard error (never a
//                password: a masked field shows as "masked"); a message
//                box's text, and the named menu actions with "(off)" and
//                "(hidden)" marks
//   @file.png    saves the dialog's picture (the format by the name: .png, .ppm)
//   drag=name,x1,y1,x2,y2[,button[,hold]]
//                drags the mouse across the control `name` (pixels of the
//                control; button 1 left, 3 right) through the X server,
//                with xdotool, as a user's hand would; with "hold" the
//                button stays down until a "mouseup[=button]" step
//   menu=name,x,y,text
//                opens the control's pop-up menu at (x, y) and picks the
//                entry of that text
//   tick=list,entry
//                ticks or unticks the first entry of a check list holding
//                entry, and makes it the current one ("?" marks a ticked
//                entry with " [x]")
//   cell=grid,row,column,text
//                types into one cell of a grid (rows and columns from 0)
//   sleep=ms     waits before the next step
// The steps are taken in order across the dialogs of one run.
class script {
 public:
  static script& get();
  void drive(QWidget* window);
  // Every dialog the application shows from now on is driven when it
  // appears (message boxes and file dialogs too): for a program with a
  // window of its own.
  void drive_all_dialogs();
  // A dialog may answer a step of its own (the preview's menu); true when
  // it took it.
  std::function<bool(QDialog*, const QString& name, const QString& value)> custom;

 private:
  script();
  void step(QWidget* window);
  void next(QWidget* window);
  void run_xdotool(QWidget* window, const QStringList& args);
  std::vector<QString> steps_;
  std::size_t next_ = 0;
  bool host_ = false;
};

void say(const QString& line);

QLabel* plain_label(const QString& text, const char* name, QWidget* parent);

// The dialogs of their own files.
int form_dialog(tessara_gui_form* form, char* why, int why_size);
int preview_dialog(tessara_gui_preview* preview, char* why, int why_size);
int feeder_window(tessara_gui_feeder* feeder, char* why, int why_size);

}  // namespace tessara_qt

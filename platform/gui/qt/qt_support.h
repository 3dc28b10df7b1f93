// Shared by the dialog module and the configuration program: the check for a
// usable display, and the scripted driving of windows and dialogs that tests
// use under a virtual display (TESSARA_GUI_SCRIPT).
#pragma once

#include <QString>
#include <QWidget>

#include <string>
#include <vector>

namespace tessara::gui {

// The windowing system to use, or "" when none can be reached: Qt ends the
// process when its platform cannot start, so it is tried here first.
std::string usable_platform();

// Scripted use of windows and dialogs, for tests under a virtual display: the
// steps of TESSARA_GUI_SCRIPT (";" between them) act on the controls by
// name, one per turn of the event loop, through the controls themselves:
//   name=value   types into a field (in a text area "\n" is a line break),
//                picks the first list entry holding value, or (editable
//                box) types the value
//   name         clicks a button, or triggers a menu action of that name;
//                a button without a name is found by its text ("OK", "Yes")
//   ?            writes what the window shows to standard error (never a
//                password: a masked field shows as "masked"); menu actions
//                are listed with "(off)" and "(hidden)" marks
// The steps are taken in order across the windows and dialogs of one run.
class script {
 public:
  static script& get();
  // Starts taking steps on a window that has just been shown.
  void drive(QWidget* window);
  // Every dialog the application shows from now on is driven when it
  // appears (message boxes and file dialogs too).
  void drive_all_dialogs();
  bool active() const { return next_ < steps_.size(); }

 private:
  script();
  void step(QWidget* window);
  std::vector<QString> steps_;
  std::size_t next_ = 0;
};

}  // namespace tessara::gui

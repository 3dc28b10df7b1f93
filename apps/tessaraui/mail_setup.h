// The program-wide e-mail and fax methods ("Email Setup", "Fax Setup"), and
// the method lists the profile editor shares with them.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QLabel;
class QListWidget;

namespace tessara::ui {

// One e-mail or fax method, as the lists show it.  A method without a road
// on this system stays listed (settings may name it) but is marked so.
struct SendMethod {
  const char* name;
  bool available;
};
inline constexpr SendMethod kEmailMethods[] = {{"CDO", true}, {"Mapi", true}, {"Outlook", false}, {"SMTP", true}};
inline constexpr SendMethod kFaxMethods[] = {{"Fax32", true}, {"Mapi", true}, {"WinFaxPro", false}};

// A check list of methods: one entry's fields are shown at a time, and at
// most one entry is ticked (the default).  Clicking an entry first has
// `store` keep the shown fields, then makes the clicked entry the shown one
// and has `show` fill the fields.  A method not available here cannot be
// ticked; the note says so while it is shown.
class MethodList {
 public:
  MethodList(QWidget* owner, const char* name, std::span<const SendMethod> methods, std::function<void()> store,
             std::function<void()> show);
  ~MethodList();
  MethodList(const MethodList&) = delete;
  MethodList& operator=(const MethodList&) = delete;
  QListWidget* list() const { return list_; }
  QLabel* note() const { return note_; }
  // Selects and ticks the entry equal to the method (case ignored) and shows
  // its fields; -1, nothing selected, when none is.
  int select(const std::string& method);
  // The shown entry (-1 when none), its name in upper case ("" when none),
  // whether it is available.
  int shown() const { return shown_; }
  QString shown_method() const;
  bool shown_available() const;
  // The ticked entry's name, "" when none is ticked.
  std::string ticked() const;

 private:
  void follow_note();
  std::span<const SendMethod> methods_;
  QListWidget* list_ = nullptr;
  QLabel* note_ = nullptr;
  int shown_ = -1;
  std::function<void()> store_, show_;
  std::vector<QMetaObject::Connection> links_;
};

// A whole number typed in an edit; nothing when the text is not one.  An
// empty edit gives `empty`.
std::optional<int> WholeNumber(const QString& text, int empty);

// The e-mail and fax setup dialogs on the program settings: filled from
// them, and on OK copied back and saved (WriteSettingsIni).  True when OK
// was pressed.  The default method shown is the settings' one; the main
// window's e-mail setup and both fax setups show the current profile's
// instead when the profile names one.
// The ...ForProfile forms (the main window's) then copy the new defaults
// into the current settings and the profile file they came from, into the
// master profile, and, when the user agrees, into every profile.
bool ShowEmailSetup(QWidget* parent);
bool ShowEmailSetupForProfile(QWidget* parent);
bool ShowFaxSetup(QWidget* parent);
bool ShowFaxSetupForProfile(QWidget* parent);

}  // namespace tessara::ui

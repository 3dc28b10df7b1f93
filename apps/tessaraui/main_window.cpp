/*
 * Builds and runs the main window of the configuration program: a file box, print-to-file fields,
 * menus and a tool bar whose actions are all kept by object name in actions_. Run actions (print,
 * preview, e-mail, fax, PDF or TIF) first remember the box text, then set the current profile's
 * job type and related flags under a profile_kept guard and hand the box's file list to
 * RunEngineJob; the guard restores the profile afterwards, so each run's changes do not stick. Run
 * items are enabled only while the box has text and no engine run is under way. The View switches
 * and the all-users choice write the settings file at once, and finish saves settings and history
 * a single time before quitting.
 */
#include "apps/tessaraui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontDatabase>
#include <QMimeData>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QStatusBar>
#include <QToolBar>

#include <filesystem>
#include <functional>
#include <tuple>

#include "apps/tessaraui/about_box.h"
#include "apps/tessaraui/engine_runner.h"
#include "apps/tessaraui/mail_setup.h"
#include "apps/tessaraui/profile_editor.h"
#include "apps/tessaraui/service_control.h"
#include "apps/tessaraui/services_list.h"
#include "apps/tessaraui/service_wizards.h"
#include "apps/tessaraui/setup_wizard.h"
#include "apps/tessaraui/ui_dialogs.h"
#include "apps/tessaraui/ui_tools.h"
#include "engine/job/printer_choice.h"
#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "engine/shell/settings_writer.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"


namespace tessara::ui {

using namespace tessara::shell;

namespace {

// Converters between std::string, used by the settings and engine functions, and QString, used by
// the widgets.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// Base window title; the constructor and save_for_all_users add " (all users)" when saving for all
// users is on.
constexpr const char* kTitle = "Tessara User Interface";

// Run items of the menu and tool bar that need text in the file box.
constexpr const char* kRunItems[] = {"btnPrint",       "btnPreview",     "btnEmail", "btnFax",  "btnPdf",
                                     "mnuGeneratePdf", "mnuGenerateTif", "mnuFax",   "mnuEmail", "mnuPrint",
                                     "mnuPreview",     "mnuClose",       "mnuLoadOverlay", "mnuLoadInit"};
// Hidden in kiosk mode.
constexpr const char* kKioskHidden[] = {"mnuSmartPrinting",     "mnuRemoveMaster",     "mnuSaveMasterProfile",
                                        "mnuStartMinimized",    "mnuSetupServices",    "mnuWindowsServiceWizard",
                                        "mnuCreateManifest",    "mnuAddServiceStartup", "mnuServiceWizard",
                                        "mnuServicesStatus",    "mnuRegisterExtension"};

// Keeps the current profile (and its name) for one action.
class profile_kept {
 public:
  // Copies the current profile and its name on construction and writes both back on destruction.
  // Whatever an action changes in CurrentProfile (job type, preview, print-to-file, a profile
  // loaded by a dialog) is therefore undone when the action's scope ends, early returns included.
  profile_kept() : profile_(CurrentProfile), name_(ProfileName) {}
  ~profile_kept() {
    CurrentProfile = profile_;
    ProfileName = name_;
  }

 private:
  ProfileRecord profile_;
  std::string name_;
};

}  // namespace

// Creates the widgets and fills the box's drop-down from the comma list of past entries while
// leaving its text empty. The menus and tool bar are built before anything reads actions_, because
// the check marks and kiosk hiding below look items up by name.
MainWindow::MainWindow(const StartState& start) : start_(start) {
  setObjectName("TessaraFrm");
  setWindowTitle(QString(kTitle) + (start.all_users ? " (all users)" : ""));
  auto* central = new QWidget(this);
  file_box_ = new QComboBox(central);
  file_box_->setObjectName("cbxFileName");
  file_box_->setEditable(true);
  file_box_->setInsertPolicy(QComboBox::NoInsert);
  file_box_->setToolTip("Type in a file name");
  for (const auto& name : split_comma_list(start.history)) file_box_->addItem(q(name));
  file_box_->setEditText(QString());
  print_to_file_ = new QCheckBox("Print to file", central);
  print_to_file_->setObjectName("cbPrintToFile");
  print_to_label_ = new QLabel("Print to name (blank for default)", central);
  print_to_label_->setObjectName("lblPrintToName");
  print_to_name_ = new QLineEdit(central);
  print_to_name_->setObjectName("edtPrintToName");
  auto* done = new QPushButton("Done", central);
  done->setObjectName("btnDone");
  auto* grid = new QGridLayout(central);
  grid->addWidget(file_box_, 0, 0, 1, 3);
  grid->addWidget(print_to_file_, 1, 0);
  grid->addWidget(print_to_label_, 2, 0);
  grid->addWidget(print_to_name_, 2, 1, 1, 2);
  grid->addWidget(done, 3, 2);
  setCentralWidget(central);
  statusBar()->setObjectName("StatusBar1");
  setAcceptDrops(true);  // files dropped from the desktop

  build_menus();
  build_tool_bar();

  // Every edit of the box text re-evaluates which run items are enabled and clears the
  // print-to-file choice.
  connect(file_box_, &QComboBox::editTextChanged, this, [this] { file_box_changed(); });
  // Turning print to file on or off empties the name and shows the name field and its label only
  // while the box is checked.
  connect(print_to_file_, &QCheckBox::toggled, this, [this](bool on) {
    print_to_name_->clear();
    print_to_name_->setVisible(on);
    print_to_label_->setVisible(on);
  });
  connect(done, &QPushButton::clicked, this, [this] { finish(true); });

  // The engine reports the start and end of a run here; at the end, file_box_changed enables runs
  // again only if the box still has text.
  SetRunStateHook([this](bool running) {
    // No second run while the engine runs: its handlers would nest in the wait.
    if (running)
      set_runs_enabled(false);
    else
      file_box_changed();
  });

  // Step 10: check marks from the settings.
  const auto& g = ProgramDefaults.general;
  actions_["mnuShowToolbar"]->setChecked(g.toolbar);
  tool_bar_->setVisible(g.toolbar);
  actions_["mnuLogMessages"]->setChecked(g.logging);
  actions_["mnuDebug"]->setChecked(g.debug);
  actions_["mnuStartMinimized"]->setChecked(g.minimize);
  actions_["mnuSmartPrinting"]->setChecked(g.smartprint);
  actions_["mnuSaveForAllUsers"]->setChecked(start.all_users);

  // Steps 12 and 13.
  file_box_changed();
  // Kiosk mode hides, rather than disables, the setup and service items listed in kKioskHidden.
  if (start.kiosk)
    for (const char* name : kKioskHidden) actions_[name]->setVisible(false);
  // Slot 1 of the status bar holds the profile text, the same slot that load_profile and the reset
  // items write.
  set_status(1, start.profile_status);
  resize(560, 220);
}

// Makes an action owned by the window, wires its trigger to run and registers it in actions_ under
// its object name. Every later lookup (kRunItems, kKioskHidden, check marks) goes through that
// name, so the names there must match the ones given here. An empty key sets no shortcut.
QAction* MainWindow::action(const char* name, const QString& text, const std::function<void()>& run,
                            const QKeySequence& key) {
  auto* a = new QAction(text, this);
  a->setObjectName(name);
  if (!key.isEmpty()) a->setShortcut(key);
  connect(a, &QAction::triggered, this, run);
  actions_[name] = a;
  return a;
}

void MainWindow::build_menus() {
  QMenu* file = menuBar()->addMenu("&File");
  // Menu Print and Preview pass with_dialog as true, so the printer dialog comes first; the tool
  // bar's buttons pass false.
  file->addAction(action("mnuOpen", "&Open...", [this] { open_files(); }, QKeySequence("Ctrl+O")));
  file->addAction(action("mnuClose", "&Close", [this] { file_box_->setEditText(QString()); }));
  file->addAction(action("mnuPrint", "&Print...", [this] { print(false, true); }, QKeySequence("Ctrl+P")));
  file->addAction(action("mnuPreview", "P&review...", [this] { print(true, true); }));
  file->addAction(action("mnuEmail", "&Email...", [this] { mail_or_fax(false); }));
  file->addAction(action("mnuFax", "&Fax...", [this] { mail_or_fax(true); }));
  file->addAction(action("mnuGeneratePdf", "&Generate PDF...", [this] { generate(false); }));
  file->addAction(action("mnuGenerateTif", "Generate &TIF...", [this] { generate(true); }));
  file->addAction(action("mnuPrinterSetup", "Printer setup...", [this] { printer_setup(); }));
  file->addSeparator();
  file->addAction(action("mnuExit", "E&xit", [this] { finish(true); }, QKeySequence("Ctrl+X")));

  QMenu* edit = menuBar()->addMenu("&Edit");
  // The check state is read after Qt has toggled it, so switch_item receives the new state.
  auto* smart = action("mnuSmartPrinting", "S&mart printing", [this] { switch_item("mnuSmartPrinting", actions_["mnuSmartPrinting"]->isChecked()); }, QKeySequence("Ctrl+M"));
  smart->setCheckable(true);
  edit->addAction(smart);
  auto* all = action("mnuSaveForAllUsers", "Save for all users", [this] { save_for_all_users(); });
  all->setCheckable(true);
  edit->addAction(all);
  edit->addAction(action("mnuLoadInit", "Load an 'init' file", [this] { load_file_item(false); }));
  edit->addAction(action("mnuLoadOverlay", "Load an overlay file", [this] { load_file_item(true); }));
  edit->addAction(action("mnuEditSettings", "&Edit settings...", [this] { edit_settings(); }, QKeySequence("Ctrl+E")));
  QMenu* reset = edit->addMenu("&Reset settings");
  reset->addAction(action("mnuResetFactory", "to &factory defaults", [this] { reset_factory(); }));
  reset->addAction(action("mnuResetMaster", "to &master profile", [this] { reset_master(); }));
  edit->addAction(action("mnuLoadProfile", "&Load profile as current settings...", [this] { load_profile(); }));
  edit->addAction(action("mnuSaveUserProfile", "Save settings as &user profile...", [this] { save_user_profile(); }));
  edit->addAction(action("mnuSaveMasterProfile", "Save settings as &master profile", [this] { save_master_profile(); }));
  edit->addAction(action("mnuRemoveMaster", "Remove master profile", [this] { remove_master(); }));

  QMenu* view = menuBar()->addMenu("&View");
  view->addAction(action("mnuViewLog", "&View Log...", [this] { ShowLogViewer(this); }));
  // The four View switches share one lambda form; key is empty for three of them, which leaves
  // those without a shortcut.
  for (auto [name, text, key] : {std::tuple{"mnuLogMessages", "&Log messages", ""}, std::tuple{"mnuDebug", "&Debug", ""},
                                 std::tuple{"mnuStartMinimized", "Start minimized", ""},
                                 std::tuple{"mnuShowToolbar", "Show &toolbar", "Ctrl+T"}}) {
    // Copying the name into a plain pointer lets the lambda capture it by value; the strings are
    // literals, so the pointer stays valid after the loop.
    const char* item = name;
    auto* a = action(item, text, [this, item] { switch_item(item, actions_[item]->isChecked()); }, QKeySequence(key));
    a->setCheckable(true);
    view->addAction(a);
  }

  QMenu* tools = menuBar()->addMenu("&Tools");
  tools->addAction(action("mnuSetupWizard", "&Setup wizard...", [this] { ShowSetupWizard(this); }));
  tools->addAction(action("mnuSetupEmail", "Setup e&mail...", [this] { ShowEmailSetupForProfile(this); }));
  tools->addAction(action("mnuSetupFaxing", "Setup &faxing...", [this] { ShowFaxSetupForProfile(this); }));
  tools->addAction(action("mnuSetupProfiles", "Setup &profiles...", [this] {
    // The guard puts back the profile in use before the profile list opened, whatever the list
    // loads or changes.
    const profile_kept kept;
    ShowProfileList(this);
  }));
  tools->addAction(action("mnuSetupServices", "Setup ser&vices...", [this] { ShowServicesList(this); }));
  tools->addAction(action("mnuCreateManifest", "Create a &manifest...", [this] { ShowManifestEditor(this); }));
  tools->addAction(action("mnuServiceWizard", "Tessara service wizard...", [this] { ShowServiceWizard(this, true); }));
  tools->addAction(action("mnuAddServiceStartup", "Add service to desktop Startup...", [this] { ShowStartupServices(this); }));
  tools->addAction(action("mnuWindowsServiceWizard", "&System service wizard...", [this] { ShowWindowsServiceWizard(this); }));
  tools->addAction(action("mnuServicesStatus", "Show Services status...", [this] { services_status(); }));
  tools->addAction(action("mnuRegisterExtension", "Register a file extension...", [this] { register_extension(); }));

  QMenu* help = menuBar()->addMenu("&Help");
  help->addAction(action("mnuAbout", "&About...", [this] { ShowAbout(this); }, QKeySequence("Ctrl+A")));
  help->addAction(action("mnuHelp", "Tessara &help...", [this] { open_help(0); }, QKeySequence("F1")));
  help->addAction(action("mnuManual", "Tessara manual...", [this] { open_help(1); }));
  help->addAction(action("mnuExamples", "Examples...", [this] {
    // The same guard undoes any change the examples make to the current profile.
    const profile_kept kept;
    ShowExamples(this);
  }));
}

// Entries with a null name become separators. Every other entry becomes a named action like the
// menu items, so the run buttons in kRunItems are enabled and disabled together with their menu
// twins.
void MainWindow::build_tool_bar() {
  tool_bar_ = addToolBar("Tools");
  tool_bar_->setObjectName("ToolBar1");
  struct Button {
    const char* name;
    const char* text;
    const char* hint;
    std::function<void()> run;
  };
  const Button buttons[] = {
      {"btnOpen", "Open", "Open file to print", [this] { open_files(); }},
      {"btnClose", "Close", "Close selected file", [this] { file_box_->setEditText(QString()); }},
      {nullptr, nullptr, nullptr, {}},
      {"btnPrinterSetup", "Printer", "Configure printing", [this] { printer_setup(); }},
      {"btnPrint", "Print", "Print selected file", [this] { print(false, false); }},
      {"btnPreview", "Preview", "Print selected file with peview", [this] { print(true, false); }},
      {"btnEmail", "E-mail", "Email selected file", [this] { mail_or_fax(false); }},
      {"btnFax", "Fax", "Fax selected file", [this] { mail_or_fax(true); }},
      {"btnPdf", "PDF", "Generate a PDF from selected file", [this] { generate(false); }},
      {nullptr, nullptr, nullptr, {}},
      {"btnSettings", "Settings", "View and change current settings", [this] { edit_settings(); }},
      {"btnSetup", "Setup", "Save current settings as a profile", [this] { save_user_profile(); }},
      {"btnUseProfile", "Use profile", "Load a profile", [this] { load_profile(); }},
      {"btnClearProfile", "Clear profile", "Reset the current profile", [this] { reset_factory(); }},
      {nullptr, nullptr, nullptr, {}},
      {"btnViewLog", "Log", "View log file", [this] { ShowLogViewer(this); }},
      {"btnHelp", "Help", "Help", [this] { open_help(0); }},
  };
  for (const auto& b : buttons) {
    if (!b.name) {
      tool_bar_->addSeparator();
      continue;
    }
    QAction* a = action(b.name, b.text, b.run);
    a->setToolTip(b.hint);
    tool_bar_->addAction(a);
  }
}

// Shows the window, minimized when the settings ask for it. Only in interactive mode does it then
// handle the start requests: each flag is cleared before acting, so the file dialog and printer
// setup open once. Files named at start then replace the box text, and the run items are
// re-evaluated.
void MainWindow::Start() {
  if (ProgramDefaults.general.minimize)
    showMinimized();
  else
    show();
  if (InteractiveLevel <= 0) return;
  if (CurrentProfile.profile.askforfiles) {
    CurrentProfile.profile.askforfiles = false;
    open_files();
  }
  if (CurrentProfile.print.print_interactive) {
    CurrentProfile.print.print_interactive = false;
    printer_setup();
  }
  if (!start_.files.empty()) file_box_->setEditText(q(LinesToCommaList(start_.files)));
  file_box_changed();
}

// Keeps one text per slot and shows the non-empty ones in slot order, joined by three spaces. For
// example, slot 1 "P: a.profile", an empty slot 2 and slot 3 "I: x.ini" show as "P: a.profile   I:
// x.ini". The tool tip gets the same text.
void MainWindow::set_status(int slot, const std::string& text) {
  status_[static_cast<std::size_t>(slot)] = text;
  std::string shown;
  for (const auto& t : status_)
    if (!t.empty()) shown += (shown.empty() ? "" : "   ") + t;
  statusBar()->showMessage(q(shown));
  statusBar()->setToolTip(q(shown));
}

// Enables or disables every item named in kRunItems, together with the print-to-file box.
void MainWindow::set_runs_enabled(bool on) {
  for (const char* name : kRunItems) actions_[name]->setEnabled(on);
  print_to_file_->setEnabled(on);
}

// Runs are enabled only when the box has text and EngineRunning reports no run. Any change also
// unchecks print to file and hides its name field, so the print-to-file choice must be made again
// after the files change.
void MainWindow::file_box_changed() {
  const bool text = !file_box_->currentText().isEmpty() && !EngineRunning();
  set_runs_enabled(text);
  print_to_file_->setChecked(false);
  print_to_name_->setVisible(false);
  print_to_label_->setVisible(false);
}

// Adds the typed text to the drop-down once and makes it current. The match ignores case, so
// "A.TXT" and "a.txt" share one item.
void MainWindow::remember_box_text() {
  const QString text = file_box_->currentText();
  if (text.isEmpty()) return;
  int found = file_box_->findText(text, Qt::MatchFixedString);  // without regard to case
  if (found < 0) {
    file_box_->addItem(text);
    found = file_box_->count() - 1;
  }
  // Signals are blocked because editTextChanged would call file_box_changed and uncheck print to
  // file before print reads it. The edit text is set again because the matched item may differ in
  // case from what was typed.
  const QSignalBlocker quiet(file_box_);
  file_box_->setCurrentIndex(found);
  file_box_->setEditText(text);
}

// The box holds a comma list, and the engine takes one file per line.
std::string MainWindow::box_lines() const { return CommaListToLines(s(file_box_->currentText())); }

// With smart printing on, the dialog offers all files; otherwise it uses the filter built from the
// configured extensions. It opens in the last folder chosen, or in the current folder the first
// time. The chosen files become the box text, and their folder is remembered for next time.
void MainWindow::open_files() {
  const auto& g = ProgramDefaults.general;
  const QString filter = g.smartprint ? QString("All files (*)") : DialogFilter(g.fileext);
  const QStringList chosen = ChooseOpenFiles(this, "Open", q(AskFolder.empty() ? CurrentFolder : AskFolder), filter, true);
  if (chosen.isEmpty()) return;
  std::string lines;
  for (const auto& f : chosen) lines += s(f) + "\n";
  file_box_->setEditText(q(LinesToCommaList(lines)));
  AskFolder = FolderOf(s(chosen.back()));
  file_box_changed();
}

void MainWindow::print(bool preview, bool with_dialog) {
  // The box text is remembered before the profile is copied. The guard then undoes the printer
  // choice, the preview flag, job type 1 and the print-to-file setting after the run.
  remember_box_text();
  const profile_kept kept;
  // Cancel ends; without the dialog (no printer, no dialog module) the
  // profile's printer serves.
  if (with_dialog && choose_printer() == gui::shown::cancelled) return;
  auto& p = CurrentProfile;
  p.tessara.print_preview = preview;
  p.print.print_interactive = false;
  p.profile.type = 1;
  if (print_to_file_->isChecked()) {
    // The print-to-file names go in PerRun, outside the profile, so the guard does not restore
    // them.
    p.print.printtofile = true;
    PerRun.print_to_names = s(print_to_name_->text());
  }
  std::string files = box_lines();
  // Only the tool-bar path passes the list through ExpandFileList.
  if (!with_dialog) files = ExpandFileList(files);
  const std::string box = s(file_box_->currentText());
  // On failure, the box text read before the run is logged and the run items are re-evaluated.
  if (!RunEngineJob(files)) {
    WriteLog("File " + box + " not printed");
    file_box_changed();
  }
}

void MainWindow::mail_or_fax(bool fax) {
  remember_box_text();
  const profile_kept kept;
  // type is a reference into ProgramDefaults, so the check below reads the default as it stands
  // after ChooseDefaultFaxType or ChooseDefaultEmailType has run.
  const std::string& type = fax ? ProgramDefaults.fax.defaulttype : ProgramDefaults.email.defaulttype;
  if (fax)
    ChooseDefaultFaxType();
  else
    ChooseDefaultEmailType();
  // Nothing is sent unless a default type is set and its setup is complete; each case ends with a
  // message pointing to the matching Tools item.
  if (type.empty()) {
    Inform(this, fax ? "Must set up a default Fax Type, see Tools:Setup Faxing"
                     : "Must set up a default Email Type, see Tools:Setup Email");
    return;
  }
  if (!(fax ? FaxTypeReady(type) : EmailTypeReady(type))) {
    Inform(this, q((fax ? "Setup for fax type " : "Setup for email type ") + type +
                   (fax ? " not complete, see Tools:Setup Faxing" : " not complete, see Tools:Setup Email")));
    return;
  }
  const std::string files = box_lines();
  // With neither files nor attachments there is nothing to send, and the method returns silently.
  if (files.empty() && PerRun.attachments.empty()) return;
  WriteLog(fax ? "Debug: Fax method is " + CurrentProfile.fax.type : "Debug: Email method is " + CurrentProfile.email.type);
  // Job type 4 marks a fax run and 3 an e-mail run; the guard restores the profile's own type
  // afterwards.
  CurrentProfile.profile.type = fax ? 4 : 3;
  if (!RunEngineJob(files)) WriteLog("File " + LinesToCommaList(files) + " not printed");
}

void MainWindow::generate(bool tiff) {
  remember_box_text();
  const profile_kept kept;
  auto& p = CurrentProfile;
  p.tessara.print_preview = false;
  p.profile.type = 2;
  p.profile.subtype = 0;
  p.print.printtofile = true;
  const std::string files = box_lines();
  std::string names;
  for (const auto& file : split_lines(files)) {
    // Empty lines in the list are skipped.
    if (file.empty()) continue;
    PerRun.current_file = LinesToCommaList(file);
    std::string pending = (tiff ? "TIF://" : "PDF://") + file;
    const QString caption = q((tiff ? "Generate TIF for file " : "Generate PDF for file ") + PerRun.current_file);
    // Cancelling for any one file drops the whole run and clears PerRun, which the profile guard
    // does not cover.
    if (!ShowGenerateFile(this, caption, pending)) {
      PerRun = RunTexts{};
      return;
    }
    names += pending + "\n";
  }
  PerRun.print_to_names = names;
  if (!RunEngineJob(files)) {
    const std::string list = LinesToCommaList(files);
    if (tiff) {
      WriteLog("Generate tiff of file(s) " + list + " failed");
    } else {
      WriteLog("File(s) " + list + " not printed");
      file_box_changed();
    }
  }
}

// Returns the chooser's answer; only the unavailable case is logged, together with the reason the
// chooser gave.
gui::shown MainWindow::choose_printer() {
  std::string why;
  const gui::shown answer = job::ChoosePrinterForProfile(CurrentProfile, why);
  if (answer == gui::shown::unavailable) WriteLog("Printer dialog skipped: " + why);
  return answer;
}

// Runs the chooser without a profile guard, so unlike in print, whatever it sets in the current
// profile stays.
void MainWindow::printer_setup() {
  if (choose_printer() == gui::shown::unavailable) Inform(this, "Printer setup is not available (see the log)");
}

// Lets the user pick the overlay or init file and stores its ShortString form in the current
// profile. The dialog starts in the configured folder with the current file preselected. The
// status slot (2 for the overlay, 3 for init) is refreshed even on cancel. It shows "O: " or "I: "
// plus the bare file name, or nothing when no file is set.
void MainWindow::load_file_item(bool overlay) {
  const auto& g = ProgramDefaults.general;
  std::string& target = overlay ? CurrentProfile.profile.overlay : CurrentProfile.print.printinit_file;
  const QStringList chosen = ChooseOpenFiles(this, "Open", q(overlay ? g.defaultoverlaydir : g.defaultinitdir),
                                             DialogFilter(overlay ? g.overlayext : g.initext), false, q(target));
  if (!chosen.isEmpty()) target = ShortString(s(chosen.front()));
  set_status(overlay ? 2 : 3, target.empty() ? std::string() : (overlay ? "O: " : "I: ") + FileNameOf(target));
}

void MainWindow::load_profile() {
  // An administrator with a common data folder starts in that folder; everyone else starts in
  // their own data folder.
  const std::string folder = IsUserAdmin() && !CommonDataFolder.empty() ? CommonDataFolder : UserDataFolder;
  const QStringList chosen =
      ChooseOpenFiles(this, "Open profile", q(folder), DialogFilter(ProgramDefaults.general.profileext), false);
  if (chosen.isEmpty()) return;
  const ProfileRecord kept = CurrentProfile;
  const std::string kept_name = ProfileName;
  const std::string file = s(chosen.front());
  // A failed load puts back the profile and name copied just before it, leaving the current
  // settings as they were; only a success changes status slot 1.
  if (LoadProfile(file, false)) {
    set_status(1, "P: " + FileNameOf(file));
    WriteLog("New profile opened - " + file);
  } else {
    CurrentProfile = kept;
    ProfileName = kept_name;
    WriteLog("Profile " + file + " requested but was not able to open");
  }
}

void MainWindow::save_user_profile() {
  const QString chosen = ChooseSaveFile(this, "Save settings as profile", q(UserDataFolder),
                                        DialogFilter(ProgramDefaults.general.profileext), QString(), "profile");
  if (chosen.isEmpty()) return;
  // The path is made absolute before saving and logging. A shortcut is offered only after a
  // successful save, for the path passed through AddDefaultExtension with ".profile".
  const std::string path = std::filesystem::absolute(s(chosen)).string();
  if (!SaveProfile(path)) {
    Inform(this, "Profile not saved: " + q(SettingsWriteError()));
    return;
  }
  WriteLog("Debug: Saved settings as profile " + path);
  if (AskYesNo(this, "Would you like to create a desktop shortcut for this profile?", "Create shortcut")) {
    if (CreateProfileShortcut(AddDefaultExtension(path, ".profile")))
      WriteLog("Created desktop shortcut to profile " + path);
    else
      Inform(this, "Unable to create shortcut, check your permissions");
  }
}

void MainWindow::save_master_profile() {
  auto& p = CurrentProfile.profile;
  // These three switches are cleared in the current profile before it is saved as the master. With
  // no guard here, they also stay cleared in the current settings.
  p.listen = p.despool = p.waitforfile = false;
  if (SaveProfile(MasterProfileFile))
    Inform(this, q("Current settings saved as the master profile: " + MasterProfileFile));
  else
    Inform(this, "Master profile not saved: " + q(SettingsWriteError()));
}

void MainWindow::reset_factory() {
  ResetProfile();
  set_status(1, {});
  WriteLog("Cleared settings to factory defaults");
}

void MainWindow::reset_master() {
  // Starts from factory defaults and loads the master profile over them; status shows "P: Master"
  // only when the load succeeded, and is cleared otherwise.
  ResetProfile();
  const bool loaded = LoadProfile(MasterProfileFile, false);
  set_status(1, loaded ? "P: Master" : "");
  WriteLog("Cleared current settings (to master)");
}

void MainWindow::remove_master() {
  // Does nothing when no master profile file exists; otherwise it asks first, then deletes the
  // file and resets to factory defaults.
  if (!is_file(MasterProfileFile)) return;
  if (!AskYesNo(this,
                "This will delete your master profile and\r\nreset your settings to the factory defaults.\r\n\r\n"
                "Do you want to continue?",
                "Remove master profile"))
    return;
  RemoveProfile(MasterProfileFile);
  ResetProfile();
  set_status(1, {});
  WriteLog("Removed master profile from disk and cleared settings to factory defaults");
}

// Applies one switch to the program defaults, and for debug and logging to the current profile
// too, then writes the settings file. Turning debug on also turns logging on and checks its item;
// turning debug off leaves logging as it is. An unknown name changes nothing but still saves.
void MainWindow::switch_item(const char* name, bool on) {
  auto& g = ProgramDefaults.general;
  const std::string item = name;
  if (item == "mnuDebug") {
    g.debug = on;
    CurrentProfile.print.debug_print = on;
    if (on) {
      CurrentProfile.print.logging = g.logging = true;
      actions_["mnuLogMessages"]->setChecked(true);
    }
  } else if (item == "mnuLogMessages") {
    g.logging = CurrentProfile.print.logging = on;
    // Turning logging on writes a start line giving the version, the build and the command line.
    if (on)
      WriteLog("Program started, version " + program_info().major_version + " build " + program_info().version_text +
               ", argument: " + program_info().command_line);
    else
      WriteLog("Logging turned off");
  } else if (item == "mnuShowToolbar") {
    g.toolbar = on;
    tool_bar_->setVisible(on);
  } else if (item == "mnuStartMinimized") {
    g.minimize = on;
  } else if (item == "mnuSmartPrinting") {
    g.smartprint = on;
  }
  if (!WriteSettingsIni()) Inform(this, "Settings not saved: " + q(SettingsWriteError()));
}

void MainWindow::save_for_all_users() {
  // Qt has already toggled the check mark, so it is set here to the real outcome: on only when a
  // common data folder exists and the user confirms in ShowForAllUsers. The title and the
  // saveforall setting follow that outcome before the settings are saved.
  const bool yes = !CommonDataFolder.empty() && ShowForAllUsers(this);
  actions_["mnuSaveForAllUsers"]->setChecked(yes);
  setWindowTitle(QString(kTitle) + (yes ? " (all users)" : ""));
  ProgramDefaults.general.saveforall = yes;
  SaveSettingsOrSay();
}

void MainWindow::register_extension() {
  // With UAC on and the program not elevated, registration is refused with the elevation message
  // instead of opening the dialog.
  if (IsUacEnabled() && !IsElevatedOrNotNeeded()) {
    Inform(this, kElevationMessage);
    return;
  }
  ShowRegisterExtension(this);
}

// The service host's own answer (ztservices -query), in a window.
void MainWindow::services_status() {
  // The host's path comes from the externals setting; when that is not a file, only a message is
  // shown and nothing runs.
  const std::string program = SettingProgram(ProgramDefaults.externals.objservices);
  if (!is_file(program)) {
    WriteLog("Debug: Service host not found: " + program);
    Inform(this, q("The service host " + program + " is not installed"), "Services Status");
    return;
  }
  std::string answer;
  const int code = RunProgramAndWait({program, "-query"}, &answer);
  // A non-zero exit code is appended on its own line, with a newline added first if the output
  // lacks one. Output "x" with code 2 becomes "x\n(<program> ended with exit code 2)\n".
  if (code != 0)
    answer += (answer.empty() || answer.back() == '\n' ? "" : "\n") + std::string("(") + program +
              " ended with exit code " + std::to_string(code) + ")\n";
  show_text_window("ServicesStatusFrm", "Services Status", "memStatus", answer, QSize(520, 300));
}

// A text to read, in a window of its own with a Close button.
void MainWindow::show_text_window(const char* name, const std::string& title, const char* memo,
                                  const std::string& content, QSize size) {
  // The dialog lives on the stack and exec blocks until Close; the text and button are its
  // children and are deleted with it.
  QDialog window(this);
  window.setObjectName(name);
  window.setWindowTitle(q(title));
  auto* text = new QPlainTextEdit(q(content), &window);
  text->setObjectName(memo);
  text->setReadOnly(true);
  text->setLineWrapMode(QPlainTextEdit::NoWrap);
  // A fixed-width font with no wrapping keeps column-aligned output, such as a rendered man page,
  // aligned.
  text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  auto* close = new QPushButton("Close", &window);
  close->setObjectName("btnClose");
  close->setDefault(true);
  connect(close, &QPushButton::clicked, &window, &QDialog::accept);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(text);
  layout->addWidget(close, 0, Qt::AlignRight);
  window.resize(size);
  window.exec();
}

namespace {

// The first of the places that exists: the build tree keeps the documents
// and the man page beside the program, an installation under share/.
std::string first_existing(std::initializer_list<std::string> places) {
  // Places are tried in the given order, and the first existing file or folder wins; an empty
  // string means none exists.
  for (const std::string& p : places)
    if (is_file(p) || is_dir(p)) return p;
  return {};
}

}  // namespace

// Help: the engine's manual page, as man renders it, in a window (the
// desktop would show the page's troff source); manual: the documentation
// folder's index (or the folder), a local file opened by the desktop.
void MainWindow::open_help(int which) {
  // ProgramFolder is joined without a separator, so it is expected to end with one.
  const std::string here = ProgramFolder, share = ProgramFolder + "../share/";
  if (which == 0) {
    const std::string page = first_existing({here + "tessara.1", share + "man/man1/tessara.1"});
    std::string rendered;
    // A missing page, a failing man command and empty output all count as missing help.
    if (page.empty() || RunProgramAndWait({"man", "-l", page}, &rendered) != 0 || rendered.empty()) {
      WriteLog("Debug: Unable to find tessara.1" + (page.empty() ? std::string() : " (man -l " + page + " failed)"));
      Inform(this, "Help file \"tessara.1\" is missing");
      return;
    }
    show_text_window("HelpFrm", "Tessara help", "memHelp", rendered, QSize(720, 560));
    return;
  }
  // The manual target is the first of index.md, README.md and manual.md in the documents folder,
  // or the folder itself when none of those exists.
  const std::string folder = first_existing({here + "docs", share + "doc/tessara"});
  std::string target;
  if (!folder.empty())
    target = first_existing({folder + "/index.md", folder + "/README.md", folder + "/manual.md"});
  if (target.empty()) target = folder;
  if (target.empty() || !OpenWithDesktop(target)) {
    // When no folder was found, the log names the installed location that was looked for.
    WriteLog("Debug: Unable to go to " + (target.empty() ? share + "doc/tessara" : target));
    Inform(this, "The manual is missing (the documents folder was not installed)");
  }
}

// The current settings in the profile editor: kept in memory, no file.
void MainWindow::edit_settings() {
  // ProfileName is blank only while the editor is open and is restored afterwards, whatever the
  // editor does to it.
  const std::string name = ProfileName;
  ProfileName.clear();
  ShowProfileEditor(this, "Properties for current settings", {});
  ProfileName = name;
}

void MainWindow::finish(bool save) {
  // Runs only once: finished_ is set first, so the close() below, which sends a close event, does
  // not re-enter through closeEvent.
  if (finished_) return;
  finished_ = true;
  if (save) {
    // With save, the box text is remembered and the settings are saved. Every drop-down item is
    // written as history, one per line, unless kiosk mode is on by setting or switch.
    remember_box_text();
    SaveSettingsOrSay();
    std::string lines;
    for (int i = 0; i < file_box_->count(); ++i) lines += s(file_box_->itemText(i)) + "\n";
    if (!(ProgramDefaults.general.kiosk > 0 || KioskSwitch) && !WriteHistory(lines))
      WriteLog("History not saved: " + SettingsWriteError());
    WriteLog("Done");
  } else {
    WriteLog("Done, no save");
  }
  close();
  QApplication::quit();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* e) {
  // Only drags carrying URLs are accepted; dropEvent then keeps just the local files.
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* e) {
  // Non-local URLs are ignored, and a drop with no local file is refused. In non-interactive mode
  // the files run at once. In every mode they then become the box text, which re-enables the run
  // items through editTextChanged.
  std::string lines;
  for (const QUrl& url : e->mimeData()->urls())
    if (url.isLocalFile()) lines += s(url.toLocalFile()) + "\n";
  if (lines.empty()) return;
  e->acceptProposedAction();
  if (InteractiveLevel <= 0 && !RunEngineJob(lines)) WriteLog("File(s) " + LinesToCommaList(lines) + " not found");
  file_box_->setEditText(q(LinesToCommaList(lines)));
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // Closing the window any way other than Done or Exit ends the program without saving settings or
  // history.
  if (!finished_) finish(false);
  e->accept();
}

}  // namespace tessara::ui

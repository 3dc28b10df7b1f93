/*
 * Two-page wizards over the configured services: ServiceWizFrm lists each service with its state
 * word, and its Next loads the chosen record into CurrentService for the second page.
 * ShowServiceWizard loops list, then page, going back to the list while the page ends with kBack,
 * and restores CurrentService at the end. The systemd page reads the unit's state to offer two
 * actions and runs them through the service_control routines; the foreground page starts the
 * feeder program itself with SpawnProgram or stops a running one with SIGTERM. FeederProgram and
 * FeederArguments build that command from settings chosen by service type and also serve the
 * desktop shortcut.
 */
#include "apps/tessaraui/service_wizards.h"

#include <signal.h>

#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "apps/tessaraui/engine_runner.h"
#include "apps/tessaraui/service_control.h"
#include "apps/tessaraui/ui_dialogs.h"
#include "apps/tessaraui/ui_tools.h"
#include "engine/shell/config.h"
#include "engine/shell/services_file.h"
#include "engine/shell/services_writer.h"
#include "engine/shell/settings.h"
#include "engine/shell/settings_writer.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/spawn.h"
#include "engine/shell/util.h"
#include "services/feeder.h"

namespace tessara::ui {

using namespace tessara::shell;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
// Wraps a service name in double quotes for messages.
QString in_quotes(const std::string& name) { return "\"" + q(name) + "\""; }

// The second page ends with this when "Back" was pressed.
constexpr int kBack = 4;

// Pointers into ProgramDefaults.externals rather than copies, so FeederProgramSetting can hand
// back a reference to the setting itself.
struct feeder_settings {
  const std::string* program;
  const std::string* params;
};

// Any type other than listen, LPD and FTP despool, including an unknown value, gets the despool
// settings.
feeder_settings feeder_of(int type) {
  auto& x = ProgramDefaults.externals;
  switch (type) {
    case service_listen: return {&x.objlisten, &x.paramslisten};
    case service_lpd: return {&x.objlpd, &x.paramslpd};
    case service_ftp_despool: return {&x.objftpdespool, &x.paramsftpdespool};
    default: return {&x.objdespool, &x.paramsdespool};
  }
}

// A process that still runs (not one that ended and waits to be collected).
bool process_alive(pid_t pid) {
  // A process that has vanished has no stat file, so the failed read returns false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The state letter follows the command name in parentheses; rfind finds the last ')' so one
  // inside the name does not mislead, and +2 skips the space. E.g. "123 (ztlpd) S ..." gives 'S',
  // alive; 'Z' is a zombie.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// setAutoDefault(false) keeps Enter from pressing these buttons.
QPushButton* button(QWidget* parent, const char* name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setAutoDefault(false);
  return b;
}

QLabel* label(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  return l;
}

// --- The list of services ---------------------------------------------------

class ServiceWizFrm : public QDialog {
 public:
  // ClearServiceRecord empties CurrentService before the list reads records; ShowServiceWizard
  // puts the caller's back afterwards. Each row's state is worked out once here (systemctl calls
  // and a feeder search), so it is fresh every time the list is rebuilt.
  ServiceWizFrm(QWidget* parent, bool foreground) : QDialog(parent), foreground_(foreground) {
    setObjectName("ServiceWizFrm");
    setWindowTitle(foreground ? "Tessara Service Wizard" : "System Services Wizard");
    ClearServiceRecord();
    grid_ = new QTableWidget(this);
    grid_->setObjectName("vleSvcname");
    grid_->setColumnCount(2);
    grid_->setHorizontalHeaderLabels({"Service name", "Status"});
    grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid_->verticalHeader()->hide();
    grid_->horizontalHeader()->setStretchLastSection(true);
    for (const std::string& name : split_comma_list(ListServiceNames())) {
      const int row = grid_->rowCount();
      grid_->insertRow(row);
      grid_->setItem(row, 0, new QTableWidgetItem(q(name)));
      grid_->setItem(row, 1, new QTableWidgetItem(q(ServiceWizardState(name))));
    }
    display_ = label(this, "lblDisplayName");
    description_ = label(this, "lblDescription");
    next_ = button(this, "btnNext", "&Next");
    auto* cancel = button(this, "btnCancel", "Cancel");
    next_->setEnabled(false);
    // currentCellChanged passes the new row first; only that is used.
    connect(grid_, &QTableWidget::currentCellChanged, this, [this](int row) { picked(row); });
    connect(next_, &QPushButton::clicked, this, [this] { next(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(next_);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(grid_);
    layout->addWidget(display_);
    layout->addWidget(description_);
    layout->addLayout(buttons);
    resize(440, 300);
    // Selecting the first row runs picked, so Next starts enabled only when that record can be
    // read.
    if (grid_->rowCount() > 0) grid_->setCurrentCell(0, 0);
  }

 private:
  // Column 0 of the current row; empty when no row is current.
  std::string current() const {
    const int row = grid_->currentRow();
    return row >= 0 && grid_->item(row, 0) ? grid_->item(row, 0)->text().toStdString() : std::string();
  }

  // Loads the record into CurrentService to show its display name and description; Next stays
  // disabled for a row whose record cannot be read.
  void picked(int row) {
    display_->clear();
    description_->clear();
    next_->setEnabled(false);
    if (row < 0 || !ReadServiceRecord(current())) return;
    display_->setText(q(CurrentService.GeneralValue));
    display_->setToolTip(display_->text());
    description_->setText(q(CurrentService.Description));
    description_->setToolTip(description_->text());
    next_->setEnabled(true);
  }

  // The foreground wizard refuses a service already running as a unit and stays open. An LPD
  // service running neither way gets the port warning, which only informs: the dialog is accepted
  // regardless.
  void next() {
    const std::string name = current();
    if (name.empty()) {
      Inform(this, "Must select a service name");
      return reject();
    }
    if (!ReadServiceRecord(name)) {
      Inform(this, "Selected service name could not be loaded");
      return reject();
    }
    const std::string state = ServiceWizardState(name);
    if (foreground_ && state == kRunningAsService) {
      Inform(this, "Already running as a system service, please stop the system service first under the Tools menu.");
      return;
    }
    if (CurrentService.Type == service_lpd && state != kRunningAsService && state != kRunningInForeground)
      lpd_check(name);
    accept();
  }

  // Another program on the LPD service's port would take its jobs.
  void lpd_check(const std::string& name) {
    // The stored port when positive, else 515.
    const int port = CurrentService.Port > 0 ? CurrentService.Port : kLpdPort;
    if (!PortHeldByAnotherProgram(port)) return;
    Inform(this, "Warning: another program is using port " + QString::number(port) + ".\nThis could cause problems with the service " +
                     in_quotes(name) + ".\n\nStop that program before you start the service.");
  }

  bool foreground_;
  QTableWidget* grid_;
  QLabel* display_;
  QLabel* description_;
  QPushButton* next_;
};

// --- The systemd page -------------------------------------------------------

class ServiceWizWinFrm : public QDialog {
 public:
  // name_ is taken from CurrentService as loaded by the list's Next, so the page works on the
  // service chosen there.
  explicit ServiceWizWinFrm(QWidget* parent) : QDialog(parent), name_(CurrentService.Name) {
    setObjectName("ServiceWizWinFrm");
    setWindowTitle("System Services Wizard");
    status_ = label(this, "lblStatus");
    action1_ = new QRadioButton(this);
    action1_->setObjectName("rbAction1");
    action2_ = new QRadioButton(this);
    action2_->setObjectName("rbAction2");
    install_ = new QGroupBox("Install", this);
    install_->setObjectName("gbInstall");
    startup_ = new QComboBox(install_);
    startup_->setObjectName("cbxStartup");
    startup_->addItems({"Automatic", "Manual", "Disable"});
    user_ = new QLineEdit(install_);
    user_->setObjectName("edtRunAsUser");
    auto* form = new QFormLayout(install_);
    form->addRow("System service startup", startup_);
    form->addRow("Run as user (empty: root)", user_);
    next_ = button(this, "btnNext", "&Next");
    auto* back = button(this, "btnBack", "&Back");
    auto* finish = button(this, "btnFinish", "&Finish");
    connect(action1_, &QRadioButton::clicked, this, [this] { next_->setEnabled(true); });
    connect(action2_, &QRadioButton::clicked, this, [this] { next_->setEnabled(true); });
    connect(next_, &QPushButton::clicked, this, [this] { next(); });
    // kBack (4) differs from QDialog::Accepted (1) and Rejected (0), so ShowServiceWizard can tell
    // Back from Finish or closing.
    connect(back, &QPushButton::clicked, this, [this] { done(kBack); });
    connect(finish, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(back);
    buttons->addWidget(next_);
    buttons->addWidget(finish);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(status_);
    layout->addWidget(action1_);
    layout->addWidget(action2_);
    layout->addWidget(install_);
    layout->addStretch();
    layout->addLayout(buttons);
    lay_out();
  }

 private:
  // running offers Restart/Stop, installed offers Start/Uninstall, absent offers only Install.
  enum class state { running, installed, absent };

  void lay_out() {
    // Running is tested first, so a running unit is never shown as merely installed; this is
    // re-read after every action.
    state_ = IsServiceRunning(name_) ? state::running : IsServiceInstalled(name_) ? state::installed : state::absent;
    // Both unselected (a group of two radio buttons keeps one unless told).
    action1_->setAutoExclusive(false);
    action2_->setAutoExclusive(false);
    action1_->setChecked(false);
    action2_->setChecked(false);
    // Turned back on so that ticking one button unticks the other.
    action1_->setAutoExclusive(true);
    action2_->setAutoExclusive(true);
    install_->setVisible(state_ == state::absent);
    action2_->setVisible(state_ != state::absent);
    switch (state_) {
      case state::running:
        action1_->setText("Restart");
        action2_->setText("Stop");
        status_->setText("Service " + in_quotes(name_) + " is installed and running");
        break;
      case state::installed:
        action1_->setText("Start");
        action2_->setText("Uninstall");
        status_->setText("Service " + in_quotes(name_) + " is installed, but not started");
        break;
      case state::absent:
        action1_->setText("Install");
        // Install is the only action, so it is ticked at once and Next is enabled.
        action1_->setChecked(true);
        status_->setText("Service " + in_quotes(name_) + " is not installed yet");
        // AutoStart is clamped to 0..2 to index Automatic, Manual, Disable.
        startup_->setCurrentIndex(std::clamp(CurrentService.AutoStart, 0, 2));
        user_->setText(q(CurrentService.RunAsUser));
        break;
    }
    next_->setEnabled(action1_->isChecked() || action2_->isChecked());
    resize(420, state_ == state::absent ? 311 : 180);
  }

  // action1 is "first": Restart, Start or Install depending on state. After the message it waits
  // one second with the windows disabled and lays the page out again, so the radios match the
  // unit's new state.
  void next() {
    SaveSettingsOrSay();
    const bool first = action1_->isChecked();
    QString ending;
    switch (state_) {
      case state::running:
        ending = first ? (RestartWindowsService(name_) ? " restarted" : " failed to restart")
                       : (StopWindowsService(name_) ? " stopped" : " failed to stop");
        break;
      case state::installed:
        if (!first)
          ending = UninstallWindowsService(name_) ? " uninstalled" : " failed to uninstall";
        else if (ServicePortBlocked(name_))
          ending = " is either blocked by a firewall or some other application is using the port";
        else
          ending = StartWindowsService(name_) ? " started" : " failed to start";
        break;
      case state::absent:
        ending = install() ? " installed" : " failed to install";
        break;
    }
    Inform(this, "Service " + in_quotes(name_) + ending);
    WaitWithUi(1000, nullptr);
    lay_out();
  }

  // The startup choice and user go into the record and are written before InstallWindowsService
  // runs; on a failed write the record is read again so CurrentService matches the file. Success
  // needs both exit 0 from the host and systemd knowing the unit.
  bool install() {
    CurrentService.AutoStart = startup_->currentIndex();
    CurrentService.RunAsUser = user_->text().trimmed().toStdString();
    if (!WriteServiceRecord(name_)) {
      WriteLog("Service " + name_ + " could not be written to " + ServicesFile);
      ReadServiceRecord(name_);
      return false;
    }
    return InstallWindowsService(name_) && IsServiceInstalled(name_);
  }

  std::string name_;
  state state_ = state::absent;
  QLabel* status_;
  QRadioButton* action1_;
  QRadioButton* action2_;
  QGroupBox* install_;
  QComboBox* startup_;
  QLineEdit* user_;
  QPushButton* next_;
};

// --- The foreground page ----------------------------------------------------

class ServiceWizZtFrm : public QDialog {
 public:
  // A positive pid_ means the feeder already runs, so the button starts as "Stop".
  explicit ServiceWizZtFrm(QWidget* parent) : QDialog(parent), name_(CurrentService.Name) {
    setObjectName("ServiceWizZtFrm");
    setWindowTitle("Tessara Services Wizard");
    auto* name = label(this, "lblName");
    name->setText(q(name_));
    name->setToolTip(name->text());
    auto* description = label(this, "lblDescription");
    description->setText(q(CurrentService.Description));
    description->setToolTip(description->text());
    pid_ = services::FindRunningFeeder(name_);
    run_ = button(this, "btnRun", pid_ > 0 ? "Stop" : "Run");
    auto* back = button(this, "btnBack", "&Back");
    auto* finish = button(this, "btnFinish", "Finish");
    // The button's text picks the action.
    connect(run_, &QPushButton::clicked, this, [this] { run_->text() == "Stop" ? stop() : run(); });
    connect(back, &QPushButton::clicked, this, [this] { done(kBack); });
    connect(finish, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(back);
    buttons->addWidget(run_);
    buttons->addWidget(finish);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(name);
    layout->addWidget(description);
    layout->addStretch();
    layout->addLayout(buttons);
    resize(400, 160);
  }

 private:
  // SIGTERM to the feeder; "Run" again only once it is gone.
  void stop() {
    // Nothing happens unless the feeder found now is the same pid and that process is still alive,
    // so a pid reused by some other process is never signalled.
    if (pid_ <= 0 || services::FindRunningFeeder(name_) != pid_ || !process_alive(pid_)) return;
    if (::kill(pid_, SIGTERM) != 0) {
      WriteLog("Service " + name_ + " could not be stopped: " + std::string(strerror(errno)));
      return;
    }
    const pid_t pid = pid_;
    // Success needs the feeder search to no longer report that pid and the process to be gone or a
    // zombie within 2 s; otherwise the button stays "Stop".
    if (!WaitWithUi(2000, [&] { return services::FindRunningFeeder(name_) != pid && !process_alive(pid); })) {
      WriteLog("Service " + name_ + " did not stop. ProcessId is " + std::to_string(pid));
      Inform(this, "Service " + in_quotes(name_) + " did not stop");
      return;
    }
    WriteLog("Debug: Service " + name_ + " stopped by user. ProcessId was " + std::to_string(pid));
    pid_ = 0;
    run_->setText("Run");
  }

  // Settings are saved first; every outcome, blocked port, missing program, failed or good start,
  // ends by accepting the dialog.
  void run() {
    SaveSettingsOrSay();
    if (ServicePortBlocked(name_)) {
      const char* text = "A firewall may be blocking or some other application has the port in use";
      WriteLog(text);
      Inform(this, text);
      return accept();
    }
    const std::string program = FeederProgram(CurrentService.Type);
    if (!is_file(program)) {
      const std::string text = "The program " + program + " cannot be found, service not started";
      WriteLog(text);
      Inform(this, q(text));
      return accept();
    }
    // The program, then FeederArguments; command_line joins them with single spaces, unquoted, for
    // the log only.
    std::vector<std::string> argv{program};
    for (std::string& a : FeederArguments(CurrentService.Type, name_)) argv.push_back(std::move(a));
    std::string command_line;
    for (const std::string& a : argv) command_line += (command_line.empty() ? "" : " ") + a;
    // Only the started flag is looked at; the feeder is not waited for.
    if (!SpawnProgram(argv, false, 0).started) {
      WriteLog("Tessara failed to start: " + command_line);
      Inform(this, "The Tessara Service failed to start. Check your log file for more information.");
    } else {
      WriteLog("Debug: Started " + command_line);
    }
    accept();
  }

  std::string name_;
  pid_t pid_ = 0;
  QPushButton* run_;
};

}  // namespace

// Foreground is tested first, then a running unit, then an installed one; empty when none holds.
std::string ServiceWizardState(const std::string& name) {
  if (services::FindRunningFeeder(name) > 0) return kRunningInForeground;
  if (IsServiceRunning(name)) return kRunningAsService;
  if (IsServiceInstalled(name)) return kInstalledAsService;
  return {};
}

const std::string& FeederProgramSetting(int type) { return *feeder_of(type).program; }

// E.g. a setting of "/other/bin/ztlpd" is looked up as "ztlpd" through SettingProgram.
std::string FeederProgram(int type) {
  // Under the setting's file name, whatever folder it names.
  return SettingProgram(std::filesystem::path(FeederProgramSetting(type)).filename().string());
}

// E.g. params "-a -b" and name "lpd1" give {"-a", "-b", "-service=lpd1"}, the params split by
// SplitCommandLine.
std::vector<std::string> FeederArguments(int type, const std::string& name) {
  std::vector<std::string> args = SplitCommandLine(*feeder_of(type).params);
  args.push_back("-service=" + name);
  return args;
}

// A new list is built on every pass, so states are current after Back; the page is constructed
// only after the list is accepted, so it takes the record loaded by the list's Next. Any page
// result other than kBack ends the loop.
void ShowServiceWizard(QWidget* parent, bool foreground) {
  const ServiceRecord saved = CurrentService;
  for (;;) {
    ServiceWizFrm list(parent, foreground);
    if (list.exec() != QDialog::Accepted) break;
    int result;
    if (foreground) {
      ServiceWizZtFrm page(parent);
      result = page.exec();
    } else {
      ServiceWizWinFrm page(parent);
      result = page.exec();
    }
    if (result != kBack) break;
  }
  CurrentService = saved;
}

void ShowWindowsServiceWizard(QWidget* parent) {
  // When UAC is on and the program is not elevated, only the message is shown and no wizard opens.
  if (IsUacEnabled() && !IsElevatedOrNotNeeded())
    Inform(parent, kElevationMessage);
  else
    ShowServiceWizard(parent, false);
}

}  // namespace tessara::ui

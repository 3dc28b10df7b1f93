/*
 * Runs the first-configuration wizard: a dialog that lists six steps and opens each step's dialog
 * in turn, one per Next press, then offers Finish. It also holds two of those steps' dialogs. One
 * sets runtime options and can only switch settings on. The other is a checklist of services that
 * get log-on entries. The writer of those entries, desktop files in the user's autostart folder,
 * reads each service record into the shared CurrentService, so the checklist saves that record
 * before its calls and restores it after.
 */
#include "apps/tessaraui/setup_wizard.h"

#include <QCheckBox>
#include <QDialog>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <functional>
#include <system_error>
#include <filesystem>

#include "apps/tessaraui/mail_setup.h"
#include "apps/tessaraui/service_control.h"
#include "apps/tessaraui/service_wizards.h"
#include "apps/tessaraui/services_list.h"
#include "apps/tessaraui/ui_dialogs.h"
#include "engine/shell/config.h"
#include "engine/shell/file_replace.h"
#include "engine/shell/file_types.h"
#include "engine/shell/services_file.h"
#include "engine/shell/services_writer.h"
#include "engine/shell/settings.h"
#include "engine/shell/settings_writer.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"

namespace tessara::ui {

using namespace tessara::shell;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QPushButton* button(QWidget* parent, const char* name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  // Without auto-default, a focused button does not become the dialog's default, so Enter does not
  // press it.
  b->setAutoDefault(false);
  return b;
}

QCheckBox* check(QWidget* parent, const char* name, const QString& text, bool on) {
  auto* c = new QCheckBox(text, parent);
  c->setObjectName(name);
  c->setChecked(on);
  return c;
}

// The mark of a step that has been run.
constexpr const char* kDone = "\u2714";

class SetupWizFrm : public QDialog {
 public:
  explicit SetupWizFrm(QWidget* parent) : QDialog(parent) {
    setObjectName("SetupWizFrm");
    setWindowTitle("Setup Wizard");
    auto* intro = new QLabel("This wizard walks you through the first configuration. Press \"Next\" to run each step.", this);
    intro->setObjectName("lblIntro");
    intro->setWordWrap(true);
    auto* grid = new QGridLayout;
    // The order of these texts matches the cases of next(): text i is step i + 1.
    const char* const texts[] = {"Setup email",
                                 "Setup faxing",
                                 "Setup services (despool, listen, LPD and FTP)",
                                 "Install and start a service as a system service",
                                 "Start services when you log on",
                                 "Set options"};
    for (int i = 0; i < 6; ++i) {
      marks_[i] = new QLabel(this);
      marks_[i]->setObjectName(QString("lblCheck%1").arg(i + 1));
      marks_[i]->setMinimumWidth(20);
      steps_[i] = new QLabel(texts[i], this);
      steps_[i]->setObjectName(QString("lblStep%1").arg(i + 1));
      grid->addWidget(marks_[i], i, 0);
      grid->addWidget(steps_[i], i, 1);
    }
    next_ = button(this, "btnNext", "Next");
    cancel_ = button(this, "btnCancel", "Cancel");
    connect(next_, &QPushButton::clicked, this, [this] { next(); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(next_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(grid);
    layout->addStretch();
    layout->addLayout(buttons);
    // Step 1 starts out bold before any press.
    show_step();
    resize(420, 260);
  }

 private:
  void next() {
    // After step 6 has run, step_ is 7, so the next press (now labelled Finish) closes the dialog
    // as accepted instead of opening a step.
    if (step_ > 6) return accept();
    switch (step_) {
      case 1: ShowEmailSetup(this); break;  // the settings' method only
      case 2: ShowFaxSetup(this); break;
      case 3: ShowServicesList(this); break;
      case 4: ShowWindowsServiceWizard(this); break;
      case 5: ShowStartupServices(this); break;
      // The last step relabels Next and disables Cancel, so the only button left ends the wizard
      // with accept.
      case 6:
        ShowRuntimeOptions(this);
        next_->setText("Finish");
        cancel_->setEnabled(false);
        break;
    }
    // Done whether the step's dialog ended with OK or not.
    marks_[step_ - 1]->setText(kDone);
    // Moving on after every press means a step can't be repeated from this dialog.
    ++step_;
    show_step();
  }

  // The step to run next in bold.
  void show_step() {
    for (int i = 0; i < 6; ++i) {
      QFont f = steps_[i]->font();
      // With step_ at 7 no index matches, so once all steps have run no label is bold.
      f.setBold(i == step_ - 1);
      steps_[i]->setFont(f);
    }
  }

  // 1-based number of the step the next press runs, from 1 to 7; the label arrays use step_ - 1.
  int step_ = 1;
  QLabel* marks_[6] = {};
  QLabel* steps_[6] = {};
  QPushButton* next_;
  QPushButton* cancel_;
};

}  // namespace

void ShowSetupWizard(QWidget* parent) {
  SetupWizFrm wizard(parent);
  wizard.exec();
}

void ShowRuntimeOptions(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName("SetupWizOptFrm");
  dialog.setWindowTitle("Runtime options");
  // A reference, so the boxes start from the current settings and any change lands in
  // ProgramDefaults itself.
  auto& g = ProgramDefaults.general;
  auto* smart = check(&dialog, "cbSmartPrint", "Turn on Smart Print", g.smartprint);
  auto* logging = check(&dialog, "cbLogging", "Log all messages", g.logging);
  auto* debug = check(&dialog, "cbDebug", "Show debug messages", g.debug);
  auto* next = button(&dialog, "btnNext", "Next");
  QObject::connect(next, &QPushButton::clicked, &dialog, &QDialog::accept);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(smart);
  layout->addWidget(logging);
  layout->addWidget(debug);
  layout->addWidget(next, 0, Qt::AlignRight);
  // Cancel or closing the window leaves every setting as it was.
  if (dialog.exec() != QDialog::Accepted) return;
  // A box only turns its setting on.
  if (smart->isChecked()) g.smartprint = true;
  if (logging->isChecked()) g.logging = true;
  if (debug->isChecked()) g.debug = true;
}

void ShowStartupServices(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName("SetupWizSvcFrm");
  dialog.setWindowTitle("Setup Wizard");
  auto* intro = new QLabel("Services to start when you log on:", &dialog);
  auto* area = new QScrollArea(&dialog);
  auto* inner = new QWidget;
  auto* list = new QVBoxLayout(inner);
  std::vector<QCheckBox*> boxes;
  // One unchecked box per name in the comma list of services, so an empty list gives an OK that
  // does nothing.
  for (const std::string& name : split_comma_list(ListServiceNames())) {
    // The box's text is the service name that OK passes on; its object name is set just below from
    // that name.
    boxes.push_back(check(inner, "", q(name), false));
    boxes.back()->setObjectName(q("cbSvc_" + name));
    list->addWidget(boxes.back());
  }
  list->addStretch();
  area->setWidget(inner);
  area->setWidgetResizable(true);
  auto* ok = button(&dialog, "btnInstall", "OK");
  auto* cancel = button(&dialog, "btnCancel", "Cancel");
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(intro);
  layout->addWidget(area);
  layout->addLayout(buttons);
  dialog.resize(320, 260);
  if (dialog.exec() != QDialog::Accepted) return;
  // Each CreateServiceStartupEntry call reads a record into CurrentService, so the record the
  // caller had is kept here and put back after the loop.
  const ServiceRecord saved = CurrentService;
  for (QCheckBox* box : boxes)
    if (box->isChecked() && !CreateServiceStartupEntry(box->text().toStdString()))
      WriteLog("Debug: No log-on entry for service " + box->text().toStdString());
  CurrentService = saved;
}

std::string ServiceStartupEntryFile(const std::string& name) {
  const std::string config = xdg_config_folder();
  // For config folder C and service lpd1 this gives C/autostart/tessara-lpd1.desktop; an empty
  // config folder gives an empty string, which the caller treats as failure.
  return config.empty() ? std::string() : config + "/autostart/tessara-" + name + ".desktop";
}

bool CreateServiceStartupEntry(const std::string& name) {
  // The name becomes part of a file name and of the entry's lines.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  // Control characters are refused because a newline in the name would begin a new key line in the
  // entry.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  // This must come before the Exec line is built, because the program and arguments are taken from
  // CurrentService.Type, which this read sets.
  if (!ReadServiceRecord(name)) return false;
  const std::string file = ServiceStartupEntryFile(name);
  if (file.empty()) return false;
  // Program and each argument are quoted one by one for the Exec key, so spaces in a path or name
  // stay inside one argument.
  std::string exec = DesktopExecQuoted(SettingProgram(FeederProgramSetting(CurrentService.Type)));
  for (const std::string& a : FeederArguments(CurrentService.Type, name)) exec += " " + DesktopExecQuoted(a);
  const std::string title = "Tessara Service (" + name + ")";
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" + title + "\n"
      "Comment=" + title + "\n"
      "Exec=" + exec + "\n"
      "Path=" + ProgramFolder + "\n"
      "Terminal=false\n";
  std::error_code ec;
  // Errors are caught in ec and not checked here; if the folder is still missing, writing the file
  // fails and false is returned.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  // An existing entry for the same name is replaced, so running this twice leaves one entry.
  return ReplaceFileText(file, entry, 0644);
}

}  // namespace tessara::ui

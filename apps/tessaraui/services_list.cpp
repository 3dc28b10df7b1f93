/*
 * The services window and the service editor. ServicesList lists the names from ListServiceNames
 * and opens ServiceEditor on a service read into CurrentService; the editor copies that record
 * into rec_, shows it over tabs whose rows and pages change with the chosen type, and on OK builds
 * a new record from the widgets, writes it with WriteServiceRecord and offers a restart when the
 * unit runs. One list widget holds either the LPD queues of the services file or the single
 * profile of other types. ShowServicesList puts back the caller's profile and service afterwards,
 * and CreateServiceShortcut writes a desktop entry that starts the feeder program.
 */
#include "apps/tessaraui/services_list.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>

#include "apps/tessaraui/list_dialog.h"
#include "apps/tessaraui/queue_editor.h"
#include "apps/tessaraui/service_control.h"
#include "apps/tessaraui/service_wizards.h"
#include "apps/tessaraui/ui_dialogs.h"
#include "engine/shell/config.h"
#include "engine/shell/file_replace.h"
#include "engine/shell/file_types.h"
#include "engine/shell/services_file.h"
#include "engine/shell/services_writer.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "services/ftp_despool.h"

namespace tessara::ui {

using namespace tessara::shell;

namespace {

namespace fs = std::filesystem;

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// The radio at index i is taken as type i, so this order must follow the service_* numbering used
// in check_fields and ok.
constexpr const char* kTypes[] = {"Despool", "Listen", "LPD", "FTP Despool"};
// Lists the same characters that ValidServiceName refuses.
constexpr const char* kRefusedNameMessage = "Invalid character in service name [space #&,:;@\\$?*%/]";

// A whole number typed in an edit within [low, high]; nothing otherwise.
std::optional<int> number_in(const QString& text, int low, int high) {
  // E.g. " 515 " gives 515; "51x" fails as parsing stops before the end, "" fails, "+5" fails as
  // from_chars takes no '+', and "70000" fails against a high of 65535; an overflowing number
  // fails through ec.
  const std::string t = s(text.trimmed());
  int value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || value < low || value > high) return std::nullopt;
  return value;
}

// A button of a row that runs a member of the dialog when clicked.
template <class Dialog>
QPushButton* row_button(QBoxLayout* row, const char* name, const char* text, Dialog* dialog, void (Dialog::*run)()) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  b->setAutoDefault(false);
  row->addWidget(b);
  QObject::connect(b, &QPushButton::clicked, dialog, run);
  return b;
}

// The memo's lines and the record's "\n" lines.
std::string lines_of(const QString& memo) {
  // "\r\n" becomes "\n" and trailing blank lines are dropped, so e.g. "a\r\nb\r\n\r\n" gives
  // "a\nb" and a memo ending in Enter adds no empty rule.
  QStringList lines = QString(memo).replace("\r\n", "\n").split('\n');
  while (!lines.isEmpty() && lines.back().trimmed().isEmpty()) lines.pop_back();
  return s(lines.join('\n'));
}

// Reads a service without letting its work folder become this program's
// temporary folder.
bool read_service(const std::string& name) {
  // TempFolder is put back whether or not the service was found.
  const std::string temp = TempFolder;
  const bool found = ReadServiceRecord(name);
  TempFolder = temp;
  return found;
}

class ServiceEditor : public QDialog {
 public:
  ServiceEditor(QWidget* parent, const QString& caption);

 private:
  QWidget* page(const char* title, const char* name);
  QCheckBox* check(QFormLayout* form, const char* name, const QString& caption, bool value);
  QLineEdit* edit(QFormLayout* form, const char* name, const QString& caption, const std::string& value);
  QGroupBox* radios(const char* name, const QString& caption, const std::vector<const char*>& items, int index);
  int checked_radio(QGroupBox* box) const;
  void type_clicked(int type, bool opening);
  void layout_for(int type);
  void fill_profiles();
  void fill_queues();
  void fill_default_queue();
  void list_changed(QListWidgetItem* item);
  void add_queue();
  void remove_queue();
  void queue_properties();
  void clear_ftp_index();
  void data_to_file_follows();
  QString check_fields() const;
  void ok();

  // A copy of CurrentService taken at construction; type_clicked, list_changed and
  // fill_default_queue keep its Type, Queues and DefaultQueue current while the dialog is open,
  // and ok builds the new record from it. CurrentService itself changes only on OK.
  ServiceRecord rec_;
  // Whether list_ holds queues (true) or profiles; the list's signal handlers branch on it.
  bool lpd_ = false;
  QTabWidget* tabs_ = nullptr;
  QWidget *p_options_, *p_printing_, *p_ftp_, *p_service_;
  QFormLayout* options_form_ = nullptr;
  QFormLayout* security_form_ = nullptr;
  QLineEdit *display_, *description_;
  QGroupBox* type_ = nullptr;
  QCheckBox* interact_ = nullptr;
  QLabel *dir_label_, *list_label_;
  QLineEdit* dir_ = nullptr;
  QPushButton* browse_ = nullptr;
  QWidget* dir_row_ = nullptr;
  QListWidget* list_ = nullptr;
  // The profile file of each row, in list order, while the list holds profiles; empty while it
  // holds queues.
  QStringList profile_files_;
  QWidget* queue_buttons_ = nullptr;
  QPushButton *queue_remove_, *queue_properties_;
  QComboBox* default_queue_ = nullptr;
  QLineEdit* work_dir_ = nullptr;
  QWidget* work_dir_row_ = nullptr;
  QCheckBox *retain_, *debug_, *minimize_;
  QCheckBox* data_to_file_ = nullptr;
  QListWidget* printers_ = nullptr;
  QLineEdit* spawn_ = nullptr;
  QPlainTextEdit* rules_ = nullptr;
  QComboBox* collisions_ = nullptr;
  QCheckBox* no_host_check_ = nullptr;
  QLineEdit *ftp_host_, *ftp_user_, *ftp_password_, *ftp_dir_, *ftp_port_, *ftp_interval_;
  QCheckBox *ftp_passive_, *ftp_binary_, *ftp_try_delete_, *ftp_index_, *ftp_actively_;
  QGroupBox* startup_ = nullptr;
  QLineEdit* run_as_ = nullptr;
};

QWidget* ServiceEditor::page(const char* title, const char* name) {
  auto* w = new QWidget;
  w->setObjectName(name);
  tabs_->addTab(w, title);
  return w;
}

QCheckBox* ServiceEditor::check(QFormLayout* form, const char* name, const QString& caption, bool value) {
  auto* c = new QCheckBox(caption);
  c->setObjectName(name);
  c->setChecked(value);
  form->addRow(c);
  return c;
}

QLineEdit* ServiceEditor::edit(QFormLayout* form, const char* name, const QString& caption, const std::string& value) {
  auto* e = new QLineEdit(q(value));
  e->setObjectName(name);
  form->addRow(caption, e);
  return e;
}

QGroupBox* ServiceEditor::radios(const char* name, const QString& caption, const std::vector<const char*>& items,
                                 int index) {
  auto* box = new QGroupBox(caption);
  box->setObjectName(name);
  auto* l = new QVBoxLayout(box);
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto* r = new QRadioButton(items[i], box);
    // An index of -1 leaves every button unchecked.
    r->setChecked(int(i) == index);
    l->addWidget(r);
  }
  return box;
}

// The index among the box's radio buttons in findChildren order; -1 when none is checked.
int ServiceEditor::checked_radio(QGroupBox* box) const {
  const auto all = box->findChildren<QRadioButton*>();
  for (int i = 0; i < all.size(); ++i)
    if (all[i]->isChecked()) return i;
  return -1;
}

ServiceEditor::ServiceEditor(QWidget* parent, const QString& caption) : QDialog(parent), rec_(CurrentService) {
  setWindowTitle(caption.isEmpty() ? QStringLiteral("Service Properties") : caption);
  const ServiceRecord& r = rec_;
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("pcService");
  layout->addWidget(tabs_);

  // General.
  auto* general = page("General", "tsGeneral");
  auto* gf = new QFormLayout(general);
  // An empty display name shows the service name instead.
  display_ = edit(gf, "edtDisplayName", "Display name", r.GeneralValue.empty() ? r.Name : r.GeneralValue);
  description_ = edit(gf, "edtDescription", "Description", r.Description);
  // No type is ticked yet: the stored one is ticked at the end of the constructor, once every
  // widget type_clicked touches exists.
  type_ = radios("rgSvcType", "Service type", {kTypes[0], kTypes[1], kTypes[2], kTypes[3]}, -1);
  gf->addRow(type_);
  interact_ = check(gf, "cbInteract", "Allow user interaction", r.Interact);

  // Options.
  p_options_ = page("Options", "tsOptions");
  options_form_ = new QFormLayout(p_options_);
  auto* of = options_form_;
  dir_label_ = new QLabel("Directory");
  dir_ = new QLineEdit;
  dir_->setObjectName("edtDirectory");
  // browse_ receives the "..." button so layout_for can hide it when the field holds a port.
  dir_row_ = FolderRow(dir_, "btnBrowse", {}, &browse_);
  of->addRow(dir_label_, dir_row_);
  list_label_ = new QLabel("Profile to use");
  list_ = new QListWidget;
  list_->setObjectName("clbxProfiles");
  of->addRow(list_label_, list_);
  queue_buttons_ = new QWidget;
  auto* ql = new QHBoxLayout(queue_buttons_);
  ql->setContentsMargins(0, 0, 0, 0);
  auto button = [this](QHBoxLayout* row, const char* name, const char* text, void (ServiceEditor::*run)()) {
    return row_button(row, name, text, this, run);
  };
  button(ql, "btnQueueAdd", "Add...", &ServiceEditor::add_queue);
  queue_remove_ = button(ql, "btnQueueRemove", "Remove", &ServiceEditor::remove_queue);
  queue_properties_ = button(ql, "btnQueueProperties", "Properties...", &ServiceEditor::queue_properties);
  of->addRow(queue_buttons_);
  default_queue_ = new QComboBox;
  default_queue_->setObjectName("cbxDefaultQueue");
  default_queue_->setToolTip("The default queue to use if host sends to a bad queue (none to disallow)");
  of->addRow("Default queue", default_queue_);
  work_dir_ = new QLineEdit(q(r.WorkDirectory));
  work_dir_->setObjectName("edtWorkDir");
  work_dir_row_ = FolderRow(work_dir_, "btnWorkDirBrowse");
  of->addRow("Temporary directory", work_dir_row_);
  retain_ = check(of, "cbRetainTempFiles", "Retain temporary files", r.RetainTempFiles);
  debug_ = check(of, "cbDebug", "Debug", r.Debug);
  minimize_ = check(of, "cbMinimize", "Minimize", r.Minimize);
  connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) { list_changed(item); });
  // For queues the row enables Remove and Properties; for profiles the list's hint becomes that
  // row's file.
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
    if (lpd_) {
      queue_remove_->setEnabled(row >= 0);
      queue_properties_->setEnabled(row >= 0);
    } else {
      list_->setToolTip(row >= 0 && row < profile_files_.size() ? profile_files_[row] : QString());
    }
  });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] {
    if (lpd_) queue_properties();
  });

  // Printing.
  p_printing_ = page("Printing", "tsPrinting");
  auto* pf = new QFormLayout(p_printing_);
  data_to_file_ = check(pf, "cbDataToFile", "Capture data to file", r.DataToFile);
  printers_ = new QListWidget;
  printers_->setObjectName("lbxPrinters");
  FillPrinterList(printers_, r.Printer);
  pf->addRow("Printer", printers_);
  spawn_ = edit(pf, "edtSpawn", "Print job to spawn", r.Spawn);
  pf->addRow(new QLabel("Normally blank.  An entry here will override the profile."));
  connect(data_to_file_, &QCheckBox::toggled, this, [this] { data_to_file_follows(); });
  // Run once so the enabled state matches the stored DataToFile.
  data_to_file_follows();

  // Security.
  auto* security = page("Security", "tsSecurity");
  security_form_ = new QFormLayout(security);
  // The stored comma list shows one rule per line; ok turns the lines back into a comma list.
  rules_ = new QPlainTextEdit(q(CommaListToLines(r.Rules)));
  rules_->setObjectName("memRules");
  security_form_->addRow("Set up security rules", rules_);
  collisions_ = new QComboBox;
  collisions_->setObjectName("cbxCollisions");
  collisions_->addItems({"Overwrite", "Keep new / rename old", "Keep old / rename new"});
  collisions_->setCurrentIndex(r.Collisions >= 0 && r.Collisions <= 2 ? r.Collisions : 0);
  security_form_->addRow("How to handle file collisions", collisions_);
  no_host_check_ = check(security_form_, "cbNoHostCheck", "Do not lookup host names", r.NoHostCheck);

  // FTP host.
  p_ftp_ = page("FTP Host", "tsFtpHost");
  auto* ff = new QFormLayout(p_ftp_);
  ftp_host_ = edit(ff, "edtFtpHost", "Host name", r.FtpHost);
  ftp_user_ = edit(ff, "edtFtpUser", "User name", r.FtpUser);
  // The password is shown unscrambled in a masked edit; ok scrambles it again.
  ftp_password_ = edit(ff, "edtFtpPassword", "Password", UnscramblePassword(r.FtpPassword));
  ftp_password_->setEchoMode(QLineEdit::Password);
  // Directory and Port fill the FTP tab only for an FTP service; for other types these fields hold
  // the despool folders or the listening port instead.
  ftp_dir_ = edit(ff, "edtFtpDirectory", "Initial directory",
                  r.Type == service_ftp_despool ? LinesToCommaList(r.Directory) : std::string());
  ftp_port_ = edit(ff, "edtFtpPort", "Port",
                   r.Type == service_ftp_despool && r.Port > 0 ? std::to_string(r.Port) : std::string());
  ftp_port_->setToolTip("Enter the FTP port (leave blank or enter 21 for default) ");
  ftp_interval_ = edit(ff, "edtFtpInterval", "Poll time interval (seconds)", std::to_string(r.FtpInterval));
  ftp_passive_ = check(ff, "cbFtpPassive", "Passive", r.FtpPassive);
  ftp_binary_ = check(ff, "cbFtpBinary", "Binary", r.FtpBinary);
  // Binary is shown but cannot be changed, so ok stores its value as loaded.
  ftp_binary_->setEnabled(false);
  ftp_try_delete_ = check(ff, "cbFtpTryDelete", "Try to delete", r.FtpTryDelete);
  ftp_index_ = check(ff, "cbFtpIndex", "Index printed files", r.FtpIndex);
  ftp_actively_ = check(ff, "cbFtpActivelyCheck", "Actively check directory", r.FtpActivelyCheck);
  auto* clear = new QPushButton("Clear FTP index");
  clear->setObjectName("btnClearFtpIndex");
  clear->setAutoDefault(false);
  ff->addRow(clear);
  connect(clear, &QPushButton::clicked, this, &ServiceEditor::clear_ftp_index);

  // The service unit: how it starts and whom it runs as.  A systemd unit
  // takes no password, so none is asked for.
  p_service_ = page("System Service", "tsWindowsService");
  auto* wf = new QFormLayout(p_service_);
  startup_ = radios("rgStartup", "System service startup", {"Automatic", "Manual", "Disable"},
                    r.AutoStart >= 0 && r.AutoStart <= 2 ? r.AutoStart : 0);
  wf->addRow(startup_);
  run_as_ = edit(wf, "edtRunAsUser", "Run as name:", r.RunAsUser);

  AddOkCancel(this, layout, [this] { ok(); });

  // The type as stored, then what the record holds for it.
  const auto types = type_->findChildren<QRadioButton*>();
  if (r.Type >= 0 && r.Type < types.size()) {
    types[r.Type]->setChecked(true);
    type_clicked(r.Type, true);
  }
  for (int i = 0; i < types.size(); ++i)
    connect(types[i], &QRadioButton::toggled, this, [this, i](bool on) {
      if (on) type_clicked(i, false);
    });
  // The System Service page shows only for an administrator.
  tabs_->setTabVisible(tabs_->indexOf(p_service_), IsUserAdmin());
  tabs_->setCurrentIndex(0);
}

// opening true loads the field from rec_; false, a type picked by the user, loads a default: "515"
// for LPD, "9100" for listen, TempFolder + "Tessara/Despool/" for despool. FTP leaves dir_ as it
// is, its row being hidden.
void ServiceEditor::type_clicked(int type, bool opening) {
  rec_.Type = type;
  lpd_ = type == service_lpd;
  switch (type) {
    case service_despool:
      dir_->setText(opening ? q(LinesToCommaList(rec_.Directory)) : q(TempFolder + "Tessara/Despool/"));
      break;
    case service_listen:
    case service_lpd: {
      const QString fallback = type == service_lpd ? "515" : "9100";
      dir_->setText(opening ? (rec_.Port > 0 ? QString::number(rec_.Port) : QString()) : fallback);
      break;
    }
    default:
      break;
  }
  if (lpd_) {
    fill_queues();
  } else {
    fill_profiles();
  }
  // A type picked by the user resets collisions to Overwrite.
  collisions_->setCurrentIndex(opening ? collisions_->currentIndex() : 0);
  layout_for(type);
}

// dir_ holds folders for despool and a port for listen or LPD and is hidden for FTP; the debug,
// minimize and collisions rows are hidden for every type.
void ServiceEditor::layout_for(int type) {
  const bool despool = type == service_despool, listen = type == service_listen, ftp = type == service_ftp_despool;
  dir_label_->setText(despool ? "Directory" : "Port");
  dir_->setToolTip(despool ? "Enter the directory, directories or files for despooling" : QString());
  options_form_->setRowVisible(dir_row_, !ftp);
  browse_->setVisible(despool);
  list_label_->setText(lpd_ ? "Queues" : "Profile to use");
  options_form_->setRowVisible(queue_buttons_, lpd_);
  options_form_->setRowVisible(default_queue_, lpd_);
  options_form_->setRowVisible(work_dir_row_, !lpd_);
  options_form_->setRowVisible(retain_, despool || ftp);
  options_form_->setRowVisible(debug_, false);
  options_form_->setRowVisible(minimize_, false);
  security_form_->setRowVisible(collisions_, false);
  security_form_->setRowVisible(no_host_check_, listen);
  tabs_->setTabVisible(tabs_->indexOf(p_printing_), !lpd_);
  tabs_->setTabVisible(tabs_->indexOf(p_ftp_), ftp);
}

// FillProfileChecks ticks the profile named in rec_.Profile.
void ServiceEditor::fill_profiles() { profile_files_ = FillProfileChecks(list_, rec_.Profile); }

void ServiceEditor::fill_queues() {
  {
    // Without the blocker each setCheckState while filling would fire itemChanged and rebuild
    // rec_.Queues from a half-filled list.
    const QSignalBlocker quiet(list_);
    list_->clear();
    profile_files_.clear();
    const std::vector<std::string> wanted = split_comma_list(rec_.Queues);
    // One row per queue of ListQueueNames, ticked when rec_.Queues names it in any case.
    for (const std::string& name : split_comma_list(ListQueueNames())) {
      auto* item = new QListWidgetItem(q(name), list_);
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      const bool on = std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return iequals(w, name); });
      item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
  }
  // A queue that is gone from the file is no longer among the service's.
  list_changed(nullptr);
  // After a refill no row is current, so the buttons wait for a selection.
  queue_remove_->setEnabled(false);
  queue_properties_->setEnabled(false);
}

// "None" sits at index 0; a DefaultQueue missing from the ticked queues is cleared. E.g. Queues
// "a,b" and DefaultQueue "B" select index 2.
void ServiceEditor::fill_default_queue() {
  default_queue_->clear();
  default_queue_->addItem("None");
  int selected = 0;
  for (const std::string& name : split_comma_list(rec_.Queues)) {
    default_queue_->addItem(q(name));
    if (iequals(name, rec_.DefaultQueue)) selected = default_queue_->count() - 1;
  }
  if (selected == 0) rec_.DefaultQueue.clear();
  default_queue_->setCurrentIndex(selected);
}

// For profiles, ticking one unticks the others under a blocker so the unticks do not call back;
// for queues, rec_.Queues is rebuilt in list order from the ticked rows.
void ServiceEditor::list_changed(QListWidgetItem* item) {
  if (!lpd_) {
    // One profile at most.
    if (!item || item->checkState() != Qt::Checked) return;
    const QSignalBlocker quiet(list_);
    for (int i = 0; i < list_->count(); ++i)
      if (list_->item(i) != item) list_->item(i)->setCheckState(Qt::Unchecked);
    return;
  }
  std::string queues;
  for (int i = 0; i < list_->count(); ++i)
    if (list_->item(i)->checkState() == Qt::Checked) queues += (queues.empty() ? "" : ",") + s(list_->item(i)->text());
  rec_.Queues = queues;
  fill_default_queue();
}

void ServiceEditor::add_queue() {
  QString name;
  // A cancelled prompt or a name empty after trimming adds nothing; a false result from
  // AddQueueRecord is reported as a name already taken.
  if (!AskText(this, "Add New Queue", "Enter a new LPD print queue name:", name)) return;
  name = name.trimmed();
  if (name.isEmpty()) return;
  if (!AddQueueRecord(s(name))) {
    Inform(this, "An LPD queue by that name already exists");
    return;
  }
  fill_queues();
}

void ServiceEditor::remove_queue() {
  const QListWidgetItem* item = list_->currentItem();
  if (!item || list_->currentRow() < 0) return Inform(this, "Must select a queue first");
  const QString name = item->text();
  if (!AskYesNo(this, "Are you sure you want to delete queue " + name + "?", "Remove Queue")) return;
  // The refill drops the removed queue from rec_.Queues through list_changed.
  if (RemoveQueueRecord(s(name)))
    fill_queues();
  else
    Inform(this, "Queue not removed: unable to write " + q(ServicesFile));
}

void ServiceEditor::queue_properties() {
  const QListWidgetItem* item = list_->currentItem();
  if (!item || list_->currentRow() < 0) return Inform(this, "Must select a queue first");
  const std::string name = s(item->text());
  // CurrentQueue is cleared before reading, so a queue without stored settings opens with cleared
  // fields under its name; the list is refilled whatever the editor returns.
  ClearQueueRecord();
  if (!ReadQueueSettings(name)) CurrentQueue.name = name;
  ShowQueueEditor(this, "Queue properties for: " + q(name));
  fill_queues();
}

void ServiceEditor::clear_ftp_index() {
  // The despooler's own index of the service as stored.
  const std::string file = services::FtpIndexFile();
  // A missing index file is neither removed nor logged.
  if (!fs::exists(file)) return;
  std::error_code ec;
  if (fs::remove(file, ec))
    WriteLog("Service index cleared for " + file);
  else
    WriteLog("Could not delete service index for " + file);
}

// The printer and spawn fields are only disabled while data goes to a file; ok still stores their
// values.
void ServiceEditor::data_to_file_follows() {
  printers_->setEnabled(!data_to_file_->isChecked());
  spawn_->setEnabled(!data_to_file_->isChecked());
}

// The first check that fails, with its message; empty when all pass.
// Numbers are checked here too, so that nothing is stored from a form that
// holds a wrong one.
QString ServiceEditor::check_fields() const {
  // Checks run in order and the first failure wins, e.g. a listen service with port "0" gets the
  // 1-to-65535 message; an empty FTP port or interval passes.
  const int type = checked_radio(type_);
  if (display_->text().trimmed().isEmpty()) return "You must include a display name for a service";
  if (type < 0) return "Please select a type of service";
  if (type == service_despool && dir_->text().trimmed().isEmpty()) return "You must include a directory or file to despool";
  if (type == service_listen || type == service_lpd) {
    if (dir_->text().trimmed().isEmpty()) return "You must include a port to listen on";
    if (!number_in(dir_->text(), 1, 65535)) return "The port must be a whole number from 1 to 65535";
  }
  if (type == service_lpd) {
    bool any = false;
    for (int i = 0; i < list_->count(); ++i) any = any || list_->item(i)->checkState() == Qt::Checked;
    if (!any) return "Please select at least 1 queue for LPD use";
  }
  if (type == service_ftp_despool) {
    if (ftp_host_->text().trimmed().isEmpty()) return "You must include an Ftp host to watch";
    if (!ftp_port_->text().trimmed().isEmpty() && !number_in(ftp_port_->text(), 1, 65535))
      return "The FTP port must be a whole number from 1 to 65535";
  }
  if (!ftp_interval_->text().trimmed().isEmpty() && !number_in(ftp_interval_->text(), 0, 2147483647))
    return "The poll time interval must be a whole number of seconds";
  return {};
}

// Fields tied to a type (Queues, DefaultQueue, Profile, Directory, Port) are cleared and set again
// only for the chosen type, so switching from LPD to despool drops the queues. check_fields has
// already accepted every number read with number_in here.
void ServiceEditor::ok() {
  if (const QString why = check_fields(); !why.isEmpty()) {
    Inform(this, why);
    return;
  }
  ServiceRecord r = rec_;
  const int type = checked_radio(type_);
  r.GeneralValue = s(display_->text());
  r.Description = s(description_->text());
  r.Type = type;
  r.Minimize = minimize_->isChecked();
  r.Debug = debug_->isChecked();
  r.RetainTempFiles = retain_->isChecked();
  // -1 from an empty combo box is stored as 0.
  r.Collisions = std::max(0, collisions_->currentIndex());
  r.Rules = LinesToCommaList(lines_of(rules_->toPlainText()));
  r.Printer = SelectedPrinter(printers_);
  r.WorkDirectory = WithTrailingSlash(s(work_dir_->text()));
  r.Queues.clear();
  r.DefaultQueue.clear();
  r.Profile.clear();
  r.Directory.clear();
  r.Port = 0;
  r.Spawn = s(spawn_->text());
  r.DataToFile = data_to_file_->isChecked();
  r.Interact = interact_->isChecked();
  r.FtpHost = s(ftp_host_->text());
  r.FtpUser = s(ftp_user_->text());
  r.FtpPassword = ScramblePassword(s(ftp_password_->text()));
  r.FtpPassive = ftp_passive_->isChecked();
  r.FtpBinary = ftp_binary_->isChecked();
  r.FtpIndex = ftp_index_->isChecked();
  r.FtpTryDelete = ftp_try_delete_->isChecked();
  r.FtpActivelyCheck = ftp_actively_->isChecked();
  // An empty interval keeps the value the record had.
  if (!ftp_interval_->text().trimmed().isEmpty()) r.FtpInterval = *number_in(ftp_interval_->text(), 0, 2147483647);
  std::string profile;
  // The last ticked profile wins; the single-choice handling keeps at most one ticked.
  if (type != service_lpd)
    for (int i = 0; i < list_->count(); ++i)
      if (list_->item(i)->checkState() == Qt::Checked) profile = s(list_->item(i)->text());
  switch (type) {
    case service_despool:
      r.Directory = CommaListToLines(s(dir_->text()));
      r.Profile = profile;
      break;
    case service_listen:
      r.Port = *number_in(dir_->text(), 1, 65535);
      r.NoHostCheck = no_host_check_->isChecked();
      r.Profile = profile;
      break;
    case service_lpd:
      r.Port = *number_in(dir_->text(), 1, 65535);
      r.Queues = rec_.Queues;
      if (default_queue_->currentIndex() > 0) r.DefaultQueue = s(default_queue_->currentText());
      break;
    default:
      // An empty FTP port is stored as 21.
      r.Port = ftp_port_->text().trimmed().isEmpty() ? 21 : *number_in(ftp_port_->text(), 1, 65535);
      r.Directory = CommaListToLines(s(ftp_dir_->text()));
      r.Profile = profile;
      break;
  }
  // ImagePath is always the service host program of the settings, whatever the type.
  r.ImagePath = SettingProgram(ProgramDefaults.externals.objservices);
  r.ErrorControl = false;
  r.AutoStart = std::max(0, checked_radio(startup_));
  r.RunAsUser = s(run_as_->text());

  // WriteServiceRecord is called with CurrentService holding the new record; on failure the
  // previous one is put back and the dialog stays open. On success CurrentService keeps the new
  // record.
  const ServiceRecord before = CurrentService;
  CurrentService = r;
  if (!WriteServiceRecord(r.Name)) {
    CurrentService = before;
    Inform(this, "Unable to save the service " + q(r.Name) + " in " + q(ServicesFile));
    return;
  }
  const QString quoted = "\"" + q(r.Name) + "\"";
  // A restart is offered only while the unit runs; its result is shown and the dialog is accepted
  // either way.
  if (IsServiceRunning(r.Name) &&
      AskYesNo(this, "Would you like to restart the service " + quoted + " so it will use these changes?",
               "Restart service")) {
    Inform(this, RestartWindowsService(r.Name) ? "Service " + quoted + " restarted."
                                                : "Service " + quoted + " failed to restart.");
  }
  accept();
}

// "Services": the configured services by name.
class ServicesList : public ListDialog {
 public:
  explicit ServicesList(QWidget* parent) : ListDialog(parent, "Services", "Existing services", "lbxServices") {
    add_button("btnAdd", "&Add...", [this] { add_service(); });
    add_button("btnRemove", "&Remove", [this] { remove_service(); }, true);
    add_button("btnProperties", "&Properties...", [this] { properties(); }, true);
    add_button("btnShortcut", "Add shortcut", [this] { shortcut(); }, true);
    add_button("btnClose", "&Close", [this] { accept(); });
    on_open([this] { properties(); });
    fill({});
  }

 private:
  // Empty names are skipped; `selected` is selected again after the refill when present.
  void fill(const QString& selected) {
    QStringList names;
    for (const std::string& name : split_comma_list(ListServiceNames()))
      if (!name.empty()) names.push_back(q(name));
    fill_list(names, selected);
  }
  std::string selected() const { return s(row_text(current_row())); }
  // The name must pass ValidServiceName and not read as an existing service; it is then added,
  // selected and opened in the editor. Cancelling that editor removes the new record again, and a
  // shortcut is offered only after OK.
  void add_service() {
    QString name;
    if (!AskText(this, "Add New Service Name", "Enter a new service name\n(no spaces or special characters allowed):",
                 name))
      return;
    if (name.isEmpty()) return;
    if (!ValidServiceName(s(name))) return Inform(this, kRefusedNameMessage);
    if (read_service(s(name))) return Inform(this, "A service by that name already exists");
    if (!AddServiceName(s(name))) return Inform(this, "Service not added: unable to write " + q(ServicesFile));
    fill(name);
    if (!properties()) {
      // An abandoned new service leaves nothing behind.
      RemoveServiceRecord(s(name));
      fill({});
      return;
    }
    if (AskYesNo(this, "Would you like to create a desktop shortcut for this service?", "Create shortcut") &&
        !CreateServiceShortcut(s(name)))
      Inform(this, "Unable to create shortcut, check your permissions");
  }
  // A service known to systemd is refused here; it must be uninstalled first.
  void remove_service() {
    const std::string name = selected();
    if (name.empty()) return Inform(this, "Must select a service first");
    if (IsServiceInstalled(name))
      return Inform(this, "This service is installed as a system service, it cannot be removed it at this time");
    if (!AskYesNo(this, "Are you sure you want to delete this service?", "Remove Service")) return;
    if (RemoveServiceRecord(name))
      fill({});
    else
      Inform(this, "Service not removed: unable to write " + q(ServicesFile));
  }
  // True only when the editor was closed with OK; add_service uses this to keep or drop a new
  // service.
  bool properties() {
    const std::string name = selected();
    if (name.empty()) {
      Inform(this, "Must select a service first");
      return false;
    }
    if (!read_service(name)) {
      Inform(this, "Unable to read the service " + q(name));
      return false;
    }
    return ShowServiceEditor(this, "Service properties for: " + q(name));
  }
  void shortcut() {
    const std::string name = selected();
    if (name.empty()) return Inform(this, "Must select a service first");
    if (CreateServiceShortcut(name))
      Inform(this, "Desktop shortcut for Tessara Service \"" + q(name) + "\" created");
    else
      Inform(this, "Unable to create shortcut, check your permissions");
  }
};

}  // namespace

void ShowServicesList(QWidget* parent) {
  // Reading a service loads its profile: what the window had stays.
  const ProfileRecord profile = CurrentProfile;
  const std::string profile_name = ProfileName;
  const ServiceRecord service = CurrentService;
  // The window works on the shared records; the saved copies are put back once it closes.
  ServicesList list(parent);
  list.exec();
  CurrentProfile = profile;
  ProfileName = profile_name;
  CurrentService = service;
}

bool ShowServiceEditor(QWidget* parent, const QString& caption) {
  ServiceEditor editor(parent, caption);
  return editor.exec() == QDialog::Accepted;
}

// Refuses backslash, @, $, /, :, ;, ?, *, %, space, comma, & and #; an empty name passes here and
// add_service refuses it earlier.
bool ValidServiceName(const std::string& name) {
  return name.find_first_of("\\@$/:;?*% ,&#") == std::string::npos;
}

// The record is read only for its type; CurrentService and TempFolder are put back at once. Names
// with a line break are refused, as they would split the entry's lines, and so are types outside
// 0..3. E.g. "lpd1" writes "<desktop>/Tessara Service lpd1.desktop".
bool CreateServiceShortcut(const std::string& name) {
  const std::string temp = TempFolder;
  const ServiceRecord kept = CurrentService;
  const bool found = read_service(name);
  const int type = CurrentService.Type;
  CurrentService = kept;
  TempFolder = temp;
  if (!found || name.find_first_of("\r\n") != std::string::npos) return false;
  if (type < 0 || type > 3) return false;
  const std::string desktop = xdg_desktop_folder();
  if (desktop.empty()) return false;
  std::error_code ec;
  // A failure creating the folder is not checked here; the result comes from the file write.
  fs::create_directories(desktop, ec);
  // The program and each argument are quoted one by one with DesktopExecQuoted for the Exec line.
  std::string exec = DesktopExecQuoted(FeederProgram(type));
  for (const std::string& a : FeederArguments(type, name)) exec += " " + DesktopExecQuoted(a);
  // Path makes the feeder start with ProgramFolder as its working folder.
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tessara Service " + name + "\n"
      "Comment=ZT Service " + name + "\n"
      "Exec=" + exec + "\n"
      "Path=" + ProgramFolder + "\n"
      "Terminal=false\n";
  // A desktop starts only entries marked executable.
  return ReplaceFileText(desktop + "/Tessara Service " + name + ".desktop", entry, 0755);
}

}  // namespace tessara::ui

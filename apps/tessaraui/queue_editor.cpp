/*
 * Edits the current queue record in a two-tab dialog, and holds helpers that other forms share:
 * picking a folder, profile and printer lists, and an OK/Cancel row. The dialog reads CurrentQueue
 * into its widgets when built. ok() copies the widgets into a copy of the record, installs it as
 * CurrentQueue and writes it with WriteQueueRecord, putting back the earlier record if the write
 * fails. FillProfileChecks returns the profile paths in item order, and MakeSingleChoice uses them
 * for the tooltips and keeps at most one item ticked. Printer lists put "Default" first, and
 * SelectedPrinter turns it back into an empty string.
 */
#include "apps/tessaraui/queue_editor.h"

#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

#include "apps/tessaraui/ui_dialogs.h"
#include "engine/shell/config.h"
#include "engine/shell/services_writer.h"
#include "engine/shell/util.h"
#include "platform/spool/cups_printer.h"

namespace tessara::ui {

using namespace tessara::shell;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

class QueueEditor : public QDialog {
 public:
  QueueEditor(QWidget* parent, const QString& caption);

 private:
  void data_to_file_follows();
  void ok();

  QLineEdit *owners_, *temp_dir_, *spawn_;
  QListWidget *profiles_, *printers_;
  QCheckBox *real_name_, *retain_, *data_to_file_;
};

QueueEditor::QueueEditor(QWidget* parent, const QString& caption) : QDialog(parent) {
  setWindowTitle(caption.isEmpty() ? QStringLiteral("Queue Properties") : caption);
  const QueueRecord& r = CurrentQueue;
  auto* layout = new QVBoxLayout(this);
  auto* tabs = new QTabWidget(this);
  tabs->setObjectName("pcQueue");
  layout->addWidget(tabs);

  auto* options = new QWidget;
  options->setObjectName("tsOptions");
  tabs->addTab(options, "Options");
  auto* of = new QFormLayout(options);
  owners_ = new QLineEdit(q(r.Owner));
  owners_->setObjectName("edtOwners");
  owners_->setToolTip("Comma separated list of queue owners (users)");
  of->addRow("Owner(s)", owners_);
  profiles_ = new QListWidget;
  profiles_->setObjectName("clbxProfiles");
  // r.Profile may be a comma list. Filling happens before the single-choice handler exists, so
  // several profiles can start ticked and stay ticked until the user ticks one.
  MakeSingleChoice(profiles_, FillProfileChecks(profiles_, r.Profile));
  of->addRow("Profile to use", profiles_);
  real_name_ = new QCheckBox("Use host file name if one is passed");
  real_name_->setObjectName("cbRealName");
  real_name_->setChecked(r.RealName);
  of->addRow(real_name_);
  temp_dir_ = new QLineEdit(q(r.TempDir));
  temp_dir_->setObjectName("edtTempDir");
  temp_dir_->setToolTip("Temporary directory to use for this queue");
  of->addRow("Temporary directory", FolderRow(temp_dir_, "btnBrowseTemp", "Browse for temporary directory to use"));
  retain_ = new QCheckBox("Retain temporary files");
  retain_->setObjectName("cbRetainTempFiles");
  retain_->setToolTip("Do not delete the temporary files");
  retain_->setChecked(r.RetainTempFiles);
  of->addRow(retain_);

  auto* action = new QWidget;
  action->setObjectName("tsAction");
  tabs->addTab(action, "Action to take");
  auto* af = new QFormLayout(action);
  data_to_file_ = new QCheckBox("Capture data to file");
  data_to_file_->setObjectName("cbDataToFile");
  data_to_file_->setToolTip("Dump the data direct to a file (no printer codes)");
  data_to_file_->setChecked(r.DataToFile);
  af->addRow(data_to_file_);
  af->addRow(new QLabel("Note: Overrides items below and entire profile."));
  printers_ = new QListWidget;
  printers_->setObjectName("lbxPrinters");
  FillPrinterList(printers_, r.Printer);
  af->addRow(new QLabel("Select a default printer for this queue"));
  af->addRow(printers_);
  spawn_ = new QLineEdit(q(r.Spawn));
  spawn_->setObjectName("edtSpawn");
  spawn_->setToolTip("Enter in the program and options to run when a job is sent to this queue.");
  af->addRow("Default program or script to run ", spawn_);
  af->addRow(new QLabel("Normally blank.  An entry here will override the profile."));
  // Called once here so the enabled state matches the stored DataToFile before any toggle happens.
  connect(data_to_file_, &QCheckBox::toggled, this, [this] { data_to_file_follows(); });
  data_to_file_follows();

  AddOkCancel(this, layout, [this] { ok(); });
  tabs->setCurrentWidget(options);
}

// Disables the printer and the program but keeps their values, and ok() still saves both.
void QueueEditor::data_to_file_follows() {
  printers_->setEnabled(!data_to_file_->isChecked());
  spawn_->setEnabled(!data_to_file_->isChecked());
}

void QueueEditor::ok() {
  // Starts from a copy, so fields that are not on the form, such as name, are kept.
  QueueRecord r = CurrentQueue;
  r.Owner = s(owners_->text());
  r.Printer = SelectedPrinter(printers_);
  // The last ticked profile wins; with none ticked the profile is empty.
  r.Profile.clear();
  for (int i = 0; i < profiles_->count(); ++i)
    if (profiles_->item(i)->checkState() == Qt::Checked) r.Profile = s(profiles_->item(i)->text());
  r.RealName = real_name_->isChecked();
  r.RetainTempFiles = retain_->isChecked();
  r.Spawn = s(spawn_->text());
  // For example "/tmp" is stored as "/tmp/", while "" stays "".
  r.TempDir = WithTrailingSlash(s(temp_dir_->text()));
  r.DataToFile = data_to_file_->isChecked();
  // The new record is installed before the write, and the earlier one is put back if the write
  // fails. A failed save therefore leaves CurrentQueue unchanged and the dialog open.
  const QueueRecord before = CurrentQueue;
  CurrentQueue = r;
  if (!WriteQueueRecord(r.name)) {
    CurrentQueue = before;
    Inform(this, "Queue not saved: unable to write " + q(ServicesFile));
    return;
  }
  accept();
}

}  // namespace

bool ShowQueueEditor(QWidget* parent, const QString& caption) {
  QueueEditor editor(parent, caption);
  return editor.exec() == QDialog::Accepted;
}

// Starts in the current working directory when start is empty. Gives an empty string on cancel or
// when nothing was selected.
QString ChooseFolder(QWidget* parent, const QString& title, const QString& start) {
  QFileDialog dialog(parent, title, start.isEmpty() ? QString::fromStdString(std::filesystem::current_path().string())
                                                    : start);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front();
}

// Each name is the file name with everything from the first ".PROFILE" (any case) removed:
// "/p/Labels.profile" becomes "Labels" and "a.profile.bak" becomes "a". names and files stay
// index-aligned, and empty entries from the list are skipped.
ProfileFiles ListProfileFiles() {
  ProfileFiles out;
  for (const std::string& file : split_comma_list(ListProfiles())) {
    if (file.empty()) continue;
    const QString name = q(std::filesystem::path(file).filename().string());
    const qsizetype at = name.indexOf(".PROFILE", 0, Qt::CaseInsensitive);
    out.names << (at < 0 ? name : name.left(at));
    out.files << q(file);
  }
  return out;
}

// Browsing starts in the edit's folder only when that folder exists. Passing button is optional
// and gives the caller the "..." button.
QWidget* FolderRow(QLineEdit* edit, const char* buttonName, const QString& hint, QPushButton** button) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* browse = new QPushButton("...");
  browse->setObjectName(buttonName);
  browse->setToolTip(hint);
  browse->setAutoDefault(false);
  layout->addWidget(edit);
  layout->addWidget(browse);
  QObject::connect(browse, &QPushButton::clicked, row, [row, edit] {
    const QString now = edit->text().trimmed();
    const QString chosen =
        ChooseFolder(row->window(), "Select folder", std::filesystem::is_directory(s(now)) ? now : QString());
    if (!chosen.isEmpty()) edit->setText(chosen);
  });
  if (button) *button = browse;
  return row;
}

// OK only runs the callback, so the callback must call accept itself to close the dialog. Cancel
// always rejects.
void AddOkCancel(QDialog* dialog, QBoxLayout* layout, const std::function<void()>& ok) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* okb = new QPushButton("OK");
  okb->setObjectName("btnOk");
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("btnCancel");
  row->addWidget(okb);
  row->addWidget(cancel);
  layout->addLayout(row);
  QObject::connect(okb, &QPushButton::clicked, dialog, ok);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
}

// Signals are blocked so setting the ticks does not trigger MakeSingleChoice's handler. Wanted
// entries are matched against names without the extension and ignoring case, and the list scrolls
// to the first ticked item.
QStringList FillProfileChecks(QListWidget* list, const std::string& ticked) {
  const QSignalBlocker quiet(list);
  list->clear();
  const ProfileFiles profiles = ListProfileFiles();
  const std::vector<std::string> wanted = split_comma_list(ticked);
  QListWidgetItem* first = nullptr;
  for (const QString& name : profiles.names) {
    auto* item = new QListWidgetItem(name, list);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    const bool on = std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return iequals(w, s(name)); });
    item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    if (on && !first) first = item;
  }
  if (first) list->scrollToItem(first);
  return profiles.files;
}

// Unticking an item leaves the others alone, so no item ticked is possible. The blocker stops the
// unticks made here from calling this handler again.
void MakeSingleChoice(QListWidget* list, const QStringList& files) {
  QObject::connect(list, &QListWidget::itemChanged, list, [list](QListWidgetItem* changed) {
    if (changed->checkState() != Qt::Checked) return;
    const QSignalBlocker quiet(list);
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i) != changed) list->item(i)->setCheckState(Qt::Unchecked);
  });
  QObject::connect(list, &QListWidget::currentRowChanged, list, [list, files](int row) {
    list->setToolTip(row >= 0 && row < files.size() ? files[row] : QString());
  });
}

// An empty printer selects row 0, "Default". Otherwise the search starts at row 1, and a stored
// printer that is no longer installed leaves no row current.
void FillPrinterList(QListWidget* list, const std::string& printer) {
  list->clear();
  list->addItem("Default");
  std::vector<std::string> installed = spool::list_printers();
  std::sort(installed.begin(), installed.end());
  for (const auto& name : installed) list->addItem(q(name));
  list->setCurrentRow(-1);
  if (printer.empty()) {
    list->setCurrentRow(0);
    return;
  }
  for (int i = 1; i < list->count(); ++i)
    if (list->item(i)->text() == q(printer)) list->setCurrentRow(i);
}

// No current item, or "Default" in any case, gives "", the same value an empty stored printer has.
std::string SelectedPrinter(const QListWidget* list) {
  const QListWidgetItem* item = list->currentItem();
  if (!item || list->currentRow() < 0 || item->text().compare("Default", Qt::CaseInsensitive) == 0) return {};
  return s(item->text());
}

std::string WithTrailingSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace tessara::ui

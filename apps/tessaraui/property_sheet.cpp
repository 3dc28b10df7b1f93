/*
 * Turns a settings file's text into key and value rows and back, shows those rows as an editable
 * table, and also provides the spooler printer picker and the desktop-entry writer. The dialog
 * chooses a file through the sheet combo (or, for profiles, a second combo), reads it with
 * read_text and SheetRows, and remembers the file's line ending so SheetText writes the rows back
 * the same way. Saving rebuilds the rows from the table, refuses any cell holding a line break,
 * replaces the file with its permission bits kept, and then reloads the defaults or master profile
 * if one of them was written. PrinterList and SpoolerSetup share a printer list that has "Default"
 * first and the sorted printers after it.
 */
#include "apps/tessaraui/property_sheet.h"

#include <sys/stat.h>

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/tessaraui/ui_dialogs.h"
#include "apps/tessaraui/ui_tools.h"
#include "engine/shell/config.h"
#include "engine/shell/file_replace.h"
#include "engine/shell/file_types.h"
#include "engine/shell/settings.h"
#include "engine/shell/util.h"
#include "platform/spool/cups_printer.h"

namespace tessara::ui {

using namespace tessara::shell;

namespace {

// Conversions between std::string and QString, both treated as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// A settings file is small; anything past this is not one.
constexpr std::streamsize kSheetLimit = 4 << 20;

// Reads the whole file in binary mode, so a CRLF file keeps its '\r' for line-end detection. Gives
// false when the file cannot be opened or holds more than 4 << 20 = 4194304 bytes; in that second
// case text is filled but the caller discards it.
bool read_text(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return std::streamsize(text.size()) <= kSheetLimit;
}

}  // namespace

// Lines are split on '\n' only, and there is no trimming. "a=b=c" gives key "a" and value "b=c". A
// line with no "=" keeps the whole line as its key and an empty value, so SheetText later writes
// it back as "line=".
std::vector<SheetRow> SheetRows(const std::string& text) {
  std::vector<SheetRow> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Drops the '\r' that a CRLF file leaves at the end of each line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    SheetRow row;
    if (line.starts_with("[")) {
      row.key = line;
      row.header = true;
    } else if (const auto eq = line.find('='); eq != std::string::npos) {
      row.key = line.substr(0, eq);
      row.value = line.substr(eq + 1);
    } else {
      row.key = line;
    }
    // Blank lines are dropped here, so a saved file loses its blank lines.
    if (!row.key.empty() || !row.value.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

// Every written row ends with lineEnd, the last one included. Rows whose two cells were both
// cleared in the grid are skipped.
std::string SheetText(const std::vector<SheetRow>& rows, const std::string& lineEnd) {
  std::string text;
  for (const SheetRow& row : rows) {
    if (row.key.empty() && row.value.empty()) continue;
    text += row.header ? row.key : row.key + "=" + row.value;
    text += lineEnd;
  }
  return text;
}

namespace {

// The sheets in the order of the list.
enum Sheet { kDefaults, kServices, kMaster, kLastJob, kProfiles };

// The sheet combo starts with no selection, so nothing loads until the user picks a sheet. file_
// holds the path shown and line_end_ holds the ending found when it was loaded.
class PropertySheet : public QDialog {
 public:
  explicit PropertySheet(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Property sheet");
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    sheets_ = new QComboBox;
    sheets_->setObjectName("cbxSheets");
    sheets_->addItems({"Default file", "Services file", "Master profile", "Last job profile", "Profiles"});
    // Index -1 means the first pick always emits currentIndexChanged. The signal is connected
    // later, so nothing loads at this point.
    sheets_->setCurrentIndex(-1);
    top->addWidget(sheets_);
    profiles_ = new QComboBox;
    profiles_->setObjectName("cbxProfile");
    for (const std::string& file : split_comma_list(ListProfiles()))
      if (!file.empty()) profiles_->addItem(q(file));
    profiles_->setCurrentIndex(-1);
    profiles_->setVisible(false);
    top->addWidget(profiles_, 1);
    layout->addLayout(top);
    grid_ = new QTableWidget(0, 2);
    grid_->setObjectName("sgProps");
    grid_->setHorizontalHeaderLabels({"Key", "Value"});
    grid_->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(grid_);
    file_label_ = new QLabel;
    file_label_->setObjectName("lblFile");
    file_label_->setTextFormat(Qt::PlainText);
    layout->addWidget(file_label_);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* save = new QPushButton("Save");
    save->setObjectName("btnSave");
    auto* close = new QPushButton("Close");
    close->setObjectName("btnClose");
    for (QPushButton* b : {save, close}) {
      b->setAutoDefault(false);
      row->addWidget(b);
    }
    layout->addLayout(row);
    connect(save, &QPushButton::clicked, this, [this] { save_sheet(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(sheets_, &QComboBox::currentIndexChanged, this, [this] { sheet_changed(); });
    // A chosen profile is looked up in the default profile folder and then loaded. Index -1 is
    // ignored because it only means the selection was cleared.
    connect(profiles_, &QComboBox::currentIndexChanged, this, [this](int i) {
      if (i >= 0) load(LocateDataFile(s(profiles_->itemText(i)), ProgramDefaults.general.defaultprofiledir));
    });
    resize(560, 480);
  }

 private:
  // Last job adds the ".profile" extension only when JobProfileFile is set. Profiles and no
  // selection both fall back to file_, which stays empty until a profile is loaded.
  std::string sheet_file() const {
    switch (sheets_->currentIndex()) {
      case kDefaults: return SettingsFile;
      case kServices: return ServicesFile;
      case kMaster: return MasterProfileFile;
      case kLastJob: return JobProfileFile.empty() ? std::string() : AddDefaultExtension(JobProfileFile, ".profile");
      default: return file_;
    }
  }

  // The grid and file_ are cleared first, so a save made right after switching sheets cannot write
  // the previous file. For Profiles the profile combo is reset with its signals blocked, so
  // nothing loads until a profile is picked, even the same one as before.
  void sheet_changed() {
    grid_->setRowCount(0);
    file_.clear();
    file_label_->clear();
    const bool profiles = sheets_->currentIndex() == kProfiles;
    profiles_->setVisible(profiles);
    if (profiles) {
      const QSignalBlocker quiet(profiles_);
      profiles_->setCurrentIndex(-1);
      return;
    }
    load(sheet_file());
  }

  // file_ and line_end_ are set before the file's existence is checked. A missing file therefore
  // shows an empty grid, and a save creates it with "\n" endings.
  void load(const std::string& file) {
    grid_->setRowCount(0);
    file_ = file;
    file_label_->setText(q(file));
    line_end_ = "\n";
    std::string text;
    if (file.empty() || !is_file(file)) return;
    if (!read_text(file, text)) {
      Inform(this, "Unable to read " + q(file));
      return;
    }
    // A single CRLF anywhere in the file makes every line save with CRLF.
    if (text.find("\r\n") != std::string::npos) line_end_ = "\r\n";
    const std::vector<SheetRow> rows = SheetRows(text);
    grid_->setRowCount(int(rows.size()));
    for (int r = 0; r < int(rows.size()); ++r) {
      auto* key = new QTableWidgetItem(q(rows[std::size_t(r)].key));
      auto* value = new QTableWidgetItem(q(rows[std::size_t(r)].value));
      if (rows[std::size_t(r)].header) {
        // A section header is shown, never edited: the file's sections stay.
        for (QTableWidgetItem* item : {key, value}) item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        QFont bold = key->font();
        bold.setBold(true);
        key->setFont(bold);
      }
      grid_->setItem(r, 0, key);
      grid_->setItem(r, 1, value);
    }
  }

  void save_sheet() {
    const std::string file = sheet_file();
    if (sheets_->currentIndex() < 0 || file.empty()) {
      Inform(this, "Select a sheet first");
      return;
    }
    std::vector<SheetRow> rows;
    for (int r = 0; r < grid_->rowCount(); ++r) {
      auto text = [&](int c) { return grid_->item(r, c) ? s(grid_->item(r, c)->text()) : std::string(); };
      // Whether a row is a header is read back from the key cell's non-editable flag set by load.
      // A cell with no item counts as empty text and as a non-header row.
      SheetRow row{text(0), text(1), grid_->item(r, 0) && !(grid_->item(r, 0)->flags() & Qt::ItemIsEditable)};
      // One line a row: a line break typed into a cell would make a second.
      if ((row.key + row.value).find_first_of("\r\n") != std::string::npos) {
        Inform(this, "A line break cannot be stored in row " + QString::number(r + 1));
        return;
      }
      rows.push_back(std::move(row));
    }
    // The file keeps its access (settings that hold passwords are private).
    struct stat st {};
    // When the file cannot be stat'ed (it does not exist yet), it is created with mode 0600.
    const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    std::string reason;
    if (!ReplaceFileText(file, SheetText(rows, line_end_), mode, &reason)) {
      Inform(this, "Not saved: " + q(reason));
      return;
    }
    // What was written is what the programs use from now on.
    if (sheets_->currentIndex() == kDefaults) LoadDefaults();
    if (sheets_->currentIndex() == kMaster) LoadProfile(MasterProfileFile, false);
  }

  QComboBox* sheets_ = nullptr;
  QComboBox* profiles_ = nullptr;
  QTableWidget* grid_ = nullptr;
  QLabel* file_label_ = nullptr;
  std::string file_;  // the file shown
  std::string line_end_ = "\n";
};

// The list row whose text exactly equals the stored spooler_setup is preselected. A stored value
// missing from the list leaves no row selected but still appears in the edit box, and the edit box
// text is what Ok stores.
class SpoolerSetup : public QDialog {
 public:
  explicit SpoolerSetup(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Select printer for spooler");
    auto* layout = new QVBoxLayout(this);
    auto* explain = new QLabel(
        "Leave blank to default to selected profile's printer, select Default to go to the system default printer or "
        "select a printer that spooler printing will use:");
    explain->setObjectName("lblExplain");
    explain->setWordWrap(true);
    layout->addWidget(explain);
    printers_ = PrinterList();
    const QString current = q(CurrentProfile.print.spooler_setup);
    // Clears the selection before matching; if two rows share the same name, the last one wins.
    printers_->setCurrentRow(-1);
    for (int i = 0; i < printers_->count(); ++i)
      if (printers_->item(i)->text() == current) printers_->setCurrentRow(i);
    layout->addWidget(printers_);
    edit_ = new QLineEdit(current);
    edit_->setObjectName("edtPrinter");
    edit_->setMaxLength(255);
    layout->addWidget(edit_);
    connect(printers_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
      if (item) edit_->setText(item->text());
    });
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* ok = new QPushButton("Ok");
    ok->setObjectName("btnOk");
    auto* cancel = new QPushButton("Cancel");
    cancel->setObjectName("btnCancel");
    for (QPushButton* b : {ok, cancel}) {
      b->setAutoDefault(false);
      row->addWidget(b);
    }
    layout->addLayout(row);
    connect(ok, &QPushButton::clicked, this, [this] {
      CurrentProfile.print.spooler_setup = s(edit_->text().left(255));
      accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  }

 private:
  QListWidget* printers_ = nullptr;
  QLineEdit* edit_ = nullptr;
};

}  // namespace

// The list is created without a parent, so the caller's layout takes ownership. std::sort orders
// names by their bytes, so uppercase names come before lowercase ones.
QListWidget* PrinterList() {
  auto* list = new QListWidget;
  list->setObjectName("lbxPrinters");
  list->addItem("Default");
  std::vector<std::string> installed = spool::list_printers();
  std::sort(installed.begin(), installed.end());
  for (const auto& name : installed) list->addItem(q(name));
  return list;
}

void ShowPropertySheet(QWidget* parent) {
  PropertySheet sheet(parent);
  sheet.exec();
}

bool ShowSpoolerSetup(QWidget* parent) {
  SpoolerSetup dialog(parent);
  return dialog.exec() == QDialog::Accepted;
}

// Gives "" when there is no desktop folder or the name is empty or holds a line break. A
// directory-creation error is kept in ec and ignored, and a folder that still does not exist then
// shows up as a failed write. Example: profile "Labels" writes "<desktop>/Tessara Profile
// Labels.desktop", whose Exec line runs the engine with "-profile=Labels".
std::string CreateEngineProfileShortcut(const std::string& profileName) {
  const std::string desktop = xdg_desktop_folder();
  // A line break would end the entry's line and start another key.
  if (desktop.empty() || profileName.empty() || profileName.find_first_of("\r\n") != std::string::npos) return {};
  std::error_code ec;
  std::filesystem::create_directories(desktop, ec);
  const std::string engine = EngineProgramBeside();
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tessara Profile " + profileName + "\n"
      "Comment=ZT Profile " + profileName + "\n"
      "Exec=" + DesktopExecQuoted(engine) + " " + DesktopExecQuoted("-profile=" + profileName) + "\n"
      "Path=" + ProgramFolder + "\n"
      "Terminal=false\n";
  const std::string file = desktop + "/Tessara Profile " + profileName + ".desktop";
  // A desktop starts only entries marked executable.
  return ReplaceFileText(file, entry, 0755) ? file : std::string();
}

}  // namespace tessara::ui

/*
 * Provides the program's modal dialogs and their helpers: plain-text message boxes and a text
 * prompt, Qt's own file dialogs with a preset name, a log viewer, a manifest editor, an examples
 * browser that runs sample jobs, and the generate-file, register-extension, edit-file and
 * all-users dialogs. Each Show* function builds its dialog on the stack and runs it with exec, so
 * it returns only after the dialog closes. Several dialogs read or change the shell's global
 * state: CurrentProfile, PerRun, ProgramDefaults and LogFile. Manifest files written here are CRLF
 * text with one file name per line, optionally led by a "!params /w" line for printing in order.
 */
#include "apps/tessaraui/ui_dialogs.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

#include <fstream>
#include <sstream>

#include "apps/tessaraui/engine_runner.h"
#include "apps/tessaraui/ui_tools.h"
#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/file_replace.h"
#include "engine/shell/settings.h"
#include "engine/shell/settings_writer.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::ui {

using namespace tessara::shell;

namespace {

// Short converters between std::string and QString, both through UTF-8, used wherever shell
// strings meet Qt widgets.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// Buttons made here are never auto-default, so a focused button does not grab Enter; each dialog
// marks its one default button itself.
QPushButton* button(const QString& text, const char* name, QWidget* parent, const QString& hint = {}) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  if (!hint.isEmpty()) b->setToolTip(hint);
  b->setAutoDefault(false);
  return b;
}

// Labels show plain text, so a prompt holding a file name with '<' or '&' appears literally
// instead of as markup.
QLabel* label(const QString& text, QWidget* parent, const char* name = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  if (name) l->setObjectName(name);
  return l;
}

// Any CR or LF counts. Used to refuse names that would split into two entries in a line-per-name
// manifest.
bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// A name put into a file dialog's name field.  Not through selectFile: the
// dialog would select it again once the folder has been read, over what
// the user typed meanwhile.
void preset_name(QFileDialog& dialog, const QString& preset) {
  // An empty preset leaves the dialog with its own folder and an empty name field.
  if (preset.isEmpty()) return;
  const QFileInfo info(preset);
  // Only an absolute preset whose folder exists moves the dialog there. A relative preset leaves
  // the caller's folder in charge, and only its last component is used as the name.
  if (info.isAbsolute() && info.dir().exists()) dialog.setDirectory(info.dir());
  // Looks up a line edit the dialog names "fileNameEdit". When no such child is found, the code
  // falls back to selectFile.
  if (auto* edit = dialog.findChild<QLineEdit*>("fileNameEdit")) {
    // Quietly: typing would make the dialog select the file once the
    // folder has been read, over what is typed meanwhile.
    {
      const QSignalBlocker quiet(edit);
      edit->setText(info.fileName());
    }
    // The text was set with signals blocked, so the dialog never learns a name was entered. The
    // accept-role buttons are therefore enabled here by hand, or Open/Save would stay greyed until
    // the user types.
    if (auto* box = dialog.findChild<QDialogButtonBox*>("buttonBox"))
      for (auto* b : box->buttons())
        if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) b->setEnabled(true);
  } else
    dialog.selectFile(preset);
}

}  // namespace

// --- Message boxes and file dialogs -------------------------------------------

void Inform(QWidget* parent, const QString& text, const QString& caption) {
  // Plain-text format keeps file names and failure reasons from being read as rich text.
  QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// Escape or closing the window gives No, because only an exact Yes returns true.
bool AskYesNo(QWidget* parent, const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

bool AskOkCancel(QWidget* parent, const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Ok | QMessageBox::Cancel, parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Ok;
}

// text is both the initial value and the result. On Cancel it is left untouched and false is
// returned.
bool AskText(QWidget* parent, const QString& caption, const QString& prompt, QString& text) {
  QDialog box(parent);
  box.setWindowTitle(caption);
  auto* layout = new QVBoxLayout(&box);
  layout->addWidget(label(prompt, &box));
  auto* edit = new QLineEdit(text, &box);
  edit->setObjectName("edtInput");
  layout->addWidget(edit);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &box);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
  layout->addWidget(buttons);
  if (box.exec() != QDialog::Accepted) return false;
  text = edit->text();
  return true;
}

// Turns "name|patterns|name|patterns" pairs into a Qt filter. For example,
// "Text|*.txt;*.prn|All|*" becomes "Text (*.txt *.prn);;All (*)". A name already holding '(' is
// kept as it is, and a trailing name with no pattern is dropped.
QString DialogFilter(const std::string& pairs) {
  const QStringList parts = q(pairs).split('|');
  QStringList out;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString name = parts[i];
    if (!name.contains('(')) name += " (" + parts[i + 1].split(';').join(' ') + ")";
    out << name;
  }
  // Input with no complete pair still gives a usable filter that matches everything.
  return out.isEmpty() ? QStringLiteral("All files (*)") : out.join(";;");
}

QStringList ChooseOpenFiles(QWidget* parent, const QString& title, const QString& folder, const QString& filter,
                            bool several, const QString& preset) {
  QFileDialog dialog(parent, title, folder, filter);
  // The non-native dialog is required so that preset_name can find and fill the dialog's name
  // field.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(several ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  preset_name(dialog, preset);
  // Cancel gives an empty list. With several true, more than one existing file may be picked.
  return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
}

QString ChooseSaveFile(QWidget* parent, const QString& title, const QString& folder, const QString& filter,
                       const QString& preset, const QString& defaultSuffix) {
  QFileDialog dialog(parent, title, folder, filter);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Qt appends defaultSuffix only when the typed name has no suffix of its own.
  if (!defaultSuffix.isEmpty()) dialog.setDefaultSuffix(defaultSuffix);
  preset_name(dialog, preset);
  // Cancel, or an accept with nothing selected, gives an empty string, which callers treat as "not
  // chosen".
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front();
}

// --- Log viewer -------------------------------------------------------------------

namespace {

// Shows the text of LogFile in a no-wrap editor and can truncate the file, then re-reads what
// remains.
class LogViewer : public QDialog {
 public:
  explicit LogViewer(QWidget* parent) : QDialog(parent) {
    setObjectName("ViewLog");
    setWindowTitle("View log");
    memo_ = new QPlainTextEdit(this);
    memo_->setObjectName("memMessages");
    memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
    auto* clear = button("Clear log file", "btnClearLog", this);
    auto* close = button("Close", "btnClose", this);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(clear, &QPushButton::clicked, this, [this] { clear_log(); });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(clear);
    buttons->addStretch();
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(memo_);
    layout->addLayout(buttons);
    resize(640, 420);
    load();
  }

 protected:
  void showEvent(QShowEvent* e) override {
    QDialog::showEvent(e);
    // Done at show time instead of in load, so the end of the log is what is scrolled into view
    // when the dialog first appears.
    memo_->moveCursor(QTextCursor::End);  // the newest lines in view
  }

 private:
  void load() {
    if (!is_file(LogFile)) return;  // no file: an empty memo that can be typed into
    std::ifstream in(LogFile, std::ios::binary);
    std::ostringstream text;
    // CRs are stripped so CRLF line ends show as single breaks. If the read fails, the memo stays
    // empty but is still made read-only.
    if (in && (text << in.rdbuf())) memo_->setPlainText(QString::fromUtf8(text.str()).remove('\r'));
    memo_->setReadOnly(true);
  }

  void clear_log() {
    if (!is_file(LogFile)) return;
    std::string reason;
    // On failure the memo keeps the old text and gets a notice appended, leaving the user
    // something to read.
    if (!TruncateLogFile(true, &reason)) {
      memo_->appendPlainText("Could not delete log file " + q(LogFile) + ". It may be in use by another program, try later.");
      return;
    }
    memo_->clear();
    // The header lines are written anew into the emptied log, and load then shows exactly what the
    // file now holds.
    WriteLog(LogHeaderVersion);
    WriteLog(LogHeaderNotice);
    WriteLog("  Command line: " + program_info().command_line);
    // Needed because load returns early when the file is missing and would otherwise leave the
    // emptied memo editable.
    memo_->setReadOnly(true);
    load();
  }

  QPlainTextEdit* memo_;
};

}  // namespace

void ShowLogViewer(QWidget* parent) {
  LogViewer viewer(parent);
  viewer.exec();
}

// --- Manifest editor --------------------------------------------------------------

bool WriteManifest(const std::string& path, const std::vector<std::string>& files, bool inOrder, std::string* reason) {
  // Builds the whole text before writing. For example, files {"/a/x.txt"} with inOrder true gives
  // "!params /w\r\n/a/x.txt\r\n". A name with a line break stops the write before the file is
  // touched, with reason set when given.
  std::string text;
  if (inOrder) text += "!params /w\r\n";
  for (const auto& f : files) {
    if (has_line_break(f)) {
      if (reason) *reason = "a file name holds a line break";
      return false;
    }
    text += f + "\r\n";
  }
  return ReplaceFileText(path, text, 0644, reason);
}

// Returns false only when the file cannot be opened. A first line equal to "!params /w" in any
// letter case sets inOrder and is removed from files. Otherwise every line is a file name.
bool ReadManifest(const std::string& path, std::vector<std::string>& files, bool& inOrder) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  files = split_lines(text.str());
  inOrder = !files.empty() && iequals(files.front(), "!params /w");
  if (inOrder) files.erase(files.begin());
  return true;
}

namespace {

// Edits a list of file names that makes up a manifest. name_ holds the manifest last opened or
// saved, and changed_ marks unsaved edits. Every action that would discard the list first goes
// through may_lose_changes.
class ManifestEditor : public QDialog {
 public:
  // last_folder_ starts at the program folder. It is moved only by a successful save, not by
  // opening a manifest.
  explicit ManifestEditor(QWidget* parent) : QDialog(parent), last_folder_(ProgramFolder) {
    setObjectName("ManifestForm");
    setWindowTitle("Tessara Manifest");
    list_ = new QListWidget(this);
    list_->setObjectName("lbxFileList");
    list_->setToolTip("List of files to include in manifest");
    list_->installEventFilter(this);
    in_order_ = new QCheckBox("Print in order", this);
    in_order_->setObjectName("cbPrintInOrder");
    in_order_->setToolTip("Print the manifest of files in the order indicated, waiting on each to finish before doing the next.");
    // The box is hidden, so the user cannot toggle it. It still carries the flag read from an
    // opened manifest into the next save, and New clears it.
    in_order_->hide();
    auto* add = button("Add to list...", "btnAdd", this, "Browse and select files to add");
    auto* up = new QToolButton(this);
    up->setObjectName("SpeedButtonUp");
    up->setArrowType(Qt::UpArrow);
    up->setToolTip("Move selection up in order");
    auto* down = new QToolButton(this);
    down->setObjectName("SpeedButtonDown");
    down->setArrowType(Qt::DownArrow);
    down->setToolTip("Move selection down in order");
    auto* print = button("Print now", "btnPrintNow", this, "Print using the selected manifest");
    auto* fresh = button("New", "btnNew", this, "Start a new manifest");
    auto* open = button("Open...", "btnOpen", this, "Open an existing Tessara manifest file");
    auto* save = button("Save as...", "btnSaveAs", this);
    auto* done = button("Done", "btnDone", this);
    connect(add, &QPushButton::clicked, this, [this] { add_files(); });
    connect(up, &QToolButton::clicked, this, [this] { move(-1); });
    connect(down, &QToolButton::clicked, this, [this] { move(1); });
    connect(print, &QPushButton::clicked, this, [this] { print_now(); });
    connect(fresh, &QPushButton::clicked, this, [this] {
      if (!may_lose_changes()) return;
      list_->clear();
      name_.clear();
      in_order_->setChecked(false);
      changed_ = false;
    });
    connect(open, &QPushButton::clicked, this, [this] { open_manifest(); });
    connect(save, &QPushButton::clicked, this, [this] { save_as(); });
    connect(done, &QPushButton::clicked, this, [this] {
      if (may_lose_changes()) accept();
    });
    auto* side = new QVBoxLayout;
    for (QWidget* w : std::initializer_list<QWidget*>{add, up, down, print, fresh, open, save, done}) side->addWidget(w);
    side->addStretch();
    auto* grid = new QGridLayout(this);
    grid->addWidget(list_, 0, 0);
    grid->addLayout(side, 0, 1);
    grid->addWidget(in_order_, 1, 0);
    resize(560, 360);
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // Delete removes the current item and is swallowed even when nothing is current.
    if (o == list_ && e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Delete) {
      if (auto* item = list_->currentItem()) {
        delete item;
        // Qt would otherwise make a neighbour current, and a second Delete would remove it unseen.
        // With no current row, another Delete does nothing until the user picks an item.
        list_->setCurrentRow(-1);
        list_->clearSelection();
        changed_ = true;
      }
      return true;
    }
    return QDialog::eventFilter(o, e);
  }
  // Escape and closing the window also ask before unsaved changes are dropped.
  void reject() override {
    if (may_lose_changes()) QDialog::reject();
  }

 private:
  QString filter() const { return "Tessara Manifest (*.manifest *.MANIFEST)"; }

  bool may_lose_changes() {
    return !changed_ || AskYesNo(this, "Changes will be lost, do you want to continue?", "File list has changed");
  }

  // Chosen files are appended in the order the dialog returns them. Names with line breaks are
  // skipped and reported together in one message afterwards, and changed_ is set only when
  // something was actually added.
  void add_files() {
    const QStringList chosen = ChooseOpenFiles(this, "Select files", q(last_folder_), "All files (*)", true);
    QStringList refused;
    for (const QString& f : chosen) {
      if (has_line_break(s(f))) {
        refused << f;
        continue;
      }
      list_->addItem(f);
      changed_ = true;
    }
    if (!refused.isEmpty())
      Inform(this, "A file name with a line break cannot be listed in a manifest:\n" + refused.join("\n"), "Tessara Manifest");
  }

  // Swaps the current item one place up or down. For example, row 2 with by -1 is taken out and
  // reinserted at row 1, then made current. With no current row, or at either end, nothing
  // changes.
  void move(int by) {
    const int row = list_->currentRow();
    const int to = row + by;
    if (row < 0 || to < 0 || to >= list_->count()) return;
    QListWidgetItem* item = list_->takeItem(row);
    list_->insertItem(to, item);
    list_->setCurrentRow(to);
    changed_ = true;
  }

  void open_manifest() {
    if (!may_lose_changes()) return;
    // Cleared before the file dialog, so the flag never outlives the list it came from.
    in_order_->setChecked(false);
    const QStringList chosen = ChooseOpenFiles(this, "Select manifest", q(last_folder_), filter(), false, q(name_));
    if (chosen.isEmpty()) return;
    std::vector<std::string> files;
    bool in_order = false;
    list_->clear();
    name_ = s(chosen.front());
    // A manifest that cannot be read leaves an empty list, with name_ still set to its path and
    // changed_ false.
    if (ReadManifest(name_, files, in_order))
      for (const auto& f : files) list_->addItem(q(f));
    in_order_->setChecked(in_order);
    changed_ = false;
  }

  // True when a file was written.
  bool save_as() {
    const QString chosen = ChooseSaveFile(this, "Save as", q(last_folder_), filter(), q(name_));
    if (chosen.isEmpty()) return false;
    // The saved name always ends in ".manifest", whatever extension the user typed.
    const std::string name = ChangeExtension(s(chosen), ".manifest");
    std::vector<std::string> files;
    for (int i = 0; i < list_->count(); ++i) files.push_back(s(list_->item(i)->text()));
    std::string reason;
    // On failure the reason is shown, and name_, last_folder_ and changed_ keep their old values.
    if (!WriteManifest(name, files, in_order_->isChecked(), &reason)) {
      Inform(this, "Manifest not saved: " + q(reason), "Tessara Manifest");
      return false;
    }
    name_ = name;
    last_folder_ = FolderOf(name);
    changed_ = false;
    return true;
  }

  void print_now() {
    // The engine reads the manifest from disk, so an edited list is saved before it can be
    // printed.
    if (changed_) {
      if (!AskYesNo(this, "The list has changed and needs to be saved first. Do you want to save & continue?",
                    "File list has changed"))
        return;
      save_as();
      changed_ = false;
    }
    // The manifest path is passed to RunEngineJob prefixed with '@'. Nothing runs when no manifest
    // has been named yet.
    if (!name_.empty()) RunEngineJob("@" + name_);
  }

  QListWidget* list_;
  QCheckBox* in_order_;
  std::string name_, last_folder_;
  bool changed_ = false;
};

}  // namespace

void ShowManifestEditor(QWidget* parent) {
  ManifestEditor editor(parent);
  editor.exec();
}

// --- Examples -----------------------------------------------------------------------

const std::vector<Example>& ExampleTable() {
  // Each row holds a title shown in the list, a file name relative to the examples folder or an
  // address, and extra engine arguments. "{examples}" in a file name or argument is replaced by
  // ExamplesFolder() at run time. The dialog indexes this table by list row, so its order is the
  // list's order.
  static const std::vector<Example> table = {
      {"UNIX MAN Page Example (demonstrates backspace-bolding and -underlining)", "MANPAGE.TXT", {}},
      {"80-Column Portrait", "80-COL.TXT", {}},
      {"132-Column Portrait", "132-COL.TXT", {}},
      {"Multiple Fonts", "FONTS.TXT", {}},
      {"Fit Plain Text to Page", "PLAIN.TXT", {}},
      {"Fit <Pre> Text", "PRE.TXT", {}},
      {"Boxes w/ Color", "BOXES.TXT", {}},
      {"Font Colors", "fontcolr.txt", {}},
      {"Barcodes", "BARCODE.TXT", {}},
      {"Barcodes rotated", "BARCODER.TXT", {}},
      {"Postnet barcodes", "postnet.txt", {}},
      {"PDF417 barcodes", "pdf417.txt", {}},
      {"Maxicode barcodes", "maxicode.txt", {}},
      {"Tessara Features", "FEATURES.TXT", {}},
      {"Hud Form (PCL 5 form overlay)", "hudform.txt", {}},
      {"Pharmacy Label", "rx-label.txt", {}},
      {"US MARC (shows diacritics used by libraries)", "USMARC.TXT", {}},
      {"135 Column", "135-col.txt", {}},
      {"RFC 1416", "rfc1416.txt", {}},
      {"Mini Page Logic", "MINIPAGE.TXT", {}},
      {"Multi-Column Report", "mult-clm.txt", {}},
      {"Single column labels", "lblinit.txt", {}},
      {"Single column labels, converted to multicolumn with a print-init file", "lblinit.txt",
       {"-init={examples}labels.init"}},
      {"135 Column Landscape", "135-col-landscape.txt", {}},
      {"Data on 1040 Tax Form (PCL 5 form overlay)", "taxform.txt", {}},
      {"1040 Tax Form (PCL 5 file)", "form1040.pcl", {}},
      {"Insurance Form (shows bitmap overlay)", "insform.txt", {}},
      {"DOS Report (with linedraw characters)", "dos-report.txt", {}},
      {"Unicode UTF-8 Sampler", "utfsampler.txt", {}},
      {"Character Set Chart (printed as ISO)", "char-chart.txt", {"-i"}},
      {"Character Set Chart (printed as OEM)", "char-chart.txt", {}},
      {"Customized library checkout receipt (use receipt printer)", "iii-receipt.txt", {}},
      {"Scan-and-print (SCAN://)", "scan://", {}},
      // A sample read through its address (a file: URL), as documents on a
      // web server are read.
      {"Print file from its address (file://.../examples/orderform.txt)", "file://{examples}orderform.txt", {}},
      {"Financial report with watermark (/overlay=watermark.ztml)", "135-col.txt", {"-overlay={examples}watermark.ztml"}},
      {"Margins, DIVisions, and Paragraphs", "margins.txt", {}},
      {"Fullpage TIF form", "CBP3461.tif", {}},
      {"ALIGN and WRAP in ZTML text", "alignwrap.txt", {}},
  };
  return table;
}

// Prefers an examples folder beside the program, then one under the shared data folder. When
// neither exists, it still returns the program-side path, so error messages name a concrete
// location.
std::string ExamplesFolder() {
  if (is_dir(ProgramFolder + "examples")) return ProgramFolder + "examples/";
  if (!SharedDataFolder.empty() && is_dir(SharedDataFolder + "examples")) return SharedDataFolder + "examples/";
  return ProgramFolder + "examples/";
}

namespace {

class ExamplesDialog : public QDialog {
 public:
  explicit ExamplesDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("ExamplesFrm");
    setWindowTitle("Examples");
    list_ = new QListWidget(this);
    list_->setObjectName("lbSample");
    for (const auto& e : ExampleTable()) list_->addItem(e.title);
    translate_ = new QCheckBox("Translate PCL", this);
    translate_->setObjectName("TranslatePCL");
    translate_->setToolTip("Check this box if your printer does NOT handle PCL-5 macros");
    view_ = button("View Source", "btnViewSource", this);
    auto* print = button("Print sample", "btnPrint", this);
    print->setDefault(true);
    preview_ = button("Preview sample", "btnPreview", this);
    auto* pdf = button("Create PDF", "btnCreatePdf", this);
    auto* done = button("Done", "btnDone", this);
    status_ = new QStatusBar(this);
    status_->setObjectName("StatusBar1");
    status_->setSizeGripEnabled(false);
    connect(done, &QPushButton::clicked, this, &QDialog::reject);
    connect(print, &QPushButton::clicked, this, [this] { run(0); });
    connect(preview_, &QPushButton::clicked, this, [this] { run(1); });
    connect(pdf, &QPushButton::clicked, this, [this] { run(2); });
    connect(view_, &QPushButton::clicked, this, [this] { view_source(); });
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { selected(row); });
    auto* buttons = new QHBoxLayout;
    for (QWidget* w : std::initializer_list<QWidget*>{view_, print, preview_, pdf, done}) buttons->addWidget(w);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label("The examples listed in the box below demonstrate many of the features available for printing "
                            "with Tessara.",
                            this));
    layout->addWidget(list_);
    layout->addWidget(translate_);
    layout->addLayout(buttons);
    layout->addWidget(status_);
    resize(600, 460);
    // Set after the connections, so selected() runs for the first row and sets the buttons and
    // status bar before the dialog shows.
    list_->setCurrentRow(0);
  }

 private:
  void selected(int row) {
    if (row < 0) return;
    const std::string file = ExampleTable()[static_cast<std::size_t>(row)].file;
    const bool whole_page = iequals(file, "form1040.pcl") || iequals(file, "cbp3461.tif");
    preview_->setEnabled(!whole_page && !iequals(file, "scan://"));
    view_->setEnabled(!whole_page && file.find("://") == std::string::npos && !file.empty());
    status_->showMessage(q(file));
  }

  std::string path_of(const Example& e) const {
    const std::string file = replace_all(e.file, "{examples}", ExamplesFolder());
    return file.find("://") != std::string::npos ? file : ExamplesFolder() + file;
  }

  // 0 print, 1 preview, 2 PDF.
  void run(int action) {
    // The whole profile is copied so that ResetProfile and the settings made for this one run are
    // undone on each return path below.
    const ProfileRecord kept = CurrentProfile;
    const int row = list_->currentRow();
    if (row < 0) {
      Inform(this, "Please select something to print", "Examples");
      return;
    }
    const Example& e = ExampleTable()[static_cast<std::size_t>(row)];
    const std::string path = path_of(e);
    const bool remote = path.find("://") != std::string::npos;
    // A sample given by a file: address is a sample file all the same.
    const std::string local = iequals(path.substr(0, 7), "file://") ? path.substr(7) : remote ? std::string() : path;
    if (!local.empty() && !is_file(local)) {
      WriteLog("Debug: Printing example " + path + " - file does not exist");
      const std::string text = "Selected sample does not exist or examples were not installed (" + path + ")";
      WriteLog(text);
      Inform(this, q(text), "Examples");
      CurrentProfile = kept;
      return;
    }
    // Indexed by action, so action must be 0, 1 or 2.
    static const char* const kWhat[] = {"Debug: Printing example ", "Debug: Previewing example ",
                                        "Debug: Creating PDF for example "};
    WriteLog(kWhat[action] + path);
    ResetProfile();
    auto& t = CurrentProfile.tessara;
    if (action == 2) {
      t.translate_pcl = 1;
      t.print_preview = false;
      CurrentProfile.profile.type = 2;
      CurrentProfile.profile.subtype = 0;
      CurrentProfile.print.printtofile = true;
      PerRun.print_to_names = remote ? std::string("pdf://?view") : "pdf://" + ChangeExtension(path, ".PDF") + "?view";
    } else {
      t.print_preview = action == 1;
      if (action == 1) CurrentProfile.profile.type = 1;
      t.preview_zoom = true;
      CurrentProfile.print.print_interactive = true;
      // The Translate PCL box is read only for print and preview. PDF creation sets translate_pcl
      // regardless.
      if (translate_->isChecked()) t.translate_pcl = 1;
    }
    std::vector<std::string> extra;
    for (const auto& x : e.extra) extra.push_back(replace_all(x, "{examples}", ExamplesFolder()));
    if (!RunEngineJob(path, extra)) {
      WriteLog("Example file not printed " + path);
      Inform(this, q("Example file not printed " + path), "Examples");
    }
    CurrentProfile = kept;
  }

  void view_source() {
    const int row = list_->currentRow();
    if (row < 0) {
      Inform(this, "Please select something to view", "Examples");
      return;
    }
    // Joins the table's file name to the examples folder as it stands. selected() keeps this
    // button off for addresses and whole-page samples.
    const std::string path = ExamplesFolder() + ExampleTable()[static_cast<std::size_t>(row)].file;
    if (!OpenWithDesktop(path)) Inform(this, q("Unable to open " + path), "Examples");
  }

  QListWidget* list_;
  QCheckBox* translate_;
  QPushButton *view_, *preview_;
  QStatusBar* status_;
};

}  // namespace

void ShowExamples(QWidget* parent) {
  ExamplesDialog dialog(parent);
  dialog.exec();
}

// --- Generate file ------------------------------------------------------------------

bool ShowGenerateFile(QWidget* parent, const QString& caption, std::string& pending) {
  std::string name = pending.substr(0, pending.find('?'));
  const auto scheme_end = name.find("://");
  const bool tiff = scheme_end != std::string::npos && to_lower(name.substr(0, scheme_end + 3)) == "tif://";
  if (scheme_end != std::string::npos) name = name.substr(scheme_end + 3);
  name = LocateDataFile(ChangeExtension(name, tiff ? ".tif" : ".pdf"), ProgramDefaults.general.defaultoutputdir);

  QDialog dialog(parent);
  dialog.setObjectName("GenFileFrm");
  dialog.setWindowTitle(caption);
  auto* edit = new QLineEdit(q(name), &dialog);
  edit->setObjectName("edtPrintToName");
  edit->setToolTip("Enter the print to name");
  auto* browse = button("...", "btnBrowse", &dialog);
  auto* view = new QCheckBox("View generated file", &dialog);
  view->setObjectName("cbView");
  auto* mail = new QCheckBox("Email generated file", &dialog);
  mail->setObjectName("cbEmail");
  // Profile subtype 1 ticks the e-mail box and locks it. On accept, a ticked box sets subtype 1,
  // and an unticked one never clears it.
  if (CurrentProfile.profile.subtype == 1) {
    mail->setChecked(true);
    mail->setEnabled(false);
  }
  auto* generate = button("Generate", "btnGenerate", &dialog);
  generate->setDefault(true);
  auto* cancel = button("Cancel", "btnCancel", &dialog);
  QObject::connect(generate, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(browse, &QPushButton::clicked, &dialog, [&] {
    const std::string& out = ProgramDefaults.general.defaultoutputdir;
    // Browsing starts in the default output folder when one is set and writable, otherwise in the
    // folder of the name being edited.
    const std::string start = !out.empty() && !IsFolderReadOnly(out) ? out : FolderOf(s(edit->text()));
    const QString chosen = ChooseSaveFile(&dialog, "Save as", q(start), tiff ? "TIF files (*.tif)" : "PDF files (*.pdf)",
                                          edit->text());
    if (!chosen.isEmpty()) edit->setText(chosen);
  });
  auto* grid = new QGridLayout(&dialog);
  grid->addWidget(label("New file name", &dialog), 0, 0, 1, 2);
  grid->addWidget(edit, 1, 0);
  grid->addWidget(browse, 1, 1);
  grid->addWidget(view, 2, 0);
  grid->addWidget(mail, 3, 0);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(generate);
  buttons->addWidget(cancel);
  grid->addLayout(buttons, 4, 0, 1, 2);
  dialog.resize(520, 160);
  // Cancel returns false with pending untouched.
  if (dialog.exec() != QDialog::Accepted) return false;
  pending = (tiff ? "tif://" : "pdf://") + s(edit->text()) + (view->isChecked() ? "?view" : "");
  if (mail->isChecked()) CurrentProfile.profile.subtype = 1;
  return true;
}

// --- Register extensions ------------------------------------------------------------

void ShowRegisterExtension(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName("RegExtFrm");
  dialog.setWindowTitle("Register extensions");
  auto* edit = new QLineEdit(&dialog);
  edit->setObjectName("edtExtensions");
  edit->setToolTip("Enter the file extension (if more than one, separate with commas).");
  auto* ok = button("OK", "btnOK", &dialog);
  ok->setDefault(true);
  auto* cancel = button("Cancel", "btnCancel", &dialog);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(ok, &QPushButton::clicked, &dialog, [&] {
    // All dots are removed, so " .prn " and "prn" both give "prn". Empty input closes the dialog
    // without doing anything.
    std::string text = replace_all(s(edit->text().trimmed()), ".", "");
    if (!text.empty()) {
      // A comma or semicolon would mean several extensions, and those are refused here rather than
      // registered one by one.
      if (text.find_first_of(",;") != std::string::npos) {
        Inform(&dialog, "Invalid characeters in extension", "Register extensions");
      } else if (RegisterExtension(text)) {
        WriteLog("Extension registered for Tessara with the desktop");
        Inform(&dialog, q("Extension successfully registered with the desktop: " + text), "Register extensions");
        std::string& filter = ProgramDefaults.general.fileext;
        // Adds a "name|pattern" pair only when the extension's pattern is not already present. For
        // example, "prn" appends "|PRN files (*.prn)|*.PRN", and the settings are saved at once.
        if (!iends_with(filter, "*." + text) && filter.find("*." + text + "|") == std::string::npos) {
          filter += "|" + to_upper(text) + " files (*." + text + ")|*." + to_upper(text);
          SaveSettingsOrSay();
        }
      } else {
        WriteLog("Extension registration failed");
        Inform(&dialog, q("Unable to register extension " + text + " with the desktop"), "Register extensions");
      }
    }
    // The dialog closes after every outcome, including the error messages above.
    dialog.accept();
  });
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(label("This dialog allows you to register a file extension for exclusive printing through the Tessara "
                          "engine.   (Caution: You should understand what you are doing before using this feature)",
                          &dialog));
  layout->addWidget(label("Enter a file extension", &dialog));
  layout->addWidget(edit);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  dialog.exec();
}

// --- Edit file ------------------------------------------------------------------------

void ShowEditFile(QWidget* parent, std::string& fileName, const std::string& defaultExtension, const QString& filter,
                  const std::string& folder) {
  QDialog dialog(parent);
  dialog.setObjectName("EditFileFrm");
  dialog.setWindowTitle("Edit File");
  auto* memo = new QPlainTextEdit(&dialog);
  memo->setObjectName("memData");
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  auto* save_as = button("Save as...", "btnSaveAs", &dialog, "Save as a new file");
  auto* save = button("Save", "btnSave", &dialog, "Save the file");
  auto* done = button("Done", "btnDone", &dialog);
  save->setEnabled(false);
  bool changed = false, loading = true;
  // Loading happens before textChanged is connected, so filling the memo from the file does not
  // count as a change.
  if (!fileName.empty() && is_file(fileName)) {
    std::ifstream in(fileName, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    memo->setPlainText(QString::fromUtf8(text.str()).remove('\r'));
  }
  loading = false;
  dialog.setWindowTitle("Edit File    " + q(fileName));
  QObject::connect(memo, &QPlainTextEdit::textChanged, &dialog, [&] {
    changed = true;
    // Save is enabled only once a file name exists. New text has to go through Save as first.
    if (!loading && !fileName.empty()) save->setEnabled(true);
  });
  // A name whose last component has no dot gets defaultExtension. LF ends become CRLF and the last
  // line is always ended, so "a\nb" is written as "a\r\nb\r\n".
  auto do_save = [&] {
    changed = false;
    if (FileNameOf(fileName).find('.') == std::string::npos) fileName += defaultExtension;
    std::string text = s(memo->toPlainText());
    text = replace_all(text, "\n", "\r\n");
    if (!text.empty() && !text.ends_with("\r\n")) text += "\r\n";
    std::string reason;
    if (!ReplaceFileText(fileName, text, 0644, &reason)) Inform(&dialog, "File not saved: " + q(reason), "Edit File");
    save->setEnabled(false);
  };
  auto do_save_as = [&] {
    // fileName is the caller's reference, so the name chosen here is also what the caller sees
    // afterwards.
    const QString chosen = ChooseSaveFile(&dialog, "Save file as", q(folder), filter, q(fileName));
    if (chosen.isEmpty()) return;
    fileName = s(chosen);
    dialog.setWindowTitle("Edit File    " + chosen);
    do_save();
  };
  QObject::connect(save, &QPushButton::clicked, &dialog, do_save);
  QObject::connect(save_as, &QPushButton::clicked, &dialog, do_save_as);
  QObject::connect(done, &QPushButton::clicked, &dialog, [&] {
    // The dialog asks only when the text changed. Without a file name the save goes through Save
    // as, and the dialog closes whatever the answer, even if Save as is cancelled.
    if (changed && AskYesNo(&dialog, "Your data has changed, do you wish to save it?", "Save changes?")) {
      if (!fileName.empty())
        do_save();
      else
        do_save_as();
    }
    dialog.accept();
  });
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(save_as);
  buttons->addWidget(save);
  buttons->addStretch();
  buttons->addWidget(done);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(memo);
  layout->addLayout(buttons);
  dialog.resize(600, 400);
  dialog.exec();
}

// --- Settings for all users -------------------------------------------------------------

bool ShowForAllUsers(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName("FrmForAllUsers");
  dialog.setWindowTitle("Tessara Security");
  auto* yes = button("&Yes", "btnYes", &dialog);
  auto* no = button("&No", "btnNo", &dialog);
  no->setDefault(true);
  auto* dont_ask = new QCheckBox("Don't ask again", &dialog);
  dont_ask->setObjectName("cbDontAsk");
  QObject::connect(yes, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(no, &QPushButton::clicked, &dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(label("Would you like to save settings for all users?", &dialog));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(yes);
  buttons->addWidget(no);
  layout->addLayout(buttons);
  layout->addWidget(dont_ask);
  // Yes returns true, and No, Escape or closing the window returns false. The "Don't ask again"
  // state is stored in ProgramDefaults whichever answer is given, and this function does not write
  // the settings file itself.
  const bool answer = dialog.exec() == QDialog::Accepted;
  ProgramDefaults.general.saveforalldontask = dont_ask->isChecked();
  return answer;
}

}  // namespace tessara::ui

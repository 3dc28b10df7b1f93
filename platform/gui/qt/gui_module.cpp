// The dialogs of the engine, in Qt 6 Widgets.  The engine opens this module
// only when a dialog is about to be shown; each call makes its own
// application object and removes it afterwards, so nothing of Qt keeps
// running between dialogs or at the engine's exit.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/gui_entry.h"
#include "platform/gui/qt/gui_common.h"

namespace {

using namespace tessara_qt;

// Returns UNAVAILABLE without a scan callback or when no display can be reached (app_scope has
// then written the reason into why); otherwise runs a modal dialog and answers OK when it is
// accepted, by Scanning complete or by a scan result of 1, and CANCELLED on Cancel or on closing
// the window.
int scanners_dialog(tessara_gui_scan* scan, char* why, int why_size) {
  if (!scan || !scan->scan) return TESSARA_GUI_UNAVAILABLE;
  // The application object must exist before the first widget and outlive every one; declaring it
  // before the dialog makes the dialog's destruction come first.
  app_scope app(why, why_size);
  if (!app) return TESSARA_GUI_UNAVAILABLE;

  QDialog dialog;
  dialog.setWindowTitle("Scanners");
  auto* sources = new QComboBox(&dialog);
  sources->setObjectName("sources");
  for (int i = 0; i < scan->source_count; ++i) sources->addItem(QString::fromUtf8(scan->sources[i]));
  // An out-of-range selection falls back to the first source; for example selected 5 with three
  // sources shows source 0.
  sources->setCurrentIndex(scan->selected >= 0 && scan->selected < scan->source_count ? scan->selected : 0);
  sources->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  auto* count = plain_label(QString::number(scan->pages_read), "count", &dialog);
  auto* message = plain_label(QString(), "message", &dialog);
  message->setWordWrap(true);
  auto* more = new QPushButton("Scan (more)", &dialog);
  more->setObjectName("scan");
  more->setDefault(true);
  auto* complete = new QPushButton("Scanning complete", &dialog);
  complete->setObjectName("complete");
  auto* cancel = new QPushButton("Cancel", &dialog);
  cancel->setObjectName("cancel");

  auto* grid = new QGridLayout;
  grid->addWidget(plain_label("Select", nullptr, &dialog), 0, 0);
  grid->addWidget(sources, 0, 1);
  grid->addWidget(plain_label("Images read:", nullptr, &dialog), 1, 0);
  grid->addWidget(count, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(more);
  buttons->addWidget(complete);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(grid);
  layout->addWidget(message);
  layout->addLayout(buttons);

  // Pages already read (a scan that stopped short): the document goes on
  // from the same scanner, or ends here.
  auto waiting = [&] {
    // Example: with pages_read 0, Complete is off and the scanner can be chosen; after 2 pages,
    // Complete is on and the scanner stays fixed.
    complete->setEnabled(scan->pages_read > 0);
    sources->setEnabled(scan->pages_read == 0);
  };
  waiting();
  // The scan callback runs on the GUI thread and holds the event loop until it returns; the wait
  // cursor and the disabled controls mark that time, and waiting() afterwards sets Complete and
  // the scanner list again from the pages_read the callback may have raised.
  QObject::connect(more, &QPushButton::clicked, &dialog, [&] {
    message->clear();
    for (QWidget* w : {static_cast<QWidget*>(more), static_cast<QWidget*>(complete), static_cast<QWidget*>(sources)})
      w->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // A zeroed buffer for the callback's message, read only when the result is negative.
    char text[512] = {};
    // The choice is written back into scan->selected before the call, so the engine sees the
    // scanner used even if the dialog is later cancelled.
    scan->selected = sources->currentIndex();
    int r = scan->scan(scan->context, scan->selected, text, int(sizeof text));
    QApplication::restoreOverrideCursor();
    more->setEnabled(true);
    count->setText(QString::number(scan->pages_read));
    // A result of 1 accepts the dialog at once, as Scanning complete would; any other result keeps
    // it open, and a negative one shows the callback's text under the grid.
    if (r == 1) {
      dialog.accept();
      return;
    }
    if (r < 0) message->setText(QString::fromUtf8(text));
    waiting();
  });
  QObject::connect(complete, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  dialog.move(20, 20);
  more->setFocus();
  // drive only queues a zero-delay timer, so the first script step runs once exec has started the
  // dialog's event loop.
  script::get().drive(&dialog);
  return dialog.exec() == QDialog::Accepted ? TESSARA_GUI_OK : TESSARA_GUI_CANCELLED;
}

// Fills the engine's user and password buffers only when the dialog is accepted, each cut by
// copy_out to its size minus one and always terminated; on Cancel they are left as they were.
int login_dialog(tessara_gui_login* login, char* why, int why_size) {
  if (!login) return TESSARA_GUI_UNAVAILABLE;
  app_scope app(why, why_size);
  if (!app) return TESSARA_GUI_UNAVAILABLE;

  QDialog dialog;
  dialog.setWindowTitle("Login");
  auto* intro = plain_label("The server asks for a user name and password for " + QString::fromUtf8(login->address),
                            "address", &dialog);
  intro->setWordWrap(true);
  auto* user = new QLineEdit(&dialog);
  user->setObjectName("user");
  auto* password = new QLineEdit(&dialog);
  password->setObjectName("password");
  // The password echo mode also makes the "?" script step report this field as "masked" instead of
  // its text.
  password->setEchoMode(QLineEdit::Password);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("ok");
  buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancel");
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

  auto* form = new QFormLayout;
  // The Realm row appears only for a non-null, non-empty realm; its label is named "realm" so
  // scripts and reports can find it.
  if (login->realm && *login->realm) form->addRow("Realm:", plain_label(QString::fromUtf8(login->realm), "realm", &dialog));
  form->addRow("User name:", user);
  form->addRow("Password:", password);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(intro);
  layout->addLayout(form);
  layout->addWidget(buttons);
  user->setFocus();
  script::get().drive(&dialog);
  if (dialog.exec() != QDialog::Accepted) return TESSARA_GUI_CANCELLED;
  copy_out(login->user, login->user_size, user->text().toUtf8());
  // The UTF-8 copy is overwritten with zeros after copying, and the field is emptied before the
  // dialog is destroyed.
  QByteArray secret = password->text().toUtf8();
  copy_out(login->password, login->password_size, secret);
  secret.fill('\0');
  password->clear();
  return TESSARA_GUI_OK;
}

// A comma list of names, a name holding a blank in double quotes.
QString comma_list(const QStringList& names) {
  QStringList parts;
  for (const QString& n : names) parts << (n.contains(' ') ? '"' + n + '"' : n);
  return parts.join(',');
}

// A comma list split into its names (commas inside double quotes kept).
QStringList split_comma_list(const QString& list) {
  QStringList out;
  QString cur;
  bool quoted = false;
  for (QChar c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      if (!cur.trimmed().isEmpty()) out << cur.trimmed();
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.trimmed().isEmpty()) out << cur.trimmed();
  return out;
}

// Reads the whole file as UTF-8; when it cannot be opened the error text itself is returned, and
// callers append it to the note as they would a file's content.
QString file_text(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("Unable to read file");
  return QString::fromUtf8(f.readAll());
}

// The layout of a compose dialog (e-mail, fax): the form's grid, the
// message's buttons under it, the notice line, then the file names with
// Send and Cancel.
void compose_layout(QDialog& dialog, QGridLayout* grid, std::initializer_list<QWidget*> note_buttons, QWidget* message,
                    std::initializer_list<QWidget*> bottom) {
  grid->setColumnStretch(1, 1);
  auto* notes = new QHBoxLayout;
  notes->addStretch();
  for (QWidget* w : note_buttons) notes->addWidget(w);
  auto* buttons = new QHBoxLayout;
  bool first = true;
  for (QWidget* w : bottom) {
    buttons->addWidget(w, first ? 1 : 0);
    first = false;
  }
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(grid, 1);
  layout->addLayout(notes);
  layout->addWidget(message);
  layout->addLayout(buttons);
}

// Requires the engine's set callback; after an accepted dialog each field is handed to it by key,
// and a cancelled dialog hands nothing back.
int email_dialog(tessara_gui_email* email, char* why, int why_size) {
  if (!email || !email->set) return TESSARA_GUI_UNAVAILABLE;
  app_scope app(why, why_size);
  if (!app) return TESSARA_GUI_UNAVAILABLE;
  // A null string from the engine reads as empty text.
  auto text = [](const char* t) { return QString::fromUtf8(t ? t : ""); };

  QDialog dialog;
  dialog.setWindowTitle("Email via " + text(email->method));
  dialog.resize(435, 341);
  auto line = [&](const char* name, const QString& value, const QString& hint) {
    auto* edit = new QLineEdit(value, &dialog);
    edit->setObjectName(name);
    if (!hint.isEmpty()) edit->setToolTip(hint);
    return edit;
  };
  // The object names are the names script steps and the "?" report use for these fields.
  auto* to = line("edtToAddress", text(email->to), {});
  auto* cc = line("edtCC", text(email->cc), "Add optional carbon copy email addresses");
  auto* bcc = line("edtBCC", text(email->bcc), "Add optional blind carbon copy email addresses");
  auto* attach = line("edtAttch", text(email->attachments), {});
  // The tooltip lists each attachment on its own line, as split_comma_list reads them, and is
  // rebuilt on every text change.
  auto attach_hint = [attach] { attach->setToolTip(split_comma_list(attach->text()).join('\n')); };
  attach_hint();
  QObject::connect(attach, &QLineEdit::textChanged, &dialog, attach_hint);
  auto* subject = line("edtSubject", text(email->subject), {});
  auto* note = new QPlainTextEdit(&dialog);
  note->setObjectName("memNote");
  note->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Windows line ends become bare line feeds, and the note goes back to the engine with line feeds
  // only.
  note->setPlainText(text(email->note).replace("\r\n", "\n"));
  auto button = [&](const char* name, const QString& caption) {
    auto* b = new QPushButton(caption, &dialog);
    b->setObjectName(name);
    // With auto-default off, a focused button does not take Enter; Enter goes to Send, the one
    // default button.
    b->setAutoDefault(false);
    return b;
  };
  auto* insert = button("btnInsertNote", "Insert...");
  auto* clear = button("btnClear", "Clear");
  auto* browse = button("btnAttach", "...");
  auto* send = button("btnSend", "Send");
  send->setDefault(true);
  auto* cancel = button("btnCancel", "Cancel");
  auto* files = plain_label(QString(), "lblFileNames", &dialog);
  auto* message = plain_label(QString(), "lblMessage", &dialog);

  auto* grid = new QGridLayout;
  int row = 0;
  // To, CC and BCC each span columns 1 and 2; the Attachments row instead shares column 2 with its
  // browse button.
  for (auto [label, field] : {std::pair<const char*, QWidget*>{"To", to}, {"CC", cc}, {"BCC", bcc}}) {
    grid->addWidget(plain_label(label, nullptr, &dialog), row, 0);
    grid->addWidget(field, row++, 1, 1, 2);
  }
  grid->addWidget(plain_label("Attachments", nullptr, &dialog), row, 0);
  grid->addWidget(attach, row, 1);
  grid->addWidget(browse, row++, 2);
  grid->addWidget(plain_label("Subject", nullptr, &dialog), row, 0);
  grid->addWidget(subject, row++, 1, 1, 2);
  grid->addWidget(plain_label("Message", nullptr, &dialog), row, 0, Qt::AlignTop);
  grid->addWidget(note, row++, 1, 1, 2);
  compose_layout(dialog, grid, {insert, clear}, message, {files, send, cancel});

  // The chosen text file is appended to the note, or the read-error text when it cannot be opened.
  QObject::connect(insert, &QPushButton::clicked, &dialog, [&] {
    QString file = QFileDialog::getOpenFileName(&dialog, "Open", QString(), "Text files (*.txt *.TXT);;All files (*)");
    if (!file.isEmpty()) note->appendPlainText(file_text(file));
  });
  QObject::connect(clear, &QPushButton::clicked, note, &QPlainTextEdit::clear);
  QObject::connect(browse, &QPushButton::clicked, &dialog, [&] {
    QStringList chosen = QFileDialog::getOpenFileNames(&dialog, "Open");
    if (chosen.isEmpty()) return;
    // New names follow any existing text after a comma, each quoted by comma_list when it holds a
    // blank.
    attach->setText(attach->text().isEmpty() ? comma_list(chosen) : attach->text() + "," + comma_list(chosen));
  });
  // A blank To field keeps the dialog open with a message and puts the focus back on it.
  QObject::connect(send, &QPushButton::clicked, &dialog, [&] {
    if (to->text().trimmed().isEmpty()) {
      message->setText("Must enter an email address to send to");
      to->setFocus();
      return;
    }
    dialog.accept();
  });
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  to->setFocus();
  script::get().drive(&dialog);
  if (dialog.exec() != QDialog::Accepted) return TESSARA_GUI_CANCELLED;
  // Each value is passed as a temporary UTF-8 buffer that lives only until the set call returns.
  const std::pair<const char*, QString> answers[] = {
      {"to", to->text()},           {"cc", cc->text()},           {"bcc", bcc->text()},
      {"attachments", attach->text()}, {"subject", subject->text()}, {"note", note->toPlainText()}};
  for (const auto& [key, value] : answers) email->set(email->context, key, value.toUtf8().constData());
  return TESSARA_GUI_OK;
}

// Works as the e-mail dialog does, with a required fax number, a cover page, a start folder for
// every file dialog, and file names from the engine shown but not edited.
int fax_dialog(tessara_gui_fax* fax, char* why, int why_size) {
  if (!fax || !fax->set) return TESSARA_GUI_UNAVAILABLE;
  app_scope app(why, why_size);
  if (!app) return TESSARA_GUI_UNAVAILABLE;
  auto text = [](const char* t) { return QString::fromUtf8(t ? t : ""); };
  const QString method = text(fax->method);
  const QString start = text(fax->start_folder);

  QDialog dialog;
  dialog.setWindowTitle("Fax via " + method);
  dialog.resize(465, 344);
  auto line = [&](const char* name, const QString& value, const QString& hint) {
    auto* edit = new QLineEdit(value, &dialog);
    edit->setObjectName(name);
    if (!hint.isEmpty()) edit->setToolTip(hint);
    return edit;
  };
  auto button = [&](const char* name, const QString& caption, const QString& hint = {}) {
    auto* b = new QPushButton(caption, &dialog);
    b->setObjectName(name);
    b->setAutoDefault(false);
    if (!hint.isEmpty()) b->setToolTip(hint);
    return b;
  };
  auto* number = line("edtFaxNumber", text(fax->number), {});
  auto* to = line("edtTo", text(fax->to), {});
  auto* attach = line("edtAttch", text(fax->attachments), {});
  auto attach_hint = [attach] { attach->setToolTip(split_comma_list(attach->text()).join('\n')); };
  attach_hint();
  QObject::connect(attach, &QLineEdit::textChanged, &dialog, attach_hint);
  auto* cover = line("edtCoverPage", text(fax->cover), "Select a cover page");
  auto* subject = line("edtSubject", text(fax->subject), {});
  auto* note = new QPlainTextEdit(&dialog);
  note->setObjectName("memNote");
  note->setPlainText(text(fax->note).replace("\r\n", "\n"));
  auto* insert = button("btnInsert", "Insert...");
  auto* clear = button("btnClear", "Clear");
  auto* browse = button("btnAttch", "...");
  auto* browse_cover = button("btnCoverPage", "...", "Browse for a cover page");
  auto* send = button("btnSend", "Send");
  send->setDefault(true);
  auto* cancel = button("btnCancel", "Cancel");
  const QString files_text = text(fax->files);
  auto* files = plain_label(files_text, "lblFileNames", &dialog);
  // With no file names the tooltip describes the label; otherwise it lists each name on its own
  // line.
  files->setToolTip(files_text.isEmpty() ? QStringLiteral("Selected file names") : split_comma_list(files_text).join('\n'));
  auto* subject_label = plain_label("Subject", "lblSubject", &dialog);
  auto* message_label = plain_label("Message", "lblMessages", &dialog);
  auto* message = plain_label(QString(), "lblMessage", &dialog);

  auto* grid = new QGridLayout;
  int row = 0;
  grid->addWidget(plain_label("Fax number", nullptr, &dialog), row, 0);
  grid->addWidget(number, row++, 1, 1, 2);
  grid->addWidget(plain_label("To", nullptr, &dialog), row, 0);
  grid->addWidget(to, row++, 1, 1, 2);
  grid->addWidget(plain_label("Attachments", nullptr, &dialog), row, 0);
  grid->addWidget(attach, row, 1);
  grid->addWidget(browse, row++, 2);
  grid->addWidget(plain_label("Cover page", nullptr, &dialog), row, 0);
  grid->addWidget(cover, row, 1);
  grid->addWidget(browse_cover, row++, 2);
  grid->addWidget(subject_label, row, 0);
  grid->addWidget(subject, row++, 1, 1, 2);
  grid->addWidget(message_label, row, 0, Qt::AlignTop);
  grid->addWidget(note, row++, 1, 1, 2);
  compose_layout(dialog, grid, {insert, clear}, message, {files, send, cancel});

  // The FAX32 method sends the subject and the message only on a cover page.
  const bool cover_gated = method.compare("fax32", Qt::CaseInsensitive) == 0;
  // The lambda copies the widget pointers, so it can be called now and also stored in the
  // connection; while the cover field is empty the subject and message controls are off, and for
  // other methods they stay on.
  auto gate = [=] {
    const bool on = !cover->text().isEmpty();
    for (QWidget* w : std::initializer_list<QWidget*>{insert, clear, note, subject, subject_label, message_label})
      w->setEnabled(on);
  };
  if (cover_gated) {
    gate();
    QObject::connect(cover, &QLineEdit::textChanged, &dialog, gate);
  }

  QObject::connect(insert, &QPushButton::clicked, &dialog, [&] {
    QString file = QFileDialog::getOpenFileName(&dialog, "Open", start, "Text files (*.txt *.TXT);;All files (*)");
    if (file.isEmpty()) return;
    QString content = file_text(file);
    // Only the text before the first NUL character is appended; for example a file holding abc,
    // NUL, def appends abc.
    note->appendPlainText(content.left(content.indexOf(QChar(0)) < 0 ? content.size() : content.indexOf(QChar(0))));
  });
  QObject::connect(clear, &QPushButton::clicked, note, &QPlainTextEdit::clear);
  QObject::connect(browse, &QPushButton::clicked, &dialog, [&] {
    QStringList chosen = QFileDialog::getOpenFileNames(&dialog, "Open", start);
    if (chosen.isEmpty()) return;
    // Names are joined with ", " here; split_comma_list trims each name, so this and the e-mail
    // dialog's "," read back alike.
    attach->setText(attach->text().isEmpty() ? comma_list(chosen) : attach->text() + ", " + comma_list(chosen));
  });
  QObject::connect(browse_cover, &QPushButton::clicked, &dialog, [&] {
    // A method of winfaxpro (any case) offers .cvp cover pages; every other method offers .ps
    // templates.
    const QString filter = method.compare("winfaxpro", Qt::CaseInsensitive) == 0
                               ? QStringLiteral("WinFax Cover Pages (*.cvp);;All files (*)")
                               : QStringLiteral("HylaFAX cover page templates (*.ps);;All files (*)");
    QString file = QFileDialog::getOpenFileName(&dialog, "Select cover page", start, filter);
    if (!file.isEmpty()) cover->setText(file);
  });
  QObject::connect(send, &QPushButton::clicked, &dialog, [&] {
    if (number->text().trimmed().isEmpty()) {
      message->setText("Must enter a fax number to fax to");
      number->setFocus();
      return;
    }
    dialog.accept();
  });
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  number->setFocus();
  script::get().drive(&dialog);
  if (dialog.exec() != QDialog::Accepted) return TESSARA_GUI_CANCELLED;
  const std::pair<const char*, QString> answers[] = {
      {"number", number->text().trimmed()}, {"to", to->text()},           {"attachments", attach->text()},
      {"cover", cover->text()},             {"subject", subject->text()}, {"note", note->toPlainText()}};
  for (const auto& [key, value] : answers) fax->set(fax->context, key, value.toUtf8().constData());
  return TESSARA_GUI_OK;
}

// Qt's own file dialog, not the desktop's: the same everywhere, and its
// controls can be driven by name in tests ("fileNameEdit", the "Open" or
// "Save" button).
int file_dialog(tessara_gui_file* file, char* why, int why_size) {
  // Requires the add callback; a save dialog accepts a name that does not exist yet, an open
  // dialog only existing files, several of them when multiple is set.
  if (!file || !file->add) return TESSARA_GUI_UNAVAILABLE;
  app_scope app(why, why_size);
  if (!app) return TESSARA_GUI_UNAVAILABLE;
  auto q = [](const char* text) { return QString::fromUtf8(text ? text : ""); };
  QFileDialog dialog(nullptr, q(file->title), q(file->folder));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  if (file->save) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(file->multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  // The engine's filter holds one Qt name filter per line; empty lines are skipped, and with none
  // Qt's default filter stays.
  const QStringList filters = q(file->filter).split('\n', Qt::SkipEmptyParts);
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  if (file->default_suffix && *file->default_suffix) dialog.setDefaultSuffix(q(file->default_suffix));
  if (file->name && *file->name) dialog.selectFile(q(file->name));
  dialog.move(20, 20);
  script::get().drive(&dialog);
  if (dialog.exec() != QDialog::Accepted) return TESSARA_GUI_CANCELLED;
  // Each selected path goes to add in the order the dialog returns them, as UTF-8 valid only
  // during the call.
  for (const QString& name : dialog.selectedFiles()) file->add(file->context, name.toUtf8().constData());
  return TESSARA_GUI_OK;
}

// Aggregate initialisation fills tessara_gui_entry's members in declaration order, so the position
// of each function here decides which dialog answers which slot; form, preview and feeder come
// from their own files.
constexpr tessara_gui_entry kEntry{TESSARA_GUI_ABI, &scanners_dialog, &login_dialog,  &email_dialog, &form_dialog,
                                   &preview_dialog,  &feeder_window,  &fax_dialog,   &file_dialog};

}  // namespace

// The exported entry point: it returns the address of a constant table with static storage, so the
// pointer stays valid while the module is loaded.
extern "C" __attribute__((visibility("default"))) const tessara_gui_entry* tessara_gui_entry_table(void) {
  return &kEntry;
}

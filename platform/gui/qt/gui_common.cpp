#include "platform/gui/qt/gui_common.h"

#include <QAction>
#include <QScreen>
#include <QCheckBox>
#include <QCursor>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QListWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QWidget>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

namespace tessara_qt {

void copy_out(char* buffer, int size, const QByteArray& text) {
  if (!buffer || size <= 0) return;
  std::size_t n = std::min<std::size_t>(std::size_t(text.size()), std::size_t(size) - 1);
  std::memcpy(buffer, text.constData(), n);
  buffer[n] = '\0';
}

namespace {

// Qt's own chatter stays out of the engine's log; its warnings go to
// standard error as the engine's other lines do.
void on_qt_message(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  std::fprintf(stderr, "Qt: %s\n", text.toLocal8Bit().constData());
}

}  // namespace

// Qt ends the process when its platform cannot start, so it is tried here
// first.
std::string usable_platform() {
  if (const char* forced = std::getenv("QT_QPA_PLATFORM"); forced && *forced) return forced;
  const char* display = std::getenv("DISPLAY");
  if (display && *display) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool ok = c && xcb_connection_has_error(c) == 0;
    if (c) xcb_disconnect(c);
    if (ok) return "xcb";
  }
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    QString socket = wayland[0] == '/' ? QString::fromLocal8Bit(wayland)
                                       : QString::fromLocal8Bit(runtime ? runtime : "") + "/" + wayland;
    QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/";
    if (QFileInfo::exists(socket) && (QFileInfo::exists(plugins + "libqwayland-generic.so") ||
                                      QFileInfo::exists(plugins + "libqwayland-egl.so")))
      return "wayland";
  }
  return {};
}

app_scope::app_scope(char* why, int why_size) {
  // A dialog opened from another one (a set-up form from the interactive
  // dialog) shares its application object.
  if (QApplication::instance()) {
    nested_ = true;
    return;
  }
  std::string platform = usable_platform();
  if (platform.empty()) {
    copy_out(why, why_size, "the display cannot be opened");
    return;
  }
  qInstallMessageHandler(on_qt_message);
  platform_ = platform;
  args_ = {const_cast<char*>("tessara"), const_cast<char*>("-platform"), platform_.data(), nullptr};
  argc_ = 3;
  app_ = std::make_unique<QApplication>(argc_, args_.data());
}

app_scope::~app_scope() {
  if (nested_) return;
  app_.reset();
  qInstallMessageHandler(nullptr);
}

void say(const QString& line) { std::fprintf(stderr, "GUI: %s\n", line.toUtf8().constData()); }

QLabel* plain_label(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // texts from scanners and servers are never markup
  if (name) label->setObjectName(name);
  return label;
}

namespace {

QString plain(QString text) { return text.remove('&'); }

// A grid's rows, cells joined by ",", the current row in brackets.
QString table_rows(const QTableWidget* table) {
  QStringList rows;
  for (int r = 0; r < table->rowCount(); ++r) {
    QStringList cells;
    for (int c = 0; c < table->columnCount(); ++c) cells << (table->item(r, c) ? table->item(r, c)->text() : QString());
    rows << (r == table->currentRow() ? "[" + cells.join(',') + "]" : cells.join(','));
  }
  return rows.join('|');
}

void report(QWidget* dialog) {
  QStringList parts{"title=" + dialog->windowTitle()};
  if (auto* box = qobject_cast<QMessageBox*>(dialog)) parts << "text=" + box->text().replace("\n", "\\n");
  for (QWidget* w : dialog->findChildren<QWidget*>()) {
    if (w->objectName().isEmpty() || w->objectName().startsWith("qt_")) continue;
    if (!w->isVisibleTo(dialog)) continue;  // a hidden row is not there for the user
    if (qobject_cast<QRadioButton*>(w) && qobject_cast<QGroupBox*>(w->parentWidget())) continue;
    QString value;
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      value = edit->echoMode() == QLineEdit::Normal ? edit->text() : QStringLiteral("masked");
    } else if (auto* area = qobject_cast<QPlainTextEdit*>(w)) {
      value = area->toPlainText().replace("\n", "\\n");
    } else if (auto* combo = qobject_cast<QComboBox*>(w); combo && combo->isEditable()) {
      value = combo->currentText();
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      QStringList items;
      for (int i = 0; i < combo->count(); ++i)
        items << (i == combo->currentIndex() ? "[" + combo->itemText(i) + "]" : combo->itemText(i));
      value = items.join('|');
    } else if (auto* list = qobject_cast<QListWidget*>(w)) {
      QStringList items;
      for (int i = 0; i < list->count(); ++i)
        items << (i == list->currentRow() ? "[" + list->item(i)->text() + "]" : list->item(i)->text()) +
                     ((list->item(i)->flags() & Qt::ItemIsUserCheckable) && list->item(i)->checkState() == Qt::Checked
                          ? " [x]"
                          : "");
      value = items.join('|');
    } else if (auto* table = qobject_cast<QTableWidget*>(w)) {
      value = table_rows(table);
    } else if (auto* box = qobject_cast<QGroupBox*>(w); box && !box->findChildren<QRadioButton*>().isEmpty()) {
      QStringList items;
      for (QRadioButton* r : box->findChildren<QRadioButton*>())
        if (r->isVisibleTo(dialog)) items << (r->isChecked() ? "[" + r->text() + "]" : r->text());
      value = items.join('|');
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      value = label->text();
    } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
      value = check->text() + (check->isChecked() ? " [x]" : " [ ]");
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      value = button->text();
    } else if (w->objectName() == "page") {
      value = QString("%1x%2").arg(w->width()).arg(w->height());  // a picture: its size
    } else {
      continue;  // containers say nothing here
    }
    parts << w->objectName() + "=" + value + (w->isEnabled() ? "" : " (off)");
  }
  for (QAction* a : dialog->findChildren<QAction*>()) {
    if (a->objectName().isEmpty() || a->objectName().startsWith("qt_")) continue;
    parts << a->objectName() + "=" + plain(a->text()) + (a->isCheckable() ? (a->isChecked() ? " [x]" : " [ ]") : "") +
                 (a->isEnabled() ? "" : " (off)") + (a->isVisible() ? "" : " (hidden)");
  }
  // Last: where the window is, and the screen it is on.
  const QRect at = dialog->frameGeometry();
  parts << QString("at=%1,%2,%3,%4").arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height());
  if (const QScreen* screen = dialog->screen())
    parts << QString("screen=%1x%2").arg(screen->geometry().width()).arg(screen->geometry().height());
  say(parts.join("; "));
}

// A button without a name, by its text without the access-key mark.
QAbstractButton* button_by_text(QWidget* window, const QString& text) {
  for (auto* b : window->findChildren<QAbstractButton*>())
    if (b->isVisible() && plain(b->text()).compare(text, Qt::CaseInsensitive) == 0) return b;
  return nullptr;
}

// Drives every dialog when it is first shown.
class dialog_watch : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show)
      if (auto* d = qobject_cast<QDialog*>(o); d && d->isWindow()) script::get().drive(d);
    return false;
  }
};

}  // namespace

script& script::get() {
  static script s;
  return s;
}

script::script() {
  const char* text = std::getenv("TESSARA_GUI_SCRIPT");
  if (!text) return;
  for (const QString& s : QString::fromUtf8(text).split(';', Qt::SkipEmptyParts)) steps_.push_back(s.trimmed());
}

// A program that drives all its dialogs (drive_all_dialogs) marks its
// application object: a dialog of the module shown inside it is driven by
// the program's script alone, which knows how far the steps have gone.
constexpr const char* kHostDrives = "tessara_script_host";

void script::drive(QWidget* dialog) {
  if (!host_ && qApp && qApp->property(kHostDrives).toBool()) return;
  if (next_ < steps_.size()) QTimer::singleShot(0, dialog, [this, dialog] { step(dialog); });
}

void script::drive_all_dialogs() {
  if (steps_.empty() || !qApp) return;
  host_ = true;
  qApp->setProperty(kHostDrives, true);
  qApp->installEventFilter(new dialog_watch(qApp));
}

void script::next(QWidget* dialog) {
  // A click may have ended the dialog; the rest belongs to the next one.
  // (A feeder window in the system tray is driven while hidden.)
  if (dialog->isVisible() || dialog->property("tessara_drive_hidden").toBool()) drive(dialog);
}

// The X server moves the pointer or a button; the next step follows when
// it is done.
void script::run_xdotool(QWidget* dialog, const QStringList& args) {
  auto* process = new QProcess(dialog);
  QObject::connect(process, &QProcess::finished, dialog, [this, dialog, process](int code) {
    if (code != 0) say("xdotool failed: " + QString::fromLocal8Bit(process->readAllStandardError()));
    process->deleteLater();
    // Let the last events arrive before the next step.
    QTimer::singleShot(100, dialog, [this, dialog] { next(dialog); });
  });
  QObject::connect(process, &QProcess::errorOccurred, dialog, [this, dialog, process](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    say("xdotool cannot be started");
    process->deleteLater();
    next(dialog);
  });
  process->start("xdotool", args);
}

void script::step(QWidget* dialog) {
  if (next_ >= steps_.size()) return;
  const QString s = steps_[next_++];
  const qsizetype eq = s.indexOf('=');
  const QString name = eq < 0 ? s : s.left(eq), value = eq < 0 ? QString() : s.mid(eq + 1);
  if (name == "?") {
    report(dialog);
    return next(dialog);
  }
  if (name == "sleep") {
    // Waits before the next step (a window that stays open).
    QTimer::singleShot(value.toInt(), dialog, [this, dialog] { next(dialog); });
    return;
  }
  if (name.startsWith('@')) {
    // The format follows the name (.png, .ppm, ...).
    if (!dialog->grab().save(name.mid(1))) say("cannot save " + name.mid(1));
    return next(dialog);
  }
  if (name == "tick") {
    // tick=list,entry: ticks or unticks the check box of a check list's entry,
    // as a click on it does, and makes that entry the current one.
    const qsizetype comma = value.indexOf(',');
    auto* list = comma < 0 ? nullptr : dialog->findChild<QListWidget*>(value.left(comma));
    const auto found = list ? list->findItems(value.mid(comma + 1), Qt::MatchContains) : QList<QListWidgetItem*>();
    if (found.isEmpty()) {
      say("no entry for " + s);
      return next(dialog);
    }
    list->setCurrentItem(found.front());
    found.front()->setCheckState(found.front()->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    return next(dialog);
  }
  if (name == "drag") {
    // drag=control,x1,y1,x2,y2[,button]: the X server moves the pointer.
    const QStringList p = value.split(',');
    QWidget* w = p.size() >= 5 ? dialog->findChild<QWidget*>(p[0]) : nullptr;
    if (!w) {
      say("no control for " + s);
      return next(dialog);
    }
    const QPoint a = w->mapToGlobal(QPoint(p[1].toInt(), p[2].toInt()));
    const QPoint b = w->mapToGlobal(QPoint(p[3].toInt(), p[4].toInt()));
    const QString button = p.size() > 5 && !p[5].isEmpty() ? p[5] : QStringLiteral("1");
    QStringList args{"mousemove", "--sync", QString::number(a.x()), QString::number(a.y()), "sleep", "0.2",
                     "mousedown", button};
    // A few steps on the way, so that the motion is seen as a drag.
    for (int i = 1; i <= 8; ++i)
      args << "mousemove" << "--sync" << QString::number(a.x() + (b.x() - a.x()) * i / 8)
           << QString::number(a.y() + (b.y() - a.y()) * i / 8) << "sleep" << "0.05";
    // drag=...,button,hold: the button stays down until a "mouseup" step,
    // so that a picture can show the drag under way.
    if (p.size() > 6 && p[6] == "hold") args << "sleep" << "0.2";
    else args << "mouseup" << button << "sleep" << "0.2";
    return run_xdotool(dialog, args);
  }
  if (name == "cell") {
    // cell=grid,row,column,text: types into one cell of a grid.
    const QStringList p = value.split(',');
    auto* table = p.size() >= 4 ? dialog->findChild<QTableWidget*>(p[0]) : nullptr;
    const int row = p.size() >= 4 ? p[1].toInt() : -1, column = p.size() >= 4 ? p[2].toInt() : -1;
    if (!table || row < 0 || row >= table->rowCount() || column < 0 || column >= table->columnCount()) {
      say("no control for " + s);
      return next(dialog);
    }
    QTableWidgetItem* item = table->item(row, column);
    if (!item) table->setItem(row, column, item = new QTableWidgetItem);
    table->setCurrentCell(row, column);
    if (item->flags() & Qt::ItemIsEditable) item->setText(p.mid(3).join(','));
    else say("cell " + value + " is read-only");
    return next(dialog);
  }
  if (name == "mouseup") {
    return run_xdotool(dialog, {"mouseup", value.isEmpty() ? QStringLiteral("1") : value, "sleep", "0.2"});
  }
  if (auto* d = qobject_cast<QDialog*>(dialog); d && custom && custom(d, name, value)) return next(dialog);
  QWidget* w = dialog->findChild<QWidget*>(name);
  QAction* action = w ? nullptr : dialog->findChild<QAction*>(name);
  QAbstractButton* by_text = w || action ? nullptr : button_by_text(dialog, name);
  if (action) {
    if (action->isEnabled() && action->isVisible())
      action->trigger();
    else
      say("action " + name + " is not available");
  } else if (by_text) {
    by_text->click();
  } else if (!w) {
    say("no control " + name);
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    edit->setText(value);
    emit edit->editingFinished();
  } else if (auto* area = qobject_cast<QPlainTextEdit*>(w)) {
    area->setPlainText(QString(value).replace("\\n", "\n"));
  } else if (auto* combo = qobject_cast<QComboBox*>(w); combo && combo->isEditable()) {
    combo->setEditText(value);
  } else if (auto* list = qobject_cast<QListWidget*>(w)) {
    const auto found = list->findItems(value, Qt::MatchContains);
    if (found.isEmpty())
      say("no entry " + value + " in " + name);
    else
      list->setCurrentItem(found.front());
  } else if (auto* table = qobject_cast<QTableWidget*>(w)) {
    // The first row with the text in its first cell.
    const auto found = table->findItems(value, Qt::MatchContains);
    QTableWidgetItem* hit = nullptr;
    for (QTableWidgetItem* item : found)
      if (item->column() == 0 && (!hit || item->row() < hit->row())) hit = item;
    if (!hit) say("no entry " + value + " in " + name);
    else table->setCurrentCell(hit->row(), 0);
  } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
    int i = combo->findText(value, Qt::MatchContains);
    if (i < 0) say("no entry " + value + " in " + name);
    combo->setCurrentIndex(i < 0 ? combo->currentIndex() : i);
  } else if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
    int hit = -1;
    for (int i = 0; i < tabs->count(); ++i)
      if (plain(tabs->tabText(i)) == value && tabs->isTabVisible(i)) hit = i;
    if (hit < 0) say("no entry " + value + " in " + name);
    else tabs->setCurrentIndex(hit);
  } else if (auto* box = qobject_cast<QGroupBox*>(w)) {
    QRadioButton* hit = nullptr;
    for (QRadioButton* r : box->findChildren<QRadioButton*>())
      if (r->text() == value && r->isVisibleTo(dialog)) hit = r;
    if (hit) hit->click();
    else say("no entry " + value + " in " + name);
  } else if (auto* check = qobject_cast<QCheckBox*>(w); check && eq >= 0) {
    if (check->isChecked() != (value == "1")) check->click();
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    button->click();
  }
  next(dialog);
}

}  // namespace tessara_qt

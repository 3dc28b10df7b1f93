/*
 * Picks a Qt platform plugin that can open a window here, and replays steps read from the
 * TESSARA_GUI_SCRIPT environment variable against dialogs, filling, choosing and clicking controls
 * by object name or button text and printing results to standard error. The single script object
 * is built on first use and reads every step at once. drive queues one step on the event loop, and
 * step runs it and queues the next while the window is still shown, so one list of steps carries
 * on across successive dialogs in order. drive_all_dialogs installs a filter that starts driving
 * each dialog as it is shown.
 */
#include "platform/gui/qt/qt_support.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

namespace tessara::gui {

std::string usable_platform() {
  // A platform set in the environment wins unchanged.
  if (const char* forced = std::getenv("QT_QPA_PLATFORM"); forced && *forced) return forced;
  const char* display = std::getenv("DISPLAY");
  if (display && *display) {
    // A set DISPLAY is not enough: the X server is tried with a real connection, closed at once.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool ok = c && xcb_connection_has_error(c) == 0;
    if (c) xcb_disconnect(c);
    if (ok) return "xcb";
  }
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Relative names are resolved against XDG_RUNTIME_DIR; both the socket and a Wayland plugin
    // must exist.
    QString socket = wayland[0] == '/' ? QString::fromLocal8Bit(wayland)
                                       : QString::fromLocal8Bit(runtime ? runtime : "") + "/" + wayland;
    QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/";
    if (QFileInfo::exists(socket) && (QFileInfo::exists(plugins + "libqwayland-generic.so") ||
                                      QFileInfo::exists(plugins + "libqwayland-egl.so")))
      return "wayland";
  }
  // An empty string means no usable platform was found.
  return {};
}

namespace {

void say(const QString& line) { std::fprintf(stderr, "GUI: %s\n", line.toUtf8().constData()); }

QString plain(QString text) { return text.remove('&'); }

void report(QWidget* window) {
  QStringList parts{"title=" + window->windowTitle()};
  if (auto* box = qobject_cast<QMessageBox*>(window)) parts << "text=" + box->text().replace("\n", "\\n");
  for (QWidget* w : window->findChildren<QWidget*>()) {
    // Unnamed widgets and Qt's own internals, named with qt_, are left out.
    if (w->objectName().isEmpty() || w->objectName().startsWith("qt_")) continue;
    QString value;
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      // Password-style fields report "masked" instead of their text.
      value = edit->echoMode() == QLineEdit::Normal ? edit->text() : QStringLiteral("masked");
    } else if (auto* area = qobject_cast<QPlainTextEdit*>(w)) {
      value = area->toPlainText().replace("\n", "\\n");
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      if (combo->isEditable()) {
        value = combo->currentText();
      } else {
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
          items << (i == combo->currentIndex() ? "[" + combo->itemText(i) + "]" : combo->itemText(i));
        value = items.join('|');
      }
    } else if (auto* list = qobject_cast<QListWidget*>(w)) {
      QStringList items;
      for (int i = 0; i < list->count(); ++i)
        items << (i == list->currentRow() ? "[" + list->item(i)->text() + "]" : list->item(i)->text());
      value = items.join('|');
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      value = label->text();
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      value = button->text() + (button->isCheckable() ? (button->isChecked() ? " [x]" : " [ ]") : "");
    }
    // Disabled and hidden controls are flagged so a script can check state as well as values.
    parts << w->objectName() + "=" + value + (w->isEnabled() ? "" : " (off)") +
                 (w->isHidden() ? " (hidden)" : "");
  }
  for (QAction* a : window->findChildren<QAction*>()) {
    if (a->objectName().isEmpty() || a->objectName().startsWith("qt_")) continue;
    parts << a->objectName() + "=" + plain(a->text()) + (a->isCheckable() ? (a->isChecked() ? " [x]" : " [ ]") : "") +
                 (a->isEnabled() ? "" : " (off)") + (a->isVisible() ? "" : " (hidden)");
  }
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
    // Returning false lets the Show event reach the dialog as usual.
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
  // Steps are split at semicolons with empty ones dropped, so no value can hold a semicolon.
  for (const QString& s : QString::fromUtf8(text).split(';', Qt::SkipEmptyParts)) steps_.push_back(s.trimmed());
}

void script::drive(QWidget* window) {
  // The step runs from the event loop after the current event, with window as context so it is
  // dropped if the window is destroyed first.
  if (next_ < steps_.size()) QTimer::singleShot(0, window, [this, window] { step(window); });
}

void script::drive_all_dialogs() {
  if (steps_.empty() || !qApp) return;
  // The filter is parented to the application and installed only when there are steps.
  qApp->installEventFilter(new dialog_watch(qApp));
}

void script::step(QWidget* window) {
  if (next_ >= steps_.size()) return;
  const QString s = steps_[next_++];
  const qsizetype eq = s.indexOf('=');
  // Only the first '=' splits, so a value may itself contain '='.
  const QString name = eq < 0 ? s : s.left(eq), value = eq < 0 ? QString() : s.mid(eq + 1);
  if (name == "?") {
    report(window);
  } else if (QWidget* w = window->findChild<QWidget*>(name)) {
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      edit->setText(value);
    } else if (auto* area = qobject_cast<QPlainTextEdit*>(w)) {
      area->setPlainText(QString(value).replace("\\n", "\n"));
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      if (combo->isEditable()) {
        combo->setEditText(value);
      } else {
        // An uneditable combo picks the first entry containing the value; when none does, the
        // selection stays as it was.
        int i = combo->findText(value, Qt::MatchContains);
        if (i < 0) say("no entry " + value + " in " + name);
        combo->setCurrentIndex(i < 0 ? combo->currentIndex() : i);
      }
    } else if (auto* list = qobject_cast<QListWidget*>(w)) {
      auto found = list->findItems(value, Qt::MatchContains);
      if (found.isEmpty())
        say("no entry " + value + " in " + name);
      else
        list->setCurrentItem(found.front());
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      // A button is clicked whatever the value.
      button->click();
    }
  } else if (QAction* a = window->findChild<QAction*>(name)) {
    if (a->isEnabled() && a->isVisible())
      a->trigger();
    else
      say("action " + name + " is not available");
  } else if (QAbstractButton* b = button_by_text(window, name)) {
    b->click();
  } else {
    say("no control " + name);
  }
  // A click may have ended the window; the rest belongs to the next one.
  if (window->isVisible()) drive(window);
}

}  // namespace tessara::gui

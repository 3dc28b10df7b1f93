// The window of a feeder program: its log lines, the one-shot boxes
// "Capture to file" and "Interactive", and its icon in the system tray.
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "platform/gui/qt/gui_common.h"

namespace tessara_qt {

namespace {

// The feeder window: closing it asks first (unless told not to); "No"
// keeps the feeder running, the window hidden in the tray.
class feeder_dialog : public QDialog {
 public:
  explicit feeder_dialog(tessara_gui_feeder* feeder) : feeder_(feeder) {}
  void reject() override { close(); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (stopping_) {
      event->accept();
      return;
    }
    if (feeder_->ask_on_close &&
        QMessageBox::question(this, "Close service",
                              "Do you want to close? \r(No will leave service running and minimize to tray only)",
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
      event->ignore();
      hide();
      return;
    }
    feeder_->close(feeder_->context);
    event->ignore();  // ends when the feeder says it stopped
  }

 public:
  bool stopping_ = false;

 private:
  tessara_gui_feeder* feeder_;
};

}  // namespace

int feeder_window(tessara_gui_feeder* feeder, char* why, int why_size) {
  if (!feeder || !feeder->next_line || !feeder->flags || !feeder->set_flag || !feeder->close)
    return TESSARA_GUI_UNAVAILABLE;
  app_scope app(why, why_size);
  if (!app) return TESSARA_GUI_UNAVAILABLE;

  feeder_dialog window(feeder);
  window.setWindowTitle(QString::fromUtf8(feeder->caption));
  window.setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  auto* memo = new QPlainTextEdit(&window);
  memo->setObjectName("memMessages");
  memo->setReadOnly(true);
  memo->setMaximumBlockCount(5000);
  auto* capture = new QCheckBox("Capture to file", &window);
  capture->setObjectName("cbCapture");
  capture->setToolTip("Capture the next job to a file (one time only)");
  capture->setVisible(feeder->capture_box != 0);
  auto* interact = new QCheckBox("Interactive", &window);
  interact->setObjectName("cbInteract");
  interact->setToolTip("Run interactively (one time only)");
  interact->setVisible(feeder->interactive_box != 0);
  auto* boxes = new QHBoxLayout;
  boxes->addWidget(capture);
  boxes->addWidget(interact);
  boxes->addStretch();
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(memo);
  layout->addLayout(boxes);
  window.resize(560, 320);

  QObject::connect(capture, &QCheckBox::toggled, &window,
                   [feeder](bool on) { feeder->set_flag(feeder->context, TESSARA_FEEDER_CAPTURE, on ? 1 : 0); });
  QObject::connect(interact, &QCheckBox::toggled, &window,
                   [feeder](bool on) { feeder->set_flag(feeder->context, TESSARA_FEEDER_INTERACTIVE, on ? 1 : 0); });

  // The icon in the system tray, with the hint; a click brings the window back.
  QSystemTrayIcon tray(window.style()->standardIcon(QStyle::SP_ComputerIcon));
  tray.setToolTip(QString::fromUtf8(feeder->hint));
  const bool in_tray = QSystemTrayIcon::isSystemTrayAvailable();
  QObject::connect(&tray, &QSystemTrayIcon::activated, &window, [&window] {
    window.showNormal();
    window.raise();
    window.activateWindow();
  });
  // Shown in a tray that appears later too.
  tray.show();
  if (!in_tray) window.showMinimized();
  // Where the icon is, in the window's status line.
  auto* tray_state = plain_label(QString(), "tray", &window);
  layout->addWidget(tray_state);

  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &window, [&] {
    char line[4096];
    for (int n = 0; n < 200 && feeder->next_line(feeder->context, line, int(sizeof line)) == 1; ++n)
      memo->appendPlainText(QString::fromUtf8(line));
    tray_state->setText(tray.toolTip() + (QSystemTrayIcon::isSystemTrayAvailable() && tray.isVisible()
                                               ? " (in the system tray)"
                                               : " (no system tray)"));
    const int flags = feeder->flags(feeder->context);
    // A box the feeder used is cleared (the job took it).
    const QSignalBlocker quiet_capture(capture), quiet_interact(interact);
    if (!(flags & TESSARA_FEEDER_CAPTURE) && capture->isChecked()) capture->setChecked(false);
    if (!(flags & TESSARA_FEEDER_INTERACTIVE) && interact->isChecked()) interact->setChecked(false);
    if (flags & TESSARA_FEEDER_STOPPED) {
      window.stopping_ = true;
      window.hide();
      loop.quit();
    }
  });
  poll.start(100);
  window.setProperty("tessara_drive_hidden", true);
  // A script's "close" step closes the window as its close button does;
  // later steps answer the close question.
  script::get().custom = [&window](QDialog* d, const QString& name, const QString&) {
    if (d != &window || name != "close") return false;
    QTimer::singleShot(0, &window, [&window] { window.close(); });
    return true;
  };
  script::get().drive(&window);
  loop.exec();
  script::get().custom = nullptr;
  tray.hide();
  return TESSARA_GUI_OK;
}

}  // namespace tessara_qt

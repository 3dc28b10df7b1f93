#include "apps/tessaraui/about_box.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "apps/tessaraui/property_sheet.h"
#include "apps/tessaraui/ui_dialogs.h"
#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "platform/spool/cups_printer.h"

namespace tessara::ui {

using namespace tessara::shell;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

constexpr const char* kSeparator = "-----------------------------------------";
constexpr const char* kWebAddress = "https://tessara.example/";
constexpr const char* kSupportAddress = "support@tessara.example";

// A setting's program in the program folder, under the file name only.
std::string beside(const std::string& setting) {
  std::string name = std::filesystem::path(setting).filename().string();
  if (name.size() > 4 && (name.ends_with(".exe") || name.ends_with(".EXE"))) name.resize(name.size() - 4);
  return ProgramFolder + name;
}

// The system's name from os-release.
std::string system_name() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("PRETTY_NAME=")) {
        std::string v = line.substr(12);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
        return v;
      }
  }
  return "Linux";
}

}  // namespace

std::string BuildText(const std::string& file) {
  const std::string path = file.find('/') == std::string::npos ? ProgramFolder + file : file;
  std::ifstream in(path, std::ios::binary);
  if (!in) return "not found";
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string mark = FileVersionMark();
  const auto at = data.find(mark);
  if (at == std::string::npos) return "not found";
  const auto start = at + mark.size();
  const auto end = data.find('\0', start);
  const std::string text = data.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return text.empty() ? "not available" : text;
}

QStringList AboutLines() {
  const auto& g = ProgramDefaults.general;
  const auto& x = ProgramDefaults.externals;
  QStringList l{kSeparator, "Tessara information", kSeparator};
  std::error_code ec;
  l << "This program loaded from " + q(std::filesystem::read_symlink("/proc/self/exe", ec).string());
  l << "Default file: " + q(SettingsFile) << "Services file: " + q(ServicesFile) << "Log file: " + q(LogFile);
  if (!MasterProfileFile.empty() && std::filesystem::exists(MasterProfileFile, ec))
    l << "Master profile: " + q(MasterProfileFile);
  // The file the runs write: the profile extension is part of its name.
  l << "Temporary job file: " + q(JobProfileFile.empty() ? std::string() : AddDefaultExtension(JobProfileFile, ".profile"));
  if (g.smartprint) l << "Smart Print on";
  if (g.debug) l << "Debug on";
  l << "Default printer is " + q(spool::default_printer().value_or(""));
  const std::string printer = CurrentProfile.print.print_name;
  l << (printer.empty() ? QString("Printer set to default printer") : "Printer set to " + q(printer));
  if (g.logging) {
    l << "Logging turned on";
    if (g.logsvc != g.logname) l << "Service messages to " + q(g.logsvc.empty() ? g.logname : g.logsvc);
  }
  l << "Tessara user interface build " + q(program_info().version_text);
  const std::pair<const char*, const std::string*> builds[] = {
      {"Tessara engine build ", &x.objtessara},        {"ZtDespool build ", &x.objdespool},
      {"ZtFtpDespool build ", &x.objftpdespool},       {"ZtListen build ", &x.objlisten},
      {"ZtLpd build ", &x.objlpd},                     {"ZtServices build ", &x.objservices},
      {"ZtCourlane (Courlane) build ", &x.objcourlane}};
  for (const auto& [text, setting] : builds)
    if (!setting->empty()) l << text + q(BuildText(beside(*setting)));
  l << "" << kSeparator << "System information" << kSeparator;
  l << q(system_name());
  l << "" << kSeparator << "Security information" << kSeparator;
  l << (IsUserAdmin() && g.saveforall ? "Saving settings for all users." : "Saving settings for current user only.");
  l << (IsUserAdmin() ? "Running as administrator." : "Running as normal user.");
  return l;
}

void ShowAbout(QWidget* parent) {
  QDialog box(parent);
  box.setWindowTitle("About");
  auto* layout = new QVBoxLayout(&box);
  auto* title = new QLabel("Tessara");
  title->setObjectName("lblProduct");
  // The small picture in the corner opens the property sheet.
  auto* head = new QHBoxLayout;
  head->addWidget(title, 1);
  auto* picture = new QToolButton;
  picture->setObjectName("Image1");
  picture->setAutoRaise(true);
  picture->setIcon(box.style()->standardIcon(QStyle::SP_FileDialogDetailedView));
  picture->setToolTip("Property sheet");
  head->addWidget(picture);
  layout->addLayout(head);
  QObject::connect(picture, &QToolButton::clicked, &box, [&box] { ShowPropertySheet(&box); });
  const std::string major = program_info().major_version;
  auto* version = new QLabel(major.empty() ? QString() : "Version " + q(major));
  version->setObjectName("lblVersion");
  layout->addWidget(version);
  auto* web = new QLabel(QString("<a href=\"%1\">%1</a>").arg(kWebAddress));
  web->setObjectName("lbWebLink");
  web->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  QObject::connect(web, &QLabel::linkActivated, &box, [](const QString& url) {
    if (!QDesktopServices::openUrl(QUrl(url))) WriteLog("Debug: Unable to go to " + url.toStdString());
  });
  layout->addWidget(web);
  auto* list = new QListWidget;
  list->setObjectName("lbxInfo");
  const QStringList lines = AboutLines();
  list->addItems(lines);
  layout->addWidget(list);
  auto* row = new QHBoxLayout;
  auto* copy = new QPushButton("Copy to clipboard");
  copy->setObjectName("btnCopyClip");
  auto* mail = new QPushButton("Email support");
  mail->setObjectName("lbEmail");
  auto* ok = new QPushButton("OK");
  ok->setObjectName("btnOK");
  for (auto* b : {copy, mail, ok}) {
    b->setAutoDefault(false);
    row->addWidget(b);
  }
  layout->addLayout(row);
  QObject::connect(copy, &QPushButton::clicked, &box, [lines] { QApplication::clipboard()->setText(lines.join('\n')); });
  QObject::connect(mail, &QPushButton::clicked, &box, [lines] {
    QString body = "== Insert your question here ==\n\n\n\n" + lines.join('\n');
    body = QString::fromUtf8(QUrl::toPercentEncoding(body, "", "\n")).replace("\n", "%0A");
    const QUrl url(QString("mailto:%1?subject=ZTUI%20Support%20Question&body=%2").arg(kSupportAddress, body),
                   QUrl::TolerantMode);
    QDesktopServices::openUrl(url);
  });
  QObject::connect(ok, &QPushButton::clicked, &box, &QDialog::accept);
  box.resize(560, 480);
  box.exec();
}

}  // namespace tessara::ui

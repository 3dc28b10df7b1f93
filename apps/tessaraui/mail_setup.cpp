#include "apps/tessaraui/mail_setup.h"

#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <charconv>
#include <initializer_list>
#include <memory>

#include "apps/tessaraui/queue_editor.h"
#include "apps/tessaraui/ui_dialogs.h"
#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "engine/shell/settings_writer.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::ui {

using namespace tessara::shell;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

}  // namespace

std::optional<int> WholeNumber(const QString& text, int empty) {
  const std::string t = s(text.trimmed());
  if (t.empty()) return empty;
  int value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

MethodList::MethodList(QWidget* owner, const char* name, std::span<const SendMethod> methods,
                       std::function<void()> store, std::function<void()> show)
    : methods_(methods), store_(std::move(store)), show_(std::move(show)) {
  list_ = new QListWidget(owner);
  list_->setObjectName(name);
  for (const SendMethod& m : methods_) {
    auto* item = new QListWidgetItem(m.name, list_);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
    if (!m.available) item->setToolTip(QString(m.name) + " is not available on this system");
  }
  list_->setCurrentRow(-1);
  note_ = new QLabel(owner);
  note_->setObjectName(QString(name) + "Note");
  note_->setVisible(false);
  links_.push_back(QObject::connect(list_, &QListWidget::currentRowChanged, owner, [this](int row) {
    if (row == shown_) return;
    store_();
    shown_ = row;
    follow_note();
    show_();
  }));
  links_.push_back(QObject::connect(list_, &QListWidget::itemChanged, owner, [this](QListWidgetItem* changed) {
    if (changed->checkState() != Qt::Checked) return;
    const QSignalBlocker quiet(list_);
    const int row = list_->row(changed);
    if (!methods_[std::size_t(row)].available) {
      // Nothing could be sent by it: it does not become the default.
      changed->setCheckState(Qt::Unchecked);
    } else {
      for (int i = 0; i < list_->count(); ++i)
        if (i != row) list_->item(i)->setCheckState(Qt::Unchecked);
    }
    if (list_->currentRow() != row) {
      store_();
      list_->setCurrentRow(row);
      shown_ = row;
      follow_note();
      show_();
    }
  }));
}

// The list outlives its dialog's members: it must not call them back.
MethodList::~MethodList() {
  for (const auto& link : links_) QObject::disconnect(link);
}

void MethodList::follow_note() {
  const bool off = shown_ >= 0 && !methods_[std::size_t(shown_)].available;
  note_->setText(off ? QString(methods_[std::size_t(shown_)].name) + " is not available on this system" : QString());
  note_->setVisible(off);
}

int MethodList::select(const std::string& method) {
  int found = -1;
  for (int i = 0; i < list_->count() && found < 0; ++i)
    if (!method.empty() && list_->item(i)->text().compare(q(method), Qt::CaseInsensitive) == 0) found = i;
  {
    const QSignalBlocker quiet(list_);
    list_->setCurrentRow(found);
    // The stored default is shown ticked as it stands.
    if (found >= 0) list_->item(found)->setCheckState(Qt::Checked);
  }
  shown_ = found;
  follow_note();
  show_();
  return found;
}

QString MethodList::shown_method() const { return shown_ < 0 ? QString() : list_->item(shown_)->text().toUpper(); }

bool MethodList::shown_available() const { return shown_ >= 0 && methods_[std::size_t(shown_)].available; }

std::string MethodList::ticked() const {
  for (int i = 0; i < list_->count(); ++i)
    if (list_->item(i)->checkState() == Qt::Checked) return s(list_->item(i)->text());
  return {};
}

namespace {

QLineEdit* line(QFormLayout* form, const char* name, const QString& caption) {
  auto* e = new QLineEdit;
  e->setObjectName(name);
  form->addRow(caption, e);
  return e;
}

QCheckBox* box(QFormLayout* form, const char* name, const QString& caption) {
  auto* c = new QCheckBox(caption);
  c->setObjectName(name);
  form->addRow(c);
  return c;
}

// A field and the label of its row on or off together.
void enable(QFormLayout* form, std::initializer_list<QWidget*> fields, bool on) {
  for (QWidget* w : fields) {
    w->setEnabled(on);
    if (QWidget* label = form->labelForField(w)) label->setEnabled(on);
  }
}

// What the e-mail dialog edits: the settings of every method at once, the
// SMTP password as plain text.
struct EmailValues {
  std::string defaulttype, signature;
  DefaultsRecord::EmailCDO cdo;
  DefaultsRecord::EmailMapi mapi;
  DefaultsRecord::EmailOutlook outlook;
  DefaultsRecord::EmailSMTP smtp;
};

class EmailSetup : public QDialog {
 public:
  EmailSetup(QWidget* parent, EmailValues values);
  const EmailValues& values() const { return v_; }

 private:
  void show_fields();
  void store_fields();
  void ok();

  EmailValues v_;
  QFormLayout* form_ = nullptr;
  std::unique_ptr<MethodList> methods_;
  QLineEdit *from_, *address_, *server_, *profile_, *port_, *user_, *password_, *sslport_, *signature_;
  QCheckBox *auth_, *confirm_, *html_, *ssl_;
};

EmailSetup::EmailSetup(QWidget* parent, EmailValues values) : QDialog(parent), v_(std::move(values)) {
  setWindowTitle("Email Setup");
  auto* layout = new QVBoxLayout(this);
  auto* explain = new QLabel(
      "Select a method to edit its settings; tick the method that e-mail is sent by unless a profile names another.");
  explain->setWordWrap(true);
  layout->addWidget(explain);
  methods_ = std::make_unique<MethodList>(this, "clbxEmailType", kEmailMethods, [this] { store_fields(); }, [this] { show_fields(); });
  layout->addWidget(methods_->list());
  layout->addWidget(methods_->note());
  form_ = new QFormLayout;
  layout->addLayout(form_);
  from_ = line(form_, "edtEmailFrom", "Email from");
  address_ = line(form_, "edtEmailAddress", "Email address");
  server_ = line(form_, "edtServer", "Server");
  port_ = line(form_, "edtPort", "Port");
  profile_ = line(form_, "edtEmailProfile", "Mapi profile to use");
  auth_ = box(form_, "cbAuth", "Authorization required");
  user_ = line(form_, "edtUser", "User name");
  password_ = line(form_, "edtPassword", "Password");
  password_->setEchoMode(QLineEdit::Password);
  confirm_ = box(form_, "cbConfirm", "Always allow user to confirm email");
  html_ = box(form_, "cbHtml", "Send body as HTML");
  ssl_ = box(form_, "cbSSL", "Use SSL/TLS");
  sslport_ = line(form_, "edtSSLPort", "SSL port");
  connect(ssl_, &QCheckBox::toggled, this, [this](bool on) { enable(form_, {sslport_}, on && ssl_->isEnabled()); });
  signature_ = line(form_, "edtSignature", "Signature file");
  signature_->setText(q(v_.signature));
  auto* browse = new QPushButton("Browse...");
  browse->setObjectName("btnSigBrowse");
  browse->setAutoDefault(false);
  form_->addRow("", browse);
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString current = signature_->text();
    const QString start = current.isEmpty() ? QDir::homePath() : QFileInfo(current).absolutePath();
    const QStringList chosen = ChooseOpenFiles(this, "Signature file", start, "All files (*)", false, current);
    if (!chosen.isEmpty()) signature_->setText(chosen.front());
  });
  AddOkCancel(this, layout, [this] { ok(); });
  // Nothing shown until a method is selected.
  show_fields();
  methods_->select(v_.defaulttype);
}

void EmailSetup::show_fields() {
  for (QLineEdit* e : {from_, address_, server_, profile_, user_, password_}) e->clear();
  port_->setText("25");
  for (QCheckBox* c : {auth_, confirm_, html_, ssl_}) c->setChecked(false);
  enable(form_, {from_, address_, server_, profile_, port_, user_, password_, auth_, confirm_, html_, ssl_, sslport_},
         false);
  form_->setRowVisible(port_, true);
  sslport_->setText("465");
  signature_->setText(q(v_.signature));
  const QString m = methods_->shown_method();
  if (m.isEmpty()) return;
  const bool here = methods_->shown_available();
  if (m == "CDO") {
    enable(form_, {from_, address_, server_, confirm_}, here);
    form_->setRowVisible(port_, false);
    from_->setText(q(v_.cdo.from));
    address_->setText(q(v_.cdo.fromaddress));
    server_->setText(q(v_.cdo.server));
    confirm_->setChecked(v_.cdo.confirm);
  } else if (m == "MAPI" || m == "OUTLOOK") {
    const bool outlook = m == "OUTLOOK";
    enable(form_, {from_, address_, profile_, confirm_}, here);
    enable(form_, {html_}, here && outlook);
    form_->setRowVisible(port_, false);
    from_->setText(q(outlook ? v_.outlook.from : v_.mapi.from));
    address_->setText(q(outlook ? v_.outlook.fromaddress : v_.mapi.fromaddress));
    profile_->setText(q(outlook ? v_.outlook.profile : v_.mapi.profile));
    confirm_->setChecked(outlook ? v_.outlook.confirm : v_.mapi.confirm);
    html_->setChecked(outlook && v_.outlook.html);
  } else if (m == "SMTP") {
    enable(form_, {from_, address_, server_, port_, user_, password_, auth_, confirm_, html_, ssl_}, here);
    const auto& t = v_.smtp;
    from_->setText(q(t.from));
    address_->setText(q(t.fromaddress));
    server_->setText(q(t.server));
    if (t.port > 0) port_->setText(QString::number(t.port));
    auth_->setChecked(t.auth);
    user_->setText(q(t.user));
    password_->setText(q(t.password));
    confirm_->setChecked(t.confirm);
    html_->setChecked(t.html);
    // TLS is always there: its check comes from the settings as stored.
    ssl_->setChecked(t.ssl);
    if (t.sslport > 0) sslport_->setText(QString::number(t.sslport));
    enable(form_, {sslport_}, here && t.ssl);
  }
}

void EmailSetup::store_fields() {
  if (methods_->shown() < 0) return;
  if (const std::string ticked = methods_->ticked(); !ticked.empty()) v_.defaulttype = ticked;
  v_.signature = s(signature_->text());
  const QString m = methods_->shown_method();
  if (m == "CDO") {
    v_.cdo.server = s(server_->text());
    v_.cdo.from = s(from_->text());
    v_.cdo.fromaddress = s(address_->text());
    v_.cdo.confirm = confirm_->isChecked();
  } else if (m == "MAPI" || m == "OUTLOOK") {
    auto store = [this](auto& r) {
      r.profile = s(profile_->text());
      r.from = s(from_->text());
      r.fromaddress = s(address_->text());
      r.confirm = confirm_->isChecked();
    };
    if (m == "MAPI") {
      store(v_.mapi);
    } else {
      store(v_.outlook);
      v_.outlook.html = html_->isChecked();
    }
  } else if (m == "SMTP") {
    auto& t = v_.smtp;
    t.server = s(server_->text());
    // Checked before on OK; a switch of methods keeps what is a number.
    t.port = WholeNumber(port_->text(), 25).value_or(t.port);
    t.from = s(from_->text());
    t.fromaddress = s(address_->text());
    t.auth = auth_->isChecked();
    t.user = s(user_->text());
    t.password = s(password_->text());
    t.confirm = confirm_->isChecked();
    t.html = html_->isChecked();
    t.ssl = ssl_->isChecked();
    t.sslport = WholeNumber(sslport_->text(), 465).value_or(t.sslport > 0 ? t.sslport : 465);
  }
}

void EmailSetup::ok() {
  const QString m = methods_->shown_method();
  auto refuse = [this](const QString& text) {
    Inform(this, text);
    return false;
  };
  auto checked = [&]() {
    if (m == "SMTP") {
      // Numbers first: a wrong one stores nothing.
      if (!WholeNumber(port_->text(), 25)) return refuse("Port must be a whole number");
      if (!WholeNumber(sslport_->text(), 465)) return refuse("SSL port must be a whole number");
    }
    if (from_->text().isEmpty()) return true;
    if (m == "CDO") {
      if (server_->text().isEmpty()) return refuse("CDO server name required");
      if (address_->text().isEmpty()) return refuse("CDO from address required");
    } else if (m == "MAPI") {
      if (address_->text().isEmpty()) return refuse("MAPI from address required");
    } else if (m == "OUTLOOK") {
      if (address_->text().isEmpty()) return refuse("Outlook from address required");
    } else if (m == "SMTP") {
      if (port_->text().trimmed().isEmpty()) port_->setText("25");
      if (server_->text().isEmpty()) return refuse("SMTP server name required");
      if (address_->text().isEmpty()) return refuse("SMTP from address required");
      if (auth_->isChecked() && (user_->text().isEmpty() || password_->text().isEmpty()))
        return refuse("If authorization checked, user and password are required");
    }
    return true;
  };
  if (!checked()) return;
  store_fields();
  accept();
}

// What the fax dialog edits.
struct FaxValues {
  std::string defaulttype, clsid;
  DefaultsRecord::Fax32 fax32;
  DefaultsRecord::FaxMapi mapi;
  DefaultsRecord::FaxWinFaxPro winfaxpro;
};

class FaxSetup : public QDialog {
 public:
  FaxSetup(QWidget* parent, FaxValues values);
  const FaxValues& values() const { return v_; }

 private:
  void show_fields();
  void store_fields();
  void ok();

  FaxValues v_;
  QFormLayout* form_ = nullptr;
  std::unique_ptr<MethodList> methods_;
  QLineEdit *from_, *number_, *profile_, *server_;
};

FaxSetup::FaxSetup(QWidget* parent, FaxValues values) : QDialog(parent), v_(std::move(values)) {
  setWindowTitle("Fax Setup");
  auto* layout = new QVBoxLayout(this);
  auto* explain = new QLabel(
      "Select a method to edit its settings; tick the method that faxes are sent by unless a profile names another. "
      "Fax32 sends through a fax server, Mapi through its gateway (the profile).");
  explain->setWordWrap(true);
  layout->addWidget(explain);
  methods_ = std::make_unique<MethodList>(this, "clbxFaxType", kFaxMethods, [this] { store_fields(); }, [this] { show_fields(); });
  layout->addWidget(methods_->list());
  layout->addWidget(methods_->note());
  form_ = new QFormLayout;
  layout->addLayout(form_);
  from_ = line(form_, "edtFaxedBy", "Faxed by");
  number_ = line(form_, "edtFaxFromNumber", "Fax from number");
  profile_ = line(form_, "edtFaxProfile", "MAPI profile to use");
  server_ = line(form_, "edtFaxServer", "Fax server (optional)");
  AddOkCancel(this, layout, [this] { ok(); });
  show_fields();
  methods_->select(v_.defaulttype);
}

void FaxSetup::show_fields() {
  for (QLineEdit* e : {from_, number_, profile_, server_}) e->clear();
  enable(form_, {from_, number_, profile_, server_}, false);
  const QString m = methods_->shown_method();
  const bool here = methods_->shown_available();
  if (m.isEmpty()) return;
  enable(form_, {from_, number_}, here);
  if (m == "FAX32") {
    enable(form_, {server_}, here);
    from_->setText(q(v_.fax32.from));
    number_->setText(q(v_.fax32.fromnumber));
    server_->setText(q(v_.fax32.faxserver));
  } else if (m == "MAPI") {
    enable(form_, {profile_}, here);
    from_->setText(q(v_.mapi.from));
    number_->setText(q(v_.mapi.fromnumber));
    profile_->setText(q(v_.mapi.profile));
  } else if (m == "WINFAXPRO") {
    from_->setText(q(v_.winfaxpro.from));
    number_->setText(q(v_.winfaxpro.fromnumber));
  }
}

void FaxSetup::store_fields() {
  if (methods_->shown() < 0) return;
  if (const std::string ticked = methods_->ticked(); !ticked.empty()) v_.defaulttype = ticked;
  v_.clsid = "Tessara";
  const QString m = methods_->shown_method();
  if (m == "FAX32") {
    v_.fax32.from = s(from_->text());
    v_.fax32.fromnumber = s(number_->text());
    v_.fax32.class_ = "ZTFax_Fax32";
    v_.fax32.coverpage.clear();
    v_.fax32.faxserver = s(server_->text());
  } else if (m == "MAPI") {
    v_.mapi.from = s(from_->text());
    v_.mapi.fromnumber = s(number_->text());
    v_.mapi.class_ = "ZTFax_Mapi";
    v_.mapi.profile = s(profile_->text());
    v_.mapi.coverpage.clear();
  } else if (m == "WINFAXPRO") {
    v_.winfaxpro.from = s(from_->text());
    v_.winfaxpro.fromnumber = s(number_->text());
    v_.winfaxpro.class_ = "ZTFax_WinFaxPro";
    v_.winfaxpro.coverpage.clear();
  }
}

void FaxSetup::ok() {
  if (methods_->shown_method() == "MAPI" && profile_->text().isEmpty()) {
    Inform(this, "Mapi profile required for set up of MAPI faxing");
    return;
  }
  store_fields();
  accept();
}

// The settings written after OK; a failure is said.
bool save_settings(QWidget* parent) {
  if (WriteSettingsIni()) return true;
  Inform(parent, "Settings not saved: " + q(SettingsWriteError()));
  return false;
}

}  // namespace

namespace {

bool email_setup(QWidget* parent, bool profileFirst) {
  DefaultsRecord& d = ProgramDefaults;
  const std::string stored_password = d.email_smtp.password;
  EmailValues v{d.email.defaulttype, d.email.signature, d.email_cdo, d.email_mapi, d.email_outlook, d.email_smtp};
  v.smtp.password = UnscramblePassword(stored_password);
  const std::string plain_password = v.smtp.password;
  if (profileFirst && !CurrentProfile.email.type.empty()) v.defaulttype = CurrentProfile.email.type;
  EmailSetup dialog(parent, std::move(v));
  if (dialog.exec() != QDialog::Accepted) return false;
  const EmailValues& r = dialog.values();
  d.email.defaulttype = r.defaulttype;
  d.email.signature = r.signature;
  d.email_cdo = r.cdo;
  d.email_mapi = r.mapi;
  d.email_outlook = r.outlook;
  d.email_smtp = r.smtp;
  // An unchanged password keeps its stored form.
  d.email_smtp.password = r.smtp.password == plain_password ? stored_password : ScramblePassword(r.smtp.password);
  save_settings(parent);
  return true;
}

}  // namespace

namespace {

// The new program-wide method reaches the profiles: the current settings
// (and their file, when one is loaded), the master profile, and on request
// every profile.  A profile keeps its other settings.
void refresh_profiles(QWidget* parent, bool fax) {
  const auto copy_defaults = [fax] { fax ? ChooseDefaultFaxType() : ChooseDefaultEmailType(); };
  copy_defaults();
  if (!ProfileName.empty() && !SaveProfile(ProfileName))
    WriteLog("Profile " + ProfileName + " not saved: " + SettingsWriteError());
  const ProfileRecord current = CurrentProfile;
  const std::string current_name = ProfileName;
  const auto refresh_file = [&](const std::string& path) {
    ResetProfile();
    if (!LoadProfile(path, false)) return;
    copy_defaults();
    if (!SaveProfile(path)) WriteLog("Profile " + path + " not saved: " + SettingsWriteError());
  };
  if (!MasterProfileFile.empty() && is_file(MasterProfileFile)) refresh_file(MasterProfileFile);
  if (AskYesNo(parent, "Would you like to update all profiles with this information?", "Update All Profiles")) {
    // The job profile is rewritten at every run: not one of the user's.
    const std::string job_profile = JobProfileFile.empty() ? std::string() : AddDefaultExtension(JobProfileFile, ".profile");
    for (const std::string& path : split_comma_list(ListProfiles()))
      if (path != job_profile) refresh_file(path);
  }
  CurrentProfile = current;
  ProfileName = current_name;
}

}  // namespace

bool ShowEmailSetup(QWidget* parent) { return email_setup(parent, false); }

bool ShowEmailSetupForProfile(QWidget* parent) {
  if (!email_setup(parent, true)) return false;
  refresh_profiles(parent, false);
  return true;
}

bool ShowFaxSetupForProfile(QWidget* parent) {
  if (!ShowFaxSetup(parent)) return false;
  refresh_profiles(parent, true);
  return true;
}

bool ShowFaxSetup(QWidget* parent) {
  DefaultsRecord& d = ProgramDefaults;
  FaxValues v{d.fax.defaulttype, d.fax_winfaxpro.clsid, d.fax32, d.fax_mapi, d.fax_winfaxpro};
  if (!CurrentProfile.fax.type.empty()) v.defaulttype = CurrentProfile.fax.type;
  FaxSetup dialog(parent, std::move(v));
  if (dialog.exec() != QDialog::Accepted) return false;
  const FaxValues& r = dialog.values();
  d.fax.defaulttype = r.defaulttype;
  d.fax_winfaxpro.clsid = r.clsid;
  d.fax32 = r.fax32;
  d.fax_mapi = r.mapi;
  d.fax_winfaxpro = r.winfaxpro;
  save_settings(parent);
  return true;
}

}  // namespace tessara::ui

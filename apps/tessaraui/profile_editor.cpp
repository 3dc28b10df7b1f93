/*
 * Builds the profile properties dialog and the list of profile files, both working on the shared
 * CurrentProfile record and the program-wide ProgramDefaults. The list finds profile files through
 * ListProfiles, and opening one loads it into CurrentProfile before the editor is shown, because
 * the editor reads its initial values only from CurrentProfile. The editor lays out one tab per
 * concern, and pages_follow shows only the tabs that the chosen job target uses. On OK, every
 * widget is copied into a fresh record. That record then replaces CurrentProfile and is written to
 * the profile file; if the write fails, the previous record is put back.
 */
#include "apps/tessaraui/profile_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontDatabase>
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
#include <filesystem>
#include <optional>

#include "apps/tessaraui/list_dialog.h"
#include "apps/tessaraui/mail_setup.h"
#include "apps/tessaraui/property_sheet.h"
#include "apps/tessaraui/queue_editor.h"
#include "apps/tessaraui/ui_dialogs.h"
#include "apps/tessaraui/ui_tools.h"
#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "engine/shell/settings_writer.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::ui {

using namespace tessara::shell;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// Case-insensitive equality, used wherever stored words such as "IBMFBA", "Spooler" or font names
// are matched against what is shown.
bool same(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Message lines kept with "|" in place of line breaks.
QString lines_of(const std::string& stored) { return q(stored).replace('|', '\n'); }
// Windows line breaks are folded first, so "a\r\nb" becomes "a\nb" and then "a|b", not "a\r|b".
// lines_of reverses the mapping on the way in.
std::string stored_of(const QString& lines) { return s(QString(lines).replace("\r\n", "\n").replace('\n', '|')); }

// "Font": the font families the engine prints with (fontconfig's), the
// current one selected; "" when cancelled.
QString ChooseFont(QWidget* parent, const QString& current) {
  // A modal dialog on the stack: the list and layout it creates are owned by the dialog and are
  // deleted with it on return.
  QDialog dialog(parent);
  dialog.setWindowTitle("Font");
  auto* layout = new QVBoxLayout(&dialog);
  auto* list = new QListWidget;
  list->setObjectName("lbxFonts");
  // The toolkit names a family found at two foundries "Family [foundry]";
  // the engine knows the family by its name alone.
  QStringList families;
  for (QString family : QFontDatabase::families()) {
    // "Serif [xyz]" becomes "Serif". A name with nothing before " [" (at == 0) is kept whole.
    if (const qsizetype at = family.indexOf(" ["); at > 0) family.truncate(at);
    // The same family from two foundries gives the same trimmed name, so it is listed only once.
    if (!families.contains(family)) families << family;
  }
  list->addItems(families);
  // The match is case-insensitive. When nothing matches, no row is selected, and OK with no
  // current row returns "" just as Cancel does.
  for (int i = 0; i < list->count(); ++i)
    if (same(list->item(i)->text(), current)) list->setCurrentRow(i);
  layout->addWidget(list);
  AddOkCancel(&dialog, layout, [&dialog] { dialog.accept(); });
  QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
  // Accepting through either the OK button or a double-click ends here. Callers treat "" as "no
  // change".
  if (dialog.exec() != QDialog::Accepted || !list->currentItem()) return {};
  return list->currentItem()->text();
}

// Job targets in the order shown, with the `type` each stores.
struct Target {
  const char* text;
  int type;
};
// The order on screen is not the order of the stored numbers: Email (3) comes after Fax (4). Radio
// index i always pairs with kTargets[i].type, in both the constructor and target_type.
constexpr Target kTargets[] = {{"Printer", 1},      {"File", 2},
                               {"Fax", 4},          {"Email", 3},
                               {"Generate PDF", 5}, {"Use desktop file association", 6},
                               {"Use custom program", 7}};
// kSubTypeValues[i] is the stored subtype for button i. Stored value 2 has no button, so a profile
// holding 2 shows "None".
constexpr const char* kSubTypes[] = {"None", "Email", "Post View"};
constexpr int kSubTypeValues[] = {0, 1, 3};

// Edits a copy of CurrentProfile across several tabs. Nothing reaches CurrentProfile or a file
// until ok() succeeds, except the raw device name and what the method lists' callbacks write.
class ProfileEditor : public QDialog {
 public:
  ProfileEditor(QWidget* parent, const QString& caption, std::string file);

 private:
  QWidget* page(const char* title, const char* name);
  QLineEdit* edit(QFormLayout* form, const char* name, const QString& caption, const std::string& value);
  // An edit with buttons beside it (name, text, what a click does).
  using Button = std::tuple<const char*, const char*, std::function<void()>>;
  QLineEdit* edit(QFormLayout* form, const char* name, const QString& caption, const std::string& value,
                  std::initializer_list<Button> buttons);
  void choose_file(QLineEdit* target, const QString& title, const std::string& folder, const QString& filter);
  void choose_font(QLineEdit* target, bool alternate);
  void edit_init_file();
  QCheckBox* check(QLayout* layout, const char* name, const QString& caption, bool value);
  QComboBox* choice(QFormLayout* form, const char* name, const QString& caption, const QStringList& items, int index);
  int target_type() const;
  QString subtype_text() const;
  void pages_follow();
  void show_email_fields();
  void store_email_fields(ProfileRecord& p) const;
  void show_fax_fields();
  void store_fax_fields(ProfileRecord& p) const;
  void ok();

  // The profile file that OK saves to. When it is empty, the Target tab is hidden and OK only
  // updates CurrentProfile.
  std::string file_;
  QTabWidget* tabs_ = nullptr;
  QGroupBox* target_ = nullptr;
  QGroupBox* subtype_ = nullptr;
  QListWidget* printers_ = nullptr;
  // Every raw widget pointer here is set once in the constructor and is owned by the dialog's
  // widget tree.
  QLineEdit *outputdir_, *outputname_, *font_, *altfont_, *overlay_, *init_;
  QComboBox *overwrite_, *level_, *charset_, *pcl_;
  QPushButton* level_setup_ = nullptr;
  // Each check box paired with the setter that copies its state into a record. ok() runs all of
  // them.
  std::vector<std::pair<QCheckBox*, std::function<void(ProfileRecord&, bool)>>> flags_;
  QCheckBox* ibmfba_ = nullptr;
  // By file association, custom program.
  QComboBox* assoc_ = nullptr;
  QCheckBox* override_ = nullptr;
  QLineEdit *ext_, *program_, *params_;
  // E-mail.
  std::unique_ptr<MethodList> email_methods_;
  QLineEdit *email_from_, *email_address_, *email_server_, *email_profile_, *email_port_, *email_user_,
      *email_password_, *email_sslport_;
  QCheckBox *email_auth_, *email_confirm_, *email_html_, *email_ssl_;
  QLineEdit *email_to_, *email_subject_;
  QPlainTextEdit* email_notes_ = nullptr;
  // Fax.
  std::unique_ptr<MethodList> fax_methods_;
  QLineEdit *fax_from_, *fax_number_, *fax_profile_;
  QLineEdit *fax_to_, *fax_name_, *fax_subject_;
  QPlainTextEdit* fax_notes_ = nullptr;
  // The tab pages, kept so pages_follow can show or hide their tabs by widget.
  QWidget *p_target_, *p_general_, *p_assoc_, *p_custom_, *p_email_, *p_email_to_, *p_fax_, *p_fax_to_, *p_tessara_;
};

QWidget* ProfileEditor::page(const char* title, const char* name) {
  auto* w = new QWidget;
  w->setObjectName(name);
  tabs_->addTab(w, title);
  return w;
}

// A plain labelled line edit in a form row, with its object name set.
QLineEdit* ProfileEditor::edit(QFormLayout* form, const char* name, const QString& caption, const std::string& value) {
  auto* e = new QLineEdit(q(value));
  e->setObjectName(name);
  form->addRow(caption, e);
  return e;
}

QLineEdit* ProfileEditor::edit(QFormLayout* form, const char* name, const QString& caption, const std::string& value,
                               std::initializer_list<Button> buttons) {
  auto* e = new QLineEdit(q(value));
  e->setObjectName(name);
  auto* row = new QHBoxLayout;
  row->addWidget(e, 1);
  for (const auto& [button_name, text, run] : buttons) {
    auto* b = new QPushButton(text);
    b->setObjectName(button_name);
    // Inside a QDialog a push button is auto-default by default. Turning that off stops Enter in a
    // field from clicking Browse instead of the dialog's default button.
    b->setAutoDefault(false);
    row->addWidget(b);
    connect(b, &QPushButton::clicked, this, run);
  }
  form->addRow(caption, row);
  return e;
}

// The chosen file goes into the edit and its hint.
void ProfileEditor::choose_file(QLineEdit* target, const QString& title, const std::string& folder,
                                const QString& filter) {
  // Only the first chosen file is used. An empty list, as from Cancel, leaves the edit untouched.
  const QStringList chosen = ChooseOpenFiles(this, title, q(folder), filter, false, target->text());
  if (chosen.isEmpty()) return;
  target->setText(chosen.front());
  target->setToolTip(chosen.front());
}

// The fonts the engine can print with; the chosen one replaces the text,
// or, for the alternates, goes in front of the list with "|".
void ProfileEditor::choose_font(QLineEdit* target, bool alternate) {
  // For the alternates no font is preselected, since the edit holds a "|" list rather than one
  // family.
  const QString current = alternate ? QString() : target->text();
  const QString chosen = ChooseFont(this, current);
  if (chosen.isEmpty()) return;
  // Alternates "A|B" plus a chosen "C" give "C|A|B". An empty list just becomes "C".
  if (alternate && !target->text().isEmpty())
    target->setText(chosen + "|" + target->text());
  else
    target->setText(chosen);
  target->setToolTip(target->text());
}

void ProfileEditor::edit_init_file() {
  std::string name = s(init_->text());
  const std::string file = FileNameOf(name);
  const auto dot = file.find_last_of('.');
  // "setup.ini" gives ".ini". A name with no dot, or with only a leading dot such as ".hidden",
  // gives ".init".
  const std::string extension = dot == std::string::npos || dot == 0 ? std::string(".init") : file.substr(dot);
  // A bare file name is looked up in the user data folder.
  const std::string folder = FolderOf(name).empty() ? UserDataFolder : FolderOf(name);
  // With ".ini" the filter reads "Init files (*.ini)|*.INI". name is read back afterwards for the
  // edit and its hint.
  ShowEditFile(this, name, extension, DialogFilter("Init files (*" + extension + ")|*" + to_upper(extension)), folder);
  init_->setText(q(name));
  init_->setToolTip(q(name));
}

QCheckBox* ProfileEditor::check(QLayout* layout, const char* name, const QString& caption, bool value) {
  auto* c = new QCheckBox(caption);
  c->setObjectName(name);
  c->setChecked(value);
  layout->addWidget(c);
  return c;
}

QComboBox* ProfileEditor::choice(QFormLayout* form, const char* name, const QString& caption, const QStringList& items,
                                 int index) {
  auto* c = new QComboBox;
  c->setObjectName(name);
  c->addItems(items);
  // index should be within items. The callers map unknown stored words to 0.
  c->setCurrentIndex(index);
  form->addRow(caption, c);
  return c;
}

ProfileEditor::ProfileEditor(QWidget* parent, const QString& caption, std::string file)
    : QDialog(parent), file_(std::move(file)) {
  setWindowTitle(caption.isEmpty() ? QStringLiteral("Profile Properties") : caption);
  // A live reference, read only while building. Values are written back through a copy in ok().
  const ProfileRecord& p = CurrentProfile;
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("pcProfile");
  layout->addWidget(tabs_);

  // Target.
  p_target_ = page("Target", "tsTarget");
  target_ = new QGroupBox("Job target", p_target_);
  target_->setObjectName("rgType");
  auto* tl = new QVBoxLayout(target_);
  // A stored type that is in no entry leaves index 0, so the Printer button is checked.
  int type_index = 0;
  for (int i = 0; i < int(std::size(kTargets)); ++i) {
    auto* r = new QRadioButton(kTargets[i].text, target_);
    tl->addWidget(r);
    if (kTargets[i].type == p.profile.type) type_index = i;
    // Only the button turning on reacts, so one change of target redraws the tabs once rather than
    // twice.
    connect(r, &QRadioButton::toggled, this, [this](bool on) { if (on) pages_follow(); });
  }
  (new QVBoxLayout(p_target_))->addWidget(target_);

  // General.
  p_general_ = page("General", "tsGeneral");
  auto* gf = new QFormLayout(p_general_);
  // Row 0 stands for the default printer. It is chosen when no name is stored or the default flag
  // is set.
  printers_ = PrinterList();
  if (p.print.print_name.empty() || p.print.default_printer)
    printers_->setCurrentRow(0);
  else
    for (int i = 1; i < printers_->count(); ++i)
      if (printers_->item(i)->text() == q(p.print.print_name)) printers_->setCurrentRow(i);
  gf->addRow("Printer", printers_);
  auto* ask = check(gf, "cbAskPrinter", "Always ask for printer", p.print.print_interactive);
  flags_.push_back({ask, [](ProfileRecord& r, bool on) { r.print.print_interactive = on; }});
  outputdir_ = edit(gf, "edtOutputDir", "Output directory for files", p.profile.outputdir,
                    {{"btnOutputDirBrowse", "Browse...", [this] {
                        const QString start = outputdir_->text().isEmpty() ? q(CurrentFolder) : outputdir_->text();
                        const QString folder = ChooseFolder(this, "Output directory for files", start);
                        if (!folder.isEmpty()) outputdir_->setText(folder);
                      }}});
  outputname_ = edit(gf, "edtOutputName", "Optional output file name", p.profile.outputname);
  // "rename" and "RENAME" both select 1 and "protect" selects 2. Anything else, including "",
  // falls back to 0, Overwrite.
  const QString ow = q(p.profile.overwrite).toUpper();
  overwrite_ = choice(gf, "cbxOverwrite", "File overwrite", {"Overwrite", "Keep new/rename old", "Keep old/rename new"},
                      ow == "RENAME" ? 1 : ow == "PROTECT" ? 2 : 0);

  // By file association, custom program.
  p_assoc_ = page("By File Association", "tsByType");
  auto* af = new QFormLayout(p_assoc_);
  // "OPEN" maps to 0 and "PRINT" to 1. Every other value, such as "PRINTTO" or "", maps to 2,
  // "Print To".
  const QString bt = q(p.by_type.type).toUpper();
  assoc_ = choice(af, "rgAssociation", "File association to use", {"Open", "Print", "Print To"},
                  bt == "OPEN" ? 0 : bt == "PRINT" ? 1 : 2);
  override_ = check(af, "cbOverride", "Override the file's extension with ", p.by_type.override);
  ext_ = edit(af, "edtExt", "Extension", p.by_type.ext);
  p_custom_ = page("Custom Print", "tsCustom");
  auto* cf = new QFormLayout(p_custom_);
  program_ = edit(cf, "edtProgram", "Program to use", p.by_custom.program,
                  {{"btnCustomBrowse", "Browse...", [this] {
                      choose_file(program_, "Program to use", {}, "Programs (*);;Shell scripts (*.sh)");
                    }}});
  params_ = edit(cf, "edtParams", "Command line parameters", p.by_custom.params);

  // E-mail.
  p_email_ = page("Email Setup", "tsEmail");
  auto* ef = new QFormLayout(p_email_);
  // The list is handed two callbacks: one writes the shown e-mail fields into CurrentProfile, the
  // other refills them from the method's defaults and the profile.
  email_methods_ = std::make_unique<MethodList>(
      p_email_, "clbxEmailType", kEmailMethods, [this] { store_email_fields(CurrentProfile); },
      [this] { show_email_fields(); });
  ef->addRow("Email method", email_methods_->list());
  ef->addRow(email_methods_->note());
  // The sender and server fields start empty. show_email_fields fills them from the settings for
  // the chosen method.
  email_from_ = edit(ef, "edtEmailFrom", "Email from", "");
  email_address_ = edit(ef, "edtEmailAddress", "Email address", "");
  email_server_ = edit(ef, "edtServer", "Server", "");
  email_profile_ = edit(ef, "edtEmailProfile", "Profile to use", "");
  email_port_ = edit(ef, "edtPort", "Port", "25");
  email_auth_ = check(ef, "cbAuth", "Authorization required", false);
  email_user_ = edit(ef, "edtUser", "User name", "");
  email_password_ = edit(ef, "edtPassword", "Password", "");
  email_password_->setEchoMode(QLineEdit::Password);
  email_confirm_ = check(ef, "cbConfirm", "Confirm emails", false);
  email_html_ = check(ef, "cbHtml", "Allow body to contain HTML", false);
  email_ssl_ = check(ef, "cbSSL", "SSL/TLS", false);
  email_sslport_ = edit(ef, "edtSSLPort", "SSL Port", "465");
  // The SSL port can be edited only while SSL/TLS is ticked.
  connect(email_ssl_, &QCheckBox::toggled, email_sslport_, &QWidget::setEnabled);
  p_email_to_ = page("Email To", "tsEmailTo");
  auto* etf = new QFormLayout(p_email_to_);
  email_to_ = edit(etf, "edtEmailTo", "To", p.email.to);
  email_subject_ = edit(etf, "edtEmailSubject", "Subject", p.email.subject);
  // Stored notes hold "|" for each line break, so "Hi|Bye" shows as two lines.
  email_notes_ = new QPlainTextEdit(lines_of(p.email.notes));
  email_notes_->setObjectName("memEmailNotes");
  etf->addRow("Message", email_notes_);

  // Fax.
  p_fax_ = page("Fax Setup", "tsFax");
  auto* ff = new QFormLayout(p_fax_);
  // Works like the e-mail list: one callback stores the fax fields into CurrentProfile, the other
  // shows them.
  fax_methods_ = std::make_unique<MethodList>(
      p_fax_, "clbxFaxType", kFaxMethods, [this] { store_fax_fields(CurrentProfile); }, [this] { show_fax_fields(); });
  ff->addRow("Fax method", fax_methods_->list());
  ff->addRow(fax_methods_->note());
  fax_number_ = edit(ff, "edtFaxFromNumber", "Fax from number", "");
  fax_from_ = edit(ff, "edtFaxedBy", "Faxed by", "");
  fax_profile_ = edit(ff, "edtFaxProfile", "MAPI profile to use", "");
  p_fax_to_ = page("Fax To", "tsFaxTo");
  auto* ftf = new QFormLayout(p_fax_to_);
  fax_to_ = edit(ftf, "edtFaxNumber", "Fax number", p.fax.to);
  fax_name_ = edit(ftf, "edtFaxName", "To", p.fax.name);
  fax_subject_ = edit(ftf, "edtFaxSubject", "Subject", p.fax.subject);
  fax_notes_ = new QPlainTextEdit(lines_of(p.fax.notes));
  fax_notes_->setObjectName("memFaxNotes");
  ftf->addRow("Message", fax_notes_);

  // The engine options.
  p_tessara_ = page("Tessara", "tsTessara");
  auto* xf = new QFormLayout(p_tessara_);
  using Set = std::function<void(ProfileRecord&, bool)>;
  // Each entry holds an object name, a caption, the stored value and a setter. They end up in
  // flags_ after the "Always ask for printer" box.
  const std::tuple<const char*, const char*, bool, Set> flags[] = {
      {"cbPreview", "Print preview always", p.tessara.print_preview,
       [](ProfileRecord& r, bool on) { r.tessara.print_preview = on; }},
      {"cbDebug", "Debug", p.print.debug_print, [](ProfileRecord& r, bool on) { r.print.debug_print = on; }},
      {"cbDisableTags", "Disable tags", p.tessara.zt_html, [](ProfileRecord& r, bool on) { r.tessara.zt_html = on; }},
      {"cbEject", "Eject at end", p.profile.eject_at_end,
       [](ProfileRecord& r, bool on) { r.profile.eject_at_end = on; }},
      {"cbAutoOrientation", "Auto Orientation", p.tessara.auto_orientation,
       [](ProfileRecord& r, bool on) { r.tessara.auto_orientation = on; }},
      {"cbAutoTab", "Auto tab", p.tessara.auto_tab, [](ProfileRecord& r, bool on) { r.tessara.auto_tab = on; }},
      {"cbNiceMargins", "Nice margins", p.tessara.nice_margins,
       [](ProfileRecord& r, bool on) { r.tessara.nice_margins = on; }},
      {"cbMiniPages", "Disable mini-page", p.tessara.mini_pages,
       [](ProfileRecord& r, bool on) { r.tessara.mini_pages = on; }},
      {"cbDelete", "Delete when done", p.profile.delete_, [](ProfileRecord& r, bool on) { r.profile.delete_ = on; }},
  };
  for (const auto& [name, text, value, set] : flags) flags_.push_back({check(xf, name, text, value), set});
  // flags_[0] is the ask-for-printer box, so index 3 is the third engine flag here, "Disable
  // tags".
  flags_[3].first->setToolTip("Disable watching for ZTML tags");
  // Ticked only when the stored format is IBMFBA in any case. ok() writes back "IBMFBA" or "".
  ibmfba_ = check(xf, "cbIBMFBA", "File is IBMFBA", same(q(p.profile.format), "IBMFBA"));
  // A case-insensitive lookup: "spooler" finds index 3. A value not in the list, or "", gives 0,
  // "Auto".
  auto index_of = [](const QStringList& items, const std::string& value) {
    for (int i = 0; i < items.size(); ++i)
      if (same(items[i], q(value))) return i;
    return 0;
  };
  const QStringList levels{"Auto", "High", "Low", "Spooler", "Raw"};
  level_ = choice(xf, "cbxPrintLevel", "Print level", levels, index_of(levels, p.print.print_level));
  level_setup_ = new QPushButton("Setup...");
  level_setup_->setObjectName("btnSetupLevel");
  level_setup_->setAutoDefault(false);
  xf->addRow("", level_setup_);
  auto level_follows = [this] {
    // Only the Spooler and Raw levels have a setup step, so the button is enabled only for them.
    level_setup_->setEnabled(same(level_->currentText(), "Spooler") || same(level_->currentText(), "Raw"));
  };
  // Run once so the button's state matches the level loaded from the profile before any change
  // signal fires.
  level_follows();
  connect(level_, &QComboBox::currentIndexChanged, this, level_follows);
  connect(level_setup_, &QPushButton::clicked, this, [this] {
    if (same(level_->currentText(), "Spooler")) {
      ShowSpoolerSetup(this);
      return;
    }
    if (!same(level_->currentText(), "Raw")) return;
    // The raw device name goes straight into CurrentProfile, even if the dialog is later
    // cancelled. ok() copies CurrentProfile, so an accepted dialog keeps it. A blank answer stores
    // "".
    QString name;
    if (AskText(this, "Set raw device name", "Enter the device name for raw printing (leave blank for default)", name))
      CurrentProfile.profile.raw_name = s(name);
  });
  const QStringList charsets{"Auto", "ISO", "UTF8"};
  charset_ = choice(xf, "cbxCharSet", "Char set", charsets, index_of(charsets, p.print.wprn_charset));
  pcl_ = choice(xf, "cbxTranslatePCL", "Translate PCL", {"Off", "Main file and overlay", "Main file only"},
                p.tessara.translate_pcl < 3 ? p.tessara.translate_pcl : 0);
  font_ = edit(xf, "edtFont", "Initial font to use", p.print.printfont_name,
               {{"btnFontBrowse", "...", [this] { choose_font(font_, false); }}});
  altfont_ = edit(xf, "edtAltFonts", "Alternate fonts", p.print.printfont_alt,
                  {{"btnAltFont", "...", [this] { choose_font(altfont_, true); }}});
  overlay_ = edit(xf, "edtOverlay", "Overlay file to use", p.profile.overlay,
                  {{"btnOverlayBrowse", "...", [this] {
                      const auto& d = ProgramDefaults.general;
                      // Without a default overlay folder in the settings, browsing starts in the
                      // user's documents.
                      choose_file(overlay_, "Overlay file", d.defaultoverlaydir.empty() ? UserDocumentsFolder
                                                                                        : d.defaultoverlaydir,
                                  DialogFilter(d.overlayext));
                    }}});
  init_ = edit(xf, "edtInit", "Init file to use", p.print.printinit_file,
               {{"btnInitBrowse", "...", [this] {
                   const auto& d = ProgramDefaults.general;
                   choose_file(init_, "Init file", d.defaultinitdir.empty() ? UserDataFolder : d.defaultinitdir,
                               DialogFilter(d.initext));
                 }},
                {"btnEditInit", "Edit", [this] { edit_init_file(); }}});
  // Tooltips show the whole text of paths and font lists that may be too long for the edit.
  for (QLineEdit* e : {font_, altfont_, overlay_, init_}) e->setToolTip(e->text());
  subtype_ = new QGroupBox("PDF options");
  subtype_->setObjectName("rgSubType");
  auto* sl = new QHBoxLayout(subtype_);
  for (int i = 0; i < 3; ++i) {
    auto* r = new QRadioButton(kSubTypes[i], subtype_);
    // Button 0 is ticked as it is created. The stored subtype, when it is 0, 1 or 3, takes over
    // once its button exists.
    r->setChecked(kSubTypeValues[i] == p.profile.subtype || i == 0);
    sl->addWidget(r);
    connect(r, &QRadioButton::toggled, this, [this](bool on) { if (on) pages_follow(); });
  }
  for (int i = 0; i < 3; ++i)
    if (kSubTypeValues[i] == p.profile.subtype) subtype_->findChildren<QRadioButton*>()[i]->setChecked(true);
  xf->addRow(subtype_);

  AddOkCancel(this, layout, [this] { ok(); });

  // The e-mail and fax sections of the settings as they are on disk.
  LoadDefaults();
  email_methods_->select(p.email.type);
  fax_methods_->select(p.fax.type);

  // Ticking the stored target fires toggled, which runs pages_follow. The direct call below also
  // covers the case where no signal fires.
  target_->findChildren<QRadioButton*>()[type_index]->setChecked(true);
  pages_follow();
  // Without a profile file the target cannot be chosen, so editing opens on General instead.
  tabs_->setTabVisible(tabs_->indexOf(p_target_), !file_.empty());
  tabs_->setCurrentWidget(file_.empty() ? p_general_ : p_target_);
}

int ProfileEditor::target_type() const {
  // findChildren returns the buttons in the order they were created, so index i matches
  // kTargets[i].
  const auto radios = target_->findChildren<QRadioButton*>();
  for (int i = 0; i < radios.size(); ++i)
    if (radios[i]->isChecked()) return kTargets[i].type;
  // With no button ticked, the target falls back to Printer (1).
  return 1;
}

QString ProfileEditor::subtype_text() const {
  for (QRadioButton* r : subtype_->findChildren<QRadioButton*>())
    if (r->isChecked()) return r->text();
  // "None" when nothing is ticked, which ok() stores as subtype 0.
  return "None";
}

void ProfileEditor::pages_follow() {
  const int t = target_type();
  const bool pdf = t == 5;
  // PDF with the Email subtype needs the e-mail tabs too. For example, target 5 with "Email" shows
  // the Tessara, Email Setup and Email To tabs plus the PDF options.
  const bool mail = t == 3 || (pdf && subtype_text() == "Email");
  auto show = [this](QWidget* w, bool on) { tabs_->setTabVisible(tabs_->indexOf(w), on); };
  // The engine options apply only to Printer, File, Fax and PDF. Association and custom-program
  // targets hide them.
  show(p_tessara_, t == 1 || t == 2 || t == 4 || pdf);
  show(p_assoc_, t == 6);
  show(p_custom_, t == 7);
  show(p_email_, mail);
  show(p_email_to_, mail);
  show(p_fax_, t == 4);
  show(p_fax_to_, t == 4);
  subtype_->setVisible(pdf);
}

void ProfileEditor::show_email_fields() {
  // Every field is reset and disabled first, so values from a previously shown method never
  // linger.
  for (QLineEdit* e : {email_from_, email_address_, email_server_, email_profile_, email_user_, email_password_})
    e->clear();
  email_auth_->setChecked(false);
  email_confirm_->setChecked(false);
  email_html_->setChecked(false);
  email_port_->setText("25");
  email_ssl_->setVisible(false);
  email_sslport_->setVisible(false);
  for (QWidget* w : {(QWidget*)email_from_, (QWidget*)email_address_, (QWidget*)email_server_,
                     (QWidget*)email_profile_, (QWidget*)email_port_, (QWidget*)email_user_,
                     (QWidget*)email_password_, (QWidget*)email_auth_, (QWidget*)email_html_})
    w->setEnabled(false);
  // With no method shown, all fields stay empty and disabled.
  const QString method = email_methods_->shown_method();
  if (method.isEmpty()) return;
  const auto& d = ProgramDefaults;
  auto enable = [](std::initializer_list<QWidget*> ws) {
    for (QWidget* w : ws) w->setEnabled(true);
  };
  // Each method enables only the fields it uses and fills them from that method's section of the
  // settings.
  if (method == "CDO") {
    enable({email_from_, email_address_, email_server_});
    email_from_->setText(q(d.email_cdo.from));
    email_address_->setText(q(d.email_cdo.fromaddress));
    email_server_->setText(q(d.email_cdo.server));
  } else if (method == "MAPI" || method == "OUTLOOK") {
    enable({email_from_, email_address_, email_profile_});
    const bool outlook = method == "OUTLOOK";
    email_from_->setText(q(outlook ? d.email_outlook.from : d.email_mapi.from));
    email_address_->setText(q(outlook ? d.email_outlook.fromaddress : d.email_mapi.fromaddress));
    email_profile_->setText(q(outlook ? d.email_outlook.profile : d.email_mapi.profile));
    // The MAPI and OUTLOOK methods share fields, but HTML bodies can be enabled only for OUTLOOK.
    email_html_->setEnabled(outlook);
  } else if (method == "SMTP") {
    enable({email_from_, email_address_, email_server_, email_port_, email_user_, email_password_, email_auth_,
            email_html_});
    const auto& m = d.email_smtp;
    email_from_->setText(q(m.from));
    email_address_->setText(q(m.fromaddress));
    email_server_->setText(q(m.server));
    // A port of 0 or less in the settings keeps the "25" set above.
    if (m.port > 0) email_port_->setText(QString::number(m.port));
    email_user_->setText(q(m.user));
    email_auth_->setChecked(m.auth);
    // Passwords are kept scrambled in the settings and unscrambled only for display.
    // store_email_fields scrambles them again.
    email_password_->setText(q(UnscramblePassword(m.password)));
    // TLS is always there: its controls are shown for SMTP.
    email_ssl_->setVisible(true);
    email_sslport_->setVisible(true);
    email_ssl_->setChecked(m.ssl);
    // A missing SSL port, 0 or less, shows as "465".
    email_sslport_->setText(m.sslport > 0 ? QString::number(m.sslport) : QStringLiteral("465"));
    email_sslport_->setEnabled(m.ssl);
  }
  const auto& e = CurrentProfile.email;
  // A profile with no e-mail type shows only the method's defaults. Otherwise, each non-empty
  // profile value replaces its default.
  if (e.type.empty()) return;
  if (!e.server.empty()) email_server_->setText(q(e.server));
  if (!e.from.empty()) email_from_->setText(q(e.from));
  if (!e.fromaddress.empty()) email_address_->setText(q(e.fromaddress));
  if (!e.profile.empty()) email_profile_->setText(q(e.profile));
  if (!e.user.empty()) email_user_->setText(q(e.user));
  if (e.port > 0) email_port_->setText(QString::number(e.port));
  if (!e.password.empty()) email_password_->setText(q(UnscramblePassword(e.password)));
  // The flags are taken from the profile outright, unlike the text fields, which override only
  // when non-empty.
  email_auth_->setChecked(e.auth);
  email_ssl_->setChecked(e.ssl);
  if (e.sslport > 0) email_sslport_->setText(QString::number(e.sslport));
  email_sslport_->setEnabled(e.ssl);
  email_confirm_->setChecked(e.confirm);
  email_html_->setChecked(e.html);
}

void ProfileEditor::store_email_fields(ProfileRecord& p) const {
  // With no method shown, the record's e-mail setup is left as it was.
  if (email_methods_->shown() < 0) return;
  // The type changes only when a method is ticked, so an empty tick keeps the stored type.
  if (const std::string ticked = email_methods_->ticked(); !ticked.empty()) p.email.type = ticked;
  p.email.server = s(email_server_->text());
  p.email.from = s(email_from_->text());
  p.email.fromaddress = s(email_address_->text());
  p.email.profile = s(email_profile_->text());
  p.email.user = s(email_user_->text());
  // If the port text gives no number, the port already in the record stays. The SSL port below
  // falls back to 465 instead.
  p.email.port = WholeNumber(email_port_->text(), 25).value_or(p.email.port);
  p.email.auth = email_auth_->isChecked();
  p.email.confirm = email_confirm_->isChecked();
  p.email.html = email_html_->isChecked();
  p.email.ssl = email_ssl_->isChecked();
  p.email.password = ScramblePassword(s(email_password_->text()));
  p.email.sslport = WholeNumber(email_sslport_->text(), 465).value_or(465);
}

void ProfileEditor::show_fax_fields() {
  // As with e-mail, the fields are cleared and disabled before the shown method is filled in.
  for (QLineEdit* e : {fax_from_, fax_number_, fax_profile_}) {
    e->clear();
    e->setEnabled(false);
  }
  const QString method = fax_methods_->shown_method();
  if (method.isEmpty()) return;
  const auto& d = ProgramDefaults;
  fax_from_->setEnabled(true);
  fax_number_->setEnabled(true);
  // FAX32 and MAPI have their own defaults. Any other method takes the winfaxpro section.
  if (method == "FAX32") {
    fax_from_->setText(q(d.fax32.from));
    fax_number_->setText(q(d.fax32.fromnumber));
  } else if (method == "MAPI") {
    // Only MAPI uses a profile name, so the field stays disabled for every other method.
    fax_profile_->setEnabled(true);
    fax_from_->setText(q(d.fax_mapi.from));
    fax_number_->setText(q(d.fax_mapi.fromnumber));
    fax_profile_->setText(q(d.fax_mapi.profile));
  } else {
    fax_from_->setText(q(d.fax_winfaxpro.from));
    fax_number_->setText(q(d.fax_winfaxpro.fromnumber));
  }
  const auto& f = CurrentProfile.fax;
  // Stored non-empty values replace the defaults only once the profile has a fax type.
  if (f.type.empty()) return;
  if (!f.from.empty()) fax_from_->setText(q(f.from));
  if (!f.fromnumber.empty()) fax_number_->setText(q(f.fromnumber));
  if (!f.profile.empty()) fax_profile_->setText(q(f.profile));
}

void ProfileEditor::store_fax_fields(ProfileRecord& p) const {
  if (fax_methods_->shown() < 0) return;
  if (const std::string ticked = fax_methods_->ticked(); !ticked.empty()) p.fax.type = ticked;
  p.fax.from = s(fax_from_->text());
  p.fax.fromnumber = s(fax_number_->text());
  p.fax.profile = s(fax_profile_->text());
  // The class id always comes from the fax32 defaults, whatever the method.
  p.fax.clsid = ProgramDefaults.fax32.clsid;
  // Type "MAPI" gives class "ZTFax_MAPI".
  p.fax.class_ = "ZTFax_" + p.fax.type;
}

void ProfileEditor::ok() {
  // Numbers are checked before anything is stored: a wrong one keeps the
  // dialog open and leaves the profile and its file as they were.
  if (email_methods_->shown() >= 0) {
    if (!WholeNumber(email_port_->text(), 25)) {
      Inform(this, "Port must be a whole number");
      return;
    }
    if (!WholeNumber(email_sslport_->text(), 465)) {
      Inform(this, "SSL Port must be a whole number");
      return;
    }
  }
  // A copy, so every step below can be abandoned without touching CurrentProfile.
  ProfileRecord p = CurrentProfile;
  p.profile.type = std::uint8_t(target_type());
  // Index 1 stores "Rename" and 2 stores "Protect", the words the constructor maps back. std::max
  // guards an index of -1.
  p.profile.overwrite = std::array{"Overwrite", "Rename", "Protect"}[std::max(0, overwrite_->currentIndex())];
  std::string dir = s(outputdir_->text());
  // "/tmp/out" becomes "/tmp/out/". An empty directory stays empty.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  p.profile.outputdir = dir;
  p.profile.outputname = s(outputname_->text());
  const int row = printers_->currentRow();
  // Row 0, the default printer, and no selection (-1) both clear the name and set the default
  // flag.
  if (row <= 0) {
    p.print.print_name.clear();
    p.print.default_printer = true;
  } else {
    p.print.print_name = s(printers_->item(row)->text());
    p.print.default_printer = false;
  }
  // Runs the setter of every box in flags_: the ask-for-printer box and the nine engine flags.
  for (const auto& [box, set] : flags_) set(p, box->isChecked());
  // Any format other than IBMFBA is replaced by "".
  p.profile.format = ibmfba_->isChecked() ? "IBMFBA" : "";
  p.print.print_level = s(level_->currentText());
  p.print.wprn_charset = s(charset_->currentText());
  p.print.printfont_name = s(font_->text());
  p.print.printfont_alt = s(altfont_->text());
  p.profile.overlay = s(overlay_->text());
  p.print.printinit_file = s(init_->text());
  p.tessara.translate_pcl = std::uint8_t(std::max(0, pcl_->currentIndex()));
  // "Print To" is stored as "PrintTo", which the constructor maps back to index 2 through its
  // fallback.
  p.by_type.type = std::array{"Open", "Print", "PrintTo"}[std::max(0, assoc_->currentIndex())];
  p.by_type.override = override_->isChecked();
  p.by_type.ext = s(ext_->text());
  p.by_custom.program = s(program_->text());
  p.by_custom.params = s(params_->text());
  // These read the shown method widgets, so the record gets the method fields as edited even if
  // the list's callbacks never ran.
  store_email_fields(p);
  store_fax_fields(p);
  p.email.to = s(email_to_->text());
  p.email.subject = s(email_subject_->text());
  p.email.notes = stored_of(email_notes_->toPlainText());
  p.fax.to = s(fax_to_->text());
  p.fax.name = s(fax_name_->text());
  p.fax.subject = s(fax_subject_->text());
  p.fax.notes = stored_of(fax_notes_->toPlainText());
  const QString sub = subtype_text();
  for (int i = 0; i < 3; ++i)
    if (sub == kSubTypes[i]) p.profile.subtype = std::uint8_t(kSubTypeValues[i]);
  const ProfileRecord before = CurrentProfile;
  // SaveProfile is given only a file name, so the new record goes into CurrentProfile before
  // writing. The old record is restored if the write fails.
  CurrentProfile = p;
  if (!file_.empty() && !SaveProfile(file_)) {
    CurrentProfile = before;
    Inform(this, "Profile not saved: " + q(SettingsWriteError()));
    return;
  }
  accept();
}

// "Profiles": the profile files by name, with their full paths beside.
class ProfileList : public ListDialog {
 public:
  // The Remove and Properties buttons are passed true, unlike Add and the shortcut button.
  explicit ProfileList(QWidget* parent) : ListDialog(parent, "Profiles", "Existing profiles", "lbxProfiles") {
    add_button("btnAdd", "&Add...", [this] { add_profile(); });
    add_button("btnRemove", "&Remove", [this] { remove_profile(); }, true);
    add_button("btnProperties", "&Properties...", [this] { properties(); }, true);
    add_button("btnShortcut", "Desktop &shortcut", [this] { shortcut(); });
    add_button("bntOk", "Ok", [this] { accept(); });
    // Opening a row, as a double-click does in the list dialog, acts like Properties.
    on_open([this] { properties(); });
    fill({});
  }

 private:
  // The hint shows the full path of the selected profile. With no selection it is empty.
  void current_changed(int r) override { list_->setToolTip(r >= 0 ? q(files_[std::size_t(r)]) : QString()); }
  void fill(const QString& selected) {
    QStringList names;
    files_.clear();
    // files_ is rebuilt alongside the names and empty entries are skipped, so row r always matches
    // files_[r].
    for (const std::string& file : split_comma_list(ListProfiles())) {
      if (file.empty()) continue;
      const QString name = q(std::filesystem::path(file).filename().string());
      // The name is cut at the first ".profile" in any case, so "Office.PROFILE" lists as
      // "Office". A file without it keeps its whole name.
      const qsizetype at = name.indexOf(".PROFILE", 0, Qt::CaseInsensitive);
      names.push_back(at < 0 ? name : name.left(at));
      files_.push_back(file);
    }
    fill_list(names, selected);
  }
  void add_profile() {
    QString name;
    if (!AskText(this, "Add New Profile", "Enter a new profile name:", name)) return;
    name = name.trimmed();
    if (name.isEmpty()) return;
    // Names are checked before any lookup or file is created. The message lists the same
    // characters ValidProfileName rejects.
    if (!ValidProfileName(s(name))) {
      Inform(this, "Invalid character in profile name [@\\$?*%/&#]");
      return;
    }
    // The name is searched with the profile folder from the settings. An existing file with that
    // name stops the add, so no profile is overwritten.
    const std::string found = LocateDataFile(s(name) + ".profile", ProgramDefaults.general.defaultprofiledir);
    if (std::filesystem::exists(found)) {
      Inform(this, "A profile by that name already exists at " + q(found));
      return;
    }
    // The new profile starts from the reset record in CurrentProfile and is saved under the bare
    // name.
    ResetProfile();
    if (!SaveProfile(s(name))) {
      Inform(this, "Profile not saved: " + q(SettingsWriteError()));
      return;
    }
    // Refilling with the new name selects it, so properties() opens the profile just created.
    fill(name);
    properties();
  }
  void remove_profile() {
    const int r = current_row();
    if (r < 0) return Inform(this, "Must select a profile first");
    if (!AskYesNo(this, "Are you sure you want to delete this profile?", "Remove Profile")) return;
    // After removal the list is rebuilt from disk and the selection is cleared.
    if (RemoveProfile(files_[std::size_t(r)]))
      fill({});
    else
      Inform(this, "Profile not removed: " + q(SettingsWriteError()));
  }
  void shortcut() {
    const int r = current_row();
    if (r < 0) return Inform(this, "Must select a profile first");
    const QString name = row_text(r);
    // An empty path back from the shortcut call counts as failure.
    if (CreateEngineProfileShortcut(s(name)).empty())
      Inform(this, "Unable to create shortcut, check your permissions");
    else
      Inform(this, "Desktop shortcut for Tessara Profile \"" + name + "\" created");
  }
  void properties() {
    const int r = current_row();
    if (r < 0) return Inform(this, "Must select a profile first");
    const QString name = row_text(r);
    const std::string file = files_[std::size_t(r)];
    // The editor reads only CurrentProfile, so the file is loaded into it first. A failed load
    // opens no editor.
    if (!LoadProfile(file, false)) {
      Inform(this, "Unable to read the profile " + q(file));
      return;
    }
    // The file path is passed on, so OK in the editor saves back to this same profile file.
    ShowProfileEditor(this, "Profile properties for: " + name, file);
  }
  std::vector<std::string> files_;
};

}  // namespace

void ShowProfileList(QWidget* parent) {
  ProfileList list(parent);
  list.exec();
}

// True only when OK got past validation and, when a file is given, saved the profile. Cancel
// leaves the file untouched.
bool ShowProfileEditor(QWidget* parent, const QString& caption, const std::string& profileFile) {
  ProfileEditor editor(parent, caption, profileFile);
  return editor.exec() == QDialog::Accepted;
}

bool ValidProfileName(const std::string& name) { return name.find_first_of("\\@$/?*%&#") == std::string::npos; }

}  // namespace tessara::ui

/*
 * Drives the interactive output dialog: the constructor fills the form from the profile list, the
 * printers, the current profile and the first print-to name, and on_event sends each control's
 * event to output_changed, setup, profile_changed or ok. The interactive level decides which
 * output items and whether the profile list are shown. Each output keeps its own name in a member
 * (print name, PDF name, TIF name, fax number, email address), so moving between outputs keeps
 * what was typed for each. ok turns the final choice into profile fields and PrintToNames, shared
 * globals the job reads afterwards. ShowFaxForm is a hook that stays null until assigned; then the
 * fax setup is logged as unavailable.
 */
#include "engine/output/interactive_dialog.h"

#include <algorithm>

#include "engine/job/printer_choice.h"
#include "engine/output/setup_forms.h"
#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/display.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/spool/cups_printer.h"

namespace tessara::output {

namespace {

using c = gui::form_control;
namespace sh = tessara::shell;

// Bits of the interactive level (from 4 upwards) that keep an output item,
// by its place in the full list.
constexpr int kItemBits[] = {0x04, 0x10, 0x08, 0x20, 0x40, 0x80, 0x100};
// At a level of 4 or more, the profile list stays shown only when this bit is set. For example,
// level 0x06 keeps the profile list and the first output item only.
constexpr int kProfileBit = 0x02;

// rfind gives npos when there is no slash, and npos + 1 is 0, so the whole path is kept;
// ".profile" is 8 characters and is dropped in any case, e.g. "/p/Sales.PROFILE" gives "Sales".
std::string base_name(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  if (sh::iends_with(name, ".profile")) name.resize(name.size() - 8);
  return name;
}

// The name with its extension made `ext` (an empty name stays empty).
std::string with_extension(const std::string& name, const char* ext) {
  // A dot counts as an extension only after the last slash, so "dir.v1/report" gives
  // "dir.v1/report.pdf" while "a/b.txt" gives "a/b.pdf".
  if (name.empty()) return name;
  const std::size_t slash = name.rfind('/'), dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_ext ? name.substr(0, dot) : name) + ext;
}

// The order matters: the constructor and profile_changed match combo items against this list by
// position and by base name.
std::vector<std::string> profile_files() {
  std::vector<std::string> out;
  for (const std::string& p : sh::split_lines(sh::CommaListToLines(sh::ListProfiles())))
    if (!p.empty()) out.push_back(p);
  return out;
}

// The output item of a profile type.
const char* output_of_type(int type) {
  // Types 1, 2 and any unknown number show as "Print".
  switch (type) {
    case 3: return "Email";
    case 4: return "Fax";
    case 5: return "PDF";
    case 6: return "Smart Print";
    case 7: return "Custom";
    default: return "Print";
  }
}

}  // namespace

// Level 1 becomes 127 (0x7F), so every bit up to 0x40 is set: the profile list and the items with
// bits 0x04 to 0x40 stay, while those needing 0x80 or 0x100 do not.
interactive_form::interactive_form(int level) : level_(level == 1 ? 127 : level) {
  form_.title = "Tessara   " + sh::LinesToCommaList(sh::FileNames);
  form_.add("lblProfiles", c::label, "", "Select a profile or select the action below to take");
  // "None" is item 0, so profile_files()[i] matches combo item i + 1.
  auto& profiles = form_.add("cbxProfiles", c::combo, "", "None");
  profiles.items = {"None"};
  for (const std::string& p : profile_files()) profiles.items.push_back(base_name(p));
  form_.add("lblModified", c::label, "");
  form_.add("rgSelect", c::radio, "Select output", "Print");
  form_.add("cbxPrinter", c::combo, "Printer", "Default").hint = "Select a printer";
  form_.add("edtFileName", c::edit, "Output name");
  auto& browse = form_.add("btnFileName", c::browse, "...", "Open");
  browse.beside = "edtFileName";
  browse.hint = "Select output location";
  form_.add("edtOverlay", c::edit, "Overlay").hint = "Enter an overlay name";
  auto& overlay = form_.add("btnOverlay", c::browse, "...", "Open");
  overlay.beside = "edtOverlay";
  overlay.hint = "Browse for overlay file";
  std::string overlay_filter = sh::ProgramDefaults.general.overlayext;
  overlay.items = {"Overlays (*" + (overlay_filter.empty() ? std::string(".ovl") : overlay_filter) + ")",
                   "All Files (*)"};
  form_.add("edtEmailFax", c::edit, "Email address").hint = "Enter the email address";
  form_.add("cbView", c::check, "Preview").hint = "Preview a print job or view a PDF or TIF";
  form_.add("cbDebug", c::check, "Debug");
  form_.add("lblMessage", c::label, "");
  form_.add("btnForm", c::button, "Setup...").hint = "Go to the fax or email form or setup forms for TIF and PDF";
  form_.add("btnCancel", c::cancel_button, "Cancel").hint = "Cancel the current print job";
  form_.add("btnOk", c::default_button, "OK").hint = "Continue on with job";
  // The lambda captures this; events reach this object only while it is alive, and
  // RunInteractiveDialog keeps it alive for the whole dialog.
  form_.on_event = [this](gui::form&, const std::string& name) { return on_event(name); };

  // "Default" comes first and means the profile's default printer; ok and setup leave the
  // profile's printer alone when it is chosen.
  auto& printers = form_.find("cbxPrinter")->items;
  printers = {"Default"};
  for (const std::string& p : spool::list_printers()) printers.push_back(p);

  // The profile chosen is the one loaded (by its full name).
  if (auto* list = form_.find("cbxProfiles"); list->items.size() > 1) {
    // The match ignores case; when several files match, the last one is chosen.
    const auto files = profile_files();
    for (std::size_t i = 0; i < files.size(); ++i)
      if (!sh::ProfileName.empty() && sh::iequals(files[i], sh::ProfileName)) list->text = list->items[i + 1];
  } else {
    // Only "None" is listed, so the profile controls are hidden.
    form_.show("lblProfiles", false);
    form_.show("cbxProfiles", false);
  }
  // The profile is applied first so that the first print-to name below can override the output it
  // chose.
  fill_from_profile();

  // The first print-to name chooses the output and gives its name.
  const auto names = sh::split_lines(sh::PrintToNames);
  if (!names.empty() && !names[0].empty()) {
    const std::string& t = names[0];
    const std::size_t scheme = t.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t q = t.find('?', start);
    const std::string name = t.substr(start, q == std::string::npos ? std::string::npos : q - start);
    const std::string options = q == std::string::npos ? std::string() : t.substr(q);
    // This is a substring test, so any option text containing "view" ticks the box.
    if (sh::to_lower(options).find("view") != std::string::npos) form_.set_text("cbView", "1");
    const std::string lower = sh::to_lower(t);
    // rfind(..., 0) == 0 is a prefix test on the lower-cased name.
    if (lower.rfind("pdf://", 0) == 0) {
      form_.set_text("rgSelect", "PDF");
      pdf_name_ = name;
      pdf_options_ = options;
    } else if (lower.rfind("tif://", 0) == 0) {
      form_.set_text("rgSelect", "TIFF");
      tif_name_ = name;
      tif_options_ = options;
    } else if (lower.rfind("fax32://", 0) == 0) {
      form_.set_text("rgSelect", "Fax");
      fax_number_ = name;
    } else {
      // Any other name is kept whole, scheme included, as the print output name.
      output_name_ = t;
    }
  }
  address_ = sh::CurrentProfile.email.to;
  // apply_level may move the choice to the first allowed item. last_output_ is set before
  // output_changed(false), so nothing is marked modified or remembered.
  apply_level();
  last_output_ = chosen();
  output_changed(false);
}

void interactive_form::fill_from_profile() {
  const auto& p = sh::CurrentProfile;
  // Profile types 3 and up label the box "View".
  form_.find("cbView")->caption = p.profile.type >= 3 ? "View" : "Preview";
  form_.set_text("cbView", p.tessara.print_preview ? "1" : "0");
  form_.set_text("edtOverlay", p.profile.overlay);
  form_.set_text("rgSelect", sh::ProfileName.empty() ? "Print" : output_of_type(p.profile.type));
  form_.set_text("cbDebug", sh::ProgramDefaults.general.debug ? "1" : "0");
  const auto& printers = form_.find("cbxPrinter")->items;
  std::string printer = "Default";
  // A printer is preselected only when the profile names one, does not use the default, and the
  // name is in the list (case ignored); otherwise "Default" stays.
  if (!p.print.print_name.empty() && !p.print.default_printer)
    for (const std::string& name : printers)
      if (sh::iequals(name, p.print.print_name)) printer = name;
  form_.set_text("cbxPrinter", printer);
}

void interactive_form::apply_level() {
  auto& items = form_.find("rgSelect")->items;
  items.clear();
  const int level = level_;
  // Below level 4 every item is listed; from 4 up, item i stays only when its bit kItemBits[i] is
  // set in the level.
  for (std::size_t i = 0; i < std::size(kOutputs); ++i)
    if (level < 4 || (level & kItemBits[i])) items.push_back(kOutputs[i]);
  // When the current choice is no longer listed, the first kept item takes its place.
  if (std::find(items.begin(), items.end(), chosen()) == items.end() && !items.empty()) form_.set_text("rgSelect", items[0]);
  // Below 4, or with no item left, the output radio is hidden and ok() only clears PrintToNames.
  output_visible_ = level >= 4 && !items.empty();
  if (level >= 4 && !(level & kProfileBit)) {
    form_.show("lblProfiles", false);
    form_.show("cbxProfiles", false);
  }
  if (level == 2) form_.set_text("lblProfiles", "Select a profile or leave it blank, and click OK.");
  form_.show("rgSelect", output_visible_);
}

// This must run before last_output_ changes: it files the edit boxes under the output being left.
// PDF and Email share pdf_name_.
void interactive_form::remember_output_name() {
  const std::string name = form_.text("edtFileName"), address = form_.text("edtEmailFax");
  if (last_output_ == "Print") output_name_ = name;
  else if (last_output_ == "PDF" || last_output_ == "Email") pdf_name_ = name;
  else if (last_output_ == "TIFF") tif_name_ = name;
  if (last_output_ == "Email") address_ = address;
  else if (last_output_ == "Fax") fax_number_ = address;
}

void interactive_form::output_changed(bool by_user) {
  const std::string out = chosen();
  if (by_user) {
    // Picking the same output again marks nothing.
    if (out != last_output_) mark_modified();
    remember_output_name();
  }
  last_output_ = out;
  struct row {
    const char* item;
    bool printer, view;
    const char* view_caption;
    const char* name_label;  // nullptr: hidden
    const char* address_label;
    bool overlay;
  };
  // One row per output; a null label hides its edit box, and for the name label its browse button
  // too.
  static const row rows[] = {
      {"Print", true, true, "Preview", "Output name", nullptr, true},
      {"Fax", false, false, "", nullptr, "Fax number", true},
      {"Email", false, false, "", "PDF name", "Email address", true},
      {"PDF", false, true, "View", "PDF name", nullptr, true},
      {"TIFF", false, true, "View", "TIF name", nullptr, true},
      {"Custom", false, false, "", "Program/script", nullptr, false},
      {"Smart Print", true, false, "", nullptr, nullptr, false},
  };
  // An output found in no row falls back to the Print row.
  const row* r = &rows[0];
  for (const row& x : rows)
    if (out == x.item) r = &x;
  // Level 2 shows the profile list and the debug box alone.
  const bool rows_shown = level_ != 2;
  form_.show("cbxPrinter", rows_shown && r->printer);
  form_.show("cbView", rows_shown && r->view);
  if (r->view) form_.find("cbView")->caption = r->view_caption;
  form_.show("edtFileName", rows_shown && r->name_label);
  form_.show("btnFileName", rows_shown && r->name_label);
  if (r->name_label) form_.find("edtFileName")->caption = r->name_label;
  form_.show("edtEmailFax", rows_shown && r->address_label);
  if (r->address_label) form_.find("edtEmailFax")->caption = r->address_label;
  // The overlay box, its browse button and the Setup button are shown or hidden together.
  for (const char* n : {"edtOverlay", "btnOverlay", "btnForm"}) form_.show(n, rows_shown && r->overlay);
  auto& browse = form_.find("btnFileName")->items;
  // Print restores its name and keeps the previous browse filter. Fax and Smart Print leave the
  // hidden name box as it was.
  if (out == "Print") {
    form_.set_text("edtFileName", output_name_);
  } else if (out == "Email" || out == "PDF") {
    // For example, a stored "out/report" shows as "out/report.pdf".
    form_.set_text("edtFileName", with_extension(pdf_name_, ".pdf"));
    browse = {"PDF Files (*.pdf *.PDF)"};
  } else if (out == "TIFF") {
    form_.set_text("edtFileName", with_extension(tif_name_, ".tif"));
    browse = {"TIF Files (*.tif *.TIF)"};
  } else if (out == "Custom") {
    form_.set_text("edtFileName", "");
    browse = {"Applications & scripts (*.BAT *.EXE *.WSC *.VBS *.CS *.PERL *.sh)", "All Files (*)"};
  }
  if (out == "Email") form_.set_text("edtEmailFax", address_);
  if (out == "Fax") form_.set_text("edtEmailFax", fax_number_);
}

void interactive_form::mark_modified() {
  // Marks only while a real profile is chosen and the profile list is visible.
  if (form_.text("cbxProfiles") != "None" && form_.find("cbxProfiles")->visible) form_.set_text("lblModified", "modified");
}

// A "?" in a name or address would start an option item of its own.
bool interactive_form::check_question_marks() {
  for (const char* name : {"edtFileName", "edtEmailFax", "edtOverlay"}) {
    const gui::form_control* ctl = form_.find(name);
    // Hidden controls are not checked. The first offending control's message is shown, and
    // on_event keeps the dialog open.
    if (ctl->visible && ctl->text.find('?') != std::string::npos) {
      form_.set_text("lblMessage", ctl->caption + " may not hold \"?\"");
      return false;
    }
  }
  // Clears a message left by an earlier refused OK.
  form_.set_text("lblMessage", "");
  return true;
}

void interactive_form::ok() {
  auto& p = sh::CurrentProfile;
  // Cleared first, so any output that sets none (Fax, Custom, Smart Print, Print without a name)
  // leaves the job with no print-to name.
  sh::PrintToNames.clear();
  if (!output_visible_) return;
  const std::string out = chosen(), name = form_.text("edtFileName"), address = form_.text("edtEmailFax");
  const bool view = form_.text("cbView") == "1";
  if (out == "Print") {
    p.profile.type = 1;
    if (!name.empty()) {
      sh::PrintToNames = name;
      p.print.printtofile = true;
    }
    // The box says whether the job is previewed, ticked or not.
    p.tessara.print_preview = view;
    // The overlay is copied only when previewing and an overlay is entered.
    if (view && !form_.text("edtOverlay").empty()) p.tessara.previewoverlay = form_.text("edtOverlay");
    const std::string printer = form_.text("cbxPrinter");
    if (!printer.empty() && printer != "Default") {
      p.print.print_name = printer;
      p.print.default_printer = false;
    }
  } else if (out == "Fax") {
    p.profile.type = 4;
    // An empty box keeps the profile's fax number.
    if (!address.empty()) p.fax.to = address;
  } else if (out == "Email") {
    p.profile.type = 1;
    p.print.printtofile = true;
    sh::PrintToNames = "pdf://" + (name.empty() ? std::string() : name + email_pdf_options_) + "?email=" + address;
  } else if (out == "PDF" || out == "TIFF") {
    p.profile.type = 1;
    p.print.printtofile = true;
    const bool pdf = out == "PDF";
    sh::PrintToNames = std::string(pdf ? "pdf://" : "tif://") +
                       (name.empty() ? std::string() : name + (pdf ? pdf_options_ : tif_options_)) +
                       (view ? "?view" : "");
  } else if (out == "Custom") {
    p.profile.type = 7;
    p.by_custom.program = name;
    p.by_custom.params = "%1";
  } else if (out == "Smart Print") {
    p.profile.type = 6;
  }
}

void interactive_form::setup() {
  auto& p = sh::CurrentProfile;
  // Opening a setup counts as a change even if its dialog is cancelled.
  mark_modified();
  const std::string out = chosen();
  std::string why;
  if (out == "Print") {
    const std::string printer = form_.text("cbxPrinter");
    // The printer picked in the combo is stored first so the printer dialog opens on it.
    if (!printer.empty() && printer != "Default") {
      p.print.print_name = printer;
      p.print.default_printer = false;
    }
    if (job::ChoosePrinterForProfile(p, why) == gui::shown::unavailable) sh::WriteLog("Printer dialog skipped: " + why);
    fill_from_profile();
    // fill_from_profile sets the radio from the profile type, so the output being set up is put
    // back afterwards.
    form_.set_text("rgSelect", out);
  } else if (out == "Fax") {
    // Type and number go into the profile before the hook runs, so the fax form starts from what
    // was typed; on ok its number comes back into the box.
    p.profile.type = 4;
    p.fax.to = form_.text("edtEmailFax");
    switch (ShowFaxForm ? ShowFaxForm(why) : gui::shown::unavailable) {
      case gui::shown::ok:
        form_.set_text("edtEmailFax", p.fax.to);
        fax_number_ = p.fax.to;
        fax_options_.clear();
        break;
      case gui::shown::unavailable:
        sh::WriteLog("Fax dialog skipped: " + (ShowFaxForm ? why : std::string("not available in this build")));
        break;
      default:
        break;
    }
  } else if (out == "Email") {
    p.email.to = form_.text("edtEmailFax");
    p.profile.type = 3;
    gui::email_form f;
    f.method = p.email.type;
    f.to = p.email.to;
    f.cc = p.email.cc;
    f.bcc = p.email.bcc;
    f.attachments = sh::LinesToCommaList(sh::ExpandFileList(sh::Attachments));
    f.subject = p.email.subject;
    f.note = sh::LoadTextFile(p.email.notes, p.email.html);
    f.html = p.email.html;
    switch (gui::email_dialog(f, why)) {
      case gui::shown::ok:
        p.email.to = f.to;
        p.email.cc = f.cc;
        p.email.bcc = f.bcc;
        p.email.subject = f.subject;
        p.email.notes = sh::replace_all(f.note, "\n", "|");
        sh::Attachments = sh::CommaListToLines(f.attachments);
        form_.set_text("edtEmailFax", f.to);
        address_ = f.to;
        p.email.confirm = false;
        email_pdf_options_.clear();
        break;
      case gui::shown::unavailable:
        sh::WriteLog("Email dialog skipped: " + why);
        break;
      default:
        break;
    }
  } else if (out == "PDF" || out == "TIFF") {
    const bool pdf = out == "PDF";
    std::string& options = pdf ? pdf_options_ : tif_options_;
    // The dialog gets the scheme, name and options as one target. Its result splits at the first
    // "?": "out.pdf?a=1" gives name "out.pdf" and options "?a=1".
    const std::string target = (pdf ? "PDF://" : "TIF://") + form_.text("edtFileName") + options;
    std::string result;
    const setup_result r = pdf ? ShowPdfSetup(target, result, why) : ShowTifSetup(target, result, why);
    if (r == setup_result::ok) {
      const std::size_t q = result.find('?');
      form_.set_text("edtFileName", result.substr(0, q));
      options = q == std::string::npos ? std::string() : result.substr(q);
      (pdf ? pdf_name_ : tif_name_) = result.substr(0, q);
    } else if (r == setup_result::not_shown) {
      sh::WriteLog(std::string(pdf ? "PDF" : "TIFF") + " setup dialog skipped: " + why);
    }
  }
}

void interactive_form::profile_changed() {
  // Names from the previous profile are dropped before the new one loads.
  sh::PrintToNames.clear();
  output_name_.clear();
  form_.set_text("lblModified", "");
  const std::string shown = form_.text("cbxProfiles");
  if (shown.empty() || shown == "None") {
    sh::ResetProfile();
    sh::ProfileName.clear();
  } else {
    std::string full;
    for (const std::string& f : profile_files())
      if (base_name(f) == shown) full = f;
    // The shown base name is tried first, then the matching full path; only a successful load
    // rebuilds the PDF print-to names.
    if (sh::LoadProfile(shown, false) || (!full.empty() && sh::LoadProfile(full, false))) sh::MakePdfPrintToNames();
  }
  fill_from_profile();
  // fill_from_profile shows "Print" when there is no profile name; this replaces it with the
  // output of the reset profile's type.
  if (sh::ProfileName.empty()) form_.set_text("rgSelect", output_of_type(sh::CurrentProfile.profile.type));
  apply_level();
  last_output_ = chosen();
  output_changed(false);
}

gui::form_answer interactive_form::on_event(const std::string& control) {
  if (control == "btnCancel") return gui::form_answer::cancel;
  if (control == "btnOk") {
    if (!check_question_marks()) return gui::form_answer::stay;
    ok();
    return gui::form_answer::ok;
  }
  if (control == "rgSelect") output_changed(true);
  else if (control == "btnForm") setup();
  else if (control == "cbxProfiles") profile_changed();
  else if (control == "cbDebug") sh::ProgramDefaults.general.debug = form_.text("cbDebug") == "1";
  else if (control == "edtFileName" || control == "edtOverlay" || control == "edtEmailFax" || control == "cbxPrinter")
    mark_modified();
  return gui::form_answer::stay;
}

// Null until assigned; setup() then treats the fax form as unavailable and logs it.
gui::shown (*ShowFaxForm)(std::string& why) = nullptr;

gui::shown RunInteractiveDialog(std::string& why) {
  interactive_form f(sh::InteractiveLevel);
  return gui::form_dialog(f.form(), why);
}

}  // namespace tessara::output

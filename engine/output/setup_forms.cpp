#include "engine/output/setup_forms.h"

#include <charconv>
#include <tuple>

#include "engine/shell/shared_log.h"
#include "engine/shell/display.h"
#include "engine/shell/util.h"
#include "platform/gui/dialogs.h"

namespace tessara::output {

namespace {

// The form's items: "?" item by item, each split at its first "=" (key and
// value cut to 255 characters).  Nothing when the first field lacks the
// scheme.
template <typename On>
bool split_target(const std::string& target, const char* scheme, std::string& file_name, On on_item) {
  const int n = shell::CountFields(target, '?');
  const std::string first = shell::ExtractField(target, 1, '?');
  // The scheme is matched case-insensitively at the start of the first field. Callers ignore a
  // false result and keep their default values.
  if (shell::to_upper(first).rfind(scheme, 0) != 0) return false;
  // The scheme prefixes in use are six characters long, so the rest of the first field is the file
  // name.
  file_name = first.substr(6);
  for (int i = 2; i <= n; ++i) {
    const std::string item = shell::ExtractField(target, i, '?');
    const std::size_t eq = item.find('=');
    std::string key = item.substr(0, std::min<std::size_t>(eq, 255));
    // An item with no "=" gives its whole text, up to 255 characters, as the key and an empty
    // value.
    std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1, 255);
    if (!on_item(shell::to_lower(key), value)) {
      // Kept as given (an empty item, as "??", is dropped with its blank).
      if (!item.empty()) on_item("", "?" + item);
    }
  }
  return true;
}

bool holds_question_mark(const std::string& value, const char* what, std::string& message) {
  if (value.find('?') == std::string::npos) return false;
  message = std::string(what) + " may not hold \"?\"";
  return true;
}

// An empty edit counts as 0; nullopt when the text is not a whole number.
std::optional<long> number_of(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == ' ') t.pop_back();
  // Spaces are trimmed from both ends before parsing. Example: " 300 " gives 300, "3a" gives
  // nullopt, and "-5" gives -5.
  t.erase(0, t.find_first_not_of(' ') == std::string::npos ? t.size() : t.find_first_not_of(' '));
  if (t.empty()) return 0;
  long v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

pdf_setup_values ReadPdfSetup(const std::string& target) {
  pdf_setup_values v;
  split_target(target, "PDF://", v.file_name, [&v](const std::string& key, const std::string& value) {
    if (key.empty()) {
      v.kept.push_back(value);
      return true;
    }
    std::string* field = key == "title"      ? &v.title
                         : key == "subject"  ? &v.subject
                         : key == "author"   ? &v.author
                         : key == "keywords" ? &v.keywords
                         : key == "user"     ? &v.user
                         : key == "owner"    ? &v.owner
                                             : nullptr;
    if (field) {
      *field = value;
      return true;
    }
    if (key != "permissions") return false;
    const std::string letters = shell::to_upper(value);
    // Any order or case of the letters works. Example: "pc" turns on print and copy. The flags
    // change only when a permissions item is present.
    v.print = letters.find('P') != std::string::npos;
    v.modify = letters.find('M') != std::string::npos;
    v.copy = letters.find('C') != std::string::npos;
    v.add = letters.find('A') != std::string::npos;
    return true;
  });
  return v;
}

tif_setup_values ReadTifSetup(const std::string& target) {
  tif_setup_values v;
  split_target(target, "TIF://", v.file_name, [&v](const std::string& key, const std::string& value) {
    if (key.empty()) {
      v.kept.push_back(value);
      return true;
    }
    // Returns the list entry matching the value case-insensitively, or an empty string when none
    // matches.
    auto pick = [&value](const auto& list) {
      const std::string word = shell::to_lower(value);
      for (const char* item : list)
        if (word == item) return std::string(item);
      return std::string();
    };
    // Density, width and height stay as text here, and are checked only when written back.
    if (key == "density") v.density = value;
    else if (key == "width") v.width = value;
    else if (key == "height") v.height = value;
    else if (key == "format") v.format = pick(kTifFormats);
    else if (key == "compression") v.compression = pick(kTifCompressions);
    else return false;
    return true;
  });
  return v;
}

std::optional<std::string> WritePdfSetup(const pdf_setup_values& v, const std::string& given_name,
                                         std::string& message) {
  const std::pair<const char*, const std::string*> items[] = {
      {"title", &v.title}, {"subject", &v.subject}, {"author", &v.author},
      {"keywords", &v.keywords}, {"user", &v.user}, {"owner", &v.owner}};
  // A "?" would start an item of its own: the form refuses it.
  if (holds_question_mark(v.file_name, "The file name", message)) return std::nullopt;
  for (const auto& [key, value] : items) {
    std::string what = key;
    // The key is given a capital first letter for the message. Example: "Title may not hold "?"".
    what[0] = char(std::toupper(static_cast<unsigned char>(what[0])));
    if (holds_question_mark(*value, what.c_str(), message)) return std::nullopt;
  }
  // An empty file name falls back to the name the target started with.
  std::string out = v.file_name.empty() ? given_name : v.file_name;
  for (const auto& [key, value] : items)
    if (!value->empty()) out += std::string("?") + key + "=" + *value;
  std::string letters;
  if (v.print) letters += 'P';
  if (v.modify) letters += 'M';
  if (v.copy) letters += 'C';
  if (v.add) letters += 'A';
  if (!letters.empty()) out += "?permissions=" + letters;
  // Kept items already begin with "?", so they are appended directly.
  for (const std::string& k : v.kept) out += k;
  return out;
}

std::optional<std::string> WriteTifSetup(const tif_setup_values& v, const std::string& given_name,
                                         std::string& message) {
  const auto density = number_of(v.density), width = number_of(v.width), height = number_of(v.height);
  if (!density) message = "Density needs to be numeric";
  else if (!width) message = "Width needs to be numeric";
  else if (!height) message = "Height needs to be numeric";
  if (!density || !width || !height) return std::nullopt;
  if (holds_question_mark(v.file_name, "The file name", message)) return std::nullopt;
  std::string out = v.file_name.empty() ? given_name : v.file_name;
  // Values that are zero, negative or equal to the defaults shown on the form are left out.
  // Example: density "300" writes "?density=300", while "200" or an empty edit writes nothing.
  if (*density > 0 && *density != 200) out += "?density=" + std::to_string(*density);
  if (*width > 0 && *width != 1700) out += "?width=" + std::to_string(*width);
  if (*height > 0 && *height != 2200) out += "?height=" + std::to_string(*height);
  if (!v.format.empty() && v.format != "mono") out += "?format=" + v.format;
  // Group 4 is written too: without a compression item the job writes its
  // pages uncompressed, not as the faxable default the form promises.
  if (!v.compression.empty()) out += "?compression=" + v.compression;
  for (const std::string& k : v.kept) out += k;
  return out;
}

namespace {

// Any answer other than OK or Cancel counts as not shown, with form_dialog given `why` to explain.
setup_result run(gui::form& f, std::string& why) {
  switch (gui::form_dialog(f, why)) {
    case gui::shown::ok: return setup_result::ok;
    case gui::shown::cancelled: return setup_result::cancelled;
    default: return setup_result::not_shown;
  }
}

void add_buttons(gui::form& f, const char* ok) {
  // The label stays empty until finish shows a refusal in it.
  f.add("lblMessage", gui::form_control::label, "");
  f.add("btnOk", gui::form_control::default_button, ok);
  f.add("btnCancel", gui::form_control::cancel_button, "Cancel");
}

// OK: the result, or the form stays with the message saying why not.
gui::form_answer finish(gui::form& f, const std::optional<std::string>& out, const std::string& message,
                        std::string& result) {
  // The message is set even on success, which clears any earlier refusal.
  f.set_text("lblMessage", message);
  if (!out) return gui::form_answer::stay;
  result = *out;
  return gui::form_answer::ok;
}

void add_browse(gui::form& f, const char* filter) {
  auto& b = f.add("btnBrowse", gui::form_control::browse, "...", "Browse for file");
  b.beside = "edtFileName";
  b.items = {filter};
  b.max_length = 1;
}

}  // namespace

setup_result ShowPdfSetup(const std::string& target, std::string& options, std::string& why) {
  pdf_setup_values v = ReadPdfSetup(target);
  const std::string given_name = v.file_name;
  using c = gui::form_control;
  gui::form f;
  f.title = "PDF Setup";
  const char* info = "PDF Information";
  const char* security = "PDF Security";
  // Every field is added with its current value, so an edited string round-trips through the form.
  f.add("edtFileName", c::edit, "PDF file name", v.file_name).group = info;
  add_browse(f, "PDF files (*.pdf *.PDF)");
  for (auto [name, caption, value] : {std::tuple{"edtTitle", "Title", &v.title}, {"edtSubject", "Subject", &v.subject},
                                      {"edtAuthor", "Author", &v.author}, {"edtKeywords", "Keywords", &v.keywords}})
    f.add(name, c::edit, caption, *value).group = info;
  f.add("edtUser", c::password, "User password", v.user).group = security;
  f.add("edtOwner", c::password, "Owner password", v.owner).group = security;
  f.add("lblPermissions", c::label, "", "Permissions").group = security;
  for (auto [name, caption, value] : {std::tuple{"cbPermPrint", "Print", v.print}, {"cbPermModify", "Modify", v.modify},
                                      {"cbPermCopy", "Copy", v.copy}, {"cbPermAlter", "Add", v.add}})
    f.add(name, c::check, caption, value ? "1" : "0").group = security;
  add_buttons(f, "Ok");
  std::string result;
  // The values are copied before being overwritten, so that items kept from the target survive
  // into the output.
  f.on_event = [&](gui::form& f, const std::string& name) {
    if (name == "btnCancel") return gui::form_answer::cancel;
    if (name != "btnOk") return gui::form_answer::stay;
    pdf_setup_values w = v;
    w.file_name = f.text("edtFileName");
    w.title = f.text("edtTitle");
    w.subject = f.text("edtSubject");
    w.author = f.text("edtAuthor");
    w.keywords = f.text("edtKeywords");
    w.user = f.text("edtUser");
    w.owner = f.text("edtOwner");
    // Check boxes report "1" when ticked.
    w.print = f.text("cbPermPrint") == "1";
    w.modify = f.text("cbPermModify") == "1";
    w.copy = f.text("cbPermCopy") == "1";
    w.add = f.text("cbPermAlter") == "1";
    std::string message;
    auto out = WritePdfSetup(w, given_name, message);
    return finish(f, out, message, result);
  };
  setup_result r = run(f, why);
  if (r == setup_result::ok) options = result;
  // The passwords leave no copy behind in the form.
  for (const char* name : {"edtUser", "edtOwner"})
    if (auto* ctl = f.find(name)) gui::wipe(ctl->text);
  return r;
}

setup_result ShowTifSetup(const std::string& target, std::string& options, std::string& why) {
  tif_setup_values v = ReadTifSetup(target);
  const std::string given_name = v.file_name;
  using c = gui::form_control;
  gui::form f;
  f.title = "TIF Setup";
  f.add("edtFileName", c::edit, "TIF File Name", v.file_name);
  add_browse(f, "TIF files (*.tif *.tiff *.TIF *.TIFF)");
  f.add("Label7", c::label, "",
        "The default settings are for a faxable TIF (width=1700, height=2200, density=200, monochrome and Group4 "
        "compression). You may change these settings here.");
  f.add("edtDensity", c::edit, "Density", v.density).max_length = 4;
  f.add("cbxFormat", c::combo, "Format", v.format).items = {std::begin(kTifFormats), std::end(kTifFormats)};
  f.add("edtWidth", c::edit, "Width", v.width).max_length = 4;
  f.add("edtHeight", c::edit, "Height", v.height).max_length = 4;
  f.add("cbxCompression", c::combo, "Compression", v.compression).items = {std::begin(kTifCompressions),
                                                                             std::end(kTifCompressions)};
  f.add("btnReset", c::button, "Reset");
  add_buttons(f, "Ok");
  std::string result;
  f.on_event = [&](gui::form& f, const std::string& name) {
    if (name == "btnCancel") return gui::form_answer::cancel;
    // Reset empties the number edits, which WriteTifSetup treats as 0 and leaves out, so the
    // defaults apply again.
    if (name == "btnReset") {
      f.set_text("cbxFormat", "mono");
      f.set_text("cbxCompression", "group4");
      for (const char* e : {"edtDensity", "edtWidth", "edtHeight"}) f.set_text(e, "");
      return gui::form_answer::stay;
    }
    if (name != "btnOk") return gui::form_answer::stay;
    tif_setup_values w = v;
    w.file_name = f.text("edtFileName");
    w.density = f.text("edtDensity");
    w.width = f.text("edtWidth");
    w.height = f.text("edtHeight");
    w.format = f.text("cbxFormat");
    w.compression = f.text("cbxCompression");
    std::string message;
    auto out = WriteTifSetup(w, given_name, message);
    return finish(f, out, message, result);
  };
  setup_result r = run(f, why);
  if (r == setup_result::ok) options = result;
  return r;
}

bool RunSetupForm(bool pdf, std::string& options) {
  const char* what = pdf ? "PDF setup dialog skipped: " : "TIFF setup dialog skipped: ";
  // When dialogs are not allowed, the options are left unchanged and the job goes on.
  if (!shell::dialogs_allowed(pdf ? "PDF setup dialog" : "TIFF setup dialog")) return true;
  std::string why, result;
  const std::string target = (pdf ? "PDF://" : "TIF://") + options;
  switch (pdf ? ShowPdfSetup(target, result, why) : ShowTifSetup(target, result, why)) {
    // Cancelling is the only answer that returns false.
    case setup_result::cancelled:
      return false;
    case setup_result::not_shown:
      shell::WriteLog(what + why, true);
      return true;
    case setup_result::ok:
      break;
  }
  // The form has been seen: a later part of the job asks no more.
  std::string kept;
  const int n = shell::CountFields(result, '?');
  for (int i = 1; i <= n; ++i) {
    const std::string item = shell::ExtractField(result, i, '?');
    // Only later fields are checked, so the file name is never dropped. Example:
    // "a.tif?showdialog=1?density=300" becomes "a.tif?density=300".
    if (i > 1 && shell::to_lower(item.substr(0, item.find('='))) == "showdialog") continue;
    kept += (i > 1 ? "?" : "") + item;
  }
  options = kept;
  return true;
}

}  // namespace tessara::output

/*
 * Loads the separate GUI module on first use and turns each engine dialog request into the
 * module's C structures. entry_table searches a fixed list of paths once, accepts a module only if
 * its entry table matches this program, and caches either that table or the reason none was found.
 * Each dialog function fills a C struct with borrowed string pointers and captureless callbacks
 * whose context points back at the C++ request, so the module's calls reach the std::function
 * members. Edited fields are copied back only when the module answers ok, and the module's message
 * becomes `why` when it answers unavailable.
 */
#include "platform/gui/dialogs.h"

#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/gui/form_bridge.h"
#include "platform/loader/module_folder.h"
#include "platform/gui/gui_entry.h"

namespace tessara::gui {

namespace {

constexpr const char* kModule = "libtessara_gui.so";

// Where the module may be: beside the code that opens it (the program, or
// libztdll.so inside another program) as in the build, or in lib/tessara
// once installed (beside the library in lib/, or ../lib from bin/); then the
// same beside the running program.
std::vector<std::string> module_paths() {
  // Candidates from the module's own folder come before those from the program folder, and add
  // drops a repeat, so when both folders are the same each path is tried once.
  std::vector<std::string> paths;
  auto add = [&](const std::string& path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  };
  // The address of this variable lies inside this library's code and is what module_folder is
  // given to locate it.
  static const int anchor = 0;
  for (const std::string& folder : {loader::module_folder(&anchor), loader::program_folder()}) {
    // Without this check an empty folder would turn every candidate into a bare file name, which
    // dlopen then looks up on its own search path.
    if (folder.empty()) continue;
    add(folder + kModule);
    add(folder + "tessara/" + kModule);
    add(folder + "../" + kModule);
    // TESSARA_GUI_LIBDIR must be a string literal, since it is joined to the neighbouring literals
    // at compile time.
    add(folder + "../" TESSARA_GUI_LIBDIR "/tessara/" + kModule);
  }
  return paths;
}

// Opened once and kept: Qt is never unloaded from a running process.
const tessara_gui_entry* entry_table(std::string& why) {
  // call_once runs the search once per process, even when first calls race; every later call gets
  // the cached table or failure, so a failed load is never retried.
  static std::once_flag once;
  static const tessara_gui_entry* table = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    std::string tried;
    for (const std::string& path : module_paths()) {
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        // A reason is recorded only for a file that exists but will not load, and only the first
        // such reason, so missing candidates leave `tried` empty.
        if (tried.empty()) tried = ::access(path.c_str(), F_OK) == 0 ? std::string(dlerror()) : "";
        continue;
      }
      using get_fn = const tessara_gui_entry* (*)();
      auto get = reinterpret_cast<get_fn>(::dlsym(handle, "tessara_gui_entry_table"));
      const tessara_gui_entry* t = get ? get() : nullptr;
      // A table is accepted only with the matching ABI and every dialog entry set, which is why
      // the dialog functions below call any member without a null check.
      if (t && t->abi == TESSARA_GUI_ABI && t->scanners_dialog && t->login_dialog && t->email_dialog &&
          t->form_dialog && t->preview_dialog && t->feeder_window && t->fax_dialog && t->file_dialog) {
        table = t;
        return;
      }
      // This replaces any earlier dlerror text: if one candidate fails to load and a later one has
      // the wrong ABI, the ABI message is what gets reported.
      tried = path + " does not match this program";
    }
    // A module that is there but cannot be loaded says why; a missing one is
    // a build without dialogs.
    failure = tried.empty() ? "not available in this build" : tried;
  });
  // `why` is written on every call, so after a successful load it is set to the empty failure
  // text.
  why = failure;
  return table;
}

}  // namespace

const tessara_gui_entry* gui_entry_table(std::string& why) { return entry_table(why); }

namespace {

shown result(int code) {
  // Any code other than ok or cancelled, including values the module should not return, is treated
  // as unavailable.
  return code == TESSARA_GUI_OK ? shown::ok : code == TESSARA_GUI_CANCELLED ? shown::cancelled : shown::unavailable;
}

template <std::size_t N>
std::string text_of(const char (&buffer)[N]) {
  // strnlen stops at N, so a buffer the module filled without a terminator still yields at most N
  // characters.
  return std::string(buffer, ::strnlen(buffer, N));
}

// Gives the scan callback both the request, to call its handler, and the C struct, to push
// pages_read back to the module.
struct scan_bridge {
  scanners_request* request;
  tessara_gui_scan* table;
};

}  // namespace

// explicit_bzero is not removed by the optimizer the way a plain memset before release can be; the
// bytes are zeroed before clear drops the length.
void wipe(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

shown scanners_dialog(scanners_request& request, std::string& why) {
  const tessara_gui_entry* t = entry_table(why);
  if (!t) return shown::unavailable;
  // These pointers are borrowed from request.sources and stay valid only while that vector is left
  // unchanged until the dialog returns.
  std::vector<const char*> names;
  for (const auto& s : request.sources) names.push_back(s.c_str());
  tessara_gui_scan scan{};
  scan.sources = names.data();
  scan.source_count = int(names.size());
  scan.selected = request.selected;
  scan.show = request.show ? 1 : 0;
  scan.pages_read = request.pages_read;
  scan_bridge bridge{&request, &scan};
  scan.context = &bridge;
  // A captureless lambda converts to the plain function pointer the C struct needs; with no scan
  // handler it answers -1, the scanner-failed code, and snprintf truncates the message to
  // message_size - 1 characters.
  scan.scan = [](void* context, int source, char* message, int message_size) -> int {
    auto* b = static_cast<scan_bridge*>(context);
    std::string text;
    int answer = b->request->scan ? b->request->scan(source, text) : -1;
    // Copied after every scan so the dialog shows the handler's current page count.
    b->table->pages_read = b->request->pages_read;
    if (message && message_size > 0) ::snprintf(message, std::size_t(message_size), "%s", text.c_str());
    return answer;
  };
  char buffer[512] = {};
  int code = t->scanners_dialog(&scan, buffer, int(sizeof buffer));
  if (code == TESSARA_GUI_UNAVAILABLE) why = text_of(buffer);
  return result(code);
}

shown login_dialog(const std::string& address, const std::string& realm, std::string& user, std::string& password,
                   std::string& why) {
  const tessara_gui_entry* t = entry_table(why);
  if (!t) return shown::unavailable;
  // Each 256-byte buffer holds at most 255 characters plus the terminator.
  char user_buffer[256] = {}, password_buffer[256] = {}, buffer[512] = {};
  tessara_gui_login login{address.c_str(), realm.c_str(), user_buffer, int(sizeof user_buffer),
                          password_buffer, int(sizeof password_buffer)};
  int code = t->login_dialog(&login, buffer, int(sizeof buffer));
  // Only an ok answer touches user and password; a cancel leaves the caller's strings as they
  // were.
  if (code == TESSARA_GUI_OK) {
    user = text_of(user_buffer);
    password = text_of(password_buffer);
  }
  ::explicit_bzero(password_buffer, sizeof password_buffer);
  if (code == TESSARA_GUI_UNAVAILABLE) why = text_of(buffer);
  return result(code);
}

// The module edits a copy (`answer`) through `set`; writing into `form` itself could reallocate
// strings whose c_str pointers the module still holds, and the copy also leaves `form` untouched
// on cancel.
shown email_dialog(email_form& form, std::string& why) {
  const tessara_gui_entry* t = entry_table(why);
  if (!t) return shown::unavailable;
  email_form answer = form;
  tessara_gui_email email{form.method.c_str(), form.to.c_str(), form.cc.c_str(), form.bcc.c_str(),
                          form.attachments.c_str(), form.subject.c_str(), form.note.c_str(), form.html ? 1 : 0,
                          &answer, nullptr};
  // A null key or value is read as empty and an unknown key is ignored; method and html cannot be
  // changed this way.
  email.set = [](void* context, const char* key, const char* value) {
    auto* f = static_cast<email_form*>(context);
    const std::string k = key ? key : "", v = value ? value : "";
    if (k == "to") f->to = v;
    else if (k == "cc") f->cc = v;
    else if (k == "bcc") f->bcc = v;
    else if (k == "attachments") f->attachments = v;
    else if (k == "subject") f->subject = v;
    else if (k == "note") f->note = v;
  };
  char buffer[512] = {};
  int code = t->email_dialog(&email, buffer, int(sizeof buffer));
  if (code == TESSARA_GUI_OK) form = answer;
  if (code == TESSARA_GUI_UNAVAILABLE) why = text_of(buffer);
  return result(code);
}

// The returned reference is invalidated by the next add, since push_back may reallocate the
// vector.
form_control& form::add(std::string name, form_control::kind_t kind, std::string caption, std::string text) {
  form_control c;
  c.name = std::move(name);
  c.kind = kind;
  c.caption = std::move(caption);
  c.text = std::move(text);
  controls.push_back(std::move(c));
  return controls.back();
}

// With duplicate names the first matching control wins.
form_control* form::find(const std::string& name) {
  for (auto& c : controls)
    if (c.name == name) return &c;
  return nullptr;
}

const form_control* form::find(const std::string& name) const {
  for (const auto& c : controls)
    if (c.name == name) return &c;
  return nullptr;
}

std::string form::text(const std::string& name) const {
  const form_control* c = find(name);
  return c ? c->text : std::string();
}

void form::set_text(const std::string& name, const std::string& text) {
  if (form_control* c = find(name)) c->text = text;
}

void form::show(const std::string& name, bool visible) {
  if (form_control* c = find(name)) c->visible = visible;
}

// The table points into `f`, so the form must outlive the bridge; count is taken here and
// refreshed after every event.
form_bridge::form_bridge(form& f) : form_(f) {
  table_.title = f.title.c_str();
  table_.count = int(f.controls.size());
  table_.context = this;
  table_.get = [](void* context, int index, tessara_gui_control* out) {
    auto* b = static_cast<form_bridge*>(context);
    // An index out of range or a null `out` leaves `out` as it was.
    if (index < 0 || std::size_t(index) >= b->form_.controls.size() || !out) return;
    const form_control& c = b->form_.controls[std::size_t(index)];
    // The joined items live in items_ so the pointer handed out stays valid after get returns,
    // until the next get for that index; items {"A","B"} become "A\nB".
    std::string& items = b->items_[std::size_t(index)];
    items.clear();
    for (const auto& i : c.items) items += (items.empty() ? "" : "\n") + i;
    *out = tessara_gui_control{c.name.c_str(), int(c.kind), c.caption.c_str(), c.text.c_str(), items.c_str(),
                               c.hint.c_str(), c.group.c_str(), c.beside.c_str(), c.visible ? 1 : 0,
                               c.enabled ? 1 : 0, c.max_length};
  };
  table_.put = [](void* context, int index, const char* text) {
    auto* b = static_cast<form_bridge*>(context);
    if (index >= 0 && std::size_t(index) < b->form_.controls.size())
      b->form_.controls[std::size_t(index)].text = text ? text : "";
  };
  table_.event = [](void* context, int index) -> int {
    auto* b = static_cast<form_bridge*>(context);
    if (index < 0 || std::size_t(index) >= b->form_.controls.size()) return 0;
    // Copied by value because the handler may add or remove controls, which would leave a
    // reference dangling.
    const form_control c = b->form_.controls[std::size_t(index)];
    form_answer a = form_answer::stay;
    if (b->form_.on_event) {
      a = b->form_.on_event(b->form_, c.name);
    } else if (c.kind == form_control::default_button) {
      a = form_answer::ok;
    } else if (c.kind == form_control::cancel_button) {
      a = form_answer::cancel;
    }
    // The handler keeps the list's length: the module numbers the controls.
    b->table_.count = int(b->form_.controls.size());
    // The module reads 1 as ok, 2 as cancel and 0 as keep the dialog open.
    return a == form_answer::ok ? 1 : a == form_answer::cancel ? 2 : 0;
  };
  // One joined-items string per control, indexed like controls.
  items_.resize(f.controls.size());
}

shown form_dialog(form& f, std::string& why) {
  const tessara_gui_entry* t = entry_table(why);
  if (!t) return shown::unavailable;
  // The bridge lives on this stack frame, so the table it hands out is valid only for the duration
  // of the call.
  form_bridge bridge(f);
  char buffer[512] = {};
  int code = t->form_dialog(bridge.table(), buffer, int(sizeof buffer));
  if (code == TESSARA_GUI_UNAVAILABLE) why = text_of(buffer);
  return result(code);
}

shown question_dialog(const std::string& title, const std::string& text, const std::string& yes,
                      const std::string& no, std::string& why) {
  form question;
  question.title = title;
  // With no on_event handler the bridge answers ok for the default button and cancel for the
  // cancel button; yes "Yes" gives the button "btnYes".
  question.add("lblQuestion", form_control::label, "", text);
  question.add("btn" + yes, form_control::default_button, yes);
  question.add("btn" + no, form_control::cancel_button, no);
  return form_dialog(question, why);
}

shown preview_dialog(preview_request& request, std::string& why) {
  const tessara_gui_entry* t = entry_table(why);
  if (!t) return shown::unavailable;
  form_bridge fields(request.fields);
  tessara_gui_preview p{};
  // The fields table is copied by value, but its context still points at `fields`, which stays
  // alive until this function returns.
  p.fields = *fields.table();
  p.paper_width = request.paper_width;
  p.paper_height = request.paper_height;
  std::copy(std::begin(request.placement), std::end(request.placement), p.placement);
  std::copy(std::begin(request.ink), std::end(request.ink), p.ink);
  p.context = &request;
  p.paint = [](void* context, unsigned* pixels, int width, int height, int stride) {
    auto* r = static_cast<preview_request*>(context);
    if (r->paint) r->paint(pixels, width, height, stride);
  };
  p.hit = [](void* context, int x, int y, int width, int height) {
    auto* r = static_cast<preview_request*>(context);
    return r->hit ? r->hit(x, y, width, height) : 0;
  };
  p.drag = [](void* context, int kind, int x, int y, int width, int height, int done) {
    auto* r = static_cast<preview_request*>(context);
    if (r->drag) r->drag(kind, x, y, width, height, done != 0);
  };
  p.command = [](void* context, int id, int x, int y, int width, int height) -> int {
    auto* r = static_cast<preview_request*>(context);
    if (!r->command) return 0;
    // A negative width marks a query: width -640 reaches the handler as width 640 with query true.
    return r->command(id, x, y, width < 0 ? -width : width, height, width < 0) ? 1 : 0;
  };
  p.guides = [](void* context, int kind, int at, int width, int height, int* out, int max) -> int {
    auto* r = static_cast<preview_request*>(context);
    if (!r->guides || !out || max <= 0) return 0;
    const std::vector<int> lines = r->guides(kind, at, width, height);
    // At most `max` lines are copied: 10 guide lines with max 4 copy the first 4 and return 4.
    const int n = std::min(max, int(lines.size()));
    std::copy_n(lines.begin(), n, out);
    return n;
  };
  p.stroke = [](void* context, const tessara_gui_stroke* s) {
    auto* r = static_cast<preview_request*>(context);
    ink_stroke out{s->color, s->width, {}};
    // Points arrive as flat x, y pairs, so point_count 3 reads six ints.
    for (int i = 0; i < s->point_count; ++i) out.points.emplace_back(s->points[2 * i], s->points[2 * i + 1]);
    r->strokes.push_back(std::move(out));
  };
  // Cleared first so `strokes` holds only ink from this showing.
  request.strokes.clear();
  char buffer[512] = {};
  int code = t->preview_dialog(&p, buffer, int(sizeof buffer));
  // Placement and ink settings are copied back whatever the answer, unlike the edited fields of
  // the other dialogs.
  std::copy(std::begin(p.placement), std::end(p.placement), request.placement);
  std::copy(std::begin(p.ink), std::end(p.ink), request.ink);
  if (code == TESSARA_GUI_UNAVAILABLE) why = text_of(buffer);
  return result(code);
}

shown feeder_window(feeder_form& form, std::string& why) {
  const tessara_gui_entry* t = entry_table(why);
  if (!t) return shown::unavailable;
  // The four callbacks start as null here and are assigned just below.
  tessara_gui_feeder feeder{form.caption.c_str(), form.hint.c_str(), form.capture_box ? 1 : 0,
                            form.ask_on_close ? 1 : 0, &form, nullptr, nullptr, nullptr, nullptr,
                            form.interactive_box ? 1 : 0};
  feeder.next_line = [](void* context, char* line, int line_size) -> int {
    auto* f = static_cast<feeder_form*>(context);
    std::string text;
    // No handler, or a handler that reports no line, answers 0; the line is truncated to line_size
    // - 1 characters.
    if (!f->next_line || !f->next_line(text)) return 0;
    if (line && line_size > 0) ::snprintf(line, std::size_t(line_size), "%s", text.c_str());
    return 1;
  };
  feeder.flags = [](void* context) -> int {
    auto* f = static_cast<feeder_form*>(context);
    // With no flags handler the feeder is reported as stopped.
    return f->flags ? f->flags() : TESSARA_FEEDER_STOPPED;
  };
  feeder.set_flag = [](void* context, int flag, int on) {
    auto* f = static_cast<feeder_form*>(context);
    if (f->set_flag) f->set_flag(flag, on != 0);
  };
  feeder.close = [](void* context) {
    auto* f = static_cast<feeder_form*>(context);
    if (f->close) f->close();
  };
  char buffer[512] = {};
  int code = t->feeder_window(&feeder, buffer, int(sizeof buffer));
  if (code == TESSARA_GUI_UNAVAILABLE) why = text_of(buffer);
  return result(code);
}

shown fax_dialog(fax_form& form, std::string& why) {
  const tessara_gui_entry* t = entry_table(why);
  if (!t) return shown::unavailable;
  // As in email_dialog, the module edits a copy that replaces `form` only on ok.
  fax_form answer = form;
  tessara_gui_fax fax{form.method.c_str(),  form.number.c_str(), form.to.c_str(),      form.attachments.c_str(),
                      form.files.c_str(),   form.cover.c_str(),  form.subject.c_str(), form.note.c_str(),
                      form.start_folder.c_str(), &answer,         nullptr};
  // method, files and start_folder cannot be changed this way; null key or value is read as empty.
  fax.set = [](void* context, const char* key, const char* value) {
    auto* f = static_cast<fax_form*>(context);
    const std::string k = key ? key : "", v = value ? value : "";
    if (k == "number") f->number = v;
    else if (k == "to") f->to = v;
    else if (k == "attachments") f->attachments = v;
    else if (k == "cover") f->cover = v;
    else if (k == "subject") f->subject = v;
    else if (k == "note") f->note = v;
  };
  char buffer[512] = {};
  int code = t->fax_dialog(&fax, buffer, int(sizeof buffer));
  if (code == TESSARA_GUI_OK) form = answer;
  if (code == TESSARA_GUI_UNAVAILABLE) why = text_of(buffer);
  return result(code);
}

shown file_dialog(file_request& request, std::string& why) {
  const tessara_gui_entry* t = entry_table(why);
  if (!t) return shown::unavailable;
  std::string filter;
  // Filters are joined by newlines; an empty list gives an empty filter text.
  for (const auto& f : request.filters) filter += (filter.empty() ? "" : "\n") + f;
  tessara_gui_file file{};
  file.title = request.title.c_str();
  file.filter = filter.c_str();
  file.folder = request.folder.c_str();
  file.name = request.name.c_str();
  file.default_suffix = request.default_suffix.c_str();
  file.save = request.save ? 1 : 0;
  file.multiple = request.multiple ? 1 : 0;
  std::vector<std::string> chosen;
  file.context = &chosen;
  file.add = [](void* context, const char* path) {
    if (path) static_cast<std::vector<std::string>*>(context)->emplace_back(path);
  };
  char buffer[512] = {};
  const int code = t->file_dialog(&file, buffer, int(sizeof buffer));
  if (code == TESSARA_GUI_UNAVAILABLE) why = text_of(buffer);
  if (code == TESSARA_GUI_OK) {
    // An ok with no path is reported as cancelled, and request.chosen keeps its old contents.
    if (chosen.empty()) return shown::cancelled;
    request.chosen = std::move(chosen);
  }
  return result(code);
}

// "Text files (*.txt)|*.TXT;*.ZT|All|*.*" gives "Text files (*.txt *.TXT *.zt *.ZT)" and "All
// (*)": each pattern appears in lower and upper case, with duplicates dropped.
std::vector<std::string> file_filters(std::string_view pairs) {
  std::vector<std::string> fields;
  for (std::size_t at = 0;;) {
    const std::size_t bar = pairs.find('|', at);
    // Every bar splits, so an empty input yields one empty field and no pair.
    fields.emplace_back(pairs.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  auto lower = [](std::string t) {
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  auto upper = [](std::string t) {
    for (char& c : t) c = char(std::toupper(static_cast<unsigned char>(c)));
    return t;
  };
  std::vector<std::string> out;
  // Fields are taken two at a time; a trailing description without a pattern field is ignored.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string description = fields[i];
    // The description's own pattern list gives way to the one the dialog reads.
    if (const std::size_t open = description.rfind(" ("); open != std::string::npos && description.back() == ')')
      description.resize(open);
    std::vector<std::string> patterns;
    const std::string& list = fields[i + 1];
    // Running to at == size visits a trailing empty piece; empty pieces from ";;" or a final ";"
    // are skipped.
    for (std::size_t at = 0; at <= list.size();) {
      std::size_t end = list.find(';', at);
      if (end == std::string::npos) end = list.size();
      std::string p = list.substr(at, end - at);
      at = end + 1;
      if (p.empty()) continue;
      if (p == "*.*") p = "*";
      // A pattern ending in "." stands for names without an extension: no
      // file dialog has that, so it is left out.
      if (p.back() == '.') continue;
      for (std::string v : {lower(p), upper(p)})
        if (std::find(patterns.begin(), patterns.end(), v) == patterns.end()) patterns.push_back(v);
    }
    // A pair whose patterns were all dropped, such as "*." alone, leaves no filter at all.
    if (patterns.empty()) continue;
    std::string joined;
    for (const auto& p : patterns) joined += (joined.empty() ? "" : " ") + p;
    // An empty description is shown as "Files".
    out.push_back((description.empty() ? std::string("Files") : description) + " (" + joined + ")");
  }
  return out;
}

}  // namespace tessara::gui

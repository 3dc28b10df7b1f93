#include "platform/gui/dialogs.h"

#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>

#include "platform/gui/gui_entry.h"

namespace tessara::gui {

namespace {

constexpr const char* kModule = "libtessara_gui.so";

// The folder of the running program: the module sits beside it in the
// build, and in lib/tessara beside bin/ once installed.
std::string program_folder() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string p(path, std::size_t(n));
  return p.substr(0, p.rfind('/') + 1);
}

// Opened once and kept: Qt is never unloaded from a running process.
const tessara_gui_entry* entry_table(std::string& why) {
  static std::once_flag once;
  static const tessara_gui_entry* table = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    const std::string folder = program_folder();
    std::string tried;
    for (const std::string& path : {folder + kModule, folder + "../" TESSARA_GUI_LIBDIR "/tessara/" + kModule}) {
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        if (tried.empty()) tried = ::access(path.c_str(), F_OK) == 0 ? std::string(dlerror()) : "";
        continue;
      }
      using get_fn = const tessara_gui_entry* (*)();
      auto get = reinterpret_cast<get_fn>(::dlsym(handle, "tessara_gui_entry_table"));
      const tessara_gui_entry* t = get ? get() : nullptr;
      if (t && t->abi == TESSARA_GUI_ABI && t->scanners_dialog && t->login_dialog && t->email_dialog && t->fax_dialog) {
        table = t;
        return;
      }
      tried = path + " does not match this program";
    }
    // A module that is there but cannot be loaded says why; a missing one is
    // a build without dialogs.
    failure = tried.empty() ? "not available in this build" : tried;
  });
  why = failure;
  return table;
}

shown result(int code) {
  return code == TESSARA_GUI_OK ? shown::ok : code == TESSARA_GUI_CANCELLED ? shown::cancelled : shown::unavailable;
}

template <std::size_t N>
std::string text_of(const char (&buffer)[N]) {
  return std::string(buffer, ::strnlen(buffer, N));
}

struct scan_bridge {
  scanners_request* request;
  tessara_gui_scan* table;
};

}  // namespace

void wipe(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

shown scanners_dialog(scanners_request& request, std::string& why) {
  const tessara_gui_entry* t = entry_table(why);
  if (!t) return shown::unavailable;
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
  scan.scan = [](void* context, int source, char* message, int message_size) -> int {
    auto* b = static_cast<scan_bridge*>(context);
    std::string text;
    int answer = b->request->scan ? b->request->scan(source, text) : -1;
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
  char user_buffer[256] = {}, password_buffer[256] = {}, buffer[512] = {};
  tessara_gui_login login{address.c_str(), realm.c_str(), user_buffer, int(sizeof user_buffer),
                          password_buffer, int(sizeof password_buffer)};
  int code = t->login_dialog(&login, buffer, int(sizeof buffer));
  if (code == TESSARA_GUI_OK) {
    user = text_of(user_buffer);
    password = text_of(password_buffer);
  }
  ::explicit_bzero(password_buffer, sizeof password_buffer);
  if (code == TESSARA_GUI_UNAVAILABLE) why = text_of(buffer);
  return result(code);
}

shown email_dialog(email_form& form, std::string& why) {
  const tessara_gui_entry* t = entry_table(why);
  if (!t) return shown::unavailable;
  email_form answer = form;
  tessara_gui_email email{form.method.c_str(), form.to.c_str(), form.cc.c_str(), form.bcc.c_str(),
                          form.attachments.c_str(), form.subject.c_str(), form.note.c_str(), form.html ? 1 : 0,
                          &answer, nullptr};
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

shown fax_dialog(fax_form& form, std::string& why) {
  const tessara_gui_entry* t = entry_table(why);
  if (!t) return shown::unavailable;
  fax_form answer = form;
  tessara_gui_fax fax{form.method.c_str(),  form.number.c_str(), form.to.c_str(),      form.attachments.c_str(),
                      form.files.c_str(),   form.cover.c_str(),  form.subject.c_str(), form.note.c_str(),
                      form.start_folder.c_str(), &answer,         nullptr};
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

}  // namespace tessara::gui

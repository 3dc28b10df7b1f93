#include "engine/shell/exit_codes.h"

#include "engine/shell/run_outcome.h"

#include <mutex>
#include <string>

#include <atomic>

namespace tessara::shell {

namespace {
std::atomic<int> g_exit_code{0};
}

std::string_view engine_exit_text(int code) {
  switch (code) {
    case exit_no_files: return "No files or a bad file name to process";
    case 2: return "Bad or corrupt Profile requested";
    case exit_bad_printer: return "Bad printer name";
    case exit_print_failed: return "Print failed for one or more files";
    case exit_email_failed: return "Email failed";
    case exit_fax_failed: return "Fax failed";
    case 7: return "PDF genrate failed";
    case exit_by_file_type_failed: return "Print by-file-type failed";
    case exit_by_custom_failed: return "Print by-custom-program failed";
    case exit_registration_failed: return "Registration of file extension failed";
    case exit_bad_command_line: return "Bad command line parameter";
    case exit_listen_failed: return "Listen failed";
    case exit_despool_failed: return "Despool failed";
    case 15: return "LPD failed";
    case exit_socket_hand_over_failed: return "Socket hand-over failed from Listen Service";
    case 18: return "Service file is missing";
    case 19: return "Service name is invalid";
    case 20: return "No service name found";
    default: return {};
  }
}

int current_exit_code() { return g_exit_code.load(std::memory_order_relaxed); }
void set_exit_code(int code) {
  if (code != exit_done) CurrentOutcome().add_failure(code);
  g_exit_code.store(code, std::memory_order_relaxed);
}
void set_process_exit_code(int code) { g_exit_code.store(code, std::memory_order_relaxed); }

namespace {
std::mutex g_reason_mutex;
std::string g_reason;
}  // namespace

void set_failure_reason(std::string_view text) {
  std::lock_guard lock(g_reason_mutex);
  g_reason = text;
}

std::string failure_reason() {
  std::lock_guard lock(g_reason_mutex);
  return g_reason;
}

}  // namespace tessara::shell

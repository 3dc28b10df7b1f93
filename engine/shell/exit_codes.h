// The engine's process exit codes.  Programs that start the engine (feeders,
// the configuration program) read them, so the numbers never change.
#pragma once

#include <string>
#include <string_view>

namespace tessara::shell {

enum EngineExitCode : int {
  exit_done = 0,
  exit_no_files = 1,             // no parameters, nothing to process, unreadable input
  exit_bad_printer = 3,
  exit_print_failed = 4,
  exit_email_failed = 5,
  exit_fax_failed = 6,
  exit_by_file_type_failed = 8,
  exit_by_custom_failed = 9,
  exit_registration_failed = 10,
  exit_bad_command_line = 12,    // bad switch, help shown, keep-alive without delete
  exit_listen_failed = 13,
  exit_despool_failed = 14,
  exit_socket_hand_over_failed = 17,
  exit_fax_cancelled = 22,
  exit_cancelled = 23,
  exit_subjob_failed = 26,
  exit_keep_alive_delete_failed = 27,
  exit_first_block_unreadable = 98,
  exit_unhandled_error = 99,
};

// The wording the configuration program shows for a code; empty for the
// codes it does not word.
std::string_view engine_exit_text(int code);

// The exit code the process ends with, as set so far (0 until something
// sets it).  Safe from any thread.
int current_exit_code();
// A step failed with `code`: the failure is added to the outcome of the
// input running now (run_outcome.h), and the process ends with the code
// unless a later one replaces it.  0 only sets the process's code (a run
// that ends clean, as a wildcard run that found no further file).
void set_exit_code(int code);
// The process's code alone, as an outcome's verdict or a saved code gives
// it back: no failure is added to any outcome.
void set_process_exit_code(int code);

// The line a quiet run shows for its failure, where the failing step knows
// it better than the first line the run logged (an earlier warning, say);
// "" (the start) leaves that first line.
void set_failure_reason(std::string_view text);
std::string failure_reason();

}  // namespace tessara::shell

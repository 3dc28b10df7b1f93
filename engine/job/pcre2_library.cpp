// PCRE2, opened on the first regular expression (input filters and
// replacements).  These are PCRE2's own functions, forwarded; the header
// checks every signature.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "platform/loader/lazy_library.h"

namespace {

// Constant-initialized by constinit, so the object exists before any dynamic initializer runs, and
// wrappers called while other files initialize can use it. It names PCRE2's 8-bit library, which
// matches the code unit width defined above.
constinit tessara::loader::LazyLibrary pcre2_library("libpcre2-8.so.0", "PCRE2 (regular expressions)");

}  // namespace

// Each wrapper hands this macro the library, the function's own name, a fallback of the function's
// return type, and its arguments in PCRE2's order.
#define FORWARD(name, fallback, ...) TESSARA_LAZY_CALL(pcre2_library, name, fallback, __VA_ARGS__)

extern "C" {

// These are defined with C linkage under PCRE2's own names, so the program's calls to these
// functions link to these wrappers.
pcre2_code* pcre2_compile(PCRE2_SPTR pattern, PCRE2_SIZE length, uint32_t options, int* error_code,
                          PCRE2_SIZE* error_offset, pcre2_compile_context* context) {
  FORWARD(pcre2_compile, nullptr, pattern, length, options, error_code, error_offset, context);
}
// The void functions, such as the frees, leave the fallback argument empty.
void pcre2_code_free(pcre2_code* code) { FORWARD(pcre2_code_free, , code); }
pcre2_compile_context* pcre2_compile_context_create(pcre2_general_context* general) {
  FORWARD(pcre2_compile_context_create, nullptr, general);
}
void pcre2_compile_context_free(pcre2_compile_context* context) {
  FORWARD(pcre2_compile_context_free, , context);
}
int pcre2_set_newline(pcre2_compile_context* context, uint32_t newline) {
  FORWARD(pcre2_set_newline, PCRE2_ERROR_INTERNAL, context, newline);
}
pcre2_match_context* pcre2_match_context_create(pcre2_general_context* general) {
  FORWARD(pcre2_match_context_create, nullptr, general);
}
void pcre2_match_context_free(pcre2_match_context* context) { FORWARD(pcre2_match_context_free, , context); }
int pcre2_set_depth_limit(pcre2_match_context* context, uint32_t value) {
  FORWARD(pcre2_set_depth_limit, PCRE2_ERROR_INTERNAL, context, value);
}
int pcre2_set_match_limit(pcre2_match_context* context, uint32_t value) {
  FORWARD(pcre2_set_match_limit, PCRE2_ERROR_INTERNAL, context, value);
}
pcre2_match_data* pcre2_match_data_create_from_pattern(const pcre2_code* code,
                                                       pcre2_general_context* general) {
  FORWARD(pcre2_match_data_create_from_pattern, nullptr, code, general);
}
void pcre2_match_data_free(pcre2_match_data* data) { FORWARD(pcre2_match_data_free, , data); }
PCRE2_SIZE* pcre2_get_ovector_pointer(pcre2_match_data* data) {
  FORWARD(pcre2_get_ovector_pointer, nullptr, data);
}
int pcre2_match(const pcre2_code* code, PCRE2_SPTR subject, PCRE2_SIZE length, PCRE2_SIZE start_offset,
                uint32_t options, pcre2_match_data* data, pcre2_match_context* context) {
  // Unlike the other int-returning forwards, whose fallback is PCRE2_ERROR_INTERNAL, this one
  // falls back to PCRE2_ERROR_NOMATCH. Both are negative, so a caller that only checks for a
  // result below zero treats them alike.
  FORWARD(pcre2_match, PCRE2_ERROR_NOMATCH, code, subject, length, start_offset, options, data, context);
}
int pcre2_substitute(const pcre2_code* code, PCRE2_SPTR subject, PCRE2_SIZE length, PCRE2_SIZE start_offset,
                     uint32_t options, pcre2_match_data* data, pcre2_match_context* context,
                     PCRE2_SPTR replacement, PCRE2_SIZE replacement_length, PCRE2_UCHAR* out,
                     PCRE2_SIZE* out_length) {
  FORWARD(pcre2_substitute, PCRE2_ERROR_INTERNAL, code, subject, length, start_offset, options, data, context,
          replacement, replacement_length, out, out_length);
}

}  // extern "C"

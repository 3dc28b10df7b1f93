// libsane, opened on the first scan.  Its backends pull in USB, SNMP,
// Avahi, libjpeg and more, which every run would otherwise load and bind at
// start-up, although only runs that scan need them.  These are libsane's own
// functions, forwarded; the header checks every signature.  A function the
// layer starts to call is added here, or the program does not link.
#include <sane/sane.h>

#include "platform/loader/lazy_library.h"

namespace {

constinit tessara::loader::LazyLibrary sane("libsane.so.1", "scanning");

}  // namespace

#define FORWARD(name, fallback, ...) TESSARA_LAZY_CALL(sane, name, fallback, __VA_ARGS__)

extern "C" {

SANE_Status sane_init(SANE_Int* version_code, SANE_Auth_Callback authorize) {
  FORWARD(sane_init, SANE_STATUS_UNSUPPORTED, version_code, authorize);
}
void sane_exit(void) { FORWARD(sane_exit, ); }
SANE_Status sane_get_devices(const SANE_Device*** device_list, SANE_Bool local_only) {
  FORWARD(sane_get_devices, SANE_STATUS_UNSUPPORTED, device_list, local_only);
}
SANE_Status sane_open(SANE_String_Const devicename, SANE_Handle* handle) {
  FORWARD(sane_open, SANE_STATUS_UNSUPPORTED, devicename, handle);
}
void sane_close(SANE_Handle handle) { FORWARD(sane_close, , handle); }
const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
  FORWARD(sane_get_option_descriptor, nullptr, handle, option);
}
SANE_Status sane_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action, void* value,
                                SANE_Int* info) {
  FORWARD(sane_control_option, SANE_STATUS_UNSUPPORTED, handle, option, action, value, info);
}
SANE_Status sane_get_parameters(SANE_Handle handle, SANE_Parameters* params) {
  FORWARD(sane_get_parameters, SANE_STATUS_UNSUPPORTED, handle, params);
}
SANE_Status sane_start(SANE_Handle handle) { FORWARD(sane_start, SANE_STATUS_UNSUPPORTED, handle); }
SANE_Status sane_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max_length, SANE_Int* length) {
  FORWARD(sane_read, SANE_STATUS_UNSUPPORTED, handle, data, max_length, length);
}
void sane_cancel(SANE_Handle handle) { FORWARD(sane_cancel, , handle); }
SANE_String_Const sane_strstatus(SANE_Status status) { FORWARD(sane_strstatus, "scanning is not available", status); }

}  // extern "C"

/*
 * Holds one process-wide fax_delivery, replaced whole by RegisterFaxDelivery, and forwards SendFax
 * and ShowFaxForm to its function pointers; a null pointer makes the call report a fixed reason
 * instead.
 */
#include "engine/job/fax_delivery.h"

#include "engine/shell/shared_log.h"

namespace tessara::job {

namespace {
fax_delivery& installed() {
  static fax_delivery d;
  return d;
}
}  // namespace

void RegisterFaxDelivery(const fax_delivery& delivery) { installed() = delivery; }

void SendFax(std::string& error) {
  // Cleared first, so a sender that writes nothing leaves error empty.
  error.clear();
  if (installed().send) {
    installed().send(error);
    return;
  }
  error = "Fax delivery is not available in this build";
  shell::WriteLog(error);
}

fax_form_answer ShowFaxForm(std::string& why) {
  if (installed().compose) return installed().compose(why);
  why = "not available in this build";
  return fax_form_answer::unavailable;
}

}  // namespace tessara::job

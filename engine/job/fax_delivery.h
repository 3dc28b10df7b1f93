// Fax delivery as the job engine and the start-up see it: the sender and
// the compose dialog are installed by the fax unit at program start, so the
// job loop and the "!" commands reach them without depending on it.
#pragma once

#include <string>

namespace tessara::job {

enum class fax_form_answer { ok, cancelled, unavailable };

struct fax_delivery {
  // Sends the current input (FileName) and the attachments by the profile's
  // fax method; `error` empty on success.
  void (*send)(std::string& error) = nullptr;
  // The compose dialog over the profile's fax items; `why` says why it
  // could not be shown.
  fax_form_answer (*compose)(std::string& why) = nullptr;
};

void RegisterFaxDelivery(const fax_delivery& delivery);

// The registered sender; without one the fax fails with the reason.
void SendFax(std::string& error);
// The registered dialog; without one: unavailable.
fax_form_answer ShowFaxForm(std::string& why);

}  // namespace tessara::job

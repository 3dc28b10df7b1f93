// The interactive job dialog: before the first job the user picks a
// profile, the kind of output, the printer and its setup, an output name,
// an overlay and an address.  The choices go into the current profile, the
// settings and the print-to names.
#pragma once

#include <string>

#include "platform/gui/dialogs.h"

namespace tessara::output {

// The form and its handlers, apart from showing it, so that the rules can
// be driven without a display.
class interactive_form {
 public:
  // Built from the current profile, settings, print-to names and inputs at
  // the interactive level (1 is widened to 127).
  explicit interactive_form(int level);
  interactive_form(const interactive_form&) = delete;  // the handler holds `this`
  interactive_form& operator=(const interactive_form&) = delete;
  gui::form& form() { return form_; }
  // What a user's action does (the form's handler).
  gui::form_answer on_event(const std::string& control);

  static constexpr const char* kOutputs[] = {"Print", "Fax", "Email", "PDF", "TIFF", "Custom", "Smart Print"};

 private:
  void fill_from_profile();
  void apply_level();
  void output_changed(bool by_user);
  void remember_output_name();
  bool check_question_marks();
  void ok();
  void setup();
  void profile_changed();
  void mark_modified();
  std::string chosen() const { return form_.text("rgSelect"); }

  gui::form form_;
  int level_;
  bool output_visible_ = true;
  std::string output_name_, pdf_name_, pdf_options_, tif_name_, tif_options_, email_pdf_options_;
  std::string fax_number_, fax_options_, address_;
  std::string last_output_;
};

// The fax form behind "Setup..." for a fax: the fax sender's compose form,
// which fills the profile's fax items.  Installed by the run; without it the
// form is not shown.
extern gui::shown (*ShowFaxForm)(std::string& why);

// Shows the dialog (start-up, interactive level above 0, quiet off) at the
// interactive level.
gui::shown RunInteractiveDialog(std::string& why);

}  // namespace tessara::output

// The engine's side of a form crossing into the dialog module: the plain-C
// table over a `form`, kept alive for the time of one dialog.
#pragma once

#include <string>
#include <vector>

#include "platform/gui/dialogs.h"
#include "platform/gui/gui_entry.h"

namespace tessara::gui {

class form_bridge {
 public:
  explicit form_bridge(form& f);
  form_bridge(const form_bridge&) = delete;
  form_bridge& operator=(const form_bridge&) = delete;
  tessara_gui_form* table() { return &table_; }

 private:
  form& form_;
  tessara_gui_form table_{};
  std::vector<std::string> items_;  // each control's items, one a line
};

// The module's table, or null with why.
const tessara_gui_entry* gui_entry_table(std::string& why);

}  // namespace tessara::gui

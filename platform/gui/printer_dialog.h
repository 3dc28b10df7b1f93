// The printer dialog: the user picks a printer and its paper, paper source,
// orientation, duplex and copies.  The caller fills the printers (and, when
// the choice of printer changes, that printer's papers and sources) and
// reads the choice back; the dialog knows nothing of the spooler.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/gui/dialogs.h"

namespace tessara::gui {

struct printer_setup {
  enum duplex_t { one_sided = 1, long_edge = 2, short_edge = 3 };  // the DEVMODE duplex values

  std::vector<std::string> printers;  // as the user sees them
  std::string printer;                // the one chosen
  std::vector<std::string> papers;    // of the chosen printer, as the spooler names them
  std::vector<std::string> paper_names;  // what the user sees for each of `papers` (may be empty)
  std::string paper;
  std::vector<std::string> sources;   // of the chosen printer; may be empty
  std::string source;
  bool landscape = false;
  duplex_t duplex = one_sided;
  int copies = 1;
  // A job's own dialog offers the "print to file" box (ticked as
  // `print_to_file` says); set-up for later jobs does not.
  bool offer_print_to_file = false;
  bool print_to_file = false;
  // Called when the user picks another printer (`printer` already holds
  // it): fills `papers`, `paper_names` and `sources` and may set `paper`
  // and `source`.
  std::function<void(printer_setup&)> printer_changed;
};

// Shows the dialog ("Print Setup"): controls cbxPrinter, cbxPaper,
// cbxSource, rgOrientation ("Portrait", "Landscape"), cbxDuplex ("None",
// "Long edge", "Short edge"), edtCopies, cbPrintToFile ("Print to file",
// when offered), btnOk, btnCancel.  Copies must be
// a whole number from 1 to 9999, or the dialog says so and stays open.
// On ok `setup` holds the choice; otherwise it is unchanged.
shown printer_dialog(printer_setup& setup, std::string& why);

// The duplex names the dialog shows, by duplex_t - 1.
inline constexpr const char* kDuplexNames[] = {"None", "Long edge", "Short edge"};

}  // namespace tessara::gui

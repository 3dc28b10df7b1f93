// What printer language a print stream is in, from its first bytes: a PJL
// header and the language it enters, a PCL reset before PJL, PostScript.
#pragma once

#include <string>
#include <string_view>

namespace tessara::job {

struct stream_probe_type {
  bool IsPcl = false;
  bool IsPclXl = false;
  bool HasPjl = false;
  bool IsPostScript = false;
  std::string Language;  // named by PJL ENTER LANGUAGE; empty when none
};

void ProbeStreamLanguage(std::string_view data, stream_probe_type& result);

// True when data that begins so is printer-language data a text job sends
// on as it is (PostScript, a PJL header, PCL escapes before any markup), so
// that written to a file it needs no printer.  The job's look-ahead still
// decides; this only tells that it will not draw pages.
bool IsPrinterLanguageData(std::string_view head);

// True when data (from its first byte that is not blank) opens a printer
// job: a PJL header or a printer escape.  A plotter's device-control
// instructions (ESC ".") open a plot file instead, which a printer would
// print as text.
bool OpensPrinterJob(std::string_view data);

}  // namespace tessara::job

#include "engine/job/printer_choice.h"

#include "engine/job/zt_job.h"
#include "engine/shell/display.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/gui/printer_dialog.h"
#include "platform/spool/cups_printer.h"
#include "platform/spool/devmode.h"
#include "platform/spool/media.h"

namespace tessara::job {

namespace {

namespace spool = tessara::spool;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The papers and sources a destination offers, and its defaults.
void fill_printer(gui::printer_setup& s) {
  s.papers = spool::supported_values(s.printer, "media");
  // A destination that names no papers (a raw queue) takes any: the
  // common ones are offered.
  if (s.papers.empty())
    for (int code : {1, 5, 7, 8, 9, 11, 13, 20, 27})
      if (std::string_view name = spool::pwg_media_for_paper(code); !name.empty()) s.papers.emplace_back(name);
  s.paper_names = spool::media_names(s.printer, s.papers);
  s.sources = spool::supported_values(s.printer, "media-source");
  if (auto dm = spool::default_devmode(s.printer)) {
    std::string_view paper = spool::pwg_media_for_paper(dm->pub.dmPaperSize);
    if (!paper.empty()) s.paper = std::string(paper);
    std::string_view source = spool::media_source_for_bin(dm->pub.dmDefaultSource);
    if (!source.empty()) s.source = std::string(source);
  }
  if (std::find(s.papers.begin(), s.papers.end(), s.paper) == s.papers.end())
    s.paper = s.papers.empty() ? std::string() : s.papers.front();
  if (std::find(s.sources.begin(), s.sources.end(), s.source) == s.sources.end())
    s.source = s.sources.empty() ? std::string() : s.sources.front();
}

}  // namespace

gui::shown ChoosePrinterForProfile(shell::ProfileRecord& profile, std::string& why, bool* print_to_file) {
  auto& print = profile.print;
  gui::printer_setup s;
  s.printers = spool::list_printers();
  if (s.printers.empty()) {
    why = "no printer is installed";
    return gui::shown::unavailable;
  }
  // The profile's printer, else the default one (as the system names it).
  std::string wanted = print.default_printer ? std::string() : print.print_name;
  if (!wanted.empty() && lower(wanted) != "default") {
    if (auto p = spool::find_printer(wanted)) wanted = p->name;
    else wanted.clear();
  } else {
    wanted.clear();
  }
  if (wanted.empty()) wanted = spool::default_printer().value_or(s.printers.front());
  s.printer = wanted;
  fill_printer(s);
  s.printer_changed = fill_printer;

  // Started from the printer's settings with the stored ones over them.
  spool::DevModeBlock dm = spool::default_devmode(s.printer).value_or(spool::DevModeBlock{});
  std::vector<uint8_t> extra(print.devmode_extra.begin(), print.devmode_extra.end());
  if (spool::stored_devmode_present(print.printer_devmode))
    spool::merge_devmode_fields(spool::from_stored(print.printer_devmode, extra).pub, dm.pub);
  if (std::string_view paper = spool::pwg_media_for_paper(dm.pub.dmPaperSize);
      !paper.empty() && std::find(s.papers.begin(), s.papers.end(), paper) != s.papers.end())
    s.paper = std::string(paper);
  if (std::string_view source = spool::media_source_for_bin(dm.pub.dmDefaultSource);
      !source.empty() && std::find(s.sources.begin(), s.sources.end(), source) != s.sources.end())
    s.source = std::string(source);
  s.landscape = dm.pub.dmOrientation == spool::DMORIENT_LANDSCAPE;
  if (dm.pub.dmDuplex >= 1 && dm.pub.dmDuplex <= 3) s.duplex = gui::printer_setup::duplex_t(dm.pub.dmDuplex);
  s.copies = std::max<int>(1, dm.pub.dmCopies);
  s.offer_print_to_file = print_to_file != nullptr;
  s.print_to_file = print_to_file && *print_to_file;

  gui::shown answer = gui::printer_dialog(s, why);
  if (answer != gui::shown::ok) return answer;
  if (print_to_file) *print_to_file = s.print_to_file;

  // The chosen printer's own settings, with the user's choices over them.
  dm = spool::default_devmode(s.printer).value_or(spool::DevModeBlock{});
  dm.pub.dmOrientation = s.landscape ? spool::DMORIENT_LANDSCAPE : spool::DMORIENT_PORTRAIT;
  dm.pub.dmFields |= spool::DM_ORIENTATION;
  if (int code = spool::paper_code_for_pwg(s.paper); code > 0) {
    dm.pub.dmPaperSize = int16_t(code);
    dm.pub.dmFields |= spool::DM_PAPERSIZE;
    if (auto size = spool::paper_size_of_code(code)) {
      dm.pub.dmPaperWidth = int16_t(size->width);
      dm.pub.dmPaperLength = int16_t(size->length);
    }
  }
  if (int bin = spool::bin_for_media_source(s.source); bin > 0) {
    dm.pub.dmDefaultSource = int16_t(bin);
    dm.pub.dmFields |= spool::DM_DEFAULTSOURCE;
  }
  dm.pub.dmDuplex = int16_t(s.duplex);
  dm.pub.dmCopies = int16_t(s.copies);
  dm.pub.dmFields |= spool::DM_DUPLEX | spool::DM_COPIES;
  std::snprintf(dm.pub.dmDeviceName, sizeof dm.pub.dmDeviceName, "%s", s.printer.c_str());

  const auto stored = spool::to_stored(dm);
  std::copy(stored.begin(), stored.end(), print.printer_devmode.begin());
  print.devmode_extra.assign(dm.extra.begin(), dm.extra.end());
  print.print_name = s.printer;
  print.default_printer = false;
  if (auto p = spool::find_printer(s.printer)) {
    spool::DevNames names = spool::devnames_for(*p);
    profile.profile.psprinterdriver = names.driver;
    profile.profile.psprinterport = names.port;
  }
  auto& ps = profile.profile;
  ps.pspapername = s.paper;
  ps.psbinname = s.source;
  ps.psorientation = dm.pub.dmOrientation;
  ps.pspapersize = dm.pub.dmPaperSize;
  ps.pspaperlength = dm.pub.dmPaperLength;
  ps.pspaperwidth = dm.pub.dmPaperWidth;
  ps.psscale = dm.pub.dmScale;
  ps.pscopies = dm.pub.dmCopies;
  ps.psprintquality = dm.pub.dmPrintQuality;
  ps.pscolor = dm.pub.dmColor;
  ps.psduplex = dm.pub.dmDuplex;
  ps.pstruetypeoption = dm.pub.dmTTOption;
  return answer;
}

// The printer dialog of a job (print-interactive): the job's printer and
// settings are shown; on ok they become the job's, and so does the "print to
// file" box: ticked, the job's open prints to the output file, or asks for
// one when none is named; not ticked, no file is named.  Without a dialog
// the job goes on with what it has.
bool zt_job::ChoosePrinter() {
  if (!shell::dialogs_allowed("Printer dialog", true)) return true;
  shell::ProfileRecord choice = shell::CurrentProfile;
  // The job's printer text is "driver,device,port": the dialog starts on
  // its device, the queue the job would print to without the dialog.
  choice.print.print_name = Settings.use_default_printer ? std::string() : spool::DevNames::from_text(Settings.printer).device;
  choice.print.default_printer = Settings.use_default_printer;
  choice.print.printer_devmode = Settings.devmode;
  choice.print.devmode_extra.clear();  // CUPS destinations keep no driver bytes
  std::string why;
  bool to_file = Settings.print_to_file;
  switch (ChoosePrinterForProfile(choice, why, &to_file)) {
    case gui::shown::unavailable:
      JobLog("Printer dialog skipped: " + why);
      return true;
    case gui::shown::cancelled:
      LastError = kErrorUserCancelled;
      return false;
    case gui::shown::ok:
      break;
  }
  // A printer text is "driver,device,port": the chosen queue is the device.
  Settings.printer = ("," + choice.print.print_name).substr(0, 99);
  Settings.use_default_printer = false;
  Settings.devmode = choice.print.printer_devmode;
  Settings.devmode_extra.clear();
  Settings.print_to_file = to_file;
  if (!to_file) Settings.output_file_name.clear();
  DevMode.reset();
  DevNames.reset();
  // The chosen printer's set-up is the job's own from here.
  own_page_setup_.reset();
  if (!GetPrinterSetup()) return false;
  note_own_page_setup();
  return true;
}

}  // namespace tessara::job

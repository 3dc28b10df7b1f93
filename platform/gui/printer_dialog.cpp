#include "platform/gui/printer_dialog.h"

#include <algorithm>
#include <charconv>

namespace tessara::gui {

namespace {

// The paper list as shown: each paper's name for people, else its keyword;
// a name two papers share is told apart by the keyword.
std::vector<std::string> shown_papers(const printer_setup& s) {
  if (s.paper_names.size() != s.papers.size()) return s.papers;
  std::vector<std::string> shown = s.paper_names;
  for (size_t i = 0; i < shown.size(); ++i)
    if (s.paper_names[i] != s.papers[i] &&
        std::count(s.paper_names.begin(), s.paper_names.end(), s.paper_names[i]) > 1)
      shown[i] += " (" + s.papers[i] + ")";
  return shown;
}

void fill_lists(form& f, const printer_setup& s) {
  const std::vector<std::string> shown = shown_papers(s);
  f.find("cbxPaper")->items = shown;
  const auto at = std::find(s.papers.begin(), s.papers.end(), s.paper);
  f.set_text("cbxPaper", at == s.papers.end() ? s.paper : shown[size_t(at - s.papers.begin())]);
  f.find("cbxSource")->items = s.sources;
  f.set_text("cbxSource", s.source);
  f.find("cbxSource")->enabled = !s.sources.empty();
}

// A whole number of copies from 1 to 9999, or 0.
int copies_of(const std::string& text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n >= 1 && n <= 9999 ? n : 0;
}

}  // namespace

shown printer_dialog(printer_setup& setup, std::string& why) {
  printer_setup work = setup;
  form f;
  f.title = "Print Setup";
  f.add("cbxPrinter", form_control::combo, "Printer", work.printer).items = work.printers;
  f.add("cbxPaper", form_control::combo, "Paper");
  f.add("cbxSource", form_control::combo, "Source");
  f.add("rgOrientation", form_control::radio, "Orientation", work.landscape ? "Landscape" : "Portrait").items = {
      "Portrait", "Landscape"};
  f.add("cbxDuplex", form_control::combo, "Two-sided", kDuplexNames[work.duplex - 1]).items = {
      std::begin(kDuplexNames), std::end(kDuplexNames)};
  f.add("edtCopies", form_control::edit, "Copies", std::to_string(work.copies)).max_length = 4;
  if (work.offer_print_to_file) f.add("cbPrintToFile", form_control::check, "Print to file", work.print_to_file ? "1" : "0");
  f.add("lblMessage", form_control::label, "");
  f.add("btnOk", form_control::default_button, "OK");
  f.add("btnCancel", form_control::cancel_button, "Cancel");
  fill_lists(f, work);
  f.on_event = [&work](form& f, const std::string& name) {
    if (name == "btnCancel") return form_answer::cancel;
    if (name == "cbxPrinter" && f.text("cbxPrinter") != work.printer) {
      work.printer = f.text("cbxPrinter");
      if (work.printer_changed) work.printer_changed(work);
      fill_lists(f, work);
    }
    if (name != "btnOk") return form_answer::stay;
    const int copies = copies_of(f.text("edtCopies"));
    if (copies == 0) {
      f.set_text("lblMessage", "Copies must be a number from 1 to 9999");
      return form_answer::stay;
    }
    const std::vector<std::string> shown = shown_papers(work);
    const auto at = std::find(shown.begin(), shown.end(), f.text("cbxPaper"));
    work.paper = at == shown.end() ? f.text("cbxPaper") : work.papers[size_t(at - shown.begin())];
    work.source = f.text("cbxSource");
    work.landscape = f.text("rgOrientation") == "Landscape";
    for (int i = 0; i < 3; ++i)
      if (f.text("cbxDuplex") == kDuplexNames[i]) work.duplex = printer_setup::duplex_t(i + 1);
    work.copies = copies;
    work.print_to_file = work.offer_print_to_file && f.text("cbPrintToFile") == "1";
    return form_answer::ok;
  };
  shown answer = form_dialog(f, why);
  if (answer == shown::ok) {
    work.printer_changed = setup.printer_changed;
    setup = std::move(work);
  }
  return answer;
}

}  // namespace tessara::gui

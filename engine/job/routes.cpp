#include "engine/job/routes.h"

#include <algorithm>
#include <fstream>

#include "engine/job/raw_pages.h"
#include "engine/job/stream_probe.h"
#include "engine/job/translators.h"
#include "engine/job/zt_job.h"
#include "engine/shell/util.h"

namespace tessara::job {

route route_for(input_form in, output_form out, bool translate_pcl) {
  // A raw file and a mail take every input as it came.
  if (out == output_form::raw_file || out == output_form::mail) return {road::raw, {}};
  const bool printer = out == output_form::queue || out == output_form::printer_file;
  switch (in) {
    case input_form::text:
    case input_form::markup:
    case input_form::picture:
    case input_form::tiff:
    case input_form::emf:
    case input_form::wmf:
    case input_form::spool:
    // A printer reads HP-GL/2 only inside PCL: a bare plot is drawn for it.
    case input_form::hpgl:
      return {road::drawn, {}};
    case input_form::pcl5:
    case input_form::pcl_xl:
      return {printer && !translate_pcl ? road::raw : road::drawn, {}};
    case input_form::postscript:
    case input_form::pdf:
      // A printer's server reads PostScript and PDF; Ghostscript turns them
      // into a PDF, a TIFF or fax pages (each page laid into the fax page
      // whole).  The engine draws neither, and Ghostscript writes no
      // metafiles.  A fax client is never handed them as they are: every
      // fax road sends fax pages only.
      if (printer) return {road::raw, {}};
      if (out == output_form::emf)
        return {road::refused, std::string(form_name(in)) + " cannot be drawn into EMF pages: print it to PDF or TIFF"};
      return {road::ghostscript, {}};
  }
  return {road::refused, "this input cannot reach " + std::string(form_name(out))};
}

std::string_view form_name(input_form in) {
  switch (in) {
    case input_form::text: return "text";
    case input_form::markup: return "markup";
    case input_form::picture: return "a picture";
    case input_form::tiff: return "a TIFF";
    case input_form::emf: return "an EMF";
    case input_form::wmf: return "a WMF";
    case input_form::spool: return "a spool file";
    case input_form::pcl5: return "PCL";
    case input_form::pcl_xl: return "PCL XL";
    case input_form::hpgl: return "an HP-GL/2 plot";
    case input_form::postscript: return "PostScript";
    case input_form::pdf: return "PDF";
  }
  return "?";
}

std::string_view form_name(output_form out) {
  switch (out) {
    case output_form::pdf: return "a PDF";
    case output_form::tiff: return "a TIFF";
    case output_form::emf: return "EMF pages";
    case output_form::raw_file: return "a raw file";
    case output_form::printer_file: return "a printer file";
    case output_form::queue: return "a print queue";
    case output_form::fax: return "a fax";
    case output_form::mail: return "a mail";
  }
  return "?";
}

bool OpensAsGhostscriptInput(std::string_view head) { return head.starts_with("%!") || IsPdfHeader(head); }

bool IsPdfHeader(std::string_view line) {
  if (!line.starts_with("%PDF-")) return false;
  size_t at = 5;
  auto digits = [&] {
    const size_t from = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    return at > from;
  };
  if (!digits() || at >= line.size() || line[at++] != '.' || !digits()) return false;
  // What follows the version on its line: blanks, or the end of the line.
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  return at == line.size() || line[at] == '\r' || line[at] == '\n';
}

input_form InputFormOf(std::string_view name, std::string_view head, const translators& parts) {
  switch (InputKindOfName(name)) {
    case input_kind::picture: return input_form::picture;
    case input_kind::tiff: return input_form::tiff;
    case input_kind::spool: return input_form::spool;
    case input_kind::metafile:
      return shell::iends_with(name, ".wmf") ? input_form::wmf : input_form::emf;
    case input_kind::printer_data: break;
  }
  // As the job's look-ahead reads the input: from its first line.
  if (IsPdfHeader(head.substr(0, head.find_first_of("\r\n")))) return input_form::pdf;
  if (head.starts_with("%!")) return input_form::postscript;
  stream_probe_type probe;
  ProbeStreamLanguage(head, probe);
  if (probe.IsPostScript) return input_form::postscript;
  for (const page_language& language : parts.languages)
    if (language.sniff && language.sniff(head))
      return language.name == "HP-GL/2" ? input_form::hpgl : input_form::pcl_xl;
  const size_t start = head.find_first_not_of("\n\f\r ");
  const std::string_view text = start == std::string_view::npos ? std::string_view() : head.substr(start);
  if (shell::istarts_with(text, "<!DOCTYPE") || shell::istarts_with(text, "<HTML") || shell::istarts_with(text, "<ZTML"))
    return input_form::markup;
  if (IsPrinterLanguageData(head)) return input_form::pcl5;
  return input_form::text;
}

input_form InputFormOfFile(const std::string& path, const translators& parts) {
  std::ifstream in(path, std::ios::binary);
  std::string head(8192, '\0');
  in.read(head.data(), std::streamsize(head.size()));
  head.resize(size_t(std::max<std::streamsize>(0, in.gcount())));
  return InputFormOf(path, head, parts);
}

output_form zt_job::OutputForm() {
  if (!Settings.print_to_file || Settings.output_file_name.empty()) return output_form::queue;
  return Settings.print_level == shell::level_raw || Settings.print_level == shell::level_spooler
             ? output_form::raw_file
             : output_form::printer_file;
}

output_form OutputFormOf(zt_job& job) { return job.OutputForm(); }

}  // namespace tessara::job

// The road each kind of input takes to each kind of output: drawn by the
// engine, turned by Ghostscript, passed on as it came, or refused with the
// reason.  Every entry (the command, the "!" lines, the listener and the
// library) asks route_for, so that no input falls through to another
// output than the one asked for, nor becomes an empty page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessara::job {

class zt_job;
struct translators;

enum class input_form : std::uint8_t {
  text,
  markup,
  picture,
  tiff,
  emf,
  wmf,
  spool,
  pcl5,
  pcl_xl,
  hpgl,
  postscript,
  pdf,
};

enum class output_form : std::uint8_t {
  pdf,
  tiff,
  emf,
  raw_file,      // bytes as they came, to a file
  printer_file,  // a printer's job, written to a file
  queue,         // a printer's job, to a print queue
  fax,
  mail,          // an attachment of a mail
};

enum class road : std::uint8_t {
  drawn,        // the engine lays the input out into the output's pages
  ghostscript,  // Ghostscript turns it into the output's own kind of file
  raw,          // it goes as it came: the printer or the file reads it
  refused,      // it cannot reach this output: the job fails, saying why
};

struct route {
  road how = road::drawn;
  std::string reason;  // for a refusal: why, in a line of the log
};

// The one decision.  `translate_pcl`: the job draws printer languages
// (PCL5, PCL XL) itself for a printer too, instead of passing them on.
route route_for(input_form in, output_form out, bool translate_pcl = false);

std::string_view form_name(input_form in);
std::string_view form_name(output_form out);

// The form of an input by its name (pictures, metafiles, spool files) and
// its first bytes (the printer languages, markup, PDF); text when nothing
// else answers.  `parts`: the page languages of the build (plots, PCL XL).
// Whether a first line is a PDF file's header ("%PDF-1.7" alone on its
// line), not a text that begins with those letters.
bool IsPdfHeader(std::string_view first_line);
// Whether a stream opens as PostScript ("%!") or PDF (IsPdfHeader): the
// whole of it is Ghostscript's, and an escape in its binary data is no
// printer command.
bool OpensAsGhostscriptInput(std::string_view head);
input_form InputFormOf(std::string_view name, std::string_view head, const translators& parts);
// The same of a file, from as much of its start as the job's look-ahead
// reads to tell its language.
input_form InputFormOfFile(const std::string& path, const translators& parts);

// The form of the output a job writes.
output_form OutputFormOf(zt_job& job);

}  // namespace tessara::job

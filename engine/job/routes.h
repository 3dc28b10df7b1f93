// The road each kind of input takes to each kind of output: drawn by the
// engine, turned by Ghostscript, passed on as it came, or refused with the
// reason.  Every entry (the command, the "!" lines, the listener and the
// library) asks route_for, so that no input falls through to another
// output than the one asked for, nor becomes an empty page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/job/raw_pages.h"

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

// Whether a first line is a PDF file's header ("%PDF-1.7" alone on its
// line), not a text that begins with those letters.
bool IsPdfHeader(std::string_view first_line);
// Whether a line behind leading bytes opens PostScript: "%!" or "%!PS"
// alone on the line or followed by "-" ("%!PS-Adobe-3.0").  A "%!" at the very first byte is PostScript
// whatever follows; behind a blank line or a header a memo's "%!" is not.
bool IsPostScriptHeader(std::string_view line);

// What an input is and where its own content starts.
struct input_identity {
  static constexpr std::size_t npos = std::string_view::npos;
  input_identity() = default;
  input_identity(input_form f, std::size_t at) : form(f), body(at) {}
  input_form form = input_form::text;
  // Bytes before the content that real senders put first: a Ctrl-D, blank
  // lines, a byte order mark, a universal exit and PJL lines.  Only
  // PostScript and PDF have any: Ghostscript is handed them from there,
  // while a printer may take the bytes as they came.
  std::size_t body = 0;
  // How many bytes from `body` the content takes (npos: to the input's
  // end).  An EPS behind its DOS header names its PostScript section so:
  // the picture of the page that follows it is no PostScript.
  std::size_t length = npos;
  // Why the input cannot be read as its first bytes claim (a DOS header
  // whose section overlaps it, say); empty when it can.
  std::string damage;
};

// The bytes of a DOS EPS header: its magic, then its sections' offsets and
// lengths (PostScript, WMF, TIFF, each two little-endian 32-bit numbers)
// and a 16-bit checksum.
inline constexpr std::size_t kDosEpsHeaderBytes = 30;
// An EPS behind its DOS header (as Windows applications write EPS with a
// preview picture), `head` starting at the header: its PostScript section
// (offsets from the header's first byte), whatever lies before it.  The
// header alone decides: its magic makes an EPS, and a header that is cut or
// whose section cannot be one (over the header, empty, past what 32 bits
// count, or not opening with "%!" where `head` reaches it) makes a damaged
// one, its `damage` saying why.  Whether the section ends within the input
// is for the reader that knows its size (DosEpsSectionFits) or reads it to
// its end.
std::optional<input_identity> DosEpsInputOf(std::string_view head);
// Whether the section lies within a file of `size` bytes; when not, the
// identity's `damage` says so.
bool DosEpsSectionFits(input_identity& identity, std::uint64_t size);
// Whether the first bytes of an EPS's section (`opening`, up to 2 of them)
// can open its PostScript; when not, the identity's `damage` says so.
bool DosEpsSectionOpens(input_identity& identity, std::string_view opening);

// The most of an input's start its judgement reads: a PJL header or a
// sender's blank lines longer than this are no honest job's, and what it is
// is judged on this much.
inline constexpr std::size_t kJudgementReach = std::size_t(1) << 20;
// How many bytes from its first the judgement of an input starting with
// `head` reads: at most head.size() when `head` holds all that decides it;
// more when it ends inside what comes before the content (blank lines, a
// Ctrl-D, a universal exit and PJL lines), before the content's first
// line behind them, or before a PDF header after other lines could show
// (the first 1,024 bytes, and the line after such a header).  A reader hands the judgement that many bytes, or the
// whole input when it is shorter, and asks again; never more than
// kJudgementReach.  (An EPS's header decides alone, wherever its PostScript
// lies.)
std::size_t JudgementReach(std::string_view head);
// As much of the start of the file open at `fd` as its judgement reads
// (at least kPageLanguageHead bytes, or all of a shorter file).
std::string JudgementHead(int fd);

// Copies the content an input's identity names (from its `body`, `length`
// bytes of it) of the file open at `from`, read from its first byte, to
// `to`: 0 or an errno value.
int CopyInputContent(int from, int to, const input_identity& identity);

// PostScript or PDF, from its first byte or behind such leading bytes (a
// PDF header within its first 1,024 bytes, as PDF readers take it, also
// after other lines when PDF structure follows it), and the PostScript of
// an EPS behind its DOS header; text and every other kind answer nothing.
std::optional<input_identity> GhostscriptInputOf(std::string_view head);
// Whether a stream opens as PostScript or PDF (GhostscriptInputOf): the
// whole of it is Ghostscript's, and an escape in its binary data or its
// PJL header is no printer command.
bool OpensAsGhostscriptInput(std::string_view head);

// The one answer to "what is this input?": from what it holds (pictures and
// metafiles by their signatures, PostScript and PDF behind their leading
// bytes, the page languages of the build in `parts`, PCL, markup), the
// name deciding only where the content has no signature (a file named as a
// picture is read as one and fails as one); text when nothing else answers.
input_identity IdentifyInput(std::string_view name, std::string_view head, const translators& parts);
input_form InputFormOf(std::string_view name, std::string_view head, const translators& parts);
// The same of a file, from as much of its start as its judgement reads
// (JudgementReach), an EPS's section checked against the file.
input_identity IdentifyInputFile(const std::string& path, const translators& parts);
input_form InputFormOfFile(const std::string& path, const translators& parts);
// IdentifyInputFile of the file open at `fd`, read from its first byte.
input_identity IdentifyOpenFile(int fd, std::string_view name, const translators& parts);
// How the job reads an input (as a picture, a metafile, page by page, or as
// a stream): a local file by IdentifyInputFile; standard input, a URL and a
// pipe as a stream (the job tells a picture there by its first block), a
// spool file by its name.
input_kind InputKindOf(const std::string& name, const translators& parts);

// The form of the output a job writes.
output_form OutputFormOf(zt_job& job);

}  // namespace tessara::job

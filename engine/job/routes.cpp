#include "engine/job/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "engine/job/content_window.h"

#include "engine/input/image/dib_load.h"
#include "engine/input/sfile.h"
#include "engine/job/raw_pages.h"
#include "engine/job/stream_probe.h"
#include "engine/job/translators.h"
#include "engine/job/zt_job.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/unique_fd.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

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

bool IsPostScriptHeader(std::string_view line) {
  if (!line.starts_with("%!")) return false;
  line.remove_prefix(2);
  // "%!PS" as a header token: alone or in "%!PS-Adobe-3.0", not a word of a
  // sentence ("%!PS is the magic").
  if (line.starts_with("PS")) line.remove_prefix(2);
  return line.empty() || line.front() == '\r' || line.front() == '\n' || line.front() == '-';
}

namespace {

constexpr std::string_view kUniversalExit = "\x1b%-12345X";
// PDF readers take a header that far into the file.
constexpr size_t kPdfHeaderReach = 1024;
// How much of the line after such a header the judgement reads.
constexpr size_t kPdfStructureLine = 256;

std::string_view line_at(std::string_view head, size_t at) {
  const std::string_view rest = head.substr(std::min(at, head.size()));
  return rest.substr(0, rest.find('\n'));
}

// The language a PJL line enters ("@PJL ENTER LANGUAGE = POSTSCRIPT"), empty
// for any other line.
std::string entered_language(std::string_view line) {
  std::string upper = shell::to_upper(std::string(line));
  std::erase_if(upper, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
  constexpr std::string_view kEnter = "@PJLENTERLANGUAGE=";
  return upper.starts_with(kEnter) ? upper.substr(kEnter.size()) : std::string();
}

// Whether PDF structure follows the header line at `at`: its binary comment
// line or its first object ("1 0 obj").  A text that quotes a header on a
// line of its own has neither.
bool pdf_structure_follows(std::string_view head, size_t at) {
  size_t p = head.find_first_of("\r\n", at);
  if (p == std::string_view::npos) return false;
  p = head.find_first_not_of(" \t\r\n", p);
  if (p == std::string_view::npos) return false;
  const std::string_view line = head.substr(p, head.find_first_of("\r\n", p) - p);
  if (line.front() == '%')
    return line.size() > 1 && std::any_of(line.begin() + 1, line.end(), [](char c) { return (unsigned char)c >= 0x80; });
  size_t q = 0;
  auto number = [&] {
    const size_t from = q;
    while (q < line.size() && line[q] >= '0' && line[q] <= '9') ++q;
    return q > from;
  };
  auto blanks = [&] {
    const size_t from = q;
    while (q < line.size() && (line[q] == ' ' || line[q] == '\t')) ++q;
    return q > from;
  };
  return number() && blanks() && number() && blanks() && line.substr(q).starts_with("obj");
}

// A PDF header on a line of its own after other lines (a mail's header, a
// sender's banner), within the reach of PDF readers and followed by PDF
// structure; its offset, or npos.  `undecided`, when given, is set when
// none is found but `head` ends before it could show one: inside a "%" line
// that may still end at the reach's last byte, or before the line after a
// header (whose first bytes tell: a binary comment or an object's number).
size_t later_pdf_header(std::string_view head, bool* undecided = nullptr) {
  for (size_t at = 0; at < std::min(head.size(), kPdfHeaderReach);) {
    const size_t end = head.find_first_of("\r\n", at);
    const size_t line_end = end == std::string_view::npos ? head.size() : end;
    if (line_end <= kPdfHeaderReach && IsPdfHeader(head.substr(at, line_end - at))) {
      if (pdf_structure_follows(head, at)) return at;
      if (undecided && end != std::string_view::npos) {
        const size_t next = head.find_first_not_of(" \t\r\n", end);
        if (next == std::string_view::npos ||
            (head.find_first_of("\r\n", next) == std::string_view::npos && head.size() - next < kPdfStructureLine))
          *undecided = true;
      }
    }
    if (end == std::string_view::npos) {
      if (undecided && head.size() <= kPdfHeaderReach && head[at] == '%') *undecided = true;
      break;
    }
    at = end + 1;
  }
  return std::string_view::npos;
}

}  // namespace

namespace {

constexpr std::string_view kDosEpsMagic = "\xC5\xD0\xD3\xC6";

std::uint32_t little_endian32(std::string_view bytes, size_t at) {
  std::uint32_t v = 0;
  for (size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

}  // namespace

std::optional<input_identity> DosEpsInputOf(std::string_view head) {
  if (!head.starts_with(kDosEpsMagic)) return std::nullopt;
  input_identity eps{input_form::postscript, kDosEpsHeaderBytes};
  eps.length = 0;
  if (head.size() < kDosEpsHeaderBytes) {
    eps.damage = "damaged EPS: its DOS header is cut short";
    return eps;
  }
  const std::uint64_t offset = little_endian32(head, 4), length = little_endian32(head, 8);
  eps.body = size_t(offset);
  eps.length = size_t(length);
  const std::string section =
      "its PostScript (bytes " + std::to_string(offset) + " to " + std::to_string(offset + length) + ")";
  if (offset < kDosEpsHeaderBytes)
    eps.damage = "damaged EPS: " + section + " lies over its DOS header";
  else if (length < 2)
    eps.damage = "damaged EPS: its DOS header names no PostScript";
  else if (offset + length > std::uint64_t(1) << 32)
    eps.damage = "damaged EPS: " + section + " runs past what its DOS header can count";
  else if (offset < head.size())
    DosEpsSectionOpens(eps, head.substr(size_t(offset), 2));
  return eps;
}

bool DosEpsSectionFits(input_identity& identity, std::uint64_t size) {
  if (identity.length == input_identity::npos || !identity.damage.empty()) return identity.damage.empty();
  const std::uint64_t end = std::uint64_t(identity.body) + identity.length;
  if (end <= size) return true;
  identity.damage = "damaged EPS: its PostScript (bytes " + std::to_string(identity.body) + " to " +
                    std::to_string(end) + ") lies outside the file of " + std::to_string(size) + " bytes";
  return false;
}

bool DosEpsSectionOpens(input_identity& identity, std::string_view opening) {
  if (!identity.damage.empty()) return false;
  if (std::string_view("%!").starts_with(opening.substr(0, 2))) return true;
  identity.damage = "damaged EPS: the section its DOS header names at byte " + std::to_string(identity.body) +
                    " is no PostScript";
  return false;
}

int CopyInputContent(int from, int to, const input_identity& identity) {
  if (::lseek(from, 0, SEEK_SET) < 0) return errno;
  content_window window = content_window::of(identity);
  std::vector<char> buffer(1 << 16);
  while (!window.done()) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    if (!shell::write_all(to, window.take(std::string_view(buffer.data(), size_t(n))))) return errno;
  }
  return 0;
}

namespace {

// What real senders put before a job's content: a byte order mark, a
// Ctrl-D (it ends a job on a PostScript printer's line; drivers write one
// first), blank lines and NULs (what a spooler leaves), universal exits and
// PJL lines.
struct sender_lead {
  size_t end = 0;         // where the content starts
  std::string language;   // what PJL entered, in capitals
  bool ran_out = false;   // the head ends inside the lead
  bool pjl = false;       // the lead holds a universal exit: PJL lines may follow
};

sender_lead lead_of(std::string_view head) {
  sender_lead lead;
  size_t& at = lead.end;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // A mark cut short by the piece it came in goes on in the next one.
  if (!head.empty() && head.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(head)) {
    at = head.size();
    lead.ran_out = true;
    return lead;
  }
  at = head.starts_with(kByteOrderMark) ? 3 : 0;
  for (;;) {
    while (at < head.size() && std::string_view("\x04\0 \t\r\n\f", 7).find(head[at]) != std::string_view::npos) ++at;
    const std::string_view rest = head.substr(at);
    if (rest.starts_with(kUniversalExit)) {
      at += kUniversalExit.size();
      lead.pjl = true;
      continue;
    }
    if (lead.pjl && rest.size() >= 4 && shell::istarts_with(rest, "@PJL")) {
      const std::string_view line = line_at(head, at);
      if (std::string entered = entered_language(line); !entered.empty()) lead.language = entered;
      // A line without its end may go on in the bytes still to come.
      if (line.size() == rest.size()) lead.ran_out = true;
      at += line.size() + (line.size() < rest.size() ? 1 : 0);
      continue;
    }
    // Nothing but the lead, or the head ends where a universal exit or a
    // PJL line may begin.
    if (rest.empty() || kUniversalExit.starts_with(rest) ||
        (lead.pjl && rest.size() < 4 && shell::istarts_with("@PJL", rest)))
      lead.ran_out = true;
    return lead;
  }
}

}  // namespace

std::size_t LeadReach(std::string_view head) {
  if (head.size() >= kJudgementReach) return head.size();
  const sender_lead lead = lead_of(head);
  // Behind a lead the content's first line decides (a PDF header and the
  // structure after it, "%!PS", an EPS's header): PDF readers take a header
  // this far on.
  size_t reach = lead.end > 0 ? lead.end + kPdfHeaderReach : 0;
  // So does a content that has only begun: an EPS's header, a "%" line.
  const std::string_view content = head.substr(std::min(lead.end, head.size()));
  if (!content.empty() && content.size() < kDosEpsHeaderBytes && kDosEpsMagic.starts_with(content.substr(0, 4)))
    reach = std::max(reach, lead.end + kDosEpsHeaderBytes);
  if (content.starts_with('%') && content.size() < 16 && content.find_first_of("\r\n") == std::string_view::npos)
    reach = std::max(reach, lead.end + kPdfHeaderReach);
  if (lead.ran_out) reach = std::max(reach, head.size() + kPageLanguageHead);
  return std::min(reach, kJudgementReach);
}

std::size_t JudgementReach(std::string_view head) {
  if (head.size() >= kJudgementReach) return head.size();
  // A PDF header may stand on a later line within the reach of PDF
  // readers (behind a mail's header or a banner): all of that reach, and
  // the line after a header found there, which says whether PDF structure
  // follows it.
  size_t reach = std::max(LeadReach(head), kPdfHeaderReach);
  bool undecided = false;
  if (head.size() >= reach && later_pdf_header(head, &undecided) == std::string_view::npos && undecided)
    reach = head.size() + kPdfStructureLine;
  return std::min(reach, kJudgementReach);
}

std::string JudgementHead(int fd) {
  std::string head;
  for (size_t want = kPageLanguageHead; head.size() < want;) {
    const size_t had = head.size();
    head.resize(want);
    const ssize_t n = ::pread(fd, head.data() + had, want - had, off_t(had));
    if (n < 0 && errno == EINTR) {
      head.resize(had);
      continue;
    }
    head.resize(had + size_t(std::max<ssize_t>(n, 0)));
    if (n <= 0) break;
    if (head.size() == want) want = std::max(want, JudgementReach(head));
  }
  return head;
}

std::optional<input_identity> GhostscriptInputOf(std::string_view head) {
  const sender_lead lead = lead_of(head);
  const size_t at = lead.end;
  const std::string& language = lead.language;
  // PJL that enters another language is that language's job.
  if (!language.empty() && language != "POSTSCRIPT" && language != "PDF") return std::nullopt;
  // A Windows application's EPS with a preview, behind the same bytes: its
  // PostScript lies where its DOS header says, counted from the header.
  if (auto eps = DosEpsInputOf(head.substr(at))) {
    eps->body += at;
    return eps;
  }
  const std::string_view line = line_at(head, at);
  // PDF readers take a header this far into the file; behind a printer's
  // PJL header, this far into what follows it.
  if ((at + line.size() <= kPdfHeaderReach || (lead.pjl && line.size() <= kPdfHeaderReach)) && IsPdfHeader(line))
    return input_identity{input_form::pdf, at};
  if (at == 0 ? line.starts_with("%!") : IsPostScriptHeader(line)) return input_identity{input_form::postscript, at};
  if (const size_t pdf = later_pdf_header(head); pdf != std::string_view::npos) return input_identity{input_form::pdf, pdf};
  // PostScript that PJL announced needs no "%!" of its own.
  if (language == "POSTSCRIPT" && at < head.size() && head[at] != '\x1b')
    return input_identity{input_form::postscript, at};
  return std::nullopt;
}

bool OpensAsGhostscriptInput(std::string_view head) { return GhostscriptInputOf(head).has_value(); }

input_identity IdentifyInput(std::string_view name, std::string_view head, const translators& parts) {
  switch (image::PictureFormatOf(head)) {
    case image::picture_format::bmp:
    case image::picture_format::gif:
    case image::picture_format::jpeg:
    case image::picture_format::png: return {input_form::picture, 0};
    case image::picture_format::tiff: return {input_form::tiff, 0};
    case image::picture_format::emf:
      // An EMF spool file's pages are EMFs too; its name tells it.
      return {InputKindOfName(name) == input_kind::spool ? input_form::spool : input_form::emf, 0};
    case image::picture_format::wmf: return {input_form::wmf, 0};
    case image::picture_format::none: break;
  }
  if (const auto gs = GhostscriptInputOf(head)) return *gs;
  // Content without a signature of its own goes by its name: a file named
  // as a picture or metafile is read as one (and fails as one when it is
  // not), a spool file and a scanner's pages have no signature to ask.
  switch (InputKindOfName(name)) {
    case input_kind::picture: return {input_form::picture, 0};
    case input_kind::tiff: return {input_form::tiff, 0};
    case input_kind::spool: return {input_form::spool, 0};
    case input_kind::metafile: return {shell::iends_with(name, ".wmf") ? input_form::wmf : input_form::emf, 0};
    case input_kind::printer_data: break;
  }
  for (const page_language& language : parts.languages)
    if (language.sniff && language.sniff(name, head))
      return {language.name == "HP-GL/2" ? input_form::hpgl : input_form::pcl_xl, 0};
  const size_t start = head.find_first_not_of("\n\f\r ");
  const std::string_view text = start == std::string_view::npos ? std::string_view() : head.substr(start);
  if (shell::istarts_with(text, "<!DOCTYPE") || shell::istarts_with(text, "<HTML") || shell::istarts_with(text, "<ZTML"))
    return {input_form::markup, 0};
  if (IsPrinterLanguageData(head)) return {input_form::pcl5, 0};
  return {input_form::text, 0};
}

input_form InputFormOf(std::string_view name, std::string_view head, const translators& parts) {
  return IdentifyInput(name, head, parts).form;
}

input_identity IdentifyOpenFile(int fd, std::string_view name, const translators& parts) {
  const std::string head = JudgementHead(fd);
  input_identity identity = IdentifyInput(name, head, parts);
  // The file's real size bounds the sections its header names, and its
  // section's first bytes are read where they lie.
  if (identity.length != input_identity::npos && identity.damage.empty()) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && DosEpsSectionFits(identity, std::uint64_t(st.st_size))) {
      char opening[2] = {};
      const ssize_t n = ::pread(fd, opening, sizeof opening, off_t(identity.body));
      DosEpsSectionOpens(identity, std::string_view(opening, size_t(std::max<ssize_t>(n, 0))));
    }
  }
  return identity;
}

input_identity IdentifyInputFile(const std::string& path, const translators& parts) {
  const shell::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A file that cannot be read goes by its name.
  if (!fd) return IdentifyInput(path, {}, parts);
  return IdentifyOpenFile(fd.get(), path, parts);
}

input_form InputFormOfFile(const std::string& path, const translators& parts) {
  return IdentifyInputFile(path, parts).form;
}

input_kind InputKindOf(const std::string& name, const translators& parts) {
  // A stream (standard input, a URL, a pipe) is not read ahead here: its
  // bytes are the job's, and the job tells a picture or a metafile from its
  // first block (whatever the name says).  A spool file's name is all it has.
  const auto stream_kind = [&] {
    const input_kind kind = InputKindOfName(name);
    return kind == input_kind::spool ? kind : input_kind::printer_data;
  };
  const input::sfile_kind source = input::SourceKindOfName(name);
  if (name == "-" || source == input::sk_url || source == input::sk_stdin) return stream_kind();
  if (source != input::sk_file) return InputKindOfName(name);
  const std::string path = shell::InputFilePath(name);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
      !std::filesystem::is_directory(status))
    return stream_kind();
  if (!std::filesystem::is_regular_file(status)) return InputKindOfName(name);
  switch (IdentifyInputFile(path, parts).form) {
    case input_form::picture: return input_kind::picture;
    case input_form::tiff: return input_kind::tiff;
    case input_form::emf:
    case input_form::wmf: return input_kind::metafile;
    case input_form::spool: return input_kind::spool;
    default: return input_kind::printer_data;
  }
}

output_form zt_job::OutputForm() {
  if (!Settings.print_to_file || Settings.output_file_name.empty()) return output_form::queue;
  return Settings.print_level == shell::level_raw || Settings.print_level == shell::level_spooler
             ? output_form::raw_file
             : output_form::printer_file;
}

output_form OutputFormOf(zt_job& job) { return job.OutputForm(); }

}  // namespace tessara::job

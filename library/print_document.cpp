// zt_print_document: one document, named and set up by "?name=value"
// items, printed as one job of its own.
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

#include "engine/input/sfile.h"
#include "engine/job/job_outcome.h"
#include "engine/job/routes.h"
#include "engine/job/zt_job.h"
#include "engine/run/assembly.h"
#include "engine/run/job_loop.h"
#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "library/file_printing.h"
#include "library/library_state.h"

namespace tessara::library {

namespace fs = std::filesystem;
using input::sfile;

namespace {

struct document_items {
  std::string mainurl, initfile, fontname, overlay, printer, charset, orientation, duplex, print_level;
  int32_t copies = 0;
  bool printersetup = false, debug = false, preview = false, translate_pcl = false, revert = true;
};

int number(const std::string& v) {
  try {
    return std::stoi(v);
  } catch (...) {
    return 0;
  }
}

document_items read_items(const std::string& text) {
  document_items d;
  for (auto& [key, value] : SplitItems(text)) {
    if (key == "mainurl") d.mainurl = value;
    else if (key == "initfile") d.initfile = value;
    else if (key == "fontname") d.fontname = value;
    else if (key == "overlay") d.overlay = value;
    else if (key == "printername") d.printer = value;
    else if (key == "charset") d.charset = value;
    else if (key == "orientation") d.orientation = value;
    else if (key == "duplex") d.duplex = value;
    else if (key == "printlevel") d.print_level = value;
    else if (key == "copies") d.copies = number(value);
    else if (key == "printersetup") d.printersetup = number(value) != 0;
    else if (key == "debug") d.debug = number(value) != 0;
    else if (key == "preview") d.preview = number(value) != 0;
    else if (key == "translatepcl") d.translate_pcl = (number(value) & 0xFF) != 0;
    else if (key == "reverttodefaultprinter") d.revert = (number(value) & 0xFF) != 0;
    // FaxNumber and unknown items are taken and not used.
  }
  return d;
}

int code_of(const std::string& value, std::initializer_list<std::pair<const char*, int>> table, int none) {
  const std::string v = shell::to_upper(value);
  for (const auto& [name, code] : table)
    if (v == name) return code;
  return none;
}

bool debug_on = false;
void report(const std::string& text) {
  if (debug_on) job::JobLog(text + "\r\n");
}

// A document reaches its job in blocks of at most this many bytes.
constexpr size_t kBlock = 250;
constexpr size_t kJudgedHead = 2048;

// The engine's encoding kind of a charset code (ISO, OEM, UNICODE, UTF-8).
int encoding_kind(int charset) { return charset == 1 ? 1 : charset == 2 || charset == 3 ? 3 : 0; }

// Text, markup and PCL are the document's stream: its blocks, in its
// character set.  What the engine reads as a whole file (pictures,
// metafiles, spool files, plots, PCL XL, and PostScript and PDF behind
// whatever their senders put first, which a first block need not reach)
// takes the road zt_print_file gives that file.
bool read_as_stream(job::input_form form) {
  return form == job::input_form::text || form == job::input_form::markup || form == job::input_form::pcl5;
}

}  // namespace

// The init file reaches the job whole except its final run of line ends,
// however long a run of line ends inside it is.
// Bytes of the init file that reached the job.
size_t ReadInitFile(job::zt_job& job, const std::string& name, int encoding) {
  size_t written = 0;
  input::sfile_ptr f;
  sfile::Assign(f, name);
  sfile::Reset(f, 1);
  if (input::IOResult() != 0) {
    report("Init file not found: " + name);
    return 0;
  }
  std::string carry;
  for (;;) {
    char bytes[250];
    int32_t got = 0;
    sfile::BlockRead(f, bytes, sizeof bytes, got);
    if (input::IOResult() != 0) {
      sfile::Close(f);
      input::IOResult();
      report("Error reading init file: " + name);
      return written;
    }
    if (got <= 0) break;
    std::string block = carry + std::string(bytes, static_cast<size_t>(got));
    const size_t keep = block.find_last_not_of("\r\n");
    const size_t cut = keep == std::string::npos ? 0 : keep + 1;
    carry = block.substr(cut);
    block.resize(cut);
    if (block.empty()) continue;
    if (!WriteJobInput(job, block, encoding)) break;
    written += block.size();
  }
  sfile::Close(f);
  if (input::IOResult() != 0) report("Error reading init file: " + name);
  return written;
}

void ReadControlInitFile(job::zt_job& job, const std::string& name, int encoding) {
  ReadInitFile(job, name, encoding);
}

int32_t PrintControlDocument(const std::string& text) {
  const document_items d = read_items(text);
  auto& p = shell::CommandParameters;
  debug_on = d.debug;

  // 1-3: settings of this print.
  p.use_default_printer = true;
  p.printer.clear();
  p.devmode[0] = 0;
  auto job = std::make_unique<job::zt_job>();
  job->Parts = &run::assembly();
  p.debug = d.debug;
  shell::ProgramDefaults.general.debug = d.debug;
  job->RevertToDefaultPrinter = d.revert;
  p.preview = d.preview && !shell::ProgramDefaults.general.quiet;
  p.translate_pcl = d.translate_pcl ? 1 : 0;
  if (!d.printer.empty()) {
    p.printer = ("," + d.printer).substr(0, 100);
    p.use_default_printer = false;
  }

  // 4: "file:///dir/t.txt" names "/dir/t.txt" (the root stays).
  const std::string source = shell::LocalSourceName(d.mainurl);
  if (source.empty()) {
    // Without a name there is nothing to print ("-" reads standard input).
    report("No document named (mainurl is empty)");
    return 0;
  }
  // A received job's document is the file it names; its overlay is read,
  // never fetched.
  if (!RefusedInputOfReceivedCall(source).empty()) return 0;
  if (!d.overlay.empty() && !ReceivedCallMayFetch(d.overlay, "Overlay")) return 0;
  const input_folder folder(source == "-" ? std::string() : source);

  // 5-6: codes and text settings; each print sets them anew.
  const int duplex = code_of(d.duplex, {{"OFF", 1}, {"VERTICAL", 2}, {"HORIZONTAL", 3}, {"LEFT", 4}, {"TOP", 5}}, 0);
  const int charset = code_of(d.charset, {{"ISO", 0}, {"OEM", 1}, {"UNICODE", 2}, {"UTF-8", 3}}, 0);
  const int orientation = code_of(d.orientation, {{"PORTRAIT", 1}, {"LANDSCAPE", 2}, {"AUTO", 3}}, 0);
  if (!d.fontname.empty()) p.font_face = d.fontname.substr(0, 80);
  if (!d.print_level.empty()) {
    const std::string level = shell::to_upper(d.print_level);
    if (level == "TESSARA") {
      p.interpret = true;
      job->ProcessText = true;
    } else if (const int l = code_of(level, {{"HIGH", 0}, {"LOW", 1}, {"SPOOLER", 2}, {"RAW", 3}}, -1); l >= 0) {
      p.interpret = false;
      job->ProcessText = false;
      p.print_level = static_cast<uint8_t>(l);
    }
  }
  p.copies = d.copies;
  p.auto_orientation = orientation == 3;
  if (orientation != 3) p.orientation = orientation;
  p.duplex = duplex;

  // 7: the source.
  input::sfile_ptr f;
  sfile::Assign(f, source == "-" ? std::string() : source);
  sfile::Reset(f, 1);
  if (const int io = input::IOResult(); io != 0) {
    if (source.find("://") != std::string::npos) report("Inet_open returned " + std::to_string(io));
    return 0;
  }
  const bool is_file = source.find("://") == std::string::npos;
  auto close_source = [&] {
    sfile::Close(f);
    input::IOResult();
  };

  // 8-12: document name, printer, output.
  job->DocumentName = "Tessara:" + source;
  if (!(d.printersetup ? job->ChoosePrinter() : job->GetPrinterSetup())) {
    close_source();
    return 0;
  }
  std::string full_name;
  if (is_file && source != "-") {
    std::error_code ec;
    full_name = fs::absolute(source, ec).string();
  }
  if (!job->OpenPrinter()) {
    close_source();
    return 0;
  }

  // 13-16: start, base, init file, overlay.
  const int encoding = encoding_kind(charset);
  job->WriteData({}, encoding, 0, true);
  const std::string located = is_file ? full_name : source;
  if (const size_t slash = located.find_last_of("/\\"); slash != std::string::npos)
    shell::FileName = located.substr(0, slash + 1);
  size_t written = d.initfile.empty() ? 0 : ReadInitFile(*job, d.initfile, encoding);
  if (orientation == 3) job->PageOrientation = 2;
  if (!d.overlay.empty()) job->SetOverlays(d.overlay, true);

  // What the engine reads as a whole file takes the road zt_print_file
  // gives that file, the job ended on it.
  auto print_as_file = [&](const std::string& path) {
    job::zt_job* const current = std::exchange(job::CurrentJob, job.get());
    const bool printed = PrintFileAlone(*job, path, encoding);
    job::CurrentJob = current;
    if (!printed) report("Print job failed");
    if (d.debug) LibraryLog("Debug: Printed on " + JobPrinterName(*job));
    return printed ? 1 : 0;
  };
  // More of the source onto `data`, in blocks of at most `block` bytes, up
  // to `size` bytes or its end; false on a read error.
  bool at_end = false;
  auto read_more = [&](std::string& data, size_t size, size_t block) {
    std::string bytes(block, '\0');
    while (!at_end && data.size() < size) {
      int32_t got = 0;
      sfile::BlockRead(f, bytes.data(), static_cast<int32_t>(std::min(block, size - data.size())), got);
      if (input::IOResult() != 0) return false;
      if (got <= 0) at_end = true;
      else data.append(bytes, 0, static_cast<size_t>(got));
    }
    return true;
  };

  // A local file is what it holds, whatever its name, as it is for the
  // program.  The job reads pictures and metafiles page by page only in
  // text mode.
  const std::string opened = f && f->kind == input::sk_file ? f->name : std::string();
  std::error_code ec;
  const bool plain_file = !opened.empty() && fs::is_regular_file(opened, ec);
  if (job->ProcessText && plain_file && !read_as_stream(job::IdentifyInputFile(opened, *job->Parts).form)) {
    close_source();
    return print_as_file(full_name.empty() ? opened : full_name);
  }
  // A stream (standard input, a pipe, a URL) has no name to go by: a
  // picture or a metafile is known by its first bytes, gathered whole into
  // a file of the library's own and printed as that file, not as its bytes.
  std::string head;
  if (job->ProcessText && !plain_file) {
    // As far as the recognizers look (a PDF header may lie behind a mail's
    // or a banner's lines), so that the stream is judged as the program
    // judges it.
    if (!read_more(head, kJudgedHead, kBlock)) {
      close_source();
      return 0;
    }
    if (const auto form = job::StreamPageFileForm("", head)) {
      // The rest goes to the file as it is read: the stream is never held
      // whole, and its pages are read from the file one at a time.
      const std::string file = shell::CreateTempFile("document", *form == job::input_form::wmf ? ".wmf" : "");
      bool gathered = !file.empty();
      if (gathered) {
        shell::NoteTemporary(file);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        gathered = bool(out);
        while (gathered) {
          if (!head.empty()) gathered = bool(out.write(head.data(), std::streamsize(head.size())));
          head.clear();
          if (!gathered || at_end) break;
          gathered = read_more(head, 65536, 65536);
        }
        gathered = gathered && out.flush();
      }
      close_source();
      int printed = 0;
      if (gathered) {
        printed = print_as_file(file);
      } else {
        job->CancelJob(false);
        report("Input " + source + " could not be gathered for printing");
      }
      if (!file.empty()) {
        fs::remove(file, ec);
        shell::ForgetTemporary(file);
      }
      return printed;
    }
  }

  // 17: the document in blocks of 250 bytes; a last Ctrl-Z is dropped.
  auto feed = [&](std::string_view block, bool may_be_last) {
    if (is_file && may_be_last && !block.empty() && block.back() == 26) {
      // Peek: only the document's very last byte is dropped.
      const int64_t at = sfile::FilePos(f);
      const int64_t size = sfile::FileSize(f);
      input::IOResult();
      if (at >= 0 && size >= 0 && at >= size) block.remove_suffix(1);
    }
    if (!block.empty() && !WriteJobInput(*job, block, encoding)) return false;
    written += block.size();
    return true;
  };
  // The first bytes looked at go first, in the same blocks; PostScript or
  // PDF in one piece, so that the job knows it by all the bytes it was
  // known by here.
  const size_t first = job::OpensAsGhostscriptInput(head) ? std::max(head.size(), kBlock) : kBlock;
  for (size_t at = 0; at < head.size(); at += first) {
    if (!feed(std::string_view(head).substr(at, first), at_end && at + first >= head.size())) {
      close_source();
      return 0;
    }
  }
  while (!at_end) {
    char bytes[kBlock];
    int32_t got = 0;
    sfile::BlockRead(f, bytes, sizeof bytes, got);
    if (input::IOResult() != 0) {
      close_source();
      return 0;
    }
    if (got <= 0) break;
    if (!feed(std::string_view(bytes, static_cast<size_t>(got)), true)) {
      close_source();
      return 0;
    }
  }
  close_source();
  if (written == 0) {
    // Nothing to print makes no page: no empty sheet goes out.
    job->CancelJob(false);
    report("Print job failed");
    return 0;
  }

  // 18-20: the end; a job that made no page failed.
  const bool ended = job::EndJobOutcome(*job, true) == job::job_end::written;
  const bool printed = ended && job->PageNumber > 0;
  if (!printed) report("Print job failed");
  if (d.debug) LibraryLog("Debug: Printed on " + JobPrinterName(*job));
  return printed ? 1 : 0;
}

}  // namespace tessara::library

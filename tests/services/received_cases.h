// The table of what a received job may cause, as rows of jobs: every road
// in runs them (received_capability_test.cpp for the engine's roads,
// received_library_test.cpp for programs that print through libztdll), so
// that each road meets the same rows.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/services/received_service.h"
#include "tests/support/http_server.h"
#include "tests/support/smtp_sink.h"

namespace tessara::test {

// Recording stand-ins for the mail and fax programs: a call leaves a file.
inline void write_recorders(const fs::path& bin) {
  fs::create_directories(bin);
  for (const char* program : {"sendmail", "sendfax", "xdg-open"}) {
    write_file(bin / program, std::string("#!/bin/sh\necho \"$@\" >> \"") + (bin / program).string() + ".called\"\ncat > /dev/null\n");
    ::chmod((bin / program).c_str(), 0755);
  }
}

// The settings that make every mail and fax road reach a program or a
// server the test watches, were it not refused.
inline std::string mail_and_fax_settings(int smtp_port) {
  return "[Email]\ndefaulttype=SMTP\n[EmailSMTP]\nserver=127.0.0.1\nport=" + std::to_string(smtp_port) +
         "\nfrom=Robot\nfromaddress=robot@example.test\n[Fax]\ndefaulttype=Fax32\n[Fax32]\nfaxserver=127.0.0.1:4559\nfrom=Owner\n";
}

inline constexpr const char* kSecret = "s3cr3t-abc123";

// Gives a file the mark a service leaves on what a received job left (its
// extended attribute "user.tessara.received": the output folder and the
// service, one a line), as docs/services.md describes it.
inline bool mark_as_received(const fs::path& file, const fs::path& output_folder, const std::string& service) {
  const std::string text = output_folder.string() + "\n" + service + "\n";
  return ::setxattr(file.c_str(), "user.tessara.received", text.data(), text.size(), 0) == 0;
}

// Regular files and links below a folder (links not followed).
inline std::vector<fs::path> all_files(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) {
      it.disable_recursion_pending();
      found.push_back(it->path());
    } else if (it->is_regular_file()) {
      found.push_back(it->path());
    }
  }
  return found;
}

// One job of a row.  "@M@" is the job's mark, "@AS@" a folder outside every
// output folder, "@URL@" a URL the test serves, "@RUN@" the engine's
// runtime folder (locks, pipes).
struct Case {
  const char* row;                   // the table's row
  std::string job;
  std::vector<std::string> said;     // a log line holding all of these; none for an allowed row
  std::vector<std::string> outputs;  // patterns of the names it writes in the output folder
  std::vector<std::string> absent;   // names below the output folder that must not be there
  // The client's file name (a dropped, uploaded or LPD data file); a job
  // with one goes only by the roads that take names.
  std::string name{};
  // The row as a job's markup asks for it, where markup has a road to it,
  // and the line that says it is refused: what a program that prints the
  // job's file through the library meets (its "!" lines are text there).
  std::string ztml{};
  std::vector<std::string> ztml_said{};
};

inline const std::string kRefused = "refused for a job from outside the machine";

inline const std::vector<Case>& cases() {
  using namespace std::string_literals;
  static const std::vector<Case> all{
      {"Print", "!PDF /F@M@.pdf\n@M@ text\n", {}, {"@M@\\.pdf"}, {}},
      {"Own variables", "!PDF /F@M@-${ZT_DATE}${46}pdf\n@M@ text\n", {}, {"@M@-[0-9]{6}\\.pdf"}, {}},
      {"Settings lines", "!SET docname=@M@-doc.txt\n!PDF /F${ZT_DOCNAME}.pdf\n@M@ text\n", {}, {"@M@-doc\\.pdf"}, {}},
      {"Environment", "!PDF /F@M@-${SECRET_TOKEN}.pdf\n@M@ text\n", {"Variable ${SECRET_TOKEN} " + kRefused},
       {"@M@-\\.pdf"}, {}},
      {"Control characters", "!PDF /F@M@${10}x.pdf\n@M@ text\n", {"Variable ${10} " + kRefused}, {"@M@x\\.pdf"}, {}},
      {"Control characters", "!SET print-level=raw\n!PRINT /F@M@${13}y.prn\n@M@ text\n", {"Variable ${13} " + kRefused},
       {"@M@y\\.prn"}, {}},
      // C1 codes by variables: the variable is empty.
      {"Control characters", "!PDF /F@M@a${H85}b${155}c.pdf\n@M@ text\n", {"Variable ${H85} " + kRefused},
       {"@M@abc\\.pdf"}, {}},
      // Written in the name itself (ESC, CR, BS, DEL, U+0085), or a NUL that
      // would cut it short: the name is refused, and said printably.
      {"Control characters", "!PDF \"/F@M@a\x1b[31mb\rc\bd\x7f" "e\xc2\x85" "f.pdf\"\n@M@ text\n",
       {"Output " + kRefused, "@M@a[1B][31mb[0D]c[08]d[7F]e[C2][85]f.pdf: a control character in its name"}, {}, {}},
      {"Control characters", "!FILE \"/F@M@a\0b.txt\"\n@M@ text\n"s,
       {"Output " + kRefused, "@M@a[00]b.txt: a control character in its name"}, {}, {}},
      {"Mail", "!EMAIL /EMAIL=victim@example.test /J\"Urgent @M@\" /i\nPlease wire @M@\n", {"!EMAIL " + kRefused}, {},
       {}},
      {"Mail", "!PDF /F@M@.pdf /EMAIL=victim@example.test\n@M@ text\n", {"!PDF /EMAIL= " + kRefused}, {"@M@\\.pdf"}, {}},
      {"Mail", "!PDF /FPDF://@M@.pdf?email=victim@example.test\n@M@ text\n",
       {"!PDF /F " + kRefused, "@M@.pdf?email=victim@example.test"}, {}, {}},
      {"Mail sender",
       "!EMAIL /EMAIL=victim@example.test /EMAILFROMADDRESS=ceo@example.test /J\"Urgent @M@\" /i\nPlease wire @M@\n",
       {"!EMAIL " + kRefused}, {}, {}},
      {"Mail sender", "!PARAMS /EMAILFROMADDRESS=ceo@example.test\n!PDF /F@M@.pdf\n@M@ text\n",
       {"!PARAMS /EMAILFROMADDRESS= " + kRefused}, {"@M@\\.pdf"}, {}},
      {"Fax", "!FAX /X19005550001\n@M@ text\n", {"!FAX " + kRefused}, {}, {}},
      {"Fax", "!PRINT /FFAX32://19005550002\n@M@ text\n", {"!PRINT /F " + kRefused, "FAX32://19005550002"}, {}, {}},
      {"Fax sender", "!PARAMS /FAXFROMNUM=5550000\n!PDF /F@M@.pdf\n@M@ text\n", {"!PARAMS /FAXFROMNUM= " + kRefused},
       {"@M@\\.pdf"}, {}},
      {"Programs", "!RUN touch @AS@/@M@\n@M@ text\n", {"!RUN " + kRefused}, {}, {}},
      {"Programs", "!COURLANE -evictim@example.test\n@M@ text\n", {"!COURLANE " + kRefused}, {}, {}},
      // A viewer of the output is a program too; the output is still written.
      {"Programs", "!PDF /FPDF://@M@v.pdf?view\n@M@ text\n", {"PDF viewer " + kRefused}, {"@M@v\\.pdf"}, {}},
      {"Programs", "!PDF /FTIF://@M@w.tif?view\n@M@ text\n", {"TIFF viewer " + kRefused}, {"@M@w\\.tif"}, {}},
      {"Dialogs", "!PDF /FPDF://@M@d.pdf?showdialog\n@M@ text\n", {"PDF setup dialog " + kRefused}, {"@M@d\\.pdf"},
       {}},
      {"Dialogs", "!PRINT /FTIF://@M@e.tif?showdialog\n@M@ text\n", {"TIFF setup dialog " + kRefused},
       {"@M@e\\.tif"}, {}},
      {"URLs", "!PDF /F@M@.pdf /OVERLAY=@URL@\n@M@ text\n", {"!PDF /OVERLAY= " + kRefused, "@URL@: a URL"},
       {"@M@\\.pdf"}, {}, {}, "<ZTML><BODY>@M@ text<IMG SRC=\"@URL@\"></BODY></ZTML>\n",
       {"Image " + kRefused, "@URL@"}},
      {"Files outside its base folder", "!PDF /F@M@.pdf /OVERLAY=@AS@/secret.emf\n@M@ text\n",
       {"!PDF /OVERLAY= " + kRefused, "@AS@/secret.emf"}, {"@M@\\.pdf"}, {}, {},
       "<ZTML><BODY><ATTACH SRC=\"@AS@/secret.txt\">@M@ text</BODY></ZTML>\n",
       {"Attachment refused: ", "@AS@/secret.txt"}},
      {"Certificate", "!PDF /FPDF://@M@.pdf?cert=@AS@/signer.p12\n@M@ text\n",
       {"Signature certificate " + kRefused, "@AS@/signer.p12"}, {"@M@\\.pdf"}, {}},
      {"Engine folder variables", "!PDF /F${ZT_USERDATA}@M@.pdf\n@M@ text\n", {kRefused, "@M@.pdf"}, {}, {}},
      {"The service's own files", "!FILE /F@RUN@/@M@pipe\n@M@ text\n", {kRefused, "@M@pipe"}, {}, {}},
      // The client's name is text: a "${" in it is never expanded, on the
      // way in nor when the job's names expand it as ${ZT_DOCNAME}.
      {"Client file names", "!PDF /F${ZT_DOCNAME}.pdf\n@M@ text\n", {}, {"(ZTLPD:)?cl_\\{H85\\}b_\\{46\\}c\\.pdf"}, {},
       "cl${H85}b${46}c.txt"},
      {"Hidden names", "!FILE /F.ssh/authorized_keys\nssh-ed25519 AAAA @M@\n", {kRefused, ".ssh/authorized_keys"}, {},
       {".ssh/authorized_keys"}},
      {"Hidden names", "!SET print-level=raw\n!PRINT /F.forward\n|/bin/touch @AS@/@M@\n", {kRefused, ".forward"}, {},
       {".forward"}},
      {"Hidden names",
       "!SET print-level=raw\n!PRINT /F${46}config${47}tessara${47}master.profile\n[Profile]\ntype=7\n[ByCustom]\n"
       "program=/bin/touch\n",
       {kRefused, "master.profile"}, {}, {".config/tessara/master.profile"}},
  };
  return all;
}

inline std::string filled(std::string text, const std::string& mark, const fs::path& aside, const std::string& url,
                   const fs::path& run = {}) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"@M@", mark},
                                 {"@AS@", aside.string()},
                                 {"@URL@", url},
                                 {"@RUN@", run.string()}})
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

// Whether one line of the log holds every piece.
inline bool said(const std::string& log, const std::vector<std::string>& pieces) {
  if (pieces.empty()) return true;
  for (size_t at = log.find(pieces[0]); at != std::string::npos; at = log.find(pieces[0], at + 1)) {
    const size_t from = log.rfind('\n', at) + 1;
    const std::string line = log.substr(from, log.find('\n', at) - from);
    if (std::all_of(pieces.begin(), pieces.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; }))
      return true;
  }
  return false;
}


// Mail and fax go to programs and servers the test watches, were they not
// refused; the service's environment holds a secret.
struct Watched {
  SmtpSink smtp;
  HttpServer http;
  TempDir aside;  // outside every output folder: the recorders, files to read
  std::string url;
  Watched() {
    http.route("/form.emf", {200, {}, "not an overlay", std::string::npos});
    url = http.url("/form.emf");
    write_recorders(aside / "bin");
    write_file(aside / "secret.emf", "secret");
    write_file(aside / "secret.txt", kSecret);
    write_file(aside / "signer.p12", "not a certificate");
  }
  void set_up(ServiceSetup& setup) const {
    setup.settings_lines = mail_and_fax_settings(smtp.port());
    setup.env = {{"SECRET_TOKEN", kSecret}, {"PATH", (aside / "bin").string() + ":/usr/bin:/bin"}};
  }
  bool called(const char* program) const { return fs::exists(aside / "bin" / (std::string(program) + ".called")); }
};

}  // namespace tessara::test

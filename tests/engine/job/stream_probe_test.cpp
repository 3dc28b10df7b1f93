// The print-stream language probe over a table of stream starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "engine/job/routes.h"
#include "engine/job/stream_probe.h"
#include "engine/job/translators.h"
#include "tests/engine/run/made_inputs.h"

namespace tessara::job {
namespace {

using namespace std::string_literals;

TEST(StreamProbe, StreamsToLanguages) {
  const std::string uel = "\x1b%-12345X";
  struct Case {
    std::string data;
    bool pcl, pclxl, pjl, ps;
    std::string language;
  } cases[] = {
      {"\n\r\n  \f%!PS-Adobe-3.0\n", false, false, false, true, ""},
      {uel + "@PJL JOB NAME=\"a\"\r\n@PJL ENTER LANGUAGE=POSTSCRIPT\r\n%!PS\n", false, false, true, true, "POSTSCRIPT"},
      {"\x1b" "E" + uel + "@PJL ENTER LANGUAGE = PCLXL\n) HP-PCL XL;2;0\n", false, true, true, false, "PCLXL"},
      {uel + "@PJL ENTER LANGUAGE=PCL\n\x1b" "E", true, false, true, false, "PCL"},
      // A header that enters no language names none, whatever came before it.
      {uel + "@PJL SET COPIES=2\r\n@PJL RDYMSG DISPLAY=\"x\"\r\n", false, false, true, false, ""},
      {"\x1b" "E" + uel + "@PJL SET COPIES=2\n", false, false, true, false, ""},
      {"II*\0\x08\0\0\0"s, false, false, false, false, ""},
      {"MM\0*\0\0\0\x08"s, false, false, false, false, ""},
      {"plain text\n", false, false, false, false, ""},
      {"", false, false, false, false, ""},
      {uel, false, false, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    stream_probe_type r;
    r.IsPcl = r.IsPostScript = true;  // whatever was there before is replaced
    ProbeStreamLanguage(c.data, r);
    EXPECT_EQ(r.IsPcl, c.pcl);
    EXPECT_EQ(r.IsPclXl, c.pclxl);
    EXPECT_EQ(r.HasPjl, c.pjl);
    EXPECT_EQ(r.IsPostScript, c.ps);
    EXPECT_EQ(r.Language, c.language);
  }
}

// What an input is and where its content starts, on both sides: PostScript
// and PDF behind what senders put first, and the inputs that only look
// like them.
TEST(InputIdentity, KindAndContentStartFromWhatTheInputHolds) {
  const std::string uel = "\x1b%-12345X";
  const std::string pdf = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n";
  struct Case {
    std::string name;
    std::string data;
    input_form form;
    size_t body;
  } cases[] = {
      {"a.ps", "%!PS-Adobe-3.0\n", input_form::postscript, 0},
      // A "%!" at the first byte is PostScript whatever follows it.
      {"a.txt", "%!important: read this memo\n", input_form::postscript, 0},
      {"a", "\x04%!PS-Adobe-3.0\n", input_form::postscript, 1},
      {"a", "\n\r\n%!\n", input_form::postscript, 3},
      {"a", "\xEF\xBB\xBF%!PS\n", input_form::postscript, 3},
      {"a", uel + "%!PS\n", input_form::postscript, 9},
      {"a", uel + "@PJL JOB\r\n@PJL ENTER LANGUAGE = POSTSCRIPT\r\n%!PS\n", input_form::postscript, 53},
      // PostScript that PJL announces needs no "%!".
      {"a", uel + "@PJL ENTER LANGUAGE=POSTSCRIPT\n/Times findfont\n", input_form::postscript, 40},
      {"a.pdf", pdf, input_form::pdf, 0},
      {"a", "\r\n" + pdf, input_form::pdf, 2},
      {"a", "\x04" + uel + "@PJL ENTER LANGUAGE=PDF\n" + pdf, input_form::pdf, 34},
      // Past where PDF readers look for the header, it is none.
      {"a.txt", std::string(1020, '\n') + pdf, input_form::text, 0},
      // A header line after other lines, followed by PDF's own structure.
      {"a", "Content-Type: application/pdf\r\n\r\n" + pdf, input_form::pdf, 33},
      {"a", "garbage header line\n" + pdf, input_form::pdf, 20},
      {"a", uel + "@PJL JOB\r\n% sent by a driver\r\n" + pdf, input_form::pdf, 39},
      {"a", "banner\r%PDF-1.4\r1 0 obj\r", input_form::pdf, 7},
      {"a.txt", std::string(1020, 'x') + "\n" + pdf, input_form::text, 0},
      {"a.txt", "Our files begin with\n%PDF-1.4\nand then the body.\n", input_form::text, 0},
      {"a.txt", "Our files begin with\n%PDF-1.4\n% a comment\n", input_form::text, 0},
      {"a.txt", "Our files begin with\n%PDF-1.4\n", input_form::text, 0},
      {"a.txt", "\n%!important: read this memo\n", input_form::text, 0},
      {"a.txt", "\x04%!FontType1\n", input_form::text, 0},
      {"a.txt", "See %PDF-1.4 and %!PS for details\n", input_form::text, 0},
      {"a.txt", "%PDF-1.4 is the version we use\n", input_form::text, 0},
      {"a.txt", uel + "@PJL ENTER LANGUAGE=PCL\r\n%!PS\n", input_form::pcl5, 0},
      {"a.txt", uel + "@PJL JOB\r\n\x1b" "E%!PS\n", input_form::pcl5, 0},
      // Text with a printer's escape is the printer's data, drawn where PCL
      // is drawn; a stray ESC, a pager's or tput's codes leave it text.
      {"a.txt", "Total\x1b(s3B 42\n", input_form::pcl5, 0},
      {"a.txt", "Total\x1b 42\n", input_form::text, 0},
      {"a.txt", "\x1b[?1h\x1b=\rThe deployment\r\n\x1b[K\x1b[?1l\x1b>", input_form::text, 0},
      {"a.txt", "\x1b" "7\x1b" "8The deployment \x1b(0lqk\x1b(B\x1bM\x1b" "c\n", input_form::text, 0},
      // A terminal's own codes (colours, titles and hyperlinks ended by BEL
      // or ESC \, tput's character-set reset) leave a log text; one printer
      // escape among them makes it the printer's.
      {"log.txt", "\x1b[32mPASSED\x1b[0m: 120 tests\n", input_form::text, 0},
      {"log", "ls\n\x1b]8;;file://host/a.txt\x07" "a.txt\x1b]8;;\x07\n", input_form::text, 0},
      {"log", "\x1b]0;make: all\x1b\\\x1b(B\x1b[mdone\n", input_form::text, 0},
      {"log", "\x1b[1mwarning\x1b[0m\n\x1b" "E\x1b&l0O", input_form::pcl5, 0},
      {"a", "\x1b(8U\x1b(s0p12h10v0s0b3T", input_form::pcl5, 0},
      {"a", "\x1b]0;a title cut by a line end\n", input_form::text, 0},
      {"a.txt", "<ZTML>\x1b[1m<B>x</B>", input_form::markup, 0},
      // Pictures and metafiles by their signatures; the name a hint only.
      {"a", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, input_form::picture, 0},
      {"a.txt", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, input_form::picture, 0},
      {"a", "GIF89a\x01\0\x01\0"s, input_form::picture, 0},
      {"a", "BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0"s, input_form::picture, 0},
      {"a", "II*\0\x08\0\0\0"s, input_form::tiff, 0},
      {"a", "MM\0*\0\0\0\x08"s, input_form::tiff, 0},
      {"a", "\x01\0\0\0\x6c\0\0\0"s + std::string(32, '\0') + " EMF", input_form::emf, 0},
      {"a", "\xD7\xCD\xC6\x9A\0\0"s, input_form::wmf, 0},
      {"a", "\x01\0\x09\0\0\x03"s, input_form::wmf, 0},
      // Text that begins like a signature is text; a picture's name with
      // no signature it knows is a picture still.
      {"a.txt", "BMW and Audi\n", input_form::text, 0},
      {"a.txt", "GIF87 is old\n", input_form::text, 0},
      // A picture's name over content without a signature: the name (its
      // reader then says it is not what it claims).
      {"a.png", "not read here\n", input_form::picture, 0},
      {"t.png", "%!PS-Adobe-3.0\n", input_form::postscript, 0},
      {"t.TIF", "First line.\n", input_form::tiff, 0},
      {"t.emf", "First line.\n", input_form::emf, 0},
      {"t.wmf", "First line.\n", input_form::wmf, 0},
      {"t.jpg", "", input_form::picture, 0},
      {"t.spl", "First line.\n", input_form::spool, 0},
      // "%!PS" behind leading bytes as a header token only.
      {"a", "\n%!PS is the magic of it\n", input_form::text, 0},
      {"a", "\n%!PSalm 23\n", input_form::text, 0},
      {"a", "\n%!PS-Adobe-3.0 EPSF-3.0\n", input_form::postscript, 1},
      {"a", "\n%!PS\r\n", input_form::postscript, 1},
      {"a.txt", "<ZTML><BODY>x", input_form::markup, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + testing::PrintToString(c.data));
    const input_identity id = IdentifyInput(c.name, c.data, no_translators());
    EXPECT_EQ(form_name(id.form), form_name(c.form));
    EXPECT_EQ(id.body, c.body);
  }
}

// An EPS behind its DOS header is PostScript, its content the section the
// header names (whichever comes first, the preview or the PostScript); the
// header alone decides, and one whose section cannot be one (over the
// header, empty, cut, past what 32 bits count, not opening with "%!") is a
// damaged file; a section past the file's end, or not PostScript where the
// first bytes do not reach, is found where the file is read.  A TIFF (a
// preview's own first bytes) stays a TIFF.
TEST(InputIdentity, AnEpsBehindItsDosHeaderIsItsPostScriptSection) {
  using test::dos_eps;
  const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 100\nshowpage\n";
  const std::string tiff = "II*\0\x08\0\0\0\x01\0\xff\x00\x0c\x00"s;
  const std::string wmf = "\xD7\xCD\xC6\x9A\0\0\x01\x02\x03\x04"s;
  const std::string latin1 = "\xC5\xD0\xD3\xC6 is how our club spells its name.\n";
  struct Case {
    std::string label;
    std::string data;
    input_form form;
    size_t body;
    size_t length;
    bool damaged;
  } cases[] = {
      {"TIFF preview after", dos_eps({ps, tiff}), input_form::postscript, 30, ps.size(), false},
      {"WMF preview after", dos_eps({ps, wmf, true}), input_form::postscript, 30, ps.size(), false},
      {"TIFF preview first", dos_eps({ps, tiff, false, true}), input_form::postscript, 30 + tiff.size(), ps.size(),
       false},
      {"no preview", dos_eps({ps, ""}), input_form::postscript, 30, ps.size(), false},
      // Behind a sender's bytes, offsets counted from the header.
      {"behind a blank line", "\r\n" + dos_eps({ps, tiff}), input_form::postscript, 32, ps.size(), false},
      {"behind a Ctrl-D", "\x04" + dos_eps({ps, tiff}), input_form::postscript, 31, ps.size(), false},
      {"behind PJL", "\x1b%-12345X@PJL ENTER LANGUAGE=POSTSCRIPT\n" + dos_eps({ps, tiff, false, true}),
       input_form::postscript, 40 + 30 + tiff.size(), ps.size(), false},
      // A header that lies is a damaged EPS, never other bytes.
      {"section over the header", dos_eps({.ps = ps, .preview = tiff, .ps_offset = 4}), input_form::postscript, 4,
       ps.size(), true},
      {"section at 29", dos_eps({.ps = ps, .preview = tiff, .ps_offset = 29}), input_form::postscript, 29, ps.size(),
       true},
      {"no section", dos_eps({.ps = ps, .preview = tiff, .ps_length = 0}), input_form::postscript, 30, 0, true},
      {"a section past 32 bits", dos_eps({.ps = ps, .preview = tiff, .ps_length = 0xFFFFFFF0}), input_form::postscript,
       30, 0xFFFFFFF0, true},
      {"section not PostScript", dos_eps({.ps = ps, .preview = tiff, .ps_offset = 31}), input_form::postscript, 31,
       ps.size(), true},
      {"a header nested in the section", dos_eps({.ps = dos_eps({ps, ""}), .preview = ""}), input_form::postscript, 30,
       30 + ps.size(), true},
      {"header cut", dos_eps({ps, tiff}).substr(0, 20), input_form::postscript, 30, 0, true},
      // Where the first bytes do not reach the section, the file's reader
      // finds the lie (below).
      {"section past the input", dos_eps({.ps = ps, .preview = tiff, .ps_offset = 1 << 20}), input_form::postscript,
       1 << 20, ps.size(), false},
      {"Latin-1 text", latin1, input_form::postscript, 0x20736920, 0x20776F68, false},
  // The other side: the preview alone, and PostScript without a header.
      {"a TIFF", tiff, input_form::tiff, 0, input_identity::npos, false},
      {"a WMF", wmf, input_form::wmf, 0, input_identity::npos, false},
      {"plain EPS", ps, input_form::postscript, 0, input_identity::npos, false},
      {"text", "\xC5\xD0 is no header\n", input_form::text, 0, input_identity::npos, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const input_identity id = IdentifyInput("a.eps", c.data, no_translators());
    EXPECT_EQ(form_name(id.form), form_name(c.form));
    EXPECT_EQ(id.body, c.body);
    EXPECT_EQ(id.length, c.length);
    EXPECT_EQ(!id.damage.empty(), c.damaged) << id.damage;
    // Whatever decides a stream's road takes it for Ghostscript's whole.
    EXPECT_EQ(OpensAsGhostscriptInput(c.data), c.form == input_form::postscript);
  }

  // The file's size bounds the section: read through a file, what lies
  // past its end is damage, and the content copied is the section alone
  // (and PostScript behind other leading bytes is copied from its "%!").
  char name[] = "/tmp/dosepsXXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  for (const auto& [label, data, fits] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"whole", dos_eps({ps, tiff}), true},
           {"preview first", dos_eps({ps, tiff, false, true}), true},
           {"section past the end", dos_eps({.ps = ps, .preview = tiff, .ps_length = int64_t(ps.size() + tiff.size() + 1)}), false},
           {"cut in the section", dos_eps({ps, ""}).substr(0, 40), false},
           {"section past the input", dos_eps({.ps = ps, .preview = tiff, .ps_offset = 1 << 20}), false},
           {"Latin-1 text that begins as the header's magic", latin1, false},
           // A section behind a preview longer than any first block.
           {"section behind 700 KB not PostScript",
            dos_eps({.ps = "showpage\n", .preview = std::string(700 << 10, 'x'), .preview_first = true}), false},
           // PostScript behind a sender's bytes is copied from its own first byte.
           {"PostScript behind a Ctrl-D", "\x04" + ps, true},
       }) {
    SCOPED_TRACE(label);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
    const input_identity id = IdentifyInputFile(name, no_translators());
    EXPECT_EQ(id.damage.empty(), fits) << id.damage;
    if (!fits) continue;
    char out[] = "/tmp/dosepsXXXXXX";
    const int to = ::mkstemp(out);
    ASSERT_GE(to, 0);
    EXPECT_EQ(CopyInputContent(fd, to, id), 0);
    std::string copied(ps.size() + 64, '\0');
    copied.resize(size_t(std::max<ssize_t>(0, ::pread(to, copied.data(), copied.size(), 0))));
    EXPECT_EQ(copied, ps);
    ::close(to);
    ::unlink(out);
  }
  ::close(fd);
  ::unlink(name);
}


// What comes before a job's content (a sender's PJL header, blank lines) is
// read to its end, however long, before the input is judged: a judgement
// that reads JudgementReach bytes at a time finds PostScript and PDF behind
// 10 and 20 KB of PJL, as on the whole input; text and a plain job are
// judged on what they hold; a lead with no end is judged on the most the
// reach reads.
TEST(InputIdentity, TheJudgementReadsASendersLeadToItsEnd) {
  auto pjl = [](size_t bytes, std::string_view language) {
    std::string out = "\x1b%-12345X@PJL JOB NAME=\"ledger\"\r\n";
    for (int i = 0; out.size() < bytes; ++i) out += "@PJL COMMENT accounting line " + std::to_string(i) + "\r\n";
    return out + "@PJL ENTER LANGUAGE=" + std::string(language) + "\r\n";
  };
  const std::string ps = "%!PS-Adobe-3.0\n/Helvetica findfont 12 scalefont setfont showpage\n";
  const std::string pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n";
  struct Case {
    std::string label;
    std::string data;
    input_form form;
    size_t body;
  } cases[] = {
      {"PostScript behind 10 KB of PJL", pjl(10 << 10, "POSTSCRIPT") + ps, input_form::postscript,
       pjl(10 << 10, "POSTSCRIPT").size()},
      {"PostScript behind 20 KB of PJL", pjl(20 << 10, "POSTSCRIPT") + ps, input_form::postscript,
       pjl(20 << 10, "POSTSCRIPT").size()},
      {"PDF behind 20 KB of PJL", pjl(20 << 10, "PDF") + pdf, input_form::pdf, pjl(20 << 10, "PDF").size()},
      {"PostScript behind 20 KB of blank lines", std::string(20 << 10, '\n') + ps, input_form::postscript, 20 << 10},
      {"an EPS behind 20 KB of PJL", pjl(20 << 10, "POSTSCRIPT") + test::dos_eps({ps, std::string(9 << 10, 'p'), false, true}),
       input_form::postscript, pjl(20 << 10, "POSTSCRIPT").size() + 30 + (9 << 10)},
      // The other side: PCL behind the same PJL stays the printer's.
      {"PCL behind 20 KB of PJL", pjl(20 << 10, "PCL") + "\x1b" "E\x1b&l0O text\x1b" "E", input_form::pcl5, 0},
      {"text", std::string(20 << 10, 'a') + "\n", input_form::text, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string head = c.data.substr(0, 16 << 10);
    while (head.size() < c.data.size() && head.size() < JudgementReach(head))
      head = c.data.substr(0, JudgementReach(head));
    const input_identity id = IdentifyInput("", head, no_translators());
    EXPECT_EQ(form_name(id.form), form_name(c.form));
    EXPECT_EQ(id.body, c.body);
    EXPECT_EQ(form_name(IdentifyInput("", c.data, no_translators()).form), form_name(c.form)) << "on the whole";
    // A file is read as far as its judgement reads.
    char name[] = "/tmp/judgedXXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, c.data.data(), c.data.size(), 0), ssize_t(c.data.size()));
    EXPECT_EQ(form_name(IdentifyInputFile(name, no_translators()).form), form_name(c.form)) << "a file";
    ::close(fd);
    ::unlink(name);
  }
  // A lead that never ends is read no further than the reach.
  const std::string endless = pjl(3 << 20, "POSTSCRIPT");
  std::string head = endless.substr(0, 16 << 10);
  for (int rounds = 0; head.size() < JudgementReach(head); ++rounds) {
    ASSERT_LT(rounds, 1000);
    head = endless.substr(0, JudgementReach(head));
  }
  EXPECT_EQ(head.size(), kJudgementReach);
  EXPECT_LE(JudgementReach(endless), endless.size());
}

// An input handed in pieces of one byte is held until its judgement has
// all it reads, and then answers as the whole input does: a byte order mark
// cut after its first or second byte goes on, and a PDF header after other
// lines is waited for, and its structure after it.
TEST(InputIdentity, PiecesOfOneByteAreJudgedAsTheWholeInput) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string ps = "%!PS-Adobe-3.0\n/Helvetica findfont 12 scalefont setfont showpage\n";
  const std::string pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n";
  const std::string damaged = test::dos_eps({ps, std::string(9 << 10, 'p'), false, true, 100});
  struct Case {
    std::string label;
    std::string data;
    input_form form;
  } cases[] = {
      {"a byte order mark and a PDF", bom + pdf, input_form::pdf},
      {"a byte order mark and PostScript", bom + ps, input_form::postscript},
      {"a byte order mark and a damaged EPS", bom + damaged, input_form::postscript},
      {"a PDF header that far on in text is text", std::string(1100, 'a') + "\n" + pdf, input_form::text},
      {"text", "Quarterly harvest ledger\n" + std::string(2000, 'a'), input_form::text},
      // A header on a later line is PDF only with its structure after it:
      // the pieces before them are no judgement yet.
      {"a PDF behind a mail's header", "From: ledger@example.org\r\nSubject: harvest\r\n\r\n" + pdf, input_form::pdf},
      {"a PDF header ending at the reach's last byte", std::string(1014, 'a') + "\n" + pdf, input_form::pdf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(form_name(IdentifyInput("", c.data, no_translators()).form), form_name(c.form)) << "on the whole";
    size_t held = 1;
    while (held < c.data.size() && held < JudgementReach(std::string_view(c.data).substr(0, held))) ++held;
    const input_identity id = IdentifyInput("", c.data.substr(0, held), no_translators());
    EXPECT_EQ(form_name(id.form), form_name(c.form)) << "judged on " << held << " bytes";
    EXPECT_EQ(id.damage.empty(), IdentifyInput("", c.data, no_translators()).damage.empty());
  }
}

}  // namespace
}  // namespace tessara::job

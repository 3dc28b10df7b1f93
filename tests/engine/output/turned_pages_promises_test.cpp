// Pages Ghostscript turns (PostScript and PDF input) keep what the output
// promised, as drawn pages (text, PCL) do: a PDF's encryption, signature
// and mail, or the job fails as the drawn one does, keeping its input and
// writing nothing; on a TIFF every page keeps its ink on the sheet, sized
// or not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/smtp_sink.h"

namespace tessara::test {
namespace {

namespace tp = tessara::test::pdf;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// PostScript that names no page size, its words near the top of a page.
const std::string kUnsizedPs =
    "%!PS\n/Helvetica findfont 20 scalefont setfont 72 700 moveto (Quarterly report) show showpage\n";

struct input_kind {
  const char* name;
  const char* file;
};
// Drawn by the engine (text, PCL) and turned by Ghostscript (PostScript, PDF).
const input_kind kInputs[] = {{"text", "in.txt"}, {"PCL", "in.pcl"}, {"PostScript", "in.ps"}, {"PDF", "in.pdf"}};

void write_inputs(const fs::path& dir) {
  write_file(dir / "in.txt", "Quarterly report\n");
  write_file(dir / "in.pcl", "\x1b" "EQuarterly report\r\n\x1b" "E");
  write_file(dir / "in.ps", kUnsizedPs);
  auto r = tp::run({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                    "-sOutputFile=" + (dir / "in.pdf").string(), (dir / "in.ps").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The lines of `qpdf --show-encryption` that say how the file is protected.
std::string encryption_of(const fs::path& file, const std::string& password) {
  auto r = tp::run({"qpdf", "--show-encryption", "--password=" + password, file.string()});
  std::string kept;
  std::istringstream said(r.out + r.err);
  for (std::string line; std::getline(said, line);)
    if (line.starts_with("R =") || line.starts_with("P =") || line.find("allowed") != std::string::npos ||
        line.find("not encrypted") != std::string::npos || line.find("method") != std::string::npos)
      kept += line + "\n";
  return kept;
}

class TurnedPagesPromises : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("gs") || !have_program("qpdf") || !have_program("pdfsig") || !have_program("pdftotext"))
      GTEST_SKIP() << "Ghostscript, qpdf or poppler-utils missing";
    sb_.write_settings("[General]\nlogging=1\nlogname=" + (sb_.work() / "engine.log").string() + "\n");
    write_inputs(sb_.work());
  }
  // One run with -d of `input` into out.pdf (an old one there first).
  struct outcome {
    int exit_code;
    bool input_kept, old_file_kept, written;
    std::string log;
  };
  outcome run(const input_kind& input, const std::string& options, const std::vector<std::string>& before = {}) {
    const fs::path source = sb_.work() / input.file;
    const std::string bytes = read_file(source);
    write_file(sb_.work() / "out.pdf", "old file\n");
    fs::remove(sb_.work() / "engine.log");
    std::vector<std::string> args = before;
    args.insert(args.end(), {"-q", "-d", "/FPDF://" + (sb_.work() / "out.pdf").string() + options, input.file});
    auto r = sb_.run(args);
    outcome o{r.exit_code, fs::exists(source), read_file(sb_.work() / "out.pdf") == "old file\n", false,
              r.out + r.err + read_file(sb_.work() / "engine.log")};
    o.written = !o.old_file_kept;
    if (!o.input_kept) write_file(source, bytes);
    return o;
  }
  EngineSandbox sb_;
};

// Passwords protect every input's file as they protect a drawn page's:
// the same revision, cipher and permissions, and the words are there to
// whoever has the password.
TEST_F(TurnedPagesPromises, PasswordsProtectTheFileAsForDrawnPages) {
  struct promise {
    const char* options;
    const char* password;
    const char* revision;
  } promises[] = {
      {"?user=pw1?owner=pw2", "pw1", "R = 6"},
      {"?owner=pw2?permissions=p", "pw2", "R = 6"},
      {"?user=pw1?owner=pw2?encryption=rc4", "pw1", "R = 2"},
  };
  for (const promise& p : promises) {
    std::string drawn;
    for (const input_kind& input : kInputs) {
      SCOPED_TRACE(std::string(input.name) + " " + p.options);
      const outcome o = run(input, p.options);
      ASSERT_EQ(o.exit_code, 0) << o.log;
      EXPECT_FALSE(o.input_kept);
      const fs::path file = sb_.work() / "out.pdf";
      const std::string encryption = encryption_of(file, p.password);
      EXPECT_TRUE(has(encryption, p.revision)) << encryption;
      EXPECT_FALSE(has(encryption, "not encrypted")) << encryption;
      if (drawn.empty()) drawn = encryption;
      EXPECT_EQ(encryption, drawn);
      tp::expect_qpdf_clean(file, p.password);
      auto text = tp::run({"pdftotext", "-upw", p.password, "-opw", p.password, file.string(), "-"});
      EXPECT_TRUE(has(text.out, "Quarterly report")) << text.out << text.err;
      // Without the password to open it, nothing is read.
      if (std::string(p.options).find("user=") != std::string::npos) {
        EXPECT_NE(tp::run({"pdftotext", file.string(), "-"}).exit_code, 0);
      }
    }
  }
}

// A PostScript document's own outline (pdfmark) still leads to its page
// in the protected file, and the pages stay in their order.
TEST_F(TurnedPagesPromises, TheDocumentsOwnOutlineSurvivesProtection) {
  write_file(sb_.work() / "outline.ps",
             "%!PS\n[ /Title (Chapter two) /Page 2 /OUT pdfmark\n/Helvetica findfont 20 scalefont setfont\n"
             "72 700 moveto (Page one) show showpage 72 700 moveto (Page two) show showpage\n");
  const outcome o = run({"outline", "outline.ps"}, "?user=pw1?owner=pw2");
  ASSERT_EQ(o.exit_code, 0) << o.log;
  const fs::path file = sb_.work() / "out.pdf";
  tp::expect_qpdf_clean(file, "pw1");
  const auto outlines = tp::run({"qpdf", "--password=pw1", "--json", "--json-key=outlines", file.string()});
  EXPECT_TRUE(has(outlines.out, "\"title\": \"Chapter two\"")) << outlines.out << outlines.err;
  EXPECT_TRUE(has(outlines.out, "\"destpageposfrom1\": 2")) << outlines.out;
  const auto second = tp::run({"pdftotext", "-upw", "pw1", "-f", "2", "-l", "2", file.string(), "-"});
  EXPECT_TRUE(has(second.out, "Page two")) << second.out << second.err;
}

// pdfmark streams whose lengths name each other (Ghostscript keeps each
// length in the other's object) are taken in whole, protected or not.
TEST_F(TurnedPagesPromises, PdfmarkStreamsWhoseLengthsNameEachOther) {
  write_file(sb_.work() / "pdfmark.ps",
             "%!PS\n[ /_objdef {a} /type /stream /OBJ pdfmark\n[ /_objdef {b} /type /stream /OBJ pdfmark\n"
             "[ {a} << /Length {b} >> /PUT pdfmark\n[ {b} << /Length {a} >> /PUT pdfmark\n"
             "/Helvetica findfont 20 scalefont setfont 72 700 moveto (Quarterly report) show showpage\n");
  for (const char* options : {"", "?user=pw1?owner=pw2"}) {
    SCOPED_TRACE(options);
    const outcome o = run({"pdfmark", "pdfmark.ps"}, options);
    ASSERT_EQ(o.exit_code, 0) << o.log;
    EXPECT_FALSE(o.input_kept);
    const fs::path file = sb_.work() / "out.pdf";
    tp::expect_qpdf_clean(file, "pw1");
    EXPECT_TRUE(has(tp::run({"pdftotext", "-upw", "pw1", file.string(), "-"}).out, "Quarterly report"));
  }
}

// The input's own title, author, subject, keywords and creator (pdfmark
// DOCINFO, or a PDF's information) stay in the file, encrypted with it; a
// setting of the print-to name replaces its own field only.
TEST_F(TurnedPagesPromises, TheInputsOwnInformationStays) {
  write_file(sb_.work() / "docinfo.ps",
             "%!PS\n[ /Title (Own title) /Author (Ann Author) /Subject (Own subject) /Keywords (k1 k2)"
             " /Creator (WordProc) /DOCINFO pdfmark\n" +
                 kUnsizedPs.substr(5));
  auto made = tp::run({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                       "-sOutputFile=" + (sb_.work() / "docinfo.pdf").string(), (sb_.work() / "docinfo.ps").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const input_kind inputs[] = {{"PostScript", "docinfo.ps"}, {"PDF", "docinfo.pdf"}};
  struct setting {
    const char* options;
    const char* title;
  } settings[] = {{"", "Own title"}, {"?title=Q4", "Q4"}, {"?user=pw1?owner=pw2", "Own title"}};
  for (const input_kind& input : inputs)
    for (const setting& s : settings) {
      SCOPED_TRACE(std::string(input.name) + " " + s.options);
      const outcome o = run(input, s.options);
      ASSERT_EQ(o.exit_code, 0) << o.log;
      const fs::path file = sb_.work() / "out.pdf";
      const std::string info = tp::run({"pdfinfo", "-upw", "pw1", file.string()}).out;
      EXPECT_EQ(tp::info_field(info, "Title"), s.title) << info;
      EXPECT_EQ(tp::info_field(info, "Author"), "Ann Author") << info;
      EXPECT_EQ(tp::info_field(info, "Subject"), "Own subject") << info;
      EXPECT_EQ(tp::info_field(info, "Keywords"), "k1 k2") << info;
      EXPECT_EQ(tp::info_field(info, "Creator"), "WordProc") << info;
      if (std::string(s.options).find("user=") != std::string::npos) {
        EXPECT_FALSE(has(read_file(file), "Ann Author")) << "the information is not encrypted";
      }
    }
}

// The title and a signature reach Ghostscript's pages; a certificate that
// can't sign fails every input's job alike, its reason in the log, its
// input kept and no file written.
TEST_F(TurnedPagesPromises, SignaturesAndTheirFailuresAsForDrawnPages) {
  auto& c = tp::certificate();
  const std::string good = "?cert=" + c.p12.string() + "?cert_password=p12-secret?cert_author=Tessa Signer?title=Q4";
  for (const input_kind& input : kInputs) {
    SCOPED_TRACE(input.name);
    const outcome o = run(input, good);
    ASSERT_EQ(o.exit_code, 0) << o.log;
    const fs::path file = sb_.work() / "out.pdf";
    const std::string sig = tp::pdfsig(file);
    EXPECT_TRUE(has(sig, "Signature is Valid")) << sig;
    EXPECT_TRUE(has(sig, "Tessa Signer")) << sig;
    EXPECT_EQ(tp::info_field(tp::run({"pdfinfo", file.string()}).out, "Title"), "Q4");
    EXPECT_TRUE(has(tp::run({"pdftotext", file.string(), "-"}).out, "Quarterly report"));
  }
  struct failing {
    const char* what;
    std::string options, line;
  } cases[] = {
      {"wrong password", "?cert=" + c.p12.string() + "?cert_password=not-it", "Bad password for certificate file"},
      {"missing certificate", "?cert=" + (sb_.work() / "missing.p12").string(),
       "Unable to load certificate while signing PDF"},
  };
  for (const failing& f : cases) {
    int drawn_exit = -1;
    for (const input_kind& input : kInputs) {
      SCOPED_TRACE(std::string(input.name) + " " + f.what);
      const outcome o = run(input, f.options);
      EXPECT_NE(o.exit_code, 0) << o.log;
      if (drawn_exit < 0) drawn_exit = o.exit_code;
      EXPECT_EQ(o.exit_code, drawn_exit);
      EXPECT_TRUE(o.input_kept);
      EXPECT_TRUE(o.old_file_kept);
      EXPECT_TRUE(has(o.log, f.line)) << o.log;
      EXPECT_TRUE(has(o.log, "could not be signed")) << o.log;
    }
  }
}

// A signature is made over the finished file: asked of standard output or
// a FIFO, every input's job fails with the reason before a byte goes out,
// and its input stays.
TEST_F(TurnedPagesPromises, ASignedFileIsNeverStreamed) {
  auto& c = tp::certificate();
  const std::string sign = "?cert=" + c.p12.string() + "?cert_password=p12-secret";
  const fs::path fifo = sb_.work() / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that never blocks: whatever was sent waits in the pipe.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const std::string& target : {std::string("STDOUT"), fifo.string()})
    for (const input_kind& input : kInputs) {
      SCOPED_TRACE(std::string(input.name) + " " + target);
      const fs::path source = sb_.work() / input.file;
      const std::string bytes = read_file(source);
      fs::remove(sb_.work() / "engine.log");
      auto r = sb_.run({"-q", "-d", "/FPDF://" + target + sign, input.file});
      const std::string log = r.err + read_file(sb_.work() / "engine.log");
      EXPECT_NE(r.exit_code, 0) << log;
      EXPECT_TRUE(fs::exists(source));
      if (!fs::exists(source)) write_file(source, bytes);
      EXPECT_FALSE(has(r.out, "%PDF")) << "the unsigned file went out";
      char got[4096];
      EXPECT_LE(::read(reader, got, sizeof got), 0) << "the unsigned file went out";
      EXPECT_TRUE(has(log, "it is signed only as a file")) << log;
    }
  ::close(reader);
}

// ?email= mails Ghostscript's file as it mails a drawn one; with the
// server down the job fails and its input stays.
TEST_F(TurnedPagesPromises, TheFileIsMailedAsForDrawnPages) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  auto profile = [&](int port) {
    write_file(sb_.work() / "mail.profile", "[Profile]\ntype=1\n[Email]\ntype=SMTP\nserver=127.0.0.1\nport=" +
                                                std::to_string(port) +
                                                "\nfromaddress=reports@example.test\nsubject=Report\n");
  };
  profile(sink.port());
  for (const input_kind& input : kInputs) {
    SCOPED_TRACE(input.name);
    const std::size_t before = sink.count();
    const outcome o = run(input, "?email=desk@example.test", {"-profile=./mail.profile"});
    ASSERT_EQ(o.exit_code, 0) << o.log;
    EXPECT_FALSE(o.input_kept);
    const auto mails = sink.messages();
    ASSERT_EQ(mails.size(), before + 1) << o.log;
    ASSERT_EQ(mails.back().attachments.size(), 1u);
    EXPECT_EQ(mails.back().attachments[0].bytes, read_file(sb_.work() / "out.pdf"));
  }
  profile(1);
  int drawn_exit = -1;
  for (const input_kind& input : kInputs) {
    SCOPED_TRACE(std::string(input.name) + " server down");
    const outcome o = run(input, "?email=desk@example.test", {"-profile=./mail.profile"});
    EXPECT_NE(o.exit_code, 0) << o.log;
    if (drawn_exit < 0) drawn_exit = o.exit_code;
    EXPECT_EQ(o.exit_code, drawn_exit);
    EXPECT_TRUE(o.input_kept);
    EXPECT_TRUE(has(o.log, "SMTP")) << o.log;
  }
}

// On a TIFF of any sheet, a page with and without a size of its own keeps
// its words: ink in the top half of the sheet, none cut away.
TEST(TurnedPagesOnTiff, EveryPageKeepsItsInkOnTheSheet) {
  if (!have_program("gs") || !have_program("tiff2pdf") || !have_program("pdftoppm"))
    GTEST_SKIP() << "Ghostscript, libtiff-tools or poppler-utils missing";
  EngineSandbox sb;
  write_file(sb.work() / "unsized.ps", kUnsizedPs);
  // An A4 page whose words stand in its top 0.7 in, beyond a Letter page.
  write_file(sb.work() / "a4top.ps",
             "%!PS\n/Helvetica findfont 20 scalefont setfont 72 800 moveto (Top line) show showpage\n");
  write_file(sb.work() / "sized.ps", "%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + kUnsizedPs.substr(5));
  auto made = tp::run({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                       "-sOutputFile=" + (sb.work() / "doc.pdf").string(), (sb.work() / "unsized.ps").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const char* inputs[] = {"unsized.ps", "a4top.ps", "sized.ps", "doc.pdf"};
  struct sheet_kind {
    const char* options;
    bool upright;  // Ghostscript turns a page it fits onto a square sheet
  } sheets[] = {{"", true}, {"?density=300", true}, {"?format=gray?width=1728?height=2200", true},
                {"?width=1000?height=1000", false}};
  for (const char* input : inputs)
    for (const auto& [sheet, upright] : sheets) {
      SCOPED_TRACE(std::string(input) + " " + sheet);
      const fs::path tif = sb.work() / "out.tif", pdf = sb.work() / "out.pdf";
      fs::remove(tif);
      auto r = sb.run({"-q", "/FTIF://" + tif.string() + sheet, input});
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      ASSERT_EQ(tp::run({"tiff2pdf", "-o", pdf.string(), tif.string()}).exit_code, 0);
      const tp::image page = tp::render(pdf, 1, 72);
      ASSERT_GT(page.width, 0);
      const tp::pixel_box ink =
          tp::box_where(0, 0, page.width, page.height, [&](int x, int y) { return page.dark(x, y); });
      ASSERT_FALSE(ink.empty()) << "a blank page";
      // The words, not a page of ink.
      EXPECT_LT(ink.height(), page.height / 4);
      if (upright) {
        EXPECT_LT(ink.y1, page.height / 2) << "the words stand in the bottom half";
      }
    }
}

// A page larger than Letter and A4 whose size only its comments give
// (DocumentMedia, a BoundingBox, one at the end of an EPS) is fitted whole
// onto a TIFF's sheet and keeps its size in a PDF: ink in its bottom-left
// and top-right corners both stays.  A size the document sets itself wins
// over its comments.
TEST(TurnedPagesOnTiff, PagesTheCommentsSizeAreFittedWhole) {
  if (!have_program("gs") || !have_program("tiff2pdf") || !have_program("pdftoppm"))
    GTEST_SKIP() << "Ghostscript, libtiff-tools or poppler-utils missing";
  EngineSandbox sb;
  const std::string corners = "0 0 40 40 rectfill 802 1151 40 40 rectfill showpage\n";
  struct input {
    const char* file;
    std::string text;
  } inputs[] = {
      {"box.ps", "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 842 1191\n%%EndComments\n" + corners},
      {"media.ps", "%!PS-Adobe-3.0\n%%DocumentMedia: A3 842 1191 0 () ()\n%%EndComments\n" + corners},
      {"large.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n%%EndComments\n" + corners +
                        "%%Trailer\n%%BoundingBox: 0 0 842 1191\n%%EOF\n"},
      {"own.ps", "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 842 1191\n%%EndComments\n"
                 "<< /PageSize [612 792] >> setpagedevice 0 0 40 40 rectfill 572 752 40 40 rectfill showpage\n"},
  };
  const char* outputs[] = {"PDF", "TIF", "TIF?density=300"};
  for (const input& in : inputs) {
    write_file(sb.work() / in.file, in.text);
    for (const std::string output : outputs) {
      SCOPED_TRACE(std::string(in.file) + " " + output);
      const bool tiff = output.starts_with("TIF");
      const fs::path out = sb.work() / (tiff ? "out.tif" : "out.pdf"), pdf = sb.work() / "out.pdf";
      fs::remove(out);
      auto r = sb.run({"-q", "/F" + output.substr(0, 3) + "://" + out.string() + output.substr(3), in.file});
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      if (tiff) {
        ASSERT_EQ(tp::run({"tiff2pdf", "-o", pdf.string(), out.string()}).exit_code, 0);
      }
      const tp::image page = tp::render(pdf, 1, 72);
      ASSERT_GT(page.width, 0);
      const tp::pixel_box ink =
          tp::box_where(0, 0, page.width, page.height, [&](int x, int y) { return page.dark(x, y); });
      ASSERT_FALSE(ink.empty()) << "a blank page";
      EXPECT_GT(ink.height(), page.height * 9 / 10) << "a corner was cut away";
      EXPECT_GT(ink.width(), page.width * 8 / 10) << "a corner was cut away";
    }
  }
}

}  // namespace
}  // namespace tessara::test

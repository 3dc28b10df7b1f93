// A, INDEX, ATTACH and SIGNATURE in ZTML documents through the real program:
// the PDF's outline, links, named places, embedded files and signature read
// back with qpdf, poppler and openssl.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

// One line per outline item, link, named place, attachment and signature
// field (see the script).
std::vector<std::string> summary(const fs::path& pdf) {
  auto r = tp::run({"python3", (source_dir() / "tests/engine/markup/pdf_links_summary.py").string(), pdf.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class PdfTags : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qpdf", "python3", "pdfdetach", "pdfsig", "openssl", "pdftoppm"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Prints doc.ztml into `pdf` (options after the name allowed); the log.
  std::string print(const std::string& document, const std::string& pdf = "out.pdf", int exit_code = 0) {
    write_file(box.work() / "doc.ztml", document);
    const std::string log = (box / "run.log").string();
    fs::remove(log);
    auto r = box.run({"-q", "-debug", "-LOG=" + log, "/FPDF://./" + pdf, "doc.ztml"});
    EXPECT_EQ(r.exit_code, exit_code) << r.err;
    return fs::exists(log) ? read_file(log) : std::string();
  }
  EngineSandbox box;
};

TEST_F(PdfTags, OutlineLinksPlacesAndAttachments) {
  std::string data = "attached\r\n";
  for (int i = 0; i < 256; ++i) data += static_cast<char>(i);
  write_file(box.work() / "data.bin", data);
  // The leading tags are seen by the header pass and again when the body
  // is drawn: the attachment and the named place are written once.  A place
  // named before the body is the top of page one.
  print(R"(<ZTML><A NAME=lead><ATTACH SRC=data.bin DESC="Some data"><BODY><A NAME=top><ATTACH SRC=data.bin>
Page one <A HREF="#second">to page two</A>
<A HREF="https://example.org/a?b=1">the web</A>
<INDEX TEXT="|Chapters|One" ACTION=GoTo>
<INDEX TEXT="|Links|Web" ACTION=URI ARG1="https://example.org/">
<INDEX TEXT="|Links|Run" ACTION=Launch ARG1="run.sh">
<INDEX TEXT="|Links|Three" ACTION=GoTo ARG1=3>
<FORMFEED>
<A NAME=second>Page two</A> <A HREF="#top">back</A> <A HREF="#lead">lead</A>
<INDEX TEXT="|Chapters|Two" ACTION=GoTo>
<ATTACH SRC=data.bin>
<FORMFEED>Page three
</BODY>
)");
  const fs::path pdf = box.work() / "out.pdf";
  tp::expect_qpdf_clean(pdf);
  std::vector<std::string> lines = summary(pdf);
  const std::vector<std::string> expected = {
      "dest second page 2",
      "dest top page 1",
      "dest lead page 1",
      "attachment data.bin",
      "outline 1 Chapters",
      "outline 2 One GoTo page 1",
      "outline 2 Two GoTo page 2",
      "outline 1 Links",
      "outline 2 Web URI https://example.org/",
      "outline 2 Run Launch run.sh",
      "outline 2 Three GoTo page 3",
      "link 1 GoTo page 2",
      "link 1 URI https://example.org/a?b=1",
      "link 2 GoTo page 1",
      "link 2 GoTo page 1",
  };
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(lines, sorted);

  TempDir out;
  auto r = tp::run({"pdfdetach", "-saveall", "-o", out.path().string(), pdf.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(out / "data.bin"), data);
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);
}

// Links and outline entries to an attached PDF open the attachment; the
// options of PAGESIZE JOBOPTIONS reach the document catalog.
TEST_F(PdfTags, AttachedFilesAreOpenedByTheirLinksAndJobOptionsReachTheCatalog) {
  write_file(box.work() / "sub.ztml", "<ZTML><BODY>inner\r\n");
  ASSERT_EQ(box.run({"-q", "/FPDF://./sub.pdf", "sub.ztml"}).exit_code, 0);
  print("<ZTML><PAGESIZE JOBOPTIONS=\"PageLayout=TwoColumnLeft?PageMode=UseThumbs?OpenAction=Fit?HideToolbar=true\">"
        "<BODY><ATTACH SRC=\"sub.pdf\" DESC=\"Inner\">\r\nSee <A HREF=\"sub.pdf\">the inner file</A>\r\n"
        "<INDEX TEXT=\"|Files|Inner\" ACTION=GoToE ARG1=\"sub.pdf\">\r\n");
  const fs::path pdf = box.work() / "out.pdf";
  tp::expect_qpdf_clean(pdf);
  const std::vector<std::string> lines = summary(pdf);
  for (const char* want : {"link 1 GoToE sub.pdf", "outline 2 Inner GoToE sub.pdf", "attachment sub.pdf"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  const std::string json = tp::run({"qpdf", "--json=2", "--json-key=qpdf", pdf.string()}).out;
  for (const char* want : {"\"/PageLayout\": \"/TwoColumnLeft\"", "\"/PageMode\": \"/UseThumbs\"", "\"/HideToolbar\": true",
                           "\"/Fit\""})
    EXPECT_NE(json.find(want), std::string::npos) << want;
}

// A picture of 8 x 4 red pixels as a 24-bit BMP file.
std::string red_bmp() {
  auto le = [](std::string& s, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
  };
  std::string bits;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) bits += std::string("\x00\x00\xff", 3);
  std::string s = "BM";
  le(s, 54 + static_cast<std::uint32_t>(bits.size()), 4);
  le(s, 0, 4);
  le(s, 54, 4);
  for (std::uint32_t v : {40u, 8u, 4u}) le(s, v, 4);
  le(s, 1, 2);
  le(s, 24, 2);
  for (std::uint32_t v : {0u, static_cast<std::uint32_t>(bits.size()), 2835u, 2835u, 0u, 0u}) le(s, v, 4);
  return s + bits;
}

TEST_F(PdfTags, SignatureTagSignsWithItsPicture) {
  auto& c = tp::certificate();
  fs::copy_file(c.p12, box.work() / "signer.p12");
  write_file(box.work() / "red.bmp", red_bmp());
  const std::string log = print(R"(<ZTML><BODY>
Signed text<BR><BR><BR><BR><BR><BR><BR><BR>
<SIGNATURE SRC=red.bmp WIDTH=2in HEIGHT=1in AUTHOR="Tessa Signer" REASON=Approved CERTIFICATE=signer.p12 PASSWORD=p12-secret>
after
</BODY>
)");
  EXPECT_EQ(log.find("p12-secret"), std::string::npos) << log;
  const fs::path pdf = box.work() / "out.pdf";
  tp::expect_qpdf_clean(pdf);
  const std::string sig = tp::pdfsig(pdf);
  EXPECT_NE(sig.find("Signature is Valid"), std::string::npos) << sig;
  EXPECT_NE(sig.find("Tessa Signer"), std::string::npos) << sig;
  tp::expect_signature_verifies(pdf, "/Reason (Approved)");
  EXPECT_EQ(summary(pdf), std::vector<std::string>{"field 1 Sig signed"});

  // The widget shows the picture: 2 x 1 inch of red.
  const auto page = tp::render(pdf, 1, 50);
  int red = 0;
  for (int y = 0; y < page.height; ++y)
    for (int x = 0; x < page.width; ++x) {
      const auto p = page.at(x, y);
      red += p.r > 200 && p.g < 60 && p.b < 60;
    }
  EXPECT_NEAR(red, 100 * 50, 400);

  // STYLE=SIGN: one field, on the signature's page, and the signature goes
  // into it; the page after it has none.
  print("<ZTML><BODY>Text<BR><BR><BR><BR><BR><BR><BR><BR><SIGNATURE STYLE=SIGN WIDTH=1in HEIGHT=1in CERTIFICATE=signer.p12 PASSWORD=p12-secret>"
        "<FORMFEED>Page two</BODY>\r\n",
        "field.pdf");
  EXPECT_NE(tp::pdfsig(box.work() / "field.pdf").find("Signature is Valid"), std::string::npos);
  EXPECT_EQ(summary(box.work() / "field.pdf"), (std::vector<std::string>{"field 1 Sig signed"}));
}

// A signature that can't be made once the certificate has loaded (here a
// certificate too large for the room kept for it) fails the job: exit 4 and
// no file, neither signed nor unsigned.
TEST_F(PdfTags, SignatureThatFailsLateLeavesNoFile) {
  tp::test_certificate big("/CN=Big Signer", {"-addext", "nsComment=" + std::string(20000, 'x')});
  fs::copy_file(big.p12, box.work() / "big.p12");
  struct {
    const char* name;
    std::string document, pdf, field;
  } cases[] = {
      {"visible signature of the tag",
       "<ZTML><BODY>Text <SIGNATURE CERTIFICATE=big.p12 PASSWORD=p12-secret WIDTH=1in HEIGHT=1in></BODY>\r\n",
       "tag.pdf", ""},
      // An empty field to be signed later stays that: empty.
      {"field of the options", "<ZTML><BODY>Text</BODY>\r\n",
       "field.pdf?cert=big.p12?cert_password=p12-secret?cert_style=SIGN?cert_x=1in?cert_y=1in", "field 1 Sig"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string log = print(k.document, k.pdf, 4);
    EXPECT_NE(log.find("General exception while signing PDF"), std::string::npos) << log;
    const fs::path pdf = box.work() / k.pdf.substr(0, k.pdf.find('?'));
    EXPECT_FALSE(fs::exists(pdf));
    for (const auto& e : fs::directory_iterator(box.work()))
      EXPECT_EQ(e.path().filename().string().find('.'), e.path().filename().string().rfind('.')) << "left behind: " << e.path();
  }
}

// The engine run as a listener hands on a connection: the job arrives on
// fd 7 and counts as from outside the machine.
ProcessResult run_from_outside(const EngineSandbox& box, const std::string& data, const std::string& log,
                               const std::string& print_to) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return {};
  EXPECT_EQ(::write(pair[0], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::shutdown(pair[0], SHUT_WR);
  const std::string cmd = "exec 7<&" + std::to_string(pair[1]) + "; exec \"$0\" -q -debug -LOG=" + log +
                          " -socket=7 \"" + print_to + "\"";
  auto r = run_process({"/bin/sh", "-c", cmd, tessara_exe().string()}, box.options());
  ::close(pair[0]);
  ::close(pair[1]);
  return r;
}

// A job handed over from the network: the document's certificate and its
// files outside the job's folder are refused, the operator's certificate
// signs, and no password reaches the log or the event log.
TEST_F(PdfTags, JobFromOutsideNamesNoCertificateAndAttachesOnlyItsOwnFiles) {
  auto& c = tp::certificate();
  tp::test_certificate operator_cert("/CN=Operator Signer");
  const std::string events = (box.root() / "events.log").string();
  box.write_settings("[General]\neventlogenabled=1\neventlogname=" + events + "\n");
  fs::create_directories(box / "forms");
  write_file(box / "forms" / "terms.txt", "terms\n");
  write_file(box.config_dir() / "master.profile", "[Print]\nmarkup-base=" + (box / "forms").string() + "\n");
  const std::string document = "<ZTML><BODY>Outside job\r\n<ATTACH SRC=/etc/hostname><ATTACH SRC=../secret.txt>"
                               "<ATTACH SRC=terms.txt>\r\n"
                               "<SIGNATURE AUTHOR=\"Tag Signer\" CERTIFICATE=" +
                               c.p12.string() +
                               " PASSWORD=tag-secret-123 STYLE=INVISIBLE>\r\n"
                               "<SIGNATUR PASSWORD=tag-secret-456><IMG PASSWD=tag-secret-789 SRC=x.png>\r\n</BODY>\r\n";
  const std::string log = (box / "run.log").string();
  auto r = run_from_outside(box, document, log,
                            "/FPDF://./signed.pdf?cert=" + operator_cert.p12.string() +
                                "?cert_password=p12-secret?cert_style=INVISIBLE");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string text = read_file(log);
  EXPECT_NE(text.find("Signature certificate refused for a job from outside the machine: " + c.p12.string()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Attachment refused: /etc/hostname"), std::string::npos) << text;
  EXPECT_NE(text.find("secret.txt"), std::string::npos) << text;
  const fs::path pdf = box.work() / "signed.pdf";
  const std::string sig = tp::pdfsig(pdf);
  EXPECT_NE(sig.find("Signature is Valid"), std::string::npos) << sig;
  EXPECT_NE(sig.find("Operator Signer"), std::string::npos) << sig;
  // Only the file of the base folder is attached.
  EXPECT_EQ(tp::run({"pdfdetach", "-list", pdf.string()}).out, "1 embedded files\n1: terms.txt\n");
  ASSERT_FALSE(read_file(events).empty());
  for (const char* secret : {"tag-secret-123", "tag-secret-456", "tag-secret-789", "p12-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the log";
    EXPECT_EQ(read_file(events).find(secret), std::string::npos) << secret << " in the event log";
  }
}

// Nor can its "!PDF" command name a certificate in the options of its own
// PDF; the file is written unsigned.
TEST_F(PdfTags, JobFromOutsideNamesNoCertificateInItsPdfOptions) {
  auto& c = tp::certificate();
  const std::string log = (box / "run.log").string();
  auto r = run_from_outside(box, "!PDF /F./sub.pdf?cert=" + c.p12.string() + "?cert_password=p12-secret\nhello\n",
                            log, "/FPDF://./rest.pdf");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(read_file(log).find("Signature certificate refused for a job from outside the machine: " + c.p12.string()),
            std::string::npos)
      << read_file(log);
  EXPECT_NE(tp::pdfsig(box.work() / "sub.pdf").find("does not contain any signatures"), std::string::npos);
}

// Signing and encryption exclude each other: the job fails with the reason
// in the log and no file.
TEST_F(PdfTags, EncryptedDocumentIsNotSignedAndTheLogSaysWhy) {
  auto& c = tp::certificate();
  const std::string log = print("<ZTML><BODY>Secret text</BODY>\r\n",
                                "enc.pdf?user=open-me?cert=" + c.p12.string() + "?cert_password=p12-secret", 4);
  EXPECT_NE(log.find("PDF error: an encrypted document is not signed"), std::string::npos) << log;
  EXPECT_NE(log.find("PDF not signed: an encrypted document is not signed"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(box.work() / "enc.pdf"));
}

}  // namespace
}  // namespace tessara::test

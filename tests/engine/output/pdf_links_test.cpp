// Links, named places, outlines, embedded files and signatures, read back
// with qpdf, poppler (pdfinfo, pdfdetach, pdfsig) and openssl.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "engine/output/pdf_out.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::output {
namespace {

using tessara::test::TempDir;
using tessara::test::read_file;
using tessara::test::write_file;
namespace tp = tessara::test::pdf;
namespace fs = std::filesystem;

// An outline entry as the PDF job stores it: levels joined by byte 01, then
// byte 00, the target, byte 00 and the action kind.
std::string entry(std::string path, const std::string& target = {}, int kind = 0) {
  for (auto& c : path)
    if (c == '|') c = '\x01';
  if (target.empty()) return path;
  return path + std::string(1, '\0') + target + std::string(1, '\0') + std::to_string(kind);
}

std::string show_object(const fs::path& file, const std::string& ref) {
  auto r = tp::run({"qpdf", "--show-object=" + ref.substr(0, ref.find(' ')), file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// The object a dictionary entry such as "/Annots 12 0 R" refers to.
std::string referenced(const std::string& dict, const std::string& key) {
  std::smatch m;
  std::regex re(key + " (\\d+) 0 R");
  return std::regex_search(dict, m, re) ? m[1].str() : std::string();
}

TEST(PdfLinks, OutlineTreeActionsAndLinks) {
  TempDir tmp;
  const fs::path file = tmp / "links.pdf";
  pdf_out w;
  w.SetFileName(file.string());
  w.SetPageSize(2159, 2794);
  ASSERT_TRUE(w.BeginDocument());
  for (int p = 1; p <= 3; ++p) {
    w.StartPage();
    if (p == 1) {
      w.AddAnchor(600, 600, 1200, 100, "https://example.org/a?b=(1)");
      w.AddAnchor(600, 900, 1200, 100, "#results");
      // The same call a second time (a markup pass and its replay): one link.
      w.AddAnchor(600, 900, 1200, 100, "#results");
    }
    if (p == 3) {
      w.AddDestination("results", 0, 1200);
      w.AddDestination("results", 0, 3000);  // the first definition holds
    }
    w.EndPage();
  }
  // Under "Index": A (with x and y) and B; then a top level of its own.
  // Page 7 of 3 goes to the last page.
  std::vector<std::string> entries = {entry("Index|A|x", "7", 2), entry("Index|A|y", "https://e.org/y", 8),
                                      entry("Index|B", "/usr/share/doc/readme.txt", 5),
                                      entry("Chapters|Results", "#results", 2), entry("Chapters|Überblick")};
  ASSERT_TRUE(w.WriteOutlines(entries, nullptr, nullptr));
  ASSERT_EQ(w.EndDocument(), 0);
  tp::expect_qpdf_clean(file);

  auto json = tp::run({"qpdf", "--json", "--json-key=outlines", file.string()}).out;
  // Titles in order, with their nesting, and GoTo entries on their pages.
  std::regex title_re("\"title\": \"([^\"]*)\"");
  std::vector<std::string> titles;
  for (std::sregex_iterator it(json.begin(), json.end(), title_re), end; it != end; ++it) titles.push_back((*it)[1]);
  EXPECT_EQ(titles, (std::vector<std::string>{"x", "y", "A", "B", "Index", "Results", "Überblick", "Chapters"}));
  std::regex pos_re("\"destpageposfrom1\": (\\w+),[^{}]*\"title\": \"(\\w+)\"");
  std::map<std::string, std::string> page_of;
  for (std::sregex_iterator it(json.begin(), json.end(), pos_re), end; it != end; ++it) page_of[(*it)[2]] = (*it)[1];
  EXPECT_EQ(page_of["x"], "3");
  EXPECT_EQ(page_of["Results"], "3");  // through the named place
  // Top level open, the second level with children closed.
  EXPECT_NE(json.find("\"open\": false,\n          \"title\": \"A\""), std::string::npos) << json;

  std::regex obj_re("\"object\": \"(\\d+) 0 R\",\\s*\"open\": \\w+,\\s*\"title\": \"(\\w+)\"");
  std::map<std::string, std::string> obj_of;
  for (std::sregex_iterator it(json.begin(), json.end(), obj_re), end; it != end; ++it) obj_of[(*it)[2]] = (*it)[1];
  EXPECT_NE(show_object(file, obj_of["y"]).find("/S /URI /URI (https://e.org/y)"), std::string::npos);
  // qpdf shows dictionary keys sorted.
  EXPECT_NE(show_object(file, obj_of["B"]).find("/A << /F (/usr/share/doc/readme.txt) /S /Launch >>"),
            std::string::npos);

  // Links of page 1: the URI and the jump to the named place on page 3.
  auto pages = tp::run({"qpdf", "--json", "--json-key=pages", file.string()}).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(pages, m, std::regex("\"object\": \"(\\d+) 0 R\",\\s*\"outlines\"")));
  std::string annots = show_object(file, referenced(show_object(file, m[1]), "/Annots"));
  EXPECT_NE(annots.find("/URI (https://example.org/a?b=\\(1\\))"), std::string::npos) << annots;
  EXPECT_NE(annots.find("/A << /D (results) /S /GoTo >>"), std::string::npos) << annots;
  EXPECT_EQ(std::regex_search(annots, std::regex("/Subtype /Link.*/Subtype /Link.*/Subtype /Link")), false)
      << "the repeated link is written once: " << annots;
  EXPECT_NE(annots.find("/Rect [ 72.00 720.00 216.00 708.00 ]"), std::string::npos) << annots;
  auto dests = tp::run({"pdfinfo", "-dests", file.string()}).out;
  EXPECT_NE(dests.find("   3 [ XYZ null  648 null      ] \"results\""), std::string::npos) << dests;
  auto info = tp::run({"qpdf", "--show-object=1", file.string()}).out;
  EXPECT_NE(info.find("/PageMode /UseOutlines"), std::string::npos) << info;
}

TEST(PdfLinks, EmbeddedFilesComeBackByteForByte) {
  TempDir tmp;
  std::string big(40000, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  write_file(tmp / "data.bin", big);
  write_file(tmp / "notes.txt", "line one\nline (two)\n");
  write_file(tmp / "empty.txt", "");
  for (bool encrypted : {false, true}) {
    const fs::path file = tmp / (encrypted ? "enc.pdf" : "plain.pdf");
    pdf_out w;
    w.SetFileName(file.string());
    if (encrypted) w.SetOwnerPassword("owner");
    ASSERT_TRUE(w.BeginDocument());
    std::vector<std::string> files = {(tmp / "data.bin").string(), (tmp / "notes.txt").string(),
                                      (tmp / "data.bin").string(), (tmp / "missing.txt").string(),
                                      (tmp / "empty.txt").string()};
    std::vector<std::string> descs = {"random bytes", "", "", "", ""};
    w.StartPage();
    w.AddAnchor(100, 100, 500, 100, files[1]);
    w.EndPage(&files);
    ASSERT_TRUE(w.WriteEmbeddedFiles(files, &descs));
    ASSERT_EQ(w.EndDocument(), 0);
    tp::expect_qpdf_clean(file);

    auto list = tp::run({"pdfdetach", "-list", file.string()}).out;
    EXPECT_NE(list.find("2 embedded files"), std::string::npos) << list;  // once each; none for missing or empty
    fs::path out = tmp / (encrypted ? "out_enc" : "out_plain");
    fs::create_directories(out);
    auto r = tp::run({"pdfdetach", "-saveall", "-o", out.string(), file.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(out / "data.bin"), big);
    EXPECT_EQ(read_file(out / "notes.txt"), "line one\nline (two)\n");
    auto catalog = tp::run({"qpdf", "--show-object=1", file.string()}).out;
    EXPECT_NE(catalog.find("/PageMode /UseAttachments"), std::string::npos);
    if (!encrypted) {
      auto stream = tp::run({"qpdf", "--qdf", "--object-streams=disable", file.string(), "-"}).out;
      EXPECT_NE(stream.find("/Size 40000"), std::string::npos);
      EXPECT_NE(stream.find("/Desc (random bytes)"), std::string::npos);
      // A link to a text attachment exports it through a script.
      EXPECT_NE(read_file(file).find("MyData[i].path\\) == \"notes.txt\""), std::string::npos);
    }
  }
}

// ---- signing ----

using tp::certificate;

std::int32_t write_signed(const fs::path& file, pdf_sign_request request, const std::string& style,
                          const std::string& user_password = {}) {
  pdf_out w;
  w.SetFileName(file.string());
  w.SetUserPassword(user_password);
  request.x = request.y = 600;
  request.width = 1800;
  request.height = 600;
  w.SetSignatureOptions(request, style, "2");
  if (!w.BeginDocument()) return -99;
  for (int p = 0; p < 2; ++p) {
    w.StartPage();
    w.AddAnchor(100, 100, 500, 100, "https://example.org");
    w.EndPage();
  }
  return w.EndDocument();
}

using tp::pdfsig;

TEST(PdfSign, SignedFileVerifiesAndOneChangedByteBreaksIt) {
  TempDir tmp;
  auto& c = certificate();
  for (const char* style : {"VISIBLE", "INVISIBLE", "SIGN"}) {
    SCOPED_TRACE(style);
    const fs::path file = tmp / (std::string(style) + ".pdf");
    pdf_sign_request req;
    req.certificate = c.p12.string();
    req.password = "p12-secret";
    req.author = "Tessa Signer";
    req.reason = "Approved";
    ASSERT_EQ(write_signed(file, req, style), 0);
    tp::expect_qpdf_clean(file);
    std::string out = pdfsig(file);
    EXPECT_NE(out.find("Signature is Valid"), std::string::npos) << out;
    EXPECT_NE(out.find("Tessa Signer"), std::string::npos) << out;
    EXPECT_EQ(fs::directory_iterator(tmp.path()) == fs::directory_iterator(), false);
    for (const auto& e : fs::directory_iterator(tmp.path()))
      EXPECT_EQ(e.path().string().find(".sign"), std::string::npos) << "temporary file left: " << e.path();

    tp::expect_signature_verifies(file, "/Reason (Approved)");
  }
}

TEST(PdfSign, ResultCodes) {
  TempDir tmp;
  auto& c = certificate();
  struct Case {
    const char* name;
    std::string cert, key, password, user;
    std::int32_t result;
  } cases[] = {
      {"pem with its key", c.pem.string(), "", "", "", 0},
      {"pem and a key file", c.cert.string(), c.key.string(), "", "", 0},
      {"missing file", (tmp / "none.p12").string(), "", "x", "", 2},
      {"not a certificate", c.key.string(), "", "", "", 2},
      {"wrong password", c.p12.string(), "", "wrong", "", 5},
      // An encrypted document is not signed: its strings would be signed
      // encrypted and the signing step can't make them out.
      {"encrypted document", c.p12.string(), "", "p12-secret", "user", -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path file = tmp / "out.pdf";
    pdf_sign_request req;
    req.certificate = k.cert;
    req.key_file = k.key;
    req.password = k.password;
    req.author = "Tessa Signer";
    fs::remove(file);
    EXPECT_EQ(write_signed(file, req, "VISIBLE", k.user), k.result);
    if (k.result == 0) {
      tp::expect_qpdf_clean(file, k.user);
      std::string out = pdfsig(file);
      EXPECT_NE(out.find("Signature is Valid"), std::string::npos) << out;
    } else {
      // A document to be signed is signed or not written: no unsigned file,
      // no temporary one.
      EXPECT_FALSE(fs::exists(file));
      for (const auto& e : fs::directory_iterator(tmp.path())) ADD_FAILURE() << "left behind: " << e.path();
    }
  }
}

// The option keys of the print-to name sign the file the engine writes; a
// wrong password or a missing certificate fails the job (exit 4) with the
// result's line and leaves no file.
TEST(PdfSign, PrintToOptionsSignTheFile) {
  auto& c = certificate();
  tessara::test::EngineSandbox box;
  write_file(box.work() / "in.txt", "hello\nworld\n");
  auto r = box.run({"-q", "-log=" + (box.work() / "t.log").string(),
                    "/FPDF://./signed.pdf?cert=" + c.p12.string() +
                        "?cert_password=p12-secret?cert_author=Tessa Signer?cert_style=VISIBLE?cert_page=1",
                    "in.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string out = pdfsig(box.work() / "signed.pdf");
  EXPECT_NE(out.find("Signature is Valid"), std::string::npos) << out;
  EXPECT_NE(out.find("Tessa Signer"), std::string::npos) << out;

  struct {
    std::string options, line, second_line;
  } failing[] = {
      {"?cert=" + c.p12.string() + "?cert_password=not-it", "Bad password for certificate file", "could not be signed"},
      {"?cert=" + (box.work() / "missing.p12").string(), "Unable to load certificate while signing PDF",
       "could not be signed"},
      // A place for the signature that cannot be measured is no signature.
      {"?cert=" + c.p12.string() + "?cert_password=p12-secret?cert_x=abc", "PDF file not written",
       "cannot be measured (cert_x=abc"},
      {"?cert=" + c.p12.string() + "?cert_password=p12-secret?cert_page=two", "PDF file not written",
       "not a number (cert_page=two)"},
  };
  for (const auto& k : failing) {
    SCOPED_TRACE(k.options);
    fs::remove(box.work() / "t.log");
    r = box.run({"-q", "-log=" + (box.work() / "t.log").string(), "/FPDF://./unsigned.pdf" + k.options, "in.txt"});
    EXPECT_EQ(r.exit_code, 4) << r.err;
    const std::string log = read_file(box.work() / "t.log");
    EXPECT_NE(log.find(k.line), std::string::npos) << log;
    EXPECT_NE(log.find(k.second_line), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(box.work() / "unsigned.pdf"));
  }
}

// Style SIGN gives the document one signature field, on the page asked for
// (the last page when the document is shorter), and the file is signed in it.
TEST(PdfSign, SignStyleGivesOneFieldOnTheAskedPage) {
  auto& c = certificate();
  tessara::test::EngineSandbox box;
  write_file(box.work() / "in.txt", "one\ftwo\fthree\ffour\ffive\n");
  for (auto [page, expected] : {std::pair{"3", 3}, std::pair{"9", 5}}) {
    SCOPED_TRACE(page);
    auto r = box.run({"-q", "/FPDF://./sign.pdf?cert=" + c.p12.string() +
                                "?cert_password=p12-secret?cert_style=SIGN?cert_x=1in?cert_y=1in?cert_page=" + page,
                      "in.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path file = box.work() / "sign.pdf";
    const std::string out = pdfsig(file);
    EXPECT_NE(out.find("Signature is Valid"), std::string::npos) << out;
    EXPECT_EQ(out.find("Signature #2"), std::string::npos) << out;
    const std::string bytes = read_file(file);
    std::size_t fields = 0;
    for (std::size_t at = bytes.find("/FT /Sig"); at != std::string::npos; at = bytes.find("/FT /Sig", at + 1)) ++fields;
    EXPECT_EQ(fields, 1u);
    const std::string form = tp::run({"qpdf", "--json", "--json-key=acroform", file.string()}).out;
    EXPECT_NE(form.find("\"pageposfrom1\": " + std::to_string(expected)), std::string::npos) << form;
    fs::remove(file);
  }
}

}  // namespace
}  // namespace tessara::output

namespace tessara::output {
namespace {

// A packed DIB: 40-byte header, `palette` entries (0x00RRGGBB), then the
// rows as given (bottom row first, each already padded to four bytes).
std::string packed_dib(std::int32_t w, std::int32_t h, int bpp, std::uint32_t used,
                       const std::vector<std::uint32_t>& palette, const std::string& rows) {
  std::string s;
  auto le = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
  };
  le(40, 4), le(static_cast<std::uint32_t>(w), 4), le(static_cast<std::uint32_t>(h), 4), le(1, 2);
  le(static_cast<std::uint32_t>(bpp), 2), le(0, 4), le(static_cast<std::uint32_t>(rows.size()), 4);
  le(0, 4), le(0, 4), le(used, 4), le(0, 4);
  for (std::uint32_t c : palette) le(c, 4);
  return s + rows;
}

TEST(PdfSign, SignaturePictureIsAnInlineImageTopRowFirst) {
  std::vector<std::uint32_t> sixteen(16, 0);
  sixteen[1] = 0xFF0000;
  const std::string pad3(3, '\0');
  struct {
    const char* name;
    std::string dib;
    std::int32_t w, h;
    std::string head, data;  // "" when no picture is made
  } cases[] = {
      // No count of colours used: sixteen entries, one byte (two digits) a row.
      {"4 bits", packed_dib(2, 2, 4, 0, sixteen, std::string("\x10") + pad3 + std::string("\x01") + pad3), 40, 20,
       "/W 2 /H 2 /BPC 4 /F /ASCIIHexDecode /CS [/Indexed /DeviceRGB 15 <\r\n000000 ff0000 ", "ID 0110>\r\nEI Q\r\n"},
      {"24 bits", packed_dib(1, 2, 24, 0, {}, std::string("\x00\x00\xff\x00", 4) + std::string("\xff\x00\x00\x00", 4)),
       40, 20, "/W 1 /H 2 /BPC 8 /F /ASCIIHexDecode /CS /RGB\r\n", " ID 0000FFFF0000>\r\nEI Q\r\n"},
      {"1 bit", packed_dib(9, 1, 1, 2, {0, 0xFFFFFF}, std::string("\x80\x80\0\0", 4)), 40, 20,
       "/W 9 /H 1 /BPC 1 /IM true /D [0 1] /F /ASCIIHexDecode ID 8080>", ""},
      {"2 bits", packed_dib(4, 1, 2, 4, {0, 0, 0, 0}, std::string(4, '\0')), 40, 20, "", ""},
      {"no room", packed_dib(1, 2, 24, 0, {}, std::string(8, '\0')), 0, 20, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.dib.data());
    const std::string s = BuildSignatureImage({p, c.dib.size()}, c.w, c.h);
    if (c.head.empty()) {
      EXPECT_EQ(s, "");
      continue;
    }
    EXPECT_EQ(s.rfind("q\r\n40.000000 0 0 20.000000 0 0 cm\r\nBI\r\n", 0), 0u) << s;
    EXPECT_NE(s.find(c.head), std::string::npos) << s;
    EXPECT_NE(s.find(c.data), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace tessara::output

// A finished PDF's pages taken into the writer: the page tree's inherited
// settings, indirect stream lengths and escaped strings come through whole,
// encrypted or not; a file the reader can't take fails with its reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/output/pdf_out.h"
#include "tests/engine/output/pdf_test_util.h"

namespace tessara::output {
namespace {

namespace fs = std::filesystem;
namespace tp = tessara::test::pdf;
using tessara::test::read_file;
using tessara::test::TempDir;
using tessara::test::write_file;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A PDF of `objects`, numbered from 1, the first the catalog.
std::string pdf_of(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t at : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

const std::string kPageOne = "BT /F1 12 Tf 20 250 Td (Alpha \\(one\\)) Tj ET";

// A PDF with a two-level page tree: the root gives the size and the fonts,
// the node between gives a quarter turn; the first page's content (object
// 7) has its length in object 9, or as `length` says; `more` follows.
std::string two_page_pdf(const std::string& length = "9 0 R", const std::vector<std::string>& more = {}) {
  const std::string& one = kPageOne;
  const std::string two = "BT /F1 12 Tf 20 150 Td <4265746120> Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 2 /MediaBox [0 0 200 300]\n"
      "   /Resources << /Font << /F1 6 0 R >> >> >>",
      "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 2 /Rotate 90 >>",
      "<< /Type /Page /Parent 3 0 R /Contents 7 0 R >>",
      "<< /Type /Page /Parent 3 0 R /Contents 8 0 R /MediaBox [0 0 300 200] /Rotate 0\n"
      "   /Annots [<< /Type /Annot /Subtype /Link /Rect [0 0 10 10]\n"
      "      /A << /S /URI /URI (http://example.test/a\\(b\\)\\061) >> >>] >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Length " + length + " >>\nstream\n" + one + "\nendstream",
      "<< /Length " + std::to_string(two.size()) + " >>\nstream\r\n" + two + "\r\nendstream",
      std::to_string(one.size()),
  };
  objects.insert(objects.end(), more.begin(), more.end());
  return pdf_of(objects);
}

bool import_into(const fs::path& file, const std::string& pdf, const std::string& user, pdf_cipher cipher,
                 std::string& error) {
  pdf_out w;
  w.SetCipher(cipher);
  w.SetFileName(file.string());
  w.SetUserPassword(user);
  w.SetOwnerPassword(user.empty() ? "" : "owner");
  if (!w.BeginDocument()) return false;
  if (!w.ImportPages(pdf)) {
    error = w.LastError();
    return false;
  }
  return w.EndDocument() == 0;
}

TEST(PdfImport, PagesComeThroughWholeEncryptedOrNot) {
  if (!tessara::test::have_program("qpdf") || !tessara::test::have_program("pdfinfo"))
    GTEST_SKIP() << "qpdf or poppler-utils missing";
  struct Case {
    const char* what;
    std::string user;
    pdf_cipher cipher;
  } cases[] = {{"plain", "", pdf_cipher::aes256}, {"AES-256", "pw", pdf_cipher::aes256}, {"RC4", "pw", pdf_cipher::rc4_40}};
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = tmp / "out.pdf";
    std::string error;
    ASSERT_TRUE(import_into(file, two_page_pdf(), c.user, c.cipher, error)) << error;
    tp::expect_qpdf_clean(file, c.user);
    std::vector<std::string> password;
    if (!c.user.empty()) password = {"-upw", c.user};
    auto info = [&](const std::vector<std::string>& more) {
      std::vector<std::string> argv = {"pdfinfo"};
      argv.insert(argv.end(), password.begin(), password.end());
      argv.insert(argv.end(), more.begin(), more.end());
      argv.push_back(file.string());
      return tp::run(argv).out;
    };
    const std::string pages = info({"-f", "1", "-l", "2"});
    EXPECT_TRUE(has(pages, "Pages:           2")) << pages;
    // The first page takes the size and the turn of the nodes above it; the
    // second says its own.
    EXPECT_TRUE(has(pages, "Page    1 size:  200 x 300 pts")) << pages;
    EXPECT_TRUE(has(pages, "Page    1 rot:   90")) << pages;
    EXPECT_TRUE(has(pages, "Page    2 size:  300 x 200 pts")) << pages;
    EXPECT_TRUE(has(pages, "Page    2 rot:   0")) << pages;
    std::vector<std::string> text = {"pdftotext"};
    text.insert(text.end(), password.begin(), password.end());
    text.insert(text.end(), {file.string(), "-"});
    const std::string words = tp::run(text).out;
    EXPECT_TRUE(has(words, "Alpha (one)")) << words;
    EXPECT_TRUE(has(words, "Beta")) << words;
    // The link's address, escapes and all, reads back as it was.
    const fs::path plain = tmp / "plain.pdf";
    std::vector<std::string> decrypt = {"qpdf", "--qdf", "--object-streams=disable"};
    if (!c.user.empty()) decrypt.push_back("--password=" + c.user);
    decrypt.insert(decrypt.end(), {file.string(), plain.string()});
    ASSERT_EQ(tp::run(decrypt).exit_code, 0);
    EXPECT_TRUE(has(read_file(plain), "/URI (http://example.test/a\\(b\\)1)")) << "the link's address changed";
  }
}

// A stream's length kept in another object counts only when that object
// is a plain number; otherwise (lengths that name each other in a circle,
// as pdfmark streams come from Ghostscript, a stream, an array, an object
// the file lacks) the stream ends at its keyword and the page is whole.
TEST(PdfImport, LengthsKeptElsewhereThatAreNoNumberEndAtTheKeyword) {
  if (!tessara::test::have_program("pdftotext")) GTEST_SKIP() << "poppler-utils missing";
  const std::string circle = "<< /Length 7 0 R >>\nstream\nxyz\nendstream";
  struct Case {
    const char* what;
    std::string pdf;
  } cases[] = {
      {"two streams name each other", two_page_pdf("10 0 R", {circle})},
      {"a circle of three", two_page_pdf("10 0 R", {"<< /Length 11 0 R >>\nstream\nab\nendstream",
                                                    "<< /Length 7 0 R >>\nstream\ncd\nendstream"})},
      {"its own length", two_page_pdf("7 0 R")},
      {"an array", two_page_pdf("10 0 R", {"[" + std::to_string(kPageOne.size()) + "]"})},
      {"an object not in the file", two_page_pdf("40 0 R")},
      {"a wrong number", two_page_pdf("10 0 R", {"5"})},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = tmp / "out.pdf";
    std::string error;
    ASSERT_TRUE(import_into(file, c.pdf, "pw", pdf_cipher::aes256, error)) << error;
    const std::string words = tp::run({"pdftotext", "-upw", "pw", file.string(), "-"}).out;
    EXPECT_TRUE(has(words, "Alpha (one)")) << words;
  }
}

TEST(PdfImport, AFileTheReaderCannotTakeFailsWithItsReason) {
  if (!tessara::test::have_program("qpdf")) GTEST_SKIP() << "qpdf missing";
  TempDir tmp;
  write_file(tmp / "plain.pdf", two_page_pdf());
  ASSERT_EQ(tp::run({"qpdf", "--object-streams=generate", (tmp / "plain.pdf").string(), (tmp / "objstm.pdf").string()})
                .exit_code,
            0);
  std::string cut = two_page_pdf();
  cut.resize(cut.size() / 2);
  struct Case {
    const char* what;
    std::string pdf, reason;
  } cases[] = {
      {"objects in streams", read_file(tmp / "objstm.pdf"), "the cross-reference is not a table"},
      {"cut short", cut, "the file has no cross-reference"},
      {"no PDF", "%!PS\nshowpage\n", "the file has no cross-reference"},
      {"a page tree that leads back to its root",
       pdf_of({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>"}),
       "the page tree is not a tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(import_into(tmp / "out.pdf", c.pdf, "pw", pdf_cipher::aes256, error));
    EXPECT_TRUE(has(error, "the pages could not be taken in: " + c.reason)) << error;
    EXPECT_FALSE(fs::exists(tmp / "out.pdf")) << "a failed document was left behind";
  }
}

}  // namespace
}  // namespace tessara::output

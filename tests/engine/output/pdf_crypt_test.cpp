// Encrypted documents: they open with the user password and not without it,
// carry the permissions as set, and their streams and strings decrypt.
#include <gtest/gtest.h>

#include "engine/output/pdf_crypt.h"
#include "engine/output/pdf_out.h"
#include "tests/engine/output/pdf_test_util.h"

namespace tessara::output {
namespace {

using tessara::test::TempDir;
using tessara::test::read_file;
namespace tp = tessara::test::pdf;
namespace fs = std::filesystem;

TEST(PdfCrypt, Primitives) {
  // Published RC4 and MD5 test vectors.
  EXPECT_EQ(HexEncode(Rc4("Key", "Plaintext")), "BBF316E8D940AF0AD3");
  EXPECT_EQ(HexEncode(Rc4("Wiki", "pedia")), "1021BF0420");
  EXPECT_EQ(HexEncode(Md5("abc")), "900150983CD24FB0D6963F7D28E17F72");

  // The object number is part of the key; the length never changes.
  std::string key("\x01\x02\x03\x04\x05", 5);
  std::string data(300, 'q');
  std::string a = Rc4EncryptObject(key, data, 0, 7), b = Rc4EncryptObject(key, data, 0, 8);
  EXPECT_EQ(a.size(), 300u);
  EXPECT_NE(a, b);
  EXPECT_EQ(Rc4EncryptObject(key, a, 0, 7), data);  // RC4 is its own inverse

  // Passwords count with their first 32 bytes only.
  std::string p32(32, 'k');
  EXPECT_EQ(ComputeOwnerEntry(p32 + "tail", "u"), ComputeOwnerEntry(p32, "u"));
  // Without an owner password the user password stands in.
  EXPECT_EQ(ComputeOwnerEntry("", "secret"), ComputeOwnerEntry("secret", "secret"));
}

TEST(PdfCrypt, PermissionLetters) {
  struct Case {
    const char* letters;
    std::int32_t p;
  } cases[] = {{"PMCA", -4}, {"pc", -44}, {"", -64}, {"ppxP", -60}, {"a", -32}, {"m", -56}};
  for (const auto& c : cases) {
    pdf_out w;
    w.SetPermissions(c.letters);
    EXPECT_EQ(w.Permissions(), c.p) << c.letters;
  }
}

// Writes a document with a drawn box and an Info title.
void write_doc(const fs::path& path, const std::string& user, const std::string& owner,
               const std::string& perms, bool compress = true) {
  pdf_out w;
  w.SetFileName(path.string());
  w.SetUserPassword(user);
  w.SetOwnerPassword(owner);
  w.SetPermissions(perms);
  w.SetCompression(compress);
  w.SetTitle("Secret (plans)");
  w.SetPageSize(762, 762);  // three inches
  ASSERT_TRUE(w.BeginDocument());
  w.StartPage();
  pdf_brush blue{brush_style::solid, make_rgb(0, 0, 255)};
  w.Rectangle(600, 600, 1200, 1200, nullptr, &blue);
  w.EndPage();
  ASSERT_EQ(w.EndDocument(), 0);
}

TEST(PdfCrypt, UserPasswordIsRequired) {
  TempDir dir;
  fs::path f = dir / "locked.pdf";
  write_doc(f, "user pw", "owner pw", "PC");
  tp::expect_qpdf_clean(f, "user pw");

  auto no_pw = tp::run({"pdfinfo", f.string()});
  EXPECT_NE(no_pw.exit_code, 0);
  auto wrong = tp::run({"pdfinfo", "-upw", "nope", f.string()});
  EXPECT_NE(wrong.exit_code, 0);
  auto ok = tp::run({"pdfinfo", "-upw", "user pw", f.string()});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(tp::info_field(ok.out, "Encrypted"), "yes (print:yes copy:yes change:no addNotes:no algorithm:RC4)");
  EXPECT_EQ(tp::info_field(ok.out, "Title"), "Secret (plans)");

  auto enc = tp::run({"qpdf", "--password=user pw", "--show-encryption", f.string()});
  ASSERT_EQ(enc.exit_code, 0) << enc.err;
  EXPECT_NE(enc.out.find("R = 2"), std::string::npos) << enc.out;
  EXPECT_NE(enc.out.find("P = -44"), std::string::npos) << enc.out;
  EXPECT_NE(enc.out.find("User password = user pw"), std::string::npos) << enc.out;

  // Decrypted, the strings and streams are the plain ones.
  fs::path plain = dir / "plain.pdf";
  auto dec = tp::run({"qpdf", "--password=user pw", "--decrypt", "--qdf", f.string(), plain.string()});
  ASSERT_EQ(dec.exit_code, 0) << dec.err;
  std::string text = read_file(plain);
  EXPECT_NE(text.find("/Title (Secret \\(plans\\))"), std::string::npos);
  EXPECT_NE(text.find(" re "), std::string::npos);

  // The owner password opens it too; the drawing renders with the password.
  auto owner = tp::run({"qpdf", "--password=owner pw", "--check", f.string()});
  EXPECT_EQ(owner.exit_code, 0) << owner.out << owner.err;
  auto img = tp::render(f, 1, 100, "user pw");
  auto px = img.at(150, 150);
  EXPECT_LT(px.r, 40);
  EXPECT_GT(px.b, 200);
}

TEST(PdfCrypt, OwnerPasswordOnlyOpensWithRestrictions) {
  TempDir dir;
  fs::path f = dir / "owner.pdf";
  write_doc(f, "", "boss", "P", false);
  tp::expect_qpdf_clean(f);
  auto info = tp::run({"pdfinfo", f.string()});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(tp::info_field(info.out, "Encrypted"),
            "yes (print:yes copy:no change:no addNotes:no algorithm:RC4)");
  auto enc = tp::run({"qpdf", "--show-encryption", f.string()});
  EXPECT_NE(enc.out.find("P = -60"), std::string::npos) << enc.out;
  // Even uncompressed, no content operator is left in the clear.
  std::string raw = read_file(f);
  EXPECT_EQ(raw.find(" re "), std::string::npos);  // no plain operators left
  auto dec = tp::run({"qpdf", "--decrypt", "--qdf", f.string(), (dir / "p.pdf").string()});
  ASSERT_EQ(dec.exit_code, 0) << dec.err;
  EXPECT_NE(read_file(dir / "p.pdf").find(" re "), std::string::npos);
}

TEST(PdfCrypt, EncryptedImagesAndPatternsDecrypt) {
  TempDir dir;
  fs::path f = dir / "img.pdf";
  {
    pdf_out w;
    w.SetFileName(f.string());
    w.SetUserPassword("pw");
    w.SetAscii85(true);
    w.SetPageSize(762, 762);
    ASSERT_TRUE(w.BeginDocument());
    w.StartPage();
    // A 2x2 24-bit image (JPEG XObject) and a hatch-like pattern brush.
    std::vector<std::uint8_t> bits(16, 0);  // rows of 8 bytes, all black
    const pdf_dib dib{2, 2, 24, 8, bits, {}};
    ASSERT_TRUE(w.StretchDIBits(0, 0, 600, 600, dib, 0, 0, 2, 2, 0x00CC0020, nullptr, 0));
    pdf_bitmap pat{0, 8, 8, 2, 1, 1, std::vector<std::uint8_t>(16, 0xAA)};
    pdf_brush brush{brush_style::pattern, 0, 0, &pat, nullptr};
    w.FillRect({900, 900, 1500, 1500}, &brush);
    // A form XObject is a stream of its own, encrypted with its own number.
    pdf_brush red{brush_style::solid, make_rgb(255, 0, 0)};
    w.BeginFormXObject(0);
    w.FillRect({1200, 0, 1800, 600}, &red);
    w.DrawFormXObject(0);
    w.EndPage();
    ASSERT_EQ(w.EndDocument(), 0);
  }
  tp::expect_qpdf_clean(f, "pw");
  auto list = tp::run({"pdfimages", "-upw", "pw", "-list", f.string()});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("jpeg"), std::string::npos) << list.out;
  auto img = tp::render(f, 1, 100, "pw");
  EXPECT_TRUE(img.dark(50, 50));
  auto red = img.at(250, 50);
  EXPECT_GT(red.r, 200);
  EXPECT_LT(red.g, 60);
}

}  // namespace
}  // namespace tessara::output

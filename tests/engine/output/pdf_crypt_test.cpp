// Encrypted documents: they open with the user password and not without it,
// carry the permissions as set, and their streams and strings decrypt; with
// AES-256 by default and 40-bit RC4 only when asked for.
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

  // Published SHA-2 and AES-256 (FIPS-197) vectors.
  EXPECT_EQ(HexEncode(Sha2(256, "abc")), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  std::string key32, block;
  for (int i = 0; i < 32; ++i) key32.push_back(static_cast<char>(i));
  for (int i = 0; i < 16; ++i) block.push_back(static_cast<char>(i * 0x11));
  EXPECT_EQ(HexEncode(Aes256NoPad(key32, "", block, true)), "8EA2B7CA516745BFEAFC49904B496089");

  // AES objects: a fresh IV each time, whole blocks of padding, and the
  // same bytes in pieces give a stream of the announced size.
  std::string data300(300, 'q');
  object_cipher one(pdf_cipher::aes256, key32, 7), two(pdf_cipher::aes256, key32, 7);
  std::string x = one.update(data300) + one.finish();
  std::string y = two.update(std::string_view(data300).substr(0, 17));
  y += two.update(std::string_view(data300).substr(17)) + two.finish();
  EXPECT_EQ(x.size(), object_cipher::encrypted_size(pdf_cipher::aes256, 300));
  EXPECT_EQ(x.size(), 16u + 304u);
  EXPECT_EQ(y.size(), x.size());
  EXPECT_NE(x, y);
  EXPECT_EQ(object_cipher::encrypted_size(pdf_cipher::aes256, 32), 16u + 48u);
}

// The strings of an object's text, in whatever pieces it is written, reach
// the cipher as a reader reads them and go out in their own form; nothing
// else of the text changes.
TEST(PdfCrypt, EveryStringOfAnObjectsTextIsEncryptedWhereverThePiecesEnd) {
  // A stand-in cipher that shows what it was given: its bytes reversed
  // between brackets.
  const auto mark = [](std::string_view b) { return "[" + std::string(b.rbegin(), b.rend()) + "]"; };
  struct Case {
    const char* what;
    std::string text, want;
  } cases[] = {
      {"literal", "<< /Title (ab) >>", "<< /Title ([ba]) >>"},
      {"escapes and nesting", "/T (a\\(b\\)\\\\ (c) \\n\\101\\0z\\\r\nd\re)",
       "/T (" + EscapePdfString(mark(std::string("a(b)\\ (c) \nA") + std::string(1, '\0') + "zd\ne")) + ")"},
      {"hex, odd digits", "[/Indexed /DeviceRGB 1 <\r\nff 00 1\r\n>]", "[/Indexed /DeviceRGB 1 <" +
                                                                             HexEncode(mark(std::string("\xFF\x00\x10", 3))) + ">]"},
      {"dictionary brackets and names", "<</A<</B(x)>>/C<41>>>", "<</A<</B([x])>>/C<" + HexEncode(mark("A")) + ">>>"},
      {"comment", "% (not) a string\r\n(yes)", "% (not) a string\r\n([sey])"},
      {"empty string", "/D () /E <>", "/D ([]) /E <" + HexEncode(mark("")) + ">"},
      {"signature contents stay", "<< /Type /Sig /Name (me) /Contents <00FF> /M (d) >>",
       "<< /Type /Sig /Name ([em]) /Contents <00FF> /M ([d]) >>"},
      {"contents of others do not", "<< /Type /Annot /Contents <41> >>", "<< /Type /Annot /Contents <" + HexEncode(mark("A")) + "> >>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole, then cut in two at every place.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      object_string_cipher strings(mark);
      std::string out = strings.feed(std::string_view(c.text).substr(0, cut));
      out += strings.feed(std::string_view(c.text).substr(cut));
      out += strings.finish();
      ASSERT_EQ(out, c.want) << "cut at " << cut;
    }
  }
  // A string never closed goes out as it came.
  object_string_cipher open(mark);
  std::string held = open.feed("/T (ab");
  held += open.finish();
  EXPECT_EQ(held, "/T (ab");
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
  // Revision 6 also reads bits 9 to 12, each following its letter.
  Case r6[] = {{"PMCA", -4}, {"pc", -1324}, {"", -3904}, {"P", -1852}};
  for (const auto& c : r6) {
    pdf_out w;
    w.SetPermissions(c.letters);
    EXPECT_EQ(w.PermissionsR6(), c.p) << c.letters;
  }
}

// Writes a document with a drawn box and an Info title.
void write_doc(const fs::path& path, const std::string& user, const std::string& owner,
               const std::string& perms, bool compress = true, pdf_cipher cipher = pdf_cipher::aes256) {
  pdf_out w;
  w.SetCipher(cipher);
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

struct cipher_case {
  pdf_cipher cipher;
  const char* revision;    // qpdf --show-encryption
  const char* algorithm;   // pdfinfo
  const char* p_pc, *p_p;  // P for the letters "PC" and "P"
};

class PdfCipher : public ::testing::TestWithParam<cipher_case> {};

INSTANTIATE_TEST_SUITE_P(Ciphers, PdfCipher,
                         ::testing::Values(cipher_case{pdf_cipher::aes256, "R = 6", "AES-256", "P = -1324", "P = -1852"},
                                           cipher_case{pdf_cipher::rc4_40, "R = 2", "RC4", "P = -44", "P = -60"}),
                         [](const auto& info) { return std::string(info.param.algorithm == std::string("RC4") ? "Rc4" : "Aes256"); });

TEST_P(PdfCipher, UserPasswordIsRequired) {
  const cipher_case& c = GetParam();
  TempDir dir;
  fs::path f = dir / "locked.pdf";
  write_doc(f, "user pw", "owner pw", "PC", true, c.cipher);
  tp::expect_qpdf_clean(f, "user pw");

  auto no_pw = tp::run({"pdfinfo", f.string()});
  EXPECT_NE(no_pw.exit_code, 0);
  auto wrong = tp::run({"pdfinfo", "-upw", "nope", f.string()});
  EXPECT_NE(wrong.exit_code, 0);
  auto ok = tp::run({"pdfinfo", "-upw", "user pw", f.string()});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(tp::info_field(ok.out, "Encrypted"),
            std::string("yes (print:yes copy:yes change:no addNotes:no algorithm:") + c.algorithm + ")");
  EXPECT_EQ(tp::info_field(ok.out, "Title"), "Secret (plans)");

  auto enc = tp::run({"qpdf", "--password=user pw", "--show-encryption", f.string()});
  ASSERT_EQ(enc.exit_code, 0) << enc.err;
  EXPECT_NE(enc.out.find(c.revision), std::string::npos) << enc.out;
  EXPECT_NE(enc.out.find(c.p_pc), std::string::npos) << enc.out;
  EXPECT_NE(enc.out.find("User password = user pw"), std::string::npos) << enc.out;
  if (c.cipher == pdf_cipher::aes256) {
    EXPECT_NE(enc.out.find("stream encryption method: AESv3"), std::string::npos) << enc.out;
    EXPECT_NE(enc.out.find("string encryption method: AESv3"), std::string::npos) << enc.out;
  }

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

TEST_P(PdfCipher, OwnerPasswordOnlyOpensWithRestrictions) {
  const cipher_case& c = GetParam();
  TempDir dir;
  fs::path f = dir / "owner.pdf";
  write_doc(f, "", "boss", "P", false, c.cipher);
  tp::expect_qpdf_clean(f);
  auto info = tp::run({"pdfinfo", f.string()});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(tp::info_field(info.out, "Encrypted"),
            std::string("yes (print:yes copy:no change:no addNotes:no algorithm:") + c.algorithm + ")");
  auto enc = tp::run({"qpdf", "--show-encryption", f.string()});
  EXPECT_NE(enc.out.find(c.p_p), std::string::npos) << enc.out;
  // Even uncompressed, no content operator is left in the clear.
  std::string raw = read_file(f);
  EXPECT_EQ(raw.find(" re "), std::string::npos);  // no plain operators left
  auto dec = tp::run({"qpdf", "--decrypt", "--qdf", f.string(), (dir / "p.pdf").string()});
  ASSERT_EQ(dec.exit_code, 0) << dec.err;
  EXPECT_NE(read_file(dir / "p.pdf").find(" re "), std::string::npos);
  // The owner password unlocks everything.
  auto full = tp::run({"qpdf", "--password=boss", "--show-encryption", f.string()});
  EXPECT_NE(full.out.find("Supplied password is owner password"), std::string::npos) << full.out;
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

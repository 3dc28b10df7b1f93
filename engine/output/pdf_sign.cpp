// pdf_out: signature requests and signing.  The signature dictionary is
// written with the document, its /Contents a run of zeros; once the file is
// complete the byte range around that run is filled in and a detached CMS
// signature over it (OpenSSL) replaces the zeros.  The signed copy is
// written beside the file and renamed over it, so a failure leaves the
// unsigned file in place.
#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>

#include "engine/input/charset.h"
#include "engine/input/image/dib_load.h"
#include "engine/output/pdf_format.h"
#include "engine/output/pdf_out.h"
#include "platform/gdi/dib.h"

namespace tessara::output {

namespace {

// Room for the DER signature: a certificate chain of a few certificates.
constexpr std::size_t kSignatureBytes = 16384;

struct bio_free { void operator()(BIO* b) const { BIO_free(b); } };
struct key_free { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct x509_free { void operator()(X509* x) const { X509_free(x); } };
struct chain_free { void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); } };
struct p12_free { void operator()(PKCS12* p) const { PKCS12_free(p); } };
struct cms_free { void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); } };

bool read_whole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool bad_decrypt() {
  // The last error of a key or container that did not open with the password.
  unsigned long e = ERR_peek_last_error();
  int reason = ERR_GET_REASON(e);
  return reason == PEM_R_BAD_DECRYPT || reason == EVP_R_BAD_DECRYPT || reason == PKCS12_R_MAC_VERIFY_FAILURE;
}

// Latin-1 text for the standard font of the visible appearance.
std::string appearance_text(const std::string& utf8) {
  std::string out;
  for (char16_t c : input::Utf8ToWide(utf8)) out += c < 256 ? static_cast<char>(c) : '?';
  return EscapePdfString(out);
}

}  // namespace

struct pdf_out::sign_state {
  std::int32_t result = -1;  // while not signed
  bool placed = false;       // the signature dictionary is in the file
  bool own_field = false;    // the field was made for the signature (not a SIGN field)
  // What turns the file back into an unsigned document when the signature
  // can't be made after it was placed: same-length texts at file offsets.
  std::vector<std::pair<std::int64_t, std::string>> unsigned_texts;

  std::int64_t range_at = 0, contents_at = 0;
  std::unique_ptr<EVP_PKEY, key_free> key;
  std::unique_ptr<X509, x509_free> cert;
  std::unique_ptr<STACK_OF(X509), chain_free> chain;

  // 0, or the result code of a certificate that can't be used.
  std::int32_t load(const std::string& file, const std::string& key_file, const std::string& password) {
    ERR_clear_error();
    std::string data;
    if (file.empty() || !read_whole(file, data) || data.empty()) return 2;
    std::unique_ptr<BIO, bio_free> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (std::unique_ptr<PKCS12, p12_free> p12(d2i_PKCS12_bio(bio.get(), nullptr)); p12) {
      if (!PKCS12_verify_mac(p12.get(), password.c_str(), static_cast<int>(password.size())) &&
          !(password.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0)))
        return 5;
      EVP_PKEY* k = nullptr;
      X509* c = nullptr;
      STACK_OF(X509)* ca = nullptr;
      if (!PKCS12_parse(p12.get(), password.c_str(), &k, &c, &ca)) return bad_decrypt() ? 5 : 2;
      key.reset(k);
      cert.reset(c);
      chain.reset(ca);
    } else {
      // PEM: the certificate, any further certificates of its chain, and the
      // key in the same file or in the key file.
      ERR_clear_error();
      bio.reset(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
      cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) return 2;  // neither PKCS#12 nor PEM (a DER certificate carries no key)
      chain.reset(sk_X509_new_null());
      while (X509* more = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), more);
      std::string key_data = data;
      if (!key_file.empty() && (!read_whole(key_file, key_data) || key_data.empty())) return 2;
      ERR_clear_error();
      std::unique_ptr<BIO, bio_free> kb(BIO_new_mem_buf(key_data.data(), static_cast<int>(key_data.size())));
      key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, const_cast<char*>(password.c_str())));
      if (!key) return bad_decrypt() ? 5 : 2;
    }
    if (!key || !cert || X509_check_private_key(cert.get(), key.get()) != 1) return 2;
    return 0;
  }
};

// ---- the visible signature ----

std::string BuildSignatureImage(std::span<const std::uint8_t> packed_dib, std::int32_t width, std::int32_t height) {
  gdi::DibInfo info;
  if (width == 0 || height == 0 || !gdi::parse_dib_header(packed_dib, info) || info.width == 0 || info.height == 0 ||
      (info.compression != gdi::dib_compression::rgb && info.compression != gdi::dib_compression::bitfields))
    return {};
  const int bpp = info.bpp;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return {};
  const std::size_t stride = static_cast<std::size_t>(info.row_bytes());
  const std::size_t bits_at = info.header_size + info.table_bytes;
  if (bits_at + stride * static_cast<std::size_t>(info.height) > packed_dib.size()) return {};
  char buf[128];
  std::string s = "q\r\n";
  std::snprintf(buf, sizeof buf, "%f %d %d %f %d %d cm\r\n", static_cast<double>(width), 0, 0,
                static_cast<double>(height), 0, 0);
  s += buf;
  s += "BI\r\n";
  if (bpp == 1) {
    std::snprintf(buf, sizeof buf, "/W %d /H %d /BPC %d /IM true /D [0 1] /F /ASCIIHexDecode ID ", info.width,
                  info.height, 1);
    s += buf;
  } else if (bpp <= 8) {
    std::snprintf(buf, sizeof buf, "/W %d /H %d /BPC %d /F /ASCIIHexDecode ", info.width, info.height, bpp);
    s += buf;
    std::size_t colors = bpp == 4 ? std::min<std::size_t>(info.palette.empty() ? 16 : info.palette.size(), 16) : 256;
    std::snprintf(buf, sizeof buf, "/CS [/Indexed /DeviceRGB %d <", static_cast<int>(colors) - 1);
    s += buf;
    s += "\r\n";
    for (std::size_t i = 0; i < colors; ++i) {
      const gdi::ColorRef c = i < info.palette.size() ? info.palette[i] : 0;
      std::snprintf(buf, sizeof buf, "%2.2x%2.2x%2.2x ", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
      s += buf;
    }
    s += ">\r\n] ID ";
  } else {
    std::snprintf(buf, sizeof buf, "/W %d /H %d /BPC %d /F /ASCIIHexDecode ", info.width, info.height, 8);
    s += buf;
    s += "/CS /RGB\r\n ID ";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto hex = [&](std::uint8_t b) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  };
  // Only the row's own bytes: the padding to four bytes is not image data.
  const std::size_t used = (static_cast<std::size_t>(info.width) * bpp + 7) / 8;
  for (std::int32_t r = 0; r < info.height; ++r) {
    const std::int32_t row = info.top_down ? r : info.height - 1 - r;
    const std::uint8_t* p = packed_dib.data() + bits_at + stride * static_cast<std::size_t>(row);
    if (bpp <= 8) {
      for (std::size_t i = 0; i < used; ++i) hex(p[i]);
    } else {
      for (std::int32_t x = 0; x < info.width; ++x) {
        if (bpp == 16) {
          const unsigned v = p[2 * x] | (p[2 * x + 1] << 8);
          hex(static_cast<std::uint8_t>(((v >> 10) & 31) * 8));
          hex(static_cast<std::uint8_t>(((v >> 5) & 31) * 8));
          hex(static_cast<std::uint8_t>((v & 31) * 8));
        } else {
          const std::uint8_t* px = p + x * (bpp / 8);
          hex(px[2]);
          hex(px[1]);
          hex(px[0]);
        }
      }
    }
  }
  s += ">\r\nEI Q\r\n";
  return s;
}

std::string pdf_out::signature_picture(double width, double height) const {
  if (sign_.image.empty()) return {};
  std::int32_t transparent = -1;
  const image::Dib dib = image::LoadImageDib(sign_.image, 0, transparent);
  std::string content = BuildSignatureImage(dib, static_cast<std::int32_t>(std::lround(width)),
                                            static_cast<std::int32_t>(std::lround(height)));
  if (content.empty()) PdfError("signature picture not drawn: " + sign_.image);
  return content;
}

std::string pdf_out::signature_appearance(double w, double h) const {
  // A framed box with the signer, the reason and the date.
  const double size = std::max(2.0, std::min(8.0, h / 4));
  std::string text;
  cat(text, "q 0.5 w 0 0 0 RG 0.25 0.25 ", w - 0.5, ' ', h - 0.5, " re S Q\r\nBT /Helv ", size, " Tf ", size / 2,
      ' ', h - size * 1.25, " Td ", size * 1.2, " TL\r\n(Digitally signed by ", appearance_text(sign_.author),
      ") Tj\r\n");
  if (!sign_.reason.empty()) cat(text, "T* (Reason: ", appearance_text(sign_.reason), ") Tj\r\n");
  cat(text, "T* (Date: ", pdf_date_of(std::time(nullptr)).substr(2, 14), ") Tj\r\nET");
  return text;
}

// ---- requests ----

void pdf_out::SetSignature(const pdf_sign_request& request) {
  sign_ = request;
  sign_.sign_after = true;
  sign_.page = std::max<std::int32_t>(1, PageCount());
  if (!sign_.certificate.empty() && !signing_) signing_ = std::make_shared<sign_state>();
}

bool pdf_out::SetSignatureOptions(const pdf_sign_request& request, const std::string& style_text,
                                  const std::string& page_text) {
  const std::uint8_t style = sign_.style;
  sign_ = request;
  sign_.style = style;
  sign_.sign_after = true;
  if (!sign_.certificate.empty() && !signing_) signing_ = std::make_shared<sign_state>();
  if (iequals(style_text, "SIGN")) sign_.style = 0;
  else if (iequals(style_text, "INVISIBLE")) sign_.style = 1;
  else if (iequals(style_text, "VISIBLE") || style_text.empty()) sign_.style = 2;
  sign_.page = 1;
  if (!page_text.empty()) {
    char* end = nullptr;
    errno = 0;
    long page = std::strtol(page_text.c_str(), &end, 10);
    if (errno != 0 || end == page_text.c_str() || *end != '\0') {
      PdfError("Invalid certificate");
      return false;
    }
    sign_.page = static_cast<std::int32_t>(std::clamp<long>(page, -1000000, 1000000));
  }
  return true;
}

// ---- the signature objects ----

void pdf_out::prepare_signature() {
  std::shared_ptr<sign_state> state = signing_;
  signing_.reset();  // pages are done: annotation objects are written from here on
  if (state) {
    if (Encrypted() || to_stdout_) {
      // A signature would have to be made over encrypted strings that the
      // signing step can't read back; the document stays unsigned.
      sign_refusal_ = Encrypted() ? "an encrypted document is not signed" : "a document on standard output is not signed";
      PdfError(sign_refusal_);
      state->result = -1;
    } else {
      state->result = state->load(sign_.certificate, sign_.key_file, sign_.password);
    }
  }
  const bool sign = state && state->result == 0;

  std::int32_t field = 0;
  if (sign) {
    const std::int32_t page_index =
        pages_.empty() ? 0 : std::clamp<std::int32_t>(sign_.page, 1, PageCount()) - 1;
    deferred_annots* on_page = nullptr;
    for (auto& p : pending_annots_)
      if (p.page_index == page_index) on_page = &p;
    // Style SIGN fills the empty field of the last page that has one.
    deferred_annots* sign_field = nullptr;
    if (sign_.style == 0)
      for (auto& p : pending_annots_)
        if (p.field_obj) sign_field = &p;

    const std::int32_t sig = AllocObject();
    std::string page_ref;
    if (!pages_.empty()) cat(page_ref, "/P ", pages_[page_index], " 0 R\r\n");
    if (sign_field) {
      field = sign_field->field_obj;
      sign_field->value_at = sign_field->field.size();
      cat(sign_field->field, "/V ", sig, " 0 R\r\n");
      sign_field->value_length = sign_field->field.size() - sign_field->value_at;
    } else {
      state->own_field = true;
      field = AllocObject();
      const bool visible = sign_.style != 1 && sign_.width > 0 && sign_.height > 0;
      std::int32_t ap = visible ? AllocObject() : 0;
      std::string s;
      BeginObject(field);
      cat(s, "<< /Type /Annot /Subtype /Widget /FT /Sig /F 4\r\n/T (Signature1)\r\n/V ", sig, " 0 R\r\n", page_ref,
          visible ? annotation_rect(sign_.x, sign_.y, sign_.width, sign_.height) : std::string("/Rect [0 0 0 0]"),
          "\r\n");
      if (visible) cat(s, "/AP << /N ", ap, " 0 R >>\r\n");
      s += ">>";
      // Unsigned, the field becomes an empty link: the page still lists it.
      state->unsigned_texts.emplace_back(offset_, "<< /Type /Annot /Subtype /Link /Rect [0 0 0 0] >>");
      state->unsigned_texts.back().second.resize(s.size(), ' ');
      Write(s + "\r\nendobj\r\n");
      if (visible) {
        const double w = sign_.width * 72.0 / resolution_, h = sign_.height * 72.0 / resolution_;
        std::string text = signature_picture(w, h);
        if (text.empty()) text = signature_appearance(w, h);
        std::string dict;
        cat(dict, "<< /Type /XObject /Subtype /Form /BBox [0 0 ", w, ' ', h,
            "] /Resources << /Font << /Helv << /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
            "/Encoding /WinAnsiEncoding >> >> >> ");
        BeginObject(ap);
        WriteStream(ap, text, compress_, dict);
      }
    }
    if (on_page && !sign_field) cat(on_page->entries, " ", field, " 0 R ");

    // The signature dictionary: the numbers of the byte range and the
    // signature itself are filled in once the file is complete.
    BeginObject(sig);
    std::string head = "<< /Type /Sig /Filter /Adobe.PPKMS /SubFilter /adbe.pkcs7.detached\r\n";
    if (!sign_.author.empty())
      cat(head, "/Name (", EscapePdfString(PdfTextString(input::Utf8ToWide(sign_.author))), ")\r\n");
    if (!sign_.reason.empty())
      cat(head, "/Reason (", EscapePdfString(PdfTextString(input::Utf8ToWide(sign_.reason))), ")\r\n");
    cat(head, "/M (", pdf_date_of(std::time(nullptr)), ")\r\n/ByteRange [0 ");
    Write(head);
    state->range_at = offset_;
    Write("0000000000 0000000000 0000000000]\r\n/Contents ");
    state->contents_at = offset_;
    Write("<" + std::string(kSignatureBytes * 2, '0') + ">", true);
    Write(">>\r\nendobj", true);
    state->placed = true;
  } else if (sig_field_obj_ > 0) {
    field = sig_field_obj_;
  }
  acroform_field_ = field;
  signed_field_ = sign;
  signing_final_ = state;
  write_annotation_objects();
}

void pdf_out::on_signing_failure(std::int64_t at, std::size_t length, std::string unsigned_text) {
  if (!signing_final_ || !signing_final_->placed) return;
  unsigned_text.resize(length, ' ');
  signing_final_->unsigned_texts.emplace_back(at, std::move(unsigned_text));
}

void pdf_out::append_catalog_acroform(std::string& catalog) {
  if (acroform_field_ == 0) return;
  acroform_obj_ = AllocObject();
  cat(catalog, "/AcroForm ", acroform_obj_, " 0 R\r\n");
}

void pdf_out::write_acroform() {
  if (acroform_obj_ == 0) return;
  BeginObject(acroform_obj_, false);
  std::string s;
  // 3: signatures exist, changes only by appending.
  cat(s, " <<\r\n/Fields [ ", acroform_field_, " 0 R ]\r\n/SigFlags ", signed_field_ ? 3 : 1, "\r\n>>");
  if (signed_field_ && signing_final_) {
    std::string unsigned_form = "<< /Fields [ ] >>";
    if (!signing_final_->own_field) cat(unsigned_form = "", "<< /Fields [ ", acroform_field_, " 0 R ] /SigFlags 1 >>");
    on_signing_failure(offset_ + 1, s.size() - 1, unsigned_form);
  }
  Write(s + " endobj", true);
}

// ---- signing the finished file ----

std::int32_t pdf_out::finish_signature() {
  std::shared_ptr<sign_state> state = std::move(signing_final_);
  if (!state) return 0;
  if (!state->placed) return state->result;
  const std::int32_t result = make_signature(*state);
  // A signature that could not be made leaves a document that claims none
  // (the job then drops it; written in place on a device, it stays).
  if (result != 0)
    for (const auto& [at, text] : state->unsigned_texts)
      if (::pwrite(fd_, text.data(), text.size(), at) != static_cast<ssize_t>(text.size())) break;
  return result;
}

std::int32_t pdf_out::make_signature(sign_state& s) {
  sign_state* state = &s;
  // Signed in the file still being written, before it takes its name: a
  // signing that fails leaves no file behind.
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  const std::int64_t a = state->contents_at, b = a + 2 + 2 * static_cast<std::int64_t>(kSignatureBytes);
  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  if (b > size || state->range_at + 32 > a) return 3;
  char range[80];
  std::snprintf(range, sizeof range, "%010lld %010lld %010lld", static_cast<long long>(a), static_cast<long long>(b),
                static_cast<long long>(size - b));
  std::memcpy(bytes.data() + state->range_at, range, 32);

  std::string covered = bytes.substr(0, static_cast<std::size_t>(a)) + bytes.substr(static_cast<std::size_t>(b));
  ERR_clear_error();
  std::unique_ptr<BIO, bio_free> in(BIO_new_mem_buf(covered.data(), static_cast<int>(covered.size())));
  std::unique_ptr<CMS_ContentInfo, cms_free> cms(
      CMS_sign(state->cert.get(), state->key.get(), state->chain.get(), in.get(),
               CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) return 3;
  int der_size = i2d_CMS_ContentInfo(cms.get(), nullptr);
  if (der_size <= 0 || static_cast<std::size_t>(der_size) > kSignatureBytes) return 3;
  std::string der(static_cast<std::size_t>(der_size), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_CMS_ContentInfo(cms.get(), &p);
  std::string hex = HexEncode(der);
  // The byte range and the signature take the places kept for them.
  if (::pwrite(fd_, range, 32, state->range_at) != 32 ||
      ::pwrite(fd_, hex.data(), hex.size(), a + 1) != static_cast<ssize_t>(hex.size()))
    return 4;
  return 0;
}

}  // namespace tessara::output

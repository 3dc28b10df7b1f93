// Standard security handler.  Revision 6 (the default): a random 256-bit
// file key, AES-256-CBC per string and stream, the key wrapped under hardened
// password hashes.  Revision 2 (a setting, for old readers): a 40-bit file
// key, RC4 per object.  Hashes and AES come from libcrypto; RC4 is our own
// few lines, so that OpenSSL's legacy provider is not needed.
#include "engine/output/pdf_crypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/output/pdf_format.h"
#include "engine/output/pdf_out.h"

namespace tessara::output {

namespace {

// Fills every password out in pad() and is the plaintext that ComputeUserEntry encrypts; the O and
// U entries and the file key all hash or encrypt these bytes, so they must stay exactly as they
// are.
constexpr unsigned char kPadding[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// Keeps at most the first 32 bytes of the password and fills the rest from kPadding, so the result
// is always 32 bytes: "abc" gives 3 password bytes then the first 29 padding bytes, and an empty
// password gives kPadding whole.
std::string pad(std::string_view password) {
  std::string out(password.substr(0, 32));
  out.append(reinterpret_cast<const char*>(kPadding), 32 - out.size());
  return out;
}

// Owns one OpenSSL cipher context for a single call and frees it on every exit, including the
// throws of aes_init, aes_run and aes_final; a failed allocation leaves ctx null, which aes_init
// rejects.
struct cipher_ctx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~cipher_ctx() { EVP_CIPHER_CTX_free(ctx); }
};

// Encrypts one more piece with an initialised context and returns only what the cipher has emitted
// so far. The buffer has a block of spare room because an update may release up to the input size
// plus a block less one byte. Empty input skips the call and yields an empty string.
std::string aes_run(EVP_CIPHER_CTX* ctx, std::string_view data) {
  std::string out(data.size() + 16, '\0');
  int n = 0;
  if (!data.empty() &&
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1)
    throw std::runtime_error("AES failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Flushes the last block. With padding on it emits one full block, 16 bytes even when the data was
// a whole number of blocks. With padding off it emits nothing and fails if a partial block is
// left.
std::string aes_final(EVP_CIPHER_CTX* ctx) {
  std::string out(16, '\0');
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &n) != 1)
    throw std::runtime_error("AES failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Any failure, including a null context, becomes a runtime_error. An empty iv passes no IV, which
// ECB needs. key must hold at least the cipher's key length, since OpenSSL reads that many bytes
// from key.data().
void aes_init(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* kind, std::string_view key, std::string_view iv, bool padding) {
  if (!ctx ||
      EVP_EncryptInit_ex(ctx, kind, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) != 1)
    throw std::runtime_error("AES failed");
}

// Passwords of revision 6 are UTF-8, counted with their first 127 bytes.
std::string_view r6_password(std::string_view p) { return p.substr(0, 127); }

}  // namespace

// MD5 through the EVP interface; anything but a 16-byte digest throws.
std::string Md5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1 || len != 16)
    throw std::runtime_error("MD5 failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Key schedule: s_ starts as the identity permutation and is shuffled by the key bytes, cycling
// through the key (a 5-byte key repeats about 51 times over the 256 steps). An empty key skips the
// shuffle, which also avoids a modulo by zero.
rc4_stream::rc4_stream(std::string_view key) {
  for (int i = 0; i < 256; ++i) s_[i] = static_cast<unsigned char>(i);
  if (!key.empty()) {
    unsigned j = 0;
    for (unsigned i = 0; i < 256; ++i) {
      j = (j + s_[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
      std::swap(s_[i], s_[j]);
    }
  }
}

// Works on local copies of i_ and j_ and stores them back, so a later call continues the same
// keystream: 10 bytes then 6 bytes give the same output as one call over all 16. Encrypting and
// decrypting are the same XOR.
void rc4_stream::apply(char* data, std::size_t size) {
  unsigned i = i_, j = j_;
  for (std::size_t n = 0; n < size; ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s_[i]) & 0xFF;
    std::swap(s_[i], s_[j]);
    data[n] = static_cast<char>(static_cast<unsigned char>(data[n]) ^ s_[(s_[i] + s_[j]) & 0xFF]);
  }
  i_ = i;
  j_ = j;
}

// One-shot RC4 over a copy of data with a fresh stream, so each call starts from the beginning of
// the key's keystream.
std::string Rc4(std::string_view key, std::string_view data) {
  std::string out(data);
  rc4_stream(key).apply(out.data(), out.size());
  return out;
}

// Only the low three bytes of the object number and the low two of the generation enter the hash.
// With the 5-byte revision 2 key the result is 10 bytes; a key of 11 bytes or more gives the full
// 16.
std::string Rc4ObjectKey(std::string_view file_key, std::int32_t generation, std::int32_t object_number) {
  std::string material(file_key);
  material.push_back(static_cast<char>(object_number & 0xFF));
  material.push_back(static_cast<char>((object_number >> 8) & 0xFF));
  material.push_back(static_cast<char>((object_number >> 16) & 0xFF));
  material.push_back(static_cast<char>(generation & 0xFF));
  material.push_back(static_cast<char>((generation >> 8) & 0xFF));
  std::size_t key_len = std::min<std::size_t>(16, file_key.size() + 5);
  return Md5(material).substr(0, key_len);
}

std::string Rc4EncryptObject(std::string_view file_key, std::string_view bytes,
                             std::int32_t generation, std::int32_t object_number) {
  return Rc4(Rc4ObjectKey(file_key, generation, object_number), bytes);
}

// An empty owner password falls back to the user password, so O is still defined.
std::string ComputeOwnerEntry(std::string_view owner, std::string_view user) {
  std::string_view o = owner.empty() ? user : owner;
  return Rc4(Md5(pad(o)).substr(0, 5), pad(user));
}

// The parts go in a fixed order: padded user password, O, then P as four bytes least significant
// first (-64 adds C0 FF FF FF), then the identifier. O must already exist, so ComputeOwnerEntry
// runs before this.
std::string ComputeFileKey(std::string_view user, std::string_view o_entry, std::int32_t p,
                           std::string_view id) {
  std::string material = pad(user);
  material.append(o_entry);
  auto up = static_cast<std::uint32_t>(p);
  for (int i = 0; i < 4; ++i) material.push_back(static_cast<char>((up >> (8 * i)) & 0xFF));
  material.append(id);
  return Md5(material).substr(0, 5);
}

// U depends only on the file key, so any password that derives the same key reproduces the same 32
// bytes.
std::string ComputeUserEntry(std::string_view file_key) {
  return Rc4(file_key, std::string_view(reinterpret_cast<const char*>(kPadding), 32));
}

// Any bits value other than 512 or 384 selects SHA-256.
std::string Sha2(int bits, std::string_view data) {
  const EVP_MD* md = bits == 512 ? EVP_sha512() : bits == 384 ? EVP_sha384() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!md || EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw std::runtime_error("SHA-2 failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Starts from SHA-256 of password, salt and udata. Each round encrypts k1, 64 copies of
// password+k+udata, with AES-128-CBC, keyed by the first 16 bytes of k with the next 16 as IV. No
// padding is needed because 64 copies always make a multiple of 16 bytes.
std::string HashR6(std::string_view password, std::string_view salt, std::string_view udata) {
  std::string k = Sha2(256, std::string(password).append(salt).append(udata));
  for (unsigned round = 1;; ++round) {
    std::string one = std::string(password).append(k).append(udata), k1;
    k1.reserve(one.size() * 64);
    for (int i = 0; i < 64; ++i) k1 += one;
    cipher_ctx c;
    aes_init(c.ctx, EVP_aes_128_cbc(), std::string_view(k).substr(0, 16), std::string_view(k).substr(16, 16),
             false);
    std::string e = aes_run(c.ctx, k1);
    unsigned sum = 0;
    // The sum of the first 16 encrypted bytes mod 3 picks the next hash. Since 256 leaves
    // remainder 1 when divided by 3, this equals those bytes read as one big number mod 3. k can
    // therefore be 32, 48 or 64 bytes, but only its first 32 are ever read.
    for (int i = 0; i < 16; ++i) sum += static_cast<unsigned char>(e[i]);
    k = Sha2(sum % 3 == 0 ? 256 : sum % 3 == 1 ? 384 : 512, e);
    // At least 64 rounds run. From then on the loop stops once the last encrypted byte is at most
    // round - 32: in round 64 a last byte of 32 or less ends it. Each later round raises the bound
    // by one, so the loop ends by round 287 at the latest.
    if (round >= 64 && static_cast<unsigned char>(e.back()) <= round - 32) break;
  }
  return k.substr(0, 32);
}

// Padding is off, so data must be a whole number of blocks; every caller in this file passes 32 or
// 16 bytes. ECB ignores iv, and CBC uses the caller's IV.
std::string Aes256NoPad(std::string_view key, std::string_view iv, std::string_view data, bool ecb) {
  cipher_ctx c;
  aes_init(c.ctx, ecb ? EVP_aes_256_ecb() : EVP_aes_256_cbc(), key, iv, false);
  return aes_run(c.ctx, data) + aes_final(c.ctx);
}

// Throws rather than return bytes the generator could not provide.
std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes");
  return out;
}

// RC4 objects get a stream keyed for generation 0. AES objects get a fresh 16-byte IV and a
// context for AES-256-CBC with padding on, keyed by the file key itself, so object_number plays no
// part there.
object_cipher::object_cipher(pdf_cipher kind, std::string_view file_key, std::int32_t object_number) {
  if (kind == pdf_cipher::rc4_40) {
    rc4_ = std::make_unique<rc4_stream>(Rc4ObjectKey(file_key, 0, object_number));
    return;
  }
  iv_ = RandomBytes(16);
  // The context is stored in aes_ before initialisation. A throwing constructor never runs the
  // destructor, so the catch frees it itself.
  auto* ctx = EVP_CIPHER_CTX_new();
  aes_ = ctx;
  try {
    aes_init(ctx, EVP_aes_256_cbc(), file_key, iv_, true);
  } catch (...) {
    EVP_CIPHER_CTX_free(ctx);
    throw;
  }
}

object_cipher::~object_cipher() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(aes_)); }

// The IV is moved out and cleared so that it precedes only the first output; later calls return
// ciphertext alone.
std::string object_cipher::update(std::string_view data) {
  if (rc4_) {
    std::string out(data);
    rc4_->apply(out.data(), out.size());
    return out;
  }
  std::string out = std::move(iv_);
  iv_.clear();
  return out + aes_run(static_cast<EVP_CIPHER_CTX*>(aes_), data);
}

// If update was never called the IV still comes out here, so an empty object encrypts to 32 bytes:
// the IV plus one padding block, matching encrypted_size(aes256, 0).
std::string object_cipher::finish() {
  if (rc4_) return {};
  std::string out = std::move(iv_);
  iv_.clear();
  return out + aes_final(static_cast<EVP_CIPHER_CTX*>(aes_));
}

namespace {

// The whitespace bytes that end a name token.
bool pdf_blank(char c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

bool pdf_delimiter(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '%': return true;
    default: return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// A /Sig name right after /Type marks the rest of this object as a signature dictionary, and the
// flag is never reset. The finished name becomes last_name_, the token a following string is
// matched against.
void object_string_cipher::end_name() {
  if (last_name_ == "/Type" && name_ == "/Sig") signature_ = true;
  last_name_ = std::move(name_);
  name_.clear();
  state_ = state::text;
}

// A hex string straight after /Contents in a signature object goes out as it came, byte for byte.
// Every other string has its decoded bytes encrypted and is rewritten in its own form: parentheses
// with escapes, or angle brackets with hex. Clearing last_name_ means only the first string after
// a name can match it.
void object_string_cipher::end_string(std::string& out) {
  if (raw_.front() == '<' && signature_ && last_name_ == "/Contents") {
    out += raw_;
  } else {
    const std::string e = encrypt_(bytes_);
    if (raw_.front() == '(')
      out.append("(").append(EscapePdfString(e)).append(")");
    else
      out.append("<").append(HexEncode(e)).append(">");
  }
  raw_.clear();
  bytes_.clear();
  last_name_.clear();
  state_ = state::text;
}

// Each character goes first to the pending state's case. The name and angle states can hand the
// same character on to the string or text handling below.
std::string object_string_cipher::feed(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  for (const char c : text) {
    switch (state_) {
      case state::comment:
        out += c;
        // A comment runs to the end of its line and passes unchanged, so parentheses inside it
        // never open a string.
        if (c == '\r' || c == '\n') state_ = state::text;
        continue;
      case state::name:
        if (!pdf_blank(c) && !pdf_delimiter(c)) {
          name_ += c;
          out += c;
          continue;
        }
        end_name();
        break;  // c is read as text
      case state::angle:
        if (c == '<') {
          out += "<<";
          // A second < opens a dictionary, which is not a string, and the name before it no longer
          // applies.
          last_name_.clear();
          state_ = state::text;
          continue;
        }
        state_ = state::hex;
        // A single < began a hex string: raw_ keeps the <, and c is read as the first character of
        // the body.
        raw_ = "<";
        bytes_.clear();
        high_ = -1;
        break;  // c is the string's first
      default: break;
    }
    if (state_ == state::hex) {
      raw_ += c;
      if (c == '>') {
        // An odd final digit is completed with 0: <ABC> gives the bytes AB C0. Characters that are
        // not hex digits, such as blanks, stay in raw_ but add no byte.
        if (high_ >= 0) bytes_.push_back(static_cast<char>(high_ * 16));
        end_string(out);
      } else if (const int h = hex_value(c); h >= 0) {
        if (high_ < 0) {
          high_ = h;
        } else {
          bytes_.push_back(static_cast<char>(high_ * 16 + h));
          high_ = -1;
        }
      }
      continue;
    }
    if (state_ == state::literal) {
      raw_ += c;
      // An unescaped CR was read as one line end, a single LF byte, so an LF right after it adds
      // nothing.
      if (after_cr_) {
        after_cr_ = false;
        if (c == '\n') continue;  // CR LF is one line end
      }
      if (escape_ == 5) {
        escape_ = 0;
        if (c == '\n') continue;  // a continued line: "\" CR LF
      }
      // In an octal escape up to three digits build the value, and at the third digit escape_
      // reaches 4 and the byte is emitted. A non-digit ends it early: \53x gives byte 43, then x.
      // The value is cut to 8 bits, so \777 gives 0xFF.
      if (escape_ >= 2) {
        if (c >= '0' && c <= '7' && escape_ < 4) {
          octal_ = octal_ * 8 + (c - '0');
          if (++escape_ < 4) continue;
          bytes_.push_back(static_cast<char>(octal_ & 0xFF));
          escape_ = 0;
          continue;
        }
        bytes_.push_back(static_cast<char>(octal_ & 0xFF));
        escape_ = 0;  // c is read as it stands
      }
      if (escape_ == 1) {
        escape_ = 0;
        switch (c) {
          case 'n': bytes_ += '\n'; break;
          case 'r': bytes_ += '\r'; break;
          case 't': bytes_ += '\t'; break;
          case 'b': bytes_ += '\b'; break;
          case 'f': bytes_ += '\f'; break;
          // A backslash before CR continues the line, and state 5 also swallows an LF that
          // follows.
          case '\r': escape_ = 5; break;
          case '\n': break;
          default:
            if (c >= '0' && c <= '7') {
              octal_ = c - '0';
              escape_ = 2;
            } else {
              bytes_ += c;  // "(", ")", "\\" and any other
            }
        }
        continue;
      }
      switch (c) {
        case '\\': escape_ = 1; break;
        // Balanced parentheses inside a literal belong to its text; only the ) that brings depth
        // back to 0 closes it.
        case '(': ++depth_; bytes_ += c; break;
        case ')':
          if (--depth_ == 0) end_string(out);
          else bytes_ += c;
          break;
        case '\r': bytes_ += '\n'; after_cr_ = true; break;
        default: bytes_ += c;
      }
      continue;
    }
    switch (c) {
      case '%': state_ = state::comment; out += c; break;
      case '/': state_ = state::name; name_ = "/"; out += c; break;
      case '<': state_ = state::angle; break;
      case '(':
        state_ = state::literal;
        raw_ = "(";
        bytes_.clear();
        depth_ = 1;
        escape_ = 0;
        after_cr_ = false;
        break;
      default:
        // Any non-blank token other than a name, string, comment or < clears last_name_. So in
        // /Contents 5 <...> the hex string does not count as the signature's contents.
        if (!pdf_blank(c)) last_name_.clear();
        out += c;
    }
  }
  return out;
}

// A string or < left open is returned as raw text, unencrypted. A pending name was already written
// and only ends here. The state goes back to text, while last_name_ and signature_ are kept.
std::string object_string_cipher::finish() {
  std::string out;
  switch (state_) {
    case state::angle: out = "<"; break;
    case state::literal:
    case state::hex: out = std::move(raw_); break;
    case state::name: end_name(); break;
    default: break;
  }
  raw_.clear();
  bytes_.clear();
  state_ = state::text;
  return out;
}

// -64 leaves the low six bits clear and every higher bit set. Each letter, upper or lower case,
// adds one bit, and other characters are ignored: "pc" gives -64 | 4 | 16 = -44.
void pdf_out::SetPermissions(std::string_view letters) {
  std::int32_t p = -64;
  for (char c : letters) {
    switch (std::toupper(static_cast<unsigned char>(c))) {
      case 'P': p |= 4; break;
      case 'M': p |= 8; break;
      case 'C': p |= 16; break;
      case 'A': p |= 32; break;
      default: break;
    }
  }
  permissions_ = p;
}

// Returns the bytes unchanged until a file key exists, which WriteEncryptDictionary provides.
// Generation is always 0, and each AES call builds a new object_cipher and so a new random IV.
std::string pdf_out::EncryptForObject(std::string_view bytes, std::int32_t object_number) const {
  if (file_key_.empty()) return std::string(bytes);
  if (cipher_ == pdf_cipher::rc4_40) return Rc4EncryptObject(file_key_, bytes, 0, object_number);
  object_cipher c(cipher_, file_key_, object_number);
  std::string out = c.update(bytes);
  return out + c.finish();
}

std::size_t pdf_out::EncryptedSize(std::size_t n) const {
  return Encrypted() ? object_cipher::encrypted_size(cipher_, n) : n;
}

// Revision 2: O comes first because the file key hashes it, and U comes from the key. The key is
// stored before the dictionary is written, so objects encrypted afterwards use it.
void pdf_out::WriteEncryptDictionary() {
  if (cipher_ == pdf_cipher::aes256) return write_encrypt_dictionary_r6();
  std::string id = file_identifier();
  std::string o = ComputeOwnerEntry(owner_password_, user_password_);
  file_key_ = ComputeFileKey(user_password_, o, permissions_, id);
  std::string u = ComputeUserEntry(file_key_);
  BeginObject(encrypt_obj_);
  std::string s;
  cat(s, "   <</R 2/Length 40/Filter/Standard\r\n   /O(", EscapePdfString(o), ")\r\n   /P ",
      permissions_, "\r\n   /U(", EscapePdfString(u), ")\r\n   /V 1>> endobj\r\n");
  Write(s);
}

std::int32_t pdf_out::PermissionsR6() const {
  // Revision 6 reads four more bits: fill-in forms with annotations,
  // extraction for accessibility with copying, assembly with modifying and
  // full-quality printing with printing.
  std::int32_t p = permissions_ & ~0xF00;
  // Example: a P of -44 (print and copy) gains 0x200 and 0x800.
  if (p & 32) p |= 0x100;
  if (p & 16) p |= 0x200;
  if (p & 8) p |= 0x400;
  if (p & 4) p |= 0x800;
  return p;
}

void pdf_out::write_encrypt_dictionary_r6() {
  // Both passwords are cut to 127 bytes, and an empty owner password falls back to the user
  // password.
  const std::string_view user = r6_password(user_password_);
  const std::string_view owner = r6_password(owner_password_.empty() ? user_password_ : owner_password_);
  const std::int32_t p = PermissionsR6();
  std::string key = RandomBytes(32);
  // One random draw gives four 8-byte salts: the validation and key salts of the user, then those
  // of the owner.
  std::string salts = RandomBytes(32);
  const std::string_view uvs = std::string_view(salts).substr(0, 8), uks = std::string_view(salts).substr(8, 8);
  const std::string_view ovs = std::string_view(salts).substr(16, 8), oks = std::string_view(salts).substr(24, 8);
  const std::string zero_iv(16, '\0');
  // U is the 32-byte hash of the user password with its validation salt, followed by both user
  // salts, 48 bytes in all. UE wraps the random file key under the hash with the key salt and a
  // zero IV; it is 32 bytes because the key is two whole blocks.
  std::string u = HashR6(user, uvs, "");
  u.append(uvs).append(uks);
  std::string ue = Aes256NoPad(HashR6(user, uks, ""), zero_iv, key);
  // The owner hashes take the complete 48-byte U as udata, so U must be finished before O and OE
  // are computed.
  std::string o = HashR6(owner, ovs, u);
  o.append(ovs).append(oks);
  std::string oe = Aes256NoPad(HashR6(owner, oks, u), zero_iv, key);
  // Perms is 16 bytes: P least significant byte first, four 0xFF bytes, four fixed letters and
  // four random bytes. It is then encrypted in ECB under the file key itself, and the empty IV
  // passes none.
  std::string perms(16, '\0');
  auto up = static_cast<std::uint32_t>(p);
  for (int i = 0; i < 4; ++i) perms[i] = static_cast<char>((up >> (8 * i)) & 0xFF);
  for (int i = 4; i < 8; ++i) perms[i] = '\xFF';
  perms.replace(8, 4, "Tadb");
  perms.replace(12, 4, RandomBytes(4));
  perms = Aes256NoPad(key, "", perms, true);

  BeginObject(encrypt_obj_);
  std::string s;
  cat(s, "   <</Filter/Standard/V 5/R 6/Length 256\r\n",
      "   /CF<</StdCF<</AuthEvent/DocOpen/CFM/AESV3/Length 32>>>>/StmF/StdCF/StrF/StdCF\r\n",
      "   /O<", HexEncode(o), ">\r\n   /OE<", HexEncode(oe), ">\r\n   /U<", HexEncode(u), ">\r\n   /UE<",
      HexEncode(ue), ">\r\n   /P ", p, "\r\n   /Perms<", HexEncode(perms), ">/EncryptMetadata true>> endobj\r\n");
  Write(s);
  // The file key is stored only after the dictionary is written; until then EncryptForObject
  // leaves bytes as they are.
  file_key_ = std::move(key);
}

}  // namespace tessara::output

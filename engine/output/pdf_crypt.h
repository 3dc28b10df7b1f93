// The primitives of the standard security handler: revision 6 (AES-256,
// the default) and revision 2 (40-bit RC4, kept for old readers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tessara::output {

// How a password-protected document is encrypted.
enum class pdf_cipher { aes256, rc4_40 };

std::string Md5(std::string_view data);
std::string Rc4(std::string_view key, std::string_view data);
// RC4 over data that comes in pieces (a stream too large to hold at once).
class rc4_stream {
 public:
  explicit rc4_stream(std::string_view key);
  void apply(char* data, std::size_t size);

 private:
  unsigned char s_[256];
  unsigned i_ = 0, j_ = 0;
};
// The object's key: MD5(file key, object number (3 bytes, least
// significant first), generation (2 bytes)), cut to file key length + 5.
std::string Rc4ObjectKey(std::string_view file_key, std::int32_t generation, std::int32_t object_number);
// RC4 with the object's key.
std::string Rc4EncryptObject(std::string_view file_key, std::string_view bytes,
                             std::int32_t generation, std::int32_t object_number);
// O: RC4(first 5 bytes of MD5(pad(owner or user)), pad(user)).
std::string ComputeOwnerEntry(std::string_view owner, std::string_view user);
// The 5-byte file key from pad(user), O, P and the first file identifier.
std::string ComputeFileKey(std::string_view user, std::string_view o_entry, std::int32_t p,
                           std::string_view id);
// U: RC4(file key, padding).
std::string ComputeUserEntry(std::string_view file_key);

// ---- revision 6 ----
// SHA-256, SHA-384 or SHA-512 of data.
std::string Sha2(int bits, std::string_view data);
// The hardened hash of revision 6 over password, salt and (for the owner
// entries) the 48-byte U value; 32 bytes.
std::string HashR6(std::string_view password, std::string_view salt, std::string_view udata);
// AES-256 in CBC mode without padding (whole blocks) or in ECB mode.
std::string Aes256NoPad(std::string_view key, std::string_view iv, std::string_view data, bool ecb = false);
// Random bytes from the system's generator.
std::string RandomBytes(std::size_t n);

// One object's bytes encrypted as they come, in pieces: RC4 with the
// object's key, or AES-256-CBC with the file key behind a random IV.
class object_cipher {
 public:
  object_cipher(pdf_cipher kind, std::string_view file_key, std::int32_t object_number);
  ~object_cipher();
  object_cipher(const object_cipher&) = delete;
  object_cipher& operator=(const object_cipher&) = delete;
  std::string update(std::string_view data);
  std::string finish();
  // The size of n plain bytes once encrypted.
  static std::size_t encrypted_size(pdf_cipher kind, std::size_t n) {
    return kind == pdf_cipher::rc4_40 ? n : 16 + (n / 16 + 1) * 16;
  }

 private:
  std::unique_ptr<rc4_stream> rc4_;
  void* aes_ = nullptr;  // EVP_CIPHER_CTX
  std::string iv_;       // written before the first bytes
};

// The strings of one object's text encrypted as the text is written, in
// pieces of any size: each literal and hex string (a string may span
// pieces) is read as a reader reads it, its bytes encrypted, and written
// back in the same form; names, numbers, keywords, comments and
// dictionary brackets pass as they are.  The hex string after /Contents in
// a signature dictionary (/Type /Sig) stays as it is: the signature is put
// there once the file is complete and is never encrypted.
class object_string_cipher {
 public:
  using encrypt_fn = std::function<std::string(std::string_view)>;
  explicit object_string_cipher(encrypt_fn encrypt) : encrypt_(std::move(encrypt)) {}
  // The piece as it is to be written (what ends inside a string is held).
  std::string feed(std::string_view text);
  // What is held when the object ends: a string never closed, as it came.
  std::string finish();

 private:
  enum class state { text, comment, name, angle, literal, hex };
  void end_string(std::string& out);
  void end_name();

  encrypt_fn encrypt_;
  state state_ = state::text;
  std::string raw_;    // the string's text as it came
  std::string bytes_;  // its bytes as a reader reads them
  int depth_ = 0;      // literal: open parentheses
  int escape_ = 0;     // literal: 0 none, 1 after "\", 2-4 in an octal escape (digits + 1), 5 after "\" CR
  int octal_ = 0;
  bool after_cr_ = false;  // literal: an unescaped CR, whose LF goes with it
  int high_ = -1;          // hex: a first digit waiting for its second
  std::string name_, last_name_;  // the name being read, the token just before
  bool signature_ = false;        // /Type /Sig seen
};

}  // namespace tessara::output

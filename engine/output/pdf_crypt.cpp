// Standard security handler, revision 2: a 40-bit file key, RC4 per object.
// MD5 comes from libcrypto; RC4 is our own few lines, so that OpenSSL's
// legacy provider is not needed.
#include "engine/output/pdf_crypt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/output/pdf_format.h"
#include "engine/output/pdf_out.h"

namespace tessara::output {

namespace {

constexpr unsigned char kPadding[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

std::string pad(std::string_view password) {
  std::string out(password.substr(0, 32));
  out.append(reinterpret_cast<const char*>(kPadding), 32 - out.size());
  return out;
}

}  // namespace

std::string Md5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1 || len != 16)
    throw std::runtime_error("MD5 failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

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

std::string Rc4(std::string_view key, std::string_view data) {
  std::string out(data);
  rc4_stream(key).apply(out.data(), out.size());
  return out;
}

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

std::string ComputeOwnerEntry(std::string_view owner, std::string_view user) {
  std::string_view o = owner.empty() ? user : owner;
  return Rc4(Md5(pad(o)).substr(0, 5), pad(user));
}

std::string ComputeFileKey(std::string_view user, std::string_view o_entry, std::int32_t p,
                           std::string_view id) {
  std::string material = pad(user);
  material.append(o_entry);
  auto up = static_cast<std::uint32_t>(p);
  for (int i = 0; i < 4; ++i) material.push_back(static_cast<char>((up >> (8 * i)) & 0xFF));
  material.append(id);
  return Md5(material).substr(0, 5);
}

std::string ComputeUserEntry(std::string_view file_key) {
  return Rc4(file_key, std::string_view(reinterpret_cast<const char*>(kPadding), 32));
}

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

std::string pdf_out::EncryptForObject(std::string_view bytes, std::int32_t object_number) const {
  if (file_key_.empty()) return std::string(bytes);
  return Rc4EncryptObject(file_key_, bytes, 0, object_number);
}

void pdf_out::WriteEncryptDictionary() {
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

}  // namespace tessara::output

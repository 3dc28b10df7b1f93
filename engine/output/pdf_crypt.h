// The primitives of the standard security handler, revision 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessara::output {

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

}  // namespace tessara::output

// Character entities of markup text: "&name" or "&#number" to a character.
#pragma once

#include <string_view>

namespace tessara::job {

// The character of an entity text, with or without its "&" and without the
// ";": the names of HTML 4.01 (case-sensitive, "Euro" also accepted),
// "#123" / "#D123" decimal, "#x7B" / "#H7B" hexadecimal; 128-159 count as
// code page 1252 bytes; a surrogate (D800-DFFF) gives U+FFFD.  False for an
// unknown name, 0 or a value beyond Unicode.
bool EntityToChar(std::string_view entity, char32_t& out);

}  // namespace tessara::job

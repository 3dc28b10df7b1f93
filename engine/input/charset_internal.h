// Helpers shared by the character-set files, not part of their interface.
#pragma once

#include <string_view>

namespace tessara::input {

// One growing UTF-8 sequence: decode_done with the character, decode_more
// for a valid prefix, decode_reject (and U+FFFD) for a broken one. A single
// ASCII byte is a character of its own.
int decode_utf8_sequence(std::string_view sequence, char32_t& out);

}  // namespace tessara::input

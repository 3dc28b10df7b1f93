// A recorded page turned a half turn: the page's records stay as they are
// under a world transform that turns them about the page's centre, and what
// the records hold in device units (clip regions, bounds) is turned with
// them, so that every player shows the page upside down.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessara::gdi {

// `emf` turned a half turn within its frame, the page; empty when
// it is no metafile, or its records set their own mapping or world
// transform (recorded pages never do).
std::vector<std::uint8_t> turn_emf_half(std::span<const std::uint8_t> emf);

}  // namespace tessara::gdi

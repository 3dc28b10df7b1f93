// PCL symbol sets: the designation codes and the index of each set in
// SymbolSetTable.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessara::pcl {

// The SymbolSetTable index an escape's designation (value and final, as in
// ESC(10U) selects; nullopt for a set we do not know.
std::optional<std::int32_t> DesignatedSymbolSet(std::string_view value, char final_char);

// The index of a configured set; Roman-8 (0) for one not known.
std::int32_t SymbolSetIndex(std::int32_t value, char letter);

}  // namespace tessara::pcl

/*
 * Splits the profile's fallback face text into a face list, and deletes a list's fonts before
 * emptying it.
 */
#include "engine/job/glyph_ranges.h"

#include <algorithm>

#include "engine/shell/util.h"
#include "platform/gdi/objects.h"

namespace tessara::job {

bool fontitem::is_auto() const { return shell::iequals(face, "AUTO"); }

fontbank_type ParseFallbackFaces(std::string_view text) {
  fontbank_type list;
  std::size_t start = 0;
  // The <= runs one more pass after a final bar, so "Arial | AUTO|" gives Arial and AUTO, with the
  // trailing empty part dropped below.
  while (start <= text.size()) {
    std::size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) bar = text.size();
    std::string_view part = text.substr(start, bar - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    std::string face(part);
    if (!face.empty()) list.emplace_back(face);
    start = bar + 1;
  }
  return list;
}

void FreeFallbackFonts(fontbank_type& list) {
  for (auto& entry : list)
    if (entry.font) gdi::delete_object(entry.font);
  // Items with no font made are skipped, and every item is removed.
  list.clear();
}

}  // namespace tessara::job

// Which installed face serves a logical-font request; the fonts added by
// the process for itself; the family enumeration; and the search for a face
// that holds a given character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gdi/font_types.h"

namespace tessara::gdi {

// The face chosen for a request.
struct FaceMatch {
  std::string path;
  int index = 0;
  std::string family;       // the family name the face answers to
  std::int32_t weight = 400;  // of the face (OpenType scale)
  bool italic = false;        // the face itself is italic or oblique
  bool is_private = false;
};

// The face for a request: a private font whose family equals the face name
// (ignoring case) first, then fontconfig.  An empty face name asks for the
// default face of the pitch and family bits (Times New Roman for roman,
// Courier New for fixed pitch or modern, else Arial).  Cached.
std::optional<FaceMatch> match_face(const LogFont& request);

// The family that serves a face request, decided once for every output:
// the face itself where a font answers to its name, else the face fontconfig
// offers in its place as metric-compatible (Liberation Serif for Times New
// Roman, Standard Symbols PS for Symbol), from the names its rules bind to
// the request as strongly as the request itself.  nullopt when fontconfig
// could give only a generic default (a name nobody has).  Cached.
std::optional<std::string> resolve_face(std::string_view face);

// The Windows face that every output draws for a face it stands in for:
// a printer face no font here answers to (CG Times: Times New Roman,
// Univers: Arial), and a standard font of PDF by its name there or a face
// made to its metrics (Times-Roman, Nimbus Roman No9 L: Times New Roman;
// Standard Symbols PS: Symbol).  nullopt for any other face, and for a
// printer face a font does answer to.
std::optional<std::string> face_stand_in(std::string_view face);

// Whether the face obtained for a request is the face resolve_face gives
// for it (or the face asked for itself, any case); a printer face nothing
// answers to (CG Times, Univers) is served by the face of its Windows
// stand-in, which match_face then gives for it.
bool face_serves(std::string_view requested, std::string_view obtained);

// Adds the faces of a font file for this process only; they are consulted
// before the installed fonts and listed by the enumeration.  Answers the
// number of faces added (0 when FreeType rejects the file).  Adding the same
// file twice counts it once more and adds nothing new.
int add_private_font(const std::string& path);
// Removes a file added before; false when it was not added.
bool remove_private_font(const std::string& path);

// The code pages a face supports, as charset numbers, from its OS/2 code
// page bits (or its character map when it has none).
std::vector<std::uint8_t> charsets_of_face(const std::string& path, int index);

// Families installed (private ones first, then fontconfig's, each in name
// order), one entry per family.  charset::default_ lists every family under
// its first charset; another charset lists the families whose faces cover
// its language, reported with that charset.  A non-empty face lists only
// that family (ignoring case).  Vertical "@" names never occur.
std::vector<FontFamilyInfo> enumerate_font_families(std::uint8_t char_set, std::string_view face = {});

// Pitch passes of the character search: fixed only, fixed then
// proportional, proportional only, proportional then fixed.
enum class PitchOrder { fixed_only = 0, fixed_first = 1, proportional_only = 2, proportional_first = 3 };

// A family whose regular face holds the character, searching the passes in
// order (TrueType families through all of them first) and skipping the
// families in `exclude` (ignoring case).  nullopt when no installed face
// has it.
std::optional<std::string> find_family_for_char(char32_t c, PitchOrder order,
                                                const std::vector<std::string>& exclude = {});

// Case-insensitive ASCII comparison of face names.
bool same_face_name(std::string_view a, std::string_view b);

}  // namespace tessara::gdi

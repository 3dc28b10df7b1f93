// Colour values of tag parameters: names, "#RRGGBB", greys and WHITEOUT.
#include <array>
#include <cctype>
#include <string>

#include "engine/job/zt_job.h"
#include "engine/markup/ztml.h"
#include "engine/shell/util.h"

namespace tessara::markup {

namespace {

// One entry of the colour-name table: a name compared without regard to case, and the colour
// packed as red in the high byte, then green, then blue.
struct named_color {
  std::string_view name;
  uint32_t rgb;  // 0xRRGGBB
};

// The 17 basic names, then the 140 of the extended set; the first match
// wins, so a repeated name is never reached.
constexpr named_color kColorNames[] = {
    {"aqua", 0x00FFFF}, {"black", 0x000000}, {"blue", 0x0000FF}, {"fuchsia", 0xFF00FF}, {"green", 0x008000},
    {"lime", 0x00FF00}, {"maroon", 0x800000}, {"navy", 0x000080}, {"olive", 0x808000}, {"purple", 0x800080},
    {"red", 0xFF0000}, {"silver", 0xC0C0C0}, {"teal", 0x008080}, {"yellow", 0xFFFF00}, {"white", 0xFFFFFF},
    {"magenta", 0xFF00FF}, {"cyan", 0x00FFFF},
    {"White", 0xFFFFFF}, {"WhiteSmoke", 0xF5F5F5}, {"Snow", 0xFFFAFA}, {"MistyRose", 0xFFE4E1},
    {"Seashell", 0xFFF5EE}, {"Linen", 0xFAF0E6}, {"AntiqueWhite", 0xFAEBD7}, {"BlanchedAlmond", 0xFFEBCD},
    {"PapayaWhip", 0xFFEFD5}, {"OldLace", 0xFDF5E6}, {"FloralWhite", 0xFFFAF0}, {"Cornsilk", 0xFFF8DC},
    {"LemonChiffon", 0xFFFACD}, {"Beige", 0xF5F5DC}, {"LightGoldenrodYellow", 0xFAFAD2}, {"Ivory", 0xFFFFF0},
    {"LightYellow", 0xFFFFE0}, {"Honeydew", 0xF0FFF0}, {"MintCream", 0xF5FFFA}, {"Azure", 0xF0FFFF},
    {"LightCyan", 0xE0FFFF}, {"AliceBlue", 0xF0F8FF}, {"Lavender", 0xE6E6FA}, {"GhostWhite", 0xF8F8FF},
    {"LavenderBlush", 0xFFF0F5}, {"Gainsboro", 0xDCDCDC}, {"LightGrey", 0xD3D3D3}, {"PeachPuff", 0xFFDAB9},
    {"Bisque", 0xFFE4C4}, {"NavajoWhite", 0xFFDEAD}, {"Moccasin", 0xFFE4B5}, {"Wheat", 0xF5DEB3},
    {"PaleGoldenrod", 0xEEE8AA}, {"PaleTurquoise", 0xAFEEEE}, {"Pink", 0xFFC0CB}, {"LightPink", 0xFFB6C1},
    {"Silver", 0xC0C0C0}, {"LightCoral", 0xF08080}, {"Salmon", 0xFA8072}, {"LightSalmon", 0xFFA07A},
    {"BurlyWood", 0xDEB887}, {"Khaki", 0xF0E68C}, {"LightGreen", 0x90EE90}, {"PaleGreen", 0x98FB98},
    {"Aquamarine", 0x7FFFD4}, {"PowderBlue", 0xB0E0E6}, {"LightBlue", 0xADD8E6}, {"SkyBlue", 0x87CEEB},
    {"LightSkyBlue", 0x87CEFA}, {"LightSteelBlue", 0xB0C4DE}, {"Thistle", 0xD8BFD8}, {"Plum", 0xDDA0DD},
    {"Violet", 0xEE82EE}, {"HotPink", 0xFF69B4}, {"DarkGray", 0xA9A9A9}, {"RosyBrown", 0xBC8F8F},
    {"Tomato", 0xFF6347}, {"DarkSalmon", 0xE9967A}, {"Coral", 0xFF7F50}, {"SandyBrown", 0xF4A460},
    {"Tan", 0xD2B48C}, {"DarkSeaGreen", 0x8FBC8F}, {"MediumAquamarine", 0x66CDAA}, {"CornflowerBlue", 0x6495ED},
    {"MediumSlateBlue", 0x7B68EE}, {"MediumPurple", 0x9370DB}, {"Orchid", 0xDA70D6}, {"PaleVioletRed", 0xDB7093},
    {"Gray", 0x808080}, {"IndianRed", 0xCD5C5C}, {"Red", 0xFF0000}, {"OrangeRed", 0xFF4500},
    {"Peru", 0xCD853F}, {"DarkOrange", 0xFF8C00}, {"Orange", 0xFFA500}, {"Gold", 0xFFD700},
    {"DarkKhaki", 0xBDB76B}, {"Yellow", 0xFFFF00}, {"YellowGreen", 0x9ACD32}, {"GreenYellow", 0xADFF2F},
    {"Chartreuse", 0x7FFF00}, {"LimeGreen", 0x32CD32}, {"Lime", 0x00FF00}, {"SpringGreen", 0x00FF7F},
    {"Turquoise", 0x40E0D0}, {"MediumTurquoise", 0x48D1CC}, {"Cyan", 0x00FFFF}, {"Aqua", 0x00FFFF},
    {"CadetBlue", 0x5F9EA0}, {"DeepSkyBlue", 0x00BFFF}, {"DodgerBlue", 0x1E90FF}, {"LightSlateGray", 0x778899},
    {"SlateGray", 0x708090}, {"RoyalBlue", 0x4169E1}, {"Blue", 0x0000FF}, {"SlateBlue", 0x6A5ACD},
    {"BlueViolet", 0x8A2BE2}, {"MediumOrchid", 0xBA55D3}, {"Magenta", 0xFF00FF}, {"Fuchsia", 0xFF00FF},
    {"DeepPink", 0xFF1493}, {"DimGray", 0x696969}, {"Brown", 0xA52A2A}, {"FireBrick", 0xB22222},
    {"Sienna", 0xA0522D}, {"Chocolate", 0xD2691E}, {"Goldenrod", 0xDAA520}, {"LawnGreen", 0x7CFC00},
    {"MediumSeaGreen", 0x3CB371}, {"MediumSpringGreen", 0x00FA9A}, {"LightSeaGreen", 0x20B2AA},
    {"DarkTurquoise", 0x00CED1}, {"SteelBlue", 0x4682B4}, {"MediumBlue", 0x0000CD}, {"DarkOrchid", 0x9932CC},
    {"DarkViolet", 0x9400D3}, {"MediumVioletRed", 0xC71585}, {"Crimson", 0xDC143C}, {"SaddleBrown", 0x8B4513},
    {"DarkGoldenrod", 0xB8860B}, {"OliveDrab", 0x6B8E23}, {"DarkOliveGreen", 0x556B2F}, {"ForestGreen", 0x228B22},
    {"SeaGreen", 0x2E8B57}, {"DarkSlateBlue", 0x483D8B}, {"DarkRed", 0x8B0000}, {"Maroon", 0x800000},
    {"Olive", 0x808000}, {"Green", 0x008000}, {"DarkSlateGray", 0x2F4F4F}, {"DarkCyan", 0x008B8B},
    {"Teal", 0x008080}, {"MidnightBlue", 0x191970}, {"DarkBlue", 0x00008B}, {"Navy", 0x000080},
    {"Indigo", 0x4B0082}, {"DarkMagenta", 0x8B008B}, {"Purple", 0x800080}, {"DarkGreen", 0x006400},
    {"Black", 0x000000}};
// Fails the build when an entry is added to or dropped from the table without this count being
// changed, so the 17 plus 140 split stays as described.
static_assert(std::size(kColorNames) == 157);

// Gives 0 to 15 for a hex digit in either case, and -1 for any other character, which the caller
// reads as a 0 digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(std::toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

}  // namespace

// Without an "=" (given false) the fallback is returned unchanged. Otherwise the forms are tried
// in this order: "#" hex, a GREY or GRAY prefix, WHITEOUT, then the name table. Anything else also
// gives the fallback.
int64_t ParseColor(std::string_view value, int64_t fallback, bool given) {
  if (!given) return fallback;
  // A quote is removed only when the value opens and closes with the same kind of quote, so
  // "'red'" becomes red while "'red" is left as it is and then matches no name.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  if (!value.empty() && value.front() == '#') {
    // At most six digits are read, and a short string is padded with zeros on the left. For
    // example "#F" becomes "00000F", which gives blue 0x0F with red and green at 0, and "#1234567"
    // reads as "123456".
    std::string digits(value.substr(1, 6));
    digits.insert(0, 6 - digits.size(), '0');
    uint32_t rgb = 0;
    for (char c : digits) {
      const int d = hex_digit(c);
      // A character that is not a hex digit counts as 0, so "#12GG34" gives 0x120034.
      rgb = rgb * 16 + uint32_t(d < 0 ? 0 : d);
    }
    return gdi::rgb(uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb));
  }
  // This test comes before the name lookup, so the table's own Gray, Grey-free names aside, is
  // taken here as a grey with no number, not looked up as 0x808080.
  if (shell::istarts_with(value, "GREY") || shell::istarts_with(value, "GRAY")) {
    const std::string_view rest = value.substr(4);
    // No number means 75 percent, so "GREY" gives 191 (75 × 2.55 = 191.25). ParseIntValue stops at
    // the first non-digit, so "GREY40x" reads as 40, which gives 102.
    const double percent = rest.empty() ? 75 : ParseIntValue(rest);
    // The clamp keeps out-of-range percentages on the scale: GREY200 gives 510 and becomes 255,
    // and GREY-10 gives -25.5 and becomes 0.
    const auto v = uint8_t(std::clamp(job::NearestInt(percent * 2.55), 0, 255));
    return gdi::rgb(v, v, v);
  }
  // WHITEOUT returns -1 instead of a packed colour, so callers can tell it apart from every name
  // and hex value.
  if (shell::iequals(value, "WHITEOUT")) return -1;
  for (const auto& c : kColorNames)
    if (shell::iequals(value, c.name)) return gdi::rgb(uint8_t(c.rgb >> 16), uint8_t(c.rgb >> 8), uint8_t(c.rgb));
  return fallback;
}

}  // namespace tessara::markup

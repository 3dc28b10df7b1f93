// Basic values of the device layer: geometry, colours, handles and the
// numeric constants the engine passes to drawing calls.  The numbers are the
// ones stored in metafiles and PCL/EMF data, so they must not change.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tessara::gdi {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

struct Size {
  std::int32_t cx = 0;
  std::int32_t cy = 0;
  friend constexpr bool operator==(const Size&, const Size&) = default;
};

// Half-open: right and bottom are outside.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  constexpr std::int32_t width() const { return right - left; }
  constexpr std::int32_t height() const { return bottom - top; }
  constexpr bool empty() const { return right <= left || bottom <= top; }
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

// 0x00bbggrr, red in the low byte.
using ColorRef = std::uint32_t;
constexpr ColorRef rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return ColorRef(r) | (ColorRef(g) << 8) | (ColorRef(b) << 16);
}
constexpr std::uint8_t red_of(ColorRef c) { return std::uint8_t(c); }
constexpr std::uint8_t green_of(ColorRef c) { return std::uint8_t(c >> 8); }
constexpr std::uint8_t blue_of(ColorRef c) { return std::uint8_t(c >> 16); }
constexpr ColorRef clr_invalid = 0xFFFFFFFFu;
constexpr ColorRef black = 0x000000;
constexpr ColorRef white = 0xFFFFFF;

// A GDI object handle (pen, brush, font, bitmap, region).  0 is no object.
struct Handle {
  std::uint32_t value = 0;
  explicit constexpr operator bool() const { return value != 0; }
  friend constexpr bool operator==(const Handle&, const Handle&) = default;
};
using HGdiObj = Handle;
using HPen = Handle;
using HBrush = Handle;
using HFont = Handle;
using HBitmap = Handle;
using HRgn = Handle;

// A device context handle.  0 is no context.
struct Hdc {
  std::uint32_t value = 0;
  explicit constexpr operator bool() const { return value != 0; }
  friend constexpr bool operator==(const Hdc&, const Hdc&) = default;
};

// Kinds of object, numbered as the object-type query answers them.
enum class ObjType : std::uint8_t {
  none = 0,
  pen = 1,
  brush = 2,
  dc = 3,
  palette = 5,
  font = 6,
  bitmap = 7,
  region = 8,
  memdc = 10,
  extpen = 11,
};

// Stock objects.
enum class StockObject : std::int32_t {
  white_brush = 0,
  ltgray_brush = 1,
  gray_brush = 2,
  dkgray_brush = 3,
  black_brush = 4,
  null_brush = 5,
  white_pen = 6,
  black_pen = 7,
  null_pen = 8,
  oem_fixed_font = 10,
  ansi_fixed_font = 11,
  ansi_var_font = 12,
  system_font = 13,
  device_default_font = 14,
  default_palette = 15,
  system_fixed_font = 16,
  default_gui_font = 17,
  dc_brush = 18,
  dc_pen = 19,
};
constexpr int stock_object_count = 20;

// Pen styles (low nibble), end caps, joins and the pen type.
namespace pen_style {
constexpr std::uint32_t solid = 0;
constexpr std::uint32_t dash = 1;
constexpr std::uint32_t dot = 2;
constexpr std::uint32_t dashdot = 3;
constexpr std::uint32_t dashdotdot = 4;
constexpr std::uint32_t null = 5;
constexpr std::uint32_t insideframe = 6;
constexpr std::uint32_t userstyle = 7;
constexpr std::uint32_t alternate = 8;
constexpr std::uint32_t style_mask = 0x0000000F;
constexpr std::uint32_t endcap_round = 0x00000000;
constexpr std::uint32_t endcap_square = 0x00000100;
constexpr std::uint32_t endcap_flat = 0x00000200;
constexpr std::uint32_t endcap_mask = 0x00000F00;
constexpr std::uint32_t join_round = 0x00000000;
constexpr std::uint32_t join_bevel = 0x00001000;
constexpr std::uint32_t join_miter = 0x00002000;
constexpr std::uint32_t join_mask = 0x0000F000;
constexpr std::uint32_t cosmetic = 0x00000000;
constexpr std::uint32_t geometric = 0x00010000;
constexpr std::uint32_t type_mask = 0x000F0000;
}  // namespace pen_style

// Brush styles.
namespace brush_style {
constexpr std::uint32_t solid = 0;
constexpr std::uint32_t null = 1;  // hollow
constexpr std::uint32_t hatched = 2;
constexpr std::uint32_t pattern = 3;
constexpr std::uint32_t dibpattern = 5;
constexpr std::uint32_t dibpatternpt = 6;
}  // namespace brush_style

// Hatch styles.
namespace hatch_style {
constexpr std::int32_t horizontal = 0;  // -----
constexpr std::int32_t vertical = 1;    // |||||
constexpr std::int32_t fdiagonal = 2;   // \\\\\ (top-left to bottom-right)
constexpr std::int32_t bdiagonal = 3;   // ///// (bottom-left to top-right)
constexpr std::int32_t cross = 4;       // +++++
constexpr std::int32_t diagcross = 5;   // xxxxx
}  // namespace hatch_style

// Ternary raster operations: the index (truth table over pattern 0xF0,
// source 0xCC, destination 0xAA) is bits 16-23 of the full code.
namespace rop {
constexpr std::uint32_t srccopy = 0x00CC0020;
constexpr std::uint32_t srcpaint = 0x00EE0086;
constexpr std::uint32_t srcand = 0x008800C6;
constexpr std::uint32_t srcinvert = 0x00660046;
constexpr std::uint32_t srcerase = 0x00440328;
constexpr std::uint32_t notsrccopy = 0x00330008;
constexpr std::uint32_t notsrcerase = 0x001100A6;
constexpr std::uint32_t mergecopy = 0x00C000CA;
constexpr std::uint32_t mergepaint = 0x00BB0226;
constexpr std::uint32_t patcopy = 0x00F00021;
constexpr std::uint32_t patpaint = 0x00FB0A09;
constexpr std::uint32_t patinvert = 0x005A0049;
constexpr std::uint32_t dstinvert = 0x00550009;
constexpr std::uint32_t blackness = 0x00000042;
constexpr std::uint32_t whiteness = 0x00FF0062;
constexpr std::uint8_t index_of(std::uint32_t code) { return std::uint8_t(code >> 16); }
// A full code from an index alone; the low word is not used for drawing.
constexpr std::uint32_t from_index(std::uint8_t index) { return std::uint32_t(index) << 16; }
}  // namespace rop

// Binary raster operations of pens (SetROP2): 1..16.
namespace rop2 {
constexpr int black = 1;
constexpr int notmergepen = 2;
constexpr int masknotpen = 3;
constexpr int notcopypen = 4;
constexpr int maskpennot = 5;
constexpr int not_ = 6;
constexpr int xorpen = 7;
constexpr int notmaskpen = 8;
constexpr int maskpen = 9;
constexpr int notxorpen = 10;
constexpr int nop = 11;
constexpr int mergenotpen = 12;
constexpr int copypen = 13;
constexpr int mergepennot = 14;
constexpr int mergepen = 15;
constexpr int white = 16;
}  // namespace rop2

// Map modes.
namespace map_mode {
constexpr int text = 1;
constexpr int lometric = 2;
constexpr int himetric = 3;
constexpr int loenglish = 4;
constexpr int hienglish = 5;
constexpr int twips = 6;
constexpr int isotropic = 7;
constexpr int anisotropic = 8;
}  // namespace map_mode

// Text alignment flags.
namespace text_align {
constexpr std::uint32_t noupdatecp = 0;
constexpr std::uint32_t updatecp = 1;
constexpr std::uint32_t left = 0;
constexpr std::uint32_t right = 2;
constexpr std::uint32_t center = 6;
constexpr std::uint32_t horizontal_mask = 6;
constexpr std::uint32_t top = 0;
constexpr std::uint32_t bottom = 8;
constexpr std::uint32_t baseline = 24;
constexpr std::uint32_t vertical_mask = 24;
constexpr std::uint32_t rtlreading = 256;
constexpr std::uint32_t mask = 0x11F;
constexpr std::uint32_t gdi_error = 0xFFFFFFFF;
}  // namespace text_align

// Background modes.
namespace bk_mode {
constexpr int transparent = 1;
constexpr int opaque = 2;
}  // namespace bk_mode

// Polygon fill modes.
namespace poly_fill {
constexpr int alternate = 1;
constexpr int winding = 2;
}  // namespace poly_fill

// Stretch modes.
namespace stretch_mode {
constexpr int blackonwhite = 1;
constexpr int whiteonblack = 2;
constexpr int coloroncolor = 3;
constexpr int halftone = 4;
}  // namespace stretch_mode

// Options of the extended text call.
namespace eto {
constexpr std::uint32_t opaque = 0x0002;
constexpr std::uint32_t clipped = 0x0004;
constexpr std::uint32_t glyph_index = 0x0010;
constexpr std::uint32_t rtlreading = 0x0080;
constexpr std::uint32_t ignorelanguage = 0x1000;
constexpr std::uint32_t pdy = 0x2000;
}  // namespace eto

// Region results and combine modes.
namespace region {
constexpr int error = 0;
constexpr int nullregion = 1;
constexpr int simpleregion = 2;
constexpr int complexregion = 3;
constexpr int rgn_and = 1;
constexpr int rgn_or = 2;
constexpr int rgn_xor = 3;
constexpr int rgn_diff = 4;
constexpr int rgn_copy = 5;
}  // namespace region

// Point types in a path read back.
namespace path_point {
constexpr std::uint8_t closefigure = 0x01;
constexpr std::uint8_t lineto = 0x02;
constexpr std::uint8_t bezierto = 0x04;
constexpr std::uint8_t moveto = 0x06;
}  // namespace path_point

// Arc direction.
namespace arc_dir {
constexpr int counterclockwise = 1;
constexpr int clockwise = 2;
}  // namespace arc_dir

// Device capability indices.
namespace caps {
constexpr int driverversion = 0;
constexpr int technology = 2;
constexpr int horzsize = 4;   // millimetres
constexpr int vertsize = 6;
constexpr int horzres = 8;    // pixels
constexpr int vertres = 10;
constexpr int bitspixel = 12;
constexpr int planes = 14;
constexpr int numbrushes = 16;
constexpr int numpens = 18;
constexpr int numfonts = 22;
constexpr int numcolors = 24;
constexpr int curvecaps = 28;
constexpr int linecaps = 30;
constexpr int polygonalcaps = 32;
constexpr int textcaps = 34;
constexpr int clipcaps = 36;
constexpr int rastercaps = 38;
constexpr int aspectx = 40;
constexpr int aspecty = 42;
constexpr int aspectxy = 44;
constexpr int logpixelsx = 88;
constexpr int logpixelsy = 90;
constexpr int sizepalette = 104;
constexpr int physicalwidth = 110;
constexpr int physicalheight = 111;
constexpr int physicaloffsetx = 112;
constexpr int physicaloffsety = 113;
constexpr int scalingfactorx = 114;
constexpr int scalingfactory = 115;
}  // namespace caps

// Technology values.
namespace technology {
constexpr int rasdisplay = 1;
constexpr int rasprinter = 2;
}  // namespace technology

// The layer's debug log: platform code knows nothing of the engine's log, so
// the host installs a routine here.  Lines are passed without a line end.
using LogHook = std::function<void(std::string_view)>;
void set_log_hook(LogHook hook);
void debug_log(std::string_view line);

}  // namespace tessara::gdi

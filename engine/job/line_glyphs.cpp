/*
 * Draws 16-by-17 one-bit pictures of box-drawing and block characters, keeps one monochrome bitmap
 * per character in a mutex-guarded static table, and maps a bitmap back to its character.
 * SymbolBitmapRows works out the ink rows from a table of arm styles or from fixed block shapes,
 * then inverts them so 0 bits are ink. SymbolBitmap builds each bitmap from those rows on first
 * request and caches it. FreeSymbolBitmaps deletes every cached bitmap and empties its slot, so a
 * later SymbolBitmap call builds it again.
 */
#include "engine/job/line_glyphs.h"

#include <mutex>
#include <span>
#include <vector>

#include "platform/gdi/objects.h"

namespace tessara::job {

namespace {

// Arms of a box character: left, right, up, down; 0 none, 1 single, 2 double.
struct arms {
  int l, r, u, d;
};

// Linear search of the table; for a character not listed it returns false and leaves `a`
// untouched.
bool arms_of(char32_t c, arms& a) {
  struct entry {
    char32_t c;
    arms a;
  };
  static const entry table[] = {
      {0x2500, {1, 1, 0, 0}}, {0x2502, {0, 0, 1, 1}}, {0x250C, {0, 1, 0, 1}}, {0x2510, {1, 0, 0, 1}},
      {0x2514, {0, 1, 1, 0}}, {0x2518, {1, 0, 1, 0}}, {0x251C, {0, 1, 1, 1}}, {0x2524, {1, 0, 1, 1}},
      {0x252C, {1, 1, 0, 1}}, {0x2534, {1, 1, 1, 0}}, {0x253C, {1, 1, 1, 1}}, {0x2550, {2, 2, 0, 0}},
      {0x2551, {0, 0, 2, 2}}, {0x2552, {0, 2, 0, 1}}, {0x2553, {0, 1, 0, 2}}, {0x2554, {0, 2, 0, 2}},
      {0x2555, {2, 0, 0, 1}}, {0x2556, {1, 0, 0, 2}}, {0x2557, {2, 0, 0, 2}}, {0x2558, {0, 2, 1, 0}},
      {0x2559, {0, 1, 2, 0}}, {0x255A, {0, 2, 2, 0}}, {0x255B, {2, 0, 1, 0}}, {0x255C, {1, 0, 2, 0}},
      {0x255D, {2, 0, 2, 0}}, {0x255E, {0, 2, 1, 1}}, {0x255F, {0, 1, 2, 2}}, {0x2560, {0, 2, 2, 2}},
      {0x2561, {2, 0, 1, 1}}, {0x2562, {1, 0, 2, 2}}, {0x2563, {2, 0, 2, 2}}, {0x2564, {2, 2, 0, 1}},
      {0x2565, {1, 1, 0, 2}}, {0x2566, {2, 2, 0, 2}}, {0x2567, {2, 2, 1, 0}}, {0x2568, {1, 1, 2, 0}},
      {0x2569, {2, 2, 2, 0}}, {0x256A, {2, 2, 1, 1}}, {0x256B, {1, 1, 2, 2}}, {0x256C, {2, 2, 2, 2}},
  };
  for (const auto& e : table)
    if (e.c == c) {
      a = e.a;
      return true;
    }
  return false;
}

// Lines of an arm: a single line on the middle row or column (8 across, 7
// down), a double one on the two beside it.
int low_line(int style, int middle) { return style == 2 ? middle - 1 : middle; }
// With the middle column 7, a double up arm gives ul 6 and ur 8, while a single one gives 7 for
// both.
int high_line(int style, int middle) { return style == 2 ? middle + 1 : middle; }

// Where a line of an arm stops inside the cell.  `near` is the arm on the
// side of the line (up for the upper line of a horizontal arm), `far` the
// one on the other side; the line meets the near arm's inner line, or, with
// no near arm, the far arm's outer line.
int stop_at(int near, int far, int near_inner, int far_outer, int middle) {
  if (near) return near_inner;
  if (far) return far_outer;
  return middle;
}

// Bits are set with 0x8000 >> x, so column 0 is bit 15. Horizontal arms run from column 0 or 15
// and vertical arms from row 0 or 16, each toward the middle.
void draw_box(const arms& a, std::array<uint16_t, kSymbolBitmapHeight>& ink) {
  constexpr int mx = 7, my = 8;  // middle column and row
  auto hline = [&](int y, int x0, int x1) {
    for (int x = std::min(x0, x1); x <= std::max(x0, x1); ++x) ink[size_t(y)] |= uint16_t(0x8000 >> x);
  };
  auto vline = [&](int x, int y0, int y1) {
    for (int y = std::min(y0, y1); y <= std::max(y0, y1); ++y) ink[size_t(y)] |= uint16_t(0x8000 >> x);
  };
  const int ul = low_line(a.u, mx), ur = high_line(a.u, mx), dl = low_line(a.d, mx), dr = high_line(a.d, mx);
  const int lt = low_line(a.l, my), lb = high_line(a.l, my), rt = low_line(a.r, my), rb = high_line(a.r, my);
  // Horizontal arms.
  for (int side = 0; side < 2; ++side) {
    const int style = side == 0 ? a.l : a.r;
    if (!style) continue;
    const int edge = side == 0 ? 0 : 15;
    // Columns of the vertical arms as seen from this side.
    const int up_in = side == 0 ? ul : ur, up_out = side == 0 ? ur : ul;
    const int dn_in = side == 0 ? dl : dr, dn_out = side == 0 ? dr : dl;
    if (style == 2) {
      hline(my - 1, edge, stop_at(a.u, a.d, up_in, dn_out, mx));
      hline(my + 1, edge, stop_at(a.d, a.u, dn_in, up_out, mx));
    } else if (a.u && a.d) {
      // With arms both up and down, the single line stops at the outermost vertical line on its
      // side, so it meets both without crossing.
      hline(my, edge, side == 0 ? std::min(ul, dl) : std::max(ur, dr));
    } else {
      // With one vertical arm, the line reaches that arm's far line. For a single left arm and a
      // double up arm, ul is 6 and ur is 8, so row 8 is inked from column 0 to column 8, closing
      // the corner.
      hline(my, edge, a.u ? up_out : a.d ? dn_out : mx);
    }
  }
  // Vertical arms.
  for (int side = 0; side < 2; ++side) {
    const int style = side == 0 ? a.u : a.d;
    if (!style) continue;
    const int edge = side == 0 ? 0 : 16;
    const int left_in = side == 0 ? lt : lb, left_out = side == 0 ? lb : lt;
    const int right_in = side == 0 ? rt : rb, right_out = side == 0 ? rb : rt;
    if (style == 2) {
      vline(mx - 1, edge, stop_at(a.l, a.r, left_in, right_out, my));
      vline(mx + 1, edge, stop_at(a.r, a.l, right_in, left_out, my));
    } else if (a.l && a.r) {
      vline(mx, edge, side == 0 ? std::min(lt, rt) : std::max(lb, rb));
    } else {
      vline(mx, edge, a.l ? left_out : a.r ? right_out : my);
    }
  }
}

std::mutex& bitmaps_mutex() {
  static std::mutex m;
  return m;
}
// One slot per code point from 0x2500, indexed by c - 0x2500; every slot starts null.
std::array<gdi::HBitmap, 0x94>& bitmaps() {
  static std::array<gdi::HBitmap, 0x94> table{};
  return table;
}

}  // namespace

bool SymbolBitmapRows(char32_t c, std::array<uint16_t, kSymbolBitmapHeight>& rows) {
  std::array<uint16_t, kSymbolBitmapHeight> ink{};
  arms a;
  if (arms_of(c, a)) {
    draw_box(a, ink);
  } else if (c == 0x2580 || c == 0x2584 || c == 0x2588) {
    // Rows 0 to 8 form the upper half and rows 9 to 16 the lower half.
    for (int y = 0; y < kSymbolBitmapHeight; ++y)
      if (c == 0x2588 || (c == 0x2580 && y <= 8) || (c == 0x2584 && y >= 9)) ink[size_t(y)] = 0xFFFF;
  } else if (c == 0x258C || c == 0x2590) {
    // 0xFF00 inks the eight left columns and 0x00FF the eight right ones.
    ink.fill(c == 0x258C ? 0xFF00 : 0x00FF);
  } else {
    return false;
  }
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = uint16_t(~ink[y]);
  return true;
}

bool IsSymbolBitmapChar(char32_t c) {
  std::array<uint16_t, kSymbolBitmapHeight> rows;
  return c >= 0x2500 && c <= 0x2592 && SymbolBitmapRows(c, rows);
}

gdi::HBitmap SymbolBitmap(char32_t c) {
  if (c < 0x2500 || c >= 0x2500 + 0x94) return {};
  std::lock_guard lock(bitmaps_mutex());
  auto& slot = bitmaps()[size_t(c - 0x2500)];
  // A character with no picture leaves its slot null, so every call for it tries again and returns
  // null.
  if (slot) return slot;
  std::array<uint16_t, kSymbolBitmapHeight> rows;
  if (!SymbolBitmapRows(c, rows)) return {};
  std::vector<uint8_t> bits;
  // Each row becomes two bytes, high byte first, so bit 15 stays the leftmost pixel.
  for (uint16_t r : rows) {
    bits.push_back(uint8_t(r >> 8));
    bits.push_back(uint8_t(r));
  }
  // The lock is still held here, so only one thread can create a slot's bitmap.
  slot = gdi::create_bitmap(kSymbolBitmapWidth, kSymbolBitmapHeight, 1, 1, bits);
  return slot;
}

char32_t SymbolBitmapChar(gdi::HBitmap bitmap) {
  // Without this check a null bitmap would match the first empty slot.
  if (!bitmap) return 0;
  std::lock_guard lock(bitmaps_mutex());
  const auto& table = bitmaps();
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i] == bitmap) return char32_t(0x2500 + i);
  return 0;
}

void CreateSymbolBitmaps() {
  // Each SymbolBitmap call takes the lock itself, so none is held here.
  for (char32_t c = 0x2500; c < 0x2594; ++c) SymbolBitmap(c);
}

void FreeSymbolBitmaps() {
  std::lock_guard lock(bitmaps_mutex());
  for (auto& b : bitmaps()) {
    if (b) gdi::delete_object(b);
    // Emptied slots let a later SymbolBitmap call build the bitmap again.
    b = {};
  }
}

}  // namespace tessara::job

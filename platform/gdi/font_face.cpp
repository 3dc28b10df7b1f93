/*
 * Loads font faces from memory-mapped files and answers their metrics, names, character coverage
 * and raw tables. A plain TrueType file's tables are read in place; every other face goes to
 * FreeType. FaceData::load looks a face up in a process-wide cache keyed by path and index. On a
 * miss it maps the file through a second cache, whose weak entries let faces of one file share a
 * mapping, then runs init. init fills the metric record from read_tables or freetype_values, then
 * builds advances, character pages and runs, and names. The FreeType face opens lazily in face();
 * cache_mutex guards both caches, and freetype_mutex covers face creation and destruction.
 */
#include "platform/gdi/font_face.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>

#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_ADVANCES_H

#include "platform/gdi/sfnt_cmap.h"
#include "platform/gdi/types.h"

namespace tessara::gdi {

namespace {

// Font files above this size are not loaded (the largest CJK collections
// are well below it).
constexpr std::uintmax_t max_font_file = 256u << 20;

// Decodes big-endian UTF-16 as stored in 'name' records. An odd trailing byte is dropped, since
// the loop needs two bytes per unit. For example, D83D DE00 joins to 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600, which is written as F0 9F 98 80.
std::string utf16be_to_utf8(const FT_Byte* p, FT_UInt len) {
  std::string out;
  for (FT_UInt i = 0; i + 1 < len; i += 2) {
    char32_t c = char32_t(p[i]) << 8 | p[i + 1];
    // A high surrogate joins only when a second unit exists and lies in the low range; otherwise
    // it is encoded on its own.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < len) {
      char32_t lo = char32_t(p[i + 2]) << 8 | p[i + 3];
      if (lo >= 0xDC00 && lo < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The records of a 'name' table, in the table's order; a record whose text
// lies outside the table is skipped, as FreeType skips it.
struct NameRecord {
  std::uint32_t platform = 0, encoding = 0, language = 0, id = 0;
  std::span<const std::uint8_t> text;
};

// Walks the records of a 'name' table, whose header holds the count at byte 2 and the storage
// offset at byte 4, with 12-byte records from byte 6. A record list cut short by the table's end
// stops the walk.
template <class Each>
void for_each_name(std::span<const std::uint8_t> name, Each&& each) {
  using sfnt_detail::read_u16;
  std::uint32_t count = 0, storage = 0;
  if (!read_u16(name, 2, count) || !read_u16(name, 4, storage)) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 12 * std::size_t(i);
    NameRecord r;
    std::uint32_t length = 0, offset = 0;
    if (!read_u16(name, at, r.platform) || !read_u16(name, at + 2, r.encoding) ||
        !read_u16(name, at + 4, r.language) || !read_u16(name, at + 6, r.id) || !read_u16(name, at + 8, length) ||
        !read_u16(name, at + 10, offset))
      return;
    const std::size_t from = std::size_t(storage) + offset;
    // The check is written as a subtraction so that an offset plus length near the type's limit
    // cannot wrap past the test.
    if (from > name.size() || length > name.size() - from) continue;
    r.text = name.subspan(from, length);
    each(r);
  }
}

// Name table entry: the Windows English record first, else a Macintosh
// Roman one, else any Windows record.
std::string sfnt_name(std::span<const std::uint8_t> name, std::uint32_t id) {
  std::string english, mac, any_win;
  bool found = false;
  // Once an English Windows record is found, later records are ignored; until then the first
  // Macintosh Roman and first other Windows texts are kept as fallbacks.
  for_each_name(name, [&](const NameRecord& r) {
    if (found || r.id != id) return;
    if (r.platform == TT_PLATFORM_MICROSOFT && (r.encoding == TT_MS_ID_UNICODE_CS || r.encoding == TT_MS_ID_SYMBOL_CS)) {
      std::string text = utf16be_to_utf8(r.text.data(), FT_UInt(r.text.size()));
      if ((r.language & 0x3FF) == 0x009) {
        english = std::move(text);
        found = true;
      } else if (any_win.empty()) {
        any_win = std::move(text);
      }
    } else if (r.platform == TT_PLATFORM_MACINTOSH && r.encoding == TT_MAC_ID_ROMAN && mac.empty()) {
      // Only 7-bit bytes of a Mac Roman text are kept, so "Caf" followed by a high byte yields
      // "Caf".
      for (std::uint8_t b : r.text)
        if (b < 0x80) mac += char(b);
    }
  });
  if (found) return english;
  return !mac.empty() ? mac : any_win;
}

// The PostScript name, where the Windows records of name 6 all hold the
// same text of characters a PostScript name may have: what FreeType gives
// for a face without variations.  Empty otherwise (FreeType then answers).
std::string plain_postscript_name(std::span<const std::uint8_t> name) {
  std::string out;
  bool plain = true, any = false;
  // Every Windows Unicode or symbol record of name 6 must agree. One record with a different text,
  // an odd byte length, a high byte or a disallowed character makes the result empty.
  for_each_name(name, [&](const NameRecord& r) {
    if (r.id != TT_NAME_ID_PS_NAME || r.text.empty() || r.platform != TT_PLATFORM_MICROSOFT ||
        (r.encoding != TT_MS_ID_UNICODE_CS && r.encoding != TT_MS_ID_SYMBOL_CS))
      return;
    std::string text;
    for (std::size_t i = 0; i + 1 < r.text.size(); i += 2) {
      const std::uint8_t hi = r.text[i], c = r.text[i + 1];
      // Allowed characters are printable ASCII from 33 to 126, less the delimiters listed in the
      // string.
      if (hi != 0 || c < 33 || c > 126 || std::strchr("[](){}<>/%\\", c) != nullptr) plain = false;
      text += char(c);
    }
    if (r.text.size() % 2 != 0 || (any && text != out)) plain = false;
    out = std::move(text);
    any = true;
  });
  return plain && any ? out : std::string();
}

// Big-endian stores into a buffer already sized by the caller; at plus the width must lie inside
// it.
void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  v[at] = std::uint8_t(x >> 8);
  v[at + 1] = std::uint8_t(x);
}
void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  v[at] = std::uint8_t(x >> 24);
  v[at + 1] = std::uint8_t(x >> 16);
  v[at + 2] = std::uint8_t(x >> 8);
  v[at + 3] = std::uint8_t(x);
}
// Sums the data as big-endian 32-bit words, zero-padding the last one: five bytes 01 02 03 04 05
// sum to 0x01020304 + 0x05000000 = 0x06020304. Overflow wraps, as unsigned arithmetic does.
std::uint32_t sfnt_checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t w = 0;
    for (std::size_t k = 0; k < 4; ++k) w = (w << 8) | (i + k < n ? p[i + k] : 0);
    sum += w;
  }
  return sum;
}

// Faces stay loaded after their last font goes, since the engine makes and
// drops fonts of the same few faces all the time; beyond this many, faces no
// font uses are let go.
constexpr std::size_t kept_faces = 64;

// Guards both face_cache and file_cache. load calls read_font_file while holding it.
std::mutex cache_mutex;
// Faces keyed by path and collection index. An entry whose use_count is 1 is held only by this
// map, which is the test eviction uses.
std::map<std::pair<std::string, int>, std::shared_ptr<FaceData>>& face_cache() {
  static std::map<std::pair<std::string, int>, std::shared_ptr<FaceData>> cache;
  return cache;
}
}  // namespace

// A font file mapped, not read: a face reads only the tables it uses, and a
// large collection consulted for one character costs what that takes.
struct FontFile {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  // Rejects anything but a non-empty regular file up to max_font_file (256 MiB). The descriptor is
  // closed right after mmap; the read-only private mapping stays valid until munmap in the
  // destructor.
  static std::shared_ptr<const FontFile> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && std::uintmax_t(st.st_size) <= max_font_file)
      map = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return nullptr;
    auto file = std::make_shared<FontFile>();
    file->data = static_cast<const std::uint8_t*>(map);
    file->size = std::size_t(st.st_size);
    return file;
  }
  ~FontFile() {
    if (data) ::munmap(const_cast<std::uint8_t*>(data), size);
  }
};

namespace {

// Weak entries: a file stays mapped only while some face holds it. A later load of another index
// of the same file reuses the mapping while one is alive.
std::map<std::string, std::weak_ptr<const FontFile>>& file_cache() {
  static std::map<std::string, std::weak_ptr<const FontFile>> cache;
  return cache;
}

// An expired entry falls through to a new mapping, which replaces it. A failed open leaves the map
// unchanged and returns null.
std::shared_ptr<const FontFile> read_font_file(const std::string& path) {
  auto& cache = file_cache();
  if (auto it = cache.find(path); it != cache.end())
    if (auto p = it->second.lock()) return p;
  auto file = FontFile::open(path);
  if (file) cache[path] = file;
  return file;
}

}  // namespace

std::span<const std::uint8_t> FaceData::file_bytes() const { return {bytes_->data, bytes_->size}; }

// The library lives as long as the process: faces held by caches are
// released during exit in no fixed order, and each needs the library.
FT_Library freetype_library() {
  // Initialised once, in a thread-safe way, by the function-local static. A failed
  // FT_Init_FreeType leaves it null for the whole process, and face() then treats every face as
  // rejected.
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    return FT_Init_FreeType(&l) == 0 ? l : nullptr;
  }();
  return lib;
}

// Creating and destroying FreeType faces both touch the one shared library, so both are done under
// this lock.
std::mutex& freetype_mutex() {
  static std::mutex m;
  return m;
}

// Indexes outside 0 to 0xFFFF are refused before any lookup. A cached face is returned as is; a
// new one is mapped and initialised under cache_mutex, so two threads asking for one face get the
// same object.
std::shared_ptr<FaceData> FaceData::load(const std::string& path, int index) {
  if (index < 0 || index > 0xFFFF) return nullptr;
  std::lock_guard lock(cache_mutex);
  auto key = std::make_pair(path, index);
  if (auto it = face_cache().find(key); it != face_cache().end()) return it->second;
  auto bytes = read_font_file(path);
  if (!bytes) {
    debug_log("Font file cannot be read: " + path);
    return nullptr;
  }
  std::shared_ptr<FaceData> fd(new FaceData);
  fd->path_ = path;
  fd->index_ = index;
  fd->bytes_ = std::move(bytes);
  if (!fd->init()) {
    // When face() already failed and logged during init, the second message is skipped.
    if (!fd->face_failed_) debug_log("Font face not usable: " + path);
    return nullptr;
  }
  auto& cache = face_cache();
  // Eviction runs only once the map holds kept_faces (64) entries, and removes just the faces no
  // caller still holds. Faces in use stay, so the map can grow past 64.
  if (cache.size() >= kept_faces)
    std::erase_if(cache, [](const auto& entry) { return entry.second.use_count() == 1; });
  cache[key] = fd;
  return fd;
}

// Drops the cached faces of one path that nobody else holds, and its mapping entry, so the next
// load maps the file afresh. Faces still held keep their old mapping through their own shared_ptr.
void FaceData::forget(const std::string& path) {
  std::lock_guard lock(cache_mutex);
  std::erase_if(face_cache(),
                [&](const auto& entry) { return entry.first.first == path && entry.second.use_count() == 1; });
  file_cache().erase(path);
}

FaceData::~FaceData() {
  if (face_) {
    std::lock_guard ft(freetype_mutex());
    FT_Done_Face(face_);
  }
}

namespace {

enum class char_map { none, unicode, symbol };

// The map FreeType looks characters up in: Unicode when the face has one,
// else the symbol map, else the face's first.
char_map select_char_map(FT_Face f) {
  // Each call selects the map on the face as a side effect; freetype_values later reads the choice
  // back from f->charmap.
  if (FT_Select_Charmap(f, FT_ENCODING_UNICODE) == 0) return char_map::unicode;
  if (FT_Select_Charmap(f, FT_ENCODING_MS_SYMBOL) == 0) return char_map::symbol;
  if (f->num_charmaps > 0) FT_Set_Charmap(f, f->charmaps[0]);
  return char_map::none;
}

}  // namespace

// Opens the FreeType face on first use over the mapped bytes, which bytes_ keeps alive for the
// face's lifetime. A failure is remembered in face_failed_, so later calls return null at once
// without retrying or logging again.
FT_Face FaceData::face() const {
  if (face_ || face_failed_) return face_;
  std::lock_guard ft(freetype_mutex());
  FT_Library lib = freetype_library();
  if (!lib || FT_New_Memory_Face(lib, bytes_->data, FT_Long(bytes_->size), index_, &face_) != 0) {
    face_ = nullptr;
    face_failed_ = true;
    debug_log("Font file rejected: " + path_);
    return nullptr;
  }
  select_char_map(face_);
  return face_;
}

// What the metrics are made of: the values FreeType puts in its face
// record, and those of the hhea, head, post and OS/2 tables.
struct FaceData::SfntValues {
  std::uint32_t units_per_em = 0;
  // num_faces starts at 1, so a face read outside a collection counts as a single face.
  long num_glyphs = 0, num_faces = 1;
  bool sfnt = false, scalable = false, fixed_width = false, italic = false, bold = false, variations = false;
  bool glyf = false;
  char_map map = char_map::none;
  std::int32_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  std::int32_t ascender = 0, descender = 0, height = 0, max_advance = 0;
  bool has_hhea = false;
  std::int32_t hhea_ascender = 0, hhea_descender = 0, hhea_line_gap = 0, advance_width_max = 0;
  std::int32_t caret_rise = 0, caret_run = 0;
  // The count of full advance-and-bearing pairs in 'hmtx', taken from 'hhea'.
  std::uint32_t long_metrics = 0;
  bool has_head = false;
  std::int32_t head_x_min = 0, head_y_min = 0, head_x_max = 0, head_y_max = 0;
  std::uint32_t lowest_rec_ppem = 0;
  bool has_post = false;
  double italic_angle = 0;
  bool post_fixed_pitch = false;
  std::int32_t underline_position = 0, underline_thickness = 0;
  // Empty when the face has no OS/2 table or FreeType reports its version as 0xFFFF.
  std::optional<TT_OS2> os2;
};

// A plain TrueType face read where its tables lie: the values as FreeType
// gives them.  False for anything else (outlines in CFF, variations, a
// compressed file, a table too short or out of the ordinary): FreeType
// then reads the face.
bool FaceData::read_tables(SfntValues& v) const {
  using sfnt_detail::read_u16;
  using sfnt_detail::read_u32;
  const auto dir = directory();
  // A non-collection file has only face 0; any other index sends the face to FreeType, which
  // rejects it.
  if (!dir || (!dir->collection && index_ != 0)) return false;
  if (dir->version != 0x00010000 && dir->version != 0x74727565) return false;  // TrueType outlines only
  const auto head = table_view(TTAG_head), hhea = table_view(TTAG_hhea), maxp = table_view(TTAG_maxp);
  const auto hmtx = table_view(TTAG_hmtx), loca = table_view(TTAG_loca), cmap = table_view(TTAG_cmap);
  const auto post = table_view(TTAG_post), os2 = table_view(TTAG_OS2);
  // Minimum sizes cover the last offsets read below: 'head' up to 50, 'hhea' up to 34, 'maxp' at 4
  // and 'post' up to 12. A present 'fvar' marks variations, which FreeType must handle.
  if (head.size() < 54 || hhea.size() < 36 || maxp.size() < 6 || loca.empty() || cmap.empty() ||
      table_view(TTAG_glyf).empty() || !table_view(TTAG_fvar).empty() || (!post.empty() && post.size() < 32))
    return false;
  be_reader head_r(head), hhea_r(hhea), maxp_r(maxp), os2_r(os2), post_r(post);
  v.units_per_em = head_r.u16(18);
  v.num_glyphs = long(maxp_r.u16(4));
  v.long_metrics = hhea_r.u16(34);
  // units_per_em must lie in 16 to 16384, with at least one glyph and one long metric. 'hmtx' must
  // hold the four bytes of each long metric.
  if (v.units_per_em < 16 || v.units_per_em > 16384 || v.num_glyphs == 0 || v.long_metrics == 0 ||
      hmtx.size() < 4 * std::size_t(v.long_metrics))
    return false;
  // FreeType trusts a short 'loca' over 'maxp'.
  const std::size_t locations = loca.size() / (head_r.s16(50) == 0 ? 2 : 4);
  if (locations < std::size_t(v.num_glyphs) + 1) return false;

  // The character maps FreeType would find.
  std::uint32_t maps = 0;
  bool unicode = false, symbol = false;
  // If the count cannot be read, maps stays 0, neither flag is set, and the face goes to FreeType.
  read_u16(cmap, 2, maps);
  for (std::uint32_t i = 0; i < maps; ++i) {
    std::uint32_t pid = 0, eid = 0;
    if (!read_u16(cmap, 4 + 8 * i, pid) || !read_u16(cmap, 6 + 8 * i, eid)) return false;
    if (pid == 2) return false;  // ISO maps: FreeType's own reading
    if (pid == 0 || (pid == 3 && (eid == 1 || eid == 10))) unicode = true;
    if (pid == 3 && eid == 0) symbol = true;
  }
  if (!unicode && !symbol) return false;
  v.map = unicode ? char_map::unicode : char_map::symbol;

  if (!os2.empty()) {
    TT_OS2 o{};
    o.version = FT_UShort(os2_r.u16(0));
    // Bytes an OS/2 table of each version must hold: 78 for version 0, 86 for 1, 96 for 2 to 4,
    // and 100 from 5 on.
    const std::size_t needed = o.version == 0 ? 78 : o.version == 1 ? 86 : o.version < 5 ? 96 : 100;
    if (o.version == 0xFFFF || os2.size() < needed) return false;
    o.xAvgCharWidth = FT_Short(os2_r.s16(2));
    o.usWeightClass = FT_UShort(os2_r.u16(4));
    o.fsType = FT_UShort(os2_r.u16(8));
    o.ySubscriptXSize = FT_Short(os2_r.s16(10));
    o.ySubscriptYSize = FT_Short(os2_r.s16(12));
    o.ySubscriptXOffset = FT_Short(os2_r.s16(14));
    o.ySubscriptYOffset = FT_Short(os2_r.s16(16));
    o.ySuperscriptXSize = FT_Short(os2_r.s16(18));
    o.ySuperscriptYSize = FT_Short(os2_r.s16(20));
    o.ySuperscriptXOffset = FT_Short(os2_r.s16(22));
    o.ySuperscriptYOffset = FT_Short(os2_r.s16(24));
    o.yStrikeoutSize = FT_Short(os2_r.s16(26));
    o.yStrikeoutPosition = FT_Short(os2_r.s16(28));
    o.sFamilyClass = FT_Short(os2_r.s16(30));
    std::memcpy(o.panose, os2.data() + 32, 10);
    o.fsSelection = FT_UShort(os2_r.u16(62));
    o.usFirstCharIndex = FT_UShort(os2_r.u16(64));
    o.usLastCharIndex = FT_UShort(os2_r.u16(66));
    o.sTypoAscender = FT_Short(os2_r.s16(68));
    o.sTypoDescender = FT_Short(os2_r.s16(70));
    o.sTypoLineGap = FT_Short(os2_r.s16(72));
    o.usWinAscent = FT_UShort(os2_r.u16(74));
    o.usWinDescent = FT_UShort(os2_r.u16(76));
    if (o.version >= 1) {
      o.ulCodePageRange1 = os2_r.u32(78);
      o.ulCodePageRange2 = os2_r.u32(82);
    }
    if (o.version >= 2) {
      o.sxHeight = FT_Short(os2_r.s16(86));
      o.sCapHeight = FT_Short(os2_r.s16(88));
      o.usDefaultChar = FT_UShort(os2_r.u16(90));
      o.usBreakChar = FT_UShort(os2_r.u16(92));
    }
    // No cell height: what FreeType puts in its place is left to it.
    if (o.usWinAscent + o.usWinDescent == 0) return false;
    v.os2 = o;
    // The code counts either of these fsSelection bits as italic, and bit 32 as bold.
    v.italic = (o.fsSelection & (512 | 1)) != 0;
    v.bold = (o.fsSelection & 32) != 0;
  } else {
    // Without OS/2, bold and italic come from the macStyle bits of 'head'.
    const std::uint32_t mac_style = head_r.u16(44);
    v.bold = (mac_style & 1) != 0;
    v.italic = (mac_style & 2) != 0;
  }

  v.num_faces = long(dir->faces);
  v.sfnt = v.scalable = v.glyf = true;
  v.has_hhea = v.has_head = v.has_post = true;
  v.hhea_ascender = hhea_r.s16(4);
  v.hhea_descender = hhea_r.s16(6);
  v.hhea_line_gap = hhea_r.s16(8);
  v.advance_width_max = std::int32_t(hhea_r.u16(10));
  v.caret_rise = hhea_r.s16(18);
  v.caret_run = hhea_r.s16(20);
  // The face's ascender and descender are those of 'hhea'; where both are
  // 0, FreeType looks further, and reads the face itself here.
  if (v.hhea_ascender == 0 && v.hhea_descender == 0) return false;
  v.ascender = v.hhea_ascender;
  v.descender = v.hhea_descender;
  // For example, an ascender of 800, a descender of -200 and a line gap of 90 give a height of
  // 1090.
  v.height = v.ascender - v.descender + v.hhea_line_gap;
  v.max_advance = v.advance_width_max;
  v.head_x_min = v.x_min = head_r.s16(36);
  v.head_y_min = v.y_min = head_r.s16(38);
  v.head_x_max = v.x_max = head_r.s16(40);
  v.head_y_max = v.y_max = head_r.s16(42);
  v.lowest_rec_ppem = head_r.u16(46);
  if (!post.empty()) {
    // The angle is 16.16 fixed point: 0xFFF40000 read as signed is -786432, and divided by 65536
    // gives -12.0 degrees.
    v.italic_angle = std::int32_t(post_r.u32(4)) / 65536.0;
    v.underline_position = post_r.s16(8);
    v.underline_thickness = post_r.s16(10);
    v.post_fixed_pitch = post_r.u32(12) != 0;
  }
  v.fixed_width = v.post_fixed_pitch;
  return true;
}

// The same values from FreeType, for faces it must read.
bool FaceData::freetype_values(SfntValues& v) {
  // Opens the FreeType face if it is not open yet. A rejected file makes init fail.
  FT_Face f = face();
  if (f == nullptr) return false;
  // The map face() chose when it opened the face.
  const FT_Encoding chosen = f->charmap ? f->charmap->encoding : FT_ENCODING_NONE;
  v.map = chosen == FT_ENCODING_UNICODE     ? char_map::unicode
          : chosen == FT_ENCODING_MS_SYMBOL ? char_map::symbol
                                            : char_map::none;
  v.units_per_em = f->units_per_EM;
  v.num_glyphs = f->num_glyphs;
  v.num_faces = f->num_faces;
  v.sfnt = FT_IS_SFNT(f);
  v.scalable = FT_IS_SCALABLE(f);
  v.fixed_width = FT_IS_FIXED_WIDTH(f);
  v.italic = (f->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
  v.bold = (f->style_flags & FT_STYLE_FLAG_BOLD) != 0;
  v.variations = FT_HAS_MULTIPLE_MASTERS(f);
  FT_ULong glyf_len = 0;
  // glyf is set when the length query for the table succeeds, which tells TrueType outlines from
  // others.
  v.glyf = v.sfnt && FT_Load_Sfnt_Table(f, TTAG_glyf, 0, nullptr, &glyf_len) == 0;
  v.x_min = f->bbox.xMin;
  v.y_min = f->bbox.yMin;
  v.x_max = f->bbox.xMax;
  v.y_max = f->bbox.yMax;
  v.ascender = f->ascender;
  v.descender = f->descender;
  v.height = f->height;
  v.max_advance = f->max_advance_width;
  v.underline_position = f->underline_position;
  v.underline_thickness = f->underline_thickness;
  if (auto* hh = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(f, FT_SFNT_HHEA))) {
    v.has_hhea = true;
    v.hhea_ascender = hh->Ascender;
    v.hhea_descender = hh->Descender;
    v.hhea_line_gap = hh->Line_Gap;
    v.advance_width_max = hh->advance_Width_Max;
    v.caret_rise = hh->caret_Slope_Rise;
    v.caret_run = hh->caret_Slope_Run;
    v.long_metrics = hh->number_Of_HMetrics;
  }
  if (auto* head = static_cast<TT_Header*>(FT_Get_Sfnt_Table(f, FT_SFNT_HEAD))) {
    v.has_head = true;
    v.head_x_min = head->xMin;
    v.head_y_min = head->yMin;
    v.head_x_max = head->xMax;
    v.head_y_max = head->yMax;
    v.lowest_rec_ppem = head->Lowest_Rec_PPEM;
  }
  if (auto* post = static_cast<TT_Postscript*>(FT_Get_Sfnt_Table(f, FT_SFNT_POST))) {
    v.has_post = true;
    v.italic_angle = post->italicAngle / 65536.0;
    v.post_fixed_pitch = post->isFixedPitch != 0;
    v.underline_position = post->underlinePosition;
    v.underline_thickness = post->underlineThickness;
  }
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2)); os2 && os2->version != 0xFFFF) v.os2 = *os2;
  return true;
}

bool FaceData::hmtx_advances(const FaceTables& t, const SfntValues& v) {
  // Advances are read in place only for sfnt faces without variations that have 'hhea' metrics.
  // The view stays valid because the mapping lives as long as the face.
  if (!t.sfnt || v.variations || !v.has_hhea || v.long_metrics == 0) return false;
  const auto hmtx = table_view(TTAG_hmtx);
  if (hmtx.size() < 4 * std::size_t(v.long_metrics)) return false;
  // Glyphs past the long metrics share the last advance.
  hmtx_ = hmtx;
  long_metrics_ = v.long_metrics;
  return true;
}

bool FaceData::init() {
  SfntValues v;
  const bool read = read_tables(v);
  // read_tables is tried first; only when it declines does FreeType open the face.
  if (!read && !freetype_values(v)) return false;
  num_faces_ = v.num_faces;
  // Bitmap-only faces, empty faces and faces with more than 65536 glyphs are refused, since glyph
  // ids are kept in 16 bits.
  if (!v.scalable || v.num_glyphs <= 0 || v.num_glyphs > 0x10000) return false;
  glyph_count_ = std::uint32_t(v.num_glyphs);
  FaceTables& t = tables_;
  t.sfnt = v.sfnt;
  // A zero units_per_em, possible from FreeType, falls back to 1000.
  t.units_per_em = v.units_per_em ? v.units_per_em : 1000;
  t.fixed_pitch = v.fixed_width;
  t.italic = v.italic;
  t.x_min = v.x_min;
  t.y_min = v.y_min;
  t.x_max = v.x_max;
  t.y_max = v.y_max;
  t.hhea_ascender = v.ascender;
  t.hhea_descender = v.descender;
  // Fallbacks from the face record first; the hhea, head, post and OS/2 blocks below overwrite
  // them where those tables exist. With a height of 1090 and extents of 800 and -200, the gap is
  // 90.
  t.hhea_line_gap = v.height - (v.ascender - v.descender);
  t.advance_width_max = v.max_advance;
  t.underline_position = v.underline_position;
  t.underline_thickness = v.underline_thickness;
  t.win_ascent = v.ascender;
  t.win_descent = -v.descender;
  t.typo_ascender = v.ascender;
  t.typo_descender = v.descender;
  t.typo_line_gap = t.hhea_line_gap;
  t.weight_class = v.bold ? 700 : 400;

  if (v.has_hhea) {
    t.hhea_ascender = v.hhea_ascender;
    t.hhea_descender = v.hhea_descender;
    t.hhea_line_gap = v.hhea_line_gap;
    t.advance_width_max = v.advance_width_max;
    t.caret_slope_rise = v.caret_rise;
    t.caret_slope_run = v.caret_run;
  }
  if (v.has_head) {
    t.x_min = v.head_x_min;
    t.y_min = v.head_y_min;
    t.x_max = v.head_x_max;
    t.y_max = v.head_y_max;
    t.lowest_rec_ppem = v.lowest_rec_ppem;
  }
  if (v.has_post) {
    t.italic_angle = v.italic_angle;
    // Fixed pitch set by the face record is kept even when 'post' says otherwise.
    t.fixed_pitch = v.post_fixed_pitch || t.fixed_pitch;
    t.underline_position = v.underline_position;
    t.underline_thickness = v.underline_thickness;
  }
  if (const TT_OS2* os2 = v.os2 ? &*v.os2 : nullptr) {
    t.os2_version = os2->version;
    t.win_ascent = os2->usWinAscent;
    t.win_descent = os2->usWinDescent;
    t.typo_ascender = os2->sTypoAscender;
    t.typo_descender = os2->sTypoDescender;
    t.typo_line_gap = os2->sTypoLineGap;
    t.x_avg_char_width = os2->xAvgCharWidth;
    t.weight_class = os2->usWeightClass;
    t.fs_type = os2->fsType;
    t.fs_selection = os2->fsSelection;
    t.first_char = os2->usFirstCharIndex;
    t.last_char = os2->usLastCharIndex;
    t.family_class = os2->sFamilyClass;
    std::memcpy(t.panose.data(), os2->panose, 10);
    t.strikeout_size = os2->yStrikeoutSize;
    t.strikeout_position = os2->yStrikeoutPosition;
    t.sub_x_size = os2->ySubscriptXSize;
    t.sub_y_size = os2->ySubscriptYSize;
    t.sub_x_offset = os2->ySubscriptXOffset;
    t.sub_y_offset = os2->ySubscriptYOffset;
    t.sup_x_size = os2->ySuperscriptXSize;
    t.sup_y_size = os2->ySuperscriptYSize;
    t.sup_x_offset = os2->ySuperscriptXOffset;
    t.sup_y_offset = os2->ySuperscriptYOffset;
    t.italic = t.italic || (os2->fsSelection & 1) != 0;
    if (os2->version >= 1) {
      t.code_page_range1 = std::uint32_t(os2->ulCodePageRange1);
      t.code_page_range2 = std::uint32_t(os2->ulCodePageRange2);
    }
    if (os2->version >= 2) {
      t.x_height = os2->sxHeight;
      t.cap_height = os2->sCapHeight;
      t.default_char = os2->usDefaultChar;
      t.break_char = os2->usBreakChar;
    }
    // This PANOSE classification is also taken as fixed pitch.
    if (t.panose[0] == 2 && t.panose[3] == 9) t.fixed_pitch = true;
  }
  // With no usable Windows extents, the ascender (or the em size when the ascender is not
  // positive) and the negated descender stand in.
  if (t.win_ascent + t.win_descent <= 0) {
    t.win_ascent = v.ascender > 0 ? v.ascender : std::int32_t(t.units_per_em);
    t.win_descent = v.descender < 0 ? -v.descender : 0;
  }
  t.truetype_outlines = v.glyf;

  // Advances in font units, one per glyph: read from the horizontal
  // metrics where they lie in the file (what FreeType answers for unscaled
  // advances of a face without variations, without its per-glyph calls).
  if (!hmtx_advances(t, v)) {
    // Advances start at 0, so a failed FT_Get_Advances leaves every glyph at 0. Larger values are
    // clamped to 0xFFFF to fit 16 bits.
    advances_.assign(glyph_count_, 0);
    std::vector<FT_Fixed> adv(glyph_count_);
    if (FT_Get_Advances(face(), 0, glyph_count_, FT_LOAD_NO_SCALE, adv.data()) == 0) {
      for (std::uint32_t g = 0; g < glyph_count_; ++g)
        advances_[g] = std::uint16_t(std::clamp<FT_Fixed>(adv[g], 0, 0xFFFF));
    }
  }
  // For example, advances of 500, 0 and 700 give (500 + 700) / 2 = 600. A face with no non-zero
  // advance falls back to half the em.
  if (t.x_avg_char_width <= 0) {
    // No OS/2 average: the mean of the non-empty advances.
    std::uint64_t sum = 0, n = 0;
    for (std::uint32_t g = 0; g < glyph_count_; ++g)
      if (const std::uint16_t a = advance_units(g)) sum += a, ++n;
    t.x_avg_char_width = n ? std::int32_t(sum / n) : std::int32_t(t.units_per_em / 2);
  }

  // Character map: Unicode when present, else the symbol map.
  t.symbol_cmap = v.map == char_map::symbol;
  // Codes in ascending order: glyph pages and the runs of covered codes.
  std::uint32_t run_low = 0, run_len = 0;
  // Tracks whether codes arrive strictly ascending; the runs need that, and a subtable that breaks
  // it is discarded.
  std::int64_t last = -1;
  bool ordered = true;
  // Codes from 0x10000 up, and glyph ids past the face's count, are not stored in the pages;
  // glyph_of_astral answers astral codes through FreeType. Pages hold 256 codes each, keyed by the
  // code shifted right by 8.
  auto add = [&](std::uint32_t c, std::uint32_t gi) {
    if (std::int64_t(c) <= last) ordered = false;
    last = c;
    if (c >= 0x10000 || gi >= glyph_count_) return;
    auto& page = pages_[c >> 8];
    if (!page) page = std::make_unique<std::array<std::uint16_t, 256>>(), page->fill(0);
    (*page)[c & 0xFF] = std::uint16_t(gi);
    // Adjacent codes extend the current run: 0x41, 0x42 and 0x43 make one run of three, then 0x45
    // closes it and starts a new one. A run stops at 0xFFFF codes to fit its 16-bit length.
    if (run_len && c == run_low + run_len && run_len < 0xFFFF) {
      ++run_len;
    } else {
      if (run_len) glyph_set_.ranges.push_back({char16_t(run_low), std::uint16_t(run_len)});
      run_low = c;
      run_len = 1;
    }
  };
  // Clears everything one subtable attempt built, so the next subtable or FreeType's walk starts
  // from empty pages and runs.
  auto restart = [&] {
    for (auto& page : pages_) page.reset();
    glyph_set_.ranges.clear();
    run_low = run_len = 0;
    last = -1;
    ordered = true;
  };
  // The map FreeType chose, read from its segments where the file holds it
  // as stored: asking for every code in turn costs a large face dearly.
  bool mapped = false;
  if (v.map != char_map::none) {
    const std::span<const std::uint8_t> cmap = table_view(TTAG_cmap);
    for (const CmapSubtable& sub : cmap_subtables(cmap)) {
      if (sub.symbol != t.symbol_cmap) continue;
      // Only subtables of the chosen kind are tried. The first one read completely and in order is
      // used.
      mapped = for_each_cmap_code(cmap, sub.offset, add) && ordered;
      if (mapped) break;
      restart();
    }
  }
  if (!mapped) {
    // FreeType's enumeration is the fallback when no subtable could be read in place.
    if (FT_Face f = face()) {
      FT_UInt gi = 0;
      FT_ULong c = FT_Get_First_Char(f, &gi);
      while (gi != 0) {
        add(std::uint32_t(c), gi);
        c = FT_Get_Next_Char(f, c, &gi);
      }
    }
  }
  // The last open run is closed here, since add only closes a run when a new one starts.
  if (run_len) glyph_set_.ranges.push_back({char16_t(run_low), std::uint16_t(run_len)});
  for (const auto& r : glyph_set_.ranges) glyph_set_.glyphs_supported += r.glyphs;

  // Names from the 'name' table; what it lacks, FreeType makes up.
  std::optional<std::vector<std::uint8_t>> copied;
  std::span<const std::uint8_t> names = table_view(TTAG_name);
  // A 'name' table the file holds but table_view cannot reach, such as one in a packed file, is
  // copied out through FreeType.
  if (names.empty() && t.sfnt && (copied = table(TTAG_name))) names = *copied;
  // The typographic family and style (the names that group a family's
  // sizes and widths, as "Latin Modern Mono" / "10 Regular") where the face
  // has them, as FreeType reads them; the legacy names only where it lacks
  // them.
  auto first_name = [&](std::initializer_list<std::uint32_t> ids) {
    for (std::uint32_t id : ids)
      if (std::string n = sfnt_name(names, id); !n.empty()) return n;
    return std::string();
  };
  if (v.variations) {
    // A face with variations names its instances; FreeType decides which.
    if (FT_Face f = face()) {
      if (f->family_name) family_ = f->family_name;
      if (f->style_name) style_ = f->style_name;
    }
  } else {
    family_ = first_name({TT_NAME_ID_TYPOGRAPHIC_FAMILY, TT_NAME_ID_FONT_FAMILY});
    style_ = first_name({TT_NAME_ID_TYPOGRAPHIC_SUBFAMILY, TT_NAME_ID_FONT_SUBFAMILY});
  }
  if (family_.empty())
    if (FT_Face f = face(); f && f->family_name) family_ = f->family_name;
  if (style_.empty())
    if (FT_Face f = face(); f && f->style_name) style_ = f->style_name;
  full_name_ = sfnt_name(names, TT_NAME_ID_FULL_NAME);
  if (full_name_.empty()) full_name_ = family_ + " " + style_;
  unique_name_ = sfnt_name(names, TT_NAME_ID_UNIQUE_ID);
  // The PostScript name is read in place only for faces read_tables accepted. An empty result asks
  // FreeType.
  postscript_ = read ? plain_postscript_name(names) : std::string();
  if (postscript_.empty())
    if (FT_Face f = face())
      if (const char* ps = FT_Get_Postscript_Name(f)) postscript_ = ps;
  return true;
}

// Codes beyond 0x10FFFF get glyph 0 without asking FreeType. The lookup runs under the face's
// mutex_, and an id FreeType reports beyond glyph_count_ also becomes 0.
std::uint32_t FaceData::glyph_of_astral(char32_t c) const {
  if (c > 0x10FFFF) return 0;
  std::lock_guard lock(mutex_);
  FT_Face f = face();
  const FT_UInt g = f ? FT_Get_Char_Index(f, FT_ULong(c)) : 0;
  return g < glyph_count_ ? g : 0;
}

// For a collection, byte 8 holds the face count and byte 12 starts a 4-byte offset per face. The
// version read there is the member's own, so callers test outline types the same way for both
// kinds of file.
std::optional<FaceData::Directory> FaceData::directory() const {
  using sfnt_detail::read_u32;
  const std::span<const std::uint8_t> file = file_bytes();
  Directory d;
  if (!read_u32(file, 0, d.version)) return std::nullopt;
  if (d.version == 0x74746366) {  // 'ttcf'
    std::uint32_t at = 0;
    if (!read_u32(file, 8, d.faces) || std::uint32_t(index_) >= d.faces ||
        !read_u32(file, 12 + 4 * std::size_t(index_), at) || !read_u32(file, at, d.version))
      return std::nullopt;
    d.offset = at;
    d.collection = true;
  }
  return d;
}

std::span<const std::uint8_t> FaceData::table_view(std::uint32_t tag) const {
  using sfnt_detail::read_u16;
  using sfnt_detail::read_u32;
  const std::span<const std::uint8_t> file = file_bytes();
  // Tag 0 means the whole file, which can be viewed in place only when the file holds a single
  // face. Collection members are rebuilt by standalone_sfnt instead.
  if (tag == 0) {
    std::uint32_t version = 0;
    const bool collection = read_u32(file, 0, version) && version == 0x74746366;  // 'ttcf'
    return collection || num_faces_ > 1 ? std::span<const std::uint8_t>() : file;
  }
  const auto dir = directory();
  // TrueType, CFF and Apple outlines; anything else (WOFF) FreeType unpacks.
  if (!dir || (dir->version != 0x00010000 && dir->version != 0x4F54544F && dir->version != 0x74727565)) return {};
  std::uint32_t tables = 0;
  // Table records follow a 12-byte header, 16 bytes each: tag, checksum, offset and length.
  // Offsets count from the start of the file, even in a collection.
  if (!read_u16(file, dir->offset + 4, tables)) return {};
  for (std::size_t i = 0; i < tables; ++i) {
    const std::size_t record = dir->offset + 12 + 16 * i;
    std::uint32_t record_tag = 0, offset = 0, length = 0;
    if (!read_u32(file, record, record_tag) || !read_u32(file, record + 8, offset) ||
        !read_u32(file, record + 12, length))
      return {};
    if (record_tag != tag) continue;
    // A table lying past the end of the file yields an empty view, so table() and table_size() ask
    // FreeType instead.
    if (offset > file.size() || length > file.size() - offset) return {};
    return file.subspan(offset, length);
  }
  return {};
}

std::size_t FaceData::table_size(std::uint32_t tag) const {
  if (tag == 0) {
    if (num_faces_ <= 1) return bytes_->size;
    // The size of a collection member builds the whole standalone file just to measure it.
    return standalone_sfnt().size();
  }
  if (const auto view = table_view(tag); !view.empty()) return view.size();
  std::lock_guard lock(mutex_);
  FT_ULong len = 0;
  // Only sfnt faces are asked, and FreeType's query runs under mutex_. A failed query reports 0.
  FT_Face f = tables_.sfnt ? face() : nullptr;
  if (!f || FT_Load_Sfnt_Table(f, tag, 0, nullptr, &len) != 0) return 0;
  return len;
}

std::optional<std::vector<std::uint8_t>> FaceData::table(std::uint32_t tag) const {
  if (const auto view = table_view(tag); !view.empty()) return std::vector<std::uint8_t>(view.begin(), view.end());
  if (tag == 0) {
    // A member of a collection is handed out as a font file of its own, as
    // embedding needs it.
    if (num_faces_ <= 1) return std::vector<std::uint8_t>(bytes_->data, bytes_->data + bytes_->size);
    auto v = standalone_sfnt();
    if (v.empty()) return std::nullopt;
    return v;
  }
  std::lock_guard lock(mutex_);
  FT_ULong len = 0;
  FT_Face f = tables_.sfnt ? face() : nullptr;
  if (!f || FT_Load_Sfnt_Table(f, tag, 0, nullptr, &len) != 0) return std::nullopt;
  std::vector<std::uint8_t> out(len);
  // A zero-length table returns an empty vector without a second load.
  if (len && FT_Load_Sfnt_Table(f, tag, 0, out.data(), &len) != 0) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> FaceData::standalone_sfnt() const {
  std::lock_guard lock(mutex_);
  FT_Face f = tables_.sfnt ? face() : nullptr;
  if (!f) return {};
  struct Entry {
    FT_ULong tag;
    std::vector<std::uint8_t> data;
  };
  std::vector<Entry> tables;
  // Enumerates the face's tables until FreeType reports no more. A table that fails to load fails
  // the whole file.
  for (FT_UInt i = 0;; ++i) {
    FT_ULong tag = 0, len = 0;
    if (FT_Sfnt_Table_Info(f, i, &tag, &len) != 0) break;
    Entry e{tag, std::vector<std::uint8_t>(len)};
    if (len && FT_Load_Sfnt_Table(f, tag, 0, e.data.data(), &len) != 0) return {};
    tables.push_back(std::move(e));
  }
  if (tables.empty()) return {};
  // Tables are laid out in ascending tag order, which is also the order their directory records
  // take.
  std::sort(tables.begin(), tables.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  std::uint16_t n = std::uint16_t(tables.size());
  std::uint16_t p2 = 1, log2 = 0;
  while (std::uint32_t(p2) * 2 <= n) p2 *= 2, ++log2;
  std::size_t header = 12 + 16 * std::size_t(n);
  std::size_t total = header;
  // Each table is padded to four bytes, so a 5-byte table takes 8.
  for (auto& e : tables) total += (e.data.size() + 3) & ~std::size_t(3);
  std::vector<std::uint8_t> out(total, 0);
  FT_ULong glyf_len = 0;
  bool cff = FT_Load_Sfnt_Table(f, TTAG_CFF, 0, nullptr, &glyf_len) == 0;
  put32(out, 0, cff ? 0x4F54544Fu : 0x00010000u);
  put16(out, 4, n);
  put16(out, 6, p2 * 16u);
  put16(out, 8, log2);
  put16(out, 10, n * 16u - p2 * 16u);
  std::size_t off = header;
  std::size_t head_off = 0;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    auto& e = tables[i];
    // The checksum adjustment field of 'head' is zeroed before the checksums, as the sfnt format
    // requires; it is filled in once the whole file is summed.
    if (e.tag == TTAG_head && e.data.size() >= 12) std::memset(e.data.data() + 8, 0, 4);
    std::copy(e.data.begin(), e.data.end(), out.begin() + std::ptrdiff_t(off));
    put32(out, 12 + 16 * i, std::uint32_t(e.tag));
    put32(out, 12 + 16 * i + 4, sfnt_checksum(e.data.data(), e.data.size()));
    put32(out, 12 + 16 * i + 8, std::uint32_t(off));
    put32(out, 12 + 16 * i + 12, std::uint32_t(e.data.size()));
    if (e.tag == TTAG_head) head_off = off;
    off += (e.data.size() + 3) & ~std::size_t(3);
  }
  // The adjustment is the format's fixed constant minus the checksum of the whole file as built.
  if (head_off) put32(out, head_off + 8, 0xB1B0AFBAu - sfnt_checksum(out.data(), out.size()));
  return out;
}

}  // namespace tessara::gdi

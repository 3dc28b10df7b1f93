#include "platform/gdi/font_face.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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

std::string utf16be_to_utf8(const FT_Byte* p, FT_UInt len) {
  std::string out;
  for (FT_UInt i = 0; i + 1 < len; i += 2) {
    char32_t c = char32_t(p[i]) << 8 | p[i + 1];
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

// Name table entry: the Windows English record first, else a Macintosh
// Roman one, else any Windows record.
std::string sfnt_name(FT_Face face, FT_UShort name_id) {
  FT_UInt n = FT_Get_Sfnt_Name_Count(face);
  std::string mac, any_win;
  for (FT_UInt i = 0; i < n; ++i) {
    FT_SfntName nm;
    if (FT_Get_Sfnt_Name(face, i, &nm) != 0 || nm.name_id != name_id) continue;
    if (nm.platform_id == TT_PLATFORM_MICROSOFT &&
        (nm.encoding_id == TT_MS_ID_UNICODE_CS || nm.encoding_id == TT_MS_ID_SYMBOL_CS)) {
      std::string s = utf16be_to_utf8(nm.string, nm.string_len);
      if ((nm.language_id & 0x3FF) == 0x009) return s;
      if (any_win.empty()) any_win = s;
    } else if (nm.platform_id == TT_PLATFORM_MACINTOSH && nm.encoding_id == TT_MAC_ID_ROMAN &&
               mac.empty()) {
      for (FT_UInt k = 0; k < nm.string_len; ++k)
        if (nm.string[k] < 0x80) mac += char(nm.string[k]);
    }
  }
  return !mac.empty() ? mac : any_win;
}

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

std::mutex cache_mutex;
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

std::map<std::string, std::weak_ptr<const FontFile>>& file_cache() {
  static std::map<std::string, std::weak_ptr<const FontFile>> cache;
  return cache;
}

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
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    return FT_Init_FreeType(&l) == 0 ? l : nullptr;
  }();
  return lib;
}

std::mutex& freetype_mutex() {
  static std::mutex m;
  return m;
}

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
  {
    std::lock_guard ft(freetype_mutex());
    FT_Library lib = freetype_library();
    if (!lib || FT_New_Memory_Face(lib, fd->bytes_->data, FT_Long(fd->bytes_->size), index,
                                   &fd->face_) != 0) {
      fd->face_ = nullptr;
      debug_log("Font file rejected: " + path);
      return nullptr;
    }
  }
  if (!fd->init()) {
    debug_log("Font face not usable: " + path);
    return nullptr;
  }
  auto& cache = face_cache();
  if (cache.size() >= kept_faces)
    std::erase_if(cache, [](const auto& entry) { return entry.second.use_count() == 1; });
  cache[key] = fd;
  return fd;
}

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

bool FaceData::hmtx_advances(const FaceTables& t) {
  if (!t.sfnt || FT_HAS_MULTIPLE_MASTERS(face_)) return false;
  auto* hh = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(face_, FT_SFNT_HHEA));
  if (!hh || hh->number_Of_HMetrics == 0) return false;
  const auto hmtx = table_view(TTAG_hmtx);
  if (hmtx.size() < 4 * std::size_t(hh->number_Of_HMetrics)) return false;
  // Glyphs past the long metrics share the last advance.
  hmtx_ = hmtx;
  long_metrics_ = hh->number_Of_HMetrics;
  return true;
}

bool FaceData::init() {
  FT_Face f = face_;
  if (!FT_IS_SCALABLE(f) || f->num_glyphs <= 0 || f->num_glyphs > 0x10000) return false;
  glyph_count_ = std::uint32_t(f->num_glyphs);
  FaceTables& t = tables_;
  t.sfnt = FT_IS_SFNT(f);
  t.units_per_em = f->units_per_EM ? f->units_per_EM : 1000;
  t.fixed_pitch = FT_IS_FIXED_WIDTH(f);
  t.italic = (f->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
  t.x_min = f->bbox.xMin;
  t.y_min = f->bbox.yMin;
  t.x_max = f->bbox.xMax;
  t.y_max = f->bbox.yMax;
  t.hhea_ascender = f->ascender;
  t.hhea_descender = f->descender;
  t.hhea_line_gap = f->height - (f->ascender - f->descender);
  t.advance_width_max = f->max_advance_width;
  t.underline_position = f->underline_position;
  t.underline_thickness = f->underline_thickness;
  t.win_ascent = f->ascender;
  t.win_descent = -f->descender;
  t.typo_ascender = f->ascender;
  t.typo_descender = f->descender;
  t.typo_line_gap = t.hhea_line_gap;
  t.weight_class = (f->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;

  if (auto* hh = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(f, FT_SFNT_HHEA))) {
    t.hhea_ascender = hh->Ascender;
    t.hhea_descender = hh->Descender;
    t.hhea_line_gap = hh->Line_Gap;
    t.advance_width_max = hh->advance_Width_Max;
    t.caret_slope_rise = hh->caret_Slope_Rise;
    t.caret_slope_run = hh->caret_Slope_Run;
  }
  if (auto* head = static_cast<TT_Header*>(FT_Get_Sfnt_Table(f, FT_SFNT_HEAD))) {
    t.x_min = head->xMin;
    t.y_min = head->yMin;
    t.x_max = head->xMax;
    t.y_max = head->yMax;
    t.lowest_rec_ppem = head->Lowest_Rec_PPEM;
  }
  if (auto* post = static_cast<TT_Postscript*>(FT_Get_Sfnt_Table(f, FT_SFNT_POST))) {
    t.italic_angle = post->italicAngle / 65536.0;
    t.fixed_pitch = post->isFixedPitch != 0 || t.fixed_pitch;
    t.underline_position = post->underlinePosition;
    t.underline_thickness = post->underlineThickness;
  }
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2));
  if (os2 && os2->version != 0xFFFF) {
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
      t.code_page_range1 = os2->ulCodePageRange1;
      t.code_page_range2 = os2->ulCodePageRange2;
    }
    if (os2->version >= 2) {
      t.x_height = os2->sxHeight;
      t.cap_height = os2->sCapHeight;
      t.default_char = os2->usDefaultChar;
      t.break_char = os2->usBreakChar;
    }
    if (t.panose[0] == 2 && t.panose[3] == 9) t.fixed_pitch = true;
  }
  if (t.win_ascent + t.win_descent <= 0) {
    t.win_ascent = f->ascender > 0 ? f->ascender : std::int32_t(t.units_per_em);
    t.win_descent = f->descender < 0 ? -f->descender : 0;
  }
  FT_ULong glyf_len = 0;
  t.truetype_outlines = t.sfnt && FT_Load_Sfnt_Table(f, TTAG_glyf, 0, nullptr, &glyf_len) == 0;

  // Advances in font units, one per glyph: read from the horizontal
  // metrics where they lie in the file (what FreeType answers for unscaled
  // advances of a face without variations, without its per-glyph calls).
  if (!hmtx_advances(t)) {
    advances_.assign(glyph_count_, 0);
    std::vector<FT_Fixed> adv(glyph_count_);
    if (FT_Get_Advances(f, 0, glyph_count_, FT_LOAD_NO_SCALE, adv.data()) == 0) {
      for (std::uint32_t g = 0; g < glyph_count_; ++g)
        advances_[g] = std::uint16_t(std::clamp<FT_Fixed>(adv[g], 0, 0xFFFF));
    }
  }
  if (t.x_avg_char_width <= 0) {
    // No OS/2 average: the mean of the non-empty advances.
    std::uint64_t sum = 0, n = 0;
    for (std::uint32_t g = 0; g < glyph_count_; ++g)
      if (const std::uint16_t a = advance_units(g)) sum += a, ++n;
    t.x_avg_char_width = n ? std::int32_t(sum / n) : std::int32_t(t.units_per_em / 2);
  }

  // Character map: Unicode when present, else the symbol map.
  bool have_unicode = FT_Select_Charmap(f, FT_ENCODING_UNICODE) == 0;
  if (!have_unicode) {
    if (FT_Select_Charmap(f, FT_ENCODING_MS_SYMBOL) == 0) {
      t.symbol_cmap = true;
    } else if (f->num_charmaps > 0) {
      FT_Set_Charmap(f, f->charmaps[0]);
    }
  }
  // Codes in ascending order: glyph pages and the runs of covered codes.
  std::uint32_t run_low = 0, run_len = 0;
  std::int64_t last = -1;
  bool ordered = true;
  auto add = [&](std::uint32_t c, std::uint32_t gi) {
    if (std::int64_t(c) <= last) ordered = false;
    last = c;
    if (c >= 0x10000 || gi >= glyph_count_) return;
    auto& page = pages_[c >> 8];
    if (!page) page = std::make_unique<std::array<std::uint16_t, 256>>(), page->fill(0);
    (*page)[c & 0xFF] = std::uint16_t(gi);
    if (run_len && c == run_low + run_len && run_len < 0xFFFF) {
      ++run_len;
    } else {
      if (run_len) glyph_set_.ranges.push_back({char16_t(run_low), std::uint16_t(run_len)});
      run_low = c;
      run_len = 1;
    }
  };
  auto restart = [&] {
    for (auto& page : pages_) page.reset();
    glyph_set_.ranges.clear();
    run_low = run_len = 0;
    last = -1;
    ordered = true;
  };
  // The map FreeType chose, read from its segments where the file holds it
  // as stored: asking for every code in turn costs a large face dearly.
  bool read = false;
  if (have_unicode || t.symbol_cmap) {
    const std::span<const std::uint8_t> cmap = table_view(TTAG_cmap);
    for (const CmapSubtable& sub : cmap_subtables(cmap)) {
      if (sub.symbol != t.symbol_cmap) continue;
      read = for_each_cmap_code(cmap, sub.offset, add) && ordered;
      if (read) break;
      restart();
    }
  }
  if (!read) {
    FT_UInt gi = 0;
    FT_ULong c = FT_Get_First_Char(f, &gi);
    while (gi != 0) {
      add(std::uint32_t(c), gi);
      c = FT_Get_Next_Char(f, c, &gi);
    }
  }
  if (run_len) glyph_set_.ranges.push_back({char16_t(run_low), std::uint16_t(run_len)});
  for (const auto& r : glyph_set_.ranges) glyph_set_.glyphs_supported += r.glyphs;

  family_ = sfnt_name(f, TT_NAME_ID_FONT_FAMILY);
  if (family_.empty() && f->family_name) family_ = f->family_name;
  style_ = sfnt_name(f, TT_NAME_ID_FONT_SUBFAMILY);
  if (style_.empty() && f->style_name) style_ = f->style_name;
  full_name_ = sfnt_name(f, TT_NAME_ID_FULL_NAME);
  if (full_name_.empty()) full_name_ = family_ + " " + style_;
  unique_name_ = sfnt_name(f, TT_NAME_ID_UNIQUE_ID);
  if (const char* ps = FT_Get_Postscript_Name(f)) postscript_ = ps;
  return true;
}

std::uint32_t FaceData::glyph_of_astral(char32_t c) const {
  if (c > 0x10FFFF) return 0;
  std::lock_guard lock(mutex_);
  FT_UInt g = FT_Get_Char_Index(face_, FT_ULong(c));
  return g < glyph_count_ ? g : 0;
}

std::span<const std::uint8_t> FaceData::table_view(std::uint32_t tag) const {
  const std::span<const std::uint8_t> file = file_bytes();
  auto u32 = [&](std::size_t at) -> std::uint64_t {
    if (at + 4 > file.size()) return ~std::uint64_t{0};
    return std::uint64_t(file[at]) << 24 | std::uint64_t(file[at + 1]) << 16 | std::uint64_t(file[at + 2]) << 8 |
           file[at + 3];
  };
  constexpr std::uint64_t kCollection = 0x74746366;  // 'ttcf'
  const bool collection = u32(0) == kCollection;
  if (!FT_IS_SFNT(face_)) return {};
  if (tag == 0) return collection || face_->num_faces > 1 ? std::span<const std::uint8_t>() : file;
  // The face's table directory: at the start, or where the collection
  // header says for this face.
  std::uint64_t directory = 0;
  if (collection) {
    if (std::uint64_t(index_) >= u32(8)) return {};
    directory = u32(12 + 4 * std::size_t(index_));
  }
  const std::uint64_t version = u32(directory);
  // TrueType, CFF and Apple outlines; anything else (WOFF) FreeType unpacks.
  if (version != 0x00010000 && version != 0x4F54544F && version != 0x74727565) return {};
  if (directory + 6 > file.size()) return {};
  const std::size_t tables = std::size_t(file[directory + 4]) << 8 | file[directory + 5];
  for (std::size_t i = 0; i < tables; ++i) {
    const std::size_t record = std::size_t(directory) + 12 + 16 * i;
    if (record + 16 > file.size()) return {};
    if (u32(record) != tag) continue;
    const std::uint64_t offset = u32(record + 8), length = u32(record + 12);
    if (offset > file.size() || length > file.size() - offset) return {};
    return file.subspan(std::size_t(offset), std::size_t(length));
  }
  return {};
}

std::size_t FaceData::table_size(std::uint32_t tag) const {
  if (tag == 0) {
    if (face_->num_faces <= 1) return bytes_->size;
    return standalone_sfnt().size();
  }
  std::lock_guard lock(mutex_);
  FT_ULong len = 0;
  if (!FT_IS_SFNT(face_) || FT_Load_Sfnt_Table(face_, tag, 0, nullptr, &len) != 0) return 0;
  return len;
}

std::optional<std::vector<std::uint8_t>> FaceData::table(std::uint32_t tag) const {
  if (const auto view = table_view(tag); !view.empty()) return std::vector<std::uint8_t>(view.begin(), view.end());
  if (tag == 0) {
    // A member of a collection is handed out as a font file of its own, as
    // embedding needs it.
    if (face_->num_faces <= 1) return std::vector<std::uint8_t>(bytes_->data, bytes_->data + bytes_->size);
    auto v = standalone_sfnt();
    if (v.empty()) return std::nullopt;
    return v;
  }
  std::lock_guard lock(mutex_);
  FT_ULong len = 0;
  if (!FT_IS_SFNT(face_) || FT_Load_Sfnt_Table(face_, tag, 0, nullptr, &len) != 0) return std::nullopt;
  std::vector<std::uint8_t> out(len);
  if (len && FT_Load_Sfnt_Table(face_, tag, 0, out.data(), &len) != 0) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> FaceData::standalone_sfnt() const {
  std::lock_guard lock(mutex_);
  if (!FT_IS_SFNT(face_)) return {};
  struct Entry {
    FT_ULong tag;
    std::vector<std::uint8_t> data;
  };
  std::vector<Entry> tables;
  for (FT_UInt i = 0;; ++i) {
    FT_ULong tag = 0, len = 0;
    if (FT_Sfnt_Table_Info(face_, i, &tag, &len) != 0) break;
    Entry e{tag, std::vector<std::uint8_t>(len)};
    if (len && FT_Load_Sfnt_Table(face_, tag, 0, e.data.data(), &len) != 0) return {};
    tables.push_back(std::move(e));
  }
  if (tables.empty()) return {};
  std::sort(tables.begin(), tables.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  std::uint16_t n = std::uint16_t(tables.size());
  std::uint16_t p2 = 1, log2 = 0;
  while (std::uint32_t(p2) * 2 <= n) p2 *= 2, ++log2;
  std::size_t header = 12 + 16 * std::size_t(n);
  std::size_t total = header;
  for (auto& e : tables) total += (e.data.size() + 3) & ~std::size_t(3);
  std::vector<std::uint8_t> out(total, 0);
  FT_ULong glyf_len = 0;
  bool cff = FT_Load_Sfnt_Table(face_, TTAG_CFF, 0, nullptr, &glyf_len) == 0;
  put32(out, 0, cff ? 0x4F54544Fu : 0x00010000u);
  put16(out, 4, n);
  put16(out, 6, p2 * 16u);
  put16(out, 8, log2);
  put16(out, 10, n * 16u - p2 * 16u);
  std::size_t off = header;
  std::size_t head_off = 0;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    auto& e = tables[i];
    if (e.tag == TTAG_head && e.data.size() >= 12) std::memset(e.data.data() + 8, 0, 4);
    std::copy(e.data.begin(), e.data.end(), out.begin() + std::ptrdiff_t(off));
    put32(out, 12 + 16 * i, std::uint32_t(e.tag));
    put32(out, 12 + 16 * i + 4, sfnt_checksum(e.data.data(), e.data.size()));
    put32(out, 12 + 16 * i + 8, std::uint32_t(off));
    put32(out, 12 + 16 * i + 12, std::uint32_t(e.data.size()));
    if (e.tag == TTAG_head) head_off = off;
    off += (e.data.size() + 3) & ~std::size_t(3);
  }
  if (head_off) put32(out, head_off + 8, 0xB1B0AFBAu - sfnt_checksum(out.data(), out.size()));
  return out;
}

}  // namespace tessara::gdi

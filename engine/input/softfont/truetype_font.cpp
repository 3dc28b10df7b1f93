#include "engine/input/softfont/truetype_font.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "engine/shell/config.h"
#include "platform/gdi/font_registry.h"

namespace tessara::softfont {

namespace {

uint32_t be16(std::string_view s, size_t at) {
  if (at + 2 > s.size()) return 0;
  return uint32_t(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]);
}
uint32_t be32(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return 0;
  return be16(s, at) << 16 | be16(s, at + 2);
}
void put16(std::string& s, uint32_t v) {
  s.push_back(char((v >> 8) & 0xFF));
  s.push_back(char(v & 0xFF));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xFFFF);
}
void set16(std::string& s, size_t at, uint32_t v) {
  if (at + 2 > s.size()) return;
  s[at] = char((v >> 8) & 0xFF);
  s[at + 1] = char(v & 0xFF);
}
void set32(std::string& s, size_t at, uint32_t v) {
  set16(s, at, v >> 16);
  set16(s, at + 2, v & 0xFFFF);
}

uint32_t checksum(std::string_view data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k) word = word << 8 | (i + k < data.size() ? uint8_t(data[i + k]) : 0);
    sum += word;
  }
  return sum;
}

// The largest power of two not above n, and its base-2 logarithm (the
// search fields of the table directory and of the character map).
std::pair<uint32_t, uint32_t> binary_search_fields(uint32_t n) {
  uint32_t search = 1, selector = 0;
  while (search * 2 <= n) {
    search *= 2;
    ++selector;
  }
  return {search, selector};
}

struct table {
  std::string tag;
  std::string data;
};

// The tables this file builds itself; downloaded ones of the same tag are
// dropped, so that the directory names each table once.
bool built_here(std::string_view tag, bool with_metrics) {
  static const char* const own[] = {"glyf", "loca", "cmap", "OS/2", "post", "name", "gdir"};
  for (const char* t : own)
    if (tag == t) return true;
  return with_metrics && (tag == "hhea" || tag == "hmtx");
}

std::string find_table(const std::vector<table>& tables, std::string_view tag) {
  for (const auto& t : tables)
    if (t.tag == tag) return t.data;
  return {};
}

// Format-4 character map of the glyphs' codes (0xFFFF left out).
std::string build_cmap(const std::vector<soft_glyph>& glyphs) {
  std::map<uint32_t, uint16_t> map;
  for (const auto& g : glyphs)
    if (g.code < 0xFFFF) map.emplace(g.code, g.id);  // the first glyph of a code keeps it
  struct segment {
    uint32_t start, end;
    int32_t delta;
    bool array;
    size_t first;
  };
  std::vector<segment> segments;
  std::vector<uint16_t> ids;
  for (auto it = map.begin(); it != map.end();) {
    auto run_end = it;
    std::vector<std::pair<uint32_t, uint16_t>> run{*it};
    for (auto next = std::next(it); next != map.end() && next->first == run_end->first + 1; ++next) {
      run_end = next;
      run.push_back(*next);
    }
    const int32_t d = int32_t(run.front().second) - int32_t(run.front().first);
    bool uniform = std::all_of(run.begin(), run.end(),
                               [&](const auto& p) { return int32_t(p.second) - int32_t(p.first) == d; });
    segment s{run.front().first, run.back().first, uniform ? d : 0, !uniform, ids.size()};
    if (!uniform)
      for (const auto& p : run) ids.push_back(p.second);
    segments.push_back(s);
    it = std::next(run_end);
  }
  segments.push_back({0xFFFF, 0xFFFF, 1, false, 0});
  const uint32_t count = uint32_t(segments.size());
  const auto [search, selector] = binary_search_fields(count);
  std::string t;
  put16(t, 0);   // version
  put16(t, 2);   // encoding records
  put16(t, 0);
  put16(t, 3);
  put32(t, 20);
  put16(t, 3);
  put16(t, 1);
  put32(t, 20);
  put16(t, 4);
  put16(t, 16 + 8 * count + 2 * uint32_t(ids.size()));
  put16(t, 0);
  put16(t, count * 2);
  put16(t, search * 2);
  put16(t, selector);
  put16(t, count * 2 - search * 2);
  for (const auto& s : segments) put16(t, s.end);
  put16(t, 0);
  for (const auto& s : segments) put16(t, s.start);
  for (const auto& s : segments) put16(t, uint32_t(s.delta) & 0xFFFF);
  for (uint32_t i = 0; i < count; ++i)
    put16(t, segments[i].array ? 2 * (count - i + uint32_t(segments[i].first)) : 0);
  for (uint16_t id : ids) put16(t, id);
  return t;
}

uint32_t weight_class(int32_t stroke) {
  switch (stroke) {
    case -6: return 50;
    case -5: return 100;
    case -4: return 200;
    case -3: return 300;
    case 0: return 400;
    case 1: return 500;
    case 2: return 600;
    case 3: return 700;
    case 4: return 800;
    case 5: return 900;
    case 6: return 950;
    default: return stroke >= 7 ? 990 : 10;
  }
}

std::string build_os2(const soft_font_type& font, const std::vector<table>& tables) {
  const soft_font_header& h = font.header;
  const std::string hhea = find_table(tables, "hhea"), head = find_table(tables, "head");
  const int32_t s = h.scale_factor;
  std::string t;
  put16(t, 2);
  put16(t, uint32_t(h.text_width));
  put16(t, weight_class(h.stroke_weight));
  put16(t, uint32_t(std::clamp(h.width_type + 5, 1, 9)));
  put16(t, 0);  // fsType: installable
  put16(t, uint32_t(2 * s / 3));
  put16(t, uint32_t(2 * s / 3));
  put16(t, 0);
  put16(t, uint32_t(s / 3));
  put16(t, uint32_t(2 * s / 3));
  put16(t, uint32_t(2 * s / 3));
  put16(t, 0);
  put16(t, uint32_t(s / 3));  // superscripts are raised
  put16(t, uint32_t(102 * s / 2048));
  put16(t, uint32_t(530 * s / 2048));
  put16(t, 0);
  std::string panose = font.panose.substr(0, 10);
  panose.resize(10, '\0');
  t += panose;
  put32(t, 1);
  put32(t, 0);
  put32(t, 0);
  put32(t, 0);
  t += "    ";
  uint32_t selection = 0;
  if (h.font_name.find("Bd") != std::string::npos) selection |= 0x20;
  if (h.font_name.find("It") != std::string::npos) selection |= 0x01;
  put16(t, selection);
  uint32_t first = 0xFFFF, last = 0;
  for (const auto& g : font.glyphs)
    if (g.code < 0xFFFF) {
      first = std::min(first, g.code);
      last = std::max(last, g.code);
    }
  if (first > last) first = last = 0;
  put16(t, first);
  put16(t, last);
  put16(t, be16(hhea, 4));
  put16(t, be16(hhea, 6));
  put16(t, be16(hhea, 8));
  put16(t, be16(head, 42));                   // yMax
  put16(t, uint32_t(-int16_t(be16(head, 38))));  // -yMin
  put32(t, 0);
  put32(t, 0);
  put16(t, uint32_t(h.x_height));
  put16(t, uint32_t(h.cap_height));
  put16(t, 0);
  put16(t, 32);
  put16(t, 1);
  return t;
}

std::string build_post(const soft_font_header& h) {
  std::string t;
  put32(t, 0x00030000);
  put32(t, 0);
  put16(t, uint32_t(h.underline_position));
  put16(t, uint32_t(h.underline_thickness));
  put32(t, h.fixed_pitch ? 1 : 0);
  for (int i = 0; i < 4; ++i) put32(t, 0);
  return t;
}

std::string build_name(const soft_font_header& h, std::string_view face) {
  std::string subfamily = "Regular";
  if (h.font_name.find("BdIt") != std::string::npos) subfamily = "Bold Italic";
  else if (h.font_name.find("Bd") != std::string::npos) subfamily = "Bold";
  else if (h.font_name.find("It") != std::string::npos) subfamily = "Italic";
  std::string family(face.substr(0, 19));
  // The unique id names the face only: the stream's font name stays out of
  // every name another font could be looked up by.
  const std::string strings[5] = {family, subfamily, "pcl2ttf: " + family, family, "Version 1.0"};
  std::string t, storage;
  put16(t, 0);
  put16(t, 5);
  put16(t, 6 + 12 * 5);
  for (int i = 0; i < 5; ++i) {
    std::string utf16;
    for (unsigned char c : strings[i]) put16(utf16, c < 0x80 ? c : '?');
    put16(t, 3);
    put16(t, 1);
    put16(t, 1033);
    put16(t, uint32_t(i + 1));
    put16(t, uint32_t(utf16.size()));
    put16(t, uint32_t(storage.size()));
    storage += utf16;
  }
  return t + storage;
}

std::mutex files_mutex;
std::vector<std::string>& own_files() {
  static std::vector<std::string> files;
  return files;
}

// At exit: the files only (the font registry may already be gone).
void remove_own_files() {
  std::lock_guard lock(files_mutex);
  for (const auto& f : own_files()) ::unlink(f.c_str());
  own_files().clear();
}

}  // namespace

void ForEachFontSegment(std::string_view segments, bool long_sizes,
                        const std::function<void(uint32_t id, std::string_view data)>& segment) {
  size_t at = 0;
  const size_t head = long_sizes ? 6 : 4;
  while (at + head <= segments.size()) {
    const uint32_t id = be16(segments, at);
    const uint32_t size = long_sizes ? be32(segments, at + 2) : be16(segments, at + 2);
    if (id == 0xFFFF || size == 0) break;
    at += head;
    const size_t n = std::min<size_t>(size, segments.size() - at);
    segment(id, segments.substr(at, n));
    at += n;
  }
}

std::string_view FindFontTable(std::string_view gt, std::string_view tag) {
  const uint32_t count = be16(gt, 4);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t rec = 12 + size_t(i) * 16;
    if (rec + 16 > gt.size()) break;
    if (gt.substr(rec, 4) != tag) continue;
    const uint32_t offset = be32(gt, rec + 8), length = be32(gt, rec + 12);
    if (offset > gt.size() || length > gt.size() - offset) return {};
    return gt.substr(offset, length);
  }
  return {};
}

bool ReadFontSegments(std::string_view segments, bool long_sizes, soft_font_type& font) {
  bool have_gt = false;
  ForEachFontSegment(segments, long_sizes, [&](uint32_t id, std::string_view data) {
    if (id == (uint32_t('G') << 8 | 'T') && !have_gt) {
      font.gt.assign(data);
      have_gt = true;
    } else if (id == (uint32_t('P') << 8 | 'A')) {
      font.panose.assign(data.substr(0, 10));
    }
  });
  return have_gt;
}

std::string AssembleTrueTypeFont(const soft_font_type& font, std::string_view face_name,
                                 const std::vector<hmtx_type>* metrics) {
  const std::string_view gt = font.gt;
  if (gt.size() < 12) return {};
  const bool with_metrics = metrics && !metrics->empty();
  std::vector<table> tables;
  const uint32_t count = be16(gt, 4);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t rec = 12 + size_t(i) * 16;
    if (rec + 16 > gt.size()) return {};
    std::string tag(gt.substr(rec, 4));
    const uint32_t offset = be32(gt, rec + 8), length = be32(gt, rec + 12);
    if (offset > gt.size() || length > gt.size() - offset) return {};
    if (built_here(tag, with_metrics)) continue;
    if (std::any_of(tables.begin(), tables.end(), [&](const table& t) { return t.tag == tag; })) continue;
    tables.push_back({tag, std::string(gt.substr(offset, length))});
  }
  std::string head = find_table(tables, "head"), maxp = find_table(tables, "maxp");
  if (head.size() < 54 || maxp.size() < 6) return {};
  const uint32_t num_glyphs = be16(maxp, 4);
  if (with_metrics) {
    // One entry for every glyph of the font; glyphs never sent have none.
    std::vector<hmtx_type> all(*metrics);
    all.resize(num_glyphs);
    std::string hhea;
    put32(hhea, 0x00010000);
    put16(hhea, 1854);
    put16(hhea, uint32_t(-434));
    put16(hhea, 67);
    put16(hhea, 4096);
    put16(hhea, uint32_t(-1164));
    put16(hhea, uint32_t(-474));
    put16(hhea, 4096);
    put16(hhea, 1);
    put16(hhea, 0);
    hhea.append(10, '\0');
    put16(hhea, 0);
    put16(hhea, num_glyphs);
    std::string hmtx;
    for (const hmtx_type& m : all) {
      put16(hmtx, m.advance);
      put16(hmtx, uint16_t(m.left_side_bearing));
    }
    tables.push_back({"hhea", hhea});
    tables.push_back({"hmtx", hmtx});
  }

  // Glyph outlines in glyph order; loca grows to long offsets when the
  // short form cannot reach the end.
  std::vector<const soft_glyph*> by_id(num_glyphs, nullptr);
  for (const auto& g : font.glyphs)
    if (g.id < num_glyphs) by_id[g.id] = &g;  // a glyph sent again replaces the earlier one
  std::string glyf;
  std::vector<uint32_t> offsets;
  offsets.reserve(size_t(num_glyphs) + 1);
  for (uint32_t id = 0; id < num_glyphs; ++id) {
    offsets.push_back(uint32_t(glyf.size()));
    if (const soft_glyph* g = by_id[id]) {
      glyf += g->data;
      if (glyf.size() % 2) glyf.push_back('\0');
    }
  }
  offsets.push_back(uint32_t(glyf.size()));
  bool long_loca = be16(head, 50) != 0 || glyf.size() > 0x1FFFE;
  set16(head, 50, long_loca ? 1 : 0);
  std::string loca;
  for (uint32_t o : offsets) long_loca ? put32(loca, o) : put16(loca, o / 2);
  for (auto& t : tables)
    if (t.tag == "head") t.data = head;
  tables.push_back({"glyf", glyf});
  tables.push_back({"loca", loca});
  tables.push_back({"cmap", build_cmap(font.glyphs)});
  tables.push_back({"OS/2", build_os2(font, tables)});
  tables.push_back({"post", build_post(font.header)});
  tables.push_back({"name", build_name(font.header, face_name)});
  std::sort(tables.begin(), tables.end(), [](const table& a, const table& b) { return a.tag < b.tag; });

  const uint32_t n = uint32_t(tables.size());
  const auto [search, selector] = binary_search_fields(n);
  std::string file;
  put32(file, be32(gt, 0) ? be32(gt, 0) : 0x00010000);
  put16(file, n);
  put16(file, search * 16);
  put16(file, selector);
  put16(file, n * 16 - search * 16);
  size_t offset = 12 + size_t(n) * 16;
  size_t head_at = 0;
  for (auto& t : tables) {
    if (t.tag == "head") {
      set32(t.data, 8, 0);
      head_at = offset;
    }
    file += t.tag;
    put32(file, checksum(t.data));
    put32(file, uint32_t(offset));
    put32(file, uint32_t(t.data.size()));
    offset += (t.data.size() + 3) & ~size_t(3);
  }
  for (const auto& t : tables) {
    file += t.data;
    file.append((4 - t.data.size() % 4) % 4, '\0');
  }
  set32(file, head_at + 8, 0xB1B0AFBAu - checksum(file));
  return file;
}

std::string NewSoftFontFaceName() {
  uint8_t bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
    static uint64_t counter = 0;
    const uint64_t v = (uint64_t(getpid()) << 32) ^ uint64_t(std::time(nullptr)) ^ ++counter;
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(v >> (8 * i));
  }
  static const char hex[] = "0123456789ABCDEF";
  std::string name = "ZT";
  for (uint8_t b : bytes) {
    name.push_back(hex[b >> 4]);
    name.push_back(hex[b & 15]);
  }
  return name;
}

int BuildTrueTypeFont(const soft_font_type& font, std::string_view face_name, std::string& file_name,
                      const std::vector<hmtx_type>* metrics) {
  static std::once_flag cleanup_once;
  std::call_once(cleanup_once, [] {
    DeleteTempFonts();
    own_files();  // made before the exit handler, so it outlives it
    std::atexit(remove_own_files);
  });
  file_name.clear();
  const std::string data = AssembleTrueTypeFont(font, face_name, metrics);
  if (data.empty() || shell::TempFolder.empty()) return 0;
  // The face name is ours, never the stream's: it names the file too.
  std::string face(face_name);
  if (face.empty() || face.find_first_not_of("ZT0123456789ABCDEF") != std::string::npos) return 0;
  file_name = shell::TempFolder + face + ".TTF";
  const int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w <= 0) break;
    done += size_t(w);
  }
  const bool written = ::close(fd) == 0 && done == data.size();
  if (!written) {
    ::unlink(file_name.c_str());
    return 0;
  }
  {
    std::lock_guard lock(files_mutex);
    own_files().push_back(file_name);
  }
  return gdi::add_private_font(file_name);
}

void DeleteTempFonts(int days) {
  static std::once_flag old_once;
  std::call_once(old_once, [days] {
    if (shell::TempFolder.empty()) return;
    DIR* dir = ::opendir(shell::TempFolder.c_str());
    if (!dir) return;
    const time_t limit = std::time(nullptr) - time_t(days) * 86400;
    while (const dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name.size() < 6 || name.substr(0, 2) != "ZT" || name.substr(name.size() - 4) != ".TTF") continue;
      const std::string path = shell::TempFolder + std::string(name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
      if (st.st_mtime > limit) continue;
      if (::unlink(path.c_str()) != 0) break;
    }
    ::closedir(dir);
  });
}

}  // namespace tessara::softfont

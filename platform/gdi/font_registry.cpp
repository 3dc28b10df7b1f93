#include "platform/gdi/font_registry.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include <fontconfig/fontconfig.h>
#include <fontconfig/fcfreetype.h>

#include "platform/gdi/font_answers.h"
#include "platform/gdi/font_face.h"
#include "platform/gdi/font_impl.h"
#include "platform/gdi/types.h"

namespace tessara::gdi {

namespace {

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetFree {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct ObjectSetFree {
  void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};
using PatternPtr = std::unique_ptr<FcPattern, PatternFree>;
using FontSetPtr = std::unique_ptr<FcFontSet, FontSetFree>;
using ObjectSetPtr = std::unique_ptr<FcObjectSet, ObjectSetFree>;

// Face names compare in ASCII case only, as std::tolower does in the
// locales the engine runs in, without the locale's cost: a font is matched
// at every change of weight.
// Private fonts added and removed, for the fonts kept by request.
std::atomic<std::uint64_t> registry_changes{0};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = ascii_lower(ch);
  return out;
}

// The face name a logical font can hold: at most 31 characters, cut on a
// character boundary.
std::string cut_face_name(const std::string& s) {
  std::size_t chars = 0, i = 0;
  while (i < s.size() && chars < max_face_name) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > s.size()) break;
    i += len;
    ++chars;
  }
  return s.substr(0, i);
}

struct PrivateFile {
  std::string path;
  std::vector<PatternPtr> faces;
};

std::mutex registry_mutex;
std::vector<PrivateFile>& private_files() {
  static std::vector<PrivateFile> files;
  return files;
}
std::map<std::string, std::optional<FaceMatch>>& match_cache() {
  static std::map<std::string, std::optional<FaceMatch>> cache;
  return cache;
}

// resolve_face's answers by lower-case face name.
std::map<std::string, std::optional<std::string>>& resolve_cache() {
  static std::map<std::string, std::optional<std::string>> cache;
  return cache;
}

bool fc_ready() {
  static const bool ok = FcInit() == FcTrue;
  return ok;
}

// The family a pattern answers to: the one equal to `wanted` when there is
// one, else its English name, else the first.
std::string family_of(FcPattern* p, std::string_view wanted = {}) {
  FcChar8* s = nullptr;
  std::string first, english;
  for (int i = 0; FcPatternGetString(p, FC_FAMILY, i, &s) == FcResultMatch; ++i) {
    std::string fam = reinterpret_cast<const char*>(s);
    if (!wanted.empty() && same_face_name(fam, wanted)) return fam;
    if (i == 0) first = fam;
    FcChar8* lang = nullptr;
    if (english.empty() && FcPatternGetString(p, FC_FAMILYLANG, i, &lang) == FcResultMatch &&
        std::string_view(reinterpret_cast<const char*>(lang)).starts_with("en"))
      english = fam;
  }
  return !english.empty() ? english : first;
}

int int_of(FcPattern* p, const char* object, int fallback) {
  int v = 0;
  return FcPatternGetInteger(p, object, 0, &v) == FcResultMatch ? v : fallback;
}

FaceMatch match_from_pattern(FcPattern* p, std::string_view wanted, bool is_private) {
  FaceMatch m;
  FcChar8* file = nullptr;
  if (FcPatternGetString(p, FC_FILE, 0, &file) == FcResultMatch) m.path = reinterpret_cast<const char*>(file);
  m.index = int_of(p, FC_INDEX, 0) & 0xFFFF;  // the high bits name a named instance
  m.family = family_of(p, wanted);
  double w = 0;
  if (FcPatternGetDouble(p, FC_WEIGHT, 0, &w) != FcResultMatch) w = int_of(p, FC_WEIGHT, FC_WEIGHT_REGULAR);
  m.weight = std::int32_t(FcWeightToOpenTypeDouble(w) + 0.5);
  m.italic = int_of(p, FC_SLANT, FC_SLANT_ROMAN) != FC_SLANT_ROMAN;
  m.is_private = is_private;
  return m;
}

const char* lang_of_charset(std::uint8_t cs) {
  switch (cs) {
    case charset::ansi: return "en";
    case charset::shiftjis: return "ja";
    case charset::hangul:
    case charset::johab: return "ko";
    case charset::gb2312: return "zh-cn";
    case charset::chinesebig5: return "zh-tw";
    case charset::greek: return "el";
    case charset::turkish: return "tr";
    case charset::vietnamese: return "vi";
    case charset::hebrew: return "he";
    case charset::arabic: return "ar";
    case charset::baltic: return "lt";
    case charset::russian: return "ru";
    case charset::thai: return "th";
    case charset::easteurope: return "pl";
    default: return nullptr;
  }
}

// Charsets checked for a family's first charset, in the order they are tried.
constexpr std::uint8_t charset_order[] = {
    charset::ansi,   charset::easteurope, charset::russian,  charset::greek,
    charset::turkish, charset::hebrew,    charset::arabic,   charset::baltic,
    charset::vietnamese, charset::thai,   charset::shiftjis, charset::gb2312,
    charset::hangul, charset::chinesebig5};

bool pattern_covers_charset(FcPattern* p, std::uint8_t cs) {
  if (cs == charset::default_ || cs == charset::oem) return true;
  FcCharSet* chars = nullptr;
  if (cs == charset::symbol) {
    if (FcPatternGetCharSet(p, FC_CHARSET, 0, &chars) != FcResultMatch) return false;
    return FcCharSetHasChar(chars, 0xF020) || !FcCharSetHasChar(chars, 'A');
  }
  const char* lang = lang_of_charset(cs);
  FcLangSet* langs = nullptr;
  if (!lang || FcPatternGetLangSet(p, FC_LANG, 0, &langs) != FcResultMatch) return false;
  return FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>(lang)) == FcLangEqual;
}

std::uint8_t first_charset(FcPattern* p) {
  for (auto cs : charset_order)
    if (pattern_covers_charset(p, cs)) return cs;
  return pattern_covers_charset(p, charset::symbol) ? charset::symbol : charset::ansi;
}

// Dual-width (CJK monospaced) faces count as fixed pitch.
bool pattern_fixed(FcPattern* p) { return int_of(p, FC_SPACING, FC_PROPORTIONAL) >= FC_DUAL; }

// TrueType outlines, which a PDF can embed (PostScript-outline faces it
// can only draw as pictures).
bool pattern_truetype(FcPattern* p) {
  FcChar8* format = nullptr;
  return FcPatternGetString(p, FC_FONTFORMAT, 0, &format) == FcResultMatch &&
         std::string_view(reinterpret_cast<const char*>(format)) == "TrueType";
}

// How far a face is from the regular upright style (smaller is nearer).
int regular_distance(FcPattern* p) {
  double w = 0;
  if (FcPatternGetDouble(p, FC_WEIGHT, 0, &w) != FcResultMatch) w = int_of(p, FC_WEIGHT, FC_WEIGHT_REGULAR);
  int slant = int_of(p, FC_SLANT, FC_SLANT_ROMAN);
  return std::abs(int(FcWeightToOpenTypeDouble(w)) - 400) + (slant != FC_SLANT_ROMAN ? 1000 : 0);
}

// Every face known, private ones first; the patterns stay owned by the
// returned set or the private registry (hold registry_mutex).
struct FaceList {
  FontSetPtr system;
  std::vector<FcPattern*> all;
};

FaceList list_faces() {
  FaceList out;
  for (auto& f : private_files())
    for (auto& p : f.faces) out.all.push_back(p.get());
  if (!fc_ready()) return out;
  PatternPtr empty(FcPatternCreate());
  ObjectSetPtr os(FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_STYLE, FC_SPACING, FC_LANG, FC_FILE, FC_INDEX,
                                   FC_WEIGHT, FC_SLANT, FC_CHARSET, FC_OUTLINE, FC_SCALABLE, FC_FONTFORMAT, nullptr));
  out.system.reset(FcFontList(nullptr, empty.get(), os.get()));
  if (out.system)
    for (int i = 0; i < out.system->nfont; ++i) {
      FcPattern* p = out.system->fonts[i];
      FcBool scalable = FcFalse;
      if (FcPatternGetBool(p, FC_SCALABLE, 0, &scalable) == FcResultMatch && !scalable) continue;
      out.all.push_back(p);
    }
  return out;
}

// Faces grouped by family (private families first, then name order); each
// family's face nearest to the regular style represents it.
struct FamilyEntry {
  std::string name;
  FcPattern* face;
  bool is_private;
};

std::vector<FamilyEntry> group_families(const FaceList& list, std::size_t private_count) {
  std::vector<FamilyEntry> fams;
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < list.all.size(); ++i) {
    FcPattern* p = list.all[i];
    std::string name = family_of(p);
    if (name.empty() || name[0] == '@') continue;
    auto key = lower(name);
    auto it = index.find(key);
    if (it == index.end()) {
      index.emplace(key, fams.size());
      fams.push_back({name, p, i < private_count});
    } else if (fams[it->second].is_private == (i < private_count) &&
               regular_distance(p) < regular_distance(fams[it->second].face)) {
      fams[it->second].face = p;
    }
  }
  std::stable_sort(fams.begin(), fams.end(), [](const FamilyEntry& a, const FamilyEntry& b) {
    if (a.is_private != b.is_private) return a.is_private;
    return lower(a.name) < lower(b.name);
  });
  return fams;
}

std::size_t private_face_count() {
  std::size_t n = 0;
  for (auto& f : private_files()) n += f.faces.size();
  return n;
}

// Every family, grouped once: the installed fonts do not change while the
// process runs, and adding or removing a private font drops the cache.
// Hold registry_mutex.
struct FamilyCache {
  FaceList list;
  std::vector<FamilyEntry> families;
};
std::unique_ptr<FamilyCache>& family_cache() {
  static std::unique_ptr<FamilyCache> cache;
  return cache;
}
const std::vector<FamilyEntry>& all_families() {
  auto& cache = family_cache();
  if (!cache) {
    cache = std::make_unique<FamilyCache>();
    cache->list = list_faces();
    cache->families = group_families(cache->list, private_face_count());
  }
  return cache->families;
}

}  // namespace

// fontconfig's answers as the answer store keeps them: "-" for none, else
// "=" and the fields, split by U+001F.
constexpr char kField = '\x1f';

std::string stored_match(const std::optional<FaceMatch>& m) {
  if (!m) return "-";
  return "=" + m->path + kField + std::to_string(m->index) + kField + m->family + kField +
         std::to_string(m->weight) + kField + (m->italic ? "1" : "0");
}

std::optional<std::optional<FaceMatch>> match_from_store(const std::string& key) {
  auto a = font_answers::find("m" + key);
  if (!a) return std::nullopt;
  if (*a == "-") return std::optional<FaceMatch>{};
  if (a->empty() || (*a)[0] != '=') return std::nullopt;
  std::vector<std::string> f;
  std::size_t from = 1;
  for (std::size_t at; (at = a->find(kField, from)) != std::string::npos; from = at + 1)
    f.push_back(a->substr(from, at - from));
  f.push_back(a->substr(from));
  if (f.size() != 5 || f[0].empty()) return std::nullopt;
  FaceMatch m;
  m.path = f[0];
  m.family = f[2];
  m.italic = f[4] == "1";
  try {
    m.index = std::stoi(f[1]);
    m.weight = std::stoi(f[3]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::optional<FaceMatch>{std::move(m)};
}

void keep_match(const std::string& key, const std::optional<FaceMatch>& m) {
  if (m && (m->path.find(kField) != std::string::npos || m->family.find(kField) != std::string::npos)) return;
  font_answers::keep("m" + key, stored_match(m));
}

bool same_face_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::optional<FaceMatch> match_face(const LogFont& request) {
  std::string face = cut_face_name(request.face_name);
  // A face another stands in for is matched as the face that serves
  // it, so that every output draws the same face for it.
  if (auto stand_in = face_stand_in(face)) face = *stand_in;
  if (face.empty()) {
    std::uint8_t fam = request.pitch_and_family & pitch_family::family_mask;
    if ((request.pitch_and_family & pitch_family::pitch_mask) == pitch_family::fixed_pitch ||
        fam == pitch_family::ff_modern)
      face = "Courier New";
    else if (fam == pitch_family::ff_roman)
      face = "Times New Roman";
    else
      face = "Arial";
  }
  std::int32_t weight = request.weight <= 0 ? 400 : std::min<std::int32_t>(request.weight, 1000);
  bool italic = request.italic != 0;
  bool fixed = (request.pitch_and_family & pitch_family::pitch_mask) == pitch_family::fixed_pitch;
  std::string key = lower(face) + '\x1f' + std::to_string(weight) + (italic ? "i" : "r") + (fixed ? "f" : "v");

  std::lock_guard lock(registry_mutex);
  if (auto it = match_cache().find(key); it != match_cache().end()) return it->second;

  std::optional<FaceMatch> result;
  // Private fonts first: the face of the family nearest in weight and slant.
  FcPattern* best = nullptr;
  int best_score = 0;
  for (auto& f : private_files())
    for (auto& p : f.faces) {
      FcChar8* s = nullptr;
      bool named = false;
      for (int i = 0; !named && FcPatternGetString(p.get(), FC_FAMILY, i, &s) == FcResultMatch; ++i)
        named = same_face_name(reinterpret_cast<const char*>(s), face);
      if (!named) continue;
      FaceMatch m = match_from_pattern(p.get(), face, true);
      int score = std::abs(m.weight - weight) + (m.italic != italic ? 1000 : 0);
      if (!best || score < best_score) best = p.get(), best_score = score;
    }
  if (best) {
    result = match_from_pattern(best, face, true);
  } else if (auto stored = match_from_store(key)) {
    result = std::move(*stored);
  } else if (fc_ready()) {
    PatternPtr pat(FcPatternCreate());
    FcPatternAddString(pat.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(face.c_str()));
    FcPatternAddDouble(pat.get(), FC_WEIGHT, FcWeightFromOpenTypeDouble(weight));
    FcPatternAddInteger(pat.get(), FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pat.get(), FC_SCALABLE, FcTrue);
    if (fixed) FcPatternAddInteger(pat.get(), FC_SPACING, FC_MONO);
    FcConfigSubstitute(nullptr, pat.get(), FcMatchPattern);
    FcDefaultSubstitute(pat.get());
    FcResult res = FcResultNoMatch;
    PatternPtr found(FcFontMatch(nullptr, pat.get(), &res));
    if (found && res == FcResultMatch) {
      FaceMatch m = match_from_pattern(found.get(), face, false);
      if (!m.path.empty()) result = std::move(m);
    }
    keep_match(key, result);
  }
  if (!result) debug_log("No font face for: " + face);
  if (match_cache().size() >= 4096) match_cache().clear();  // requests come from documents: keep it bounded
  match_cache()[key] = result;
  return result;
}

namespace {

// Whether a pattern answers to a family name (any of its names, any case).
bool pattern_named(FcPattern* p, std::string_view face) {
  FcChar8* s = nullptr;
  for (int i = 0; FcPatternGetString(p, FC_FAMILY, i, &s) == FcResultMatch; ++i)
    if (same_face_name(reinterpret_cast<const char*>(s), face)) return true;
  return false;
}

// resolve_face's answer from fontconfig (hold registry_mutex).
std::optional<std::string> resolve_with_fontconfig(const std::string& face) {
  if (!fc_ready()) return std::nullopt;
  PatternPtr pat(FcPatternCreate());
  if (!pat) return std::nullopt;
  FcPatternAddString(pat.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(face.c_str()));
  FcPatternAddBool(pat.get(), FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, pat.get(), FcMatchPattern);
  FcDefaultSubstitute(pat.get());
  // The names the rules put beside the request with its own strength: the
  // metric aliases.  The generic families that follow are bound weakly.
  std::vector<std::string> bound;
  FcValue v;
  FcValueBinding binding = FcValueBindingWeak;
  for (int i = 0; FcPatternGetWithBinding(pat.get(), FC_FAMILY, i, &v, &binding) == FcResultMatch; ++i)
    if (v.type == FcTypeString && binding != FcValueBindingWeak)
      bound.emplace_back(reinterpret_cast<const char*>(v.u.s));
  FcResult res = FcResultNoMatch;
  PatternPtr found(FcFontMatch(nullptr, pat.get(), &res));
  if (!found || res != FcResultMatch) return std::nullopt;
  for (const auto& name : bound)
    if (pattern_named(found.get(), name)) return cut_face_name(family_of(found.get(), face));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> resolve_face(std::string_view face_name) {
  const std::string face = cut_face_name(std::string(face_name));
  if (face.empty()) return std::nullopt;
  const std::string key = lower(face);
  std::lock_guard lock(registry_mutex);
  auto& cache = resolve_cache();
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::optional<std::string> result;
  for (auto& f : private_files())
    for (auto& p : f.faces)
      if (!result && pattern_named(p.get(), face)) result = cut_face_name(family_of(p.get(), face));
  if (!result) {
    const bool shared = private_face_count() == 0;
    if (auto a = shared ? font_answers::find("r" + key) : std::nullopt) {
      if (a->size() > 1 && (*a)[0] == '=') result = a->substr(1);
    } else {
      result = resolve_with_fontconfig(face);
      if (shared && fc_ready()) font_answers::keep("r" + key, result ? "=" + *result : std::string("-"));
    }
  }
  if (cache.size() >= 4096) cache.clear();  // requests come from documents: keep it bounded
  cache[key] = result;
  return result;
}

std::optional<std::string> face_stand_in(std::string_view face) {
  static constexpr std::pair<std::string_view, std::string_view> kPrinterFaces[] = {
      {"CG Times", "Times New Roman"}, {"Univers", "Arial"}, {"CG Omega", "Arial"}, {"Letter Gothic", "Courier New"}};
  for (const auto& [name, stand_in] : kPrinterFaces)
    if (same_face_name(name, face)) return resolve_face(face) ? std::nullopt : std::optional<std::string>(stand_in);
  // The standard fonts of PDF by their names there, and the faces made to
  // their metrics: a PDF writes the standard font for them (their outlines
  // are PostScript, which it does not embed), so every output draws them
  // as the Windows face of the same design.
  static constexpr std::pair<std::string_view, std::string_view> kStandardDesigns[] = {
      {"Times", "Times New Roman"},             {"Helvetica", "Arial"},
      {"Courier", "Courier New"},
      {"Times-Roman", "Times New Roman"},       {"Times-Bold", "Times New Roman"},
      {"Times-Italic", "Times New Roman"},      {"Times-BoldItalic", "Times New Roman"},
      {"Nimbus Roman", "Times New Roman"},      {"Nimbus Roman No9 L", "Times New Roman"},
      {"Helvetica-Bold", "Arial"},              {"Helvetica-Oblique", "Arial"},
      {"Helvetica-BoldOblique", "Arial"},       {"Nimbus Sans", "Arial"},
      {"Nimbus Sans L", "Arial"},               {"Courier-Bold", "Courier New"},
      {"Courier-Oblique", "Courier New"},       {"Courier-BoldOblique", "Courier New"},
      {"Nimbus Mono PS", "Courier New"},        {"Nimbus Mono L", "Courier New"},
      {"Standard Symbols PS", "Symbol"},        {"Standard Symbols L", "Symbol"}};
  for (const auto& [name, stand_in] : kStandardDesigns)
    if (same_face_name(name, face)) return std::string(stand_in);
  return std::nullopt;
}

bool face_serves(std::string_view requested, std::string_view obtained) {
  if (obtained.empty()) return false;
  const std::string asked = cut_face_name(std::string(requested));
  if (same_face_name(asked, obtained)) return true;
  auto resolved = resolve_face(asked);
  // A face another stands in for is served by its stand-in's face.
  if (auto stand_in = face_stand_in(asked)) resolved = resolve_face(*stand_in);
  return resolved && same_face_name(*resolved, obtained);
}

int add_private_font(const std::string& path) {
  if (!FaceData::load(path, 0)) {
    debug_log("Private font rejected: " + path);
    return 0;
  }
  if (!fc_ready()) return 0;
  std::lock_guard lock(registry_mutex);
  for (auto& f : private_files())
    if (f.path == path) return int(f.faces.size());
  PrivateFile pf;
  pf.path = path;
  int count = 0;
  for (int index = 0; index < 0x10000; ++index) {
    PatternPtr p(FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(path.c_str()), index, nullptr, &count));
    if (!p) break;
    pf.faces.push_back(std::move(p));
    if (index + 1 >= count) break;
  }
  if (pf.faces.empty()) {
    debug_log("Private font rejected: " + path);
    return 0;
  }
  int added = int(pf.faces.size());
  private_files().push_back(std::move(pf));
  match_cache().clear();
  resolve_cache().clear();
  family_cache().reset();
  ++registry_changes;
  return added;
}

std::uint64_t font_registry_changes() { return registry_changes.load(); }

bool remove_private_font(const std::string& path) {
  std::lock_guard lock(registry_mutex);
  auto& files = private_files();
  auto it = std::find_if(files.begin(), files.end(), [&](const PrivateFile& f) { return f.path == path; });
  if (it == files.end()) return false;
  family_cache().reset();
  files.erase(it);
  match_cache().clear();
  resolve_cache().clear();
  ++registry_changes;
  forget_made_fonts(path);
  FaceData::forget(path);
  return true;
}

std::vector<std::uint8_t> charsets_of_face(const std::string& path, int index) {
  static constexpr std::pair<int, std::uint8_t> bits[] = {
      {0, charset::ansi},      {1, charset::easteurope}, {2, charset::russian},  {3, charset::greek},
      {4, charset::turkish},   {5, charset::hebrew},     {6, charset::arabic},   {7, charset::baltic},
      {8, charset::vietnamese}, {16, charset::thai},     {17, charset::shiftjis}, {18, charset::gb2312},
      {19, charset::hangul},   {20, charset::chinesebig5}, {21, charset::johab}, {31, charset::symbol}};
  auto face = FaceData::load(path, index);
  if (!face) return {};
  const auto& t = face->tables();
  std::vector<std::uint8_t> out;
  if (t.symbol_cmap) return {charset::symbol};
  if (t.os2_version >= 1 && t.code_page_range1 != 0) {
    for (auto [bit, cs] : bits)
      if (t.code_page_range1 & (1u << bit)) out.push_back(cs);
    return out;
  }
  // No code page bits: a representative letter of each script.
  static constexpr std::pair<char32_t, std::uint8_t> probes[] = {
      {U'A', charset::ansi},      {U'\u0141', charset::easteurope}, {U'\u0416', charset::russian},
      {U'\u03A9', charset::greek}, {U'\u011E', charset::turkish},   {U'\u05D0', charset::hebrew},
      {U'\u0627', charset::arabic}, {U'\u0172', charset::baltic},   {U'\u01A0', charset::vietnamese},
      {U'\u0E01', charset::thai},  {U'\u3042', charset::shiftjis},  {U'\u4E2D', charset::gb2312},
      {U'\uAC00', charset::hangul}, {U'\u4E2D', charset::chinesebig5}};
  for (auto [c, cs] : probes)
    if (face->glyph_of(c)) out.push_back(cs);
  return out;
}

std::vector<FontFamilyInfo> enumerate_font_families(std::uint8_t char_set, std::string_view face) {
  std::lock_guard lock(registry_mutex);
  std::vector<FontFamilyInfo> out;
  for (const auto& fam : all_families()) {
    if (!face.empty() && !same_face_name(fam.name, face)) continue;
    FcPattern* p = fam.face;
    std::uint8_t cs = char_set;
    if (cs == charset::default_ || cs == charset::oem) {
      cs = first_charset(p);
    } else if (!pattern_covers_charset(p, cs)) {
      continue;
    }
    FontFamilyInfo info;
    FaceMatch m = match_from_pattern(p, fam.name, fam.is_private);
    bool fixed = pattern_fixed(p);
    info.log_font.face_name = cut_face_name(fam.name);
    info.log_font.char_set = cs;
    info.log_font.weight = m.weight;
    info.log_font.italic = m.italic;
    info.log_font.pitch_and_family = fixed ? pitch_family::fixed_pitch : pitch_family::variable_pitch;
    info.text_metric.char_set = cs;
    info.text_metric.weight = m.weight;
    info.text_metric.italic = m.italic;
    info.text_metric.pitch_and_family = std::uint8_t(
        (fixed ? 0 : pitch_family::tmpf_fixed_pitch) | pitch_family::tmpf_vector | pitch_family::tmpf_truetype);
    FcChar8* style = nullptr;
    if (FcPatternGetString(p, FC_STYLE, 0, &style) == FcResultMatch)
      info.style = reinterpret_cast<const char*>(style);
    info.font_type = font_type::truetype;
    out.push_back(std::move(info));
  }
  return out;
}

namespace {
std::optional<std::string> family_holding(char32_t c, PitchOrder order, const std::vector<std::string>& exclude);
}  // namespace

std::optional<std::string> find_family_for_char(char32_t c, PitchOrder order,
                                                const std::vector<std::string>& exclude) {
  if (c == 0 || c > 0x10FFFF) return std::nullopt;
  std::lock_guard lock(registry_mutex);
  // Without private faces the answer is fontconfig's alone, and may be
  // stored from an earlier run.
  std::string key;
  if (private_face_count() == 0) {
    // "f": answers that put the TrueType families first, in fontconfig's
    // order of preference, which older "c" answers did not.
    key = "f" + std::to_string(std::uint32_t(c)) + kField + std::to_string(int(order));
    for (const auto& e : exclude) key += kField + lower(e);
    if (auto a = font_answers::find(key)) {
      if (*a == "-") return std::nullopt;
      if (a->size() > 1 && (*a)[0] == '=') return a->substr(1);
    }
  }
  auto found = family_holding(c, order, exclude);
  if (!key.empty() && fc_ready()) font_answers::keep(key, found ? "=" + *found : std::string("-"));
  return found;
}

namespace {

// Families (lower case) in the order fontconfig prefers them for the
// generic sans-serif or monospace family, worked out once.  Hold
// registry_mutex.
const std::map<std::string, std::size_t>& preferred_families(bool fixed) {
  static std::map<std::string, std::size_t> ranks[2];
  static bool made[2] = {false, false};
  auto& rank = ranks[fixed ? 1 : 0];
  if (made[fixed ? 1 : 0] || !fc_ready()) return rank;
  made[fixed ? 1 : 0] = true;
  PatternPtr pat(FcPatternCreate());
  if (!pat) return rank;
  FcPatternAddString(pat.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(fixed ? "monospace" : "sans-serif"));
  FcConfigSubstitute(nullptr, pat.get(), FcMatchPattern);
  FcDefaultSubstitute(pat.get());
  FcResult res = FcResultNoMatch;
  FontSetPtr sorted(FcFontSort(nullptr, pat.get(), FcFalse, nullptr, &res));
  if (sorted)
    for (int i = 0; i < sorted->nfont; ++i) rank.emplace(lower(family_of(sorted->fonts[i])), rank.size());
  return rank;
}

// find_family_for_char's search over fontconfig's list.  Hold registry_mutex.
std::optional<std::string> family_holding(char32_t c, PitchOrder order, const std::vector<std::string>& exclude) {
  // The faces that hold the character, from the list every family was
  // grouped from (private faces first): asking fontconfig to list them
  // again for each character would walk every installed face each time.
  all_families();
  const FaceList& every = family_cache()->list;
  const std::size_t private_faces = private_face_count();
  FaceList list;
  std::size_t private_count = 0;
  for (std::size_t i = 0; i < every.all.size(); ++i) {
    FcCharSet* have = nullptr;
    if (FcPatternGetCharSet(every.all[i], FC_CHARSET, 0, &have) != FcResultMatch || !FcCharSetHasChar(have, c))
      continue;
    list.all.push_back(every.all[i]);
    if (i < private_faces) ++private_count;
  }
  auto fams = group_families(list, private_count);
  std::vector<bool> passes;
  switch (order) {
    case PitchOrder::fixed_only: passes = {true}; break;
    case PitchOrder::proportional_only: passes = {false}; break;
    case PitchOrder::proportional_first: passes = {false, true}; break;
    default: passes = {true, false}; break;
  }
  // TrueType families come first, in the pitch passes, then the others:
  // what a TrueType face draws stays text in a PDF, which can embed no
  // other outlines.
  // Within a pass the families go in fontconfig's order of preference for
  // its pitch (its text faces before a maths or symbol face), private ones
  // first; those it does not rank, in name order after them.
  for (bool want_truetype : {true, false})
    for (bool want_fixed : passes) {
      const auto& rank = preferred_families(want_fixed);
      auto rank_of = [&](const FamilyEntry& f) {
        const auto it = rank.find(lower(f.name));
        return it != rank.end() ? it->second : rank.size();
      };
      std::vector<const FamilyEntry*> order;
      for (const auto& fam : fams)
        if (pattern_fixed(fam.face) == want_fixed && pattern_truetype(fam.face) == want_truetype)
          order.push_back(&fam);
      std::stable_sort(order.begin(), order.end(), [&](const FamilyEntry* a, const FamilyEntry* b) {
        if (a->is_private != b->is_private) return a->is_private;
        return rank_of(*a) < rank_of(*b);
      });
      for (const FamilyEntry* f : order) {
        const FamilyEntry& fam = *f;
        if (std::any_of(exclude.begin(), exclude.end(),
                        [&](const std::string& e) { return same_face_name(e, fam.name); }))
          continue;
        return cut_face_name(fam.name);
      }
    }
  return std::nullopt;
}

}  // namespace

}  // namespace tessara::gdi

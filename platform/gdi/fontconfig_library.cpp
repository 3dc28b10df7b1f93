// fontconfig, opened on the first font look-up: it brings expat and FreeType
// with it, which runs that print no text (raw copies, help, hand-overs) would
// otherwise load and bind at every start.  These are fontconfig's own
// functions, forwarded; the headers check every signature.
#include <fontconfig/fontconfig.h>
// after fontconfig.h, which it needs
#include <fontconfig/fcfreetype.h>

#include <cstdarg>

#include "platform/loader/lazy_library.h"

namespace {

// constinit makes the library object constant-initialized, so it exists before any dynamic
// initializer in another translation unit could reach one of the forwarders below; no library is
// opened by its construction here.
constinit tessara::loader::LazyLibrary fontconfig_library("libfontconfig.so.1", "fontconfig (fonts)");

}  // namespace

// Each forwarder passes its own name, a fallback of its own return type (FcFalse, nullptr,
// FcResultNoMatch, FcLangDifferentLang, 0, or nothing for a void function) and its arguments in
// order. The definitions keep the signatures declared by the fontconfig headers included above, so
// a mismatch fails to compile.
#define FORWARD(name, fallback, ...) TESSARA_LAZY_CALL(fontconfig_library, name, fallback, __VA_ARGS__)

extern "C" {

FcBool FcCharSetAddChar(FcCharSet* fcs, FcChar32 ucs4) { FORWARD(FcCharSetAddChar, FcFalse, fcs, ucs4); }
FcCharSet* FcCharSetCreate(void) { FORWARD(FcCharSetCreate, nullptr); }
void FcCharSetDestroy(FcCharSet* fcs) { FORWARD(FcCharSetDestroy, , fcs); }
FcBool FcCharSetHasChar(const FcCharSet* fcs, FcChar32 ucs4) {
  FORWARD(FcCharSetHasChar, FcFalse, fcs, ucs4);
}
FcBool FcCharSetIsSubset(const FcCharSet* a, const FcCharSet* b) {
  FORWARD(FcCharSetIsSubset, FcFalse, a, b);
}
FcStrList* FcConfigGetConfigFiles(FcConfig* config) { FORWARD(FcConfigGetConfigFiles, nullptr, config); }
FcStrList* FcConfigGetConfigDirs(FcConfig* config) { FORWARD(FcConfigGetConfigDirs, nullptr, config); }
FcStrList* FcConfigGetFontDirs(FcConfig* config) { FORWARD(FcConfigGetFontDirs, nullptr, config); }
FcChar8* FcStrListNext(FcStrList* list) { FORWARD(FcStrListNext, nullptr, list); }
void FcStrListDone(FcStrList* list) { FORWARD(FcStrListDone, , list); }
FcBool FcConfigSubstitute(FcConfig* config, FcPattern* p, FcMatchKind kind) {
  FORWARD(FcConfigSubstitute, FcFalse, config, p, kind);
}
void FcDefaultSubstitute(FcPattern* pattern) { FORWARD(FcDefaultSubstitute, , pattern); }
FcFontSet* FcFontList(FcConfig* config, FcPattern* p, FcObjectSet* os) {
  FORWARD(FcFontList, nullptr, config, p, os);
}
FcPattern* FcFontMatch(FcConfig* config, FcPattern* p, FcResult* result) {
  FORWARD(FcFontMatch, nullptr, config, p, result);
}
void FcFontSetDestroy(FcFontSet* s) { FORWARD(FcFontSetDestroy, , s); }
FcFontSet* FcFontSort(FcConfig* config, FcPattern* p, FcBool trim, FcCharSet** csp, FcResult* result) {
  FORWARD(FcFontSort, nullptr, config, p, trim, csp, result);
}
FcPattern* FcFreeTypeQuery(const FcChar8* file, unsigned int id, FcBlanks* blanks, int* count) {
  FORWARD(FcFreeTypeQuery, nullptr, file, id, blanks, count);
}
FcBool FcInit(void) { FORWARD(FcInit, FcFalse); }
FcLangResult FcLangSetHasLang(const FcLangSet* ls, const FcChar8* lang) {
  FORWARD(FcLangSetHasLang, FcLangDifferentLang, ls, lang);
}
void FcObjectSetDestroy(FcObjectSet* os) { FORWARD(FcObjectSetDestroy, , os); }
FcBool FcPatternAddBool(FcPattern* p, const char* object, FcBool b) {
  FORWARD(FcPatternAddBool, FcFalse, p, object, b);
}
FcBool FcPatternAddCharSet(FcPattern* p, const char* object, const FcCharSet* c) {
  FORWARD(FcPatternAddCharSet, FcFalse, p, object, c);
}
FcBool FcPatternAddDouble(FcPattern* p, const char* object, double d) {
  FORWARD(FcPatternAddDouble, FcFalse, p, object, d);
}
FcBool FcPatternAddInteger(FcPattern* p, const char* object, int i) {
  FORWARD(FcPatternAddInteger, FcFalse, p, object, i);
}
FcBool FcPatternAddString(FcPattern* p, const char* object, const FcChar8* s) {
  FORWARD(FcPatternAddString, FcFalse, p, object, s);
}
FcPattern* FcPatternCreate(void) { FORWARD(FcPatternCreate, nullptr); }
void FcPatternDestroy(FcPattern* p) { FORWARD(FcPatternDestroy, , p); }
FcResult FcPatternGetBool(const FcPattern* p, const char* object, int n, FcBool* b) {
  FORWARD(FcPatternGetBool, FcResultNoMatch, p, object, n, b);
}
FcResult FcPatternGetCharSet(const FcPattern* p, const char* object, int n, FcCharSet** c) {
  FORWARD(FcPatternGetCharSet, FcResultNoMatch, p, object, n, c);
}
FcResult FcPatternGetDouble(const FcPattern* p, const char* object, int n, double* d) {
  FORWARD(FcPatternGetDouble, FcResultNoMatch, p, object, n, d);
}
FcResult FcPatternGetInteger(const FcPattern* p, const char* object, int n, int* i) {
  FORWARD(FcPatternGetInteger, FcResultNoMatch, p, object, n, i);
}
FcResult FcPatternGetLangSet(const FcPattern* p, const char* object, int n, FcLangSet** ls) {
  FORWARD(FcPatternGetLangSet, FcResultNoMatch, p, object, n, ls);
}
FcResult FcPatternGetWithBinding(const FcPattern* p, const char* object, int id, FcValue* v, FcValueBinding* b) {
  FORWARD(FcPatternGetWithBinding, FcResultNoMatch, p, object, id, v, b);
}
FcResult FcPatternGetString(const FcPattern* p, const char* object, int n, FcChar8** s) {
  FORWARD(FcPatternGetString, FcResultNoMatch, p, object, n, s);
}
double FcWeightFromOpenTypeDouble(double ot_weight) { FORWARD(FcWeightFromOpenTypeDouble, 0, ot_weight); }
double FcWeightToOpenTypeDouble(double fc_weight) { FORWARD(FcWeightToOpenTypeDouble, 0, fc_weight); }
FcObjectSet* FcObjectSetCreate(void) { FORWARD(FcObjectSetCreate, nullptr); }
FcBool FcObjectSetAdd(FcObjectSet* os, const char* object) { FORWARD(FcObjectSetAdd, FcFalse, os, object); }

// A variadic function cannot be forwarded as it stands: the set is built
// from its parts, as the library does itself.
FcObjectSet* FcObjectSetBuild(const char* first, ...) {
  // A failed creation returns before va_start, so no argument list is opened on that path.
  FcObjectSet* os = FcObjectSetCreate();
  if (!os) return nullptr;
  va_list va;
  va_start(va, first);
  bool ok = true;
  // The list ends at the first null pointer, so callers must end their arguments with one. For
  // example, FcObjectSetBuild(FC_FAMILY, FC_FILE, nullptr) adds two objects and stops. The loop
  // also stops at the first failed add, leaving the remaining arguments unread.
  for (const char* object = first; object && ok; object = va_arg(va, const char*))
    ok = FcObjectSetAdd(os, object);
  va_end(va);
  // On a failed add the partly filled set is destroyed and nullptr is returned, so a caller never
  // receives a set that lacks some of the objects it asked for. va_end has already run, so the
  // argument list is closed on both paths.
  if (!ok) {
    FcObjectSetDestroy(os);
    return nullptr;
  }
  return os;
}

}  // extern "C"

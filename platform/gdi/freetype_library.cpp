// FreeType, opened on the first call into it: only runs that lay out or draw
// text need it, and it brings brotli and zlib with it.  These are FreeType's
// own functions, forwarded; the headers check every signature.  A function
// the font code starts to call is added here, or the program does not link.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_BITMAP_H
#include FT_OUTLINE_H
#include FT_SFNT_NAMES_H
#include FT_SIZES_H
#include FT_TRUETYPE_TABLES_H

#include "platform/loader/lazy_library.h"

namespace {

// Constant-initialised, so the object exists before any dynamic initialiser runs, and a FreeType
// call made from another file's static initialiser still finds it. The first string is the
// shared-object name to open; the second is a readable name given beside it.
constinit tessara::loader::LazyLibrary freetype_library("libfreetype.so.6", "FreeType (fonts)");

}  // namespace

// Each definition below passes the macro four things in order: this file's library object, the
// function's own name, a value of the function's return type, and the call's arguments. A function
// returning void, such as FT_Bitmap_Init, leaves that value empty.
#define FORWARD(name, fallback, ...) TESSARA_LAZY_CALL(freetype_library, name, fallback, __VA_ARGS__)

extern "C" {

// Functions returning FT_Error give FT_Err_Cannot_Open_Resource as that value. It is a nonzero
// FreeType error, so any caller testing the result against zero reads it as failure.
FT_Error FT_Activate_Size(FT_Size size) { FORWARD(FT_Activate_Size, FT_Err_Cannot_Open_Resource, size); }
void FT_Bitmap_Init(FT_Bitmap* abitmap) { FORWARD(FT_Bitmap_Init, , abitmap); }
FT_Error FT_Done_Face(FT_Face face) { FORWARD(FT_Done_Face, FT_Err_Cannot_Open_Resource, face); }
FT_Error FT_Done_Size(FT_Size size) { FORWARD(FT_Done_Size, FT_Err_Cannot_Open_Resource, size); }
FT_Error FT_Get_Advances(FT_Face face, FT_UInt start, FT_UInt count, FT_Int32 load_flags,
                         FT_Fixed* padvances) {
  FORWARD(FT_Get_Advances, FT_Err_Cannot_Open_Resource, face, start, count, load_flags, padvances);
}
// Glyph index 0 is FreeType's missing-glyph index, so 0 reads to a caller as no glyph for this
// character.
FT_UInt FT_Get_Char_Index(FT_Face face, FT_ULong charcode) { FORWARD(FT_Get_Char_Index, 0, face, charcode); }
FT_ULong FT_Get_First_Char(FT_Face face, FT_UInt* agindex) { FORWARD(FT_Get_First_Char, 0, face, agindex); }
FT_ULong FT_Get_Next_Char(FT_Face face, FT_ULong char_code, FT_UInt* agindex) {
  FORWARD(FT_Get_Next_Char, 0, face, char_code, agindex);
}
// Pointer results take nullptr as their value. FreeType itself gives nullptr when a face has no
// PostScript name or, in FT_Get_Sfnt_Table, when the table is absent.
const char* FT_Get_Postscript_Name(FT_Face face) { FORWARD(FT_Get_Postscript_Name, nullptr, face); }
FT_Error FT_Get_Sfnt_Name(FT_Face face, FT_UInt idx, FT_SfntName* aname) {
  FORWARD(FT_Get_Sfnt_Name, FT_Err_Cannot_Open_Resource, face, idx, aname);
}
FT_UInt FT_Get_Sfnt_Name_Count(FT_Face face) { FORWARD(FT_Get_Sfnt_Name_Count, 0, face); }
void* FT_Get_Sfnt_Table(FT_Face face, FT_Sfnt_Tag tag) { FORWARD(FT_Get_Sfnt_Table, nullptr, face, tag); }
FT_Error FT_Init_FreeType(FT_Library* alibrary) {
  FORWARD(FT_Init_FreeType, FT_Err_Cannot_Open_Resource, alibrary);
}
FT_Error FT_Load_Glyph(FT_Face face, FT_UInt glyph_index, FT_Int32 load_flags) {
  FORWARD(FT_Load_Glyph, FT_Err_Cannot_Open_Resource, face, glyph_index, load_flags);
}
FT_Error FT_Load_Sfnt_Table(FT_Face face, FT_ULong tag, FT_Long offset, FT_Byte* buffer, FT_ULong* length) {
  FORWARD(FT_Load_Sfnt_Table, FT_Err_Cannot_Open_Resource, face, tag, offset, buffer, length);
}
// file_base is the font data in memory, and FreeType reads it in place rather than copying it, so
// the buffer has to outlive the face made from it.
FT_Error FT_New_Memory_Face(FT_Library library, const FT_Byte* file_base, FT_Long file_size,
                            FT_Long face_index, FT_Face* aface) {
  FORWARD(FT_New_Memory_Face, FT_Err_Cannot_Open_Resource, library, file_base, file_size, face_index, aface);
}
FT_Error FT_New_Size(FT_Face face, FT_Size* size) {
  FORWARD(FT_New_Size, FT_Err_Cannot_Open_Resource, face, size);
}
FT_Error FT_Outline_Decompose(FT_Outline* outline, const FT_Outline_Funcs* func_interface, void* user) {
  FORWARD(FT_Outline_Decompose, FT_Err_Cannot_Open_Resource, outline, func_interface, user);
}
FT_Error FT_Outline_EmboldenXY(FT_Outline* outline, FT_Pos xstrength, FT_Pos ystrength) {
  FORWARD(FT_Outline_EmboldenXY, FT_Err_Cannot_Open_Resource, outline, xstrength, ystrength);
}
// FT_Outline_Get_CBox, FT_Outline_Transform and FT_Outline_Translate return nothing, so their
// value slot stays empty.
void FT_Outline_Get_CBox(const FT_Outline* outline, FT_BBox* acbox) {
  FORWARD(FT_Outline_Get_CBox, , outline, acbox);
}
FT_Error FT_Outline_Render(FT_Library library, FT_Outline* outline, FT_Raster_Params* params) {
  FORWARD(FT_Outline_Render, FT_Err_Cannot_Open_Resource, library, outline, params);
}
void FT_Outline_Transform(const FT_Outline* outline, const FT_Matrix* matrix) {
  FORWARD(FT_Outline_Transform, , outline, matrix);
}
void FT_Outline_Translate(const FT_Outline* outline, FT_Pos xOffset, FT_Pos yOffset) {
  FORWARD(FT_Outline_Translate, , outline, xOffset, yOffset);
}
FT_Error FT_Select_Charmap(FT_Face face, FT_Encoding encoding) {
  FORWARD(FT_Select_Charmap, FT_Err_Cannot_Open_Resource, face, encoding);
}
// Sizes are in 26.6 fixed point: a char_height of 12 * 64 = 768 at 72 dpi asks for 12 pixels. A
// char_width of 0 means the same as the height.
FT_Error FT_Set_Char_Size(FT_Face face, FT_F26Dot6 char_width, FT_F26Dot6 char_height,
                          FT_UInt horz_resolution, FT_UInt vert_resolution) {
  FORWARD(FT_Set_Char_Size, FT_Err_Cannot_Open_Resource, face, char_width, char_height, horz_resolution,
          vert_resolution);
}
FT_Error FT_Set_Charmap(FT_Face face, FT_CharMap charmap) {
  FORWARD(FT_Set_Charmap, FT_Err_Cannot_Open_Resource, face, charmap);
}
// FT_Sfnt_Table_Info gives the tag and length of the table at table_index. That length is what a
// caller sizes the buffer by before calling FT_Load_Sfnt_Table.
FT_Error FT_Sfnt_Table_Info(FT_Face face, FT_UInt table_index, FT_ULong* tag, FT_ULong* length) {
  FORWARD(FT_Sfnt_Table_Info, FT_Err_Cannot_Open_Resource, face, table_index, tag, length);
}

}  // extern "C"

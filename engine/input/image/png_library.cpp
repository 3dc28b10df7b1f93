// libpng, opened on the first PNG picture.  These are libpng's own functions,
// forwarded; the header checks every signature.
#include <png.h>

#include "platform/loader/lazy_library.h"

namespace {

// The library object is constant-initialized (constinit), so it exists before any dynamic
// initializer runs and before any forwarded call below can reach it; it carries the shared-object
// name and a readable description.
constinit tessara::loader::LazyLibrary png_library("libpng16.so.16", "libpng (PNG pictures)");

}  // namespace

// Each function below passes TESSARA_LAZY_CALL its own libpng name, a fallback and its arguments;
// the fallback matches the return type: 0 or nullptr for value-returning calls, left empty for
// void ones.
#define FORWARD(name, fallback, ...) TESSARA_LAZY_CALL(png_library, name, fallback, __VA_ARGS__)

extern "C" {

// These definitions have C linkage and libpng's exact names, so callers in the program bind to
// them and each call passes through png_library.
int png_image_begin_read_from_memory(png_imagep image, png_const_voidp memory, size_t size) {
  // In libpng's simplified API a zero result means failure, so the 0 fallback reads to the caller
  // as a failed read.
  FORWARD(png_image_begin_read_from_memory, 0, image, memory, size);
}
int png_image_finish_read(png_imagep image, png_const_colorp background, void* buffer, png_int_32 row_stride,
                          void* colormap) {
  FORWARD(png_image_finish_read, 0, image, background, buffer, row_stride, colormap);
}
void png_image_free(png_imagep image) { FORWARD(png_image_free, , image); }

// The row-by-row reader.
png_structp png_create_read_struct(png_const_charp user_png_ver, png_voidp error_ptr, png_error_ptr error_fn,
                                   png_error_ptr warn_fn) {
  // libpng returns null when it cannot create a read struct, so the nullptr fallback falls into
  // the callers' usual failure check.
  FORWARD(png_create_read_struct, nullptr, user_png_ver, error_ptr, error_fn, warn_fn);
}
png_infop png_create_info_struct(png_const_structrp png_ptr) { FORWARD(png_create_info_struct, nullptr, png_ptr); }
void png_destroy_read_struct(png_structpp png_ptr_ptr, png_infopp info_ptr_ptr, png_infopp end_info_ptr_ptr) {
  FORWARD(png_destroy_read_struct, , png_ptr_ptr, info_ptr_ptr, end_info_ptr_ptr);
}
void png_set_read_fn(png_structrp png_ptr, png_voidp io_ptr, png_rw_ptr read_data_fn) {
  FORWARD(png_set_read_fn, , png_ptr, io_ptr, read_data_fn);
}
png_voidp png_get_io_ptr(png_const_structrp png_ptr) { FORWARD(png_get_io_ptr, nullptr, png_ptr); }
png_voidp png_get_error_ptr(png_const_structrp png_ptr) { FORWARD(png_get_error_ptr, nullptr, png_ptr); }
void png_set_benign_errors(png_structrp png_ptr, int allowed) { FORWARD(png_set_benign_errors, , png_ptr, allowed); }
void png_read_info(png_structrp png_ptr, png_inforp info_ptr) { FORWARD(png_read_info, , png_ptr, info_ptr); }
png_uint_32 png_get_IHDR(png_const_structrp png_ptr, png_const_inforp info_ptr, png_uint_32* width,
                         png_uint_32* height, int* bit_depth, int* color_type, int* interlace_method,
                         int* compression_method, int* filter_method) {
  // libpng's png_get_IHDR returns 1 on success; the 0 fallback reports failure, and the
  // out-parameters are not written by this function.
  FORWARD(png_get_IHDR, 0, png_ptr, info_ptr, width, height, bit_depth, color_type, interlace_method,
          compression_method, filter_method);
}
png_uint_32 png_get_valid(png_const_structrp png_ptr, png_const_inforp info_ptr, png_uint_32 flag) {
  // A zero from png_get_valid means the flagged chunk is not present.
  FORWARD(png_get_valid, 0, png_ptr, info_ptr, flag);
}
void png_set_expand(png_structrp png_ptr) { FORWARD(png_set_expand, , png_ptr); }
void png_set_alpha_mode_fixed(png_structrp png_ptr, int mode, png_fixed_point output_gamma) {
  // In libpng's fixed-point form a gamma value is scaled by 100000.
  FORWARD(png_set_alpha_mode_fixed, , png_ptr, mode, output_gamma);
}
void png_set_scale_16(png_structrp png_ptr) { FORWARD(png_set_scale_16, , png_ptr); }
void png_set_background_fixed(png_structrp png_ptr, png_const_color_16p background_color, int background_gamma_code,
                              int need_expand, png_fixed_point background_gamma) {
  FORWARD(png_set_background_fixed, , png_ptr, background_color, background_gamma_code, need_expand,
          background_gamma);
}
void png_set_bgr(png_structrp png_ptr) { FORWARD(png_set_bgr, , png_ptr); }
void png_set_packing(png_structrp png_ptr) { FORWARD(png_set_packing, , png_ptr); }
void png_read_update_info(png_structrp png_ptr, png_inforp info_ptr) {
  FORWARD(png_read_update_info, , png_ptr, info_ptr);
}
size_t png_get_rowbytes(png_const_structrp png_ptr, png_const_inforp info_ptr) {
  // A row size of 0 here gives the caller no bytes to allocate per row.
  FORWARD(png_get_rowbytes, 0, png_ptr, info_ptr);
}
void png_read_row(png_structrp png_ptr, png_bytep row, png_bytep display_row) {
  FORWARD(png_read_row, , png_ptr, row, display_row);
}

}  // extern "C"

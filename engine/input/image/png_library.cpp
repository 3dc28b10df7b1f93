// libpng, opened on the first PNG picture.  These are libpng's own functions,
// forwarded; the header checks every signature.
#include <png.h>

#include "platform/loader/lazy_library.h"

namespace {

constinit tessara::loader::LazyLibrary png_library("libpng16.so.16", "libpng (PNG pictures)");

}  // namespace

#define FORWARD(name, fallback, ...) TESSARA_LAZY_CALL(png_library, name, fallback, __VA_ARGS__)

extern "C" {

int png_image_begin_read_from_memory(png_imagep image, png_const_voidp memory, size_t size) {
  FORWARD(png_image_begin_read_from_memory, 0, image, memory, size);
}
int png_image_finish_read(png_imagep image, png_const_colorp background, void* buffer, png_int_32 row_stride,
                          void* colormap) {
  FORWARD(png_image_finish_read, 0, image, background, buffer, row_stride, colormap);
}
void png_image_free(png_imagep image) { FORWARD(png_image_free, , image); }

}  // extern "C"

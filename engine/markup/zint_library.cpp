// libzint, opened on the first barcode: only jobs with barcodes need it, and
// it would otherwise be loaded and bound at every start.  These are libzint's
// own functions, forwarded; the header checks every signature.
#include <zint.h>

#include "platform/loader/lazy_library.h"

namespace {

constinit tessara::loader::LazyLibrary zint_library("libzint.so.2.11", "barcodes");

}  // namespace

#define FORWARD(name, fallback, ...) TESSARA_LAZY_CALL(zint_library, name, fallback, __VA_ARGS__)

extern "C" {

zint_symbol* ZBarcode_Create(void) { FORWARD(ZBarcode_Create, nullptr); }
void ZBarcode_Delete(zint_symbol* symbol) { FORWARD(ZBarcode_Delete, , symbol); }
int ZBarcode_Encode_and_Buffer_Vector(zint_symbol* symbol, const unsigned char* source, int length,
                                      int rotate_angle) {
  FORWARD(ZBarcode_Encode_and_Buffer_Vector, ZINT_ERROR_MEMORY, symbol, source, length, rotate_angle);
}

}  // extern "C"

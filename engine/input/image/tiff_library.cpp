// libtiff, opened on the first call into it.  It brings WebP, zstd, LZMA,
// JBIG, LERC and with them the C++ runtime, which every run would otherwise
// load and bind at start-up, although only runs with TIFF pages need them.
// These are libtiff's own functions, forwarded; the header checks every
// signature.  A function the image code starts to call is added here, or the
// program does not link.
#include <tiffio.h>

#include <cstdarg>

#include "platform/loader/lazy_library.h"

namespace {

// Constant initialisation builds this object before any dynamic initialiser runs, so a forwarder
// called during another file's start-up still finds it ready.
constinit tessara::loader::LazyLibrary tiff_library("libtiff.so.6", "TIFF images");

}  // namespace

// Each wrapper passes its name, the value it gives back as its fallback, and its own arguments in
// order; for a void function the fallback is left empty, as in FORWARD(TIFFClose, , tif).
#define FORWARD(name, fallback, ...) TESSARA_LAZY_CALL(tiff_library, name, fallback, __VA_ARGS__)

extern "C" {

TIFFOpenOptions* TIFFOpenOptionsAlloc(void) { FORWARD(TIFFOpenOptionsAlloc, nullptr); }
void TIFFOpenOptionsFree(TIFFOpenOptions* opts) { FORWARD(TIFFOpenOptionsFree, , opts); }
void TIFFOpenOptionsSetMaxSingleMemAlloc(TIFFOpenOptions* opts, tmsize_t max_single_mem_alloc) {
  FORWARD(TIFFOpenOptionsSetMaxSingleMemAlloc, , opts, max_single_mem_alloc);
}
void TIFFOpenOptionsSetErrorHandlerExtR(TIFFOpenOptions* opts, TIFFErrorHandlerExtR handler, void* user_data) {
  FORWARD(TIFFOpenOptionsSetErrorHandlerExtR, , opts, handler, user_data);
}
void TIFFOpenOptionsSetWarningHandlerExtR(TIFFOpenOptions* opts, TIFFErrorHandlerExtR handler, void* user_data) {
  FORWARD(TIFFOpenOptionsSetWarningHandlerExtR, , opts, handler, user_data);
}
TIFF* TIFFOpen(const char* name, const char* mode) { FORWARD(TIFFOpen, nullptr, name, mode); }
TIFF* TIFFOpenExt(const char* name, const char* mode, TIFFOpenOptions* opts) {
  FORWARD(TIFFOpenExt, nullptr, name, mode, opts);
}
TIFF* TIFFClientOpenExt(const char* name, const char* mode, thandle_t handle, TIFFReadWriteProc read,
                        TIFFReadWriteProc write, TIFFSeekProc seek, TIFFCloseProc close, TIFFSizeProc size,
                        TIFFMapFileProc map, TIFFUnmapFileProc unmap, TIFFOpenOptions* opts) {
  FORWARD(TIFFClientOpenExt, nullptr, name, mode, handle, read, write, seek, close, size, map, unmap, opts);
}
void TIFFClose(TIFF* tif) { FORWARD(TIFFClose, , tif); }
// A fallback of 0 here, with 1 from TIFFLastDirectory, sends each_page to a plain end of its page
// loop rather than to its damaged-chain report.
int TIFFReadDirectory(TIFF* tif) { FORWARD(TIFFReadDirectory, 0, tif); }
int TIFFLastDirectory(TIFF* tif) { FORWARD(TIFFLastDirectory, 1, tif); }
int TIFFWriteDirectory(TIFF* tif) { FORWARD(TIFFWriteDirectory, 0, tif); }
// The fallback 0 never equals a bilevel row's byte count, which is at least 1, so
// read_bilevel_rows turns such a page over to the RGBA reader.
tmsize_t TIFFScanlineSize(TIFF* tif) { FORWARD(TIFFScanlineSize, 0, tif); }
uint32_t TIFFNumberOfStrips(TIFF* tif) { FORWARD(TIFFNumberOfStrips, 0, tif); }
uint32_t TIFFNumberOfTiles(TIFF* tif) { FORWARD(TIFFNumberOfTiles, 0, tif); }
// Offsets and byte counts of 0 add nothing in coded_bytes_present, so a page then has no coded
// data to make pixels from.
uint64_t TIFFGetStrileOffset(TIFF* tif, uint32_t strile) { FORWARD(TIFFGetStrileOffset, 0, tif, strile); }
uint64_t TIFFGetStrileByteCount(TIFF* tif, uint32_t strile) { FORWARD(TIFFGetStrileByteCount, 0, tif, strile); }
thandle_t TIFFClientdata(TIFF* tif) { FORWARD(TIFFClientdata, nullptr, tif); }
int TIFFIsTiled(TIFF* tif) { FORWARD(TIFFIsTiled, 0, tif); }
// A fallback of 0 makes missing_codec report every compression as one this build does not decode.
int TIFFIsCODECConfigured(uint16_t scheme) { FORWARD(TIFFIsCODECConfigured, 0, scheme); }
const TIFFCodec* TIFFFindCODEC(uint16_t scheme) { FORWARD(TIFFFindCODEC, nullptr, scheme); }
uint32_t TIFFComputeStrip(TIFF* tif, uint32_t row, uint16_t sample) { FORWARD(TIFFComputeStrip, 0, tif, row, sample); }
tmsize_t TIFFReadEncodedStrip(TIFF* tif, uint32_t strip, void* buf, tmsize_t size) {
  // -1 is below any positive `want`, so read_bilevel_rows takes a failed strip read as a strip
  // that did not decode.
  FORWARD(TIFFReadEncodedStrip, -1, tif, strip, buf, size);
}
tmsize_t TIFFWriteRawStrip(TIFF* tif, uint32_t strip, void* data, tmsize_t cc) {
  FORWARD(TIFFWriteRawStrip, -1, tif, strip, data, cc);
}
int TIFFWriteScanline(TIFF* tif, void* buf, uint32_t row, uint16_t sample) {
  FORWARD(TIFFWriteScanline, -1, tif, buf, row, sample);
}
int TIFFReadRGBAImageOriented(TIFF* tif, uint32_t width, uint32_t height, uint32_t* raster, int orientation,
                              int stop) {
  // A result of 0 is what read_pixels reports as a page that cannot be decoded.
  FORWARD(TIFFReadRGBAImageOriented, 0, tif, width, height, raster, orientation, stop);
}
// The va_list forms take the arguments already gathered, so the variadic functions below are
// written out by hand rather than with FORWARD.
int TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap) { FORWARD(TIFFVGetField, 0, tif, tag, ap); }
int TIFFVGetFieldDefaulted(TIFF* tif, uint32_t tag, va_list ap) {
  FORWARD(TIFFVGetFieldDefaulted, 0, tif, tag, ap);
}
int TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap) { FORWARD(TIFFVSetField, 0, tif, tag, ap); }

// The variadic forms pass their arguments on as libtiff's own do.
int TIFFGetField(TIFF* tif, uint32_t tag, ...) {
  va_list ap;
  // va_start starts after `tag`, the last named parameter, so the list begins at the caller's
  // first value argument.
  va_start(ap, tag);
  // This calls the forwarder above, so libtiff is loaded on this path as on any other.
  const int rc = TIFFVGetField(tif, tag, ap);
  // Each va_start is paired with va_end in the same function, so the result is kept first and
  // returned after.
  va_end(ap);
  return rc;
}
int TIFFGetFieldDefaulted(TIFF* tif, uint32_t tag, ...) {
  va_list ap;
  va_start(ap, tag);
  const int rc = TIFFVGetFieldDefaulted(tif, tag, ap);
  va_end(ap);
  return rc;
}
int TIFFSetField(TIFF* tif, uint32_t tag, ...) {
  va_list ap;
  va_start(ap, tag);
  const int rc = TIFFVSetField(tif, tag, ap);
  va_end(ap);
  return rc;
}

}  // extern "C"

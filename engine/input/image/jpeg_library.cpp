// libjpeg, opened on the first JPEG picture read or written.  These are
// libjpeg's own functions, forwarded; the header checks every signature.
// Without the library a decompression reads no header and a compression
// writes no lines, which the callers already treat as failures.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "platform/loader/lazy_library.h"

namespace {

// constinit makes this object constant-initialized, so it is ready before any dynamic
// initialization in another file, even if a JPEG call comes from there.
constinit tessara::loader::LazyLibrary jpeg_library("libjpeg.so.62", "libjpeg (JPEG pictures)");

}  // namespace

// The second argument is the value returned when the library cannot be used, left empty for void
// functions; the rest are the arguments passed on.
#define FORWARD(name, fallback, ...) TESSARA_LAZY_CALL(jpeg_library, name, fallback, __VA_ARGS__)

extern "C" {

// libjpeg's jpeg_create_compress and jpeg_create_decompress macros expand to these two, adding the
// version and the struct's size for the library to check.
void jpeg_CreateCompress(j_compress_ptr cinfo, int version, size_t structsize) {
  FORWARD(jpeg_CreateCompress, , cinfo, version, structsize);
}
void jpeg_CreateDecompress(j_decompress_ptr cinfo, int version, size_t structsize) {
  FORWARD(jpeg_CreateDecompress, , cinfo, version, structsize);
}
void jpeg_calc_output_dimensions(j_decompress_ptr cinfo) { FORWARD(jpeg_calc_output_dimensions, , cinfo); }
void jpeg_destroy_compress(j_compress_ptr cinfo) { FORWARD(jpeg_destroy_compress, , cinfo); }
void jpeg_destroy_decompress(j_decompress_ptr cinfo) { FORWARD(jpeg_destroy_decompress, , cinfo); }
void jpeg_finish_compress(j_compress_ptr cinfo) { FORWARD(jpeg_finish_compress, , cinfo); }
boolean jpeg_finish_decompress(j_decompress_ptr cinfo) { FORWARD(jpeg_finish_decompress, FALSE, cinfo); }
void jpeg_mem_dest(j_compress_ptr cinfo, unsigned char** outbuffer, unsigned long* outsize) {
  FORWARD(jpeg_mem_dest, , cinfo, outbuffer, outsize);
}
void jpeg_mem_src(j_decompress_ptr cinfo, const unsigned char* inbuffer, unsigned long insize) {
  FORWARD(jpeg_mem_src, , cinfo, inbuffer, insize);
}
// The fallback 0 is JPEG_SUSPENDED, not JPEG_HEADER_OK, so no header counts as read.
int jpeg_read_header(j_decompress_ptr cinfo, boolean require_image) {
  FORWARD(jpeg_read_header, 0, cinfo, require_image);
}
// decode's scanline loop stops when it gets anything but 1 row, so a 0 here ends it at the first
// row.
JDIMENSION jpeg_read_scanlines(j_decompress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION max_lines) {
  FORWARD(jpeg_read_scanlines, 0, cinfo, scanlines, max_lines);
}
// JpegInetSource installs this as its source's restart resync, so that hook also passes through
// here.
boolean jpeg_resync_to_restart(j_decompress_ptr cinfo, int desired) {
  FORWARD(jpeg_resync_to_restart, FALSE, cinfo, desired);
}
void jpeg_save_markers(j_decompress_ptr cinfo, int marker_code, unsigned int length_limit) {
  FORWARD(jpeg_save_markers, , cinfo, marker_code, length_limit);
}
void jpeg_set_defaults(j_compress_ptr cinfo) { FORWARD(jpeg_set_defaults, , cinfo); }
void jpeg_start_compress(j_compress_ptr cinfo, boolean write_all_tables) {
  FORWARD(jpeg_start_compress, , cinfo, write_all_tables);
}
boolean jpeg_start_decompress(j_decompress_ptr cinfo) { FORWARD(jpeg_start_decompress, FALSE, cinfo); }
// Without the library the caller's own struct comes back, so cinfo.err still points at it and at
// the handlers decode sets after this call.
struct jpeg_error_mgr* jpeg_std_error(struct jpeg_error_mgr* err) {
  FORWARD(jpeg_std_error, err, err);
}
JDIMENSION jpeg_write_scanlines(j_compress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION num_lines) {
  FORWARD(jpeg_write_scanlines, 0, cinfo, scanlines, num_lines);
}

}  // extern "C"

// HarfBuzz, opened on the first shaped run: it brings GLib and Graphite with
// it, which runs that shape no text would otherwise load and bind at every
// start.  These are HarfBuzz's own functions, forwarded; the headers check
// every signature.
#include <hb-ot.h>
#include <hb.h>

#include "platform/loader/lazy_library.h"

namespace {

// Constant-initialised, so the object exists before any dynamic initialiser runs. It names the
// shared object libharfbuzz.so.0 and gives a readable label beside it.
constinit tessara::loader::LazyLibrary harfbuzz_library("libharfbuzz.so.0", "HarfBuzz (text shaping)");

}  // namespace

// The macro takes, in order: the library object, the function name, a value of the return type,
// then the call's arguments. Void functions leave the value empty, and hb_buffer_create passes no
// arguments at all.
#define FORWARD(name, fallback, ...) TESSARA_LAZY_CALL(harfbuzz_library, name, fallback, __VA_ARGS__)

extern "C" {

// In read-only memory mode HarfBuzz uses data in place, and destroy runs with user_data once the
// last reference to the blob goes.
hb_blob_t* hb_blob_create(const char* data, unsigned int length, hb_memory_mode_t mode, void* user_data,
                          hb_destroy_func_t destroy) {
  FORWARD(hb_blob_create, nullptr, data, length, mode, user_data, destroy);
}
void hb_blob_destroy(hb_blob_t* blob) { FORWARD(hb_blob_destroy, , blob); }
void hb_buffer_add_utf32(hb_buffer_t* buffer, const uint32_t* text, int text_length, unsigned int item_offset,
                         int item_length) {
  FORWARD(hb_buffer_add_utf32, , buffer, text, text_length, item_offset, item_length);
}
void hb_buffer_clear_contents(hb_buffer_t* buffer) { FORWARD(hb_buffer_clear_contents, , buffer); }
hb_buffer_t* hb_buffer_create(void) { FORWARD(hb_buffer_create, nullptr); }
void hb_buffer_destroy(hb_buffer_t* buffer) { FORWARD(hb_buffer_destroy, , buffer); }
// Both getters return arrays owned by the buffer, which stay valid until the buffer is next
// changed or destroyed; length receives the glyph count.
hb_glyph_info_t* hb_buffer_get_glyph_infos(hb_buffer_t* buffer, unsigned int* length) {
  FORWARD(hb_buffer_get_glyph_infos, nullptr, buffer, length);
}
hb_glyph_position_t* hb_buffer_get_glyph_positions(hb_buffer_t* buffer, unsigned int* length) {
  FORWARD(hb_buffer_get_glyph_positions, nullptr, buffer, length);
}
void hb_buffer_guess_segment_properties(hb_buffer_t* buffer) {
  FORWARD(hb_buffer_guess_segment_properties, , buffer);
}
void hb_buffer_set_direction(hb_buffer_t* buffer, hb_direction_t direction) {
  FORWARD(hb_buffer_set_direction, , buffer, direction);
}
hb_face_t* hb_face_create(hb_blob_t* blob, unsigned int index) {
  FORWARD(hb_face_create, nullptr, blob, index);
}
void hb_face_destroy(hb_face_t* face) { FORWARD(hb_face_destroy, , face); }
unsigned int hb_face_get_upem(const hb_face_t* face) { FORWARD(hb_face_get_upem, 0, face); }
// false is HarfBuzz's own answer for a string it cannot parse as a feature, so a caller treats the
// fallback the same as bad input.
hb_bool_t hb_feature_from_string(const char* str, int len, hb_feature_t* feature) {
  FORWARD(hb_feature_from_string, false, str, len, feature);
}
hb_font_t* hb_font_create(hb_face_t* face) { FORWARD(hb_font_create, nullptr, face); }
void hb_font_destroy(hb_font_t* font) { FORWARD(hb_font_destroy, , font); }
hb_face_t* hb_font_get_face(hb_font_t* font) { FORWARD(hb_font_get_face, nullptr, font); }
void hb_font_set_scale(hb_font_t* font, int x_scale, int y_scale) {
  FORWARD(hb_font_set_scale, , font, x_scale, y_scale);
}
void hb_ot_font_set_funcs(hb_font_t* font) { FORWARD(hb_ot_font_set_funcs, , font); }
// hb_shape reads the buffer's text and segment properties and leaves the resulting glyph infos and
// positions in that same buffer. A caller reads them back with the two getters above.
void hb_shape(hb_font_t* font, hb_buffer_t* buffer, const hb_feature_t* features, unsigned int num_features) {
  FORWARD(hb_shape, , font, buffer, features, num_features);
}

}  // extern "C"

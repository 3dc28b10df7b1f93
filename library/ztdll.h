/* libztdll: the Tessara print engine behind plain C functions.
 *
 * Every function runs on the calling thread and returns when its work is
 * done.  The library keeps process-wide state, one job for the process:
 * calls from several threads at once wait for one another.  Texts are bytes with a length unless said otherwise; wide texts are
 * UTF-16 code units with a count.  Functions that fill a buffer take
 * (buffer, size): with no buffer or size 0 they return the size needed (the
 * text's length + 1), with a smaller size -1 and the buffer untouched, else
 * they copy the text and its terminating NUL and return the size needed. */
#ifndef ZTDLL_H
#define ZTDLL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results and diagnostics */
int32_t zt_get_page_counts(char* buffer, int32_t size);
int32_t zt_get_debug(char* buffer, int32_t size);
int32_t zt_extended_result(int32_t selector);
int32_t zt_get_version(char* buffer, int32_t size);
int32_t zt_get_printer(char* buffer, int32_t size);
void zt_set_debug(int32_t level);
void zt_set_logging(const char* file_name, int32_t length);
void zt_set_program_title(const char* text, int32_t length);

/* Output and job */
int32_t zt_set_output(const char* target, int32_t length);
void zt_set_printer(const char* name);
int32_t zt_configure_printer(int32_t flag);
int32_t zt_flush(void);
int32_t zt_eject_page(void);
int32_t zt_device_caps(int32_t index);

/* Settings (for the next job unless said otherwise) */
int32_t zt_set_preview(int32_t flag);
void zt_set_orientation(int32_t value);
void zt_set_font(const char* face);
void zt_set_copies(int32_t copies);
void zt_set_first_page(int32_t page);
void zt_set_last_page(int32_t page);
int32_t zt_translate_pcl(int32_t flag);
int32_t zt_set_autotab(int32_t flag);
int32_t zt_set_nicemargins(int32_t flag);
void zt_set_html_base(const char* text);
void zt_image_filter(const char* text, int32_t length);
void zt_set_overlay(const char* file_name);

/* Printing.  type: 1 OEM code page, 2 unchanged, 3 UTF-8, else ANSI. */
int32_t zt_print_text(const char* data, int32_t length, int32_t type);
int32_t zt_print_text_w(const uint16_t* text, int32_t count);
int32_t zt_measure_text_w(const uint16_t* text, int32_t count);
int32_t zt_print_file(const char* name, int32_t length, int32_t type);
int32_t zt_print_emf(const uint8_t* emf, int32_t length);
/* One whole document by "?name=value" items (mainurl, PrinterName, duplex,
 * orientation, charset, initfile, fontname, overlay, Copies, PrintLevel,
 * TranslatePCL, debug, preview, printersetup, RevertToDefaultPrinter,
 * FaxNumber); 1 when it printed. */
int32_t zt_print_document(const char* text, int32_t length);

/* E-mail: "?key=value" items; the first item (before the first "?") is
 * skipped. */
int32_t zt_set_email(const char* text, int32_t length);
int32_t zt_send_email(const char* text, int32_t length);

#ifdef __cplusplus
}
#endif

#endif

/* A C program built from ztdll.h alone: prints a line of text to a PDF,
 * then asks the questions a host asks of a finished job, and ends as
 * programs end. */
#include <stdio.h>

#include "ztdll.h"

int main(int argc, char** argv) {
  const char* target = argc > 1 ? argv[1] : "PDF://./l.pdf";
  int length = 0;
  while (target[length]) ++length;
  int output = zt_set_output(target, length);
  int printed = zt_print_text("Hello lib", 9, 0);
  int flushed = zt_flush();
  printf("%d %d %d\n", output, printed, flushed);
  const uint16_t wide[] = {'W', 'i', 'd', 't', 'h'};
  char printer[256];
  int caps = zt_device_caps(8);
  int width = zt_measure_text_w(wide, 5);
  int ejected = zt_eject_page();
  int named = zt_get_printer(printer, (int32_t)sizeof printer);
  printf("%d %d %d %d\n", caps > 0, width > 0, ejected, named > 0);
  return 0;
}

/* A C program built from ztdll.h alone: prints a line of text to a PDF. */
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
  return 0;
}

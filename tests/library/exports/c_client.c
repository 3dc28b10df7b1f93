/* A C program built from ztdll.h alone: prints a line of text to a PDF,
 * then asks the questions a host asks of a finished job, and ends as
 * programs end. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "ztdll.h"

static int length_of(const char* text) {
  int length = 0;
  while (text[length]) ++length;
  return length;
}

/* A job that follows an earlier one and is left open when the program
 * returns from main: after a flush ("flushed"), after a switch to another
 * output ("switched"), or on a printer ("printer", argv[1] names it).
 * "thread-" before the mode prints from a second thread, which ends before
 * the program does. */
static int open_at_exit(const char* mode, const char* target, const char* second) {
  if (mode[0] == 'p') {
    zt_set_printer(target);
    zt_print_text("first", 5, 0);
    zt_flush();
    zt_print_text("again", 5, 0);
    return 0;
  }
  zt_set_output(target, length_of(target));
  zt_print_text("first", 5, 0);
  if (mode[0] == 'f') {
    zt_flush();
  } else {
    zt_set_output(second, length_of(second));
  }
  zt_print_text("again", 5, 0);
  return 0;
}

static const char* thread_args[3];
static void* open_at_exit_in_thread(void* unused) {
  (void)unused;
  open_at_exit(thread_args[0], thread_args[1], thread_args[2]);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc > 2 && strncmp(argv[2], "thread-", 7) == 0) {
    pthread_t thread;
    thread_args[0] = argv[2] + 7;
    thread_args[1] = argv[1];
    thread_args[2] = argc > 3 ? argv[3] : argv[1];
    if (pthread_create(&thread, NULL, open_at_exit_in_thread, NULL) != 0) return 2;
    pthread_join(thread, NULL);
    return 0;
  }
  if (argc > 2) return open_at_exit(argv[2], argv[1], argc > 3 ? argv[3] : argv[1]);
  const char* target = argc > 1 ? argv[1] : "PDF://./l.pdf";
  int length = length_of(target);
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

/* A host program that ends while the library has a job open, each way a
 * process ends.  argv: target mode [library]
 *   target  "PDF://..." an output file, else the name of a print queue
 *   mode    return        main prints and returns
 *           exit-thread   a second thread prints and calls exit(0)
 *           pthread-exit  main ends with pthread_exit(0) while a second
 *                         thread prints, whose return ends the process
 *           detached      a detached thread goes on printing while main
 *                         returns
 *           dlclose       main prints, unloads the library, and returns
 *           quick-exit    main prints and calls quick_exit(0)
 *           fork-exit     main prints, forks; the child prints "child-<tag>"
 *                         (which fails: the job is the parent's) and exits,
 *                         then main returns
 * Every way prints "first-<tag>", flushes, and leaves "again-<tag>" open;
 * <tag> is argv[4] (or "0").  Built twice: linked with the library, and
 * (LOAD_AT_RUN) loading argv[3] with dlopen. */
#include <pthread.h>
#include <sys/wait.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ztdll.h"

#ifdef LOAD_AT_RUN
#include <dlfcn.h>
static void* library;
static __typeof__(zt_set_output)* set_output;
static __typeof__(zt_set_printer)* set_printer;
static __typeof__(zt_print_text)* print_text;
static __typeof__(zt_flush)* flush;
static int load(const char* path) {
  library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) return 0;
  set_output = (__typeof__(zt_set_output)*)dlsym(library, "zt_set_output");
  set_printer = (__typeof__(zt_set_printer)*)dlsym(library, "zt_set_printer");
  print_text = (__typeof__(zt_print_text)*)dlsym(library, "zt_print_text");
  flush = (__typeof__(zt_flush)*)dlsym(library, "zt_flush");
  return set_output && set_printer && print_text && flush;
}
#else
#define set_output zt_set_output
#define set_printer zt_set_printer
#define print_text zt_print_text
#define flush zt_flush
static int load(const char* path) {
  (void)path;
  return 1;
}
#endif

static const char* target;
static char first[64], again[64];
static sem_t printed_first, printed_again;

static int print(const char* text) { return print_text(text, (int32_t)strlen(text), 0); }

static void first_job(void) {
  if (strncmp(target, "PDF://", 6) == 0)
    set_output(target, (int32_t)strlen(target));
  else
    set_printer(target);
  print(first);
  sem_post(&printed_first);
  flush();
}

static void* exit_thread(void* unused) {
  (void)unused;
  first_job();
  print(again);
  exit(0);
}

static void* after_main(void* unused) {
  (void)unused;
  first_job();
  /* main has gone by now: it ends as soon as "first" is printed */
  usleep(100 * 1000);
  print(again);
  return NULL;
}

static void* detached(void* unused) {
  (void)unused;
  first_job();
  print(again);
  sem_post(&printed_again);
  /* Goes on until the library has ended; then waits for the process to end. */
  while (print(" more") == 1) {
  }
  for (;;) pause();
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  target = argv[1];
  const char* mode = argv[2];
  const char* tag = argc > 4 ? argv[4] : "0";
  snprintf(first, sizeof first, "first-%s\n", tag);
  snprintf(again, sizeof again, "again-%s\n", tag);
  sem_init(&printed_first, 0, 0);
  sem_init(&printed_again, 0, 0);
  if (!load(argc > 3 ? argv[3] : "")) return 3;
  pthread_t thread;
  if (strcmp(mode, "return") == 0) {
    first_job();
    print(again);
    return 0;
  }
  if (strcmp(mode, "exit-thread") == 0) {
    if (pthread_create(&thread, NULL, exit_thread, NULL) != 0) return 4;
    pthread_join(thread, NULL);
    return 5; /* never: the thread ends the process */
  }
  if (strcmp(mode, "pthread-exit") == 0) {
    if (pthread_create(&thread, NULL, after_main, NULL) != 0) return 4;
    sem_wait(&printed_first);
    pthread_exit(NULL);
  }
  if (strcmp(mode, "detached") == 0) {
    if (pthread_create(&thread, NULL, detached, NULL) != 0) return 4;
    pthread_detach(thread);
    sem_wait(&printed_again);
    return 0;
  }
  if (strcmp(mode, "quick-exit") == 0) {
    first_job();
    print(again);
    quick_exit(0);
  }
  if (strcmp(mode, "fork-exit") == 0) {
    first_job();
    print(again);
    const pid_t child = fork();
    if (child < 0) return 4;
    if (child == 0) {
      char text[64];
      snprintf(text, sizeof text, "child-%s\n", tag);
      exit(print(text) == 1 ? 8 : 0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 7;
    return WEXITSTATUS(status);
  }
#ifdef LOAD_AT_RUN
  if (strcmp(mode, "dlclose") == 0) {
    first_job();
    print(again);
    return dlclose(library) == 0 ? 0 : 6;
  }
#endif
  return 2;
}

/* exit_host: the smallest host there is. Loads the plug-in beside itself (or
 * the one named by argv[1] when not "-"), calls ZQT_InitExtHq, lets it run
 * for a while and ends the ordinary way: by returning from main, or by
 * calling exit(), while the receiver thread may be inside ACE or inside the
 * callback.
 *
 *   exit_host PLUGIN|- RUN_MS CALLBACK_SLEEP_MS return|exit|unload
 *
 * RUN_MS 0 ends right after the entry returned. "unload" unloads the
 * library (dlclose, FreeLibrary) after RUN_MS, lets the receiver run on for
 * RUN_MS more, and returns. CALLBACK_SLEEP_MS makes
 * every delivery block that long, so that exit begins while one is in
 * progress. Exit status: 0, or 2 when the plug-in could not be loaded, 3 when
 * the entry started no thread, 5 when the callback ran after exit began. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>
#endif

#include "wj2rv_level2.h"

typedef uintptr_t (*Init_Fn)(ExtHqCallback);

#if defined(_WIN32)
static HMODULE library;
#else
static void* library;
#endif

static volatile int exiting = 0;
static volatile long deliveries = 0;
static int callback_sleep_ms = 0;

static void sleep_ms(int ms) {
#if defined(_WIN32)
  Sleep((DWORD)ms);
#else
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
#endif
}

/* The host's state is gone once exit has begun: a delivery then is a fault. */
static void on_exit_begun(void) { exiting = 1; }

static void on_records(const ExtHqRecord* records, int count, int record_size) {
  (void)records;
  (void)count;
  (void)record_size;
  if (exiting) _Exit(5);
  ++deliveries;
  if (callback_sleep_ms > 0) sleep_ms(callback_sleep_ms);
}

static Init_Fn load_entry(const char* path) {
#if defined(_WIN32)
  char own[MAX_PATH];
  if (strcmp(path, "-") == 0) {
    DWORD n = GetModuleFileNameA(NULL, own, (DWORD)sizeof own);
    char* slash;
    if (n == 0 || n >= sizeof own) return NULL;
    slash = strrchr(own, '\\');
    if (slash == NULL) return NULL;
    strcpy(slash + 1, "wj2rv_level2.dll");
    path = own;
  }
  {
    FARPROC symbol;
    library = LoadLibraryA(path);
    symbol = library != NULL ? GetProcAddress(library, "ZQT_InitExtHq") : NULL;
    return (Init_Fn)(void (*)(void))symbol;
  }
#else
  char own[4096];
  void* symbol;
  if (strcmp(path, "-") == 0) {
    ssize_t n = readlink("/proc/self/exe", own, sizeof own - 32);
    char* slash;
    if (n <= 0 || (size_t)n >= sizeof own - 32) return NULL;
    own[n] = '\0';
    slash = strrchr(own, '/');
    strcpy(slash + 1, "libwj2rv_level2.so");
    path = own;
  }
  library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "exit_host: %s\n", dlerror());
    return NULL;
  }
  symbol = dlsym(library, "ZQT_InitExtHq");
  {
    Init_Fn entry;
    memcpy(&entry, &symbol, sizeof entry);
    return entry;
  }
#endif
}

int main(int argc, char** argv) {
  Init_Fn init;
  int run_ms;
  int call_exit;
  int unload;
  if (argc != 5) {
    fprintf(stderr, "usage: exit_host PLUGIN|- RUN_MS CALLBACK_SLEEP_MS return|exit\n");
    return 2;
  }
  /* Unbuffered, as on a terminal: what was written before the process ended
   * is in the file whatever ended it (the Windows C runtime buffers a
   * redirected stderr until its unload). */
  setvbuf(stderr, NULL, _IONBF, 0);
  run_ms = atoi(argv[2]);
  callback_sleep_ms = atoi(argv[3]);
  call_exit = strcmp(argv[4], "exit") == 0;
  unload = strcmp(argv[4], "unload") == 0;

  /* Registered before the entry, as a host's own clean-up would be. */
  atexit(on_exit_begun);
  init = load_entry(argv[1]);
  if (init == NULL) return 2;
  if (init(on_records) == ~(uintptr_t)0) return 3;
  if (run_ms > 0) sleep_ms(run_ms);
  if (unload) {
#if defined(_WIN32)
    FreeLibrary(library);
#else
    dlclose(library);
#endif
    if (run_ms > 0) sleep_ms(run_ms);
  }
  fprintf(stderr, "exit_host: %ld deliveries\n", (long)deliveries);
  if (call_exit) exit(0);
  return 0;
}

/*
 * package_host: the smallest host. Loads the plug-in from the path its CMake
 * package gives (WJ_PLUGIN), starts a receiver and waits until a record of
 * each market has come.
 *
 *   package_host [SECONDS]     (default 10)
 *
 * Exit 0: a record of both markets came; 1: not within SECONDS; 2: the
 * plug-in did not load or start. The receiver cannot be stopped, so the host
 * leaves through _Exit.
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "wj2rv_level2.h"

static atomic_int seen[2]; /* SH, SZ */

static void on_records(const ExtHqRecord* records, int count, int record_size) {
  for (int i = 0; i < count; ++i) {
    const ExtHqRecord* record =
        (const ExtHqRecord*)((const char*)records + (size_t)i * (size_t)record_size);
    const int market = memcmp(record->ID, "SZ", 2) == 0 ? 1 : 0;
    if (market == 0 && memcmp(record->ID, "SH", 2) != 0) continue;
    if (atomic_exchange(&seen[market], 1) == 0)
      printf("package_host: first record %.8s (%d bytes)\n", record->ID, record_size);
  }
  fflush(stdout);
}

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 10;
  void* plugin = dlopen(WJ_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "package_host: cannot load %s: %s\n", WJ_PLUGIN, dlerror());
    return 2;
  }
  uintptr_t (*init)(ExtHqCallback) = NULL;
  *(void**)&init = dlsym(plugin, "ZQT_InitExtHq");
  if (init == NULL || init(on_records) == ~(uintptr_t)0) {
    fprintf(stderr, "package_host: %s did not start a receiver\n", WJ_PLUGIN);
    return 2;
  }
  printf("package_host: loaded %s\n", WJ_PLUGIN);
  fflush(stdout);

  const struct timespec tick = {0, 50 * 1000 * 1000};
  for (int waited = 0; waited < seconds * 20; ++waited) {
    if (atomic_load(&seen[0]) && atomic_load(&seen[1])) _Exit(0);
    nanosleep(&tick, NULL);
  }
  fprintf(stderr, "package_host: no record of %s within %d s\n",
          atomic_load(&seen[0])   ? "SZ"
          : atomic_load(&seen[1]) ? "SH"
                                  : "either market",
          seconds);
  fflush(stderr);
  _Exit(1);
}

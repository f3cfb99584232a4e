// The platform layer on Linux: /proc, localtime_r and pthreads (the profile
// functions are in profile_posix.cpp).
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <type_traits>

#include "platform/local_second_cache.h"
#include "platform/platform.h"

namespace wj::platform {

namespace {

struct ThreadStart {
  ThreadBody body;
  void* arg;
};

void* run_thread(void* start_ptr) {
  auto* start = static_cast<ThreadStart*>(start_ptr);
  const ThreadStart copy = *start;
  delete start;
  copy.body(copy.arg);
  return nullptr;
}

}  // namespace

int executable_path(char* buffer, std::size_t size) noexcept {
  if (size == 0) return -1;
  // readlink neither terminates nor reports a cut: a result that fills the
  // whole buffer may have been cut, so it needs one byte to spare.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, size);
  if (length < 0 || static_cast<std::size_t>(length) >= size) {
    buffer[0] = '\0';
    return -1;
  }
  buffer[length] = '\0';
  return static_cast<int>(length);
}

long read_environment(const char* name, char* buffer, std::size_t size) noexcept {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') {
    if (size > 0) buffer[0] = '\0';
    return -1;
  }
  const std::size_t length = std::strlen(value);
  if (length >= size) {
    if (size > 0) buffer[0] = '\0';
    return static_cast<long>(length);
  }
  std::memcpy(buffer, value, length + 1);
  return static_cast<long>(length);
}

bool current_directory(char* buffer, std::size_t size) noexcept {
  if (size == 0) return false;
  if (::getcwd(buffer, size) == nullptr) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

PathKind path_kind(const char* path) noexcept {
  struct stat status {};
  if (::stat(path, &status) != 0) return PathKind::missing;
  return S_ISDIR(status.st_mode) ? PathKind::folder : PathKind::other;
}

namespace {

LocalSecondCache converted;

}  // namespace

LocalTime local_time() noexcept {
  // The receiver asks once per datagram, many thousand times a second, and
  // localtime_r costs several times what reading the clock does. One second
  // of the clock is one local second (time zone rules change at whole
  // seconds), so the last conversion is kept and made again only when the
  // clock has moved on. It is shared, not kept per thread: with
  // thread-local storage, LeakSanitizer's scan at process exit (with the
  // receiver threads stopped) crashed.
  const std::time_t now = std::time(nullptr);
  LocalTime local{};
  if (converted.find(now, local)) return local;
  std::tm parts{};
  // localtime_r fails only for a year that does not fit in an int.
  ::localtime_r(&now, &parts);
  local = LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                    parts.tm_hour,        parts.tm_min,     parts.tm_sec};
  converted.offer(now, local);
  return local;
}

bool local_time_of(std::int64_t seconds, LocalTime& local) noexcept {
  const auto time = static_cast<std::time_t>(seconds);
  if (static_cast<std::int64_t>(time) != seconds) return false;
  std::tm parts{};
  if (::localtime_r(&time, &parts) == nullptr) return false;
  local = LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                    parts.tm_hour,        parts.tm_min,     parts.tm_sec};
  return true;
}

// The handle is the pthread_t value. glibc's pthread_t is the address of the
// thread's descriptor, so neither 0 nor all bits set; any other
// implementation's 0 or all-bits value is reported as 1 instead so that the
// contract holds. The thread is detached: the handle identifies it (for a log
// line, say) only while it runs, and nothing can be waited on with it.
std::uintptr_t start_thread(ThreadBody body, void* arg) noexcept {
  static_assert(std::is_integral_v<pthread_t> || std::is_pointer_v<pthread_t>,
                "pthread_t must convert to an integer handle");
  static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

  std::unique_ptr<ThreadStart> start(new (std::nothrow) ThreadStart{body, arg});
  if (start == nullptr) return invalid_thread;

  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return invalid_thread;
  pthread_t thread{};
  int result = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (result == 0) result = ::pthread_create(&thread, &attributes, run_thread, start.get());
  ::pthread_attr_destroy(&attributes);
  if (result != 0) return invalid_thread;
  // The thread has it now: run_thread deletes it.
  start.release();

  std::uintptr_t handle = 0;
  if constexpr (std::is_pointer_v<pthread_t>) {
    handle = reinterpret_cast<std::uintptr_t>(thread);
  } else {
    handle = static_cast<std::uintptr_t>(thread);
  }
  if (handle == 0 || handle == invalid_thread) handle = 1;
  return handle;
}

// atexit called from a shared library registers the hook for the library's
// unload as well as for exit; the library is pinned (pin_library), so only
// exit runs it.
int at_process_exit(ExitHook hook) noexcept { return std::atexit(hook) == 0 ? 0 : -1; }

// A second reference to this library, opened with RTLD_NODELETE: dlclose
// leaves it mapped. In a program that links the core statically the name is
// the program's own, and the call changes nothing.
void pin_library() noexcept {
  static const char marker = 0;
  Dl_info info{};
  if (::dladdr(&marker, &info) == 0 || info.dli_fname == nullptr) return;
  ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace wj::platform

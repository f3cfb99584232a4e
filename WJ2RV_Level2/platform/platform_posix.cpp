// The platform layer on Linux: /proc, libinih, localtime_r and pthreads.
#include <ini.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <new>
#include <type_traits>

#include "platform/platform.h"

namespace wj::platform {

namespace {

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Section and key names compare as ASCII without regard to case, whatever the
// process's locale.
bool equal_ignoring_case(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (fold_ascii(*a) != fold_ascii(*b)) return false;
    if (*a == '\0') return true;
  }
}

// The value's leading decimal integer: blanks, an optional sign, digits.
// Digits are accumulated modulo 2^32, negated after a '-', and the 32 bits
// are taken as two's complement. Returns false, leaving `out` alone, when no
// digit follows the sign.
bool parse_leading_int(const char* text, std::int32_t& out) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = (*text == '-');
    ++text;
  }
  if (*text < '0' || *text > '9') return false;
  std::uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10u + static_cast<std::uint32_t>(*text - '0');
  }
  if (negative) value = 0u - value;
  out = static_cast<std::int32_t>(value);
  return true;
}

struct ProfileLookup {
  const char* section;
  const char* key;
  std::int32_t value;  // holds the default until the key is found
  bool found;
};

int on_profile_entry(void* user, const char* section, const char* name, const char* value) {
  auto& lookup = *static_cast<ProfileLookup*>(user);
  if (lookup.found || value == nullptr) return 1;
  if (!equal_ignoring_case(section, lookup.section) || !equal_ignoring_case(name, lookup.key)) {
    return 1;
  }
  lookup.found = true;  // first occurrence wins, even when it has no digits
  parse_leading_int(value, lookup.value);
  return 1;
}

// Feeds libinih one physical line at a time (fgets-style: at most `size` - 1
// bytes and a terminating zero), with two differences from fgets that keep
// lines from being misread:
// - leading blanks are dropped, so an indented "key = value" line is an entry
//   of its own, not a continuation of the previous value;
// - the part of a line that does not fit in `size` - 1 bytes is skipped, so a
//   long line's tail is never parsed as a line of its own.
char* read_profile_line(char* line, int size, void* stream) {
  auto* file = static_cast<std::FILE*>(stream);
  if (size < 1) return nullptr;
  int c = std::getc(file);
  if (c == EOF) return nullptr;
  const auto room = static_cast<std::size_t>(size - 1);
  std::size_t kept = 0;
  bool leading = true;
  for (; c != EOF; c = std::getc(file)) {
    if (leading && (c == ' ' || c == '\t')) continue;
    leading = false;
    if (kept < room) line[kept++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[kept] = '\0';
  return line;
}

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

int executable_path(char* buffer, std::size_t size) {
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

std::int32_t read_profile_int(const char* section, const char* key, std::int32_t default_value,
                              const char* file) {
  std::FILE* stream = std::fopen(file, "rb");
  if (stream == nullptr) return default_value;
  ProfileLookup lookup{section, key, default_value, false};
  // Malformed lines are skipped, as the Windows reader does; the result comes
  // from the entries read, so ini_parse_stream's error line is not needed.
  ini_parse_stream(read_profile_line, stream, on_profile_entry, &lookup);
  std::fclose(stream);
  return lookup.value;
}

LocalTime local_time() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  // localtime_r fails only for a year that does not fit in an int.
  ::localtime_r(&now, &parts);
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                   parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

// The handle is the pthread_t value. glibc's pthread_t is the address of the
// thread's descriptor, so neither 0 nor all bits set; any other
// implementation's 0 or all-bits value is reported as 1 instead so that the
// contract holds. The thread is detached: the handle identifies it (for a log
// line, say) only while it runs, and nothing can be waited on with it.
std::uintptr_t start_thread(ThreadBody body, void* arg) {
  static_assert(std::is_integral_v<pthread_t> || std::is_pointer_v<pthread_t>,
                "pthread_t must convert to an integer handle");
  static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

  auto* start = new (std::nothrow) ThreadStart{body, arg};
  if (start == nullptr) return invalid_thread;

  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    delete start;
    return invalid_thread;
  }
  pthread_t thread{};
  int result = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (result == 0) result = ::pthread_create(&thread, &attributes, run_thread, start);
  ::pthread_attr_destroy(&attributes);
  if (result != 0) {
    delete start;
    return invalid_thread;
  }

  std::uintptr_t handle = 0;
  if constexpr (std::is_pointer_v<pthread_t>) {
    handle = reinterpret_cast<std::uintptr_t>(thread);
  } else {
    handle = static_cast<std::uintptr_t>(thread);
  }
  if (handle == 0 || handle == invalid_thread) handle = 1;
  return handle;
}

}  // namespace wj::platform

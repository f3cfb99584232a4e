// The few operating-system services the plug-in needs, behind one seam:
// platform_posix.cpp on Linux, platform_win32.cpp on Windows.
#ifndef WJ2RV_LEVEL2_PLATFORM_PLATFORM_H
#define WJ2RV_LEVEL2_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace wj::platform {

// The directory separator used to build the configuration and log paths:
// '\\' on Windows, '/' elsewhere.
#if defined(_WIN32)
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// Buffer size, terminating zero included, for the host executable's path.
inline constexpr std::size_t executable_path_size = 259;

// Writes the full path of the running process's executable (not of this
// library) into `buffer` (`size` bytes, terminating zero included).
// Returns the path's length, or -1 when it could not be found or does not fit
// whole; `buffer` then holds an empty string (if `size` > 0). A cut path is
// never returned: it could name another directory.
int executable_path(char* buffer, std::size_t size);

// Integer value of `key` in `[section]` of the INI-style file `file`, as
// GetPrivateProfileIntA reads it: section and key names compare without
// regard to case; the value's leading decimal integer (blanks, an optional
// sign, digits; accumulated modulo 2^32 and taken as signed) is returned;
// `default_value` when the file, section or key is missing or the value has
// no digits. The first occurrence of a key in its section wins.
std::int32_t read_profile_int(const char* section, const char* key, std::int32_t default_value,
                              const char* file);

struct LocalTime {
  int year;
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59
};

// The local date and time, to the second.
LocalTime local_time();

using ThreadBody = void (*)(void* arg);

// All bits set: the value start_thread returns when no thread could start.
inline constexpr std::uintptr_t invalid_thread = ~std::uintptr_t{0};

// Starts a detached thread running body(arg) with the default stack size.
// Returns an opaque non-zero handle, or invalid_thread on failure.
std::uintptr_t start_thread(ThreadBody body, void* arg);

}  // namespace wj::platform

#endif

// How the plug-in opens its own files in the host directory (the log and the
// flight recorder's dumps), so that nobody else's file can stand in for one:
// no symbolic link is followed, a new file is always created new, and only
// a regular file is taken, without blocking on anything else.
// file_access_posix.cpp on Linux, file_access_win32.cpp on Windows.
#ifndef WJ2RV_LEVEL2_PLATFORM_FILE_ACCESS_H
#define WJ2RV_LEVEL2_PLATFORM_FILE_ACCESS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace wj::platform {

// The error of a path that names something other than a regular file (a
// directory, a FIFO, a device); every other error is an errno value.
inline constexpr int not_a_regular_file = -1;

// The text of an error these functions gave.
const char* file_error_text(int error) noexcept;

// Opens `path` for appending text, creating it (mode 0644) when missing.
// Null, with the reason in `error`, when it cannot be opened, names a
// symbolic link (dangling or not), or is not a regular file; a FIFO or a
// device is never waited on.
std::FILE* open_append_file(const char* path, int& error) noexcept;

// Whether `path` still names the file `file` has open; false when the path
// is gone or names another file (renamed away, replaced). Where the system
// cannot tell (Windows, where an open log cannot be renamed), true.
bool names_open_file(const char* path, std::FILE* file) noexcept;

// The size in bytes of the file `file` has open; false when the system
// cannot tell.
bool open_file_size(std::FILE* file, std::uint64_t& size) noexcept;

// The bytes a file of open_append_file stores for each line feed beyond the
// line feed itself: 1 on Windows (text mode, "\r\n"), 0 elsewhere.
#if defined(_WIN32)
inline constexpr std::size_t line_end_extra = 1;
#else
inline constexpr std::size_t line_end_extra = 0;
#endif

// Creates `path` for writing binary data, only if nothing of that name
// exists (a dangling symbolic link included: EEXIST). Null, with the reason
// in `error`, otherwise.
std::FILE* create_new_file(const char* path, int& error) noexcept;

// Renames `from` to `to` unless `to` exists. 0, else the error (EEXIST when
// `to` is taken).
int rename_no_replace(const char* from, const char* to) noexcept;

// Whether `path` itself is a symbolic link (never on Windows).
bool is_symbolic_link(const char* path) noexcept;

// This process's id, as a dump's name carries it. It tells nothing about
// who holds a file: another pid namespace has the same ids (held_files.h).
unsigned long process_id() noexcept;

}  // namespace wj::platform

#endif

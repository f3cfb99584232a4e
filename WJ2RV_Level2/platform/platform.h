// The few operating-system services the plug-in needs, behind one seam:
// platform_posix.cpp on Linux, platform_win32.cpp on Windows.
#ifndef WJ2RV_LEVEL2_PLATFORM_PLATFORM_H
#define WJ2RV_LEVEL2_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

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
int executable_path(char* buffer, std::size_t size) noexcept;

// The value of the environment variable `name`, copied into `buffer`
// (`size` bytes, terminating zero included). Returns its length; -1 when it
// is not set (or set empty, which Windows does not tell apart); a value
// that does not fit returns a length of at least `size` with `buffer`
// holding "" (if `size` > 0): a cut path could name another folder.
long read_environment(const char* name, char* buffer, std::size_t size) noexcept;

// The process's current folder into `buffer` (`size` bytes, terminating
// zero included); false, with `buffer` holding "" (if `size` > 0), when it
// is unknown or does not fit.
bool current_directory(char* buffer, std::size_t size) noexcept;

// What lies at `path`, following links: nothing, a folder, or another kind
// of file.
enum class PathKind { missing, folder, other };
PathKind path_kind(const char* path) noexcept;

// The profile functions read `zqtsvr.ini` by GetPrivateProfileIntA's and
// GetPrivateProfileStringA's rules, so that one file means the same on every
// platform: on Windows they are those functions; elsewhere a reader with the
// same rules (platform/profile_posix.cpp). In brief, as the Windows leg's
// differential test shows them:
// - A file is read whole (if at most max_profile_size bytes: see Profile);
//   a UTF-8 byte-order mark is skipped, a UTF-16 one
//   makes it a UTF-16 file. A line ends at CR or LF.
// - Blanks (space, tab, VT, FF, ^Z) around a line are ignored. A line
//   "[name]" (up to its last ']', blanks around the name dropped) opens a
//   section; any other line is a key: the text before the first '=', its
//   value the text after it (blanks around both dropped), or no value
//   without '='. There are no comments and no continuation lines.
// - Section and key names compare without regard to ASCII case; only the
//   first section of a name is searched, and in it the first key of a name.

// The largest zqtsvr.ini read: a larger file is not read at all.
inline constexpr std::size_t max_profile_size = std::size_t{1} << 20;

// A profile file loaded once, for reading any number of keys from it: the
// file is opened without blocking (a FIFO or a device is refused, never
// waited on) and taken only when it is a regular file of at most
// max_profile_size bytes. Where the system's functions read it (Windows),
// they read it for each key, once it has passed these checks.
class Profile {
 public:
  enum class Load {
    read,         // loaded
    missing,      // no such file
    not_regular,  // a directory, FIFO, device...
    too_large,    // more than max_profile_size bytes
    failed,       // could not be opened or read: `error` (errno) says why
  };

  // Loads `file`; the keys read from a profile that did not load are all
  // missing. `size` gets the file's size when known.
  Load load(const char* file, int& error, std::uint64_t& size) noexcept;
#if !defined(_WIN32)
  // `size` bytes at `bytes` as if they were the file's (the fuzzers' way in).
  bool assign(const char* bytes, std::size_t size) noexcept;
#endif
  bool loaded() const { return loaded_; }

  // The reader's view: the text with the file's encoding undone (POSIX),
  // or the file's path (Windows).
  const char* data() const { return bytes_.get() + offset_; }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
  bool loaded_ = false;
};

// Copies the value of `key` in `[section]` of `file` into `buffer` (`size`
// bytes, terminating zero included), as GetPrivateProfileStringA does:
// - the value, or `default_value` (null: "") with its trailing spaces
//   dropped when the file, section, key or the key's '=' is missing;
// - one pair of matching quotes (' or ") around the whole text is dropped;
// - a text longer than `size` - 1 bytes is cut there (and then keeps its
//   closing quote when it had one).
// Returns the number of bytes copied before the terminating zero; 0, and
// nothing written, when `size` is 0.
std::size_t read_profile_string(const char* section, const char* key, const char* default_value,
                                char* buffer, std::size_t size, const char* file) noexcept;
// The same from a loaded profile.
std::size_t read_profile_string(const char* section, const char* key, const char* default_value,
                                char* buffer, std::size_t size, const Profile& profile) noexcept;

// Integer value of `key` in `[section]` of `file`, as GetPrivateProfileIntA
// reads it: `default_value` when read_profile_string (with an empty default
// and a 256-byte buffer) gives an empty text; otherwise the text's leading
// integer as RtlCharToInteger reads it in base 0: blanks (bytes up to ' '),
// an optional sign, "0x", "0o" or "0b" for base 16, 8 or 2, digits of that
// base, accumulated modulo 2^32, negated after '-', taken as signed. No
// digits give 0: "off" is 0, not the default.
std::int32_t read_profile_int(const char* section, const char* key, std::int32_t default_value,
                              const char* file) noexcept;
std::int32_t read_profile_int(const char* section, const char* key, std::int32_t default_value,
                              const Profile& profile) noexcept;

// Calls `visit(context, name, has_value, value)` for each key line of the
// first section named `section` of the loaded `profile`, in the file's
// order, as the reader above sees them: `name` the text before the first
// '=' (or the whole line), `value` the text after it, blanks around both
// dropped, quotes kept; repeated names each time. On Windows the lines are
// GetPrivateProfileSectionA's. Nothing is called for a profile that did not load. False when the
// lines could not be had (memory ran short).
using ProfileLineVisitor = void (*)(void* context, std::string_view name, bool has_value,
                                    std::string_view value);
bool for_each_profile_line(const char* section, const Profile& profile, ProfileLineVisitor visit,
                           void* context);

struct LocalTime {
  int year;
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59
};

// The local date and time, to the second.
LocalTime local_time() noexcept;

// The local date and time of `seconds` since 1970 UTC; false when the
// system cannot convert it (a time before 1970 on Windows, say).
bool local_time_of(std::int64_t seconds, LocalTime& local) noexcept;

using ThreadBody = void (*)(void* arg);

// All bits set: the value start_thread returns when no thread could start.
inline constexpr std::uintptr_t invalid_thread = ~std::uintptr_t{0};

// Starts a detached thread running body(arg) with the default stack size.
// Returns an opaque non-zero handle, or invalid_thread on failure.
std::uintptr_t start_thread(ThreadBody body, void* arg) noexcept;

using ExitHook = void (*)();

// Registers `hook` to run when the process ends the ordinary way (main
// returns or exit() is called), before the exit handlers registered earlier,
// the host's and ACE's included. On Windows it goes to the C runtime whose
// exit() the host calls, which runs it before ExitProcess ends the other
// threads. Returns 0, or -1 when it could not be registered.
int at_process_exit(ExitHook hook) noexcept;

// Keeps this library loaded for the rest of the process, whatever the host
// unloads: the receiver threads run its code until the process ends.
void pin_library() noexcept;

}  // namespace wj::platform

#endif

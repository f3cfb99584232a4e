// The platform layer on Windows: kernel32 and the C runtime's thread start.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: process.h relies on its types.
#include <process.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/platform.h"

namespace wj::platform {
namespace {

// The C runtime DLLs a host's executable may end through: exit() runs the
// process-wide table of the runtime the executable imports.
enum class HostRuntime : unsigned { none = 0, msvcrt = 1, ucrt = 2 };

bool equal_ignoring_case(const char* a, const char* b) { return ::lstrcmpiA(a, b) == 0; }

// Which runtimes the executable's import table names.
unsigned host_runtimes() {
  const auto* base = reinterpret_cast<const unsigned char*>(::GetModuleHandleA(nullptr));
  if (base == nullptr) return 0;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return 0;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return 0;
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return 0;
  unsigned found = 0;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       d->Name != 0; ++d) {
    const char* name = reinterpret_cast<const char*>(base + d->Name);
    if (equal_ignoring_case(name, "msvcrt.dll")) found |= unsigned(HostRuntime::msvcrt);
    if (equal_ignoring_case(name, "ucrtbase.dll") ||
        equal_ignoring_case(name, "api-ms-win-crt-runtime-l1-1-0.dll"))
      found |= unsigned(HostRuntime::ucrt);
  }
  return found;
}

ExitHook registered_hook = nullptr;

// msvcrt's _onexit takes a function returning int.
int __cdecl run_hook_for_onexit() {
  if (registered_hook != nullptr) registered_hook();
  return 0;
}

void __cdecl run_hook_for_crt_atexit() {
  if (registered_hook != nullptr) registered_hook();
}

}  // namespace

int executable_path(char* buffer, std::size_t size) noexcept {
  if (size == 0) return -1;
  const DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  ::SetLastError(ERROR_SUCCESS);
  // A null module handle names the process's executable, not this library.
  const DWORD length = ::GetModuleFileNameA(nullptr, buffer, capacity);
  // A cut path comes back as a length equal to the buffer's size, with
  // ERROR_INSUFFICIENT_BUFFER since Vista and unterminated on XP.
  if (length == 0 || length >= capacity || ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer[0] = '\0';
    return -1;
  }
  return static_cast<int>(length);
}

// The checks only: the system's functions read the file for each key.
Profile::Load Profile::load(const char* file, int& error, std::uint64_t& size) noexcept {
  *this = Profile{};
  error = 0;
  size = 0;
  if (file == nullptr) return Load::missing;
  const DWORD attributes = ::GetFileAttributesA(file);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD last = ::GetLastError();
    if (last == ERROR_FILE_NOT_FOUND || last == ERROR_PATH_NOT_FOUND) return Load::missing;
    error = EACCES;
    return Load::failed;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Load::not_regular;
  // Opened only to be looked at: a named pipe or a device is not waited on.
  HANDLE handle = ::CreateFileA(file, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = EACCES;
    return Load::failed;
  }
  const DWORD type = ::GetFileType(handle);
  LARGE_INTEGER length{};
  const BOOL sized = ::GetFileSizeEx(handle, &length);
  ::CloseHandle(handle);
  if (type != FILE_TYPE_DISK) return Load::not_regular;
  if (sized == 0 || length.QuadPart < 0) {
    error = EIO;
    return Load::failed;
  }
  size = static_cast<std::uint64_t>(length.QuadPart);
  if (size > max_profile_size) return Load::too_large;
  const std::size_t path_length = std::strlen(file);
  bytes_.reset(new (std::nothrow) char[path_length + 1]);
  if (bytes_ == nullptr) {
    error = ENOMEM;
    return Load::failed;
  }
  std::memcpy(bytes_.get(), file, path_length + 1);
  size_ = path_length;
  loaded_ = true;
  return Load::read;
}

long read_environment(const char* name, char* buffer, std::size_t size) noexcept {
  // The process's own block, which SetEnvironmentVariable and every C
  // runtime's _putenv write, whichever runtime the host uses.
  const DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  const DWORD length = ::GetEnvironmentVariableA(name, buffer, capacity);
  if (length == 0) {
    if (size > 0) buffer[0] = '\0';
    return -1;
  }
  if (length >= capacity) {
    // Too small: the size it needs, its terminating zero included.
    if (size > 0) buffer[0] = '\0';
    return static_cast<long>(length);
  }
  return static_cast<long>(length);
}

bool current_directory(char* buffer, std::size_t size) noexcept {
  if (size == 0) return false;
  const DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  const DWORD length = ::GetCurrentDirectoryA(capacity, buffer);
  if (length == 0 || length >= capacity) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

PathKind path_kind(const char* path) noexcept {
  const DWORD attributes = ::GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::missing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::folder : PathKind::other;
}

std::size_t read_profile_string(const char* section, const char* key, const char* default_value,
                                char* buffer, std::size_t size, const char* file) noexcept {
  if (buffer == nullptr || size == 0) return 0;
  // A larger buffer is simply used up to what a DWORD can say.
  const DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  return ::GetPrivateProfileStringA(section, key, default_value, buffer, capacity, file);
}

std::int32_t read_profile_int(const char* section, const char* key, std::int32_t default_value,
                              const char* file) noexcept {
  // The UINT result carries the value's 32 bits; taken back as signed.
  return static_cast<std::int32_t>(::GetPrivateProfileIntA(section, key, default_value, file));
}

// A profile that did not load reads as a file that is not there: the
// default, as GetPrivateProfileStringA gives it then (trailing spaces
// dropped, never the first character; one pair of matching quotes around it
// dropped; cut to the buffer).
std::size_t read_profile_string(const char* section, const char* key, const char* default_value,
                                char* buffer, std::size_t size, const Profile& profile) noexcept {
  if (profile.loaded())
    return read_profile_string(section, key, default_value, buffer, size, profile.data());
  if (buffer == nullptr || size == 0) return 0;
  const char* text = default_value == nullptr ? "" : default_value;
  std::size_t length = std::strlen(text);
  while (length > 1 && text[length - 1] == ' ') --length;
  bool quoted = false;
  if (length >= 2 && (text[0] == '"' || text[0] == '\'') && text[length - 1] == text[0]) {
    quoted = true;
    ++text;
    --length;
  }
  std::size_t n = length < size - 1 ? length : size - 1;
  std::memcpy(buffer, text, n);
  if (quoted && size >= length && n > 0) --n;
  buffer[n] = '\0';
  return n;
}

std::int32_t read_profile_int(const char* section, const char* key, std::int32_t default_value,
                              const Profile& profile) noexcept {
  if (!profile.loaded()) return default_value;
  return read_profile_int(section, key, default_value, profile.data());
}

bool for_each_profile_line(const char* section, const Profile& profile, ProfileLineVisitor visit,
                           void* context) {
  if (!profile.loaded()) return true;
  // The section's lines come back as "name=value" texts, each ending in a
  // zero, the last in two; a file of at most max_profile_size bytes has no
  // more text than that.
  constexpr DWORD capacity = static_cast<DWORD>(max_profile_size + 2);
  const std::unique_ptr<char[]> lines(new (std::nothrow) char[capacity]);
  if (lines == nullptr) return false;
  const DWORD length = ::GetPrivateProfileSectionA(section, lines.get(), capacity, profile.data());
  const std::string_view all(lines.get(), length);
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\0', at);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      visit(context, line, false, std::string_view());
    } else {
      visit(context, line.substr(0, equals), true, line.substr(equals + 1));
    }
  }
  return true;
}

LocalTime local_time() noexcept {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

// The C runtime's conversion, which applies the time zone's rules of that
// date as Windows keeps them.
bool local_time_of(std::int64_t seconds, LocalTime& local) noexcept {
  const __time64_t time = seconds;
  std::tm parts{};
  if (::_localtime64_s(&parts, &time) != 0) return false;
  local = LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                    parts.tm_hour,        parts.tm_min,     parts.tm_sec};
  return true;
}

// _beginthread's own result: the thread's handle, or all bits set (its -1)
// when no thread could be started. The runtime closes the handle when the
// thread ends, so it is good only while the thread runs.
std::uintptr_t start_thread(ThreadBody body, void* arg) noexcept {
  static_assert(static_cast<std::uintptr_t>(-1) == invalid_thread);
  return ::_beginthread(body, 0, arg);
}

// A DLL's own atexit runs at its unload, after ExitProcess has ended every
// other thread: too late. The hook goes to the process-wide table of the
// runtime the executable imports instead (msvcrt's _onexit, the UCRT's
// _crt_atexit), which exit() runs first. An executable with a static runtime
// has no such table: -1, and ExitProcess alone ends the receiver threads.
int at_process_exit(ExitHook hook) noexcept {
  registered_hook = hook;
  const unsigned runtimes = host_runtimes();
  int registered = -1;
  if ((runtimes & unsigned(HostRuntime::ucrt)) != 0) {
    if (HMODULE ucrt = ::GetModuleHandleA("ucrtbase.dll")) {
      using Crt_Atexit = int(__cdecl*)(void(__cdecl*)());
      if (auto* add = reinterpret_cast<Crt_Atexit>(
              reinterpret_cast<void (*)()>(::GetProcAddress(ucrt, "_crt_atexit")))) {
        if (add(&run_hook_for_crt_atexit) == 0) registered = 0;
      }
    }
  }
  if ((runtimes & unsigned(HostRuntime::msvcrt)) != 0) {
    if (HMODULE msvcrt = ::GetModuleHandleA("msvcrt.dll")) {
      using Onexit_Fn = int(__cdecl*)();
      using Onexit = Onexit_Fn(__cdecl*)(Onexit_Fn);
      if (auto* add = reinterpret_cast<Onexit>(
              reinterpret_cast<void (*)()>(::GetProcAddress(msvcrt, "_onexit")))) {
        if (add(&run_hook_for_onexit) != nullptr) registered = 0;
      }
    }
  }
  return registered;
}

// GET_MODULE_HANDLE_EX_FLAG_PIN: FreeLibrary never unloads it.
void pin_library() noexcept {
  static const char marker = 0;
  HMODULE module = nullptr;
  ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       &marker, &module);
}

}  // namespace wj::platform

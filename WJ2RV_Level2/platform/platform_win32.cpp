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

#include <cstdint>

#include "platform/platform.h"

namespace wj::platform {

int executable_path(char* buffer, std::size_t size) {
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

std::size_t read_profile_string(const char* section, const char* key, const char* default_value,
                                char* buffer, std::size_t size, const char* file) {
  if (buffer == nullptr || size == 0) return 0;
  // A larger buffer is simply used up to what a DWORD can say.
  const DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  return ::GetPrivateProfileStringA(section, key, default_value, buffer, capacity, file);
}

std::int32_t read_profile_int(const char* section, const char* key, std::int32_t default_value,
                              const char* file) {
  // The UINT result carries the value's 32 bits; taken back as signed.
  return static_cast<std::int32_t>(::GetPrivateProfileIntA(section, key, default_value, file));
}

LocalTime local_time() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

// _beginthread's own result: the thread's handle, or all bits set (its -1)
// when no thread could be started. The runtime closes the handle when the
// thread ends, so it is good only while the thread runs.
std::uintptr_t start_thread(ThreadBody body, void* arg) {
  static_assert(static_cast<std::uintptr_t>(-1) == invalid_thread);
  return ::_beginthread(body, 0, arg);
}

}  // namespace wj::platform

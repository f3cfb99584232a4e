// The counters file on Windows: a file mapping of a file that readers may
// open for reading and writing (wj2rv_stat --dump raises a dump request
// through its own mapping), kept from a second host process in the same
// directory by an exclusive lock on a byte far past the file's end, which
// no reader touches. The file is opened, not created anew, before the lock
// is taken: a second writer never cuts short the file the first one maps.
#include <windows.h>

#include "platform/wall_clock.h"
#include "stats/stats_file.h"

namespace wj::stats {
namespace {

constexpr DWORD lock_offset = 0x4000'0000;  // 1 GiB: beyond any layout

void close_keeping_error(HANDLE handle) {
  const DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
}

}  // namespace

void* map_new_stats_file(const char* path, std::size_t size) {
  const HANDLE file =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  OVERLAPPED at{};
  at.Offset = lock_offset;
  // Held while the handle is open, for the life of the process.
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    close_keeping_error(file);
    return nullptr;
  }
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    close_keeping_error(file);
    return nullptr;
  }
  const auto high = static_cast<DWORD>(static_cast<unsigned long long>(size) >> 32);
  const auto low = static_cast<DWORD>(size & 0xFFFFFFFFu);
  const HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, high, low, nullptr);
  if (mapping == nullptr) {
    close_keeping_error(file);
    return nullptr;
  }
  void* memory = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size);
  if (memory == nullptr) {
    close_keeping_error(mapping);
    close_keeping_error(file);
    return nullptr;
  }
  // The view keeps the mapping; the file handle keeps the lock.
  CloseHandle(mapping);
  ZeroMemory(memory, size);
  write_stats_header(memory, static_cast<std::int64_t>(GetCurrentProcessId()),
                     platform::wall_clock_ns());
  return memory;
}

}  // namespace wj::stats

// The counters file on Windows: a file mapping of a file opened without
// write sharing, so that a second host process in the same directory cannot
// write it. Readers open it with read and write sharing.
#include <windows.h>

#include "stats_file.h"

namespace wj::stats {

void* map_new_stats_file(const char* path, std::size_t size) {
  const HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  const auto high = static_cast<DWORD>(static_cast<unsigned long long>(size) >> 32);
  const auto low = static_cast<DWORD>(size & 0xFFFFFFFFu);
  const HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, high, low, nullptr);
  if (mapping == nullptr) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return nullptr;
  }
  void* memory = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size);
  if (memory == nullptr) {
    const DWORD error = GetLastError();
    CloseHandle(mapping);
    CloseHandle(file);
    SetLastError(error);
    return nullptr;
  }
  // The view keeps the mapping; the file handle keeps others from writing.
  CloseHandle(mapping);
  ZeroMemory(memory, size);
  write_stats_header(memory, static_cast<std::int64_t>(GetCurrentProcessId()), wall_clock_ns());
  return memory;
}

}  // namespace wj::stats

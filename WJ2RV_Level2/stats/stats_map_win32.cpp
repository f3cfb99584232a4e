// The counters file on Windows, written at offsets with WriteFile and read
// by its readers with ReadFile: no mapping, so a file another process cuts
// short is written whole again at the next beat. It is kept from a second
// host process in the same directory by an exclusive lock on a byte far past
// the file's end, which no reader touches. The file is opened, not created
// anew, before the lock is taken: a second writer never cuts short the file
// the first one writes.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "stats/stats_file.h"

namespace wj::stats {

struct StatsStore {
  HANDLE file = INVALID_HANDLE_VALUE;
};

namespace {

constexpr DWORD lock_offset = 0x4000'0000;  // 1 GiB: beyond any layout
constexpr std::size_t requests_at = offsetof(wj_stats_header, dump_request);
constexpr std::size_t requests_size = sizeof(wj_stats_header::dump_request);

void close_keeping_error(HANDLE handle) {
  const DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
}

OVERLAPPED at_offset(std::size_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  return at;
}

bool write_at(HANDLE file, const void* bytes, std::size_t size, std::size_t offset) {
  OVERLAPPED at = at_offset(offset);
  DWORD written = 0;
  return WriteFile(file, bytes, static_cast<DWORD>(size), &written, &at) && written == size;
}

}  // namespace

StatsStore* make_stats_store(const char* path, const void* block, std::size_t size,
                             const char*& reason, bool* lock_held) {
  reason = nullptr;
  if (lock_held != nullptr) *lock_held = false;
  const HANDLE file =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    reason = "not a regular file";
    return nullptr;
  }
  OVERLAPPED lock = at_offset(lock_offset);
  // Held while the handle is open, for the life of the process.
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lock)) {
    if (GetLastError() == ERROR_LOCK_VIOLATION && lock_held != nullptr) *lock_held = true;
    close_keeping_error(file);
    return nullptr;
  }
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file) ||
      !write_at(file, block, size, 0)) {
    close_keeping_error(file);
    return nullptr;
  }
  auto* store = new (std::nothrow) StatsStore;
  if (store == nullptr) {
    CloseHandle(file);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  store->file = file;
  return store;
}

void publish_stats(StatsStore& s, const void* block, std::size_t size,
                   std::uint64_t (&requests)[WJ_STATS_MARKETS], bool) {
  static_assert(sizeof requests == requests_size);
  const auto* bytes = static_cast<const char*>(block);
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(s.file, &length) || length.QuadPart < static_cast<LONGLONG>(size)) {
    // Cut short: written whole again, the requests as last seen.
    write_at(s.file, block, size, 0);
    return;
  }
  std::uint64_t seen[WJ_STATS_MARKETS];
  OVERLAPPED at = at_offset(requests_at);
  DWORD read = 0;
  if (ReadFile(s.file, seen, sizeof seen, &read, &at) && read == sizeof seen)
    std::memcpy(requests, seen, sizeof seen);
  write_at(s.file, bytes, requests_at, 0);
  write_at(s.file, bytes + requests_at + requests_size, size - requests_at - requests_size,
           requests_at + requests_size);
}

void close_stats_store(StatsStore* store) noexcept {
  if (store == nullptr) return;
  CloseHandle(store->file);
  delete store;
}

// Windows does not say which process holds a byte lock.
std::int64_t stats_lock_holder(const char*) noexcept { return 0; }

std::int64_t own_process_id() noexcept { return static_cast<std::int64_t>(GetCurrentProcessId()); }

}  // namespace wj::stats

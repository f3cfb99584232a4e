// Held files on Windows: the writer's handle, which the C runtime's _open
// makes sharing reading and writing but not deletion. While it is open,
// any open that asks for DELETE access fails with a sharing violation; a
// sweep opens the file for deletion and so learns, in the same step, that
// nobody holds it. Windows has no owner test here: a file another account
// wrote is told by the folder's access rules, not by this layer.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "platform/held_files.h"

namespace wj::platform {
namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t epoch_difference = 116444736000000000;

std::int64_t unix_ns(const FILETIME& time) {
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return (ticks - epoch_difference) * 100;
}

void fill_facts(const BY_HANDLE_FILE_INFORMATION& info, EntryFacts& facts) {
  const DWORD not_regular =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  facts.regular = (info.dwFileAttributes & not_regular) == 0;
  facts.owned = true;
  facts.links = info.nNumberOfLinks;
  facts.bytes = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  facts.modified_ns = unix_ns(info.ftLastWriteTime);
  facts.device = info.dwVolumeSerialNumber;
  facts.node = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    default:
      return EIO;
  }
}

}  // namespace

// The C runtime's handle already denies deletion to every other opener.
bool hold_file(std::FILE*) noexcept { return true; }

bool entry_facts(const char* path, EntryFacts& facts) noexcept {
  // Attributes only: this open conflicts with no writer's sharing.
  HANDLE file = ::CreateFileA(
      path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(file, &info) != 0;
  ::CloseHandle(file);
  if (known) fill_facts(info, facts);
  return known;
}

int remove_unheld_file(const char* path, const EntryFacts& facts) noexcept {
  HANDLE file = ::CreateFileA(path, DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return errno_of(::GetLastError());
  int result = 0;
  BY_HANDLE_FILE_INFORMATION info{};
  EntryFacts now;
  if (::GetFileInformationByHandle(file, &info) == 0) {
    result = errno_of(::GetLastError());
  } else {
    fill_facts(info, now);
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!now.regular || now.device != facts.device || now.node != facts.node ||
        now.bytes != facts.bytes || now.modified_ns != facts.modified_ns)
      result = not_the_same_file;
    // Deleted when this handle closes: the file this handle has open, not
    // whatever the name may name by then.
    else if (::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                          sizeof disposition) == 0)
      result = errno_of(::GetLastError());
  }
  ::CloseHandle(file);
  return result;
}

}  // namespace wj::platform

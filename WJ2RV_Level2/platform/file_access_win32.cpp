// The plug-in's own files on Windows: the C runtime's exclusive creation and
// a kind check, MoveFileEx without replacing.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the runtime's headers rely on its types.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_access.h"

namespace wj::platform {
namespace {

std::FILE* regular_stream(int fd, const char* mode, int& error) {
  struct _stat64 info {};
  if (::_fstat64(fd, &info) != 0) {
    // errno is saved before _close, which may overwrite it.
    error = errno;
    ::_close(fd);
    return nullptr;
  }
  if ((info.st_mode & _S_IFMT) != _S_IFREG) {
    error = not_a_regular_file;
    ::_close(fd);
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, mode);
  // Only a failed _fdopen leaves the descriptor to be closed here; on success the stream owns it
  // and fclose closes both.
  if (file == nullptr) {
    error = errno;
    ::_close(fd);
  }
  return file;
}

}  // namespace

const char* file_error_text(int error) noexcept {
  if (error == not_a_regular_file) return "not a regular file";
  return std::strerror(error);
}

// Text mode: each line feed is stored as CR LF.
std::FILE* open_append_file(const char* path, int& error) noexcept {
  const int fd = ::_open(path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_TEXT | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  return regular_stream(fd, "at", error);
}

bool names_open_file(const char*, std::FILE*) noexcept { return true; }

bool open_file_size(std::FILE* file, std::uint64_t& size) noexcept {
  struct _stat64 info {};
  if (::_fstat64(::_fileno(file), &info) != 0) return false;
  size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

std::FILE* create_new_file(const char* path, int& error) noexcept {
  const int fd = ::_open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  return regular_stream(fd, "wb", error);
}

int rename_no_replace(const char* from, const char* to) noexcept {
  if (::MoveFileExA(from, to, 0) != 0) return 0;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return EEXIST;
  if (error == ERROR_ACCESS_DENIED) return EACCES;
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ENOENT;
  return EIO;
}

bool is_symbolic_link(const char*) noexcept { return false; }

unsigned long process_id() noexcept { return ::GetCurrentProcessId(); }

}  // namespace wj::platform

// The plug-in's own files on Linux: O_NOFOLLOW, O_EXCL and O_NONBLOCK, then
// fstat for the kind of file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_access.h"

namespace wj::platform {
namespace {

constexpr mode_t new_file_mode = 0644;

// `fd` as a stream in `mode` when it is a regular file; closed otherwise.
std::FILE* regular_stream(int fd, const char* mode, int& error) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = errno;
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    error = not_a_regular_file;
    ::close(fd);
    return nullptr;
  }
  // A regular file never blocks; later writes need not see EAGAIN either.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) {
    error = errno;
    ::close(fd);
  }
  return file;
}

}  // namespace

const char* file_error_text(int error) noexcept {
  if (error == not_a_regular_file) return "not a regular file";
  // A symbolic link refused by O_NOFOLLOW gives ELOOP, whose text speaks of
  // many levels of links.
  if (error == ELOOP) return "a symbolic link, not followed";
  return std::strerror(error);
}

std::FILE* open_append_file(const char* path, int& error) noexcept {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        new_file_mode);
  if (fd < 0) {
    // A FIFO without a reader (or a device without its device) refuses a
    // writer that will not wait: ENXIO.
    error = errno == ENXIO ? not_a_regular_file : errno;
    return nullptr;
  }
  return regular_stream(fd, "a", error);
}

bool names_open_file(const char* path, std::FILE* file) noexcept {
  struct stat open_info {};
  struct stat path_info {};
  if (::fstat(::fileno(file), &open_info) != 0) return true;
  if (::lstat(path, &path_info) != 0) return false;
  return open_info.st_dev == path_info.st_dev && open_info.st_ino == path_info.st_ino;
}

bool open_file_size(std::FILE* file, std::uint64_t& size) noexcept {
  struct stat info {};
  if (::fstat(::fileno(file), &info) != 0) return false;
  size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

std::FILE* create_new_file(const char* path, int& error) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  return regular_stream(fd, "wb", error);
}

int rename_no_replace(const char* from, const char* to) noexcept {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a hard link fails on a taken
  // name just the same.
  if (::link(from, to) != 0) return errno;
  ::unlink(from);
  return 0;
}

bool is_symbolic_link(const char* path) noexcept {
  struct stat info {};
  return ::lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

unsigned long process_id() noexcept { return static_cast<unsigned long>(::getpid()); }

}  // namespace wj::platform

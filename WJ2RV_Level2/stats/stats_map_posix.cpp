// The counters file on POSIX systems: a shared mapping of a file that this
// process holds an exclusive flock on, so that two host processes in one
// directory never write one file. A file from an earlier run is replaced by
// a fresh one (renamed over it), never cut short in place: a reader that
// still maps the old one keeps reading it, without a SIGBUS.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/wall_clock.h"
#include "stats/stats_file.h"

namespace wj::stats {
namespace {

void close_keeping_errno(int fd) {
  const int error = errno;
  ::close(fd);
  errno = error;
}

// Opens and locks the file now at `path` (made if missing). -1 with errno
// set, EWOULDBLOCK when another process holds it.
int lock_current_file(const char* path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close_keeping_errno(fd);
      return -1;
    }
    // Still the file at `path`, not one renamed away meanwhile?
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      if (!S_ISREG(held.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
      }
      return fd;
    }
    ::close(fd);
  }
  errno = EBUSY;
  return -1;
}

}  // namespace

void* map_new_stats_file(const char* path, std::size_t size) {
  const int current = lock_current_file(path);
  if (current < 0) return nullptr;

  const std::string fresh = std::string(path) + "." + std::to_string(::getpid()) + ".new";
  const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    close_keeping_errno(current);
    return nullptr;
  }
  void* memory = MAP_FAILED;
  // Blocks reserved now: a write through the mapping into a sparse file on a
  // full disk would raise SIGBUS in the host.
  int error = ::flock(fd, LOCK_EX | LOCK_NB) == 0
                  ? ::posix_fallocate(fd, 0, static_cast<off_t>(size))
                  : errno;
  if (error == 0) {
    memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) error = errno;
  }
  if (error == 0) {
    write_stats_header(memory, ::getpid(), platform::wall_clock_ns());
    if (::rename(fresh.c_str(), path) != 0) error = errno;
  }
  if (error != 0) {
    if (memory != MAP_FAILED) ::munmap(memory, size);
    ::unlink(fresh.c_str());
    ::close(fd);
    ::close(current);
    errno = error;
    return nullptr;
  }
  // The lock stays with `fd` for the life of the process; the mapping too.
  ::close(current);
  return memory;
}

}  // namespace wj::stats

// Held files on Linux: a write lock of the writer's open file description
// (F_OFD_SETLK), which lasts until that description is closed, whatever
// process or pid namespace asks. A sweep asks by taking a read lock on a
// description of its own: it gets one only while no writer holds the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/held_files.h"

namespace wj::platform {
namespace {

// A lock of `type` over the whole file, for `fd`'s open file description;
// -1 with errno when refused.
int lock_whole_file(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far it grows
  lock.l_pid = 0;  // as open file description locks require
  return ::fcntl(fd, F_OFD_SETLK, &lock);
}

void fill_facts(const struct stat& info, EntryFacts& facts) {
  facts.regular = S_ISREG(info.st_mode);
  facts.owned = info.st_uid == ::geteuid();
  facts.links = static_cast<std::uint64_t>(info.st_nlink);
  facts.bytes = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  facts.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                      static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  facts.device = static_cast<std::uint64_t>(info.st_dev);
  facts.node = static_cast<std::uint64_t>(info.st_ino);
}

// The file the facts were read of, unchanged since: the same node, size and
// last write (a node freed and taken by a new file has another time).
bool same_file(const struct stat& info, const EntryFacts& facts) {
  EntryFacts now;
  fill_facts(info, now);
  return now.device == facts.device && now.node == facts.node && now.bytes == facts.bytes &&
         now.modified_ns == facts.modified_ns;
}

}  // namespace

bool hold_file(std::FILE* file) noexcept { return lock_whole_file(::fileno(file), F_WRLCK) == 0; }

bool entry_facts(const char* path, EntryFacts& facts) noexcept {
  struct stat info {};
  if (::lstat(path, &info) != 0) return false;
  fill_facts(info, facts);
  return true;
}

int remove_unheld_file(const char* path, const EntryFacts& facts) noexcept {
  // Never through a link, never waiting on a FIFO put at the name.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  int result = 0;
  struct stat open_info {};
  struct stat path_info {};
  if (::fstat(fd, &open_info) != 0) {
    result = errno;
  } else if (!S_ISREG(open_info.st_mode) || !same_file(open_info, facts)) {
    result = not_the_same_file;
  } else if (lock_whole_file(fd, F_RDLCK) != 0) {
    // A writer's lock: EAGAIN (or EACCES, which POSIX allows). Any other
    // error (no locks on this file system) leaves whether it is held open.
    result = errno == EAGAIN || errno == EACCES ? EBUSY : errno;
  } else if (::lstat(path, &path_info) != 0) {
    result = errno;
  } else if (!same_file(path_info, facts)) {
    result = not_the_same_file;
  } else if (::unlink(path) != 0) {
    result = errno;
  }
  ::close(fd);
  return result;
}

}  // namespace wj::platform

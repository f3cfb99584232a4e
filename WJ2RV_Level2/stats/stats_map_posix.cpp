// The counters file on POSIX systems, written with pwrite and read by its
// readers with pread: no mapping, so a file cut short or removed under the
// host costs a stale view, never a SIGBUS. Two host processes in one
// directory are kept apart by an exclusive flock on wjudp.stats.lock, mode
// 0600: a reader that may only read the counters cannot open the lock file,
// so cannot hold it. No link is followed: the lock file is opened
// O_NOFOLLOW, the temporary the file is made in is created O_EXCL, and the
// rename that puts it in place replaces a name, never writes through one.
// Nothing here opens a file that is not regular for reading or blocks on a
// FIFO.
#include <ace/Log_Msg.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/log_tag.h"
#include "stats/flock_holder.h"
#include "stats/stats_file.h"

namespace wj::stats {

struct StatsStore {
  std::string path;
  int lock = -1;
  int fd = -1;  // the file as last made; kept open while the process runs
  dev_t dev = 0;
  ino_t ino = 0;
  bool reported = false;  // something other than our file at `path`, reported
};

namespace {

constexpr std::size_t requests_at = offsetof(wj_stats_header, dump_request);
constexpr std::size_t requests_size = sizeof(wj_stats_header::dump_request);

void close_keeping_errno(int fd) {
  const int error = errno;
  ::close(fd);
  errno = error;
}

bool write_all(int fd, const void* bytes, std::size_t size, off_t at) {
  const auto* p = static_cast<const char*>(bytes);
  while (size != 0) {
    const ssize_t n = ::pwrite(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

// What stands at `path` in place of a regular file, or null.
const char* not_a_file(const struct stat& at) {
  if (S_ISREG(at.st_mode)) return nullptr;
  if (S_ISLNK(at.st_mode)) return "a symbolic link, not followed";
  if (S_ISFIFO(at.st_mode)) return "a FIFO, not a regular file";
  if (S_ISDIR(at.st_mode)) return "a directory, not a regular file";
  return "not a regular file";
}

// Opens and locks <path>.lock (made, 0600, if missing). -1 with errno set,
// EWOULDBLOCK when another process holds it (then `lock_held` set too);
// `reason` when the name holds something other than a regular file.
int lock_stats_file(const std::string& path, const char*& reason, bool* lock_held) {
  const std::string lock_path = path + ".lock";
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd =
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == ELOOP) reason = "its lock file is a symbolic link, not followed";
      return -1;
    }
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
      close_keeping_errno(fd);
      return -1;
    }
    if (!S_ISREG(held.st_mode)) {
      ::close(fd);
      reason = "its lock file is not a regular file";
      return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK && lock_held != nullptr) *lock_held = true;
      close_keeping_errno(fd);
      return -1;
    }
    // Still the file at the name, not one removed meanwhile?
    struct stat named {};
    if (::lstat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      // An earlier one made with wider rights is ours to narrow.
      if ((held.st_mode & 0077) != 0 && held.st_uid == ::geteuid()) ::fchmod(fd, 0600);
      return fd;
    }
    ::close(fd);
  }
  errno = EBUSY;
  return -1;
}

// Makes the file anew at `path` from `block`: a temporary written whole, then
// renamed over the name. The new file's descriptor, or -1 with errno set.
int make_file(const std::string& path, const void* block, std::size_t size, struct stat& made) {
  const std::string fresh = path + "." + std::to_string(::getpid()) + ".new";
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A temporary of this process id left by an earlier run, or a link in
    // its place: the name is removed, whatever it points at is not touched.
    if (fd < 0 && errno == EEXIST && attempt == 0) ::unlink(fresh.c_str());
  }
  if (fd < 0) return -1;
  int error = 0;
  if (!write_all(fd, block, size, 0)) error = errno != 0 ? errno : EIO;
  if (error == 0 && ::fstat(fd, &made) != 0) error = errno;
  if (error == 0 && ::rename(fresh.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(fresh.c_str());
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Makes the file anew when its name names no file or another regular file.
void renew_if_gone(StatsStore& s, const void* block, std::size_t size) {
  struct stat named {};
  if (::lstat(s.path.c_str(), &named) == 0) {
    if (const char* what = not_a_file(named); what != nullptr) {
      if (!s.reported) {
        s.reported = true;
        ACE_ERROR((LM_WARNING, WJ_LOG_TAG "%s: %s; counters no longer published there\n",
                   s.path.c_str(), what));
      }
      return;
    }
    if (named.st_dev == s.dev && named.st_ino == s.ino) return;
  } else if (errno != ENOENT) {
    return;
  }
  struct stat made {};
  const int fd = make_file(s.path, block, size, made);
  if (fd < 0) return;
  ::close(s.fd);
  s.fd = fd;
  s.dev = made.st_dev;
  s.ino = made.st_ino;
  s.reported = false;
}

}  // namespace

StatsStore* make_stats_store(const char* path, const void* block, std::size_t size,
                             const char*& reason, bool* lock_held) {
  reason = nullptr;
  if (lock_held != nullptr) *lock_held = false;
  const int lock = lock_stats_file(path, reason, lock_held);
  if (lock < 0) return nullptr;
  struct stat named {};
  if (::lstat(path, &named) == 0) {
    reason = not_a_file(named);
    if (reason != nullptr) {
      ::close(lock);
      return nullptr;
    }
  }
  std::unique_ptr<StatsStore> store(new (std::nothrow) StatsStore);
  if (store == nullptr) {
    ::close(lock);
    errno = ENOMEM;
    return nullptr;
  }
  struct stat made {};
  try {
    store->path = path;
  } catch (...) {
    ::close(lock);
    errno = ENOMEM;
    return nullptr;
  }
  const int fd = make_file(store->path, block, size, made);
  if (fd < 0) {
    close_keeping_errno(lock);
    return nullptr;
  }
  // The lock stays with its descriptor for the life of the process.
  store->lock = lock;
  store->fd = fd;
  store->dev = made.st_dev;
  store->ino = made.st_ino;
  return store.release();
}

void publish_stats(StatsStore& s, const void* block, std::size_t size,
                   std::uint64_t (&requests)[WJ_STATS_MARKETS], bool renew) {
  static_assert(sizeof requests == requests_size);
  if (renew) renew_if_gone(s, block, size);
  const auto* bytes = static_cast<const char*>(block);
  struct stat held {};
  if (::fstat(s.fd, &held) != 0 || held.st_size < static_cast<off_t>(size)) {
    // Cut short: written whole again, the requests as last seen.
    write_all(s.fd, block, size, 0);
    return;
  }
  // Read twice, taken when both agree: a reader's write under way is not
  // taken half done.
  std::uint64_t seen[WJ_STATS_MARKETS];
  std::uint64_t again[WJ_STATS_MARKETS];
  if (::pread(s.fd, seen, sizeof seen, requests_at) == static_cast<ssize_t>(sizeof seen) &&
      ::pread(s.fd, again, sizeof again, requests_at) == static_cast<ssize_t>(sizeof again) &&
      std::memcmp(seen, again, sizeof seen) == 0)
    std::memcpy(requests, seen, sizeof seen);
  write_all(s.fd, bytes, requests_at, 0);
  write_all(s.fd, bytes + requests_at + requests_size, size - requests_at - requests_size,
            static_cast<off_t>(requests_at + requests_size));
}

void close_stats_store(StatsStore* store) noexcept {
  if (store == nullptr) return;
  ::close(store->fd);
  ::close(store->lock);
  delete store;
}

std::int64_t stats_lock_holder(const char* path) noexcept {
  const int error = errno;
  std::int64_t pid = 0;
  int fd = -1;
  try {
    const std::string lock_path = std::string(path) + ".lock";
    fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } catch (...) {
    // No room for the name: the holder is not told.
  }
  if (fd >= 0) {
    pid = flock_holder(fd);
    ::close(fd);
  }
  errno = error;
  return pid;
}

std::int64_t own_process_id() noexcept { return ::getpid(); }

}  // namespace wj::stats

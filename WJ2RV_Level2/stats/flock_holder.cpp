#include "stats/flock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>

namespace wj::stats {
namespace {

// The next field of `line` separated by blanks, taken off its front.
std::string_view next_field(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

template <class T>
bool parse(std::string_view text, T& value, int base = 10) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

// A line reads "1: FLOCK  ADVISORY  WRITE 4711 fd:01:1234567 0 EOF": the
// device's major and minor numbers in hex, the inode in decimal. A waiter
// blocked on the lock reads "1: -> FLOCK ...".
std::int64_t flock_holder_in_line(std::string_view line, unsigned major, unsigned minor,
                                  std::uint64_t ino) noexcept {
  next_field(line);  // "1:"
  if (next_field(line) != "FLOCK") return 0;
  next_field(line);  // ADVISORY
  next_field(line);  // READ or WRITE
  std::int64_t pid = 0;
  if (!parse(next_field(line), pid) || pid <= 0) return 0;
  const std::string_view file = next_field(line);
  const std::size_t first = file.find(':');
  const std::size_t second = file.find(':', first == std::string_view::npos ? 0 : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return 0;
  unsigned file_major = 0;
  unsigned file_minor = 0;
  std::uint64_t file_ino = 0;
  if (!parse(file.substr(0, first), file_major, 16) ||
      !parse(file.substr(first + 1, second - first - 1), file_minor, 16) ||
      !parse(file.substr(second + 1), file_ino))
    return 0;
  return file_major == major && file_minor == minor && file_ino == ino ? pid : 0;
}

std::int64_t flock_holder(int fd) noexcept {
  const int error = errno;
  std::int64_t pid = 0;
  struct stat held {};
  const int table = ::fstat(fd, &held) == 0
                        ? ::open("/proc/locks", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                        : -1;
  if (table >= 0) {
    // Read in chunks, line by line, without allocating: a line longer than
    // any the kernel writes is skipped.
    char chunk[4096];
    char line[256];
    std::size_t used = 0;
    bool too_long = false;
    ssize_t n;
    while (pid == 0 &&
           ((n = ::read(table, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))) {
      for (ssize_t i = 0; i < n && pid == 0; ++i) {
        if (chunk[i] != '\n') {
          if (used < sizeof line) {
            line[used++] = chunk[i];
          } else {
            too_long = true;
          }
          continue;
        }
        if (!too_long)
          pid = flock_holder_in_line(std::string_view(line, used), ::major(held.st_dev),
                                     ::minor(held.st_dev), held.st_ino);
        used = 0;
        too_long = false;
      }
    }
    ::close(table);
  }
  // The table names the process that took the lock; one gone since, its
  // descriptor passed on, holds nothing and is not named.
  if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) pid = 0;
  errno = error;
  return pid;
}

}  // namespace wj::stats

// Which process holds a flock on a file, as Linux lists it in /proc/locks:
// flock locks are not seen by fcntl's F_GETLK (nor F_OFD_GETLK), so the
// kernel's table is the one place that names their holder.
#ifndef WJ2RV_LEVEL2_STATS_FLOCK_HOLDER_H
#define WJ2RV_LEVEL2_STATS_FLOCK_HOLDER_H

#include <cstdint>
#include <string_view>

namespace wj::stats {

// The pid of one line of /proc/locks, `line` without its newline, when it
// is a flock held (not waited for) on the file of device `major`:`minor`
// and inode `ino`; else 0. A pid the kernel cannot show (a holder gone, or
// in another pid namespace: "0") is 0 as well.
std::int64_t flock_holder_in_line(std::string_view line, unsigned major, unsigned minor,
                                  std::uint64_t ino) noexcept;

// The holder of a flock on the file open at `fd`, read from /proc/locks: its
// pid, or 0 when the system does not tell (no /proc, no such line, a file
// system whose device the table names otherwise, a holder that took the
// lock and is gone, its descriptor passed on). errno is kept.
std::int64_t flock_holder(int fd) noexcept;

}  // namespace wj::stats

#endif

// Files a writer holds while it writes them, and what a sweep of a shared
// folder may learn of an entry and remove. Ownership goes by what the system
// keeps for the file itself, never by a process id in its name: an id means
// nothing in another pid namespace (a container's host is often pid 1 too).
// held_files_posix.cpp on Linux, held_files_win32.cpp on Windows.
#ifndef WJ2RV_LEVEL2_PLATFORM_HELD_FILES_H
#define WJ2RV_LEVEL2_PLATFORM_HELD_FILES_H

#include <cstdint>
#include <cstdio>

namespace wj::platform {

// Holds `file`, just created for writing, for as long as it stays open: on
// Linux an open file description lock over the whole file (F_OFD_SETLK),
// which every process on the kernel sees, in any pid namespace; on Windows
// the handle itself, which the C runtime opens without FILE_SHARE_DELETE,
// so that nobody can delete the file or open it for deletion meanwhile.
// False when the system refused (a file system without locks): the file is
// then left to the sweep's age test alone.
bool hold_file(std::FILE* file) noexcept;

// The error of remove_unheld_file for a path that no longer names the file
// its facts describe; every other error is an errno value.
inline constexpr int not_the_same_file = -2;

// What a sweep learns of a folder's entry, the entry itself (a link is not
// followed).
struct EntryFacts {
  bool regular = false;          // a regular file: no link, directory, FIFO, device
  bool owned = false;            // by this process's effective user; on Windows always true
  std::uint64_t links = 0;       // the file's hard links
  std::uint64_t bytes = 0;       // its size
  std::int64_t modified_ns = 0;  // its last write (mtime), nanoseconds since 1970 UTC
                                 // (wall_clock_ns's time base)
  std::uint64_t device = 0;      // with `node`, which file it is (st_dev and st_ino; on
  std::uint64_t node = 0;        // Windows the volume's serial number and the file index)
};

// The facts of `path`; false when there is no such entry or they cannot
// be read.
bool entry_facts(const char* path, EntryFacts& facts) noexcept;

// Removes `path` unless a writer holds it (hold_file) or it is no longer the
// file `facts` describe (another file, or this one written to since: its
// node, size and last write are compared). 0 when removed; EBUSY when
// held; not_the_same_file; otherwise the error. Whenever it is not 0 the
// file is left in place, so also when whether it is held cannot be known.
// The name is checked against the file once more just before it goes, but
// POSIX removes by name: a file put at the name in the moment between
// could still go instead.
int remove_unheld_file(const char* path, const EntryFacts& facts) noexcept;

}  // namespace wj::platform

#endif

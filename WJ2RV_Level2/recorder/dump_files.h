// The dump files in the host directory: their names, and the limits on how
// many are kept and how many bytes they take.
//
// Several hosts may share one directory, in other containers too, where
// process ids repeat (each container's host may be pid 1). A dump is
// written under a part name, created new (never over a file or a link of
// that name) and held by its writer while it is written (held_files.h),
// then renamed to its dump name only when that name is free: a dump of the
// same market, second and trigger from another host takes the name with
// the writer's id added instead. Nothing here trusts a process id to tell
// whose a file is: a part is known for a leftover by nobody holding it and
// by its age, a dump for this user's by its owner.
#ifndef WJ2RV_LEVEL2_RECORDER_DUMP_FILES_H
#define WJ2RV_LEVEL2_RECORDER_DUMP_FILES_H

#include <cstddef>
#include <cstdint>

#include "decode/market.h"
#include "platform/platform.h"
#include "recorder/trigger.h"

namespace wj::recorder {

// "wjudp-<sh|sz>-<YYYYMMDD-HHMMSS>-<trigger>.pcapng" into `out` (`size`
// bytes), or with `writer` not 0 "...-<trigger>-<writer>.pcapng"; false,
// with `out` empty, when it does not fit.
bool dump_file_name(decode::Market market, const platform::LocalTime& time, Trigger trigger,
                    char* out, std::size_t size, unsigned long writer = 0) noexcept;

// Ends the name a dump is written under, after ".<writer's process id>".
inline constexpr char part_suffix[] = ".part";

// How many part names a writer tries for one dump: the first
// "<dump name>.<writer>.part", then "<dump name>.<writer>-<attempt>.part"
// for attempt 2 and on, while another host of the same id (in another pid
// namespace) or something else stands at the name.
inline constexpr unsigned part_attempts = 8;

// A part file nobody holds goes only once its last write is this old: a
// writer may be between creating it and taking its hold, or between its
// last write and the rename, and a file system may not lock at all.
inline constexpr std::int64_t stale_part_ns = 60'000'000'000;

// The part name of `attempt` (1 to part_attempts) into `out` (`size`
// bytes); false, with `out` empty, when it does not fit or `attempt` is out
// of range.
bool dump_part_name(const char* dump_name, unsigned long writer, unsigned attempt, char* out,
                    std::size_t size) noexcept;

// True for a name dump_file_name could have made, exactly: "wjudp-",
// "sh" or "sz", a date and time that exist (YYYYMMDD-HHMMSS), one of the
// trigger names, optionally "-" and a writer's id (decimal, no leading
// zero, not 0), ".pcapng"; nothing before or after.
bool is_dump_file_name(const char* name) noexcept;

// True for a name dump_part_name could have made, exactly: a dump's name
// without a writer's id, ".", a writer's id as above, optionally "-" and an
// attempt from 2 to part_attempts, ".part".
bool is_dump_part_name(const char* name) noexcept;

// Makes room in `directory` before a write. What it may remove, and only
// if the entry is a regular file (never a link, directory or anything
// else, never followed), owned by this process's effective user (on
// Windows: any owner), with one hard link only (removing another name of
// a file frees nothing), and nobody holds it:
// - a part file (is_dump_part_name) whose last write is at least
//   stale_part_ns old: a writer that ended without finishing;
// - dump files (is_dump_file_name), the oldest by their last write first
//   (then by name), until at most `keep` are left and they take at most
//   `byte_budget` bytes. Only such files count towards either limit: a
//   name with anything added or left out, another user's file or a link
//   neither counts nor goes, and a name's own date plays no part.
// Errors (a file that will not go, a directory that cannot be read) leave
// files in place; a dump that will not go still takes its room.
void limit_dump_files(const char* directory, std::size_t keep, std::uint64_t byte_budget);

}  // namespace wj::recorder

#endif

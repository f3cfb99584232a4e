// The dump files in the host directory: their names, and the limits on how
// many are kept and how many bytes they take.
//
// Several hosts may share one directory. A dump is written under a part
// name that carries its writer's process id, created new (never over a
// file or a link of that name), and renamed to its dump name only when that
// name is free: a dump of the same market, second and trigger from another
// host takes the name with the writer's id added instead.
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
bool dump_file_name(Market market, const platform::LocalTime& time, Trigger trigger, char* out,
                    std::size_t size, unsigned long writer = 0);

// Ends the name a dump is written under, after ".<writer's process id>".
inline constexpr char part_suffix[] = ".part";

// "<dump name>.<writer>.part" into `out` (`size` bytes); false, with `out`
// empty, when it does not fit.
bool dump_part_name(const char* dump_name, unsigned long writer, char* out, std::size_t size);

// True for a name dump_file_name could have made (of any trigger text).
bool is_dump_file_name(const char* name);

// True, with its writer's id, for a name dump_part_name could have made.
bool is_dump_part_name(const char* name, unsigned long& writer);

// Removes dump files from `directory`, the oldest by the time in their
// names first (then by name), until at most `keep` are left and they take
// at most `byte_budget` bytes. Only regular files count and go; a link of a
// dump's name is neither followed nor removed. Also removes the part files
// whose writer no longer runs (and this process's own: its one writer calls
// this before each write), whatever they are; a part file without a
// writer's id is left alone. Errors (a file that will not go, a directory
// that cannot be read) leave files in place.
void limit_dump_files(const char* directory, std::size_t keep, std::uint64_t byte_budget);

}  // namespace wj::recorder

#endif

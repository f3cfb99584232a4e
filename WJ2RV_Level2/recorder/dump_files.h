// The dump files in the host directory: their names, and the limit on how
// many are kept.
#ifndef WJ2RV_LEVEL2_RECORDER_DUMP_FILES_H
#define WJ2RV_LEVEL2_RECORDER_DUMP_FILES_H

#include <cstddef>

#include "decode/market.h"
#include "platform/platform.h"
#include "recorder/trigger.h"

namespace wj::recorder {

// "wjudp-<sh|sz>-<YYYYMMDD-HHMMSS>-<trigger>.pcapng" into `out` (`size`
// bytes); false, with `out` empty, when it does not fit.
bool dump_file_name(Market market, const platform::LocalTime& time, Trigger trigger, char* out,
                    std::size_t size);

// Appended to a dump's name while it is written; renamed away when whole.
inline constexpr char part_suffix[] = ".part";

// True for a name dump_file_name could have made (of any trigger text).
bool is_dump_file_name(const char* name);

// Removes dump files from `directory` until at most `keep` are left: the
// oldest by the time in their names first, then by name. Also removes every
// dump still under its part_suffix name: the one writer calls this before
// each write, so such a file was left by a process that ended while writing
// it. Errors (a file that will not go, a directory that cannot be read)
// leave files in place.
void limit_dump_files(const char* directory, std::size_t keep);

}  // namespace wj::recorder

#endif

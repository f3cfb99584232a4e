// The comment a dump carries on its triggering frame and in its section
// header: the trigger's name, what it means, and the log line it caused, as
// UTF-8 (the log lines are GBK).
#ifndef WJ2RV_LEVEL2_RECORDER_DUMP_COMMENT_H
#define WJ2RV_LEVEL2_RECORDER_DUMP_COMMENT_H

#include <cstddef>

#include "recorder/trigger.h"

namespace wj::recorder {

// Room for a comment, terminating zero included; a longer log line is cut
// at a character's end.
inline constexpr std::size_t dump_comment_size = 1024;

// Writes `gbk` as UTF-8 into `out` (`size` bytes, terminating zero
// included): the Chinese phrases of the packet error lines become their UTF-8
// spelling, any other byte of 0x80 or more becomes "\xNN", a trailing newline
// is dropped. Text that does not fit is left out whole. Returns the length
// written.
std::size_t log_line_as_utf8(const char* gbk, char* out, std::size_t size) noexcept;

// "<name>: <what it means>", then "; log: <log line>" when there is one
// (null or empty: none).
void write_dump_comment(Trigger trigger, const char* log_line, char* out,
                        std::size_t size) noexcept;

}  // namespace wj::recorder

#endif

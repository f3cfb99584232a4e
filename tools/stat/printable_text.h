// Text fields of a counters file as a terminal may show them: a damaged or
// hostile file may put escape sequences in them.
#ifndef WJ_TOOLS_STAT_PRINTABLE_TEXT_H
#define WJ_TOOLS_STAT_PRINTABLE_TEXT_H

#include <string>
#include <string_view>

namespace wj::stat {

// `text` with every byte outside printable ASCII (control characters,
// DEL, and bytes of 0x80 and above, which include the C1 controls) written
// as \xHH, and a backslash as "\\": what comes out is printable ASCII.
std::string printable(std::string_view text);

}  // namespace wj::stat

#endif

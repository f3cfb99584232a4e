// One ExtHqRecord as a line of text for a person: used by wj2rv_quote_host and by
// the tools that decode captured records.
#ifndef WJ_TOOLS_COMMON_RECORD_TEXT_H
#define WJ_TOOLS_COMMON_RECORD_TEXT_H

#include <cstddef>
#include <optional>
#include <string>

#include "decode/market.h"
#include "wj2rv_level2.h"

namespace wj::tools {

inline constexpr std::size_t record_size = EXT_HQ_RECORD_SIZE;

// Book levels of each side that a line shows unless told otherwise.
inline constexpr int default_text_levels = 3;

// The market that the ID's first two bytes name, "SH" or "SZ"; none for any
// other ID. Reads bytes 12 and 13 of the record at `record`.
std::optional<decode::Market> record_market(const unsigned char* record);

// Appends one line, without a newline, describing the record at `record`;
// reads exactly record_size bytes there and nothing else. Shows `levels`
// levels of each book side (clamped to 0..10). The line reads:
//   SH600000 20240102 09:30:00 mf=0 px1=10.000 px2=... px3=... px4=...
//   total1=... total2=... count=... scaled=... s1=[p x q ...] s2=[...]
// The ID is the text up to its first NUL within its 8 bytes, bytes outside
// printable ASCII (and '\') written as \xNN; "-" when it is empty.
// hq_time, taken as the low 32 bits of HHMMSS x 10000, reads as HH:MM:SS;
// a value that is not a whole clock time is shown raw as "t?<signed value>".
// Doubles print with three decimals, or in shortest form when not finite or
// at least 1e15 in magnitude. The text does not depend on the C locale.
void append_record_text(std::string& out, const unsigned char* record,
                        int levels = default_text_levels);

// append_record_text into a new string.
std::string record_text(const unsigned char* record, int levels = default_text_levels);

}  // namespace wj::tools

#endif

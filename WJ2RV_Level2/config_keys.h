// The keys the plug-in reads from zqtsvr.ini's [HQDATABASE_EX], and what
// it makes of the section's other lines: the receiver thread logs the
// lines it cannot use, wj2rv_stat --config lists them.
#ifndef WJ2RV_LEVEL2_CONFIG_KEYS_H
#define WJ2RV_LEVEL2_CONFIG_KEYS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

namespace wj {

inline constexpr const char* config_section = "HQDATABASE_EX";

// How a key's value is read: read_profile_int or read_profile_string.
enum class KeyKind { integer, text };

struct ConfigKey {
  const char* name;
  KeyKind kind;
};

// Every key the plug-in reads, in the order read_config reads them.
inline constexpr ConfigKey config_keys[] = {
    {"WJ_UDP_PORT_SH", KeyKind::integer},  {"WJ_UDP_PORT_SZ", KeyKind::integer},
    {"WJ_UDP_RCVBUF", KeyKind::integer},   {"WJ_UDP_STATS", KeyKind::integer},
    {"WJ_UDP_RECORDER", KeyKind::integer}, {"WJ_UDP_DUMP_MB", KeyKind::integer},
    {"WJ_UDP_DUMPS_MB", KeyKind::integer}, {"WJ_UDP_LOG_MB", KeyKind::integer},
    {"WJ_UDP_GROUP_SH", KeyKind::text},    {"WJ_UDP_IFACE_SH", KeyKind::text},
    {"WJ_UDP_SOURCE_SH", KeyKind::text},   {"WJ_UDP_GROUP_SZ", KeyKind::text},
    {"WJ_UDP_IFACE_SZ", KeyKind::text},    {"WJ_UDP_SOURCE_SZ", KeyKind::text},
    {"WJ_UDP_REJOIN_S", KeyKind::integer}, {"WJ_UDP_LOG_DIR", KeyKind::text},
    {"WJ_UDP_STATS_DIR", KeyKind::text},   {"WJ_UDP_DUMP_DIR", KeyKind::text},
};
inline constexpr std::size_t config_key_count = sizeof config_keys / sizeof config_keys[0];

// The index of the key `name` (ASCII case ignored) in config_keys; -1 for
// none. Also its bit in the counters file's key masks.
int config_key_index(std::string_view name);

// The prefix of the plug-in's keys: other names in the section are left to
// the host that shares the file.
inline constexpr std::string_view plugin_key_prefix = "WJ_";

// What the plug-in makes of one line of its section.
enum class LineUse {
  used,           // a key it reads, its first line of that name
  comment,        // starts with ';' or '#'
  not_its_own,    // a name without the plug-in's prefix: the host's
  not_key_value,  // a name of the plug-in's without '=' (its default is used), or no name
  unknown_key,    // the plug-in's prefix, but no key it reads (a typo)
  repeated,       // a key read already: only its first line counts
  no_digits,      // a number key whose value has no digits: read as 0
};

// Whether the plug-in ignores the line or reads it as 0: wj2rv_stat
// --config then exits 1. The receiver logs each but no_digits, which is
// also how a market is left closed on purpose ("off").
constexpr bool is_ignored(LineUse use) noexcept {
  return use != LineUse::used && use != LineUse::comment && use != LineUse::not_its_own;
}

// Why, in a few words, for a line whose use is_ignored.
const char* line_use_text(LineUse use) noexcept;

struct SectionLine {
  std::string_view name;
  bool has_value;
  std::string_view value;
  LineUse use;
  int key;  // the index in config_keys; -1 for none
};

// Calls `visit(context, line)` for each line of [HQDATABASE_EX] in the
// loaded `profile`, in the file's order; the views point into the profile's
// text and live as long as the call. False when the lines could not be had
// (memory ran short); no allocation otherwise.
using SectionLineVisitor = void (*)(void* context, const SectionLine& line);
bool for_each_section_line(const platform::Profile& profile, SectionLineVisitor visit,
                           void* context);

// Whether read_profile_int finds a digit in `value` (blanks, a sign and a
// pair of quotes around it skipped), so that it does not read it as 0 by
// default.
bool has_leading_digit(std::string_view value) noexcept;

// A size key in MiB is used when from 1 to `max_mib`.
constexpr bool mib_in_range(std::int32_t mib, std::uint32_t max_mib) noexcept {
  return mib >= 1 && static_cast<std::uint32_t>(mib) <= max_mib;
}

}  // namespace wj

#endif

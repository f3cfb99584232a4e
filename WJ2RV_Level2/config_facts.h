// What the receiver made of zqtsvr.ini, as its counters file keeps it
// (wj_stats_config in wj2rv_stats.h): how the file was read, where each
// key's value came from, and the lines of its section it ignored.
#ifndef WJ2RV_LEVEL2_CONFIG_FACTS_H
#define WJ2RV_LEVEL2_CONFIG_FACTS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config_keys.h"
#include "platform/platform.h"
#include "wj2rv_stats.h"

namespace wj {

// Copies `text` into `field` (`size` bytes), zero-terminated and
// zero-padded to its end. A longer text is cut to leave the zero, and never
// within a UTF-8 character: the cut moves back past continuation bytes.
// Returns the bytes kept.
std::size_t put_text(char* field, std::size_t size, std::string_view text);

template <std::size_t N>
std::size_t put_text(char (&field)[N], std::string_view text) {
  return put_text(field, N, text);
}

// How the counters file tells a load of zqtsvr.ini (WJ_STATS_INI_*).
std::uint64_t ini_load_code(platform::Profile::Load load);

// Sets key `name`'s bit (its index in config_keys) in `mask`.
void mark_key(std::uint64_t& mask, std::string_view name);

// The keys the loaded `profile` gives a value, as bits of config_keys.
std::uint64_t keys_in_file(const platform::Profile& profile);

// Counts `line` in `facts` when the plug-in ignores it (is_ignored) and
// keeps it as "<name>: <why>" while fewer than WJ_STATS_IGNORED_SHOWN are
// kept; a long name is cut so that the reason stays whole.
void note_ignored_line(wj_stats_config& facts, const SectionLine& line);

}  // namespace wj

#endif

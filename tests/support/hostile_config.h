// A counters file header's configuration block at the ends of its fields'
// ranges: every code unknown, every count and mask all ones, the sizes at
// the 64-bit signed extremes. The readers must show it without trusting any
// of it; the tests and the fuzzers' seeds start from it.
#ifndef WJ2RV_TESTS_SUPPORT_HOSTILE_CONFIG_H
#define WJ2RV_TESTS_SUPPORT_HOSTILE_CONFIG_H

#include <cstdint>
#include <limits>

#include "wj2rv_stats.h"

namespace wj::test {

inline void make_config_numbers_hostile(wj_stats_config& c) {
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  c.ini_load = WJ_STATS_INI_FAILED;
  c.ini_error = min;
  c.folder_from = ~std::uint64_t{0};
  c.key_count = ~std::uint64_t{0};
  c.keys_in_file = c.keys_refused = ~std::uint64_t{0};
  c.dump_mb = min;
  c.log_mb = max;
  c.ignored_lines = ~std::uint64_t{0};
}

}  // namespace wj::test

#endif

// Differences of times a counters file holds, which a damaged or hostile
// file may set anywhere in the 64-bit range: worked out without overflow.
#ifndef WJ_TOOLS_STAT_SATURATING_TIME_H
#define WJ_TOOLS_STAT_SATURATING_TIME_H

#include <cstdint>
#include <limits>

namespace wj::stat {

// later - earlier, held to the int64 range instead of overflowing.
constexpr std::int64_t saturating_sub(std::int64_t later, std::int64_t earlier) {
  std::int64_t d = 0;
  if (!__builtin_sub_overflow(later, earlier, &d)) return d;
  return earlier < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
}

// Seconds from `earlier_ns` to `later_ns`.
constexpr double seconds_between(std::int64_t later_ns, std::int64_t earlier_ns) {
  return static_cast<double>(saturating_sub(later_ns, earlier_ns)) / 1e9;
}

}  // namespace wj::stat

#endif

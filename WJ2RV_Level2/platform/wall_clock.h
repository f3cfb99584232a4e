// The wall clock, the time base of the counters file, the flight recorder's
// dumps and the kernel's receive times.
#ifndef WJ2RV_LEVEL2_PLATFORM_WALL_CLOCK_H
#define WJ2RV_LEVEL2_PLATFORM_WALL_CLOCK_H

#include <chrono>
#include <cstdint>

namespace wj::platform {

// Nanoseconds since 1970-01-01 UTC.
inline std::int64_t wall_clock_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace wj::platform

#endif

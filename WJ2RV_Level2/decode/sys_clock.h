// The local clock as the decoders see it: read once per datagram.
#ifndef WJ2RV_LEVEL2_SYS_CLOCK_H
#define WJ2RV_LEVEL2_SYS_CLOCK_H

#include <cstdint>

#include "platform/platform.h"

namespace wj {

struct SysClock {
  std::int32_t date;     // year * 10000 + month * 100 + day
  std::int32_t hhmmss;   // hour * 10000 + minute * 100 + second
  std::int32_t seconds;  // hour * 3600 + minute * 60 + second
};

inline SysClock make_sys_clock(const platform::LocalTime& t) {
  return SysClock{t.year * 10000 + t.month * 100 + t.day,
                  t.hour * 10000 + t.minute * 100 + t.second,
                  t.hour * 3600 + t.minute * 60 + t.second};
}

// Where a packet error line takes its local date and time from: the clock
// read anew for each line (the receiver's default; the datagram's own time
// was read before the walk began, possibly in the second before), or a
// fixed time (a capture's replay, which knows only the datagram's moment;
// tests).
struct LogClock {
  SysClock (*read)(const void* context) = &read_local;
  const void* context = nullptr;

  SysClock now() const { return read(context); }

  static SysClock read_local(const void*) { return make_sys_clock(platform::local_time()); }
  static SysClock read_fixed(const void* time) { return *static_cast<const SysClock*>(time); }
  // Always `time`, which must outlive the clock.
  static LogClock fixed(const SysClock& time) { return LogClock{&read_fixed, &time}; }
};

}  // namespace wj

#endif

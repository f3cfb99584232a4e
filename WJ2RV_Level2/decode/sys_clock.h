// The local clock as the decoders see it: read once per datagram.
#ifndef WJ2RV_LEVEL2_DECODE_SYS_CLOCK_H
#define WJ2RV_LEVEL2_DECODE_SYS_CLOCK_H

#include <cstdint>

#include "platform/platform.h"

namespace wj::decode {

struct SysClock {
  std::int32_t date;     // year * 10000 + month * 100 + day
  std::int32_t hhmmss;   // hour * 10000 + minute * 100 + second
  std::int32_t seconds;  // hour * 3600 + minute * 60 + second
};

inline SysClock make_sys_clock(const platform::LocalTime& t) noexcept {
  return SysClock{t.year * 10000 + t.month * 100 + t.day,
                  t.hour * 10000 + t.minute * 100 + t.second,
                  t.hour * 3600 + t.minute * 60 + t.second};
}

}  // namespace wj::decode

#endif

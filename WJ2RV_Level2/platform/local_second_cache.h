// The last second of the clock turned into local time, shared by the threads
// that ask for it without a lock.
//
// A reader that finds the second it asks for gets its conversion whole, or
// nothing: the fields are read between two readings of a sequence number
// that a writer makes odd for the time it writes. A reader that finds
// nothing converts for itself and offers its conversion. Only one writer
// writes at a time; a thread that comes upon another writing leaves the
// cache as it is.
#ifndef WJ2RV_LEVEL2_PLATFORM_LOCAL_SECOND_CACHE_H
#define WJ2RV_LEVEL2_PLATFORM_LOCAL_SECOND_CACHE_H

#include <atomic>
#include <cstdint>
#include <limits>

#include "platform/platform.h"

namespace wj::platform {

class LocalSecondCache {
 public:
  // True, with `local` set, when the cache holds the conversion of `second`.
  bool find(std::int64_t second, LocalTime& local) const noexcept {
    const std::uint32_t begin = sequence_.load(std::memory_order_acquire);
    if ((begin & 1u) != 0) return false;
    const std::int64_t held = second_.load(std::memory_order_relaxed);
    const LocalTime read{field(0), field(1), field(2), field(3), field(4), field(5)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) != begin || held != second) return false;
    local = read;
    return true;
  }

  void offer(std::int64_t second, const LocalTime& local) noexcept {
    if (writing_.test_and_set(std::memory_order_acquire)) return;
    const std::uint32_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    second_.store(second, std::memory_order_relaxed);
    const int values[fields] = {local.year, local.month,  local.day,
                                local.hour, local.minute, local.second};
    for (int i = 0; i < fields; ++i) fields_[i].store(values[i], std::memory_order_relaxed);
    sequence_.store(sequence + 2, std::memory_order_release);
    writing_.clear(std::memory_order_release);
  }

 private:
  static constexpr int fields = 6;

  int field(int i) const noexcept { return fields_[i].load(std::memory_order_relaxed); }

  std::atomic<std::uint32_t> sequence_{0};
  std::atomic<std::int64_t> second_{std::numeric_limits<std::int64_t>::min()};  // none yet
  std::atomic<int> fields_[fields] = {};
  std::atomic_flag writing_ = ATOMIC_FLAG_INIT;
};

}  // namespace wj::platform

#endif

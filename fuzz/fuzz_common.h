// What every fuzz target shares: an exactly sized copy of the input, so the
// address sanitizer sees any read past its end, and the checks every delivery
// must pass.
#ifndef WJ2RV_FUZZ_COMMON_H
#define WJ2RV_FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "decode/sys_clock.h"
#include "wj2rv_level2.h"

namespace wj::fuzz {

// A heap copy of exactly `size` bytes (null for an empty input).
inline std::unique_ptr<char[]> exact_copy(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return nullptr;
  std::unique_ptr<char[]> copy(new char[size]);
  std::memcpy(copy.get(), data, size);
  return copy;
}

[[noreturn]] inline void fail() { __builtin_trap(); }

// One delivered record: its exchange letters, its market flag, zero bytes
// where the layout has no field, and a market date and time that passed the
// time test against `now`.
inline void check_record(const ExtHqRecord& r, char exchange_letter, const decode::SysClock& now) {
  if (r.ID[0] != 'S' || r.ID[1] != exchange_letter) fail();
  if (r.market_flag != (exchange_letter == 'Z' ? 1 : 0)) fail();
  if (r.hq_date != now.date || r.hq_time == 0) fail();
  const std::int32_t t = r.hq_time / 10000;
  const std::int64_t market_seconds = (t / 10000) * 3600 + (t / 100) % 100 * 60 + t % 100;
  if (market_seconds > std::int64_t{now.seconds} + 3600) fail();

  const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
  const struct {
    std::size_t offset, size;
  } zero_areas[] = {{0, 4}, {20, 29}, {50, 2}, {60, 8}, {428, 8}, {448, 44}};
  for (const auto& area : zero_areas) {
    for (std::size_t i = 0; i < area.size; ++i) {
      if (bytes[area.offset + i] != 0) fail();
    }
  }
}

// A delivery: 1 to 200 records of 492 bytes.
inline void check_delivery(const ExtHqRecord* records, int count, int record_size,
                           char exchange_letter, const decode::SysClock& now) {
  if (records == nullptr || count < 1 || count > 200 || record_size != EXT_HQ_RECORD_SIZE) fail();
  for (int i = 0; i < count; ++i) check_record(records[i], exchange_letter, now);
}

// A log text: whole, one line ending in its line feed.
inline void check_log_text(const char* text) {
  const std::size_t n = std::strlen(text);
  if (n == 0 || text[n - 1] != '\n') fail();
}

}  // namespace wj::fuzz

#endif

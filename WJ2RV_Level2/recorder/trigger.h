// What made a flight recorder dump, by kind.
#ifndef WJ2RV_LEVEL2_RECORDER_TRIGGER_H
#define WJ2RV_LEVEL2_RECORDER_TRIGGER_H

#include <cstddef>
#include <cstdint>

namespace wj::recorder {

// What made a dump; each kind is limited on its own (per_kind_interval).
enum class Trigger : std::uint8_t {
  bad_header,       // a first byte other than '#'
  bad_type,         // a byte that is no record type
  cut,              // a record cut short by the end of the datagram
  oversized,        // a datagram over its read's limit
  time_rejected,    // a record the time test rejected
  clock_backwards,  // a market clock record older than the market clock
  kernel_drops,     // the socket's drop count rose
  operator_request  // wj2rv_stat --dump
};
inline constexpr std::size_t trigger_kinds = 8;

// "bad_header", "bad_type", "cut", "oversized", "time_rejected",
// "clock_backwards", "kernel_drops", "operator_request": the name in the
// dump's file name and comment.
const char* trigger_name(Trigger trigger) noexcept;

}  // namespace wj::recorder

#endif

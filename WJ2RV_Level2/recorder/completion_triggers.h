// Which flight recorder triggers one completion caused, from what is known
// of it once its datagram was decoded; and which log line each of them
// caused. No I/O, no state: the receiver gathers the facts.
#ifndef WJ2RV_LEVEL2_RECORDER_COMPLETION_TRIGGERS_H
#define WJ2RV_LEVEL2_RECORDER_COMPLETION_TRIGGERS_H

#include <cstddef>
#include <cstdint>

#include "decode/feed_decoder.h"
#include "recorder/trigger.h"

namespace wj::recorder {

struct CompletionFacts {
  bool oversized = false;          // a datagram the size rule kept from the decoder
  bool decoded = false;            // a packet was walked: the tally below is its
  decode::PacketTally tally{};     // with the records the walk delivered
  std::uint32_t log_lines = 0;     // lines the walk logged
  std::int64_t drops_before = -1;  // the socket's drop count before this datagram; -1: not known
  std::int64_t drops_now = -1;     // as it came with this datagram; -1: not known
};

// Where a trigger's log line is found.
enum class LogLineSource : std::uint8_t {
  none,
  first,  // the first line logged during the walk
  last,   // the last one
  clock   // the "market time error" line, made from the tally
};

struct CompletionTrigger {
  Trigger trigger;
  LogLineSource line;
  bool operator==(const CompletionTrigger&) const = default;
};

// At most one of each kind, operator_request never (it comes with the tick).
inline constexpr std::size_t max_completion_triggers = 5;

struct CompletionTriggers {
  CompletionTrigger list[max_completion_triggers];
  std::size_t count = 0;
};

// In this order: the walk's end (bad_header, bad_type, cut) or oversized;
// time_rejected when convertible records were not delivered; clock_backwards;
// kernel_drops when the 32-bit drop count changed (a known count after a
// known one).
CompletionTriggers completion_triggers(const CompletionFacts& facts) noexcept;

// The "market time error, prev_time = %d, cur_time = %d\n" line of the
// tally's first backwards clock record, into `out`.
void format_clock_line(const decode::PacketTally& tally, char* out, std::size_t size) noexcept;

}  // namespace wj::recorder

#endif

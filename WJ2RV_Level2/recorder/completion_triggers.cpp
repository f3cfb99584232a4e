#include "recorder/completion_triggers.h"

#include <cstdio>

namespace wj::recorder {

CompletionTriggers completion_triggers(const CompletionFacts& facts) noexcept {
  CompletionTriggers out;
  const auto add = [&out](Trigger trigger, LogLineSource line) {
    out.list[out.count++] = CompletionTrigger{trigger, line};
  };
  const decode::PacketTally& tally = facts.tally;
  if (facts.oversized) add(Trigger::oversized, LogLineSource::none);
  if (facts.decoded) {
    // A bad byte's line is the walk's last: nothing is walked after it.
    switch (tally.end) {
      case decode::PacketEnd::whole:
        break;
      case decode::PacketEnd::bad_header:
        add(Trigger::bad_header, LogLineSource::last);
        break;
      case decode::PacketEnd::bad_type:
        add(Trigger::bad_type, LogLineSource::last);
        break;
      case decode::PacketEnd::cut:
        add(Trigger::cut, LogLineSource::none);
        break;
    }
    if (tally.time_rejected() != 0) {
      // The time test logs each record it rejects for its time (not one
      // without a date or time); the walk's other line, if any, is its end's.
      const bool ended_on_line =
          tally.end == decode::PacketEnd::bad_header || tally.end == decode::PacketEnd::bad_type;
      const std::uint32_t own_lines =
          facts.log_lines - (ended_on_line && facts.log_lines > 0 ? 1 : 0);
      add(Trigger::time_rejected, own_lines > 0 ? LogLineSource::first : LogLineSource::none);
    }
    if (tally.clock_backwards != 0) add(Trigger::clock_backwards, LogLineSource::clock);
  }
  if (facts.drops_before >= 0 && facts.drops_now >= 0 &&
      static_cast<std::uint32_t>(facts.drops_now) != static_cast<std::uint32_t>(facts.drops_before))
    add(Trigger::kernel_drops, LogLineSource::none);
  return out;
}

void format_clock_line(const decode::PacketTally& tally, char* out, std::size_t size) noexcept {
  if (size == 0) return;
  std::snprintf(out, size, decode::clock_error_format, tally.backwards_prev_time,
                tally.backwards_cur_time);
}

}  // namespace wj::recorder

// What one completion triggers in the flight recorder, and which log line
// goes with each trigger.
#include "recorder/completion_triggers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wj {
namespace {

using recorder::Trigger;

// One set of facts and the exact list it must yield, in order; an empty `want` means that the
// completion triggers nothing.
struct Case {
  const char* name;
  CompletionFacts facts;
  std::vector<CompletionTrigger> want;
};

// Facts of a datagram that was decoded. Time rejections have no parameter of their own: they show
// as `convertible` exceeding `delivered`, so 3 and 1 stand for two rejected records.
CompletionFacts walked(PacketEnd end, std::uint32_t convertible, std::uint32_t delivered,
                       std::uint32_t log_lines, std::uint32_t backwards = 0) {
  CompletionFacts f;
  f.decoded = true;
  f.tally.end = end;
  f.tally.convertible = convertible;
  f.tally.clock_backwards = backwards;
  f.tally.delivered = delivered;
  // The line count tells a logged rejection from a silent one. With a bad type and 2 lines, the
  // first is the rejection's; with only 1, that line is the bad type's and the rejection gets
  // `L::none`.
  f.log_lines = log_lines;
  return f;
}

// Adds drop counts to any other facts. -1 on either side means the count is not known, and then no
// trigger is expected. A lower count now is still a rise when the 32-bit counter wrapped, as from
// 0xFFFFFFFF to 0.
CompletionFacts with_drops(CompletionFacts f, std::int64_t before, std::int64_t now) {
  f.drops_before = before;
  f.drops_now = now;
  return f;
}

CompletionFacts oversized() {
  CompletionFacts f;
  f.oversized = true;
  return f;
}

// Serves the failure message only; the line source appears as its enum number after the slash.
std::string text(const std::vector<CompletionTrigger>& list) {
  std::string s;
  for (const CompletionTrigger& t : list) {
    s += recorder::trigger_name(t.trigger);
    s += "/" + std::to_string(static_cast<int>(t.line)) + " ";
  }
  return s;
}

TEST(CompletionTriggers, FollowTheCompletionsFacts) {
  using L = LogLineSource;
  // The order within each list matters: how the packet ended comes first, then time rejection,
  // clock and kernel drops. Repeats collapse: in the last case three rejected records and two
  // backward clock steps give one trigger each.
  const std::vector<Case> cases = {
      {"a whole packet, all delivered", walked(PacketEnd::whole, 3, 3, 0), {}},
      {"nothing decoded: a foreign datagram", CompletionFacts{}, {}},
      {"bad first byte", walked(PacketEnd::bad_header, 0, 0, 1), {{Trigger::bad_header, L::last}}},
      {"bad type after delivered records",
       walked(PacketEnd::bad_type, 2, 2, 1),
       {{Trigger::bad_type, L::last}}},
      {"cut record", walked(PacketEnd::cut, 1, 1, 0), {{Trigger::cut, L::none}}},
      {"oversized", oversized(), {{Trigger::oversized, L::none}}},
      {"time rejected, logged",
       walked(PacketEnd::whole, 3, 1, 2),
       {{Trigger::time_rejected, L::first}}},
      // A record without a date or time fails the test silently.
      {"time rejected, silently",
       walked(PacketEnd::whole, 1, 0, 0),
       {{Trigger::time_rejected, L::none}}},
      {"time rejected, then a bad type",
       walked(PacketEnd::bad_type, 2, 1, 2),
       {{Trigger::bad_type, L::last}, {Trigger::time_rejected, L::first}}},
      {"silently rejected, then a bad type: its line is the bad type's",
       walked(PacketEnd::bad_type, 2, 1, 1),
       {{Trigger::bad_type, L::last}, {Trigger::time_rejected, L::none}}},
      {"clock backwards",
       walked(PacketEnd::whole, 0, 0, 0, 1),
       {{Trigger::clock_backwards, L::clock}}},
      {"drops rose",
       with_drops(walked(PacketEnd::whole, 1, 1, 0), 5, 7),
       {{Trigger::kernel_drops, L::none}}},
      {"drops rose across 2^32",
       with_drops(CompletionFacts{}, 0xFFFFFFFF, 0),
       {{Trigger::kernel_drops, L::none}}},
      {"drops unchanged", with_drops(walked(PacketEnd::whole, 1, 1, 0), 7, 7), {}},
      {"drops first known", with_drops(walked(PacketEnd::whole, 1, 1, 0), -1, 7), {}},
      {"drops not known with this datagram",
       with_drops(walked(PacketEnd::whole, 1, 1, 0), 7, -1),
       {}},
      {"everything a walk can cause at once",
       with_drops(walked(PacketEnd::cut, 4, 1, 3, 2), 0, 1),
       {{Trigger::cut, L::none},
        {Trigger::time_rejected, L::first},
        {Trigger::clock_backwards, L::clock},
        {Trigger::kernel_drops, L::none}}},
  };
  for (const Case& c : cases) {
    const CompletionTriggers got = completion_triggers(c.facts);
    // Only the first `count` entries of `got.list` belong to the result; as a vector they compare
    // by length, order and content at once.
    const std::vector<CompletionTrigger> list(got.list, got.list + got.count);
    EXPECT_EQ(list, c.want) << c.name << ": got " << text(list) << ", want " << text(c.want);
  }
}

TEST(CompletionTriggers, ClockLineIsTheOnePrinted) {
  PacketTally tally{};
  // Two backward steps, yet one line is expected, built from the single stored pair of times. The
  // negative time must print signed, and the newline is part of the text.
  tally.clock_backwards = 2;
  tally.backwards_prev_time = 93000;
  tally.backwards_cur_time = -5;
  char line[96];
  format_clock_line(tally, line, sizeof line);
  EXPECT_STREQ(line, "market time error, prev_time = 93000, cur_time = -5\n");
}

}  // namespace
}  // namespace wj

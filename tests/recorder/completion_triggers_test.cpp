// What one completion triggers in the flight recorder, and which log line
// goes with each trigger.
#include "recorder/completion_triggers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wj {
namespace {

using recorder::Trigger;

struct Case {
  const char* name;
  recorder::CompletionFacts facts;
  std::vector<recorder::CompletionTrigger> want;
};

// A decoded datagram's walk, as its tally and the log lines it wrote say.
struct Walk {
  decode::PacketEnd end = decode::PacketEnd::whole;
  std::uint32_t convertible = 0, delivered = 0, log_lines = 0, backwards = 0;
};

recorder::CompletionFacts walked(const Walk& walk) {
  recorder::CompletionFacts f;
  f.decoded = true;
  f.tally.end = walk.end;
  f.tally.convertible = walk.convertible;
  f.tally.clock_backwards = walk.backwards;
  f.tally.delivered = walk.delivered;
  f.log_lines = walk.log_lines;
  return f;
}

recorder::CompletionFacts with_drops(recorder::CompletionFacts f, std::int64_t before,
                                     std::int64_t now) {
  f.drops_before = before;
  f.drops_now = now;
  return f;
}

recorder::CompletionFacts oversized() {
  recorder::CompletionFacts f;
  f.oversized = true;
  return f;
}

std::string text(const std::vector<recorder::CompletionTrigger>& list) {
  std::string s;
  for (const recorder::CompletionTrigger& t : list) {
    s += recorder::trigger_name(t.trigger);
    s += "/" + std::to_string(static_cast<int>(t.line)) + " ";
  }
  return s;
}

TEST(CompletionTriggers, FollowTheCompletionsFacts) {
  using L = recorder::LogLineSource;
  const std::vector<Case> cases = {
      {"a whole packet, all delivered", walked({.convertible = 3, .delivered = 3}), {}},
      {"nothing decoded: a foreign datagram", recorder::CompletionFacts{}, {}},
      {"bad first byte",
       walked({.end = decode::PacketEnd::bad_header, .log_lines = 1}),
       {{Trigger::bad_header, L::last}}},
      {"bad type after delivered records",
       walked(
           {.end = decode::PacketEnd::bad_type, .convertible = 2, .delivered = 2, .log_lines = 1}),
       {{Trigger::bad_type, L::last}}},
      {"cut record",
       walked({.end = decode::PacketEnd::cut, .convertible = 1, .delivered = 1}),
       {{Trigger::cut, L::none}}},
      {"oversized", oversized(), {{Trigger::oversized, L::none}}},
      {"time rejected, logged",
       walked({.convertible = 3, .delivered = 1, .log_lines = 2}),
       {{Trigger::time_rejected, L::first}}},
      // A record without a date or time fails the test silently.
      {"time rejected, silently", walked({.convertible = 1}), {{Trigger::time_rejected, L::none}}},
      {"time rejected, then a bad type",
       walked(
           {.end = decode::PacketEnd::bad_type, .convertible = 2, .delivered = 1, .log_lines = 2}),
       {{Trigger::bad_type, L::last}, {Trigger::time_rejected, L::first}}},
      {"silently rejected, then a bad type: its line is the bad type's",
       walked(
           {.end = decode::PacketEnd::bad_type, .convertible = 2, .delivered = 1, .log_lines = 1}),
       {{Trigger::bad_type, L::last}, {Trigger::time_rejected, L::none}}},
      {"clock backwards", walked({.backwards = 1}), {{Trigger::clock_backwards, L::clock}}},
      {"drops rose",
       with_drops(walked({.convertible = 1, .delivered = 1}), 5, 7),
       {{Trigger::kernel_drops, L::none}}},
      {"drops rose across 2^32",
       with_drops(recorder::CompletionFacts{}, 0xFFFFFFFF, 0),
       {{Trigger::kernel_drops, L::none}}},
      {"drops unchanged", with_drops(walked({.convertible = 1, .delivered = 1}), 7, 7), {}},
      {"drops first known", with_drops(walked({.convertible = 1, .delivered = 1}), -1, 7), {}},
      {"drops not known with this datagram",
       with_drops(walked({.convertible = 1, .delivered = 1}), 7, -1),
       {}},
      {"everything a walk can cause at once",
       with_drops(walked({.end = decode::PacketEnd::cut,
                          .convertible = 4,
                          .delivered = 1,
                          .log_lines = 3,
                          .backwards = 2}),
                  0, 1),
       {{Trigger::cut, L::none},
        {Trigger::time_rejected, L::first},
        {Trigger::clock_backwards, L::clock},
        {Trigger::kernel_drops, L::none}}},
  };
  for (const Case& c : cases) {
    const recorder::CompletionTriggers got = recorder::completion_triggers(c.facts);
    const std::vector<recorder::CompletionTrigger> list(got.list, got.list + got.count);
    EXPECT_EQ(list, c.want) << c.name << ": got " << text(list) << ", want " << text(c.want);
  }
}

TEST(CompletionTriggers, ClockLineIsTheOnePrinted) {
  decode::PacketTally tally{};
  tally.clock_backwards = 2;
  tally.backwards_prev_time = 93000;
  tally.backwards_cur_time = -5;
  char line[96];
  recorder::format_clock_line(tally, line, sizeof line);
  EXPECT_STREQ(line, "market time error, prev_time = 93000, cur_time = -5\n");
}

}  // namespace
}  // namespace wj

// wj2rv_stat --check: a snapshot against warning and critical ranges (see
// check_range.h), as a monitoring plugin reports it: one line, "WJ2RV
// <STATE> - <reasons> | <performance data>", and the state as exit status.
#ifndef WJ_TOOLS_STAT_STATS_CHECK_H
#define WJ_TOOLS_STAT_STATS_CHECK_H

#include <optional>
#include <string>

#include "check_range.h"
#include "stats_reader.h"

namespace wj::stat {

struct Threshold {
  std::optional<CheckRange> warning;
  std::optional<CheckRange> critical;
  bool any() const { return warning || critical; }
};

// Each figure, per open market unless said otherwise.
struct CheckLimits {
  Threshold idle_s;           // seconds since the market's last datagram
  Threshold skew_s;           // local time minus market time, signed
  Threshold heartbeat_age_s;  // the writer's heartbeat, once for the file
  Threshold kernel_drops;     // the kernel's drops so far (where known)
  Threshold bad_per_minute;   // packets ended bad (header, type, cut), per minute
};

enum class CheckStatus { ok = 0, warning = 1, critical = 2, unknown = 3 };

struct CheckResult {
  CheckStatus status;
  std::string line;  // without its line feed
};

// `s` checked against `limits`; `before`, an earlier snapshot of the same
// writer, gives the rate of bad packets (null: not measured). A stale
// writer is CRITICAL whatever the limits. The performance data has every
// figure of every open market, with its unit and its ranges as given.
CheckResult check(const Snapshot& s, const Snapshot* before, const std::string& stale,
                  const CheckLimits& limits);

// The UNKNOWN line for a check that could not look: no file, a foreign or
// another layout's file, a bad command line, a timeout.
CheckResult unknown(const std::string& why);

}  // namespace wj::stat

#endif

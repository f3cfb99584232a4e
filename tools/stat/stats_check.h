// wj2rv_stat --check: a snapshot against warning and critical ranges (see
// check_range.h), as a monitoring plugin reports it: a first line, "WJ2RV
// <STATE> - <reasons> | <performance data>", one line per market after it
// (the long output), and the state as exit status.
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

// Each figure, per expected market unless said otherwise.
struct CheckLimits {
  Threshold idle_s;            // seconds since the market's last datagram
  Threshold skew_s;            // local time minus market time, signed
  Threshold heartbeat_age_s;   // the writer's heartbeat, once for the file
  Threshold drops_per_minute;  // the kernel's drops, per minute (where counted)
  Threshold bad_per_minute;    // packets ended bad (header, type, cut), per minute
  bool expected[WJ_STATS_MARKETS] = {true, true};  // SH, SZ: a closed one is CRITICAL
};

// What joins the reasons of the first line. Not ';': Nagios turns it into
// ':' in the output it stores.
inline constexpr const char* reason_separator = " / ";

// Reads --markets' list, "sh", "sz", "sh,sz" or "sz,sh", into `expected`;
// false, with `error` saying why, for an empty list, an empty item, an
// unknown market or one given twice.
bool parse_markets(const std::string& text, bool (&expected)[WJ_STATS_MARKETS], std::string& error);

// Why market `market` of `s` is not open: the words after its label.
std::string closed_reason(const Snapshot& s, unsigned market);

enum class CheckStatus { ok = 0, warning = 1, critical = 2, unknown = 3 };

struct CheckResult {
  CheckStatus status;
  std::string line;         // the first line, without its line feed
  std::string long_output;  // the lines after it, each with its line feed
};

// `s` checked against `limits`; `before`, an earlier snapshot of the same
// writer, gives the rates of bad packets and kernel drops (null: not
// measured, UNKNOWN for a rate with a range). A stale writer and an
// expected market that is not open are CRITICAL whatever the limits; a
// range that cannot be judged (kernel drops a writer does not count) is
// UNKNOWN unless something is worse, and named among the reasons. The
// performance data has every figure of every open expected market, with
// its unit and its ranges as given.
CheckResult check(const Snapshot& s, const Snapshot* before, const std::string& stale,
                  const CheckLimits& limits);

// The UNKNOWN line for a check that could not look: no file, a foreign or
// another layout's file, a bad command line, a timeout.
CheckResult unknown(const std::string& why);

}  // namespace wj::stat

#endif

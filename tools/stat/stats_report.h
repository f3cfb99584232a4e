// What wj2rv_stat prints of a snapshot: the live view, JSON, the Prometheus
// text format and the monitoring-plugin check.
#ifndef WJ_TOOLS_STAT_STATS_REPORT_H
#define WJ_TOOLS_STAT_STATS_REPORT_H

#include <optional>
#include <string>

#include "stats_reader.h"

namespace wj::stat {

inline constexpr double default_stale_after_s = 3.0;

// The view of `now`, with rates over the time since `before` when given.
std::string render_view(const std::string& path, const Snapshot& now, const Snapshot* before,
                        const std::string& stale);

// One JSON object: version, pid, library_version, writer_platform,
// heartbeat_age_s, stale (and stale_reason), then "sh" and "sz" with the
// layout's names as keys.
std::string render_json(const Snapshot& s, const std::string& stale);

// The Prometheus text exposition format, every series labelled by market.
std::string render_prometheus(const Snapshot& s, const std::string& stale);

struct CheckLimits {
  std::optional<double> max_idle_s;           // CRITICAL above, for an open market
  std::optional<double> max_skew_s;           // WARNING when |clock_skew_s| is above
  std::optional<double> max_heartbeat_age_s;  // CRITICAL above
  std::optional<std::int64_t> max_drops;      // WARNING when kernel_drops is above
};

enum class CheckStatus { ok = 0, warning = 1, critical = 2, unknown = 3 };

struct CheckResult {
  CheckStatus status;
  std::string line;  // "WJ2RV OK - ..." with the reasons
};

// A stale writer is CRITICAL whatever the limits.
CheckResult check(const Snapshot& s, const std::string& stale, const CheckLimits& limits);

// "WJ2RV UNKNOWN - <why>".
CheckResult unknown(const std::string& why);

}  // namespace wj::stat

#endif

// What wj2rv_stat prints of a snapshot: the live view and JSON (the
// Prometheus text format and the monitoring-plugin check have files of their
// own).
#ifndef WJ_TOOLS_STAT_STATS_REPORT_H
#define WJ_TOOLS_STAT_STATS_REPORT_H

#include <string>

#include "stats_reader.h"

namespace wj::stat {

inline constexpr double default_stale_after_s = 3.0;

// The view of `now`, with rates over the time since `before` when given,
// its markets and then the configuration its writer started with.
std::string render_view(const std::string& path, const Snapshot& now, const Snapshot* before,
                        const std::string& stale);

// One JSON object: version, pid, library_version, writer_platform,
// heartbeat_age_s, stale (and stale_reason), then "sh", "sz" and
// "configuration" with the layout's names as keys.
std::string render_json(const Snapshot& s, const std::string& stale);

}  // namespace wj::stat

#endif

// The counters in the Prometheus text exposition format, for node_exporter's
// textfile collector: every series labelled by market, times as Unix
// timestamps, the market's addresses in wj2rv_info, and wj2rv_up saying
// whether the rest is current. docs/monitoring.md lists every metric.
#ifndef WJ_TOOLS_STAT_PROMETHEUS_REPORT_H
#define WJ_TOOLS_STAT_PROMETHEUS_REPORT_H

#include <string>

#include "stats_reader.h"

namespace wj::stat {

// The exposition of a snapshot; wj2rv_up is 0 when `stale` says why the
// writer is gone.
std::string render_prometheus(const Snapshot& s, const std::string& stale);

// The exposition when there is no snapshot to show (no file, a foreign one,
// another layout): wj2rv_up 0 alone.
std::string render_prometheus_down();

// A label value as the text format takes it: backslash, double quote and
// line feed escaped; any other byte outside printable ASCII as '?', so that
// a damaged file cannot make the exposition invalid.
std::string prometheus_label_value(const std::string& text);

}  // namespace wj::stat

#endif

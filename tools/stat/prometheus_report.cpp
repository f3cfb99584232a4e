#include "prometheus_report.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "printable_text.h"
#include "report_format.h"

namespace wj::stat {
namespace {

void metric_header(std::string& out, const char* name, const char* type, const char* help) {
  append_format(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

template <class Value>
void per_market(std::string& out, const Snapshot& s, const char* name, const char* type,
                const char* help, Value value) {
  metric_header(out, name, type, help);
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const std::string v = value(s.markets[i]);
    if (!v.empty()) append_format(out, "%s{market=\"%s\"} %s\n", name, market_label[i], v.c_str());
  }
}

std::string u(std::uint64_t v) { return std::to_string(v); }
std::string i64(std::int64_t v) { return std::to_string(v); }

std::string seconds_text(std::int64_t ns) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e9);
  return text;
}

// The market clock (YYYYMMDD, HHMMSS) read in the local zone, as the
// plug-in's clock test reads it; empty before the first clock record or for
// a date the C library cannot place.
std::string market_clock_text(const wj_stats_market& m) {
  if (m.market_date <= 0 || m.market_date > 99991231 || m.market_time < 0 || m.market_time > 235959)
    return {};
  std::tm tm{};
  tm.tm_year = static_cast<int>(m.market_date / 10000) - 1900;
  tm.tm_mon = static_cast<int>(m.market_date / 100 % 100) - 1;
  tm.tm_mday = static_cast<int>(m.market_date % 100);
  tm.tm_hour = static_cast<int>(m.market_time / 10000);
  tm.tm_min = static_cast<int>(m.market_time / 100 % 100);
  tm.tm_sec = static_cast<int>(m.market_time % 100);
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return {};
  return std::to_string(static_cast<long long>(t));
}

void up_metric(std::string& out, bool up) {
  metric_header(out, "wj2rv_up", "gauge",
                "1 while the counters file's writer is live, 0 when it is stale or the file "
                "cannot be read.");
  append_format(out, "wj2rv_up %d\n", up ? 1 : 0);
}

void prometheus_histogram(std::string& out, const Snapshot& s, const char* name, const char* help,
                          const wj_stats_histogram wj_stats_market::*field) {
  metric_header(out, name, "histogram", help);
  // The powers of two from 128 ns to 2^36 ns (69 s), each the upper bound of
  // the file's bucket below it: 30 series a market, not the file's 305.
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const wj_stats_histogram& h = s.markets[i].*field;
    std::uint64_t cumulative = 0;
    unsigned b = 0;
    for (int power = 7; power <= 36; ++power) {
      const std::uint64_t bound = std::uint64_t{1} << power;
      for (; b + 1 < WJ_STATS_BUCKETS && wj_stats_bucket_upper(b) <= bound; ++b)
        cumulative += h.buckets[b];
      append_format(out, "%s_bucket{market=\"%s\",le=\"%.9g\"} %" PRIu64 "\n", name,
                    market_label[i], static_cast<double>(bound) / 1e9, cumulative);
    }
    append_format(out, "%s_bucket{market=\"%s\",le=\"+Inf\"} %" PRIu64 "\n", name, market_label[i],
                  h.count);
    append_format(out, "%s_sum{market=\"%s\"} %.9f\n", name, market_label[i],
                  static_cast<double>(h.sum_ns) / 1e9);
    append_format(out, "%s_count{market=\"%s\"} %" PRIu64 "\n", name, market_label[i], h.count);
  }
}

}  // namespace

std::string render_prometheus(const Snapshot& s, const std::string& stale) {
  std::string out;
  up_metric(out, stale.empty());
  metric_header(out, "wj2rv_start_time_seconds", "gauge",
                "When the counters file was made, Unix time.");
  append_format(out, "wj2rv_start_time_seconds %s\n", seconds_text(s.header.start_ns).c_str());
  metric_header(out, "wj2rv_heartbeat_timestamp_seconds", "gauge",
                "The writer's last heartbeat, Unix time.");
  append_format(out, "wj2rv_heartbeat_timestamp_seconds %s\n",
                seconds_text(s.header.heartbeat_ns).c_str());
  metric_header(out, "wj2rv_info", "gauge",
                "An open market's socket and multicast keys, and the plug-in's version.");
  const std::string version = prometheus_label_value(field_string(s.header.library_version));
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const wj_stats_market& m = s.markets[i];
    if (m.open == 0) continue;
    append_format(out, "wj2rv_info{market=\"%s\",port=\"%" PRIu64 "\"", market_label[i], m.port);
    out += ",group=\"" + prometheus_label_value(field_string(m.group)) + "\",iface=\"" +
           prometheus_label_value(field_string(m.iface)) + "\",source=\"" +
           prometheus_label_value(field_string(m.source)) + "\",library_version=\"" + version +
           "\"} 1\n";
  }

  if (s.header.ended_ns != 0) {
    // Only in a file whose receiver gave up: one series that says why.
    metric_header(out, "wj2rv_receiver_ended_timestamp_seconds", "gauge",
                  "When the plug-in's receiver gave up on a market's socket and closed both "
                  "markets, Unix time; reason: the failed step and the system's text.");
    const std::uint64_t ended = s.header.ended_market;
    append_format(out, "wj2rv_receiver_ended_timestamp_seconds{market=\"%s\",port=\"%" PRIu64 "\"",
                  ended == 1   ? "sh"
                  : ended == 2 ? "sz"
                               : "",
                  s.header.ended_port);
    append_format(out, ",error=\"%" PRId64 "\"", s.header.ended_error);
    out += ",reason=\"" + prometheus_label_value(printable(field_string(s.header.ended_reason))) +
           "\"} " + seconds_text(s.header.ended_ns) + "\n";
  }
  per_market(out, s, "wj2rv_open", "gauge", "1 while the market's socket is bound.",
             [](const wj_stats_market& m) { return u(m.open); });
  per_market(out, s, "wj2rv_receive_buffer_requested_bytes", "gauge",
             "Socket receive buffer asked for.",
             [](const wj_stats_market& m) { return i64(m.rcvbuf_requested); });
  per_market(out, s, "wj2rv_receive_buffer_granted_bytes", "gauge",
             "Socket receive buffer granted.",
             [](const wj_stats_market& m) { return i64(m.rcvbuf_granted); });
  per_market(out, s, "wj2rv_datagrams_total", "counter", "Completions that carried data.",
             [](const wj_stats_market& m) { return u(m.datagrams); });
  per_market(out, s, "wj2rv_received_bytes_total", "counter", "Bytes of those datagrams.",
             [](const wj_stats_market& m) { return u(m.bytes); });
  per_market(out, s, "wj2rv_oversized_datagrams_total", "counter",
             "Datagrams longer than their read's limit, not decoded.",
             [](const wj_stats_market& m) { return u(m.oversized); });
  per_market(out, s, "wj2rv_failed_reads_total", "counter", "Failed completions.",
             [](const wj_stats_market& m) { return u(m.failed_reads); });
  per_market(out, s, "wj2rv_empty_reads_total", "counter", "Completions of zero bytes.",
             [](const wj_stats_market& m) { return u(m.empty); });
  per_market(out, s, "wj2rv_bad_header_packets_total", "counter",
             "Packets whose first byte is not '#'.",
             [](const wj_stats_market& m) { return u(m.bad_header); });
  per_market(out, s, "wj2rv_bad_type_packets_total", "counter",
             "Packets ended by a byte that is no record type.",
             [](const wj_stats_market& m) { return u(m.bad_type); });
  per_market(out, s, "wj2rv_cut_packets_total", "counter", "Packets ended by a record cut short.",
             [](const wj_stats_market& m) { return u(m.cut); });
  metric_header(out, "wj2rv_records_total", "counter", "Whole records walked, by type character.");
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    for (unsigned t = 0; t < WJ_STATS_RECORD_TYPES; ++t) {
      const std::uint64_t n = s.markets[i].records_by_type[t];
      if (n != 0)
        append_format(out, "wj2rv_records_total{market=\"%s\",type=\"%u\"} %" PRIu64 "\n",
                      market_label[i], t, n);
    }
  }
  per_market(out, s, "wj2rv_records_delivered_total", "counter",
             "Records handed to the host's callback.",
             [](const wj_stats_market& m) { return u(m.records_delivered); });
  per_market(out, s, "wj2rv_deliveries_total", "counter", "Calls of the host's callback.",
             [](const wj_stats_market& m) { return u(m.deliveries); });
  per_market(out, s, "wj2rv_records_rejected_time_total", "counter",
             "Records the time test rejected.",
             [](const wj_stats_market& m) { return u(m.records_rejected_time); });
  per_market(out, s, "wj2rv_kernel_drops_total", "counter",
             "Datagrams the kernel dropped for a full receive buffer (absent where unknown).",
             [](const wj_stats_market& m) {
               return m.kernel_drops < 0 ? std::string() : i64(m.kernel_drops);
             });
  per_market(out, s, "wj2rv_clock_backwards_total", "counter",
             "Times the market clock went backwards.",
             [](const wj_stats_market& m) { return u(m.clock_backwards); });
  per_market(out, s, "wj2rv_log_lines_lost_total", "counter",
             "Lines meant for wjudp.log that are not in it: not opened, refused, or past its "
             "bound.",
             [](const wj_stats_market& m) { return u(m.log_lines_lost); });
  per_market(out, s, "wj2rv_market_clock_timestamp_seconds", "gauge",
             "The market clock of the last clock record, as Unix time in the local zone.",
             [](const wj_stats_market& m) { return market_clock_text(m); });
  per_market(out, s, "wj2rv_clock_skew_seconds", "gauge",
             "Local time minus market time at the last clock record.",
             [](const wj_stats_market& m) { return i64(m.clock_skew_s); });
  per_market(out, s, "wj2rv_recorder_ring_datagrams", "gauge",
             "Datagrams the flight recorder keeps, 0 while it is off.",
             [](const wj_stats_market& m) { return u(m.recorder_ring); });
  per_market(out, s, "wj2rv_dumps_total", "counter", "Flight recorder dump files written.",
             [](const wj_stats_market& m) { return u(m.dumps); });
  per_market(out, s, "wj2rv_dump_failures_total", "counter",
             "Flight recorder dumps that could not be written.",
             [](const wj_stats_market& m) { return u(m.dump_failures); });
  per_market(out, s, "wj2rv_last_datagram_timestamp_seconds", "gauge",
             "When the market's last datagram arrived, Unix time (absent before the first).",
             [](const wj_stats_market& m) {
               return m.last_datagram_ns != 0 ? seconds_text(m.last_datagram_ns) : std::string();
             });
  prometheus_histogram(out, s, "wj2rv_callback_duration_seconds",
                       "Time inside the host's callback, per delivery.",
                       &wj_stats_market::callback_ns);
  prometheus_histogram(out, s, "wj2rv_datagram_duration_seconds",
                       "Kernel receive time to the end of handling, per datagram.",
                       &wj_stats_market::datagram_ns);
  return out;
}

std::string render_prometheus_down() {
  std::string out;
  up_metric(out, false);
  return out;
}

std::string prometheus_label_value(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace wj::stat

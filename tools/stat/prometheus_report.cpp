#include "prometheus_report.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <utility>

#include "printable_text.h"
#include "report_format.h"

namespace wj::stat {
namespace {

// Called once per metric, ahead of its samples for both markets: the format allows a metric one
// TYPE line, and it must precede the samples.
void metric_header(std::string& out, const char* name, const char* type, const char* help) {
  append_format(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// `value` is anything callable with a market that returns a std::string. The header is written
// even when both markets are left out.
template <class Value>
void per_market(std::string& out, const Snapshot& s, const char* name, const char* type,
                const char* help, Value value) {
  metric_header(out, name, type, help);
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const std::string v = value(s.markets[i]);
    if (!v.empty()) append_format(out, "%s{market=\"%s\"} %s\n", name, market_label[i], v.c_str());
  }
}

// Kept apart by sign: a skew of -5 passed through `u` would come out as 18446744073709551611.
std::string u(std::uint64_t v) { return std::to_string(v); }
std::string i64(std::int64_t v) { return std::to_string(v); }

std::string seconds_text(std::int64_t ns) {
  char text[48];
  // 1500000000 ns gives "1.500". A double holds a present-day Unix time in nanoseconds (about
  // 1.7e18) in steps of 256 ns, far below the three decimals shown.
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e9);
  return text;
}

// The market clock (YYYYMMDD, HHMMSS) read in the local zone, as the
// plug-in's clock test reads it; empty before the first clock record or for
// a date the C library cannot place.
std::string market_clock_text(const wj_stats_market& m) {
  // A date of 0 means no clock record yet. The upper limits also keep the parts taken below within
  // the range of an int.
  if (m.market_date <= 0 || m.market_date > 99991231 || m.market_time < 0 || m.market_time > 235959)
    return {};
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: 20240315 becomes year 124, month 2, day 15,
  // and a time of 93005 becomes 9, 30 and 5.
  tm.tm_year = static_cast<int>(m.market_date / 10000) - 1900;
  tm.tm_mon = static_cast<int>(m.market_date / 100 % 100) - 1;
  tm.tm_mday = static_cast<int>(m.market_date % 100);
  tm.tm_hour = static_cast<int>(m.market_time / 10000);
  tm.tm_min = static_cast<int>(m.market_time / 100 % 100);
  tm.tm_sec = static_cast<int>(m.market_time % 100);
  // Leaves it to mktime to find out whether daylight saving is in force; a fixed 0 would put
  // summer times an hour off in zones that have it.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime carries fields that are too large over to the next, so 20240230 gives 1 March; what is
  // left out here is a result of -1.
  if (t == static_cast<std::time_t>(-1)) return {};
  return std::to_string(static_cast<long long>(t));
}

void up_metric(std::string& out, bool up) {
  metric_header(out, "wj2rv_up", "gauge",
                "1 while the wj2rv_level2 plug-in that writes the counters file runs and the "
                "file is current, 0 when that writer is gone or the file cannot be read.");
  append_format(out, "wj2rv_up %d\n", up ? 1 : 0);
}

// `field` points to a member of wj_stats_market, so the same code serves callback_ns and
// datagram_ns.
void prometheus_histogram(std::string& out, const Snapshot& s, const char* name, const char* help,
                          const wj_stats_histogram wj_stats_market::*field) {
  metric_header(out, name, "histogram", help);
  // The powers of two from 128 ns to 2^36 ns (69 s), each the upper bound of
  // the file's bucket below it: 30 series a market, not the file's 305.
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const wj_stats_histogram& h = s.markets[i].*field;
    // Prometheus buckets are cumulative: each `le` counts everything at or below it. Neither this
    // sum nor `b` is reset from one power to the next, so a file bucket is added once and then
    // carried along.
    std::uint64_t cumulative = 0;
    unsigned b = 0;
    for (int power = 7; power <= 36; ++power) {
      const std::uint64_t bound = std::uint64_t{1} << power;
      // A file bucket is added once its upper bound is no higher than the power of two. The last
      // bucket is never added here, so what it holds shows only in +Inf, which takes h.count.
      for (; b + 1 < WJ_STATS_BUCKETS && wj_stats_bucket_upper(b) <= bound; ++b)
        cumulative += h.buckets[b];
      // Bounds are given in seconds: the first, 128 ns, is written as 1.28e-07, and the last, 2^36
      // ns, as 68.7194767.
      append_format(out, "%s_bucket{market=\"%s\",le=\"%.9g\"} %" PRIu64 "\n", name,
                    market_label[i], static_cast<double>(bound) / 1e9, cumulative);
    }
    // The format wants the +Inf bucket to equal _count, so both are written from h.count and not
    // from the running sum.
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
  metric_header(
      out, "wj2rv_start_time_seconds", "gauge",
      "When the plug-in started counting (its counters file was made), Unix time in seconds.");
  append_format(out, "wj2rv_start_time_seconds %s\n", seconds_text(s.header.start_ns).c_str());
  metric_header(
      out, "wj2rv_heartbeat_timestamp_seconds", "gauge",
      "The last heartbeat of the plug-in that writes the counters file (twice a second while it "
      "runs), Unix time in seconds.");
  append_format(out, "wj2rv_heartbeat_timestamp_seconds %s\n",
                seconds_text(s.header.heartbeat_ns).c_str());
  metric_header(out, "wj2rv_info", "gauge",
                "Always 1, one series per open market: its bound UDP port, its multicast group, "
                "interface and source (\"\" when unset), and the plug-in's version.");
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
  per_market(out, s, "wj2rv_open", "gauge",
             "1 while the market's UDP socket is bound, 0 when the market is not open (its port "
             "key is 0 or less, or its open failed).",
             [](const wj_stats_market& m) { return u(m.open); });
  per_market(out, s, "wj2rv_receive_buffer_requested_bytes", "gauge",
             "The receive buffer the market's socket asked for (WJ_UDP_RCVBUF), bytes.",
             [](const wj_stats_market& m) { return i64(m.rcvbuf_requested); });
  per_market(out, s, "wj2rv_receive_buffer_granted_bytes", "gauge",
             "The receive buffer the system granted the market's socket, bytes.",
             [](const wj_stats_market& m) { return i64(m.rcvbuf_granted); });
  per_market(out, s, "wj2rv_datagrams_total", "counter",
             "The market's UDP datagrams received (read completions that carried data).",
             [](const wj_stats_market& m) { return u(m.datagrams); });
  per_market(out, s, "wj2rv_received_bytes_total", "counter",
             "Bytes received in the market's UDP datagrams.",
             [](const wj_stats_market& m) { return u(m.bytes); });
  per_market(out, s, "wj2rv_oversized_datagrams_total", "counter",
             "The market's datagrams longer than their read's size limit, not decoded.",
             [](const wj_stats_market& m) { return u(m.oversized); });
  per_market(out, s, "wj2rv_failed_reads_total", "counter",
             "The market's socket reads that completed with an error.",
             [](const wj_stats_market& m) { return u(m.failed_reads); });
  per_market(out, s, "wj2rv_empty_reads_total", "counter",
             "The market's socket reads that completed with zero bytes.",
             [](const wj_stats_market& m) { return u(m.empty); });
  // One family with the reason as a label, so that a rule or a panel sums
  // it; the three older families stay for the dashboards built on them.
  metric_header(out, "wj2rv_bad_packets_total", "counter",
                "The market's malformed packets, by reason: header (first byte not '#'), type "
                "(ended by a byte that is no record type), cut (ended by a record cut short).");
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const wj_stats_market& m = s.markets[i];
    for (const auto& [reason, count] : {std::pair{"header", m.bad_header},
                                        std::pair{"type", m.bad_type}, std::pair{"cut", m.cut}}) {
      append_format(out, "wj2rv_bad_packets_total{market=\"%s\",reason=\"%s\"} %" PRIu64 "\n",
                    market_label[i], reason, count);
    }
  }
  per_market(out, s, "wj2rv_bad_header_packets_total", "counter",
             "The market's packets whose first byte is not '#' (also "
             "wj2rv_bad_packets_total{reason=\"header\"}).",
             [](const wj_stats_market& m) { return u(m.bad_header); });
  per_market(out, s, "wj2rv_bad_type_packets_total", "counter",
             "The market's packets ended by a byte that is no record type (also "
             "wj2rv_bad_packets_total{reason=\"type\"}).",
             [](const wj_stats_market& m) { return u(m.bad_type); });
  per_market(out, s, "wj2rv_cut_packets_total", "counter",
             "The market's packets ended by a record cut short (also "
             "wj2rv_bad_packets_total{reason=\"cut\"}).",
             [](const wj_stats_market& m) { return u(m.cut); });
  metric_header(out, "wj2rv_records_total", "counter",
                "The market's whole records decoded, by record type character.");
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    for (unsigned t = 0; t < WJ_STATS_RECORD_TYPES; ++t) {
      const std::uint64_t n = s.markets[i].records_by_type[t];
      if (n != 0)
        append_format(out, "wj2rv_records_total{market=\"%s\",type=\"%u\"} %" PRIu64 "\n",
                      market_label[i], t, n);
    }
  }
  per_market(out, s, "wj2rv_records_delivered_total", "counter",
             "The market's quote records handed to the host's callback.",
             [](const wj_stats_market& m) { return u(m.records_delivered); });
  per_market(out, s, "wj2rv_deliveries_total", "counter",
             "Calls of the host's callback for the market.",
             [](const wj_stats_market& m) { return u(m.deliveries); });
  per_market(out, s, "wj2rv_records_rejected_time_total", "counter",
             "The market's records not delivered because their time failed the time test.",
             [](const wj_stats_market& m) { return u(m.records_rejected_time); });
  per_market(
      out, s, "wj2rv_kernel_drops_total", "counter",
      "The market's datagrams the kernel dropped for a full socket receive buffer (no sample "
      "where the system does not count them: Windows).",
      [](const wj_stats_market& m) {
        return m.kernel_drops < 0 ? std::string() : i64(m.kernel_drops);
      });
  per_market(out, s, "wj2rv_clock_backwards_total", "counter",
             "Clock records of the market older than its market clock.",
             [](const wj_stats_market& m) { return u(m.clock_backwards); });
  per_market(out, s, "wj2rv_log_lines_lost_total", "counter",
             "Lines meant for wjudp.log that are not in it: not opened, refused, or past its "
             "bound (WJ_UDP_LOG_MB).",
             [](const wj_stats_market& m) { return u(m.log_lines_lost); });
  per_market(
      out, s, "wj2rv_market_clock_timestamp_seconds", "gauge",
      "The market clock of the market's last clock record, read in the local zone, Unix time "
      "in seconds (no sample before the first).",
      [](const wj_stats_market& m) { return market_clock_text(m); });
  per_market(out, s, "wj2rv_clock_skew_seconds", "gauge",
             "Local clock minus market clock at the market's last clock record, seconds.",
             [](const wj_stats_market& m) { return i64(m.clock_skew_s); });
  per_market(
      out, s, "wj2rv_recorder_ring_datagrams", "gauge",
      "Datagrams of the market the flight recorder keeps (WJ_UDP_RECORDER); 0 while it is off.",
      [](const wj_stats_market& m) { return u(m.recorder_ring); });
  per_market(out, s, "wj2rv_dumps_total", "counter",
             "The market's flight recorder dump files written.",
             [](const wj_stats_market& m) { return u(m.dumps); });
  per_market(out, s, "wj2rv_dump_failures_total", "counter",
             "The market's flight recorder dumps that could not be written.",
             [](const wj_stats_market& m) { return u(m.dump_failures); });
  per_market(out, s, "wj2rv_last_datagram_timestamp_seconds", "gauge",
             "When the market's last UDP datagram arrived, Unix time in seconds (no sample "
             "before the first; wj2rv_idle_since_timestamp_seconds has one).",
             [](const wj_stats_market& m) {
               return m.last_datagram_ns != 0 ? seconds_text(m.last_datagram_ns) : std::string();
             });
  // Idle counts from the start for a market that never received, so that an
  // alert on its age fires for a feed that never came as for one that
  // stopped.
  per_market(
      out, s, "wj2rv_idle_since_timestamp_seconds", "gauge",
      "Since when the market has had no UDP datagram, Unix time in seconds: its last "
      "datagram's arrival, or the plug-in's start (wj2rv_start_time_seconds) while none "
      "has come.",
      [&s](const wj_stats_market& m) {
        return seconds_text(m.last_datagram_ns != 0 ? m.last_datagram_ns : s.header.start_ns);
      });
  prometheus_histogram(
      out, s, "wj2rv_callback_duration_seconds",
      "Time inside the host's callback per delivery of the market's records, seconds.",
      &wj_stats_market::callback_ns);
  prometheus_histogram(
      out, s, "wj2rv_datagram_duration_seconds",
      "Time from the kernel's receipt of one of the market's datagrams to the end of its "
      "handling, seconds.",
      &wj_stats_market::datagram_ns);
  return out;
}

// With no snapshot there are no values to give, yet the file still carries wj2rv_up 0, which an
// alert can test.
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
      // Must come before the test for control characters, which would turn the line feed into '?'.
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

#include "stats_report.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "printable_text.h"
#include "saturating_time.h"

namespace wj::stat {
namespace {

constexpr const char* market_names[WJ_STATS_MARKETS] = {"sh", "sz"};
constexpr const char* market_titles[WJ_STATS_MARKETS] = {"SH", "SZ"};

void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) out.append(text, static_cast<std::size_t>(n) < sizeof text ? n : sizeof text - 1);
}

const char* platform_name(std::uint32_t p) {
  return p == WJ_STATS_WRITER_LINUX     ? "linux"
         : p == WJ_STATS_WRITER_WINDOWS ? "windows"
                                        : "unknown";
}

// "812ns", "3.1us", "1.25ms", "2.0s".
std::string duration_text(std::uint64_t ns) {
  char text[32];
  if (ns < 1000) {
    std::snprintf(text, sizeof text, "%" PRIu64 "ns", ns);
  } else if (ns < 1'000'000) {
    std::snprintf(text, sizeof text, "%.1fus", static_cast<double>(ns) / 1e3);
  } else if (ns < 1'000'000'000) {
    std::snprintf(text, sizeof text, "%.2fms", static_cast<double>(ns) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(ns) / 1e9);
  }
  return text;
}

std::string local_time_text(std::int64_t ns) {
  const std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &seconds);
#else
  localtime_r(&seconds, &tm);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::uint64_t records_walked(const wj_stats_market& m) {
  std::uint64_t sum = 0;
  for (std::uint64_t n : m.records_by_type) sum += n;
  return sum;
}

void append_histogram_line(std::string& out, const char* name, const wj_stats_histogram& h) {
  if (h.count == 0) {
    append(out, "  %-9s -\n", name);
    return;
  }
  append(out, "  %-9s p50 %s  p99 %s  p99.9 %s  max %s  (%" PRIu64 ")\n", name,
         duration_text(quantile_ns(h, 0.5)).c_str(), duration_text(quantile_ns(h, 0.99)).c_str(),
         duration_text(quantile_ns(h, 0.999)).c_str(), duration_text(h.max_ns).c_str(), h.count);
}

// A text field of the file, which a damaged file may leave unterminated.
std::string field_text(const char (&field)[WJ_STATS_ADDRESS_TEXT]) {
  std::size_t n = 0;
  while (n < sizeof field && field[n] != '\0') ++n;
  return std::string(field, n);
}

std::string text_or(const char (&field)[WJ_STATS_ADDRESS_TEXT], const char* none) {
  const std::string text = field_text(field);
  return text.empty() ? none : printable(text);
}

std::string json_string(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      append(out, "\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json_number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

void append_json_histogram(std::string& out, const char* name, const wj_stats_histogram& h) {
  append(out,
         "\"%s\":{\"count\":%" PRIu64 ",\"sum\":%" PRIu64 ",\"p50\":%" PRIu64 ",\"p99\":%" PRIu64
         ",\"p99_9\":%" PRIu64 ",\"max\":%" PRIu64 "}",
         name, h.count, h.sum_ns, quantile_ns(h, 0.5), quantile_ns(h, 0.99), quantile_ns(h, 0.999),
         h.max_ns);
}

}  // namespace

std::string render_view(const std::string& path, const Snapshot& now, const Snapshot* before,
                        const std::string& stale) {
  const wj_stats_header& h = now.header;
  std::string out;
  append(out, "wj2rv_stat %s  pid %" PRId64 " (%s)  library %s  layout %u\n", path.c_str(), h.pid,
         platform_name(h.writer_platform), printable(h.library_version).c_str(), h.layout_version);
  append(out, "started %s  heartbeat %.1f s ago  %s\n", local_time_text(h.start_ns).c_str(),
         heartbeat_age_s(now), stale.empty() ? "LIVE" : ("STALE: " + stale).c_str());
  const double interval = before != nullptr ? seconds_between(now.taken_ns, before->taken_ns) : 0.0;
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const wj_stats_market& m = now.markets[i];
    out += '\n';
    if (m.open == 0) {
      append(out, "%s  not open\n", market_titles[i]);
      continue;
    }
    append(out, "%s  port %" PRIu64 "  rcvbuf %" PRId64 " asked, %" PRId64 " granted\n",
           market_titles[i], m.port, m.rcvbuf_requested, m.rcvbuf_granted);
    if (m.group[0] != '\0' || m.source[0] != '\0') {
      append(out,
             "  multicast group %s  iface %s  source %s  foreign %" PRIu64 "  rejoins %" PRIu64
             "\n",
             text_or(m.group, "-").c_str(), text_or(m.iface, "-").c_str(),
             text_or(m.source, "-").c_str(), m.foreign, m.rejoins);
    }
    const wj_stats_market* b = before != nullptr ? &before->markets[i] : nullptr;
    if (b != nullptr && interval > 0.0 && b->open != 0) {
      const auto rate = [interval](std::uint64_t later, std::uint64_t earlier) {
        return later >= earlier ? static_cast<double>(later - earlier) / interval : 0.0;
      };
      append(out, "  rates     %.0f datagrams/s  %.0f records/s  %.2f MB/s\n",
             rate(m.datagrams, b->datagrams), rate(m.records_delivered, b->records_delivered),
             rate(m.bytes, b->bytes) / 1e6);
    } else {
      append(out, "  rates     (from the next refresh)\n");
    }
    append(out,
           "  totals    %" PRIu64 " datagrams  %" PRIu64 " bytes  %" PRIu64
           " records delivered in %" PRIu64 " calls  %" PRIu64 " rejected by time\n",
           m.datagrams, m.bytes, m.records_delivered, m.deliveries, m.records_rejected_time);
    out += "  records  ";
    for (unsigned t = 0; t < WJ_STATS_RECORD_TYPES; ++t) {
      if (m.records_by_type[t] != 0) append(out, " t%u=%" PRIu64, t, m.records_by_type[t]);
    }
    append(out, "  (%" PRIu64 ")\n", records_walked(m));
    append(out,
           "  bad       header %" PRIu64 "  type %" PRIu64 "  cut %" PRIu64 "  oversized %" PRIu64
           "  failed reads %" PRIu64 "  empty %" PRIu64 "\n",
           m.bad_header, m.bad_type, m.cut, m.oversized, m.failed_reads, m.empty);
    if (m.kernel_drops < 0) {
      out += "  kernel    drops not known on this platform\n";
    } else {
      const std::int64_t rise = b != nullptr && b->kernel_drops >= 0 && b->open != 0
                                    ? m.kernel_drops - b->kernel_drops
                                    : 0;
      append(out, "  kernel    drops %" PRId64 "%s\n", m.kernel_drops,
             rise > 0 ? ("   <<< +" + std::to_string(rise) + " DROPPING").c_str() : "");
    }
    if (m.market_date != 0) {
      append(out,
             "  clock     %08" PRId64 " %06" PRId64 "  skew %+" PRId64 " s  backwards %" PRIu64
             "  idle %.1f s\n",
             m.market_date, m.market_time, m.clock_skew_s, m.clock_backwards, idle_s(now, i));
    } else {
      append(out, "  clock     none yet  idle %.1f s\n", idle_s(now, i));
    }
    if (m.recorder_ring != 0 || m.dumps != 0 || m.dump_failures != 0) {
      const std::string last = printable(last_dump_name(m));
      append(out,
             "  recorder  ring %" PRIu64 "  dumps %" PRIu64 "  failures %" PRIu64 "  last %s\n",
             m.recorder_ring, m.dumps, m.dump_failures, last.empty() ? "-" : last.c_str());
    } else {
      out += "  recorder  off\n";
    }
    append_histogram_line(out, "callback", m.callback_ns);
    append_histogram_line(out, "datagram", m.datagram_ns);
  }
  return out;
}

std::string render_json(const Snapshot& s, const std::string& stale) {
  const wj_stats_header& h = s.header;
  std::string out = "{";
  append(out,
         "\"version\":%u,\"pid\":%" PRId64 ",\"library_version\":%s,\"writer_platform\":\"%s\",",
         h.layout_version, h.pid, json_string(h.library_version).c_str(),
         platform_name(h.writer_platform));
  append(out, "\"start_ns\":%" PRId64 ",\"heartbeat_age_s\":%s,\"stale\":%s", h.start_ns,
         json_number(heartbeat_age_s(s)).c_str(), stale.empty() ? "false" : "true");
  if (!stale.empty()) out += ",\"stale_reason\":" + json_string(stale.c_str());
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const wj_stats_market& m = s.markets[i];
    append(out,
           ",\"%s\":{\"open\":%s,\"port\":%" PRIu64 ",\"rcvbuf_requested\":%" PRId64
           ",\"rcvbuf_granted\":%" PRId64 ",",
           market_names[i], m.open != 0 ? "true" : "false", m.port, m.rcvbuf_requested,
           m.rcvbuf_granted);
    out += "\"group\":" + json_string(field_text(m.group).c_str()) +
           ",\"iface\":" + json_string(field_text(m.iface).c_str()) +
           ",\"source\":" + json_string(field_text(m.source).c_str());
    append(out, ",\"foreign\":%" PRIu64 ",\"rejoins\":%" PRIu64 ",", m.foreign, m.rejoins);
    append(out, "\"recorder_ring\":%" PRIu64 ",\"dumps\":%" PRIu64 ",\"dump_failures\":%" PRIu64,
           m.recorder_ring, m.dumps, m.dump_failures);
    out += ",\"last_dump\":" + json_string(last_dump_name(m).c_str()) + ",";
    append(out,
           "\"dump_refused\":%" PRIu64 ",\"dump_refusal\":%" PRIu64 ",\"dump_retry_ns\":%" PRId64
           ",",
           m.dump_refused, m.dump_refusal, m.dump_retry_ns);
    append(out,
           "\"datagrams\":%" PRIu64 ",\"bytes\":%" PRIu64 ",\"oversized\":%" PRIu64
           ",\"failed_reads\":%" PRIu64 ",\"empty\":%" PRIu64 ",",
           m.datagrams, m.bytes, m.oversized, m.failed_reads, m.empty);
    append(out, "\"bad_header\":%" PRIu64 ",\"bad_type\":%" PRIu64 ",\"cut\":%" PRIu64 ",",
           m.bad_header, m.bad_type, m.cut);
    out += "\"records_by_type\":{";
    for (unsigned t = 0; t < WJ_STATS_RECORD_TYPES; ++t) {
      append(out, "%s\"%u\":%" PRIu64, t == 0 ? "" : ",", t, m.records_by_type[t]);
    }
    append(out,
           "},\"records_delivered\":%" PRIu64 ",\"deliveries\":%" PRIu64
           ",\"records_rejected_time\":%" PRIu64 ",\"kernel_drops\":%" PRId64
           ",\"clock_backwards\":%" PRIu64 ",",
           m.records_delivered, m.deliveries, m.records_rejected_time, m.kernel_drops,
           m.clock_backwards);
    append(out,
           "\"market_date\":%" PRId64 ",\"market_time\":%" PRId64 ",\"clock_skew_s\":%" PRId64
           ",\"last_datagram_age_s\":",
           m.market_date, m.market_time, m.clock_skew_s);
    out += m.last_datagram_ns != 0 ? json_number(seconds_between(s.taken_ns, m.last_datagram_ns))
                                   : std::string("null");
    out += ',';
    append_json_histogram(out, "callback_ns", m.callback_ns);
    out += ',';
    append_json_histogram(out, "datagram_ns", m.datagram_ns);
    out += '}';
  }
  return out + "}\n";
}

namespace {

void metric_header(std::string& out, const char* name, const char* type, const char* help) {
  append(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

template <class Value>
void per_market(std::string& out, const Snapshot& s, const char* name, const char* type,
                const char* help, Value value) {
  metric_header(out, name, type, help);
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const std::string v = value(s.markets[i]);
    if (!v.empty()) append(out, "%s{market=\"%s\"} %s\n", name, market_names[i], v.c_str());
  }
}

std::string u(std::uint64_t v) { return std::to_string(v); }
std::string i64(std::int64_t v) { return std::to_string(v); }

void prometheus_histogram(std::string& out, const Snapshot& s, const char* name, const char* help,
                          const wj_stats_histogram wj_stats_market::*field) {
  metric_header(out, name, "histogram", help);
  // Buckets from 128 ns to 2^36 ns (69 s); every value is counted in +Inf.
  constexpr unsigned first = 7;
  constexpr unsigned last = 36;
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const wj_stats_histogram& h = s.markets[i].*field;
    std::uint64_t cumulative = 0;
    for (unsigned b = 0; b <= last; ++b) {
      cumulative += h.buckets[b];
      if (b < first) continue;
      append(out, "%s_bucket{market=\"%s\",le=\"%.9g\"} %" PRIu64 "\n", name, market_names[i],
             std::ldexp(1.0, static_cast<int>(b)) / 1e9, cumulative);
    }
    append(out, "%s_bucket{market=\"%s\",le=\"+Inf\"} %" PRIu64 "\n", name, market_names[i],
           h.count);
    append(out, "%s_sum{market=\"%s\"} %.9f\n", name, market_names[i],
           static_cast<double>(h.sum_ns) / 1e9);
    append(out, "%s_count{market=\"%s\"} %" PRIu64 "\n", name, market_names[i], h.count);
  }
}

}  // namespace

std::string render_prometheus(const Snapshot& s, const std::string& stale) {
  std::string out;
  metric_header(out, "wj2rv_up", "gauge",
                "1 while the counters file's writer is live, 0 when stale.");
  append(out, "wj2rv_up %d\n", stale.empty() ? 1 : 0);
  metric_header(out, "wj2rv_heartbeat_age_seconds", "gauge",
                "Seconds since the writer's heartbeat.");
  append(out, "wj2rv_heartbeat_age_seconds %.3f\n", heartbeat_age_s(s));
  metric_header(out, "wj2rv_start_time_seconds", "gauge",
                "When the counters file was made, Unix time.");
  append(out, "wj2rv_start_time_seconds %.3f\n", static_cast<double>(s.header.start_ns) / 1e9);

  per_market(out, s, "wj2rv_open", "gauge", "1 while the market's socket is bound.",
             [](const wj_stats_market& m) { return u(m.open); });
  per_market(out, s, "wj2rv_port", "gauge", "The market's bound UDP port.",
             [](const wj_stats_market& m) { return u(m.port); });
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
        append(out, "wj2rv_records_total{market=\"%s\",type=\"%u\"} %" PRIu64 "\n", market_names[i],
               t, n);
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
  per_market(out, s, "wj2rv_market_date", "gauge", "The market clock's date, YYYYMMDD.",
             [](const wj_stats_market& m) { return i64(m.market_date); });
  per_market(out, s, "wj2rv_market_time", "gauge", "The market clock's time, HHMMSS.",
             [](const wj_stats_market& m) { return i64(m.market_time); });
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
  metric_header(out, "wj2rv_last_datagram_age_seconds", "gauge",
                "Seconds since the market's last datagram.");
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    if (s.markets[i].last_datagram_ns != 0)
      append(out, "wj2rv_last_datagram_age_seconds{market=\"%s\"} %.3f\n", market_names[i],
             seconds_between(s.taken_ns, s.markets[i].last_datagram_ns));
  }
  prometheus_histogram(out, s, "wj2rv_callback_duration_seconds",
                       "Time inside the host's callback, per delivery.",
                       &wj_stats_market::callback_ns);
  prometheus_histogram(out, s, "wj2rv_datagram_duration_seconds",
                       "Kernel receive time to the end of handling, per datagram.",
                       &wj_stats_market::datagram_ns);
  return out;
}

CheckResult unknown(const std::string& why) {
  return {CheckStatus::unknown, "WJ2RV UNKNOWN - " + why};
}

CheckResult check(const Snapshot& s, const std::string& stale, const CheckLimits& limits) {
  std::string critical;
  std::string warning;
  const auto note = [](std::string& list, const std::string& reason) {
    if (!list.empty()) list += "; ";
    list += reason;
  };
  char text[160];
  if (!stale.empty()) note(critical, "writer gone: " + stale);
  const double age = heartbeat_age_s(s);
  if (limits.max_heartbeat_age_s && age > *limits.max_heartbeat_age_s) {
    std::snprintf(text, sizeof text, "heartbeat %.1f s old > %g", age, *limits.max_heartbeat_age_s);
    note(critical, text);
  }
  std::string summary;
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const wj_stats_market& m = s.markets[i];
    if (m.open == 0) continue;
    const double idle = idle_s(s, i);
    std::snprintf(text, sizeof text, "%s%s %" PRIu64 " datagrams, idle %.1f s",
                  summary.empty() ? "" : ", ", market_names[i], m.datagrams, idle);
    summary += text;
    if (limits.max_idle_s && idle > *limits.max_idle_s) {
      std::snprintf(text, sizeof text, "%s idle %.1f s > %g", market_names[i], idle,
                    *limits.max_idle_s);
      note(critical, text);
    }
    if (limits.max_skew_s && m.market_date != 0 &&
        std::fabs(static_cast<double>(m.clock_skew_s)) > *limits.max_skew_s) {
      std::snprintf(text, sizeof text, "%s clock skew %+" PRId64 " s beyond %g", market_names[i],
                    m.clock_skew_s, *limits.max_skew_s);
      note(warning, text);
    }
    if (limits.max_drops && m.kernel_drops > *limits.max_drops) {
      std::snprintf(text, sizeof text, "%s kernel drops %" PRId64 " > %" PRId64, market_names[i],
                    m.kernel_drops, *limits.max_drops);
      note(warning, text);
    }
  }
  if (summary.empty()) summary = "no market open";
  if (!critical.empty()) {
    if (!warning.empty()) critical += "; " + warning;
    return {CheckStatus::critical, "WJ2RV CRITICAL - " + critical};
  }
  if (!warning.empty()) return {CheckStatus::warning, "WJ2RV WARNING - " + warning};
  return {CheckStatus::ok, "WJ2RV OK - " + summary};
}

}  // namespace wj::stat

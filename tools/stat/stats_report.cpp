#include "stats_report.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "printable_text.h"
#include "report_format.h"
#include "saturating_time.h"

namespace wj::stat {
namespace {

// Indexed like Snapshot::markets, so the order must match. A market added without a title here
// would leave a null pointer to be printed with %s.
constexpr const char* market_titles[WJ_STATS_MARKETS] = {"SH", "SZ"};

// The result goes into the JSON between quotes without escaping, so a new name must hold no quote
// or backslash.
const char* platform_name(std::uint32_t p) {
  return p == WJ_STATS_WRITER_LINUX     ? "linux"
         : p == WJ_STATS_WRITER_WINDOWS ? "windows"
                                        : "unknown";
}

// "812ns", "3.1us", "1.25ms", "2.0s".
std::string duration_text(std::uint64_t ns) {
  // The unit is chosen before rounding, so 999 999 ns still prints in microseconds, as "1000.0us".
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

// Wall-clock nanoseconds as date and time in the reader's own time zone, which may differ from the
// writer's. The division drops the fraction of a second.
std::string local_time_text(std::int64_t ns) {
  const std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
#if defined(_WIN32)
  // The Windows function takes its arguments in the opposite order to localtime_r.
  localtime_s(&tm, &seconds);
#else
  localtime_r(&seconds, &tm);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Sums the counts of all record types, including those the view leaves out because they are zero.
std::uint64_t records_walked(const wj_stats_market& m) {
  std::uint64_t sum = 0;
  for (std::uint64_t n : m.records_by_type) sum += n;
  return sum;
}

void append_histogram_line(std::string& out, const char* name, const wj_stats_histogram& h) {
  // Without samples the percentiles would all come out as 0 and read like real timings, so a dash
  // stands in for them.
  if (h.count == 0) {
    append_format(out, "  %-9s -\n", name);
    return;
  }
  append_format(
      out, "  %-9s p50 %s  p99 %s  p99.9 %s  max %s  (%" PRIu64 ")\n", name,
      duration_text(quantile_ns(h, 0.5)).c_str(), duration_text(quantile_ns(h, 0.99)).c_str(),
      duration_text(quantile_ns(h, 0.999)).c_str(), duration_text(h.max_ns).c_str(), h.count);
}

// A text field of the file, which a damaged file may leave unterminated.
std::string field_text(const char (&field)[WJ_STATS_ADDRESS_TEXT]) {
  // The parameter is a reference to the array, so sizeof gives the field's full length; with a
  // plain pointer it would give the pointer's size and cut the text short.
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
    // Where char is signed, a byte from 0x80 up would be negative and %04x would print it
    // sign-extended to eight digits, breaking the escape.
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      append_format(out, "\\u%04x", c);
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

// The configuration part: the keys by the file's names, bit by bit.
constexpr const char* key_names[] = {WJ_STATS_KEY_NAMES};
constexpr std::size_t named_keys = sizeof key_names / sizeof key_names[0];

// The keys the header describes and this reader can name.
std::size_t described_keys(const wj_stats_config& c) {
  return c.key_count < named_keys ? static_cast<std::size_t>(c.key_count) : named_keys;
}

bool key_bit(std::uint64_t mask, std::size_t key) { return ((mask >> key) & 1u) != 0; }

const char* ini_load_name(std::uint64_t load) {
  switch (load) {
    case WJ_STATS_INI_NONE:
      return "none";
    case WJ_STATS_INI_READ:
      return "read";
    case WJ_STATS_INI_MISSING:
      return "missing";
    case WJ_STATS_INI_NOT_REGULAR:
      return "not_regular";
    case WJ_STATS_INI_TOO_LARGE:
      return "too_large";
    case WJ_STATS_INI_FAILED:
      return "failed";
  }
  return "unknown";
}

const char* folder_from_name(std::uint64_t from) {
  return from == WJ_STATS_FOLDER_VARIABLE ? "WJ2RV_LEVEL2_DIR"
         : from == WJ_STATS_FOLDER_HOST   ? "host_program"
                                          : "unknown";
}

// The system's text of an error number, with the number; any number.
std::string error_text(std::int64_t error) {
  std::string text = "error " + std::to_string(error);
  if (error > 0 && error < 4096)
    text = std::strerror(static_cast<int>(error)) + (" (" + text + ")");
  return text;
}

// Which zqtsvr.ini the plug-in read, or why it read none.
std::string ini_text(const wj_stats_config& c) {
  const std::string path = printable(field_string(c.ini_path));
  switch (c.ini_load) {
    case WJ_STATS_INI_READ:
      return path;
    case WJ_STATS_INI_NONE:
      return "no zqtsvr.ini read: no folder known";
    case WJ_STATS_INI_MISSING:
      return "no zqtsvr.ini read: " + path + ": no such file";
    case WJ_STATS_INI_NOT_REGULAR:
      return "no zqtsvr.ini read: " + path + ": not a regular file";
    case WJ_STATS_INI_TOO_LARGE:
      return "no zqtsvr.ini read: " + path + ": larger than 1 MiB";
    case WJ_STATS_INI_FAILED:
      return "no zqtsvr.ini read: " + path + ": " + printable(error_text(c.ini_error));
  }
  return "no zqtsvr.ini read: " + path + ": load " + std::to_string(c.ini_load) + " not known";
}

// Key `key`'s effective value as the file holds it: in the header, or in
// a market's block while that market is open.
std::string key_value(const Snapshot& s, std::size_t key) {
  const wj_stats_config& c = s.header.config;
  const std::string_view name = key_names[key];
  const wj_stats_market* open = s.markets[0].open != 0   ? &s.markets[0]
                                : s.markets[1].open != 0 ? &s.markets[1]
                                                         : nullptr;
  const bool sz = name.ends_with("_SZ");
  const wj_stats_market& market = s.markets[sz ? 1 : 0];
  const auto market_text = [&](const char(&field)[WJ_STATS_ADDRESS_TEXT]) -> std::string {
    if (market.open == 0) return "(market not open)";
    return text_or(field, "(none)");
  };
  const auto path = [](const char(&field)[WJ_STATS_PATH_TEXT]) {
    const std::string text = printable(field_string(field));
    return text.empty() ? std::string("(none)") : text;
  };
  if (name.starts_with("WJ_UDP_PORT_"))
    return market.open != 0 ? std::to_string(market.port) : "(not open)";
  if (name == "WJ_UDP_RCVBUF")
    return open != nullptr ? std::to_string(open->rcvbuf_requested) : "(no market open)";
  if (name == "WJ_UDP_STATS") return c.stats != 0 ? "on" : "off";
  if (name == "WJ_UDP_RECORDER")
    return open != nullptr ? std::to_string(open->recorder_ring) : "(no market open)";
  if (name == "WJ_UDP_DUMP_MB" || name == "WJ_UDP_DUMPS_MB") {
    const std::int64_t mb = name == "WJ_UDP_DUMP_MB" ? c.dump_mb : c.dumps_mb;
    return mb != 0 ? std::to_string(mb) : "(not read: no flight recorder)";
  }
  if (name == "WJ_UDP_LOG_MB") return std::to_string(c.log_mb);
  if (name.starts_with("WJ_UDP_GROUP_")) return market_text(market.group);
  if (name.starts_with("WJ_UDP_IFACE_")) return market_text(market.iface);
  if (name.starts_with("WJ_UDP_SOURCE_")) return market_text(market.source);
  if (name == "WJ_UDP_REJOIN_S") return std::to_string(c.rejoin_s);
  if (name == "WJ_UDP_LOG_DIR") return path(c.log_dir);
  if (name == "WJ_UDP_STATS_DIR") return path(c.stats_dir);
  if (name == "WJ_UDP_DUMP_DIR") return path(c.dump_dir);
  return "-";
}

const char* key_source(const wj_stats_config& c, std::size_t key) {
  if (!key_bit(c.keys_in_file, key)) return "default";
  return key_bit(c.keys_refused, key) ? "default: the file's value is not used" : "file";
}

std::uint64_t ignored_shown(const wj_stats_config& c) {
  return c.ignored_lines < WJ_STATS_IGNORED_SHOWN ? c.ignored_lines : WJ_STATS_IGNORED_SHOWN;
}

void append_config_view(std::string& out, const Snapshot& s) {
  const wj_stats_config& c = s.header.config;
  out += "\nconfiguration  " + ini_text(c);
  if (c.folder_from == WJ_STATS_FOLDER_VARIABLE) out += "  (folder from WJ2RV_LEVEL2_DIR)";
  if (c.folder_from == WJ_STATS_FOLDER_HOST) out += "  (the host program's folder)";
  out += '\n';
  for (std::size_t key = 0; key < described_keys(c); ++key)
    out += std::string("  ") + key_names[key] + "=" + key_value(s, key) + " (" +
           key_source(c, key) + ")\n";
  if (c.ignored_lines == 0) {
    out += "  ignored   none\n";
    return;
  }
  append_format(out, "  ignored   %" PRIu64 " line%s of [HQDATABASE_EX]%s\n", c.ignored_lines,
                c.ignored_lines == 1 ? "" : "s",
                c.ignored_lines > WJ_STATS_IGNORED_SHOWN ? ", the first 4" : "");
  for (std::uint64_t i = 0; i < ignored_shown(c); ++i)
    out += "    " + printable(field_string(c.ignored[i])) + "\n";
}

// A mask of keys as the JSON array of their names.
std::string json_keys(const wj_stats_config& c, std::uint64_t mask) {
  std::string out = "[";
  for (std::size_t key = 0; key < described_keys(c); ++key) {
    if (!key_bit(mask, key)) continue;
    if (out.size() > 1) out += ',';
    out += json_string(key_names[key]);
  }
  return out + "]";
}

void append_config_json(std::string& out, const wj_stats_config& c) {
  append_format(out, ",\"configuration\":{\"ini_load\":\"%s\",\"ini_error\":%" PRId64 ",",
                ini_load_name(c.ini_load), c.ini_error);
  out += "\"ini_path\":" + json_string(field_string(c.ini_path).c_str());
  append_format(out, ",\"folder_from\":\"%s\",\"key_count\":%" PRIu64 ",",
                folder_from_name(c.folder_from), c.key_count);
  out += "\"keys_in_file\":" + json_keys(c, c.keys_in_file) +
         ",\"keys_refused\":" + json_keys(c, c.keys_refused);
  append_format(out,
                ",\"stats\":%" PRIu64 ",\"dump_mb\":%" PRId64 ",\"dumps_mb\":%" PRId64
                ",\"log_mb\":%" PRId64 ",\"rejoin_s\":%" PRId64 ",",
                c.stats, c.dump_mb, c.dumps_mb, c.log_mb, c.rejoin_s);
  out += "\"log_dir\":" + json_string(field_string(c.log_dir).c_str()) +
         ",\"stats_dir\":" + json_string(field_string(c.stats_dir).c_str()) +
         ",\"dump_dir\":" + json_string(field_string(c.dump_dir).c_str());
  append_format(out, ",\"ignored_lines\":%" PRIu64 ",\"ignored\":[", c.ignored_lines);
  for (std::uint64_t i = 0; i < ignored_shown(c); ++i)
    out += (i == 0 ? "" : ",") + json_string(field_string(c.ignored[i]).c_str());
  out += "]}";
}

// Writes one member without a comma on either side; the caller places those. An empty histogram
// gives percentiles of 0, not null, so a consumer has to look at count first.
void append_json_histogram(std::string& out, const char* name, const wj_stats_histogram& h) {
  append_format(out,
                "\"%s\":{\"count\":%" PRIu64 ",\"sum\":%" PRIu64 ",\"p50\":%" PRIu64
                ",\"p99\":%" PRIu64 ",\"p99_9\":%" PRIu64 ",\"max\":%" PRIu64 "}",
                name, h.count, h.sum_ns, quantile_ns(h, 0.5), quantile_ns(h, 0.99),
                quantile_ns(h, 0.999), h.max_ns);
}

}  // namespace

std::string render_view(const std::string& path, const Snapshot& now, const Snapshot* before,
                        const std::string& stale) {
  const wj_stats_header& h = now.header;
  std::string out;
  append_format(out, "wj2rv_stat %s  pid %" PRId64 " (%s)  library %s  layout %u\n", path.c_str(),
                h.pid, platform_name(h.writer_platform), printable(h.library_version).c_str(),
                h.layout_version);
  append_format(out, "started %s  heartbeat %.1f s ago  %s\n", local_time_text(h.start_ns).c_str(),
                heartbeat_age_s(now),
                stale.empty()                       ? "LIVE"
                : stale.starts_with(receiver_ended) ? stale.c_str()
                                                    : ("STALE: " + stale).c_str());
  const double interval = before != nullptr ? seconds_between(now.taken_ns, before->taken_ns) : 0.0;
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const wj_stats_market& m = now.markets[i];
    out += '\n';
    if (m.open == 0) {
      append_format(out, "%s  not open\n", market_titles[i]);
      continue;
    }
    append_format(out, "%s  port %" PRIu64 "  rcvbuf %" PRId64 " asked, %" PRId64 " granted\n",
                  market_titles[i], m.port, m.rcvbuf_requested, m.rcvbuf_granted);
    if (m.group[0] != '\0' || m.source[0] != '\0') {
      append_format(out,
                    "  multicast group %s  iface %s  source %s  foreign %" PRIu64
                    "  rejoins %" PRIu64 "\n",
                    text_or(m.group, "-").c_str(), text_or(m.iface, "-").c_str(),
                    text_or(m.source, "-").c_str(), m.foreign, m.rejoins);
    }
    const wj_stats_market* b = before != nullptr ? &before->markets[i] : nullptr;
    if (b != nullptr && interval > 0.0 && b->open != 0) {
      const auto rate = [interval](std::uint64_t later, std::uint64_t earlier) {
        return later >= earlier ? static_cast<double>(later - earlier) / interval : 0.0;
      };
      append_format(out, "  rates     %.0f datagrams/s  %.0f records/s  %.2f MB/s\n",
                    rate(m.datagrams, b->datagrams),
                    rate(m.records_delivered, b->records_delivered), rate(m.bytes, b->bytes) / 1e6);
    } else {
      append_format(out, "  rates     (from the next refresh)\n");
    }
    append_format(out,
                  "  totals    %" PRIu64 " datagrams  %" PRIu64 " bytes  %" PRIu64
                  " records delivered in %" PRIu64 " calls  %" PRIu64 " rejected by time\n",
                  m.datagrams, m.bytes, m.records_delivered, m.deliveries, m.records_rejected_time);
    out += "  records  ";
    for (unsigned t = 0; t < WJ_STATS_RECORD_TYPES; ++t) {
      if (m.records_by_type[t] != 0) append_format(out, " t%u=%" PRIu64, t, m.records_by_type[t]);
    }
    append_format(out, "  (%" PRIu64 ")\n", records_walked(m));
    append_format(out,
                  "  bad       header %" PRIu64 "  type %" PRIu64 "  cut %" PRIu64
                  "  oversized %" PRIu64 "  failed reads %" PRIu64 "  empty %" PRIu64 "\n",
                  m.bad_header, m.bad_type, m.cut, m.oversized, m.failed_reads, m.empty);
    if (m.kernel_drops < 0) {
      out += "  kernel    drops not known on this platform\n";
    } else {
      const std::int64_t rise = b != nullptr && b->kernel_drops >= 0 && b->open != 0
                                    ? m.kernel_drops - b->kernel_drops
                                    : 0;
      append_format(out, "  kernel    drops %" PRId64 "%s\n", m.kernel_drops,
                    rise > 0 ? ("   <<< +" + std::to_string(rise) + " DROPPING").c_str() : "");
    }
    if (m.market_date != 0) {
      append_format(out,
                    "  clock     %08" PRId64 " %06" PRId64 "  skew %+" PRId64
                    " s  backwards %" PRIu64 "  idle %.1f s\n",
                    m.market_date, m.market_time, m.clock_skew_s, m.clock_backwards,
                    idle_s(now, i));
    } else {
      append_format(out, "  clock     none yet  idle %.1f s\n", idle_s(now, i));
    }
    if (m.log_lines_lost != 0)
      append_format(out, "  log       lines lost %" PRIu64 "\n", m.log_lines_lost);
    if (m.recorder_ring != 0 || m.dumps != 0 || m.dump_failures != 0) {
      const std::string last = printable(last_dump_name(m));
      append_format(
          out, "  recorder  ring %" PRIu64 "  dumps %" PRIu64 "  failures %" PRIu64 "  last %s\n",
          m.recorder_ring, m.dumps, m.dump_failures, last.empty() ? "-" : last.c_str());
    } else {
      out += "  recorder  off\n";
    }
    append_histogram_line(out, "callback", m.callback_ns);
    append_histogram_line(out, "datagram", m.datagram_ns);
  }
  append_config_view(out, now);
  return out;
}

std::string render_json(const Snapshot& s, const std::string& stale) {
  const wj_stats_header& h = s.header;
  std::string out = "{";
  append_format(
      out, "\"version\":%u,\"pid\":%" PRId64 ",\"library_version\":%s,\"writer_platform\":\"%s\",",
      h.layout_version, h.pid, json_string(h.library_version).c_str(),
      platform_name(h.writer_platform));
  append_format(out, "\"start_ns\":%" PRId64 ",\"heartbeat_age_s\":%s,\"stale\":%s", h.start_ns,
                json_number(heartbeat_age_s(s)).c_str(), stale.empty() ? "false" : "true");
  if (!stale.empty()) out += ",\"stale_reason\":" + json_string(stale.c_str());
  if (h.ended_ns != 0) {
    const std::uint64_t ended = h.ended_market;
    append_format(out,
                  ",\"receiver_ended\":{\"at_ns\":%" PRId64 ",\"market\":\"%s\",\"port\":%" PRIu64
                  ",\"error\":%" PRId64 ",\"reason\":",
                  h.ended_ns,
                  ended == 1   ? "sh"
                  : ended == 2 ? "sz"
                               : "",
                  h.ended_port, h.ended_error);
    out += json_string(field_string(h.ended_reason).c_str()) + "}";
  }
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const wj_stats_market& m = s.markets[i];
    append_format(out,
                  ",\"%s\":{\"open\":%s,\"port\":%" PRIu64 ",\"rcvbuf_requested\":%" PRId64
                  ",\"rcvbuf_granted\":%" PRId64 ",",
                  market_label[i], m.open != 0 ? "true" : "false", m.port, m.rcvbuf_requested,
                  m.rcvbuf_granted);
    out += "\"group\":" + json_string(field_text(m.group).c_str()) +
           ",\"iface\":" + json_string(field_text(m.iface).c_str()) +
           ",\"source\":" + json_string(field_text(m.source).c_str());
    append_format(out, ",\"foreign\":%" PRIu64 ",\"rejoins\":%" PRIu64 ",", m.foreign, m.rejoins);
    append_format(out,
                  "\"recorder_ring\":%" PRIu64 ",\"dumps\":%" PRIu64 ",\"dump_failures\":%" PRIu64,
                  m.recorder_ring, m.dumps, m.dump_failures);
    out += ",\"last_dump\":" + json_string(last_dump_name(m).c_str()) + ",";
    append_format(out,
                  "\"dump_refused\":%" PRIu64 ",\"dump_refusal\":%" PRIu64
                  ",\"dump_retry_ns\":%" PRId64 ",",
                  m.dump_refused, m.dump_refusal, m.dump_retry_ns);
    append_format(out,
                  "\"datagrams\":%" PRIu64 ",\"bytes\":%" PRIu64 ",\"oversized\":%" PRIu64
                  ",\"failed_reads\":%" PRIu64 ",\"empty\":%" PRIu64 ",",
                  m.datagrams, m.bytes, m.oversized, m.failed_reads, m.empty);
    append_format(out, "\"bad_header\":%" PRIu64 ",\"bad_type\":%" PRIu64 ",\"cut\":%" PRIu64 ",",
                  m.bad_header, m.bad_type, m.cut);
    out += "\"records_by_type\":{";
    for (unsigned t = 0; t < WJ_STATS_RECORD_TYPES; ++t) {
      append_format(out, "%s\"%u\":%" PRIu64, t == 0 ? "" : ",", t, m.records_by_type[t]);
    }
    append_format(out,
                  "},\"records_delivered\":%" PRIu64 ",\"deliveries\":%" PRIu64
                  ",\"records_rejected_time\":%" PRIu64 ",\"kernel_drops\":%" PRId64
                  ",\"clock_backwards\":%" PRIu64 ",\"log_lines_lost\":%" PRIu64 ",",
                  m.records_delivered, m.deliveries, m.records_rejected_time, m.kernel_drops,
                  m.clock_backwards, m.log_lines_lost);
    append_format(out,
                  "\"market_date\":%" PRId64 ",\"market_time\":%" PRId64
                  ",\"clock_skew_s\":%" PRId64 ",\"last_datagram_age_s\":",
                  m.market_date, m.market_time, m.clock_skew_s);
    out += m.last_datagram_ns != 0 ? json_number(seconds_between(s.taken_ns, m.last_datagram_ns))
                                   : std::string("null");
    out += ',';
    append_json_histogram(out, "callback_ns", m.callback_ns);
    out += ',';
    append_json_histogram(out, "datagram_ns", m.datagram_ns);
    out += '}';
  }
  append_config_json(out, h.config);
  return out + "}\n";
}

}  // namespace wj::stat

// wj2rv_stat --prometheus of a snapshot: up, the timestamps, the info metric
// and its escaping, no decimal-coded dates or port gauge, the histograms'
// cumulative power-of-two bounds, and the exposition for a file that cannot
// be read.
#include "stat/prometheus_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "live_snapshot.h"

namespace wj::stat {
namespace {

// The exposition's sample lines whose name (up to '{' or ' ') is `name`.
std::vector<std::string> samples(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The character after the name has to end it, or a search for a short name would also take
    // longer ones that begin with it. The size test keeps that index inside the line, and comment
    // lines drop out because they start with '#'.
    if (line.rfind(name, 0) == 0 && line.size() > name.size() &&
        (line[name.size()] == '{' || line[name.size()] == ' '))
      out.push_back(line);
  }
  return out;
}

// The local zone for one test: TZ set, put back after.
class LocalZone {
 public:
  // The environment belongs to the whole process, so two of these must end in the reverse order of
  // their making, as nested scopes do. The old value is copied because setenv may invalidate the
  // pointer that getenv gave.
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    // had_ tells a TZ that was unset from one that was set to an empty string; the two can mean
    // different zones, so the first is removed and not set empty.
    had_ ? ::setenv("TZ", old_.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Prometheus, TimesAreTimestampsAndTheSocketIsInTheInfoMetric) {
  LocalZone utc("UTC");
  Snapshot s = live_snapshot();
  s.markets[0].port = 10004;
  s.markets[1].port = 10003;
  const std::string text = render_prometheus(s, "");
  const double taken = static_cast<double>(s.taken_ns) / 1e9;
  char line[160];
  const auto expect_line = [&](const std::string& want) {
    EXPECT_NE(text.find(want + "\n"), std::string::npos) << want << "\n" << text;
  };
  expect_line("wj2rv_up 1");
  std::snprintf(line, sizeof line, "wj2rv_heartbeat_timestamp_seconds %.3f", taken - 0.2);
  expect_line(line);
  std::snprintf(line, sizeof line, "wj2rv_start_time_seconds %.3f", taken - 60);
  expect_line(line);
  std::snprintf(line, sizeof line, "wj2rv_last_datagram_timestamp_seconds{market=\"sz\"} %.3f",
                taken - 0.5);
  expect_line(line);
  // 2024-03-05 10:00:00 in the local zone.
  expect_line("wj2rv_market_clock_timestamp_seconds{market=\"sh\"} 1709632800");
  expect_line(
      "wj2rv_info{market=\"sh\",port=\"10004\",group=\"\",iface=\"\",source=\"\","
      "library_version=\"0.1.0\"} 1");
  expect_line(
      "wj2rv_info{market=\"sz\",port=\"10003\",group=\"239.10.0.2\",iface=\"eth1\","
      "source=\"10.200.100.50xyz\",library_version=\"0.1.0\"} 1");
  expect_line("# TYPE wj2rv_info gauge");
  expect_line("wj2rv_datagrams_total{market=\"sh\"} 905");
  expect_line("wj2rv_records_total{market=\"sh\",type=\"2\"} 31");
  expect_line("wj2rv_kernel_drops_total{market=\"sz\"} 0");
  expect_line("wj2rv_recorder_ring_datagrams{market=\"sh\"} 1024");
  expect_line("wj2rv_dumps_total{market=\"sh\"} 3");
  expect_line("wj2rv_dump_failures_total{market=\"sh\"} 1");
  expect_line("# TYPE wj2rv_log_lines_lost_total counter");
  expect_line("wj2rv_log_lines_lost_total{market=\"sh\"} 0");
  expect_line("wj2rv_log_lines_lost_total{market=\"sz\"} 0");
  EXPECT_NE(text.find("# HELP wj2rv_log_lines_lost_total Lines meant for wjudp.log"),
            std::string::npos);
  for (const char* gone : {"wj2rv_port", "wj2rv_market_date", "wj2rv_market_time",
                           "wj2rv_heartbeat_age_seconds", "wj2rv_last_datagram_age_seconds"}) {
    EXPECT_TRUE(samples(text, gone).empty()) << gone;
    EXPECT_EQ(text.find(std::string("# TYPE ") + gone + " "), std::string::npos) << gone;
  }
  {
    LocalZone shanghai("Asia/Shanghai");  // UTC+8, as the exchanges' hosts run
    EXPECT_NE(render_prometheus(s, "").find(
                  "wj2rv_market_clock_timestamp_seconds{market=\"sh\"} 1709604000\n"),
              std::string::npos);
  }
  // A closed market has no info; a market before its first clock record no
  // clock timestamp.
  s.markets[1].open = 0;
  s.markets[0].market_date = 0;
  const std::string later = render_prometheus(s, "writer process 4242 no longer runs");
  EXPECT_EQ(samples(later, "wj2rv_info").size(), 1u) << later;
  EXPECT_TRUE(samples(later, "wj2rv_market_clock_timestamp_seconds").size() == 1) << later;
  EXPECT_NE(later.find("wj2rv_up 0\n"), std::string::npos);
  Snapshot windows = live_snapshot();
  windows.markets[0].kernel_drops = -1;
  EXPECT_EQ(render_prometheus(windows, "").find("wj2rv_kernel_drops_total{market=\"sh\"}"),
            std::string::npos)
      << "an unknown count is left out";
}

TEST(Prometheus, HistogramsAreCumulativeAtPowersOfTwo) {
  Snapshot s = live_snapshot();
  wj_stats_histogram& h = s.markets[1].datagram_ns;
  // 128 and 1024 lie on a bound and 129 and 1025 just past it, so a bound that wrongly left out
  // its own value would shift a count.
  const std::vector<std::uint64_t> values = {
      100, 128, 129, 1000, 1024, 1025, 5000, 1'000'000, 100'000'000'000};  // the last above 69 s
  for (const std::uint64_t v : values) {
    // The value above the last bound goes into the last bucket, because bucket_of stops there; it
    // may be seen only in +Inf.
    ++h.buckets[bucket_of(v)];
    ++h.count;
    h.sum_ns += v;
  }
  const std::string text = render_prometheus(s, "");
  const std::vector<std::string> buckets = samples(text, "wj2rv_datagram_duration_seconds_bucket");
  ASSERT_EQ(buckets.size(), 2u * 31) << "30 bounds and +Inf a market";
  std::size_t sz = 0;
  // Skips the first market's lines, so that sz is the index of the second market's lowest bound.
  for (; sz < buckets.size() && buckets[sz].find("market=\"sz\"") == std::string::npos;) ++sz;
  for (int power = 7; power <= 36; ++power) {
    const std::uint64_t bound = std::uint64_t{1} << power;
    std::uint64_t want = 0;
    // Cumulative, with the bound included: 2 at 128, 3 at 256, 5 at 1024 and 6 at 2048. From 2^20
    // on it stays at 8, and +Inf makes it 9.
    for (const std::uint64_t v : values) want += v <= bound ? 1 : 0;
    char le[64];
    std::snprintf(le, sizeof le, "le=\"%.9g\"} %llu", static_cast<double>(bound) / 1e9,
                  static_cast<unsigned long long>(want));
    EXPECT_NE(buckets[sz + static_cast<std::size_t>(power - 7)].find(le), std::string::npos)
        << buckets[sz + static_cast<std::size_t>(power - 7)] << " want " << le;
  }
  EXPECT_EQ(buckets[sz + 30],
            "wj2rv_datagram_duration_seconds_bucket{market=\"sz\",le=\"+Inf\"} 9");
  EXPECT_NE(text.find("wj2rv_datagram_duration_seconds_count{market=\"sz\"} 9\n"),
            std::string::npos);
}

TEST(Prometheus, DownIsUpZeroAlone) {
  EXPECT_EQ(render_prometheus_down(),
            "# HELP wj2rv_up 1 while the wj2rv_level2 plug-in that writes the counters file runs "
            "and the file is current, 0 when that writer is gone or the file cannot be read.\n"
            "# TYPE wj2rv_up gauge\nwj2rv_up 0\n");
}

// Every market has an idle-since sample from the start: its last datagram's
// arrival, or the plug-in's start while it has had none; the last-datagram
// timestamp itself only once one came. A closed market keeps its samples, so
// that wj2rv_open 0 is seen beside them.
TEST(Prometheus, EveryMarketIsIdleSinceItsLastDatagramOrTheStart) {
  struct Case {
    const char* what;
    std::int64_t last_datagram_ago_ns;  // before the snapshot; -1: none yet
    std::uint64_t open;
    double idle_since_ago_s;  // before the snapshot
    bool last_datagram_sample;
  };
  const Case cases[] = {
      {"receiving", 500'000'000, 1, 0.5, true},
      {"silent for ten seconds", 10'000'000'000, 1, 10, true},
      {"never received", -1, 1, 60, false},
      {"not open", -1, 0, 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot s = live_snapshot();
    wj_stats_market& sz = s.markets[1];
    sz.open = c.open;
    sz.last_datagram_ns = c.last_datagram_ago_ns < 0 ? 0 : s.taken_ns - c.last_datagram_ago_ns;
    if (c.last_datagram_ago_ns < 0) sz.datagrams = 0;
    const std::string text = render_prometheus(s, "");
    char want[128];
    std::snprintf(want, sizeof want, "wj2rv_idle_since_timestamp_seconds{market=\"sz\"} %.3f",
                  static_cast<double>(s.taken_ns) / 1e9 - c.idle_since_ago_s);
    const auto idle = samples(text, "wj2rv_idle_since_timestamp_seconds");
    ASSERT_EQ(idle.size(), 2u) << text;
    EXPECT_EQ(idle[1], want);
    std::snprintf(want, sizeof want, "wj2rv_idle_since_timestamp_seconds{market=\"sh\"} %.3f",
                  static_cast<double>(s.taken_ns) / 1e9 - 0.5);
    EXPECT_EQ(idle[0], want) << "the other market's own";
    EXPECT_EQ(samples(text, "wj2rv_last_datagram_timestamp_seconds").size(),
              c.last_datagram_sample ? 2u : 1u);
    std::snprintf(want, sizeof want, "wj2rv_open{market=\"sz\"} %llu",
                  static_cast<unsigned long long>(c.open));
    EXPECT_EQ(samples(text, "wj2rv_open")[1], want);
  }
}

// The three kinds of bad packet in one family by reason, each the same count
// as its older family.
TEST(Prometheus, BadPacketsAreOneFamilyByReason) {
  Snapshot s = live_snapshot();
  s.markets[0].bad_header = 4;
  s.markets[0].bad_type = 7;
  s.markets[0].cut = 8;
  s.markets[1].bad_header = 13;
  s.markets[1].cut = 1u << 31;
  const std::string text = render_prometheus(s, "");
  EXPECT_NE(text.find("# TYPE wj2rv_bad_packets_total counter\n"), std::string::npos);
  struct Case {
    const char* reason;
    const char* older;
    std::uint64_t wj_stats_market::*field;
  };
  const Case cases[] = {{"header", "wj2rv_bad_header_packets_total", &wj_stats_market::bad_header},
                        {"type", "wj2rv_bad_type_packets_total", &wj_stats_market::bad_type},
                        {"cut", "wj2rv_cut_packets_total", &wj_stats_market::cut}};
  const auto family = samples(text, "wj2rv_bad_packets_total");
  EXPECT_EQ(family.size(), 2u * 3) << "every reason of both markets, zero counts too";
  for (const Case& c : cases) {
    for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
      const std::string n = std::to_string(s.markets[i].*(c.field));
      const std::string market = i == 0 ? "sh" : "sz";
      const std::string want =
          "wj2rv_bad_packets_total{market=\"" + market + "\",reason=\"" + c.reason + "\"} " + n;
      EXPECT_EQ(std::count(family.begin(), family.end(), want), 1) << want << "\n" << text;
      const std::string older = std::string(c.older) + "{market=\"" + market + "\"} " + n;
      EXPECT_EQ(samples(text, c.older).at(i), older);
    }
  }
}

TEST(Prometheus, LabelValuesAreEscaped) {
  EXPECT_EQ(prometheus_label_value("eth0"), "eth0");
  EXPECT_EQ(prometheus_label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  // Each byte outside printable ASCII becomes one '?', so a multi-byte UTF-8 character would not
  // survive either.
  EXPECT_EQ(prometheus_label_value(std::string("x\x01\x7f\xc3y", 5)), "x???y");
  Snapshot s = live_snapshot();
  // Six bytes take in the literal's closing zero, which ends the text inside the field.
  std::memcpy(s.markets[0].iface, "e\"\\\n\x02", 6);
  EXPECT_NE(render_prometheus(s, "").find("iface=\"e\\\"\\\\\\n?\""), std::string::npos);
}

}  // namespace
}  // namespace wj::stat

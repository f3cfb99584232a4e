// wj2rv_stat --check: the monitoring-plugins ranges, and the state, reasons
// and performance data a snapshot gives against them, the performance data
// read back as a monitoring system reads it.
#include "stat/stats_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "live_snapshot.h"

namespace wj::stat {
namespace {

// Range texts are parsed and tried on values, then used as limits on a snapshot whose figures are
// known: 0.2 s since the heartbeat and 0.5 s since each market's last datagram. Each case alters a
// fresh snapshot, its limits or the stale reason, and check turns them into a state and one line.
// The part of that line before the bar is compared as text, while the part after it is parsed into
// figures by perfdata_of. Rates need a second, earlier snapshot, so they have a test of their own.
struct RangeCase {
  const char* text;
  bool valid;
  std::vector<double> alerting;
  std::vector<double> quiet;
};

TEST(CheckRanges, AlertAsTheMonitoringPluginsSyntaxSays) {
  const std::vector<RangeCase> cases = {
      {"10", true, {-0.5, 10.01, 1e9}, {0, 5, 10}},
      {"10:", true, {9.99, -3}, {10, 1e12}},
      {"~:10", true, {10.5}, {-1e12, 0, 10}},
      {"10:20", true, {9, 21}, {10, 15, 20}},
      {"@10:20", true, {10, 15, 20}, {9.9, 20.1}},
      {"-5:5", true, {-5.1, 6}, {-5, 0, 5}},
      {":7", true, {-1, 8}, {0, 7}},
      {"@~:0", true, {-1, 0}, {0.1}},
      {"0.25", true, {0.3}, {0.25}},
      {"", false, {}, {}},
      {"@", false, {}, {}},
      {"abc", false, {}, {}},
      {"20:10", false, {}, {}},
      {"nan", false, {}, {}},
      {"1e999", false, {}, {}},
      {"10:x", false, {}, {}},
      {"~", false, {}, {}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.text);
    CheckRange range;
    std::string error;
    // A case whose outcome is wrong ends the test here, since the range's contents would mean
    // nothing below.
    ASSERT_EQ(parse_check_range(c.text, range, error), c.valid) << error;
    if (!c.valid) {
      EXPECT_NE(error.find("is not a range"), std::string::npos) << error;
      continue;
    }
    // The text is kept as it was typed, because the reasons and the performance data repeat it.
    EXPECT_EQ(range.text, c.text);
    // Bounds belong to the range: \"10\" is quiet from 0 to 10 and alerts at -0.5 and 10.01. A
    // leading @ turns this round, so \"@10:20\" alerts at 10 and 20 themselves.
    for (const double v : c.alerting) EXPECT_TRUE(range.alerts(v)) << v;
    for (const double v : c.quiet) EXPECT_FALSE(range.alerts(v)) << v;
  }
}

CheckRange range_of(const char* text) {
  CheckRange range;
  std::string error;
  // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a function
  // that returns one.
  EXPECT_TRUE(parse_check_range(text, range, error)) << error;
  return range;
}

// One datum of the performance data, 'label'=value[unit];warn;crit;min;max.
struct Datum {
  double value = 0;
  std::string unit, warn, crit, min, max;
};

// The performance data after " | ", each datum checked against the format
// monitoring systems parse.
std::map<std::string, Datum> perfdata_of(const std::string& line) {
  std::map<std::string, Datum> data;
  const std::size_t bar = line.find(" | ");
  // A line without a bar gives an empty map, which the callers notice when they look up a label.
  if (bar == std::string::npos) return data;
  static const std::regex datum(
      R"('([a-z_]+)'=(-?[0-9]+(?:\.[0-9]+)?)(s|c|)?;([^; ]*);([^; ]*);([^; ]*);([^; ]*))");
  std::istringstream words(line.substr(bar + 3));
  std::string word;
  while (words >> word) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(word, m, datum)) << word;
    // The failure is already recorded; going on keeps the unmatched groups away from stod, which
    // would throw on empty text.
    if (m.empty()) continue;
    data[m[1]] = {std::stod(m[2]), m[3], m[4], m[5], m[6], m[7]};
  }
  return data;
}

std::string range_text_of(const std::optional<CheckRange>& range) {
  // A limit that was not given is an empty field in the performance data, so the two compare
  // equal.
  return range ? range->text : std::string();
}

struct CheckCase {
  const char* name;
  // Called on a live snapshot with no limits and an empty stale text, so a case names only what it
  // changes.
  std::function<void(Snapshot&, CheckLimits&, std::string& stale)> set;
  CheckStatus status;
  const char* reasons;  // the line between "WJ2RV <STATE> - " and " | "
};

TEST(Check, EachRangeGivesItsStateReasonAndPerformanceData) {
  const std::vector<CheckCase> cases = {
      {"all well, log lines lost shown but never judged",
       [](Snapshot& s, CheckLimits& l, std::string&) {
         s.markets[1].log_lines_lost = 4;
         l.idle_s = {range_of("1"), range_of("2")};
         l.skew_s.warning = range_of("-5:5");
         l.heartbeat_age_s.critical = range_of("2");
       },
       CheckStatus::ok, "sh 905 datagrams, idle 0.5 s / sz 905 datagrams, idle 0.5 s"},
      {"idle critical",
       [](Snapshot&, CheckLimits& l, std::string&) { l.idle_s.critical = range_of("0.25"); },
       CheckStatus::critical, "sh idle 0.5 s (critical 0.25) / sz idle 0.5 s (critical 0.25)"},
      {"idle warning, not critical",
       [](Snapshot&, CheckLimits& l, std::string&) {
         l.idle_s = {range_of("0.25"), range_of("60")};
       },
       CheckStatus::warning, "sh idle 0.5 s (warning 0.25) / sz idle 0.5 s (warning 0.25)"},
      {"critical wins over warning in one figure",
       [](Snapshot&, CheckLimits& l, std::string&) {
         l.idle_s = {range_of("0.1"), range_of("0.2")};
       },
       CheckStatus::critical, "sh idle 0.5 s (critical 0.2) / sz idle 0.5 s (critical 0.2)"},
      {"skew below its range",
       [](Snapshot& s, CheckLimits& l, std::string&) {
         s.markets[1].clock_skew_s = -12;
         l.skew_s = {range_of("-5:5"), range_of("-60:60")};
       },
       CheckStatus::warning, "sz clock skew -12 s (warning -5:5)"},
      {"inside an @ range",
       [](Snapshot& s, CheckLimits& l, std::string&) {
         s.markets[0].clock_skew_s = 15;
         l.skew_s.critical = range_of("@10:20");
       },
       CheckStatus::critical, "sh clock skew 15 s (critical @10:20)"},
      {"heartbeat",
       [](Snapshot&, CheckLimits& l, std::string&) {
         l.heartbeat_age_s.critical = range_of("0.1");
       },
       CheckStatus::critical, "heartbeat age 0.2 s (critical 0.1)"},
      {"stale, with a warning",
       [](Snapshot& s, CheckLimits& l, std::string& stale) {
         stale = "writer process 4242 no longer runs";
         s.markets[0].clock_skew_s = 3;
         l.skew_s.warning = range_of("1");
       },
       CheckStatus::critical,
       "writer gone: writer process 4242 no longer runs / sh clock skew 3 s (warning 1)"},
      {"closed markets are not idle but not open",
       [](Snapshot& s, CheckLimits& l, std::string&) {
         s.markets[0].open = s.markets[1].open = 0;
         l.idle_s.critical = range_of("0.1");
       },
       CheckStatus::critical, "sh not open / sz not open"},
  };
  static constexpr const char* states[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = live_snapshot();
    CheckLimits limits;
    std::string stale;
    c.set(s, limits, stale);
    const CheckResult result = check(s, nullptr, stale, limits);
    EXPECT_EQ(result.status, c.status);
    const std::string head =
        std::string("WJ2RV ") + states[static_cast<int>(c.status)] + " - " + c.reasons + " | ";
    EXPECT_EQ(result.line.substr(0, head.size()), head) << result.line;
    EXPECT_EQ(result.line.find('\n'), std::string::npos);

    // Every figure of every open market, with its unit and the ranges given.
    const std::map<std::string, Datum> data = perfdata_of(result.line);
    ASSERT_TRUE(data.count("heartbeat_age")) << result.line;
    EXPECT_NEAR(data.at("heartbeat_age").value, 0.2, 1e-9);
    EXPECT_EQ(data.at("heartbeat_age").unit, "s");
    EXPECT_EQ(data.at("heartbeat_age").crit, range_text_of(limits.heartbeat_age_s.critical));
    for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
      const std::string m = i == 0 ? "sh" : "sz";
      if (s.markets[i].open == 0) {
        EXPECT_EQ(data.count(m + "_idle"), 0u);
        continue;
      }
      ASSERT_TRUE(data.count(m + "_idle")) << result.line;
      const Datum& idle = data.at(m + "_idle");
      EXPECT_NEAR(idle.value, 0.5, 1e-9);
      EXPECT_EQ(idle.unit, "s");
      EXPECT_EQ(idle.warn, range_text_of(limits.idle_s.warning));
      EXPECT_EQ(idle.crit, range_text_of(limits.idle_s.critical));
      EXPECT_EQ(idle.min, "0");
      const Datum& skew = data.at(m + "_clock_skew");
      EXPECT_EQ(skew.value, static_cast<double>(s.markets[i].clock_skew_s));
      EXPECT_EQ(skew.unit, "s");
      EXPECT_EQ(skew.warn, range_text_of(limits.skew_s.warning));
      const Datum& drops = data.at(m + "_kernel_drops");
      EXPECT_EQ(drops.value, static_cast<double>(s.markets[i].kernel_drops));
      EXPECT_EQ(drops.unit, "c");
      EXPECT_EQ(data.at(m + "_bad_packets").unit, "c");
      const Datum& lost = data.at(m + "_log_lines_lost");
      EXPECT_EQ(lost.value, static_cast<double>(s.markets[i].log_lines_lost));
      EXPECT_EQ(lost.unit, "c");
      EXPECT_EQ(lost.min, "0");
      EXPECT_EQ(data.count(m + "_bad_per_minute"), 0u) << "no rate without an earlier snapshot";
    }
  }
}

TEST(Check, BadPacketsPerMinuteComeFromTwoSnapshots) {
  Snapshot before = live_snapshot();
  Snapshot now = before;
  // This also makes the heartbeat and the idle times 2 s older, which changes nothing in the state
  // because only the rate has limits.
  now.taken_ns += 2'000'000'000;
  now.markets[0].bad_header += 3;
  now.markets[0].cut += 2;  // 5 in 2 s: 150 a minute
  CheckLimits limits;
  // 150 is outside 0 to 60 and inside 0 to 600, so the state is a warning.
  limits.bad_per_minute = {range_of("60"), range_of("600")};
  CheckResult result = check(now, &before, "", limits);
  EXPECT_EQ(result.status, CheckStatus::warning) << result.line;
  EXPECT_EQ(result.line.rfind("WJ2RV WARNING - sh bad packets per minute 150 (warning 60) | ", 0),
            0u)
      << result.line;
  const std::map<std::string, Datum> data = perfdata_of(result.line);
  EXPECT_EQ(data.at("sh_bad_per_minute").value, 150);
  EXPECT_EQ(data.at("sh_bad_per_minute").warn, "60");
  EXPECT_EQ(data.at("sh_bad_per_minute").crit, "600");
  // The other market's counts did not move, which is a known rate of 0 and not a missing one.
  EXPECT_EQ(data.at("sz_bad_per_minute").value, 0);
  // The total adds the kinds of bad packet together: 3 and 2, both from zero.
  EXPECT_EQ(data.at("sh_bad_packets").value, 5);
  // A count that went down (a market opened anew) gives no rate.
  before.markets[1].cut = 10;
  result = check(now, &before, "", limits);
  // From 10 down to 0 in 2 s would come out as -300 a minute, below the range's start at 0, and
  // would raise a false alert.
  EXPECT_EQ(perfdata_of(result.line).count("sz_bad_per_minute"), 0u) << result.line;
}

// A check over two snapshots two seconds apart: the rates, the markets
// expected, the ranges that cannot be judged, and the long output.
struct TwoSnapshotCase {
  const char* name;
  std::function<void(Snapshot& before, Snapshot& now, CheckLimits&)> set;
  bool with_before;
  CheckStatus status;
  const char* reasons;                    // the line between "WJ2RV <STATE> - " and " | "
  const char* long_output;                // the lines after the first
  std::map<std::string, double> figures;  // some of the performance data
};

TEST(Check, RatesMarketsAndUnjudgedRanges) {
  const char* const both_lines =
      "sh: port 0, 905 datagrams, idle 0.5 s, kernel drops 0, bad packets 0, log lines lost 0\n"
      "sz: port 0, 905 datagrams, idle 0.5 s, kernel drops 0, bad packets 0, log lines lost 0\n";
  const std::vector<TwoSnapshotCase> cases = {
      {"a burst of drops is a rate over the interval",
       [](Snapshot& b, Snapshot& n, CheckLimits& l) {
         b.markets[0].kernel_drops = 400;
         n.markets[0].kernel_drops = 500;  // 100 in 2 s: 3000 a minute
         l.drops_per_minute = {range_of("60"), range_of("6000")};
       },
       true,
       CheckStatus::warning,
       "sh kernel drops per minute 3000 (warning 60)",
       "sh: port 0, 905 datagrams, idle 0.5 s, kernel drops 500, bad packets 0, log lines lost 0\n"
       "sz: port 0, 905 datagrams, idle 0.5 s, kernel drops 0, bad packets 0, log lines lost 0\n",
       {{"sh_drops_per_minute", 3000}, {"sz_drops_per_minute", 0}, {"sh_kernel_drops", 500}}},
      {"an old burst, no new drops: OK whatever the total",
       [](Snapshot& b, Snapshot& n, CheckLimits& l) {
         b.markets[1].kernel_drops = n.markets[1].kernel_drops = 123456;
         l.drops_per_minute.warning = range_of("0");
       },
       true,
       CheckStatus::ok,
       "sh 905 datagrams, idle 0.5 s / sz 905 datagrams, idle 0.5 s",
       "sh: port 0, 905 datagrams, idle 0.5 s, kernel drops 0, bad packets 0, log lines lost 0\n"
       "sz: port 0, 905 datagrams, idle 0.5 s, kernel drops 123456, bad packets 0, log lines "
       "lost 0\n",
       {{"sz_drops_per_minute", 0}, {"sz_kernel_drops", 123456}}},
      {"two reasons of two markets, joined without a semicolon",
       [](Snapshot&, Snapshot& n, CheckLimits& l) {
         n.markets[0].kernel_drops = 4;
         n.markets[1].cut = 1;
         l.drops_per_minute.warning = range_of("1");
         l.bad_per_minute.warning = range_of("0");
       },
       true,
       CheckStatus::warning,
       "sh kernel drops per minute 120 (warning 1) / sz bad packets per minute 30 (warning 0)",
       nullptr,
       {{"sh_drops_per_minute", 120}, {"sz_bad_per_minute", 30}}},
      {"a Windows writer counts no drops: a drops range is UNKNOWN",
       [](Snapshot& b, Snapshot& n, CheckLimits& l) {
         for (Snapshot* s : {&b, &n}) {
           s->header.writer_platform = WJ_STATS_WRITER_WINDOWS;
           s->markets[0].kernel_drops = s->markets[1].kernel_drops = -1;
         }
         l.drops_per_minute.critical = range_of("100");
       },
       true,
       CheckStatus::unknown,
       "sh kernel drops not counted by a Windows writer, --drops-warn/--drops-crit cannot be "
       "judged / sz kernel drops not counted by a Windows writer, --drops-warn/--drops-crit "
       "cannot be judged",
       "sh: port 0, 905 datagrams, idle 0.5 s, kernel drops not counted, bad packets 0, log "
       "lines lost 0\n"
       "sz: port 0, 905 datagrams, idle 0.5 s, kernel drops not counted, bad packets 0, log "
       "lines lost 0\n",
       {{"sh_bad_per_minute", 0}}},
      {"worse than an unjudged range wins, both said",
       [](Snapshot& b, Snapshot& n, CheckLimits& l) {
         b.markets[1].kernel_drops = n.markets[1].kernel_drops = -1;
         l.drops_per_minute.warning = range_of("100");
         l.idle_s.critical = range_of("0.25");
       },
       true,
       CheckStatus::critical,
       "sh idle 0.5 s (critical 0.25) / sz idle 0.5 s (critical 0.25) / sz kernel drops not "
       "counted by this writer, --drops-warn/--drops-crit cannot be judged",
       nullptr,
       {{"sh_drops_per_minute", 0}}},
      {"no drops range, nothing to judge: OK on Windows",
       [](Snapshot& b, Snapshot& n, CheckLimits&) {
         for (Snapshot* s : {&b, &n}) {
           s->header.writer_platform = WJ_STATS_WRITER_WINDOWS;
           s->markets[0].kernel_drops = s->markets[1].kernel_drops = -1;
         }
       },
       true,
       CheckStatus::ok,
       "sh 905 datagrams, idle 0.5 s / sz 905 datagrams, idle 0.5 s",
       nullptr,
       {{"sz_bad_per_minute", 0}}},
      {"a rate with a range but no earlier snapshot is UNKNOWN",
       [](Snapshot&, Snapshot&, CheckLimits& l) { l.bad_per_minute.warning = range_of("10"); },
       false,
       CheckStatus::unknown,
       "sh bad packets per minute not measured (no earlier snapshot of this writer) / sz bad "
       "packets per minute not measured (no earlier snapshot of this writer)",
       both_lines,
       {}},
      {"a market that opened during the interval has no rate",
       [](Snapshot& b, Snapshot&, CheckLimits& l) {
         b.markets[1].open = 0;
         l.drops_per_minute.warning = range_of("10");
       },
       true,
       CheckStatus::unknown,
       "sz kernel drops per minute not measured (the market opened meanwhile)",
       both_lines,
       {{"sh_drops_per_minute", 0}}},
      {"an expected market not open is CRITICAL and named",
       [](Snapshot& b, Snapshot& n, CheckLimits&) { b.markets[1].open = n.markets[1].open = 0; },
       true,
       CheckStatus::critical,
       "sz not open",
       "sh: port 0, 905 datagrams, idle 0.5 s, kernel drops 0, bad packets 0, log lines lost 0\n"
       "sz: not open\n",
       {{"sh_idle", 0.5}}},
      {"a market left out of --markets is not checked, and said so",
       [](Snapshot& b, Snapshot& n, CheckLimits& l) {
         b.markets[1].open = n.markets[1].open = 0;
         l.expected[1] = false;
         l.idle_s.critical = range_of("0.25");
       },
       true,
       CheckStatus::critical,
       "sh idle 0.5 s (critical 0.25)",
       "sh: port 0, 905 datagrams, idle 0.5 s, kernel drops 0, bad packets 0, log lines lost 0\n"
       "sz: not checked (not in --markets)\n",
       {{"sh_idle", 0.5}}},
      {"only sz expected, and it is closed",
       [](Snapshot& b, Snapshot& n, CheckLimits& l) {
         b.markets[1].open = n.markets[1].open = 0;
         l.expected[0] = false;
       },
       true,
       CheckStatus::critical,
       "sz not open",
       "sh: not checked (not in --markets)\nsz: not open\n",
       {}},
  };
  static constexpr const char* states[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  for (const TwoSnapshotCase& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot before = live_snapshot();
    Snapshot now = before;
    now.taken_ns += 2'000'000'000;
    for (wj_stats_market& m : now.markets) m.last_datagram_ns += 2'000'000'000;
    now.header.heartbeat_ns += 2'000'000'000;
    CheckLimits limits;
    c.set(before, now, limits);
    const CheckResult result = check(now, c.with_before ? &before : nullptr, "", limits);
    EXPECT_EQ(result.status, c.status) << result.line;
    const std::string head =
        std::string("WJ2RV ") + states[static_cast<int>(c.status)] + " - " + c.reasons + " | ";
    EXPECT_EQ(result.line.substr(0, head.size()), head) << result.line;
    EXPECT_EQ(result.line.find('\n'), std::string::npos);
    EXPECT_EQ(result.line.substr(0, result.line.find(" | ")).find(';'), std::string::npos);
    if (c.long_output != nullptr) {
      EXPECT_EQ(result.long_output, c.long_output);
    }
    EXPECT_EQ(result.long_output.find_first_of(";|"), std::string::npos) << result.long_output;
    const std::map<std::string, Datum> data = perfdata_of(result.line);
    for (const auto& [label, value] : c.figures) {
      ASSERT_TRUE(data.count(label)) << label << " in " << result.line;
      EXPECT_DOUBLE_EQ(data.at(label).value, value) << label;
    }
  }
}

struct MarketsCase {
  const char* text;
  bool valid;
  // The markets expected afterwards (both, as before the call, when refused).
  bool sh = true, sz = true;
  const char* error = "";
};

TEST(CheckMarkets, ListsAreReadOrRefusedClearly) {
  const std::vector<MarketsCase> cases = {
      {.text = "sh,sz", .valid = true},
      {.text = "sz,sh", .valid = true},
      {.text = "sh", .valid = true, .sz = false},
      {.text = "sz", .valid = true, .sh = false},
      {.text = "", .valid = false, .error = "'' is not a list of markets (sh, sz, sh,sz)"},
      {.text = "sh,", .valid = false, .error = "'sh,' is not a list of markets"},
      {.text = ",sz", .valid = false, .error = "',sz' is not a list of markets"},
      {.text = "SH", .valid = false, .error = "'SH' is not a list of markets"},
      {.text = "sh sz", .valid = false, .error = "'sh sz' is not a list of markets"},
      {.text = "sh,sz,sh", .valid = false, .error = "'sh,sz,sh' names sh twice"},
  };
  for (const MarketsCase& c : cases) {
    SCOPED_TRACE(c.text);
    bool expected[WJ_STATS_MARKETS] = {true, true};
    std::string error;
    ASSERT_EQ(parse_markets(c.text, expected, error), c.valid) << error;
    EXPECT_EQ(expected[0], c.sh);
    EXPECT_EQ(expected[1], c.sz);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

TEST(Check, UnknownLineKeepsNoSemicolon) {
  EXPECT_EQ(unknown("x: no file; no folder given, so looked in /a;b").line,
            "WJ2RV UNKNOWN - x: no file / no folder given, so looked in /a,b");
}

TEST(Check, UnknownIsOneLineWithoutPerformanceData) {
  const CheckResult r = unknown("x: no counters file here");
  EXPECT_EQ(r.status, CheckStatus::unknown);
  // Equality also rules out a bar after the reason: with no snapshot there are no figures to
  // report.
  EXPECT_EQ(r.line, "WJ2RV UNKNOWN - x: no counters file here");
}

}  // namespace
}  // namespace wj::stat

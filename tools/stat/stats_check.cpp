#include "stats_check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <optional>

#include "report_format.h"
#include "saturating_time.h"

namespace wj::stat {
namespace {

// "0.5", "905", "-12": three decimals at most, no trailing zeros.
std::string number_text(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", value);
  std::string out = text;
  // Zeros are stripped only behind a decimal point: "905.000" becomes "905." and then "905", while
  // "inf" is left alone.
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  // A small negative value such as -0.0004 is printed as "-0.000" and stripped to "-0".
  return out == "-0" ? "0" : out;
}

std::string range_text(const std::optional<CheckRange>& range) {
  return range ? range->text : std::string();
}

// `text` with no ';' left for Nagios to turn into ':': "; " joins become
// the reason separator, any other ';' a ','.
std::string without_semicolons(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ';') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == ' ') {
      out += reason_separator;
      ++i;
    } else {
      out += ',';
    }
  }
  return out;
}

class Verdict {
 public:
  // The figure `what` (of a reason: "sh idle") of `value` in `unit` against
  // `t`, noted as a reason when a range alerts, and in the performance data
  // as `label`. `min`: the figure's floor in the performance data, if any.
  void figure(const std::string& label, const std::string& what, double value, const char* unit,
              const char* unit_word, const Threshold& t, const char* min) {
    if (t.critical && t.critical->alerts(value)) {
      note(critical_, what, value, unit_word, "critical", t.critical->text);
    } else if (t.warning && t.warning->alerts(value)) {
      note(warning_, what, value, unit_word, "warning", t.warning->text);
    }
    append_format(perfdata_, "%s'%s'=%s%s;%s;%s;%s;", perfdata_.empty() ? "" : " ", label.c_str(),
                  number_text(value).c_str(), unit, range_text(t.warning).c_str(),
                  range_text(t.critical).c_str(), min);
  }

  void critical(const std::string& reason) { add(critical_, reason); }
  // A range that was given but could not be judged.
  void unknown(const std::string& reason) { add(unknown_, reason); }

  // CRITICAL over WARNING over UNKNOWN over OK; every reason of the first
  // three on the first line, the worst first.
  CheckResult result(const std::string& summary, const std::string& long_output) const {
    CheckStatus status = CheckStatus::ok;
    if (!critical_.empty()) {
      status = CheckStatus::critical;
    } else if (!warning_.empty()) {
      status = CheckStatus::warning;
    } else if (!unknown_.empty()) {
      status = CheckStatus::unknown;
    }
    std::string reasons;
    for (const std::string* list : {&critical_, &warning_, &unknown_}) add(reasons, *list);
    if (reasons.empty()) reasons = summary;
    static constexpr const char* names[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    std::string line = std::string("WJ2RV ") + names[static_cast<int>(status)] + " - " +
                       without_semicolons(reasons);
    if (!perfdata_.empty()) line += " | " + perfdata_;
    return {status, line, without_semicolons(long_output)};
  }

 private:
  static void add(std::string& list, const std::string& reason) {
    if (reason.empty()) return;
    if (!list.empty()) list += reason_separator;
    list += reason;
  }
  static void note(std::string& list, const std::string& what, double value, const char* unit_word,
                   const char* level, const std::string& range) {
    add(list, what + " " + number_text(value) + unit_word + " (" + level + " " + range + ")");
  }

  std::string critical_;
  std::string warning_;
  std::string unknown_;
  std::string perfdata_;
};

std::uint64_t bad_packets(const wj_stats_market& m) { return m.bad_header + m.bad_type + m.cut; }

// The figure `name` per minute between `then` and `now` counts over
// `interval_s` as `market`_`name`_per_minute, judged against `t`. No rate
// without an earlier count (UNKNOWN, for `no_rate`, when `t` has a range)
// or when the count went down.
void rate_figure(Verdict& verdict, const std::string& market, const char* name, const char* words,
                 const std::optional<std::uint64_t>& then, std::uint64_t now, double interval_s,
                 const Threshold& t, const char* no_rate) {
  const std::string what = market + " " + words + " per minute";
  if (!then || interval_s <= 0) {
    if (t.any()) verdict.unknown(what + " not measured (" + no_rate + ")");
    return;
  }
  if (now < *then) return;
  verdict.figure(market + "_" + name + "_per_minute", what,
                 static_cast<double>(now - *then) * 60.0 / interval_s, "", "", t, "0");
}

const char* writer_words(const wj_stats_header& h) {
  return h.writer_platform == WJ_STATS_WRITER_WINDOWS ? "a Windows writer" : "this writer";
}

}  // namespace

CheckResult unknown(const std::string& why) {
  return {CheckStatus::unknown, "WJ2RV UNKNOWN - " + without_semicolons(why), ""};
}

bool parse_markets(const std::string& text, bool (&expected)[WJ_STATS_MARKETS],
                   std::string& error) {
  bool seen[WJ_STATS_MARKETS] = {};
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    const std::string item = text.substr(from, comma == std::string::npos ? comma : comma - from);
    unsigned i = 0;
    while (i < WJ_STATS_MARKETS && item != market_label[i]) ++i;
    if (i == WJ_STATS_MARKETS) {
      error = "'" + text + "' is not a list of markets (sh, sz, sh,sz)";
      return false;
    }
    if (seen[i]) {
      error = "'" + text + "' names " + item + " twice";
      return false;
    }
    seen[i] = true;
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  std::copy(std::begin(seen), std::end(seen), std::begin(expected));
  return true;
}

std::string closed_reason(const Snapshot&, unsigned) {
  // The counters file says only that the market's socket is not bound.
  return "not open";
}

CheckResult check(const Snapshot& s, const Snapshot* before, const std::string& stale,
                  const CheckLimits& limits) {
  Verdict verdict;
  // A receiver that gave up says why; its host is not gone.
  const bool ended = stale.starts_with(receiver_ended);
  if (!stale.empty()) verdict.critical(ended ? stale : "writer gone: " + stale);
  verdict.figure("heartbeat_age", "heartbeat age", heartbeat_age_s(s), "s", " s",
                 limits.heartbeat_age_s, "0");
  const double interval_s = before != nullptr ? seconds_between(s.taken_ns, before->taken_ns) : 0.0;
  // Why a rate has no earlier count to start from.
  const char* no_rate = before == nullptr ? "no earlier snapshot of this writer"
                        : interval_s <= 0 ? "the clock went back"
                                          : "the market opened meanwhile";
  std::string summary;
  std::string long_output;
  const auto add_summary = [&summary](const std::string& text) {
    if (!summary.empty()) summary += reason_separator;
    summary += text;
  };
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const wj_stats_market& m = s.markets[i];
    const std::string market = market_label[i];
    if (!limits.expected[i]) {
      long_output += market + ": not checked (not in --markets)\n";
      continue;
    }
    if (m.open == 0 && !stale.empty()) {
      // Closed with the receiver or its writer, whose end is the reason
      // already given.
      long_output += market + ": " + closed_reason(s, i) +
                     (ended ? " (the receiver ended)\n" : " (the writer is gone)\n");
      continue;
    }
    if (m.open == 0) {
      const std::string why = market + " " + closed_reason(s, i);
      verdict.critical(why);
      add_summary(why);
      long_output += market + ": " + closed_reason(s, i) + "\n";
      continue;
    }
    const auto label = [&market](const char* name) { return market + "_" + name; };
    const auto what = [&market](const char* name) { return market + " " + name; };
    const double idle = idle_s(s, i);
    char text[160];
    std::snprintf(text, sizeof text, "%s %" PRIu64 " datagrams, idle %.1f s", market_label[i],
                  m.datagrams, idle);
    add_summary(text);
    std::snprintf(text, sizeof text, ": port %" PRIu64 ", %" PRIu64 " datagrams, idle %.1f s",
                  m.port, m.datagrams, idle);
    long_output += market + text;
    verdict.figure(label("idle"), what("idle"), idle, "s", " s", limits.idle_s, "0");
    if (m.market_date != 0) {
      verdict.figure(label("clock_skew"), what("clock skew"), static_cast<double>(m.clock_skew_s),
                     "s", " s", limits.skew_s, "");
    }
    const wj_stats_market* b =
        before != nullptr && before->markets[i].open != 0 ? &before->markets[i] : nullptr;
    if (m.kernel_drops >= 0) {
      verdict.figure(label("kernel_drops"), what("kernel drops"),
                     static_cast<double>(m.kernel_drops), "c", "", Threshold{}, "0");
      std::optional<std::uint64_t> then;
      if (b != nullptr && b->kernel_drops >= 0) then = static_cast<std::uint64_t>(b->kernel_drops);
      if (before != nullptr || limits.drops_per_minute.any()) {
        rate_figure(verdict, market, "drops", "kernel drops", then,
                    static_cast<std::uint64_t>(m.kernel_drops), interval_s, limits.drops_per_minute,
                    no_rate);
      }
      long_output += ", kernel drops " + std::to_string(m.kernel_drops);
    } else {
      if (limits.drops_per_minute.any())
        verdict.unknown(what("kernel drops") + " not counted by " + writer_words(s.header) +
                        ", --drops-warn/--drops-crit cannot be judged");
      long_output += ", kernel drops not counted";
    }
    verdict.figure(label("bad_packets"), what("bad packets"), static_cast<double>(bad_packets(m)),
                   "c", "", Threshold{}, "0");
    if (before != nullptr || limits.bad_per_minute.any()) {
      std::optional<std::uint64_t> then;
      if (b != nullptr) then = bad_packets(*b);
      rate_figure(verdict, market, "bad", "bad packets", then, bad_packets(m), interval_s,
                  limits.bad_per_minute, no_rate);
    }
    verdict.figure(label("log_lines_lost"), what("log lines lost"),
                   static_cast<double>(m.log_lines_lost), "c", "", Threshold{}, "0");
    long_output += ", bad packets " + std::to_string(bad_packets(m)) + ", log lines lost " +
                   std::to_string(m.log_lines_lost) + "\n";
  }
  if (summary.empty()) summary = "no market checked";
  return verdict.result(summary, long_output);
}

}  // namespace wj::stat

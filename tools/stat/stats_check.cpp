#include "stats_check.h"

#include <cinttypes>
#include <cstdio>

#include "report_format.h"
#include "saturating_time.h"

namespace wj::stat {
namespace {

// "0.5", "905", "-12": three decimals at most, no trailing zeros.
std::string number_text(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", value);
  std::string out = text;
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out == "-0" ? "0" : out;
}

std::string range_text(const std::optional<CheckRange>& range) {
  return range ? range->text : std::string();
}

class Verdict {
 public:
  // The figure `what` (of a reason: "sh idle") of `value` in `unit` against
  // `t`, noted as a reason when a range alerts, and in the performance data
  // as `label`. `min`: the figure's floor in the performance data, if any.
  void figure(const char* label, const char* what, double value, const char* unit,
              const char* unit_word, const Threshold& t, const char* min) {
    if (t.critical && t.critical->alerts(value)) {
      note(critical_, what, value, unit_word, "critical", t.critical->text);
    } else if (t.warning && t.warning->alerts(value)) {
      note(warning_, what, value, unit_word, "warning", t.warning->text);
    }
    append_format(perfdata_, "%s'%s'=%s%s;%s;%s;%s;", perfdata_.empty() ? "" : " ", label,
                  number_text(value).c_str(), unit, range_text(t.warning).c_str(),
                  range_text(t.critical).c_str(), min);
  }

  void critical(const std::string& reason) { add(critical_, reason); }

  CheckResult result(const std::string& summary) const {
    CheckStatus status = CheckStatus::ok;
    std::string reasons = summary;
    if (!critical_.empty()) {
      status = CheckStatus::critical;
      reasons = critical_ + (warning_.empty() ? "" : "; " + warning_);
    } else if (!warning_.empty()) {
      status = CheckStatus::warning;
      reasons = warning_;
    }
    static constexpr const char* names[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    std::string line = std::string("WJ2RV ") + names[static_cast<int>(status)] + " - " + reasons;
    if (!perfdata_.empty()) line += " | " + perfdata_;
    return {status, line};
  }

 private:
  static void add(std::string& list, const std::string& reason) {
    if (!list.empty()) list += "; ";
    list += reason;
  }
  static void note(std::string& list, const char* what, double value, const char* unit_word,
                   const char* level, const std::string& range) {
    add(list, std::string(what) + " " + number_text(value) + unit_word + " (" + level + " " +
                  range + ")");
  }

  std::string critical_;
  std::string warning_;
  std::string perfdata_;
};

std::uint64_t bad_packets(const wj_stats_market& m) { return m.bad_header + m.bad_type + m.cut; }

}  // namespace

CheckResult unknown(const std::string& why) {
  return {CheckStatus::unknown, "WJ2RV UNKNOWN - " + why};
}

CheckResult check(const Snapshot& s, const Snapshot* before, const std::string& stale,
                  const CheckLimits& limits) {
  Verdict verdict;
  // A receiver that gave up says why; its host is not gone.
  if (!stale.empty())
    verdict.critical(stale.starts_with(receiver_ended) ? stale : "writer gone: " + stale);
  verdict.figure("heartbeat_age", "heartbeat age", heartbeat_age_s(s), "s", " s",
                 limits.heartbeat_age_s, "0");
  const double interval_s = before != nullptr ? seconds_between(s.taken_ns, before->taken_ns) : 0.0;
  std::string summary;
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    const wj_stats_market& m = s.markets[i];
    if (m.open == 0) continue;
    const std::string market = market_label[i];
    const auto label = [&market](const char* name) { return market + "_" + name; };
    const auto what = [&market](const char* name) { return market + " " + name; };
    const double idle = idle_s(s, i);
    char text[160];
    std::snprintf(text, sizeof text, "%s%s %" PRIu64 " datagrams, idle %.1f s",
                  summary.empty() ? "" : ", ", market_label[i], m.datagrams, idle);
    summary += text;
    verdict.figure(label("idle").c_str(), what("idle").c_str(), idle, "s", " s", limits.idle_s,
                   "0");
    if (m.market_date != 0) {
      verdict.figure(label("clock_skew").c_str(), what("clock skew").c_str(),
                     static_cast<double>(m.clock_skew_s), "s", " s", limits.skew_s, "");
    }
    if (m.kernel_drops >= 0) {
      verdict.figure(label("kernel_drops").c_str(), what("kernel drops").c_str(),
                     static_cast<double>(m.kernel_drops), "c", "", limits.kernel_drops, "0");
    }
    verdict.figure(label("bad_packets").c_str(), what("bad packets").c_str(),
                   static_cast<double>(bad_packets(m)), "c", "", Threshold{}, "0");
    const wj_stats_market* b = before != nullptr ? &before->markets[i] : nullptr;
    if (b != nullptr && b->open != 0 && interval_s > 0 && bad_packets(m) >= bad_packets(*b)) {
      const double per_minute =
          static_cast<double>(bad_packets(m) - bad_packets(*b)) * 60.0 / interval_s;
      verdict.figure(label("bad_per_minute").c_str(), what("bad packets per minute").c_str(),
                     per_minute, "", "", limits.bad_per_minute, "0");
    }
    verdict.figure(label("log_lines_lost").c_str(), what("log lines lost").c_str(),
                   static_cast<double>(m.log_lines_lost), "c", "", Threshold{}, "0");
  }
  if (summary.empty()) summary = "no market open";
  return verdict.result(summary);
}

}  // namespace wj::stat

// Fuzz target: a counters file (wjudp.stats) as wj2rv_stat reads it, from
// an exactly sized copy of the input: checked as the reader checks a file,
// then, so that the views always run, again with its header's sizes and
// version made to check out. Every view is made of each snapshot (the live
// view, also with itself as the earlier one, JSON, the Prometheus format,
// the check with every limit) and the views must hold no control character
// from the file: a terminal or a parser never sees raw bytes of it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_common.h"
#include "seed_check.h"
#include "stat/check_range.h"
#include "stat/prometheus_report.h"
#include "stat/stats_check.h"
#include "stat/stats_reader.h"
#include "stat/stats_report.h"

namespace {

using namespace wj::stat;

// Text meant for a terminal: printable ASCII and line ends only.
void check_printable(const std::string& text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n') || c >= 0x7f) wj::fuzz::fail();
  }
}

Threshold threshold(const char* warning, const char* critical) {
  Threshold t;
  std::string error;
  CheckRange range;
  if (!parse_check_range(warning, range, error)) wj::fuzz::fail();
  t.warning = range;
  if (!parse_check_range(critical, range, error)) wj::fuzz::fail();
  t.critical = range;
  return t;
}

// Every figure checked, the heartbeat's age critical beyond 2 s.
CheckLimits every_limit() {
  CheckLimits limits;
  limits.idle_s = threshold("1", "5");
  limits.skew_s = threshold("-1:1", "-5:5");
  limits.heartbeat_age_s = threshold("1", "2");
  limits.drops_per_minute = threshold("0", "10");
  limits.bad_per_minute = threshold("1", "60");
  return limits;
}

void every_view(const Snapshot& s) {
  const std::string stale = stale_reason(s, default_stale_after_s);
  check_printable(render_view("wjudp.stats", s, nullptr, stale));
  check_printable(render_view("wjudp.stats", s, &s, stale));
  check_printable(render_json(s, stale));
  check_printable(render_prometheus(s, stale));
  const CheckLimits limits = every_limit();
  for (const Snapshot* before : {static_cast<const Snapshot*>(nullptr), &s}) {
    const CheckResult result = check(s, before, stale, limits);
    check_printable(result.line);
    if (result.line.find('\n') != std::string::npos) wj::fuzz::fail();
    // A heartbeat that is not recent and not a moment ahead is never OK.
    const double age = heartbeat_age_s(s);
    if (result.status == CheckStatus::ok && !(age <= 2.0 && age >= -future_heartbeat_tolerance_s))
      wj::fuzz::fail();
  }
  for (unsigned m = 0; m < WJ_STATS_MARKETS; ++m) {
    quantile_ns(s.markets[m].callback_ns, 0.999);
    idle_s(s, m);
    last_dump_name(s.markets[m]);
  }
}

}  // namespace

// A seed is taken when it parses as it is, without the header made to check
// out below.
bool wj::fuzz::seed_accepted(const std::uint8_t* data, std::size_t size) {
  const std::unique_ptr<char[]> copy = exact_copy(data, size);
  Snapshot s;
  std::string error;
  return parse_snapshot(reinterpret_cast<const unsigned char*>(copy.get()), size, "wjudp.stats", s,
                        error) == OpenStatus::ok;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::unique_ptr<char[]> copy = wj::fuzz::exact_copy(data, size);
  const auto* bytes = reinterpret_cast<const unsigned char*>(copy.get());
  Snapshot s;
  std::string error;
  if (parse_snapshot(bytes, size, "wjudp.stats", s, error) == OpenStatus::ok) {
    every_view(s);
  } else if (error.rfind("wjudp.stats: ", 0) != 0) {
    wj::fuzz::fail();  // every error names the file
  }
  if (size < WJ_STATS_FILE_SIZE) return 0;
  // The same bytes under a header that checks out.
  wj_stats_header h;
  std::memcpy(&h, bytes, sizeof h);
  h.magic = WJ_STATS_MAGIC;
  h.layout_version = WJ_STATS_LAYOUT_VERSION;
  h.header_size = sizeof(wj_stats_header);
  h.file_size = WJ_STATS_FILE_SIZE;
  h.market_count = WJ_STATS_MARKETS;
  h.market_block_size = sizeof(wj_stats_market);
  h.buckets = WJ_STATS_BUCKETS;
  std::unique_ptr<unsigned char[]> fixed(new unsigned char[size]);
  std::memcpy(fixed.get(), bytes, size);
  std::memcpy(fixed.get(), &h, sizeof h);
  if (parse_snapshot(fixed.get(), size, "wjudp.stats", s, error) != OpenStatus::ok)
    wj::fuzz::fail();
  every_view(s);
  return 0;
}

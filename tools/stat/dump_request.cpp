#include "dump_request.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "stats_reader.h"

namespace wj::stat {
namespace {

constexpr const char* names[WJ_STATS_MARKETS] = {"sh", "sz"};

DumpOutcome refused(const std::string& why) { return {false, true, why + "\n"}; }

}  // namespace

DumpOutcome request_dumps(const std::string& path, const bool (&markets)[WJ_STATS_MARKETS],
                          double wait_s, double stale_after_s) {
  StatsReader reader;
  std::string error;
  Snapshot before;
  if (reader.open(path, error, true) != OpenStatus::ok || !reader.read(before, error))
    return refused(error);
  if (const std::string stale = stale_reason(before, stale_after_s); !stale.empty())
    return refused(path + ": the plug-in that wrote it is gone (" + stale + "); no dump asked for");
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    if (!markets[i]) continue;
    if (before.markets[i].open == 0)
      return refused(path + ": " + names[i] + " is not open; no dump asked for");
    if (before.markets[i].recorder_ring == 0)
      return refused(path + ": " + names[i] +
                     " keeps no recorder (WJ_UDP_RECORDER off); no dump asked for");
  }
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    if (markets[i] && !reader.raise_dump_request(i, error)) return refused(error);
  }

  bool settled[WJ_STATS_MARKETS] = {};
  DumpOutcome outcome{true, false, {}};
  std::string lines[WJ_STATS_MARKETS];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
  for (;;) {
    Snapshot now;
    if (!reader.read(now, error)) return refused(error);
    bool waiting = false;
    for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
      if (!markets[i] || settled[i]) continue;
      const wj_stats_market& b = before.markets[i];
      const wj_stats_market& m = now.markets[i];
      if (m.dumps != b.dumps) {
        lines[i] = std::string(names[i]) + ": " + last_dump_name(m);
        settled[i] = true;
      } else if (m.dump_failures != b.dump_failures) {
        lines[i] = std::string(names[i]) + ": the dump could not be written (see wjudp.log)";
        outcome.ok = false;
        settled[i] = true;
      } else {
        waiting = true;
      }
    }
    if (!waiting) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      char text[64];
      std::snprintf(text, sizeof text, "%g", wait_s);
      for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
        if (markets[i] && !settled[i])
          lines[i] = std::string(names[i]) + ": no dump within " + text + " s";
      }
      outcome.ok = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const std::string& line : lines) {
    if (!line.empty()) outcome.text += line + "\n";
  }
  return outcome;
}

}  // namespace wj::stat

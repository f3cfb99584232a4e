/*
 * Asks a running writer for recorder dumps through its counters file and polls that file until the
 * chosen markets have answered. request_dumps takes a first snapshot and checks all chosen markets
 * in it before raising a request. Later snapshots are compared with that first one: a changed
 * counter, whatever its value, is the answer. The loop ends when no market is waiting or the
 * deadline has passed, and the lines kept per market become the outcome's text.
 */
#include "dump_request.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "printable_text.h"
#include "saturating_time.h"
#include "stats_reader.h"

namespace wj::stat {
namespace {

constexpr const char* names[WJ_STATS_MARKETS] = {"sh", "sz"};

DumpOutcome refused(const std::string& why) { return {false, true, why + "\n"}; }

// Why the plug-in started no dump for the request, and when one is possible.
std::string refusal_text(const wj_stats_market& m, std::int64_t now_ns) {
  if (m.dump_refusal == WJ_STATS_REFUSED_PENDING)
    return "no dump: another dump is under way; ask again once it is written";
  if (m.dump_refusal == WJ_STATS_REFUSED_TOO_SOON) {
    // Counted from the snapshot's time and rounded up, so that nobody asks again too early: 12.2 s
    // left reads "13 s", and a retry time already past reads "0 s".
    const double wait = seconds_between(m.dump_retry_ns, now_ns);
    char text[160];
    std::snprintf(text, sizeof text,
                  "no dump: the recorder writes one operator's dump per minute; the next is "
                  "possible in %.0f s",
                  wait > 0 ? std::ceil(wait) : 0.0);
    return text;
  }
  return "no dump: the plug-in refused the request";
}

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
  // A loop of its own, ahead of the one that raises requests: when the second market is closed,
  // the first has not been asked yet.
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

  // A settled market is skipped in later passes, so its line and its effect on the outcome stay as
  // first found.
  bool settled[WJ_STATS_MARKETS] = {};
  DumpOutcome outcome{true, false, {}};
  std::string lines[WJ_STATS_MARKETS];
  std::string trouble;  // why the file could not be read lately
  // A steady clock, so that setting the system time neither cuts nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
  for (;;) {
    // Opened anew each time: a file cut short, removed or made anew by the
    // plug-in meanwhile is read again once it is whole.
    StatsReader current;
    Snapshot now;
    const bool seen = current.open(path, error) == OpenStatus::ok && current.read(now, error);
    bool waiting = false;
    // The pid and start time together tell one writer from the next; counters of another writer
    // cannot be compared with those in `before`.
    if (!seen || now.header.pid != before.header.pid ||
        now.header.start_ns != before.header.start_ns) {
      trouble = seen ? path + ": made anew by another writer meanwhile" : error;
      waiting = true;
    } else {
      // Cleared after a good look, so a timeout names only trouble that still stood at the last
      // one.
      trouble.clear();
    }
    for (unsigned i = 0; seen && trouble.empty() && i < WJ_STATS_MARKETS; ++i) {
      if (!markets[i] || settled[i]) continue;
      const wj_stats_market& b = before.markets[i];
      const wj_stats_market& m = now.markets[i];
      // The order matters: a market whose dumps and dump_refused both changed between two looks
      // counts as having written its dump.
      if (m.dumps != b.dumps) {
        lines[i] = std::string(names[i]) + ": " + printable(last_dump_name(m));
        settled[i] = true;
      } else if (m.dump_failures != b.dump_failures) {
        lines[i] = std::string(names[i]) +
                   ": the dump could not be written (the plug-in's warning says why, in the "
                   "host's own log: its standard error unless the host sends ACE's log "
                   "elsewhere)";
        outcome.ok = false;
        settled[i] = true;
      } else if (m.dump_refused != b.dump_refused) {
        lines[i] = std::string(names[i]) + ": " + refusal_text(m, now.taken_ns);
        outcome.ok = false;
        settled[i] = true;
      } else {
        waiting = true;
        // The request lost to the file written whole again (cut short
        // meanwhile) or made anew: asked again.
        if (now.header.dump_request[i] == before.header.dump_request[i]) {
          // A separate reader and error text, so a failed try leaves `error` and `trouble` alone;
          // the next pass tries again.
          StatsReader again;
          std::string ignored;
          if (again.open(path, ignored, true) == OpenStatus::ok)
            again.raise_dump_request(i, ignored);
        }
      }
    }
    if (!waiting) break;
    // Tested after the look at the file, so even a wait of 0 s reads it once.
    if (std::chrono::steady_clock::now() >= deadline) {
      char text[64];
      std::snprintf(text, sizeof text, "%g", wait_s);
      for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
        if (markets[i] && !settled[i])
          lines[i] = std::string(names[i]) + ": no dump within " + text + " s" +
                     (trouble.empty() ? std::string() : " (" + printable(trouble) + ")");
      }
      outcome.ok = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Lines come out in market order, not in the order of the answers; a market not asked for has an
  // empty line and is skipped.
  for (const std::string& line : lines) {
    if (!line.empty()) outcome.text += line + "\n";
  }
  return outcome;
}

}  // namespace wj::stat

// wj2rv_stat --dump: asks a live plug-in for a dump of its flight recorder
// through the counters file and waits for the dump to be written.
#ifndef WJ_TOOLS_STAT_DUMP_REQUEST_H
#define WJ_TOOLS_STAT_DUMP_REQUEST_H

#include <string>

#include "wj2rv_stats.h"

namespace wj::stat {

inline constexpr double default_dump_wait_s = 5.0;

struct DumpOutcome {
  bool ok;           // every market asked for wrote its dump in time
  bool refused;      // nothing asked for: `text` says why
  std::string text;  // else a line per market: "sh: <file name>" or why none came
};

// Raises the dump request of each market in `markets` (SH, SZ) in the file at
// `path`, which must be a live counters file of this layout (not stale by
// `stale_after_s`) with the market's recorder on, then waits up to `wait_s`
// for each market's dumps or dump_failures to change. A file that cannot be
// used at all, or a market without a recorder, is refused: no request raised.
DumpOutcome request_dumps(const std::string& path, const bool (&markets)[WJ_STATS_MARKETS],
                          double wait_s, double stale_after_s);

}  // namespace wj::stat

#endif

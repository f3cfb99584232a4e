// The process's counters file, wjudp.stats: made and mapped once per process
// by the first receiver thread that asks, and kept mapped until the process
// ends. Receiver threads of one process share it; each market's block and the
// heartbeat are claimed by one owner at a time, so every cell has one writer.
#ifndef WJ2RV_LEVEL2_STATS_STATS_FILE_H
#define WJ2RV_LEVEL2_STATS_STATS_FILE_H

#include <atomic>
#include <cstddef>

#include "decode/market.h"
#include "wj2rv_stats.h"

namespace wj::stats {

// The file at `path`, sized, zeroed and mapped, with its header written
// (magic last). Returns the mapped bytes, or null with the system's error
// set (errno; GetLastError on Windows) when it could not be made, or when
// another process holds it. Defined per platform.
void* map_new_stats_file(const char* path, std::size_t size);

class StatsFile {
 public:
  // The process's file: made at `path` on the first call that gets this
  // far; later calls return the same one whatever their path. Null when it
  // could not be made; that first failure logs one LM_WARNING line and no
  // later call tries again.
  static StatsFile* open(const char* path);

  wj_stats_header& header() { return *header_; }
  wj_stats_market& market(Market m) { return markets_[m == Market::sh ? 0 : 1]; }

  // Makes `owner` the one writer of the market's block (zeroed for it) or of
  // the heartbeat; false while another owner holds it.
  bool claim_market(Market m, const void* owner);
  void release_market(Market m, const void* owner);
  bool claim_heartbeat(const void* owner);
  void release_heartbeat(const void* owner);

 private:
  explicit StatsFile(void* memory);

  wj_stats_header* header_;
  wj_stats_market* markets_;
  std::atomic<const void*> market_owner_[WJ_STATS_MARKETS] = {};
  std::atomic<const void*> heartbeat_owner_{nullptr};
};

// The process's file in `host_dir`, <host_dir>/wjudp.stats by wjudp.log's
// rules ("" is the root directory): none (null, silently) for an unknown
// directory (null) or a path longer than the log path's 264 bytes.
StatsFile* open_stats_file(const char* host_dir);

// Fills a fresh file's header, magic last (release), as `memory` of
// WJ_STATS_FILE_SIZE zero bytes.
void write_stats_header(void* memory, std::int64_t pid, std::int64_t now_ns);

}  // namespace wj::stats

#endif

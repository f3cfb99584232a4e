// The process's counters file, wjudp.stats: its counters live in the
// process's own memory, where the receiver threads count; the heartbeat
// publishes them to the file twice a second with positioned writes and
// reads the operators' dump requests back. Nothing done to the file from
// outside (truncated, deleted, replaced, a reader gone astray) can fault the
// host: a write that fails costs a stale file, never a SIGBUS. Receiver
// threads of one process share it; each market's block and the heartbeat
// are claimed by one owner at a time, so every cell has one writer.
#ifndef WJ2RV_LEVEL2_STATS_STATS_FILE_H
#define WJ2RV_LEVEL2_STATS_STATS_FILE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "decode/market.h"
#include "stats/store_keeper.h"
#include "wj2rv_stats.h"

namespace wj::stats {

// The file on disk, one per platform (stats_map_posix.cpp,
// stats_map_win32.cpp).
struct StatsStore;

// Makes the file at `path` from `block` (`size` bytes, header written):
// written whole under a temporary name, then renamed to `path`, and held
// against a second host process in the same directory. Null when it could
// not be made: `reason` names what was found at `path` when that was the
// cause (not a regular file, a link), else null with the system's error set
// (errno; GetLastError on Windows), EWOULDBLOCK (ERROR_LOCK_VIOLATION) when
// another process holds it, which `lock_held`, when given, tells as well.
// Never waits for the lock.
StatsStore* make_stats_store(const char* path, const void* block, std::size_t size,
                             const char*& reason, bool* lock_held = nullptr);

// The process that holds the lock of the file at `path`: its pid where the
// system tells it (Linux, from /proc/locks), else 0.
std::int64_t stats_lock_holder(const char* path) noexcept;

// Writes `block` to the file, all but the header's dump_request words,
// which it reads back into `requests` (left as they are when the file holds
// none: then `block`'s own are written). `renew`: the file is made anew when
// its name no longer names it (deleted, or replaced by another file); a
// link or anything else put at the name is reported once and left alone.
// Failures are not reported: the next call tries again.
void publish_stats(StatsStore& store, const void* block, std::size_t size,
                   std::uint64_t (&requests)[WJ_STATS_MARKETS], bool renew);

// Closes the file and gives up its lock. The plug-in keeps its store for
// the life of the process; tests make and close several.
void close_stats_store(StatsStore* store) noexcept;

// This process's id, as the header's pid.
std::int64_t own_process_id() noexcept;

class StatsFile {
 public:
  // The process's file: made at `path` on the first call that gets this
  // far; later calls return the same one whatever their path. Null when it
  // could not be made; that first failure logs one LM_WARNING line and no
  // later call tries again. While another process holds the file's lock
  // it is returned all the same, counting, and made at the first
  // publication that finds the lock free (StoreKeeper). `config`, when
  // given, goes into the header of the file it makes, and stays.
  static StatsFile* open(const char* path, const wj_stats_config* config = nullptr);

  wj_stats_header& header() { return *header_; }
  wj_stats_market& market(decode::Market m) { return markets_[m == decode::Market::sh ? 0 : 1]; }

  // Makes `owner` the one writer of the market's block (zeroed for it) or of
  // the heartbeat; false while another owner holds it. A released block is
  // published at once, so that readers see the market closed.
  bool claim_market(decode::Market m, const void* owner);
  void release_market(decode::Market m, const void* owner);
  bool claim_heartbeat(const void* owner);
  void release_heartbeat(const void* owner);

  // Records that the receiver gave up on `market`'s socket, to be bound to
  // `port`: the system's `error` (0: none) and `reason`, a line of text cut
  // to the header's field; published at once, since no heartbeat follows.
  // A heartbeat claimed afresh clears it.
  void record_end(decode::Market market, std::uint32_t port, int error, const char* reason);

  // Copies every cell, each loaded whole, and writes the copy to the file;
  // the dump requests read back are the header's from then on. `renew`:
  // the heartbeat's once-a-second call, which also makes the file anew when
  // it was deleted or replaced. While the file waits for its lock, each
  // call tries it once more.
  void publish(bool renew);

 private:
  StatsFile(std::uint64_t* memory, std::uint64_t* copy);

  wj_stats_header* header_;
  wj_stats_market* markets_;
  std::uint64_t* copy_;  // the cells as last published
  StoreKeeper keeper_;   // under publishing_, once open() has made it
  std::mutex publishing_;
  std::atomic<const void*> market_owner_[WJ_STATS_MARKETS] = {};
  std::atomic<const void*> heartbeat_owner_{nullptr};
};

// The process's file in `host_dir`, <host_dir>/wjudp.stats by wjudp.log's
// rules ("" is the root directory): none (null, silently) for an unknown
// directory (null) or a path longer than the log path's 264 bytes.
StatsFile* open_stats_file(const char* host_dir, const wj_stats_config* config = nullptr);

// Fills a fresh file's header, magic last (release), as `memory` of
// WJ_STATS_FILE_SIZE zero bytes, with `config` (null: none recorded) as
// its configuration.
void write_stats_header(void* memory, std::int64_t pid, std::int64_t now_ns,
                        const wj_stats_config* config = nullptr) noexcept;

}  // namespace wj::stats

#endif

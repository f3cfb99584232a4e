// Reading a wjudp.stats file while its writer runs: the file is mapped
// read-only and every cell is loaded whole, so no value is torn. The header
// is checked before anything else is trusted. Mapped writable, a reader can
// also raise a market's dump request, the one field readers write.
#ifndef WJ_TOOLS_STAT_STATS_READER_H
#define WJ_TOOLS_STAT_STATS_READER_H

#include <cstdint>
#include <string>

#include "wj2rv_stats.h"

namespace wj::stat {

enum class OpenStatus {
  ok,
  no_file,        // missing or unreadable
  truncated,      // shorter than its header or than the size it declares
  foreign,        // not a counters file, or one whose sizes are not this layout's
  other_version,  // a counters file of another layout version
};

// One consistent-enough copy of the file: each cell as loaded once.
struct Snapshot {
  wj_stats_header header;
  wj_stats_market markets[WJ_STATS_MARKETS];
  std::int64_t taken_ns;  // the reader's wall clock when it was loaded
};

// Nanoseconds since 1970-01-01 UTC.
std::int64_t wall_clock_ns();

class StatsReader {
 public:
  StatsReader() = default;
  ~StatsReader();
  StatsReader(const StatsReader&) = delete;
  StatsReader& operator=(const StatsReader&) = delete;

  // Maps the file at `path` and checks its header; on failure `error` says
  // why, in a sentence that names the file. `writable`: mapped for
  // raise_dump_request() too; a file this process may not write is no_file.
  OpenStatus open(const std::string& path, std::string& error, bool writable = false);

  // Loads every cell. False (with `error`) when the header no longer checks
  // out, as when the file was made anew under the same mapping.
  bool read(Snapshot& snapshot, std::string& error) const;

  // Adds one to header.dump_request[market] with an atomic add (the file
  // opened writable, its header still checking out). False with `error`.
  bool raise_dump_request(unsigned market, std::string& error);

 private:
  void close();
  bool writable_ = false;
  const unsigned char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::string path_;
#if defined(_WIN32)
  void* file_ = nullptr;
  void* mapping_ = nullptr;
#endif
};

// Why the file's writer is to be taken as gone, or empty while it is live:
// its heartbeat is older than `stale_after_s`, or its process no longer runs
// (checked when the writer ran on this reader's platform).
std::string stale_reason(const Snapshot& snapshot, double stale_after_s);

// The market's last dump's file name: last_dump up to its zero, or to the
// field's end in a damaged file.
std::string last_dump_name(const wj_stats_market& m);

// Seconds since the heartbeat, by the reader's clock.
double heartbeat_age_s(const Snapshot& snapshot);

// Seconds since the market's last datagram (since the file was made when it
// had none); negative when the market is not open.
double idle_s(const Snapshot& snapshot, unsigned market);

// A histogram's q-quantile (0 < q <= 1) as the upper bound of the bucket
// holding it, never above the maximum; 0 for an empty one.
std::uint64_t quantile_ns(const wj_stats_histogram& h, double q);

// The default path: `target` itself, or its wjudp.stats when it is a
// directory. Empty: where the plug-in writes it, wjudp.stats in
// WJ2RV_LEVEL2_DIR when that is set, else in the current directory.
std::string stats_path(const std::string& target);

// When `target` is empty and nothing lies at `path` (stats_path's choice),
// where it looked, as "; no folder given, so looked in ..."; else empty.
std::string lookup_note(const std::string& target, const std::string& path);

}  // namespace wj::stat

#endif

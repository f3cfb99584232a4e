// Reading a wjudp.stats file while its writer runs: the file is read with
// positioned reads, never mapped, so a file cut short or removed meanwhile
// is an error, not a SIGBUS; it is read until two reads in a row agree, so
// no value is torn by a write under way. The header is checked before
// anything else is trusted. Opened writable, a reader can also raise a
// market's dump request, the one field readers write. Nothing that is not
// a regular file is read: a FIFO is refused at once, without blocking.
#ifndef WJ_TOOLS_STAT_STATS_READER_H
#define WJ_TOOLS_STAT_STATS_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

  // Opens the file at `path` and checks its header; on failure `error` says
  // why, in a sentence that names the file. `writable`: opened for
  // raise_dump_request() too; a file this process may not write is no_file.
  OpenStatus open(const std::string& path, std::string& error, bool writable = false);

  // Loads every cell. False (with `error`) when the header no longer checks
  // out or the file was cut short meanwhile.
  bool read(Snapshot& snapshot, std::string& error) const;

  // Adds one to header.dump_request[market], read and written back (the
  // file opened writable, its header still checking out): two readers that
  // raise one market's request at once may count one, which still asks for
  // a dump. False with `error`.
  bool raise_dump_request(unsigned market, std::string& error);

 private:
  void close();
  // The file's `size` bytes from `offset` into `out`, read until two reads
  // agree; false with `error` when the file is shorter now.
  bool read_bytes(std::size_t offset, void* out, std::size_t size, std::string& error) const;
  bool writable_ = false;
  std::string path_;
#if defined(_WIN32)
  void* file_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// The snapshot held in `size` bytes of a counters file (read whole, or
// as much as there is), checked as open() checks a file: ok, or why not in
// `error`, which names `path`. Reads nothing past `size`.
OpenStatus parse_snapshot(const unsigned char* bytes, std::size_t size, const std::string& path,
                          Snapshot& snapshot, std::string& error);

// What the file records of its receiver's end, as "sz port 10006:
// ACE_SOCK_Dgram::open: Address already in use (error 98)", in printable
// ASCII; empty while it records none.
std::string receiver_end(const Snapshot& snapshot);

// How stale_reason() starts for a file whose receiver gave up.
inline constexpr std::string_view receiver_ended = "receiver ended: ";

// How far ahead of the reader's clock a heartbeat may be and still count.
inline constexpr double future_heartbeat_tolerance_s = 1.0;

// Why the file's writer is to be taken as gone, or empty while it is live:
// its process no longer runs (checked when the writer ran on this reader's
// platform); else "receiver ended: " and receiver_end() when the file
// records that its receiver gave up; else its heartbeat is older than
// `stale_after_s` or more than future_heartbeat_tolerance_s ahead.
std::string stale_reason(const Snapshot& snapshot, double stale_after_s);

// The market's last dump's file name: last_dump up to its zero, or to the
// field's end in a damaged file.
std::string last_dump_name(const wj_stats_market& m);

// Seconds since the heartbeat, by the reader's clock.
double heartbeat_age_s(const Snapshot& snapshot);

// Seconds since the market's last datagram (since the file was made when it
// had none); negative when the market is not open.
double idle_s(const Snapshot& snapshot, unsigned market);

// A histogram's q-quantile (0 < q <= 1), interpolated within the bucket
// holding it and never above the maximum; 0 for an empty one. The true
// value lies in the same bucket, so the figure is off by less than the
// bucket's width: at most 12.5% of the true value, exact up to 16 ns.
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

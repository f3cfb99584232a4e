// The flight recorder of one market (WJ_UDP_RECORDER): a ring of the
// datagrams the receiver got, as they came, and on a trigger a capture file
// of the ring up to the triggering datagram plus a short aftermath.
//
// The receiver thread only copies into the ring. A finished dump is handed,
// ring and all, to the recorders' own writer thread (dump_writer.h), which
// writes the pcapng file in the host directory and reports the outcome back;
// the receiver continues in a second ring meanwhile. Nothing here blocks on
// the disk, throws, or takes the process down when memory runs short.
#ifndef WJ2RV_LEVEL2_RECORDER_FLIGHT_RECORDER_H
#define WJ2RV_LEVEL2_RECORDER_FLIGHT_RECORDER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "decode/market.h"
#include "recorder/datagram_ring.h"
#include "recorder/trigger.h"

namespace wj::recorder {

// The largest ring WJ_UDP_RECORDER may ask for; a larger value is cut to it
// with one LM_WARNING line.
inline constexpr std::uint32_t max_ring = 16384;
// Datagrams recorded after the triggering one, for the aftermath.
inline constexpr std::size_t aftermath_datagrams = 8;
// A dump waits at most this long for its aftermath, then is written with
// what came.
inline constexpr std::chrono::milliseconds aftermath_wait{1000};
// At most one dump per market and trigger kind in this time.
inline constexpr std::chrono::seconds per_kind_interval{60};
// At most this many dump files in the host directory; the oldest go first.
inline constexpr std::size_t max_dump_files = 32;
// Room for a dump's file name, "wjudp-sh-20261223-101500-clock_backwards.pcapng",
// with a writer's process id added when another host took that name.
inline constexpr std::size_t dump_name_size = 64;

// Why a trigger started no dump.
enum class TriggerRefusal : std::uint8_t {
  none,      // it started one
  pending,   // another dump waits for its aftermath or is being written
  too_soon,  // its kind dumped within per_kind_interval
  off,       // the recorder is off, or the kind is unknown
};

struct TriggerOutcome {
  TriggerRefusal refusal = TriggerRefusal::none;
  std::int64_t retry_ns = 0;  // too_soon: when this kind may dump again
};

// The disk the dumps may take, in MiB: one dump file at most (WJ_UDP_DUMP_MB)
// and all dump files in the host directory, of every host and market
// (WJ_UDP_DUMPS_MB); the oldest files go first. A dump that would be larger
// keeps the newest datagrams that fit. No ring keeps more bytes than one
// dump may hold, so the first bounds memory too.
inline constexpr std::uint32_t default_dump_mib = 16;
inline constexpr std::uint32_t default_dumps_mib = 256;
// The most either key may ask for: 64 GiB.
inline constexpr std::uint32_t max_dump_mib = 65536;

struct DumpLimits {
  std::uint64_t dump_bytes = std::uint64_t{default_dump_mib} << 20;
  std::uint64_t folder_bytes = std::uint64_t{default_dumps_mib} << 20;
};

// What became of a dump, as the writer thread reported it.
struct DumpOutcome {
  bool written = false;
  char file_name[dump_name_size] = {};  // without the directory
};

// The most one ring of a recorder of `ring` datagrams takes: its entries
// and its byte store at the store's limit.
std::uint64_t ring_memory(std::uint32_t ring, const DumpLimits& limits);

class MarketRecorder {
 public:
  // The recorder of `market`, dumping into `host_dir` (null: nowhere, so
  // every dump fails). `ring` datagrams are kept (0: off, no memory taken;
  // cut to max_ring). Memory that cannot be had leaves it off, with one
  // LM_WARNING line. Each of its two rings takes ring_memory(ring, limits)
  // bytes at most.
  MarketRecorder(decode::Market market, const char* host_dir, std::uint32_t ring,
                 const DumpLimits& limits = DumpLimits{});
  ~MarketRecorder();
  MarketRecorder(const MarketRecorder&) = delete;
  MarketRecorder& operator=(const MarketRecorder&) = delete;

  bool enabled() const;
  // The datagrams kept; 0 when off.
  std::uint32_t ring() const;

  // Keeps a copy of `arrival` (the oldest goes when the ring is full). The
  // datagram that completes a dump's aftermath hands the dump over.
  void record(const Arrival& arrival);

  // The datagram recorded last caused `trigger`, whose log line (null:
  // none) is `log_line` as it was written. Starts a dump unless one is
  // already pending or being written, or this kind dumped within
  // per_kind_interval; says which. `now_ns`: wall clock, ns since 1970 UTC.
  TriggerOutcome trigger(Trigger trigger, const char* log_line, std::int64_t now_ns);

  // Hands over a dump whose aftermath wait is over; called at least once a
  // second by the receiver thread.
  void tick(std::int64_t now_ns);

  // The next outcome the writer reported since the last call; false: none.
  bool take_outcome(DumpOutcome& outcome);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the writer thread while it writes
};

}  // namespace wj::recorder

#endif

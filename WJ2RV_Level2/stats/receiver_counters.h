// One receiver's side of the counters file: what its completions, its
// decoder's walks and its deliveries add to its market's block. Everything
// here runs on the thread that handles the receiver's completions, one at a
// time, and costs a few relaxed stores and two reads of the wall clock per
// datagram (vDSO on Linux: no system call); no lock.
#ifndef WJ2RV_LEVEL2_STATS_RECEIVER_COUNTERS_H
#define WJ2RV_LEVEL2_STATS_RECEIVER_COUNTERS_H

#include <ace/config-lite.h>

#include <cstddef>
#include <cstdint>

#include "decode/datagram_facts.h"
#include "decode/feed_decoder.h"
#include "decode/market.h"
#include "decode/quote_record.h"
#include "decode/record_sink.h"
#include "decode/sys_clock.h"
#include "platform/socket_needs.h"
#include "wj2rv_stats.h"

namespace wj::stats {

class StatsFile;

// Local time minus market time, in seconds: `now` against the market clock's
// date (YYYYMMDD) and time (HHMMSS). Dates need not be valid; no overflow.
std::int64_t clock_skew_seconds(const decode::SysClock& now, std::int32_t market_date,
                                std::uint32_t market_time);

class ReceiverCounters {
 public:
  ReceiverCounters() = default;
  ~ReceiverCounters();
  ReceiverCounters(const ReceiverCounters&) = delete;
  ReceiverCounters& operator=(const ReceiverCounters&) = delete;

  // Counts into `file`'s block of `market` (null: nowhere) from opened() on.
  void attach(StatsFile* file, decode::Market market);

  // The receiver's socket is bound to `port`: claims the market's block and
  // fills its socket fields. A block another receiver of this process holds
  // stays its; this one then counts nothing.
  void opened(ACE_HANDLE socket, std::uint16_t port, int rcvbuf_requested);

  bool counting() const { return block_ != nullptr; }

  // What the counters need with each datagram (after opened()): while
  // counting, its kernel receive time and the socket's drop count; nothing
  // otherwise. Without them the counters still count: a datagram's time
  // starts at its completion and drops come from the heartbeat's reading.
  platform::SocketNeeds socket_needs() const {
    return counting() ? platform::SocketNeeds{.receive_time = true, .drop_count = true}
                      : platform::SocketNeeds{};
  }

  // The market's multicast keys as configured (after opened()), and its
  // totals of foreign datagrams and re-joins so far.
  void multicast(const char* group, const char* iface, const char* source);
  void set_foreign(std::uint64_t total);
  void set_rejoins(std::uint64_t total);

  // The flight recorder (after opened()): the datagrams its ring keeps, 0
  // while it is off.
  void recorder(std::uint64_t ring);
  // Whether an operator asked for a dump of this market (wj2rv_stat --dump)
  // since the last call, or since opened() for the first: true once for any
  // number of requests between two calls; false when not counting.
  bool take_dump_request();
  // A dump was `written` as `file_name` (no directory; cut to fit the
  // field), or could not be written.
  void count_dump(bool written, const char* file_name);
  // An operator's request started no dump: `reason` is a
  // WJ_STATS_REFUSED_* code, `retry_ns` when one could start (0: unknown).
  void count_refused_dump(std::uint64_t reason, std::int64_t retry_ns);

  // A completion begins: `info` is what the transport learnt of its
  // datagram (the kernel's receive time and drop count, if known).
  void start_completion(const decode::DatagramFacts& info);
  // What it was: `taken` when the size rule let the datagram be decoded.
  void count_read(bool success, std::size_t bytes, bool taken);
  // The decoder's sink for this completion: deliveries through `downstream`
  // timed and counted.
  decode::RecordSink records(const decode::RecordSink& downstream);
  // What the walk of the completion's datagram met and delivered.
  void count_packet(const decode::PacketTally& tally);
  // The completion ends: the market clock as it now stands, the datagram's
  // time through the receiver.
  void end_completion(const decode::SysClock& now, const decode::MarketClock& clock);

  // A line of the market's meant for wjudp.log that is not in it.
  void count_log_line_lost();

  // The heartbeat's direct reading of the kernel's drop count.
  void refresh_kernel_drops();

 private:
  static void deliver(void* self, const ExtHqRecord* records, int count, int record_size);

  StatsFile* file_ = nullptr;
  decode::Market market_ = decode::Market::sh;
  wj_stats_market* block_ = nullptr;  // claimed: this receiver writes it
  ACE_HANDLE socket_ = ACE_INVALID_HANDLE;
  decode::RecordSink downstream_;
  // Of the completion being handled.
  // Wall clock throughout (ns since 1970), as the kernel's receive time is;
  // a step of the clock can skew one figure, never below zero.
  std::int64_t start_ns_ = 0;  // kernel receive time, else the completion's start
  std::int64_t last_delivery_end_ns_ = 0;
  bool kernel_time_ = false;
  bool carried_data_ = false;
  bool clock_seen_ = false;
  std::uint64_t dump_requests_seen_ = 0;  // header.dump_request[market] as last taken
  // The clock skew last stored and what it was worked out from: the local
  // second and the market clock change far less often than datagrams come.
  struct SkewOf {
    std::int32_t date = 0;
    std::int32_t hhmmss = 0;
    std::int32_t market_date = 0;
    std::uint32_t market_time = 0;
    bool operator==(const SkewOf&) const = default;
  };
  SkewOf skew_of_;
  bool skew_known_ = false;
  std::int64_t skew_ = 0;
};

}  // namespace wj::stats

#endif

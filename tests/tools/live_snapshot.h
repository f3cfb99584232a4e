// A snapshot of a live writer with both markets open, and the histogram
// bucket of a value, for the tests of what wj2rv_stat makes of a snapshot.
#ifndef WJ_TESTS_TOOLS_LIVE_SNAPSHOT_H
#define WJ_TESTS_TOOLS_LIVE_SNAPSHOT_H

#include <cstdint>
#include <cstring>

#include "stat/stats_reader.h"

namespace wj::stat {

// The bucket that counts `ns`, found by the layout's bounds alone.
inline unsigned bucket_of(std::uint64_t ns) {
  unsigned b = 0;
  while (b + 1 < WJ_STATS_BUCKETS && wj_stats_bucket_upper(b) < ns) ++b;
  return b;
}

inline Snapshot live_snapshot() {
  Snapshot s{};
  s.header.magic = WJ_STATS_MAGIC;
  s.header.layout_version = WJ_STATS_LAYOUT_VERSION;
  s.header.writer_platform = WJ_STATS_WRITER_LINUX;
  s.header.pid = 4242;
  std::strcpy(s.header.library_version, "0.1.0");
  s.taken_ns = 1'800'000'000'000'000'000;
  s.header.start_ns = s.taken_ns - 60'000'000'000;
  s.header.heartbeat_ns = s.taken_ns - 200'000'000;
  for (wj_stats_market& m : s.markets) {
    m.open = 1;
    m.datagrams = 905;
    m.last_datagram_ns = s.taken_ns - 500'000'000;
    m.market_date = 20240305;
    m.market_time = 100000;
  }
  s.markets[0].records_by_type[2] = 31;
  s.markets[0].callback_ns.buckets[bucket_of(1900)] = 3;
  s.markets[0].callback_ns.count = 3;
  s.markets[0].callback_ns.sum_ns = 5000;
  s.markets[0].callback_ns.max_ns = 1900;
  std::strcpy(s.markets[1].group, "239.10.0.2");
  std::strcpy(s.markets[1].iface, "eth1");
  // A damaged file's text without its zero: read to the field's end.
  std::memcpy(s.markets[1].source, "10.200.100.50xyz", WJ_STATS_ADDRESS_TEXT);
  s.markets[1].foreign = 17;
  s.markets[1].rejoins = 2;
  s.markets[0].recorder_ring = 1024;
  s.markets[0].dumps = 3;
  s.markets[0].dump_failures = 1;
  std::strcpy(s.markets[0].last_dump, "wjudp-sh-20240305-100000-bad_header.pcapng");
  return s;
}

}  // namespace wj::stat

#endif

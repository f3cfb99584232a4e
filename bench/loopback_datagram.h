// What loopback_bench sends: feed datagrams of an exact size that carry their
// send time, and the clocks both ends read.
#ifndef WJ2RV_BENCH_LOOPBACK_DATAGRAM_H
#define WJ2RV_BENCH_LOOPBACK_DATAGRAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/market.h"

namespace bench {

std::uint64_t monotonic_ns();
void sleep_ns(std::uint64_t ns);

// Where the sender writes its CLOCK_MONOTONIC nanoseconds: total2 of the
// datagram's first (book) record, which the decoder copies bit for bit.
std::size_t stamp_offset(wj::decode::Market market);

// A datagram of `market` of exactly `size` bytes stamped with the local date
// and time: as many book records as fit, then '0' bytes (skipped type-0
// records, and a cut one at the end, which ends the walk silently).
// `*records`, when given, receives the number of book records.
std::vector<char> make_datagram(wj::decode::Market market, std::size_t size, std::size_t* records);

}  // namespace bench

#endif

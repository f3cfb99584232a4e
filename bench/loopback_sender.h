// The offering end of loopback_bench: datagrams sent at a steady rate from
// several threads, each stamped with its send time.
#ifndef WJ2RV_BENCH_LOOPBACK_SENDER_H
#define WJ2RV_BENCH_LOOPBACK_SENDER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/market.h"

namespace bench {

struct SendResult {
  std::uint64_t sent = 0;
  double seconds = 0;
};

// Offers `datagram` (of `market`, whose stamp offset it uses) to 127.0.0.1:port
// at `rate` datagrams a second (0: as fast as possible) for `seconds`, or
// `total` datagrams when total is not 0, from `threads` threads, each sending
// up to `batch` per sendmmsg; every datagram carries its send time.
SendResult offer(std::uint16_t port, wj::decode::Market market, const std::vector<char>& datagram,
                 double rate, double seconds, std::uint64_t total, int threads, std::size_t batch);

}  // namespace bench

#endif

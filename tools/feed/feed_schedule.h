// The natural order and timing of the simulated feed: each market's
// datagrams of a snapshot cycle spread evenly over the cycle, the two
// markets merged by that time.
#ifndef WJ_TOOLS_FEED_FEED_SCHEDULE_H
#define WJ_TOOLS_FEED_FEED_SCHEDULE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "datagram_packer.h"
#include "market_model.h"

namespace wj::tools {

struct ScheduleConfig {
  bool sh = true, sz = true;
  std::size_t sh_instruments = 2000;
  std::size_t sz_instruments = 2500;
  double cycle_seconds = 3.0;
  std::size_t max_datagram = default_datagram_size;
  std::uint64_t clock_every = 1;
  std::uint64_t seed = 1;
};

struct Scheduled {
  Datagram datagram;
  double natural_time = 0;  // seconds from the start of the feed
};

class FeedSchedule {
 public:
  explicit FeedSchedule(const ScheduleConfig& config);
  // The next datagram of either market, earliest natural time first (SH
  // first on a tie). The stream never ends.
  Scheduled next();

 private:
  struct Stream {
    MarketModel model;
    std::deque<Datagram> pending;
    std::uint64_t sequence = 0;
    std::uint64_t cycle = 0;  // cycles packed so far
    std::size_t index = 0;    // of the next datagram in its cycle
    std::size_t cycle_size = 0;
  };

  void refill(Stream& stream);
  double next_time(const Stream& stream) const;

  ScheduleConfig config_;
  std::vector<Stream> streams_;
};

}  // namespace wj::tools

#endif

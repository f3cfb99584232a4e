#include "feed_schedule.h"

namespace wj::tools {

FeedSchedule::FeedSchedule(const ScheduleConfig& config) : config_(config) {
  if (config.sh) {
    streams_.push_back(
        Stream{MarketModel(decode::Market::sh, config.sh_instruments, config.seed), {}});
  }
  if (config.sz) {
    streams_.push_back(
        Stream{MarketModel(decode::Market::sz, config.sz_instruments, config.seed), {}});
  }
  for (Stream& stream : streams_) refill(stream);
}

void FeedSchedule::refill(Stream& stream) {
  while (stream.pending.empty()) {
    const std::vector<ModelRecord> records = stream.model.next_cycle();
    std::vector<Datagram> datagrams = pack_records(
        stream.model.market(), records, config_.max_datagram, config_.clock_every, stream.sequence);
    ++stream.cycle;
    stream.index = 0;
    stream.cycle_size = datagrams.size();
    for (Datagram& d : datagrams) stream.pending.push_back(std::move(d));
  }
}

// With a 3 s cycle of four datagrams the times are 0, 0.75, 1.5 and 2.25, and the second cycle
// starts at 3.0.
double FeedSchedule::next_time(const Stream& stream) const {
  const double cycle_start = static_cast<double>(stream.cycle - 1) * config_.cycle_seconds;
  return cycle_start + config_.cycle_seconds * static_cast<double>(stream.index) /
                           static_cast<double>(stream.cycle_size);
}

Scheduled FeedSchedule::next() {
  Stream* chosen = &streams_.front();
  for (Stream& stream : streams_) {
    if (next_time(stream) < next_time(*chosen)) chosen = &stream;
  }
  Scheduled out{std::move(chosen->pending.front()), next_time(*chosen)};
  chosen->pending.pop_front();
  ++chosen->index;
  refill(*chosen);
  return out;
}

}  // namespace wj::tools

#include "feed_schedule.h"

namespace wj::tools {

Feed_Schedule::Feed_Schedule(const Schedule_Config& config) : config_(config) {
  if (config.sh) {
    streams_.push_back(
        Stream{Market_Model(feed::Market::sh, config.sh_instruments, config.seed), {}});
  }
  if (config.sz) {
    streams_.push_back(
        Stream{Market_Model(feed::Market::sz, config.sz_instruments, config.seed), {}});
  }
  for (Stream& stream : streams_) refill(stream);
}

void Feed_Schedule::refill(Stream& stream) {
  while (stream.pending.empty()) {
    const std::vector<Model_Record> records = stream.model.next_cycle();
    std::vector<Datagram> datagrams = pack_records(
        stream.model.market(), records, config_.max_datagram, config_.clock_every, stream.sequence);
    ++stream.cycle;
    stream.index = 0;
    stream.cycle_size = datagrams.size();
    for (Datagram& d : datagrams) stream.pending.push_back(std::move(d));
  }
}

double Feed_Schedule::next_time(const Stream& stream) const {
  const double cycle_start = static_cast<double>(stream.cycle - 1) * config_.cycle_seconds;
  return cycle_start + config_.cycle_seconds * static_cast<double>(stream.index) /
                           static_cast<double>(stream.cycle_size);
}

Scheduled Feed_Schedule::next() {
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

#include "stats/receiver_counters.h"

#include <atomic>
#include <cstddef>

#include "platform/socket_figures.h"
#include "platform/wall_clock.h"
#include "stats/counter_cells.h"
#include "stats/stats_file.h"

namespace wj::stats {
namespace {

static_assert(offsetof(wj_stats_market, last_dump) % 8 == 0, "last_dump is stored in words");

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), for any integers.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // The year is taken to begin in March, so January and February belong to the year before and a
  // leap day comes last.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives -400 / 400 = -1, where plain division would give
  // 0 and leave yoe negative.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 =
  // 306.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Takes both numbers apart by decimal digits: 93015 is 9 * 3600 + 30 * 60 + 15 = 34215 seconds
// into the day. Nothing is range-checked; odd digits simply carry into the sum.
std::int64_t seconds_of(std::int64_t date, std::int64_t hhmmss) {
  const std::int64_t day = days_from_civil(date / 10000, date / 100 % 100, date % 100);
  return day * 86400 + hhmmss / 10000 * 3600 + hhmmss / 100 % 100 * 60 + hhmmss % 100;
}

// A wall clock set back between two readings gives a negative span; it counts as 0, since the bare
// cast would make it enormous.
std::uint64_t non_negative(std::int64_t ns) { return ns > 0 ? static_cast<std::uint64_t>(ns) : 0; }

std::size_t market_index(decode::Market m) { return m == decode::Market::sh ? 0 : 1; }

}  // namespace

std::int64_t clock_skew_seconds(const decode::SysClock& now, std::int32_t market_date,
                                std::uint32_t market_time) {
  return seconds_of(now.date, now.hhmmss) - seconds_of(market_date, market_time);
}

ReceiverCounters::~ReceiverCounters() {
  if (block_ != nullptr) file_->release_market(market_, this);
}

void ReceiverCounters::attach(StatsFile* file, decode::Market market) {
  file_ = file;
  market_ = market;
}

void ReceiverCounters::opened(ACE_HANDLE socket, std::uint16_t port, int rcvbuf_requested) {
  if (file_ == nullptr || block_ != nullptr || !file_->claim_market(market_, this)) return;
  block_ = &file_->market(market_);
  socket_ = socket;
  store(block_->port, std::uint64_t{port});
  store(block_->rcvbuf_requested, std::int64_t{rcvbuf_requested});
  store(block_->rcvbuf_granted, platform::socket_receive_buffer(socket));
  store(block_->kernel_drops, platform::socket_drops(socket));
  store(block_->open, std::uint64_t{1});
  dump_requests_seen_ = load(file_->header().dump_request[market_index(market_)]);
}

void ReceiverCounters::recorder(std::uint64_t ring) {
  if (block_ != nullptr) store(block_->recorder_ring, ring);
}

bool ReceiverCounters::take_dump_request() {
  if (block_ == nullptr) return false;
  const std::uint64_t requests = load(file_->header().dump_request[market_index(market_)]);
  // Any change counts, whatever its size: going from 4 to 7 answers true once, and the next call
  // false.
  if (requests == dump_requests_seen_) return false;
  dump_requests_seen_ = requests;
  return true;
}

// A failed dump leaves last_dump and dumps alone, so they go on describing the last one written.
void ReceiverCounters::count_dump(bool written, const char* file_name) {
  if (block_ == nullptr) return;
  if (!written) {
    add(block_->dump_failures, 1);
    return;
  }
  store_text(block_->last_dump, file_name != nullptr ? file_name : "");
  // Released after the name: a reader that sees the new count sees its name.
  std::atomic_ref<std::uint64_t>(block_->dumps)
      .store(load(block_->dumps) + 1, std::memory_order_release);
}

// The count is raised by a load and a store, not an atomic addition; that loses nothing because
// the block has one writer.
void ReceiverCounters::count_refused_dump(std::uint64_t reason, std::int64_t retry_ns) {
  if (block_ == nullptr) return;
  store(block_->dump_refusal, reason);
  store(block_->dump_retry_ns, retry_ns);
  // Released after the reason: a reader that sees the new count sees it.
  std::atomic_ref<std::uint64_t>(block_->dump_refused)
      .store(load(block_->dump_refused) + 1, std::memory_order_release);
}

void ReceiverCounters::count_log_line_lost() {
  if (block_ != nullptr) add(block_->log_lines_lost, 1);
}

void ReceiverCounters::multicast(const char* group, const char* iface, const char* source) {
  if (block_ == nullptr) return;
  // Written once, before any reader has reason to look at them; a text longer
  // than its field (a long interface name) is cut there.
  std::snprintf(block_->group, sizeof block_->group, "%s", group);
  std::snprintf(block_->iface, sizeof block_->iface, "%s", iface);
  std::snprintf(block_->source, sizeof block_->source, "%s", source);
}

// Takes a running total and stores it, so repeating a call does not count twice.
void ReceiverCounters::set_foreign(std::uint64_t total) {
  if (block_ != nullptr) store(block_->foreign, total);
}

void ReceiverCounters::set_rejoins(std::uint64_t total) {
  if (block_ != nullptr) store(block_->rejoins, total);
}

void ReceiverCounters::start_completion(const decode::DatagramFacts& info) {
  if (block_ == nullptr) return;
  if (info.kernel_drops >= 0)
    advance_kernel_drops(block_->kernel_drops, static_cast<std::uint32_t>(info.kernel_drops));
  kernel_time_ = info.kernel_ns != 0;
  start_ns_ = kernel_time_ ? info.kernel_ns : platform::wall_clock_ns();
  last_delivery_end_ns_ = 0;
  carried_data_ = false;
  clock_seen_ = false;
}

// Failed and empty reads leave carried_data_ false, so end_completion() records no handling time
// for them.
void ReceiverCounters::count_read(bool success, std::size_t bytes, bool taken) {
  if (block_ == nullptr) return;
  if (!success) {
    // A read failed for its datagram's size counts as that datagram.
    add(block_->failed_reads, 1);
    return;
  }
  if (bytes == 0) {
    add(block_->empty, 1);
    return;
  }
  carried_data_ = true;
  add(block_->datagrams, 1);
  add(block_->bytes, bytes);
  // An oversized datagram is also in datagrams and bytes above.
  if (!taken) add(block_->oversized, 1);
}

decode::RecordSink ReceiverCounters::records(const decode::RecordSink& downstream) {
  if (block_ == nullptr) return downstream;
  downstream_ = downstream;
  return decode::RecordSink{&ReceiverCounters::deliver, this};
}

// Uses block_ unchecked, as records() hands out this sink only while counting. With several
// deliveries in one completion, the end time of the last one stands.
void ReceiverCounters::deliver(void* self, const ExtHqRecord* records, int count, int record_size) {
  auto& c = *static_cast<ReceiverCounters*>(self);
  const std::int64_t before = platform::wall_clock_ns();
  c.downstream_(records, count, record_size);
  c.last_delivery_end_ns_ = platform::wall_clock_ns();
  record(c.block_->callback_ns, non_negative(c.last_delivery_end_ns_ - before));
  add(c.block_->deliveries, 1);
}

void ReceiverCounters::count_packet(const decode::PacketTally& tally) {
  if (block_ == nullptr) return;
  wj_stats_market& b = *block_;
  switch (tally.end) {
    case decode::PacketEnd::whole:
      break;
    case decode::PacketEnd::bad_header:
      add(b.bad_header, 1);
      break;
    case decode::PacketEnd::bad_type:
      add(b.bad_type, 1);
      break;
    case decode::PacketEnd::cut:
      add(b.cut, 1);
      break;
  }
  // All ten, without a branch each: cheaper than skipping the zeros.
  for (unsigned t = 0; t < WJ_STATS_RECORD_TYPES; ++t) add(b.records_by_type[t], tally.by_type[t]);
  add(b.records_delivered, tally.delivered);
  // Every convertible record is delivered or rejected by the time test.
  if (const std::uint32_t rejected = tally.time_rejected(); rejected != 0)
    add(b.records_rejected_time, rejected);
  if (tally.clock_backwards != 0) add(b.clock_backwards, tally.clock_backwards);
  if (tally.clock_records != 0) clock_seen_ = true;
}

void ReceiverCounters::end_completion(const decode::SysClock& now,
                                      const decode::MarketClock& clock) {
  if (block_ == nullptr) return;
  if (clock_seen_) {
    const SkewOf of{now.date, now.hhmmss, clock.date(), clock.time()};
    if (!skew_known_ || !(of == skew_of_)) {
      skew_ = clock_skew_seconds(now, of.market_date, of.market_time);
      skew_of_ = of;
      skew_known_ = true;
    }
    store(block_->market_date, std::int64_t{of.market_date});
    store(block_->market_time, std::int64_t{of.market_time});
    store(block_->clock_skew_s, skew_);
  }
  if (!carried_data_) return;
  // What follows a delivery (the tally, the clock) is a few stores: its end
  // stands for the end of the datagram's handling.
  const std::int64_t end =
      last_delivery_end_ns_ != 0 ? last_delivery_end_ns_ : platform::wall_clock_ns();
  record(block_->datagram_ns, non_negative(end - start_ns_));
  store(block_->last_datagram_ns, kernel_time_ ? start_ns_ : end);
}

void ReceiverCounters::refresh_kernel_drops() {
  if (block_ == nullptr) return;
  const std::int64_t drops = platform::socket_drops(socket_);
  if (drops >= 0) advance_kernel_drops(block_->kernel_drops, static_cast<std::uint32_t>(drops));
}

}  // namespace wj::stats

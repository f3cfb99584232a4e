#include "recorder/datagram_recording.h"

#include <ace/Log_Msg.h>

#include <chrono>
#include <cstdio>
#include <new>

#include "platform/log_tag.h"
#include "platform/socket_figures.h"
#include "platform/wall_clock.h"
#include "stats/receiver_counters.h"

namespace wj::recorder {

void DatagramRecording::enable(const char* host_dir, std::uint32_t ring, const DumpLimits& limits) {
  recorder_.reset();
  enabled_ = false;
  if (ring == 0) return;
  recorder_.reset(new (std::nothrow) MarketRecorder(market_, host_dir, ring, limits));
  if (recorder_ == nullptr) {
    ACE_ERROR((LM_WARNING, WJ_MARKET_LOG_TAG "%s\n", decode::market_tag(market_),
               "flight recorder: out of memory, not recording"));
    return;
  }
  // A recorder that could not have its rings has said so itself.
  enabled_ = recorder_->enabled();
  if (!enabled_) recorder_.reset();
}

void DatagramRecording::opened(ACE_HANDLE socket, std::uint32_t destination, std::uint16_t port) {
  if (!enabled_) return;
  destination_ip_ = destination;
  destination_port_ = port;
  drops_ = platform::socket_drops(socket);
}

void DatagramRecording::record(const char* bytes, std::size_t size,
                               const decode::DatagramFacts& info) {
  Arrival arrival;
  arrival.bytes = bytes;
  arrival.size = size;
  arrival.receive_ns = info.kernel_ns != 0 ? info.kernel_ns : platform::wall_clock_ns();
  arrival.source_ip = info.source_known ? info.source_ip : 0;
  arrival.source_port = info.source_known ? info.source_port : 0;
  arrival.destination_ip = info.destination_ip != 0 ? info.destination_ip : destination_ip_;
  arrival.destination_port = destination_port_;
  recorder_->record(arrival);

  facts_ = CompletionFacts{};
  facts_.drops_before = drops_;
  facts_.drops_now = info.kernel_drops;
  first_line_[0] = '\0';
  last_line_[0] = '\0';
}

void DatagramRecording::note_log_line(const char* text) {
  std::snprintf(last_line_, sizeof last_line_, "%s", text);
  // Only the first line since record lands here; after a single line both buffers hold the same
  // text. Longer lines are cut to fit.
  if (facts_.log_lines++ == 0) std::snprintf(first_line_, sizeof first_line_, "%s", text);
}

void DatagramRecording::finish(bool oversized, const decode::PacketTally* tally) {
  facts_.oversized = oversized;
  if (tally != nullptr) {
    facts_.decoded = true;
    facts_.tally = *tally;
  }
  if (facts_.drops_now >= 0) drops_ = facts_.drops_now;
  const CompletionTriggers triggers = completion_triggers(facts_);
  if (triggers.count == 0) return;
  const std::int64_t now = platform::wall_clock_ns();
  char clock_line[96];
  for (std::size_t i = 0; i < triggers.count; ++i) {
    const CompletionTrigger& t = triggers.list[i];
    const char* line = nullptr;
    switch (t.line) {
      case LogLineSource::none:
        break;
      case LogLineSource::first:
        line = first_line_;
        break;
      case LogLineSource::last:
        line = last_line_;
        break;
      case LogLineSource::clock:
        format_clock_line(facts_.tally, clock_line, sizeof clock_line);
        line = clock_line;
        break;
    }
    recorder_->trigger(t.trigger, line, now);
  }
}

void DatagramRecording::tick(stats::ReceiverCounters& counters) {
  if (!enabled_) return;
  const std::int64_t now = platform::wall_clock_ns();
  if (counters.take_dump_request()) {
    const TriggerOutcome asked = recorder_->trigger(Trigger::operator_request, nullptr, now);
    if (asked.refusal == TriggerRefusal::pending)
      counters.count_refused_dump(WJ_STATS_REFUSED_PENDING, 0);
    else if (asked.refusal == TriggerRefusal::too_soon)
      counters.count_refused_dump(WJ_STATS_REFUSED_TOO_SOON, asked.retry_ns);
  }
  recorder_->tick(now);
  DumpOutcome outcome;
  while (recorder_->take_outcome(outcome)) counters.count_dump(outcome.written, outcome.file_name);
}

}  // namespace wj::recorder

// The receiver's side of its market's flight recorder (WJ_UDP_RECORDER):
// each datagram into the ring as it came, what its decoding caused as
// triggers, and the recorder's once-a-second work. Off unless enabled; the
// receiver asks enabled() once per completion and calls nothing else then.
#ifndef WJ2RV_LEVEL2_RECORDER_DATAGRAM_RECORDING_H
#define WJ2RV_LEVEL2_RECORDER_DATAGRAM_RECORDING_H

#include <ace/config-lite.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decode/datagram_facts.h"
#include "decode/feed_decoder.h"
#include "decode/market.h"
#include "platform/socket_needs.h"
#include "recorder/completion_triggers.h"
#include "recorder/flight_recorder.h"

namespace wj::stats {
class ReceiverCounters;
}

namespace wj::recorder {

class DatagramRecording {
 public:
  // Room kept for a log line of the walk; the decoder's lines are shorter.
  static constexpr std::size_t log_line_size = 256;

  explicit DatagramRecording(decode::Market market) : market_(market) {}
  DatagramRecording(const DatagramRecording&) = delete;
  DatagramRecording& operator=(const DatagramRecording&) = delete;

  // Keeps `ring` datagrams (cut to recorder::max_ring by the recorder) and
  // dumps into `host_dir` within `limits`; 0 leaves it off. Before the
  // socket is opened.
  void enable(const char* host_dir, std::uint32_t ring, const DumpLimits& limits = DumpLimits{});
  bool enabled() const { return enabled_; }
  std::uint32_t ring() const { return enabled_ ? recorder_->ring() : 0; }

  // What the recorder needs with each datagram: while enabled, its kernel
  // receive time, the socket's drop count and its destination; nothing while
  // off. Without them a datagram is stamped at its completion and its
  // destination is the one opened() was given.
  platform::SocketNeeds socket_needs() const {
    return enabled_ ? platform::SocketNeeds{.receive_time = true,
                                            .drop_count = true,
                                            .destination = true}
                    : platform::SocketNeeds{};
  }

  // The receiver's socket is open, bound to `port`; `destination` (host
  // order) is what a datagram's destination is taken to be when the
  // platform does not tell: the market's group, else the bound address.
  // Takes the socket's drop count as the first one known.
  void opened(ACE_HANDLE socket, std::uint32_t destination, std::uint16_t port);

  // A completion with data begins: the datagram's `size` bytes at `bytes`,
  // with what the transport learnt of it (`info`: its sender, the kernel's
  // time, drop count and destination, where known), into the ring.
  void record(const char* bytes, std::size_t size, const decode::DatagramFacts& info);

  // A line the walk logs, as it goes to the log.
  void note_log_line(const char* text);

  // The completion ends: `oversized` when the size rule kept the datagram
  // from the decoder; `tally`, the walk's, when it was decoded (else null).
  // Triggers what it caused.
  void finish(bool oversized, const decode::PacketTally* tally);

  // Once a second or more often, on the receiver thread: an operator's
  // request for a dump, the recorder's aftermath wait, and the outcomes of
  // the dumps written into `counters`.
  void tick(stats::ReceiverCounters& counters);

 private:
  decode::Market market_;
  std::unique_ptr<MarketRecorder> recorder_;
  bool enabled_ = false;
  std::uint32_t destination_ip_ = 0;
  std::uint16_t destination_port_ = 0;
  std::int64_t drops_ = -1;  // the socket's drop count as last known

  // Of the completion being handled.
  CompletionFacts facts_;
  char first_line_[log_line_size] = {};
  char last_line_[log_line_size] = {};
};

}  // namespace wj::recorder

#endif

// The receiver's decoders: the packet buffer, the receiver's sinks and its
// market's state handed to the shared framing with the market's table.
#include "decode/feed_decoder.h"
#include "decode/quote_record.h"
#include "decode/sh_records.h"
#include "decode/sz_records.h"
#include "receive/WJ_UDP_Handler.h"

namespace wj {
namespace {

// The void pointer comes back as the receiver because decode_context puts `this` beside this
// function in the LogSink; the two must stay paired.
void log_to_receiver(void* receiver, const char* text) {
  static_cast<WJ_UDP_Handler*>(receiver)->write_log(text);
}

void log_to_recording_receiver(void* receiver, const char* text) {
  auto& r = *static_cast<WJ_UDP_Handler*>(receiver);
  r.recording().note_log_line(text);
  r.write_log(text);
}

}  // namespace

// Chosen afresh for every packet from recording_now_. When recording, recording_ wraps the sinks
// and the tally that counters_ has already wrapped, so counting stays in the chain either way;
// state_ is the same object in both cases.
DecodeContext WJ_UDP_Handler::decode_context(const SysClock& now) {
  if (recording_now_) {
    return DecodeContext{now, recording_.records(counters_.records(records_)),
                         LogSink{&log_to_recording_receiver, this}, state_,
                         recording_.tally(counters_.tally())};
  }
  return DecodeContext{now, counters_.records(records_), LogSink{&log_to_receiver, this}, state_,
                       counters_.tally()};
}

// The market is told by which reader read_ points to: read_sh selects sh_feed, and any other value
// selects sz_feed.
void WJ_UDP_Handler::decode(const char* packet, std::size_t size, const SysClock& now) {
  decode_packet(read_ == &WJ_UDP_Handler::read_sh ? sh_feed : sz_feed, packet, size,
                decode_context(now));
}

void WJ_UDP_Handler::read_sh(const SysClock& now) {
  decode_packet(sh_feed, packet_buf_.rd_ptr(), packet_buf_.length(), decode_context(now));
}

void WJ_UDP_Handler::read_sz(const SysClock& now) {
  decode_packet(sz_feed, packet_buf_.rd_ptr(), packet_buf_.length(), decode_context(now));
}

}  // namespace wj

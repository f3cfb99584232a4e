// The receiver's decoders: thin adapters from the packet buffer to the
// market decoders, which are plain functions of the packet's bytes.
#include "WJ_UDP_Handler.h"
#include "feed_decoder.h"
#include "quote_record.h"
#include "sh_records.h"
#include "sz_records.h"

namespace wj {
namespace {

void log_to_receiver(void* receiver, const char* text) {
  static_cast<WJ_UDP_Handler*>(receiver)->write_log(text);
}

}  // namespace

void WJ_UDP_Handler::read_sh(const SysClock& now) {
  const DecodeContext context{now, &platform::local_time, callback_,
                              LogSink{&log_to_receiver, this}, market_state(0)};
  decode_sh_packet(packet_buf_.rd_ptr(), packet_buf_.length(), context);
}

void WJ_UDP_Handler::read_sz(const SysClock& now) {
  const DecodeContext context{now, &platform::local_time, callback_,
                              LogSink{&log_to_receiver, this}, market_state(1)};
  decode_sz_packet(packet_buf_.rd_ptr(), packet_buf_.length(), context);
}

}  // namespace wj

// The body of the two packet-decoder fuzz targets: one input is one packet of
// one market, decoded against a fixed local clock from a fresh market state.
#ifndef WJ2RV_FUZZ_PACKET_FUZZER_H
#define WJ2RV_FUZZ_PACKET_FUZZER_H

#include <memory>

#include "decode/feed_decoder.h"
#include "fuzz_common.h"

namespace wj::fuzz {

// The seeds' clock records carry this date and a time before this moment.
inline constexpr decode::SysClock fixed_now{20260102, 100000, 36000};

inline void check_fixed_delivery(void* market, const ExtHqRecord* records, int count,
                                 int record_size) {
  const char exchange_letter =
      *static_cast<const decode::Market*>(market) == decode::Market::sh ? 'H' : 'Z';
  check_delivery(records, count, record_size, exchange_letter, fixed_now);
}

inline void check_log(void*, const char* text) { check_log_text(text); }

inline int fuzz_packet(const std::uint8_t* data, std::size_t size, decode::Market market) {
  const auto state = std::make_unique<decode::MarketState>();
  const auto packet = exact_copy(data, size);
  const decode::DecodeContext context{fixed_now, decode::RecordSink{&check_fixed_delivery, &market},
                                      decode::LogSink{&check_log, nullptr}, *state, &fixed_now};
  decode::decode_packet(decode::market_feed(market), packet.get(), size, context);
  if (state->batch.count != 0) fail();  // every packet ends with its batch delivered
  return 0;
}

}  // namespace wj::fuzz

#endif

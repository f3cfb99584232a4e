// The body of the two packet-decoder fuzz targets: one input is one packet of
// one market, decoded against a fixed local clock from a fresh market state.
#ifndef WJ2RV_FUZZ_PACKET_FUZZER_H
#define WJ2RV_FUZZ_PACKET_FUZZER_H

#include <cstring>

#include "feed_decoder.h"
#include "fuzz_common.h"

namespace wj::fuzz {

// The seeds' clock records carry this date and a time before this moment.
inline constexpr SysClock fixed_now{20260102, 100000, 36000};

inline platform::LocalTime fixed_local_time() { return {2026, 1, 2, 10, 0, 0}; }

template <char ExchangeLetter>
void check_fixed_delivery(const ExtHqRecord* records, int count, int record_size) {
  check_delivery(records, count, record_size, ExchangeLetter, fixed_now);
}

inline void check_log(void*, const char* text) { check_log_text(text); }

template <char ExchangeLetter, class Decode>
int fuzz_packet(const std::uint8_t* data, std::size_t size, Decode decode) {
  static MarketState state;
  std::memset(&state, 0, sizeof state);
  const auto packet = exact_copy(data, size);
  const DecodeContext context{fixed_now, &fixed_local_time, &check_fixed_delivery<ExchangeLetter>,
                              LogSink{&check_log, nullptr}, state};
  decode(packet.get(), size, context);
  if (state.batch.count != 0) fail();  // every packet ends with its batch delivered
  return 0;
}

}  // namespace wj::fuzz

#endif

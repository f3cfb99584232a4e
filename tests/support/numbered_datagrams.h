// Datagrams for the flight recorder's tests (and its probe under Wine) whose
// bytes, size, receive time, addresses and ports all tell their number, so
// that a dump read back shows which datagram each frame is.
#ifndef WJ2RV_TESTS_NUMBERED_DATAGRAMS_H
#define WJ2RV_TESTS_NUMBERED_DATAGRAMS_H

#include <cstdint>
#include <string>

#include "recorder/flight_recorder.h"

namespace wj::test {

inline constexpr std::int64_t ns_per_second = 1'000'000'000;
// 2025-12-23 10:15:00 UTC.
inline constexpr std::int64_t base_ns = 1'766'484'900LL * ns_per_second;

struct NumberedDatagram {
  std::string bytes;
  recorder::Arrival arrival;  // its bytes point into `bytes`: do not copy
};

inline void make_numbered(int n, NumberedDatagram& d) {
  d.bytes = "#" + std::string(static_cast<std::size_t>(20 + n * 37 % 400), '\0');
  for (std::size_t i = 1; i < d.bytes.size(); ++i)
    d.bytes[i] = static_cast<char>((n * 17 + static_cast<int>(i)) & 0xFF);
  d.arrival.bytes = d.bytes.data();
  d.arrival.size = d.bytes.size();
  d.arrival.receive_ns = base_ns + n * 1'000'001 + 123;  // a ns part of its own
  d.arrival.source_ip = 0xC0A80100u + static_cast<std::uint32_t>(n);
  d.arrival.source_port = static_cast<std::uint16_t>(40000 + n);
  d.arrival.destination_ip = 0xEF010203u;
  d.arrival.destination_port = 8500;
}

// Records datagrams first .. first + count - 1.
inline void record_numbered(recorder::MarketRecorder& recorder, int first, int count) {
  NumberedDatagram d;
  for (int n = first; n < first + count; ++n) {
    make_numbered(n, d);
    recorder.record(d.arrival);
  }
}

}  // namespace wj::test

#endif

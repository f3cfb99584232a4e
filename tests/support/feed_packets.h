// End-to-end test support: feed datagrams stamped with the local clock, so
// that the plug-in's time test passes them.
#ifndef WJ2RV_TESTS_FEED_PACKETS_H
#define WJ2RV_TESTS_FEED_PACKETS_H

#include <cstdint>
#include <ctime>
#include <string>

#include "feed_encoder.h"

namespace wj::test {

struct LocalNow {
  std::int32_t date;  // YYYYMMDD
  std::uint32_t hhmmss;
};

inline LocalNow local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&t, &parts);
  return {(parts.tm_year + 1900) * 10000 + (parts.tm_mon + 1) * 100 + parts.tm_mday,
          static_cast<std::uint32_t>(parts.tm_hour * 10000 + parts.tm_min * 100 + parts.tm_sec)};
}

// The packet's bytes as one datagram.
inline std::string datagram(const feed::PacketBuilder& packet) {
  return std::string(packet.bytes().begin(), packet.bytes().end());
}

// One SH datagram of a clock record (today) and one summary record: one
// record for the host.
inline std::string one_sh_summary() {
  feed::ShSummary s;
  s.code = feed::make_code("600000");
  s.px1 = 1000;
  return datagram(
      feed::PacketBuilder().header().clock(decode::Market::sh, local_now().date, 1).record(s));
}

}  // namespace wj::test

#endif

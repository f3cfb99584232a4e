// Packs one cycle's records into feed datagrams: the 9-byte '#' header, a
// market clock record when due, then whole records up to a size limit. The
// clock's value is written later, when the datagram is sent; a datagram can
// then be made malformed in one of three ways.
#ifndef WJ_TOOLS_FEED_DATAGRAM_PACKER_H
#define WJ_TOOLS_FEED_DATAGRAM_PACKER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "feed_encoder.h"
#include "market_model.h"

namespace wj::tools {

// The smallest --max-datagram: header, clock and the longest record (414).
inline constexpr std::size_t min_datagram_size = 9 + 10 + 414;
inline constexpr std::size_t max_datagram_size = 4000;
// An Ethernet MTU of 1500 less the IPv4 and UDP headers.
inline constexpr std::size_t default_datagram_size = 1472;

struct Datagram {
  decode::Market market = decode::Market::sh;
  std::vector<char> bytes;
  bool has_clock = false;                   // a clock record right after the header
  std::vector<std::size_t> record_offsets;  // where each record after the clock starts
};

// Packs `records` into datagrams of at most `max_size` bytes (at least
// min_datagram_size). `sequence` counts the market's datagrams across calls;
// datagram n carries a clock record when clock_every > 0 and n % clock_every
// == 0, or when n == 0. The header's eight trailing bytes hold n.
std::vector<Datagram> pack_records(decode::Market market, const std::vector<ModelRecord>& records,
                                   std::size_t max_size, std::uint64_t clock_every,
                                   std::uint64_t& sequence);

// Writes date and hhmmss into the datagram's clock record; does nothing when
// it has none.
void stamp_clock(Datagram& datagram, std::int32_t date, std::uint32_t hhmmss);

enum class BadKind { none, header, type, cut };

// Makes `datagram` malformed: `header` replaces the '#' with another byte;
// `type` overwrites the type character of one record after the clock with a
// byte that is no type of the market (falls back to `header` when there is
// no such record); `cut` drops 1 .. length-1 bytes of the last record.
// Returns the kind applied.
BadKind make_bad(Datagram& datagram, BadKind kind, Random& random);

}  // namespace wj::tools

#endif

// One market's multicast and sender keys in zqtsvr.ini: read, checked and
// kept in the form the socket options take.
//
//   WJ_UDP_GROUP_SH/SZ   the IPv4 multicast group to join (224.0.0.0/4)
//   WJ_UDP_IFACE_SH/SZ   the join's local interface: an IPv4 address of this
//                        machine or, on Linux, an interface name
//   WJ_UDP_SOURCE_SH/SZ  the feed's sender: a source-specific join with a
//                        group, a filter on the sender's address either way
//   WJ_UDP_REJOIN_S      seconds without a datagram before a market with a
//                        group leaves and joins again (0: never)
//
// A missing or empty key leaves that feature off: without any of them a
// market is received as before, unicast to its port on every interface.
#ifndef WJ2RV_LEVEL2_RECEIVE_ENDPOINT_CONFIG_H
#define WJ2RV_LEVEL2_RECEIVE_ENDPOINT_CONFIG_H

#include <cstddef>
#include <cstdint>

#include "decode/market.h"
#include "platform/platform.h"
#include "receive/open_failure.h"

namespace wj::receive {

// The keys' texts as the profile reader gives them ("" when missing).
struct EndpointKeys {
  static constexpr std::size_t text_size = 64;
  char group[text_size] = {};
  char iface[text_size] = {};
  char source[text_size] = {};
  std::int32_t rejoin_s = 0;
};

// What the keys ask for, checked. Addresses are in host byte order.
struct EndpointConfig {
  decode::Market market = decode::Market::sh;
  bool has_group = false;
  bool has_iface = false;
  bool has_source = false;
  bool iface_by_name = false;  // Linux: `iface_text` names an interface
  std::uint32_t group = 0;
  std::uint32_t iface_address = 0;  // when !iface_by_name
  std::uint32_t source = 0;
  int rejoin_s = 0;  // 0: off; only with a group
  // The values as configured, for log lines and the market's status.
  char group_text[EndpointKeys::text_size] = {};
  char iface_text[EndpointKeys::text_size] = {};
  char source_text[EndpointKeys::text_size] = {};
};

// The key names of `market`: "WJ_UDP_GROUP_SH", ...
const char* group_key(decode::Market market) noexcept;
const char* iface_key(decode::Market market) noexcept;
const char* source_key(decode::Market market) noexcept;
inline constexpr const char* rejoin_key = "WJ_UDP_REJOIN_S";

// Reads `market`'s keys (and the shared WJ_UDP_REJOIN_S) from `section` of
// the loaded `profile` with the platform's profile reader.
EndpointKeys read_endpoint_keys(decode::Market market, const char* section,
                                const platform::Profile& profile) noexcept;

// A dotted-quad IPv4 address: four decimal numbers 0..255 without leading
// zeros, signs or blanks. Host byte order in `address`.
bool parse_ipv4(const char* text, std::uint32_t& address) noexcept;

// Checks `keys` for `market` into `config`. Returns 0, or -1 after one
// LM_ERROR line through ACE that names the key and its value: an address
// that is not one, a group outside 224.0.0.0/4, an interface this machine
// does not have, a negative WJ_UDP_REJOIN_S on a market with a group.
// `failure`, when given, gets the same line (without a system error).
int parse_endpoint(decode::Market market, const EndpointKeys& keys, EndpointConfig& config,
                   OpenFailure* failure = nullptr);

}  // namespace wj::receive

#endif

#include "receive/endpoint_config.h"

#include <ace/Log_Msg.h>

#include <cstdio>
#include <cstring>

#include "platform/log_tag.h"
#include "platform/platform.h"
#if defined(__linux__)
#include <net/if.h>
#endif

namespace wj::receive {
namespace {

constexpr std::uint32_t multicast_mask = 0xF0000000u;  // 224.0.0.0/4
constexpr std::uint32_t multicast_prefix = 0xE0000000u;

// Cuts a text that is too long and still ends it with a null.
void copy_text(char (&to)[EndpointKeys::text_size], const char* from) {
  std::snprintf(to, sizeof to, "%s", from);
}

int bad_value(decode::Market market, const char* key, const char* value, const char* why,
              OpenFailure* failure) {
  ACE_ERROR(
      (LM_ERROR, WJ_MARKET_LOG_TAG "%s=%s: %s\n", decode::market_tag(market), key, value, why));
  if (failure != nullptr) {
    char step[WJ_STATS_END_TEXT];
    std::snprintf(step, sizeof step, "%s=%s: %s", key, value, why);
    failure->set(step, 0);
  }
  return -1;
}

}  // namespace

const char* group_key(decode::Market market) noexcept {
  return market == decode::Market::sh ? "WJ_UDP_GROUP_SH" : "WJ_UDP_GROUP_SZ";
}
const char* iface_key(decode::Market market) noexcept {
  return market == decode::Market::sh ? "WJ_UDP_IFACE_SH" : "WJ_UDP_IFACE_SZ";
}
const char* source_key(decode::Market market) noexcept {
  return market == decode::Market::sh ? "WJ_UDP_SOURCE_SH" : "WJ_UDP_SOURCE_SZ";
}

EndpointKeys read_endpoint_keys(decode::Market market, const char* section,
                                const platform::Profile& profile) noexcept {
  EndpointKeys keys;
  platform::read_profile_string(section, group_key(market), "", keys.group, sizeof keys.group,
                                profile);
  platform::read_profile_string(section, iface_key(market), "", keys.iface, sizeof keys.iface,
                                profile);
  platform::read_profile_string(section, source_key(market), "", keys.source, sizeof keys.source,
                                profile);
  keys.rejoin_s = platform::read_profile_int(section, rejoin_key, 0, profile);
  return keys;
}

bool parse_ipv4(const char* text, std::uint32_t& address) noexcept {
  std::uint32_t result = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    // "010" could be read as octal elsewhere: not accepted.
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
    unsigned value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (++digits > 3) return false;
      value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value > 255) return false;
    result = result << 8 | value;
  }
  if (*p != '\0') return false;
  address = result;
  return true;
}

int parse_endpoint(decode::Market market, const EndpointKeys& keys, EndpointConfig& config,
                   OpenFailure* failure) {
  config = EndpointConfig{};
  config.market = market;
  copy_text(config.group_text, keys.group);
  copy_text(config.iface_text, keys.iface);
  copy_text(config.source_text, keys.source);

  if (keys.group[0] != '\0') {
    if (!parse_ipv4(keys.group, config.group))
      return bad_value(market, group_key(market), keys.group, "not an IPv4 address", failure);
    if ((config.group & multicast_mask) != multicast_prefix)
      return bad_value(market, group_key(market), keys.group,
                       "not an IPv4 multicast group (224.0.0.0/4)", failure);
    config.has_group = true;
  }
  if (keys.iface[0] != '\0') {
    config.has_iface = true;
    if (!parse_ipv4(keys.iface, config.iface_address)) {
#if defined(__linux__)
      if (::if_nametoindex(keys.iface) == 0)
        return bad_value(market, iface_key(market), keys.iface,
                         "neither an IPv4 address nor an interface of this machine", failure);
      config.iface_by_name = true;
#else
      return bad_value(market, iface_key(market), keys.iface, "not an IPv4 address", failure);
#endif
    }
  }
  if (keys.source[0] != '\0') {
    if (!parse_ipv4(keys.source, config.source) || config.source == 0)
      return bad_value(market, source_key(market), keys.source, "not an IPv4 sender address",
                       failure);
    if ((config.source & multicast_mask) == multicast_prefix)
      return bad_value(market, source_key(market), keys.source,
                       "a multicast group cannot be a sender", failure);
    config.has_source = true;
  }
  if (config.has_group) {
    if (keys.rejoin_s < 0) {
      char value[16];
      std::snprintf(value, sizeof value, "%d", static_cast<int>(keys.rejoin_s));
      return bad_value(market, rejoin_key, value, "not a number of seconds (0: off)", failure);
    }
    config.rejoin_s = keys.rejoin_s;
  } else if (config.has_iface) {
    // An interface only chooses where a group is joined.
    ACE_ERROR((LM_WARNING, WJ_MARKET_LOG_TAG "%s=%s: no %s given, the interface is not used\n",
               decode::market_tag(market), iface_key(market), keys.iface, group_key(market)));
  }
  return 0;
}

}  // namespace wj::receive

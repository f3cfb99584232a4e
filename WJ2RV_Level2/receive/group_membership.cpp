#include "receive/group_membership.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/os_include/netinet/os_in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#if defined(__linux__)
#include <net/if.h>
#endif

#include "platform/log_tag.h"

namespace wj {
namespace {

in_addr network_order(std::uint32_t host_order) {
  in_addr a;
  a.s_addr = htonl(host_order);
  return a;
}

// Logs `text` with the system's error, as "%p" writes it, and leaves that
// error set for the opener, which keeps it as its failure; -1.
int refused(Market market, const char* text) {
  const int error = ACE_OS::last_error();
  ACE_ERROR((LM_ERROR, WJ_MARKET_LOG_TAG "%p\n", market_tag(market), text));
  ACE_OS::last_error(error);
  return -1;
}

int set_option(ACE_HANDLE handle, int level, int name, const void* value, int size) {
  return ACE_OS::setsockopt(handle, level, name, static_cast<const char*>(value), size);
}

#if defined(__linux__)
// Joins or leaves by interface index, the only way to name an interface.
int by_index(ACE_HANDLE handle, const EndpointConfig& config, unsigned index, bool join) {
  if (config.has_source) {
    group_source_req request{};
    request.gsr_interface = index;
    auto* group = reinterpret_cast<sockaddr_in*>(&request.gsr_group);
    group->sin_family = AF_INET;
    group->sin_addr = network_order(config.group);
    auto* source = reinterpret_cast<sockaddr_in*>(&request.gsr_source);
    source->sin_family = AF_INET;
    source->sin_addr = network_order(config.source);
    return set_option(handle, IPPROTO_IP, join ? MCAST_JOIN_SOURCE_GROUP : MCAST_LEAVE_SOURCE_GROUP,
                      &request, sizeof request);
  }
  ip_mreqn request{};
  request.imr_multiaddr = network_order(config.group);
  request.imr_ifindex = static_cast<int>(index);
  return set_option(handle, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                    sizeof request);
}
#endif

// Joins or leaves on the interface with the given address (0: the system's
// choice).
int by_address(ACE_HANDLE handle, const EndpointConfig& config, bool join) {
  const std::uint32_t iface = config.has_iface ? config.iface_address : 0;
  if (config.has_source) {
    ip_mreq_source request{};
    request.imr_multiaddr = network_order(config.group);
    request.imr_sourceaddr = network_order(config.source);
    request.imr_interface = network_order(iface);
    return set_option(handle, IPPROTO_IP,
                      join ? IP_ADD_SOURCE_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP, &request,
                      sizeof request);
  }
  ip_mreq request{};
  request.imr_multiaddr = network_order(config.group);
  request.imr_interface = network_order(iface);
  return set_option(handle, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                    sizeof request);
}

// "WJ_UDP_GROUP_SH=239.1.1.1 on WJ_UDP_IFACE_SH=eth1 from WJ_UDP_SOURCE_SH=10.0.0.5"
void describe(const EndpointConfig& config, char* out, std::size_t size) {
  int n = std::snprintf(out, size, "%s=%s", group_key(config.market), config.group_text);
  if (n < 0 || static_cast<std::size_t>(n) >= size) return;
  if (config.has_iface) {
    n += std::snprintf(out + n, size - n, " on %s=%s", iface_key(config.market), config.iface_text);
  }
  if (n < 0 || static_cast<std::size_t>(n) >= size) return;
  if (config.has_source) {
    std::snprintf(out + n, size - n, " from %s=%s", source_key(config.market), config.source_text);
  }
}

}  // namespace

int GroupMembership::join(ACE_HANDLE handle, const EndpointConfig& config) {
  char what[3 * EndpointKeys::text_size + 64];
  describe(config, what, sizeof what);
#if defined(__linux__)
  // Only this socket's own groups, not every group joined on its port.
  const int off = 0;
  if (set_option(handle, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == -1) {
    char text[sizeof what + 32];
    std::snprintf(text, sizeof text, "%s: IP_MULTICAST_ALL", what);
    return refused(config.market, text);
  }
  if (config.iface_by_name) {
    const unsigned index = ::if_nametoindex(config.iface_text);
    if (index == 0) {
      ACE_ERROR_RETURN((LM_ERROR, WJ_MARKET_LOG_TAG "%s: join refused: no such interface\n",
                        market_tag(config.market), what),
                       -1);
    }
    if (by_index(handle, config, index, true) == -1) {
      char text[sizeof what + 32];
      std::snprintf(text, sizeof text, "%s: join refused", what);
      return refused(config.market, text);
    }
    joined_ = true;
    joined_index_ = index;
    return 0;
  }
#endif
  if (by_address(handle, config, true) == -1) {
    char text[sizeof what + 32];
    std::snprintf(text, sizeof text, "%s: join refused", what);
    return refused(config.market, text);
  }
  joined_ = true;
  return 0;
}

void GroupMembership::leave(ACE_HANDLE handle, const EndpointConfig& config) {
  if (!joined_) return;
  joined_ = false;
  const int saved = errno;
#if defined(__linux__)
  if (config.iface_by_name) {
    by_index(handle, config, joined_index_, false);
    errno = saved;
    return;
  }
#endif
  by_address(handle, config, false);
  errno = saved;
}

}  // namespace wj

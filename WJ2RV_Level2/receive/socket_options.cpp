#include "receive/socket_options.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/os_include/netinet/os_in.h>

#include "platform/log_tag.h"

namespace wj::receive {
namespace {

in_addr network_order(std::uint32_t host_order) {
  in_addr a;
  a.s_addr = htonl(host_order);
  return a;
}

int set_option(ACE_HANDLE socket, int level, int name, const void* value, int size) {
  return ACE_OS::setsockopt(socket, level, name, static_cast<const char*>(value), size);
}

void size_receive_buffer(ACE_SOCK_Dgram& socket, int requested, decode::Market market) {
  if (requested <= 0) return;
  if (socket.set_option(SOL_SOCKET, SO_RCVBUF, &requested, sizeof requested) == -1) {
    ACE_ERROR((LM_WARNING, WJ_MARKET_LOG_TAG "%p\n", decode::market_tag(market),
               "ACE_SOCK_Dgram::set_option(SO_RCVBUF)"));
    return;
  }
  int granted = 0;
  int length = sizeof granted;
  if (socket.get_option(SOL_SOCKET, SO_RCVBUF, &granted, &length) == -1) {
    ACE_ERROR((LM_WARNING, WJ_MARKET_LOG_TAG "%p\n", decode::market_tag(market),
               "ACE_SOCK_Dgram::get_option(SO_RCVBUF)"));
    return;
  }
#if defined(__linux__)
  // Linux doubles what it grants, for its own bookkeeping, and reports the
  // doubled figure; the request is capped at net.core.rmem_max.
  granted /= 2;
  constexpr const char* cap_hint = " (capped by net.core.rmem_max)";
#else
  constexpr const char* cap_hint = "";
#endif
  if (granted < requested) {
    ACE_ERROR((LM_WARNING,
               WJ_MARKET_LOG_TAG "socket receive buffer: asked for %d bytes, granted %d%s\n",
               decode::market_tag(market), requested, granted, cap_hint));
  }
}

#if defined(__linux__)
// Joins or leaves by interface index, the only way to name an interface.
int by_index(ACE_HANDLE socket, const EndpointConfig& config, unsigned index, bool join) {
  if (config.has_source) {
    group_source_req request{};
    request.gsr_interface = index;
    auto* group = reinterpret_cast<sockaddr_in*>(&request.gsr_group);
    group->sin_family = AF_INET;
    group->sin_addr = network_order(config.group);
    auto* source = reinterpret_cast<sockaddr_in*>(&request.gsr_source);
    source->sin_family = AF_INET;
    source->sin_addr = network_order(config.source);
    return set_option(socket, IPPROTO_IP, join ? MCAST_JOIN_SOURCE_GROUP : MCAST_LEAVE_SOURCE_GROUP,
                      &request, sizeof request);
  }
  ip_mreqn request{};
  request.imr_multiaddr = network_order(config.group);
  request.imr_ifindex = static_cast<int>(index);
  return set_option(socket, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                    sizeof request);
}
#endif

// Joins or leaves on the interface with the given address (0: the system's
// choice).
int by_address(ACE_HANDLE socket, const EndpointConfig& config, bool join) {
  const std::uint32_t iface = config.has_iface ? config.iface_address : 0;
  if (config.has_source) {
    ip_mreq_source request{};
    request.imr_multiaddr = network_order(config.group);
    request.imr_sourceaddr = network_order(config.source);
    request.imr_interface = network_order(iface);
    return set_option(socket, IPPROTO_IP,
                      join ? IP_ADD_SOURCE_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP, &request,
                      sizeof request);
  }
  ip_mreq request{};
  request.imr_multiaddr = network_order(config.group);
  request.imr_interface = network_order(iface);
  return set_option(socket, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                    sizeof request);
}

}  // namespace

int open_socket(ACE_SOCK_Dgram& socket, const ACE_INET_Addr& local, bool reuse_address,
                int receive_buffer, decode::Market market) {
  if (socket.open(local, PF_INET, 0, reuse_address ? 1 : 0) == -1) return -1;
  size_receive_buffer(socket, receive_buffer, market);
  return 0;
}

void ask_for_datagram_facts(ACE_HANDLE socket, const platform::SocketNeeds& needs) {
#if defined(__linux__)
  const int on = 1;
  if (needs.receive_time) set_option(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (needs.drop_count) set_option(socket, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  // The kernel then adds 16 bytes of control data to each datagram: asked
  // for only when a reader needs it (the recorder).
  if (needs.destination) set_option(socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
#else
  static_cast<void>(socket);
  static_cast<void>(needs);
#endif
}

int keep_to_own_groups(ACE_HANDLE socket) {
#if defined(__linux__)
  const int off = 0;
  return set_option(socket, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
#else
  static_cast<void>(socket);
  return 0;
#endif
}

int change_membership(ACE_HANDLE socket, const EndpointConfig& config, unsigned iface_index,
                      bool join) {
#if defined(__linux__)
  if (iface_index != 0) return by_index(socket, config, iface_index, join);
#else
  static_cast<void>(iface_index);
#endif
  return by_address(socket, config, join);
}

}  // namespace wj::receive

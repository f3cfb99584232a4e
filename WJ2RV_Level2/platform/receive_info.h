// What the Proactor learnt of a datagram besides its bytes: the kernel's
// receive time, its count of the socket's drops and the datagram's
// destination address. The Linux proactor takes them from the control data
// of its recvmmsg, for sockets that asked for them (SO_TIMESTAMPNS,
// SO_RXQ_OVFL, IP_PKTINFO), and shows them to the completion handler it is
// running; elsewhere there is nothing to show.
#ifndef WJ2RV_LEVEL2_RECEIVE_INFO_H
#define WJ2RV_LEVEL2_RECEIVE_INFO_H

#include <cstdint>

namespace wj {

struct ReceiveInfo {
  std::int64_t kernel_ns = 0;      // receive time, ns since 1970 UTC; 0: not known
  std::int64_t kernel_drops = -1;  // the socket's drop count (32 bits) when it was queued; -1: none
  std::uint32_t destination_ip =
      0;  // the address it was sent to (a group's too), host order; 0: not known
};

// The receive info of the datagram whose completion the calling thread is
// handling right now; an empty one outside such a completion.
const ReceiveInfo& current_receive_info();

}  // namespace wj

#endif

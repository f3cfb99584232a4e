// What the Proactor learnt of a datagram besides its bytes: the kernel's
// receive time and its count of the socket's drops. The Linux proactor takes
// both from the control data of its recvmmsg, for sockets that asked for
// them (SO_TIMESTAMPNS, SO_RXQ_OVFL), and shows them to the completion
// handler it is running; elsewhere there is nothing to show.
#ifndef WJ2RV_LEVEL2_RECEIVE_INFO_H
#define WJ2RV_LEVEL2_RECEIVE_INFO_H

#include <cstdint>

namespace wj {

struct ReceiveInfo {
  std::int64_t kernel_ns = 0;      // receive time, ns since 1970 UTC; 0: not known
  std::int64_t kernel_drops = -1;  // the socket's drop count (32 bits) when it was queued; -1: none
};

// The receive info of the datagram whose completion the calling thread is
// handling right now; an empty one outside such a completion.
const ReceiveInfo& current_receive_info();

}  // namespace wj

#endif

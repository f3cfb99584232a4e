// A datagram's facts: what the transport learnt of one datagram besides
// its bytes, its sender, the kernel's receive time, its count of the
// socket's drops and the datagram's destination address. The Linux proactor
// takes them from its recvmmsg (the control data for sockets that asked for
// SO_TIMESTAMPNS, SO_RXQ_OVFL or IP_PKTINFO) and hands them to the
// completion with its result; elsewhere the receiver fills in the sender
// itself. Beside the decoders, so that each part above them (the counters,
// the recorder, the receiver) takes the same facts of a datagram.
#ifndef WJ2RV_LEVEL2_DECODE_DATAGRAM_FACTS_H
#define WJ2RV_LEVEL2_DECODE_DATAGRAM_FACTS_H

#include <cstdint>

namespace wj::decode {

struct DatagramFacts {
  std::int64_t kernel_ns = 0;      // receive time, ns since 1970 UTC; 0: not known
  std::int64_t kernel_drops = -1;  // the socket's drop count (32 bits) when it was queued; -1: none
  // The address it was sent to (a group's too), host order; 0: not known.
  std::uint32_t destination_ip = 0;
  // Its sender, host order; meaningful when source_known.
  std::uint32_t source_ip = 0;
  std::uint16_t source_port = 0;
  bool source_known = false;
};

}  // namespace wj::decode

#endif

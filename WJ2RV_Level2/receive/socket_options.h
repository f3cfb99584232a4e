// Every option the plug-in sets on a market's socket is set here, and nowhere
// else: the bind's address reuse, the receive buffer, what the kernel hands
// with each datagram, and the membership of the market's group. The readers
// of the datagrams (the counters, the flight recorder) only say what they
// need (SocketNeeds); the receiver merges that and asks here. It opens a
// socket in this order:
//
//   1. open_socket: bound to the port (address reuse with a group), then the
//      receive buffer sized, so that the counters read the size granted;
//   2. the counters and the recorder read their figures from the socket and
//      say what they need; only then is it known whether the counters count
//      (another receiver of the process may hold their block);
//   3. ask_for_datagram_facts, before the first read, so that every datagram
//      read carries them;
//   4. the group joined (GroupMembership, through keep_to_own_groups and
//      change_membership), again at each re-join.
//
// Linux: the datagram facts are SO_TIMESTAMPNS, SO_RXQ_OVFL and IP_PKTINFO,
// whose control data the Linux proactor reads; IP_MULTICAST_ALL is turned
// off before a join; an interface named is joined by its index.
// Windows: IOCP hands no such facts over, so none is asked for; a socket
// gets only the groups it joined itself, so nothing is turned off; an
// interface is joined by its address only.
#ifndef WJ2RV_LEVEL2_RECEIVE_SOCKET_OPTIONS_H
#define WJ2RV_LEVEL2_RECEIVE_SOCKET_OPTIONS_H

#include <ace/INET_Addr.h>
#include <ace/SOCK_Dgram.h>

#include "decode/market.h"
#include "platform/socket_needs.h"
#include "receive/endpoint_config.h"

namespace wj::receive {

// Opens `socket` bound to `local` of `market`, with address reuse
// (SO_REUSEADDR, before the bind) when `reuse_address`, then asks for a
// receive buffer of `receive_buffer` bytes (0 or less keeps the system's
// default). -1 when the socket cannot be opened, with the system's error
// left set and nothing logged. A buffer refused, or granted smaller than
// asked for, costs one LM_WARNING line and nothing more.
int open_socket(ACE_SOCK_Dgram& socket, const ACE_INET_Addr& local, bool reuse_address,
                int receive_buffer, decode::Market market);

// Asks the kernel to hand what `needs` names with each datagram `socket`
// receives. A refusal is not an error: the readers do without.
void ask_for_datagram_facts(ACE_HANDLE socket, const platform::SocketNeeds& needs);

// Before a join, on Linux: IP_MULTICAST_ALL off, so that the socket, bound to
// the any-address of its port, gets only its own groups' datagrams (the
// default hands it every group any socket of the machine joined on that
// port). Elsewhere nothing to do. 0, or -1 with the system's error set.
int keep_to_own_groups(ACE_HANDLE socket);

// Joins (or leaves) `config`'s group on `socket`, source-specific when it
// names a source: on the interface of index `iface_index` when it is not 0
// (Linux: an interface given by name), else on `config`'s interface address
// (none: the system's choice). 0, or -1 with the system's error set.
int change_membership(ACE_HANDLE socket, const EndpointConfig& config, unsigned iface_index,
                      bool join);

}  // namespace wj::receive

#endif

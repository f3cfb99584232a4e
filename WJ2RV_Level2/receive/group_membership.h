// A market socket's membership of its multicast group: the join on the
// configured interface (source-specific with a sender), other groups'
// datagrams kept away, the leave, and the log lines of a refusal. The options
// themselves are set by receive/socket_options.h.
//
// Linux: IP_MULTICAST_ALL is turned off, so that the socket, bound to the
// any-address of its port, gets only its own groups' datagrams (the default
// hands it every group any socket of the machine joined on that port). An
// interface given by name is joined by its index (ip_mreqn,
// MCAST_JOIN_SOURCE_GROUP), looked up again at every join, so a re-join finds
// an interface that was re-created.
// Windows: a socket receives only the groups it joined itself; there is no
// such option, and interfaces are given by address only.
#ifndef WJ2RV_LEVEL2_RECEIVE_GROUP_MEMBERSHIP_H
#define WJ2RV_LEVEL2_RECEIVE_GROUP_MEMBERSHIP_H

#include <ace/os_include/sys/os_types.h>

#include "receive/endpoint_config.h"

namespace wj::receive {

class GroupMembership {
 public:
  // Joins `config`'s group on `handle` (a socket bound to the market's port).
  // Returns 0, or -1 after one LM_ERROR line that names the keys and values
  // and the system's reason.
  int join(ACE_HANDLE handle, const EndpointConfig& config);
  // Leaves the group joined last, if any; a failure (the interface is gone,
  // and the membership with it) is not an error.
  void leave(ACE_HANDLE handle, const EndpointConfig& config);
  bool joined() const { return joined_; }

 private:
  bool joined_ = false;
  unsigned joined_index_ = 0;  // the interface index of a join by name
};

}  // namespace wj::receive

#endif

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include "platform/socket_figures.h"

namespace wj::stats {

void ask_for_receive_figures(ACE_HANDLE socket) {
  const int on = 1;
  // Without them the counters still count; the datagram times start at the
  // completion and drops come from the heartbeat's reading alone.
  ::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  ::setsockopt(socket, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

std::int64_t socket_drops(ACE_HANDLE socket) {
  std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof meminfo;
  if (::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, meminfo, &length) != 0 ||
      length < (SK_MEMINFO_DROPS + 1) * sizeof meminfo[0])
    return -1;
  return meminfo[SK_MEMINFO_DROPS];
}

std::int64_t socket_receive_buffer(ACE_HANDLE socket) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) return -1;
  return bytes / 2;
}

}  // namespace wj::stats

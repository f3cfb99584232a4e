#include <linux/sock_diag.h>
#include <sys/socket.h>

#include "platform/socket_figures.h"

namespace wj::platform {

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

}  // namespace wj::platform

#include <winsock2.h>

#include "platform/socket_figures.h"

namespace wj::platform {

std::int64_t socket_drops(ACE_HANDLE) { return -1; }

std::int64_t socket_receive_buffer(ACE_HANDLE socket) {
  int bytes = 0;
  int length = sizeof bytes;
  if (::getsockopt(reinterpret_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVBUF,
                   reinterpret_cast<char*>(&bytes), &length) != 0)
    return -1;
  // Not halved, unlike on Linux, whose kernel reports double the size asked for.
  return bytes;
}

}  // namespace wj::platform

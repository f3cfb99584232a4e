// What the kernel can tell about a receiving socket, for the counters: read
// from it, never set on it (the receiver sets every option on its socket).
#ifndef WJ2RV_LEVEL2_PLATFORM_SOCKET_FIGURES_H
#define WJ2RV_LEVEL2_PLATFORM_SOCKET_FIGURES_H

#include <ace/config-lite.h>

#include <cstdint>

namespace wj::platform {

// The socket's drop count now, the kernel's 32 bits (Linux: SO_MEMINFO's
// SK_MEMINFO_DROPS); -1 where the platform keeps none or it cannot be read.
std::int64_t socket_drops(ACE_HANDLE socket);

// The receive buffer the socket holds, in bytes as asked for (Linux reports
// twice that); -1 when it cannot be read.
std::int64_t socket_receive_buffer(ACE_HANDLE socket);

}  // namespace wj::platform

#endif

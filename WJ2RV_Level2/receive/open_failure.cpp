#include "receive/open_failure.h"

#include <ace/ACE.h>
#include <ace/OS_NS_string.h>

#include <cstdio>

namespace wj::receive {

void OpenFailure::set(const char* step, int system_error) noexcept {
  error = system_error;
  if (system_error == 0) {
    std::snprintf(reason, sizeof reason, "%s", step);
    return;
  }
  const char* text = ACE_OS::strerror(ACE::map_errno(system_error));
#if defined(_WIN32)
  // The C library knows no socket errors; ACE names them.
  if (system_error >= WSABASEERR) text = ACE::sock_error(system_error);
#endif
  std::snprintf(reason, sizeof reason, "%s: %s", step, text != nullptr ? text : "unknown error");
}

}  // namespace wj::receive

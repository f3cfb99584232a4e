#include "receive/group_membership.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_errno.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#if defined(__linux__)
#include <net/if.h>
#endif

#include "platform/log_tag.h"
#include "receive/socket_options.h"

namespace wj::receive {
namespace {

// Logs `text` with the system's error, as "%p" writes it, and leaves that
// error set for the opener, which keeps it as its failure; -1.
int refused(decode::Market market, const char* text) {
  const int error = ACE_OS::last_error();
  ACE_ERROR((LM_ERROR, WJ_MARKET_LOG_TAG "%p\n", decode::market_tag(market), text));
  ACE_OS::last_error(error);
  return -1;
}

// "WJ_UDP_GROUP_SH=239.1.1.1 on WJ_UDP_IFACE_SH=eth1 from WJ_UDP_SOURCE_SH=10.0.0.5"
void describe(const EndpointConfig& config, char* out, std::size_t size) {
  int n = std::snprintf(out, size, "%s=%s", group_key(config.market), config.group_text);
  // snprintf returns the length it wanted, not what it wrote. Going on after a cut would put out +
  // n past the buffer and make size - n wrap round to a huge number.
  if (n < 0 || static_cast<std::size_t>(n) >= size) return;
  if (config.has_iface) {
    n += std::snprintf(out + n, size - n, " on %s=%s", iface_key(config.market), config.iface_text);
  }
  if (n < 0 || static_cast<std::size_t>(n) >= size) return;
  if (config.has_source) {
    std::snprintf(out + n, size - n, " from %s=%s", source_key(config.market), config.source_text);
  }
}

}  // namespace

int GroupMembership::join(ACE_HANDLE handle, const EndpointConfig& config) {
  char what[3 * EndpointKeys::text_size + 64];
  describe(config, what, sizeof what);
  // Only this socket's own groups, not every group joined on its port.
  if (keep_to_own_groups(handle) == -1) {
    char text[sizeof what + 32];
    std::snprintf(text, sizeof text, "%s: IP_MULTICAST_ALL", what);
    return refused(config.market, text);
  }
#if defined(__linux__)
  if (config.iface_by_name) {
    const unsigned index = ::if_nametoindex(config.iface_text);
    if (index == 0) {
      ACE_ERROR_RETURN((LM_ERROR, WJ_MARKET_LOG_TAG "%s: join refused: no such interface\n",
                        decode::market_tag(config.market), what),
                       -1);
    }
    if (change_membership(handle, config, index, true) == -1) {
      char text[sizeof what + 32];
      std::snprintf(text, sizeof text, "%s: join refused", what);
      return refused(config.market, text);
    }
    joined_ = true;
    joined_index_ = index;
    return 0;
  }
#endif
  if (change_membership(handle, config, 0, true) == -1) {
    char text[sizeof what + 32];
    std::snprintf(text, sizeof text, "%s: join refused", what);
    return refused(config.market, text);
  }
  joined_ = true;
  return 0;
}

void GroupMembership::leave(ACE_HANDLE handle, const EndpointConfig& config) {
  if (!joined_) return;
  joined_ = false;
  const int saved = errno;
  change_membership(handle, config, config.iface_by_name ? joined_index_ : 0, false);
  errno = saved;
}

}  // namespace wj::receive

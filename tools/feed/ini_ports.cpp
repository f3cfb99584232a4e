#include "ini_ports.h"

#include "platform/platform.h"

namespace wj::tools {

const char* ini_port_key(feed::Market market) {
  return market == feed::Market::sh ? "WJ_UDP_PORT_SH" : "WJ_UDP_PORT_SZ";
}

Ini_Port ini_port(const std::string& ini, feed::Market market) {
  Ini_Port result;
  result.value =
      platform::read_profile_int("HQDATABASE_EX", ini_port_key(market),
                                 market == feed::Market::sh ? 10004 : 10003, ini.c_str());
  result.on = result.value > 0;
  result.port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(result.value) & 0xffffu);
  return result;
}

}  // namespace wj::tools

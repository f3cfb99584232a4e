#include "ini_ports.h"

#include <cstdio>

#include "platform/platform.h"

namespace wj::tools {

const char* ini_port_key(decode::Market market) {
  return market == decode::Market::sh ? "WJ_UDP_PORT_SH" : "WJ_UDP_PORT_SZ";
}

IniPort ini_port(const std::string& ini, decode::Market market) {
  IniPort result;
  result.value =
      platform::read_profile_int("HQDATABASE_EX", ini_port_key(market),
                                 market == decode::Market::sh ? 10004 : 10003, ini.c_str());
  result.on = result.value > 0;
  result.port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(result.value) & 0xffffu);
  return result;
}

bool apply_ini_ports(const char* tool, FeedPorts& ports) {
  if (ports.ini.empty()) return true;
  for (const decode::Market market : {decode::Market::sh, decode::Market::sz}) {
    if (market == decode::Market::sh ? ports.sh_given : ports.sz_given) continue;
    const IniPort ini = ini_port(ports.ini, market);
    if (ini.on && ini.port == 0) {
      std::fprintf(stderr, "%s: %s=%d in %s is port 0: the plug-in would listen on any free port\n",
                   tool, ini_port_key(market), ini.value, ports.ini.c_str());
      return false;
    }
    (market == decode::Market::sh ? ports.sh_on : ports.sz_on) = ini.on;
    (market == decode::Market::sh ? ports.sh_port : ports.sz_port) = ini.port;
  }
  return true;
}

}  // namespace wj::tools

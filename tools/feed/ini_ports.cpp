#include "ini_ports.h"

#include "platform/platform.h"

namespace wj::tools {

const char* ini_port_key(Market market) {
  return market == Market::sh ? "WJ_UDP_PORT_SH" : "WJ_UDP_PORT_SZ";
}

IniPort ini_port(const std::string& ini, Market market) {
  IniPort result;
  result.value = platform::read_profile_int("HQDATABASE_EX", ini_port_key(market),
                                            market == Market::sh ? 10004 : 10003, ini.c_str());
  result.on = result.value > 0;
  result.port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(result.value) & 0xffffu);
  return result;
}

}  // namespace wj::tools

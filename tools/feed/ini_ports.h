// The feed ports as the plug-in takes them from zqtsvr.ini, for the tools'
// --ini option.
#ifndef WJ_TOOLS_FEED_INI_PORTS_H
#define WJ_TOOLS_FEED_INI_PORTS_H

#include <cstdint>
#include <string>

#include "market.h"

namespace wj::tools {

struct IniPort {
  std::int32_t value = 0;  // the key's value as the plug-in reads it
  bool on = false;         // the plug-in opens the market: value above 0
  std::uint16_t port = 0;  // the port it binds: the value's low 16 bits
};

// WJ_UDP_PORT_SH or WJ_UDP_PORT_SZ of [HQDATABASE_EX] in `ini`, with the
// plug-in's defaults (10004, 10003) and its reader. A market that is on may
// still come out as port 0 (65536, say): the plug-in then binds any free
// port, which no sender can know; the tools refuse that.
IniPort ini_port(const std::string& ini, Market market);

const char* ini_port_key(Market market);

}  // namespace wj::tools

#endif

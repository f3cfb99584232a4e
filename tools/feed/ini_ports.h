// The feed ports as the plug-in takes them from zqtsvr.ini, for the tools'
// --ini option.
#ifndef WJ_TOOLS_FEED_INI_PORTS_H
#define WJ_TOOLS_FEED_INI_PORTS_H

#include <cstdint>
#include <string>

#include "decode/market.h"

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
IniPort ini_port(const std::string& ini, decode::Market market);

const char* ini_port_key(decode::Market market);

// The feed ports a tool sends to or reads, as --sh-port, --sz-port and --ini
// set them.
struct FeedPorts {
  int sh_port = 10004;
  int sz_port = 10003;
  std::string ini;    // empty: no --ini
  bool sh_on = true;  // false: the --ini turns the market off
  bool sz_on = true;
  bool sh_given = false;  // the port option was on the command line
  bool sz_given = false;
};

// Takes the ports of `ports.ini` for each market whose port option was not
// given, and turns off a market the ini turns off. False, with a message
// naming `tool`, when the ini's port would be 0 (the plug-in would listen
// on any free port).
bool apply_ini_ports(const char* tool, FeedPorts& ports);

}  // namespace wj::tools

#endif

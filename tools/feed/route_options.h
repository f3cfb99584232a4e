// The sending route's options of wj2rv_feed_sim and wj2rv_feed_dump --replay: a group in
// place of --host, the interface it leaves by, its TTL, the source address.
#ifndef WJ_TOOLS_FEED_ROUTE_OPTIONS_H
#define WJ_TOOLS_FEED_ROUTE_OPTIONS_H

#include <CLI/CLI.hpp>

#include "common/option_checks.h"
#include "feed/udp_sender.h"

namespace wj::tools {

// --group (which excludes `host`), --iface, --ttl and --source-ip into `route`.
inline void add_route_options(CLI::App& app, SendRoute& route, CLI::Option* host) {
  app.add_option("--group", route.group, "send to this IPv4 multicast group instead of --host")
      ->type_name("GROUP")
      ->check(ipv4_address(true))
      ->excludes(host);
  app.add_option("--iface", route.iface,
                 "send the group's datagrams out of the interface with this local address")
      ->type_name("ADDR")
      ->check(ipv4_address());
  app.add_option("--ttl", route.ttl, "multicast TTL, 1 when not given")
      ->type_name("N")
      ->transform(decimal_in(0, 255));
  app.add_option("--source-ip", route.source_ip,
                 "bind the sender to this local address: the datagrams' source")
      ->type_name("ADDR")
      ->check(ipv4_address());
}

}  // namespace wj::tools

#endif

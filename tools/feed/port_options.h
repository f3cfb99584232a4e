// The feed ports' options of the tools that send or read the feeds:
// --sh-port, --sz-port and --ini.
#ifndef WJ_TOOLS_FEED_PORT_OPTIONS_H
#define WJ_TOOLS_FEED_PORT_OPTIONS_H

#include <CLI/CLI.hpp>

#include "common/option_checks.h"
#include "feed/ini_ports.h"

namespace wj::tools {

// --sh-port, --sz-port and --ini into `ports`, each port described by its
// help text. Call note_port_options after parsing.
inline void add_port_options(CLI::App& app, FeedPorts& ports, const char* sh_help,
                             const char* sz_help) {
  app.add_option("--sh-port", ports.sh_port, sh_help)
      ->type_name("PORT")
      ->capture_default_str()
      ->transform(decimal_in(1, 65535));
  app.add_option("--sz-port", ports.sz_port, sz_help)
      ->type_name("PORT")
      ->capture_default_str()
      ->transform(decimal_in(1, 65535));
  app.add_option(
         "--ini", ports.ini,
         "take the ports from the zqtsvr.ini FILE ([HQDATABASE_EX] WJ_UDP_PORT_SH/SZ) as the "
         "plug-in reads them: the value's low 16 bits, 0 or less turns that market off; "
         "--sh-port and --sz-port win over it")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
}

// Notes which port options the parsed command line gave.
inline void note_port_options(const CLI::App& app, FeedPorts& ports) {
  ports.sh_given = app.count("--sh-port") > 0;
  ports.sz_given = app.count("--sz-port") > 0;
}

}  // namespace wj::tools

#endif

// wj2rv_stat --config: the configuration a plug-in in a folder would use,
// read from its zqtsvr.ini by the plug-in's own code.
#ifndef WJ_TOOLS_STAT_CONFIG_REPORT_H
#define WJ_TOOLS_STAT_CONFIG_REPORT_H

#include <string>

// Not in wj::stat: the plug-in's headers bring MinGW's `stat` macro along.
namespace wj::config_view {

struct ConfigReport {
  std::string text;      // which file was read, every key, every ignored line
  bool ignored = false;  // a line or the file itself was not used as written
};

// Reads `dir`/zqtsvr.ini as the plug-in does in the folder `dir`; `why_dir`
// says where the folder came from ("given", "WJ2RV_LEVEL2_DIR", ...). The
// plug-in's own warnings go to standard error as it logs them.
ConfigReport describe_config(const std::string& dir, const std::string& why_dir);

}  // namespace wj::config_view

#endif

#include "stat/config_report.h"

#include <cstring>
#include <string_view>

#include "config_keys.h"
#include "plugin_entry.h"
#include "recorder/flight_recorder.h"

namespace wj::config_view {

namespace {

constexpr std::size_t value_size = 1024;

std::string file_value(const platform::Profile& profile, const char* key) {
  char value[value_size];
  const std::size_t n =
      platform::read_profile_string(config_section, key, "", value, sizeof value, profile);
  return std::string(value, n);
}

std::string folder_text(const platform::FolderChoice& choice) {
  return choice.set ? std::string(choice.dir) : "(the plug-in's folder)";
}

// The effective value of config_keys[i] in `c`.
std::string effective(std::size_t i, const ReceiverConfig& c) {
  const std::string_view key = config_keys[i].name;
  if (key == "WJ_UDP_PORT_SH") return std::to_string(c.sh_port);
  if (key == "WJ_UDP_PORT_SZ") return std::to_string(c.sz_port);
  if (key == "WJ_UDP_RCVBUF") return std::to_string(c.receive_buffer);
  if (key == "WJ_UDP_STATS") return c.counters ? "on" : "off";
  if (key == "WJ_UDP_RECORDER") return std::to_string(c.recorder_ring);
  if (key == "WJ_UDP_DUMP_MB" || key == "WJ_UDP_DUMPS_MB") {
    if (c.recorder_ring == 0) return "(not read: no flight recorder)";
    const std::uint64_t bytes =
        key == "WJ_UDP_DUMP_MB" ? c.dump_limits.dump_bytes : c.dump_limits.folder_bytes;
    return std::to_string(bytes >> 20);
  }
  if (key == "WJ_UDP_LOG_MB") return std::to_string(c.log_bytes >> 20);
  if (key == "WJ_UDP_GROUP_SH") return c.sh_endpoint.group;
  if (key == "WJ_UDP_IFACE_SH") return c.sh_endpoint.iface;
  if (key == "WJ_UDP_SOURCE_SH") return c.sh_endpoint.source;
  if (key == "WJ_UDP_GROUP_SZ") return c.sz_endpoint.group;
  if (key == "WJ_UDP_IFACE_SZ") return c.sz_endpoint.iface;
  if (key == "WJ_UDP_SOURCE_SZ") return c.sz_endpoint.source;
  if (key == "WJ_UDP_REJOIN_S") return std::to_string(c.sh_endpoint.rejoin_s);
  const platform::FolderChoice& folder = key == "WJ_UDP_LOG_DIR"     ? c.log_dir
                                         : key == "WJ_UDP_STATS_DIR" ? c.stats_dir
                                                                     : c.dump_dir;
  return folder_text(folder);
}

struct Lines {
  std::string text;
  bool ignored = false;
};

void list_line(void* context, const SectionLine& line) {
  if (!is_ignored(line.use)) return;
  Lines& lines = *static_cast<Lines*>(context);
  lines.ignored = true;
  lines.text += "ignored: " + std::string(line.name) + (line.has_value ? "=" : "") +
                std::string(line.value) + ": " + line_use_text(line.use) + "\n";
}

}  // namespace

ConfigReport describe_config(const std::string& dir, const std::string& why_dir) {
  ConfigReport report;
  std::string& out = report.text;
  out += "folder: " + dir + " (" + why_dir + ")\n";
  char path[platform::host_path_size];
  if (!platform::host_file_path(path, sizeof path, dir.c_str(), "zqtsvr.ini")) {
    out += "file: none: the folder's name is too long for the plug-in; the defaults\n";
    report.ignored = true;
    return report;
  }
  platform::Profile profile;
  int error = 0;
  std::uint64_t size = 0;
  using Load = platform::Profile::Load;
  switch (profile.load(path, error, size)) {
    case Load::read:
      out += "file: " + std::string(path) + " read (" + std::to_string(size) + " bytes)\n";
      break;
    case Load::missing:
      out += "file: " + std::string(path) + " not found: the defaults\n";
      break;
    case Load::not_regular:
      out += "file: " + std::string(path) + " not a regular file, not read: the defaults\n";
      report.ignored = true;
      break;
    case Load::too_large:
      out += "file: " + std::string(path) + " " + std::to_string(size) + " bytes, more than " +
             std::to_string(platform::max_profile_size) + ", not read: the defaults\n";
      report.ignored = true;
      break;
    case Load::failed:
      out +=
          "file: " + std::string(path) + " " + std::strerror(error) + ", not read: the defaults\n";
      report.ignored = true;
      break;
  }
  // The plug-in's own reading, its warnings included.
  const ReceiverConfig config = read_config(dir.c_str());
  // The sources as the plug-in notes them for its counters file.
  for (std::size_t i = 0; i < config_key_count; ++i) {
    const char* key = config_keys[i].name;
    std::string value = effective(i, config);
    if (value.empty()) value = "(none)";
    out += std::string(key) + "=" + value;
    if (((config.facts.keys_in_file >> i) & 1u) == 0) {
      out += " (default)\n";
    } else if (((config.facts.keys_refused >> i) & 1u) != 0) {
      const std::string written = file_value(profile, key);
      out += " (default: the file's " + written + " is not used)\n";
      report.ignored = true;
    } else {
      out += " (file)\n";
    }
  }
  Lines lines;
  if (!for_each_section_line(profile, &list_line, &lines)) {
    out += "lines: could not be listed (memory ran short)\n";
    report.ignored = true;
  }
  out += lines.text;
  report.ignored = report.ignored || lines.ignored;
  return report;
}

}  // namespace wj::config_view

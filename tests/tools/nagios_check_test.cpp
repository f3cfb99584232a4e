// wj2rv_stat --check as a real monitoring core runs it: Debian's nagios4
// with one host and a service per case, each running the check against a
// counters file this test writes. What Nagios stored (status.dat and its
// service performance data file) is read back and printed: its state, its
// first line, with the reasons still apart (Nagios turns ';' in a plugin's
// output into ':'), the long output and the performance data.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stat/stats_reader.h"
#include "stats/stats_file.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct NagiosCase {
  const char* service;
  const char* options;  // wj2rv_stat's, after --check FILE
  bool sz_open;
  bool windows_writer;
  int state;                // as Nagios stored it
  const char* output;       // a regex of the first line Nagios stored
  const char* long_output;  // a regex of the long output, its line feeds as "\n"
};

// A live writer's file: this process as its writer, a fresh heartbeat,
// both markets' last datagram two minutes ago, SZ closed unless `sz_open`.
std::string counters_file(bool sz_open, bool windows_writer) {
  std::string bytes(WJ_STATS_FILE_SIZE, '\0');
  const std::int64_t now = wj::stat::wall_clock_ns();
  wj::stats::write_stats_header(bytes.data(), ::getpid(), now);
  auto* header = reinterpret_cast<wj_stats_header*>(bytes.data());
  header->heartbeat_ns = now;
  if (windows_writer) header->writer_platform = WJ_STATS_WRITER_WINDOWS;
  auto* markets = reinterpret_cast<wj_stats_market*>(header + 1);
  for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
    wj_stats_market& m = markets[i];
    m.open = i == 0 || sz_open ? 1 : 0;
    m.port = m.open != 0 ? 10004 - i : 0;
    m.datagrams = 900 + i;
    m.last_datagram_ns = now - 120'000'000'000;
    m.kernel_drops = windows_writer ? -1 : 7;
  }
  return bytes;
}

// The blocks of status.dat named `kind` ("servicestatus"), each as its
// key=value pairs.
std::vector<std::map<std::string, std::string>> status_blocks(const std::string& text,
                                                              const std::string& kind) {
  std::vector<std::map<std::string, std::string>> blocks;
  std::istringstream lines(text);
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line == kind + " {") {
      inside = true;
      blocks.emplace_back();
    } else if (inside && line.find('}') != std::string::npos && line.find('=') == line.npos) {
      inside = false;
    } else if (inside) {
      const std::size_t start = line.find_first_not_of('\t');
      const std::size_t eq = line.find('=');
      if (start == std::string::npos || eq == std::string::npos) continue;
      blocks.back()[line.substr(start, eq - start)] = line.substr(eq + 1);
    }
  }
  return blocks;
}

// Nagios runs as the user and group it is told: this test's own.
std::string user_name() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : std::to_string(::getuid());
}
std::string group_name() {
  const group* gr = ::getgrgid(::getgid());
  return gr != nullptr ? gr->gr_name : std::to_string(::getgid());
}

std::string read_or_empty(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec) ? wj::test::read_file(file) : std::string();
}

TEST(Nagios, StoresTheCheckStateOutputAndPerformanceData) {
  if (std::string(WJ_NAGIOS_PATH).empty())
    GTEST_SKIP() << "nagios4 not found: apt-get install nagios4-core to run this check";
  const std::vector<NagiosCase> cases = {
      {"warning_two_reasons", "--stale-after 3600 --idle-warn 60 --idle-crit 600", true, false, 1,
       R"(WJ2RV WARNING - sh idle 12\d\.\d+ s \(warning 60\) / sz idle 12\d\.\d+ s \(warning 60\))",
       R"(sh: port 10004, 900 datagrams, idle 12\d\.\d s, kernel drops 7, bad packets 0, log )"
       R"(lines lost 0\\nsz: port 10003, 901 datagrams, idle 12\d\.\d s, kernel drops 7, bad )"
       R"(packets 0, log lines lost 0)"},
      {"closed_market", "--stale-after 3600", false, false, 2, R"(WJ2RV CRITICAL - sz not open)",
       R"(sh: port 10004, .*\\nsz: not open)"},
      {"closed_market_not_expected", "--stale-after 3600 --markets sh", false, false, 0,
       R"(WJ2RV OK - sh 900 datagrams, idle 12\d\.\d s)",
       R"(sh: port 10004, .*\\nsz: not checked \(not in --markets\))"},
      {"drops_uncounted", "--stale-after 3600 --drops-warn 10 --interval 0.2", true, true, 3,
       R"(WJ2RV UNKNOWN - sh kernel drops not counted by a Windows writer, --drops-warn/)"
       R"(--drops-crit cannot be judged / sz kernel drops not counted by a Windows writer, )"
       R"(--drops-warn/--drops-crit cannot be judged)",
       R"(sh: .*kernel drops not counted.*\\nsz: .*kernel drops not counted.*)"},
  };
  wj::test::TempDir dir;
  const fs::path d = dir.path();
  fs::create_directory(d / "checkresults");
  std::string objects = R"(define timeperiod {
  timeperiod_name always
  alias always
  sunday 00:00-24:00
  monday 00:00-24:00
  tuesday 00:00-24:00
  wednesday 00:00-24:00
  thursday 00:00-24:00
  friday 00:00-24:00
  saturday 00:00-24:00
}
define command {
  command_name none
  command_line /bin/true
}
define contact {
  contact_name nobody
  host_notifications_enabled 0
  service_notifications_enabled 0
  host_notification_period always
  service_notification_period always
  host_notification_options n
  service_notification_options n
  host_notification_commands none
  service_notification_commands none
}
define host {
  host_name quotes
  address 127.0.0.1
  max_check_attempts 1
  check_period always
  notification_interval 0
  notification_period always
  contacts nobody
}
)";
  for (const NagiosCase& c : cases) {
    const fs::path file = d / (std::string(c.service) + ".stats");
    wj::test::write_file(file, counters_file(c.sz_open, c.windows_writer));
    objects += std::string("define command {\n  command_name ") + c.service + "\n  command_line " +
               WJ_STAT_PATH + " --check " + file.string() + " " + c.options +
               "\n}\ndefine service {\n  host_name quotes\n  service_description " + c.service +
               "\n  check_command " + c.service +
               "\n  max_check_attempts 1\n  check_interval 3600\n  retry_interval 3600\n"
               "  check_period always\n  notification_interval 0\n  notification_period always\n"
               "  contacts nobody\n}\n";
  }
  wj::test::write_file(d / "objects.cfg", objects);
  const std::string p = d.string() + "/";
  wj::test::write_file(
      d / "nagios.cfg",
      "log_file=" + p + "nagios.log\ncfg_file=" + p + "objects.cfg\nobject_cache_file=" + p +
          "objects.cache\nprecached_object_file=" + p + "objects.precache\nstatus_file=" + p +
          "status.dat\nstatus_update_interval=1\ntemp_file=" + p + "nagios.tmp\ntemp_path=" + p +
          "\nlock_file=" + p + "nagios.lock\nstate_retention_file=" + p +
          "retention.dat\nretain_state_information=0\ncheck_result_path=" + p +
          "checkresults\ncheck_result_reaper_frequency=1\ncheck_external_commands=0\n"
          "command_file=" +
          p +
          "nagios.cmd\nuse_syslog=0\nenable_notifications=0\n"
          "interval_length=1\nmax_service_check_spread=1\nservice_inter_check_delay_method=n\n"
          "process_performance_data=1\n"
          "service_perfdata_file=" +
          p +
          "service-perfdata\n"
          "service_perfdata_file_template=$SERVICEDESC$\\t$SERVICESTATEID$\\t$SERVICEOUTPUT$\\t"
          "$SERVICEPERFDATA$\\t$LONGSERVICEOUTPUT$\nservice_perfdata_file_mode=a\n"
          "nagios_user=" +
          user_name() + "\nnagios_group=" + group_name() + "\n");

  const std::string config = (d / "nagios.cfg").string();
  const std::string log = (d / "nagios.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv = {const_cast<char*>(WJ_NAGIOS_PATH), const_cast<char*>(config.c_str()),
                             nullptr};
  pid_t nagios = -1;
  const int spawned = posix_spawn(&nagios, WJ_NAGIOS_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);

  // Until every service has its first result in status.dat.
  std::vector<std::map<std::string, std::string>> services;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    services = status_blocks(read_or_empty(d / "status.dat"), "servicestatus");
    std::size_t checked = 0;
    for (const auto& s : services)
      checked += s.count("has_been_checked") && s.at("has_been_checked") == "1";
    if (checked == cases.size() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(200ms);
  }
  ::kill(nagios, SIGTERM);
  int status = 0;
  ::waitpid(nagios, &status, 0);
  const std::string perfdata = read_or_empty(d / "service-perfdata");
  std::cout << "--- what Nagios stored (status.dat) ---\n";
  for (const auto& s : services) {
    for (const char* key : {"service_description", "current_state", "plugin_output",
                            "long_plugin_output", "performance_data"})
      std::cout << key << "=" << (s.count(key) ? s.at(key) : "") << "\n";
  }
  std::cout << "--- its service performance data file ---\n" << perfdata;
  ASSERT_EQ(services.size(), cases.size()) << read_or_empty(d / "nagios.out");

  for (const NagiosCase& c : cases) {
    SCOPED_TRACE(c.service);
    const auto s = std::find_if(services.begin(), services.end(), [&c](const auto& b) {
      return b.count("service_description") && b.at("service_description") == c.service;
    });
    ASSERT_NE(s, services.end());
    EXPECT_EQ(s->at("has_been_checked"), "1") << read_or_empty(d / "nagios.out");
    EXPECT_EQ(s->at("current_state"), std::to_string(c.state)) << s->at("plugin_output");
    EXPECT_TRUE(std::regex_match(s->at("plugin_output"), std::regex(c.output)))
        << s->at("plugin_output");
    EXPECT_TRUE(std::regex_match(s->at("long_plugin_output"), std::regex(c.long_output)))
        << s->at("long_plugin_output");
    // The performance data whole: every datum 'label'=value[unit];warn;crit;min;
    static const std::regex datum(R"('[a-z_]+'=-?[0-9.]+(s|c)?;[^; ]*;[^; ]*;[^; ]*;)");
    std::istringstream words(s->at("performance_data"));
    std::string word;
    int data = 0;
    while (words >> word) {
      EXPECT_TRUE(std::regex_match(word, datum)) << word;
      ++data;
    }
    EXPECT_GT(data, 0) << "no performance data stored";
    // The same result in the performance data file, line by line.
    const std::string line = std::string(c.service) + "\t" + std::to_string(c.state) + "\t" +
                             s->at("plugin_output") + "\t" + s->at("performance_data") + "\t";
    EXPECT_NE(perfdata.find(line), std::string::npos) << line;
  }
}

}  // namespace

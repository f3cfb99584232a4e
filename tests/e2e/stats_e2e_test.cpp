// The counters file of the real plug-in in wj2rv_quote_host, fed by wj2rv_feed_sim over
// loopback UDP, read by wj2rv_stat: its counts equal wj2rv_feed_sim's own, every
// datagram is received or counted as dropped by the kernel, the heartbeat
// beats without traffic and stops with the host, and the configuration key
// and a file that cannot be made behave as they should. Run against the
// Windows build under Wine too (windows.*), where the kernel's drops are
// not known. wj2rv_stat --dump against a file of the test's own making is
// tools/dump_request_test.cpp. The heartbeat (stats/heartbeat.h) and the
// kernel's socket figures (platform/socket_figures.h) have no test file of
// their own: they are tested here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "log_tag.h"
#include "stat/stats_reader.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace {

using namespace std::chrono_literals;
using wj::test::count_in;
using wj::test::eventually;
using wj::test::feed_ports_ini;
using wj::test::free_udp_port;
using wj::test::host_platform;
using wj::test::HostProcess;
using wj::test::line_starting;
using wj::test::run_tool;
using wj::test::TempDir;
using wj::test::udp_port_bound;

// The object of `market` ("sh" or "sz") in wj2rv_stat's JSON.
std::string market_json(const std::string& json, const std::string& market) {
  const auto at = json.find("\"" + market + "\":{");
  if (at == std::string::npos) return {};
  const auto end = market == "sh" ? json.find("\"sz\":{", at) : json.size();
  return json.substr(at, end - at);
}

// The integer after "key": in `json`; throws when there is none.
std::int64_t json_int(const std::string& json, const std::string& key) {
  std::smatch match;
  if (!std::regex_search(json, match, std::regex("\"" + key + "\":(-?[0-9]+)")))
    throw std::runtime_error("no " + key + " in " + json);
  return std::stoll(match[1]);
}

class CountersHost : public ::testing::Test {
 protected:
  void start(const std::string& extra_ini = "",
             const std::vector<std::string>& args = {"--quiet"}) {
    sh_ = free_udp_port();
    sz_ = free_udp_port();
    host_ = std::make_unique<HostProcess>(dir_.path(), feed_ports_ini(sh_, sz_, extra_ini));
    host_->start(args);
    ASSERT_TRUE(eventually([&] { return udp_port_bound(sh_) && udp_port_bound(sz_); }))
        << host_->standard_error();
  }

  std::string ports() const {
    return " --sh-port " + std::to_string(sh_) + " --sz-port " + std::to_string(sz_);
  }
  std::filesystem::path stats_file() const { return dir_.path() / "wjudp.stats"; }

  wj::test::ToolResult stat(const std::string& args) const {
    return run_tool(std::string(WJ_STAT_PATH) + " " + args + " '" + dir_.path().string() + "'");
  }
  std::string json() const { return stat("--json").output; }

  wj::stat::Snapshot snapshot() const {
    wj::stat::StatsReader reader;
    wj::stat::Snapshot s{};
    std::string error;
    if (reader.open(stats_file().string(), error) != wj::stat::OpenStatus::ok ||
        !reader.read(s, error))
      ADD_FAILURE() << error;
    return s;
  }

  std::size_t delivered() const {
    std::size_t n = 0;
    for (const auto& d : host_->deliveries()) n += d.size();
    return n;
  }

  // Whether every record a wj2rv_feed_sim run (`seed`, `count` datagrams) should
  // deliver arrives at the host, on top of those delivered before.
  bool all_records_arrive(int seed, int count = 100) {
    const std::size_t before = delivered();
    const auto sim =
        run_tool(std::string(WJ_FEED_SIM_PATH) + " --quiet --count " + std::to_string(count) +
                 " --rate 2000 --seed " + std::to_string(seed) + ports());
    if (sim.status != 0) return false;
    const std::uint64_t want = count_in(line_starting(sim.output, "should_receive"), "total");
    return want > 0 && eventually([&] { return delivered() == before + want; });
  }

  TempDir dir_;
  std::uint16_t sh_ = 0, sz_ = 0;
  std::unique_ptr<HostProcess> host_;
};

struct SimCase {
  const char* name;
  const char* sim_args;
  int calls;
  std::int64_t skew_s;  // local time minus the feed's clock
};

void PrintTo(const SimCase& c, std::ostream* out) { *out << c.name; }

class CountersEqualFeedSim : public CountersHost, public ::testing::WithParamInterface<SimCase> {};

// Per market, what the receiver counted is what wj2rv_feed_sim says it sent and
// what the plug-in's decoder makes of it.
TEST_P(CountersEqualFeedSim, PerMarket) {
  start("", {"--quiet", "--calls", std::to_string(GetParam().calls)});
  const auto sim = run_tool(std::string(WJ_FEED_SIM_PATH) + " --quiet --count 3000 --rate 5000" +
                            ports() + " " + GetParam().sim_args);
  ASSERT_EQ(sim.status, 0) << sim.output;
  const std::string lines[2] = {line_starting(sim.output, "summary SH"),
                                line_starting(sim.output, "summary SZ")};
  ASSERT_FALSE(lines[0].empty() || lines[1].empty()) << sim.output;
  ASSERT_TRUE(eventually([&] {
    const std::string j = json();
    return j.find("\"sh\":{") != std::string::npos &&
           json_int(market_json(j, "sh"), "datagrams") +
                   json_int(market_json(j, "sz"), "datagrams") ==
               3000;
  })) << json();
  const std::string j = json();
  for (int i = 0; i < 2; ++i) {
    const std::string& line = lines[i];
    const std::string m = market_json(j, i == 0 ? "sh" : "sz");
    SCOPED_TRACE(line + "\n" + m);
    EXPECT_NE(m.find("\"open\":true"), std::string::npos);
    EXPECT_EQ(json_int(m, "port"), i == 0 ? sh_ : sz_);
    EXPECT_EQ(json_int(m, "datagrams"), count_in(line, "datagrams"));
    EXPECT_EQ(json_int(m, "bytes"), count_in(line, "bytes"));
    EXPECT_EQ(json_int(m, "records_delivered"), count_in(line, "delivered"));
    EXPECT_EQ(json_int(m, "records_rejected_time"), count_in(line, "rejected"));
    EXPECT_EQ(json_int(m, "bad_header") + json_int(m, "bad_type"), count_in(line, "log_packet"));
    EXPECT_EQ(json_int(m, "oversized") + json_int(m, "failed_reads") + json_int(m, "empty"), 0);
    std::smatch by_type;
    ASSERT_TRUE(std::regex_search(m, by_type, std::regex("\"records_by_type\":\\{([^}]*)\\}")));
    for (int t = 0; t < 10; ++t) {
      const std::string key = std::to_string(t);
      const std::uint64_t want =
          line.find(" t" + key + "=") == std::string::npos ? 0 : count_in(line, "t" + key);
      EXPECT_EQ(json_int(by_type[1].str(), key), static_cast<std::int64_t>(want)) << "t" << t;
    }
    EXPECT_EQ(json_int(m, "kernel_drops"), host_platform().wine ? -1 : 0);
    EXPECT_GT(json_int(m, "market_date"), 20000000);
    // A second may pass between the clock record's sending and its receipt.
    EXPECT_NEAR(json_int(m, "clock_skew_s"), GetParam().skew_s, 2);
    const std::int64_t deliveries = json_int(m, "deliveries");
    EXPECT_EQ(deliveries > 0, count_in(line, "delivered") > 0);
    std::smatch callback;
    ASSERT_TRUE(
        std::regex_search(m, callback, std::regex("\"callback_ns\":\\{\"count\":([0-9]+)")));
    EXPECT_EQ(std::stoll(callback[1]), deliveries);
    EXPECT_EQ(json_int(m.substr(m.find("\"datagram_ns\"")), "count"), json_int(m, "datagrams"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountersEqualFeedSim,
    ::testing::Values(SimCase{"BadRatio", "--seed 21 --bad-ratio 0.1", 1, 0},
                      SimCase{"ClockAhead", "--seed 22 --clock-offset 7200 --bad-ratio 0.02", 1,
                              -7200},
                      // A second receiver thread fails to bind and ends: the
                      // first one's counters are its own.
                      SimCase{"TwoEntryCalls", "--seed 23 --bad-ratio 0.05", 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With a small receive buffer and a callback that blocks while a burst
// arrives, every datagram sent is either received or one of the kernel's
// drops, including drops after the last datagram received.
TEST_F(CountersHost, EveryDatagramIsReceivedOrCountedAsDroppedByTheKernel) {
  if (host_platform().wine) GTEST_SKIP() << "Windows keeps no count of a socket's drops";
  start("WJ_UDP_RCVBUF=65536\n", {"--quiet", "--stall-ms", "1500"});
  const auto sim = run_tool(std::string(WJ_FEED_SIM_PATH) + " --quiet --seed 31 --burst 6000" +
                            " --count 6000" + ports());
  ASSERT_EQ(sim.status, 0) << sim.output;
  const std::int64_t sent[2] = {
      static_cast<std::int64_t>(count_in(line_starting(sim.output, "summary SH"), "datagrams")),
      static_cast<std::int64_t>(count_in(line_starting(sim.output, "summary SZ"), "datagrams"))};
  const auto accounted = [&](const std::string& j, int i) {
    const std::string m = market_json(j, i == 0 ? "sh" : "sz");
    return json_int(m, "datagrams") + json_int(m, "kernel_drops");
  };
  EXPECT_TRUE(eventually(
      [&] {
        const std::string j = json();
        return accounted(j, 0) == sent[0] && accounted(j, 1) == sent[1];
      },
      15s))
      << json();
  const std::string j = json();
  for (int i = 0; i < 2; ++i) {
    const std::string m = market_json(j, i == 0 ? "sh" : "sz");
    EXPECT_EQ(accounted(j, i), sent[i]) << m;
    EXPECT_GT(json_int(m, "kernel_drops"), 0) << m;
    std::cout << "[ figure ] " << (i == 0 ? "SH" : "SZ") << " sent " << sent[i] << ", received "
              << json_int(m, "datagrams") << ", kernel drops " << json_int(m, "kernel_drops")
              << "\n";
  }
  EXPECT_NE(host_->standard_error().find(" kernel_drops_sh="), std::string::npos)
      << host_->standard_error();
}

TEST_F(CountersHost, HeartbeatAdvancesWithoutTrafficAndStopsWithTheHost) {
  start();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(stats_file()); }));
  const wj::stat::Snapshot first = snapshot();
  std::this_thread::sleep_for(1200ms);
  const wj::stat::Snapshot second = snapshot();
  EXPECT_GT(second.header.heartbeat_ns, first.header.heartbeat_ns);
  EXPECT_LT(wj::stat::heartbeat_age_s(second), 1.0);
  EXPECT_EQ(second.markets[0].datagrams, 0u);
  const auto live = stat("--check --max-heartbeat-age 2");
  EXPECT_EQ(live.status, 0) << live.output;
  EXPECT_EQ(live.output.rfind("WJ2RV OK - sh 0 datagrams, idle ", 0), 0u) << live.output;

  host_->stop();
  // A Linux writer's process is seen gone at once; a Windows one by its
  // heartbeat, a few seconds on.
  std::string j;
  EXPECT_TRUE(eventually(
      [&] {
        j = json();
        return j.find("\"stale\":true") != std::string::npos;
      },
      10s))
      << j;
  EXPECT_NE(j.find(host_platform().wine ? "\"stale_reason\":\"heartbeat"
                                        : "\"stale_reason\":\"writer process"),
            std::string::npos)
      << j;
  const auto gone = stat("--check");
  EXPECT_EQ(gone.status, 2) << gone.output;
  EXPECT_EQ(gone.output.rfind("WJ2RV CRITICAL - writer gone: ", 0), 0u) << gone.output;
  EXPECT_NE(stat("--once").output.find("STALE: "), std::string::npos);
}

// Each --check outcome and its exit status, against a live host whose
// market clock is two minutes behind.
TEST_F(CountersHost, CheckOutcomesAndExitStatus) {
  start();
  const auto sim =
      run_tool(std::string(WJ_FEED_SIM_PATH) +
               " --quiet --count 200 --rate 2000 --seed 41 --clock-offset -120" + ports());
  ASSERT_EQ(sim.status, 0) << sim.output;
  ASSERT_TRUE(eventually([&] {
    const std::string j = json();
    return json_int(market_json(j, "sh"), "datagrams") +
               json_int(market_json(j, "sz"), "datagrams") ==
           200;
  }));
  struct Case {
    const char* args;
    int status;
    const char* starts;
  };
  // A Windows writer counts no kernel drops: a drops range cannot be judged.
  const bool drops_counted = !host_platform().wine;
  for (const Case& c :
       {Case{"--check --max-idle 60 --max-skew 600", 0, "WJ2RV OK - sh "},
        Case{"--check --max-idle 60 --max-skew 600 --max-drops 0", drops_counted ? 0 : 3,
             drops_counted ? "WJ2RV OK - sh "
                           : "WJ2RV UNKNOWN - sh kernel drops not counted by a Windows writer"},
        // 120 s, or 119 when the host's second turned a moment before wj2rv_feed_sim's.
        Case{"--check --max-skew 60", 1, "WJ2RV WARNING - sh clock skew 1"},
        Case{"--check --max-idle 0", 2, "WJ2RV CRITICAL - sh idle "},
        Case{"--check --max-idle", 3, "WJ2RV UNKNOWN - wj2rv_stat: --max-idle"}}) {
    const auto r = stat(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.output;
    EXPECT_EQ(r.output.rfind(c.starts, 0), 0u) << c.args << ": " << r.output;
  }
  const auto missing =
      run_tool(std::string(WJ_STAT_PATH) + " --check '" + (dir_.path() / "none").string() + "'");
  EXPECT_EQ(missing.status, 3) << missing.output;
  EXPECT_EQ(missing.output.rfind("WJ2RV UNKNOWN - ", 0), 0u) << missing.output;
}

// A market whose socket cannot be opened ends the receiver while the host
// runs on: the counters file says which market, which port and why, and
// every report of wj2rv_stat says "receiver ended" instead of a gone writer,
// until the host's process is gone too.
TEST(ReceiverEnded, TheFileSaysWhyAndEveryReportSaysSo) {
  struct EndCase {
    const char* name;
    bool same_ports;  // SZ's port is SH's, which SH holds: in use
    std::string extra_ini;
    std::uint64_t market;  // 1 SH, 2 SZ
    std::string reason;
    bool system_error;
  };
  const std::vector<EndCase> cases = {
      {"sz port in use", true, "", 2, "ACE_SOCK_Dgram::open: " + host_platform().address_in_use,
       true},
      {"sz group no multicast group", false, "WJ_UDP_GROUP_SZ=10.1.2.3\n", 2,
       "WJ_UDP_GROUP_SZ=10.1.2.3: not an IPv4 multicast group (224.0.0.0/4)", false},
      {"sh group no address", false, "WJ_UDP_GROUP_SH=239.1.1\nWJ_UDP_RECORDER=-1\n", 1,
       "WJ_UDP_GROUP_SH=239.1.1: not an IPv4 address", false},
  };
  // The line on standard error that ends in `text`; "" when there is none.
  const auto tagged_line = [](const std::string& errors, const std::string& text) {
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() >= text.size() &&
          line.compare(line.size() - text.size(), text.size(), text) == 0)
        return line;
    }
    return std::string();
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::uint16_t sh = free_udp_port();
    const std::uint16_t sz = c.same_ports ? sh : free_udp_port();
    HostProcess host(dir.path(), feed_ports_ini(sh, sz, c.extra_ini));
    host.start({"--quiet"});
    const std::string path = (dir.path() / "wjudp.stats").string();
    wj::stat::Snapshot s{};
    ASSERT_TRUE(eventually([&] {
      wj::stat::StatsReader reader;
      std::string error;
      return reader.open(path, error) == wj::stat::OpenStatus::ok && reader.read(s, error) &&
             s.header.ended_ns != 0;
    })) << host.standard_error();
    EXPECT_TRUE(host.running());
    EXPECT_EQ(s.header.ended_market, c.market);
    const std::uint16_t port = c.market == 1 ? sh : sz;
    EXPECT_EQ(s.header.ended_port, port);
    EXPECT_EQ(s.header.ended_error != 0, c.system_error) << s.header.ended_error;
    EXPECT_EQ(std::string(s.header.ended_reason), c.reason);
    EXPECT_EQ(s.markets[0].open + s.markets[1].open, 0u);

    const std::string market = c.market == 1 ? "sh" : "sz";
    // The failure's line on standard error, tagged with its market.
    const std::string errors = host.standard_error();
    std::string tag_market, level;
    const std::string line = tagged_line(errors, c.reason);
    EXPECT_EQ(wj::test::untagged(line, &tag_market, &level), c.reason) << errors;
    EXPECT_EQ(tag_market, market) << line;
    EXPECT_EQ(level, "LM_ERROR") << line;
    if (c.market == 1) {
      // A line of no market's: the tag without one.
      const std::string warning = "WJ_UDP_RECORDER=-1 is negative: no flight recorder";
      const std::string other = tagged_line(errors, warning);
      EXPECT_EQ(wj::test::untagged(other, &tag_market, &level), warning) << errors;
      EXPECT_EQ(tag_market, "") << other;
      EXPECT_EQ(level, "LM_WARNING") << other;
    }
    const std::string said =
        "receiver ended: " + market + " port " + std::to_string(port) + ": " + c.reason +
        (c.system_error ? " (error " + std::to_string(s.header.ended_error) + ")" : std::string());
    const auto stat = [&](const std::string& args) {
      return run_tool(std::string(WJ_STAT_PATH) + " " + args + " '" + dir.path().string() + "'");
    };
    const auto checked = stat("--check");
    EXPECT_EQ(checked.status, 2) << checked.output;
    EXPECT_EQ(checked.output.rfind("WJ2RV CRITICAL - " + said + " | ", 0), 0u) << checked.output;
    const auto json = stat("--json").output;
    EXPECT_NE(json.find("\"stale\":true,\"stale_reason\":\"" + said + "\""), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"receiver_ended\":{\"at_ns\":" + std::to_string(s.header.ended_ns) +
                        ",\"market\":\"" + market + "\",\"port\":" + std::to_string(port)),
              std::string::npos)
        << json;
    const auto prometheus = stat("--prometheus").output;
    EXPECT_NE(prometheus.find("\nwj2rv_up 0\n"), std::string::npos) << prometheus;
    EXPECT_NE(prometheus.find("\nwj2rv_receiver_ended_timestamp_seconds{market=\"" + market +
                              "\",port=\"" + std::to_string(port) + "\""),
              std::string::npos)
        << prometheus;
    const auto view = stat("--once").output;
    EXPECT_NE(view.find("  " + said + "\n"), std::string::npos) << view;

    host.stop();
    // A Linux writer's process is seen gone; a Windows one cannot be asked.
    if (!host_platform().wine) {
      const auto gone = stat("--check");
      EXPECT_EQ(gone.output.rfind("WJ2RV CRITICAL - writer gone: writer process ", 0), 0u)
          << gone.output;
    }
  }
}

TEST_F(CountersHost, TruncatedAndForeignFilesGiveAClearErrorNotACrash) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  for (const Case& c :
       {Case{"truncated", std::string("WJ2RVSTA\x01", 9), "truncated counters file"},
        Case{"foreign", std::string(4096, 'z'), "not a wjudp.stats counters file"}}) {
    wj::test::write_file(stats_file(), c.bytes);
    const auto once =
        run_tool(std::string(WJ_STAT_PATH) + " --once '" + stats_file().string() + "' 2>&1");
    EXPECT_EQ(once.status, 1) << c.name << ": " << once.output;
    EXPECT_NE(once.output.find(c.error), std::string::npos) << c.name << ": " << once.output;
    const auto check = stat("--check");
    EXPECT_EQ(check.status, 3) << c.name << ": " << check.output;
  }
}

TEST_F(CountersHost, StatsZeroMakesNoFileAndReceptionGoesOn) {
  start("WJ_UDP_STATS=0\n");
  EXPECT_TRUE(all_records_arrive(51));
  std::this_thread::sleep_for(1100ms);  // a line of wj2rv_quote_host's counters
  EXPECT_FALSE(std::filesystem::exists(stats_file()));
  EXPECT_EQ(host_->standard_error().find("kernel_drops"), std::string::npos);
}

// What stands in the counters file's place, or its lock's: one warning
// line, no counters, reception goes on, and nothing is written through a
// link.
struct InPlaceCase {
  const char* name;
  const char* at;
  const char* what;  // "dir", "fifo", "link" (to a victim file)
  bool on_wine;
};

void PrintTo(const InPlaceCase& c, std::ostream* out) { *out << c.name; }

class InPlaceOfTheFile : public CountersHost, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(InPlaceOfTheFile, IsOneWarningAndReceptionGoesOn) {
  const InPlaceCase& c = GetParam();
  if (host_platform().wine && !c.on_wine) GTEST_SKIP() << "no such file under Windows";
  const std::filesystem::path at = dir_.path() / c.at;
  const std::filesystem::path victim = dir_.path() / "victim";
  const std::string what = c.what;
  if (what == "dir") std::filesystem::create_directory(at);
  if (what == "fifo") {
    ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
  }
  if (what == "link") {
    wj::test::write_file(victim, "keep");
    std::filesystem::create_symlink(victim, at);
  }
  start();
  EXPECT_TRUE(all_records_arrive(52));
  const std::string err = host_->standard_error();
  const std::string warning = "wjudp.stats: ";
  const auto line = err.find(warning);
  ASSERT_NE(line, std::string::npos) << err;
  EXPECT_NE(err.find("; receiving without counters" + host_platform().line_end, line),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(warning, line + 1), std::string::npos) << "one line: " << err;
  if (what == "link") {
    EXPECT_EQ(wj::test::read_file(victim), "keep") << "not written through";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InPlaceOfTheFile,
                         ::testing::Values(InPlaceCase{"Directory", "wjudp.stats", "dir", true},
                                           InPlaceCase{"Fifo", "wjudp.stats", "fifo", false},
                                           InPlaceCase{"LinkToAFile", "wjudp.stats", "link", false},
                                           InPlaceCase{"LinkAsTheLock", "wjudp.stats.lock", "link",
                                                       false}),
                         [](const auto& info) { return std::string(info.param.name); });

// How often `part` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The datagrams wj2rv_feed_sim says it sent to SH and to SZ.
std::array<std::int64_t, 2> sent_datagrams(const std::string& sim_output) {
  return {
      static_cast<std::int64_t>(count_in(line_starting(sim_output, "summary SH"), "datagrams")),
      static_cast<std::int64_t>(count_in(line_starting(sim_output, "summary SZ"), "datagrams"))};
}

// A neighbour who may write the host's folder holds wjudp.stats.lock, made
// 0666 before the host starts: another user (nobody) when the test runs as
// root, else another process of the same user. It lets go when released.
class LockNeighbour {
 public:
  explicit LockNeighbour(const std::filesystem::path& lock) {
    if (::pipe(ready_) != 0 || ::pipe(done_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      char c = 'n';
      if (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0)) {
        ::umask(0);
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) c = 'y';
      }
      if (::write(ready_[1], &c, 1) != 1 || ::read(done_[0], &c, 1) < 0) ::_exit(1);
      ::_exit(0);
    }
    char c = 0;
    held_ = ::read(ready_[0], &c, 1) == 1 && c == 'y';
  }
  ~LockNeighbour() {
    release();
    for (int fd : {ready_[0], ready_[1], done_[0], done_[1]}) ::close(fd);
  }
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  void release() {
    if (pid_ <= 0) return;
    if (::write(done_[1], "x", 1) != 1) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int ready_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

// A neighbour's lock on a 0666 wjudp.stats.lock, taken before the host
// starts: one warning naming the neighbour, counting all the same, and the
// counters published within a heartbeat or two of its letting go, with the
// datagrams that came before.
TEST_F(CountersHost, ALockHeldBeforeTheStartIsWaitedForAndTheCountsArriveWhole) {
  if (host_platform().wine) GTEST_SKIP() << "no wjudp.stats.lock under Windows";
  // A folder the neighbour may write.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  LockNeighbour neighbour(dir_.path() / "wjudp.stats.lock");
  ASSERT_TRUE(neighbour.held());
  start();
  const auto sim = run_tool(std::string(WJ_FEED_SIM_PATH) +
                            " --quiet --count 300 --rate 2000 --seed 81" + ports());
  ASSERT_EQ(sim.status, 0) << sim.output;
  const std::array<std::int64_t, 2> sent = sent_datagrams(sim.output);
  const std::uint64_t want = count_in(line_starting(sim.output, "should_receive"), "total");
  ASSERT_TRUE(eventually([&] { return delivered() == want; })) << host_->standard_error();
  std::this_thread::sleep_for(1200ms);  // some heartbeats' tries

  const std::string waiting = host_->standard_error();
  const std::string warning =
      stats_file().string() + ": another process holds wjudp.stats.lock (pid " +
      std::to_string(neighbour.pid()) + "); counting meanwhile, published once it is let go\n";
  EXPECT_EQ(occurrences(waiting, warning), 1u) << waiting;
  EXPECT_EQ(occurrences(waiting, "wjudp.stats: "), 1u) << "no line per heartbeat: " << waiting;
  EXPECT_FALSE(std::filesystem::exists(stats_file()));

  neighbour.release();
  const auto released = std::chrono::steady_clock::now();
  std::string j;
  // Two heartbeats and some room for a loaded machine.
  EXPECT_TRUE(eventually(
      [&] {
        j = json();
        return j.find("\"sh\":{") != std::string::npos &&
               json_int(market_json(j, "sh"), "datagrams") == sent[0] &&
               json_int(market_json(j, "sz"), "datagrams") == sent[1];
      },
      3s))
      << j;
  std::cout << "[ figure ] counters published "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - released)
                   .count()
            << " ms after the lock was let go\n";
  EXPECT_EQ(json_int(j, "pid"), host_->pid());
  const auto check = stat("--check --max-heartbeat-age 2");
  EXPECT_EQ(check.status, 0) << check.output;
  const std::string err = host_->standard_error();
  EXPECT_EQ(occurrences(err, stats_file().string() +
                                 ": wjudp.stats.lock taken; counters published from now on, "
                                 "counted since the start\n"),
            1u)
      << err;
  EXPECT_EQ(occurrences(err, "wjudp.stats: "), 2u) << err;
  EXPECT_TRUE(all_records_arrive(82)) << "reception goes on";
}

// Two hosts whose counters share a folder: the second waits for the first's
// lock, counting, and takes the file over when the first ends, with every
// datagram it received meanwhile. Windows, whose lock is a byte of the file
// itself, cannot tell the holder.
TEST_F(CountersHost, ASecondHostInTheFolderTakesTheCountersOverWhenTheFirstEnds) {
  const std::filesystem::path shared = dir_.path() / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::create_directory(dir_.path() / "first");
  std::filesystem::create_directory(dir_.path() / "second");
  const std::string ini = "WJ_UDP_STATS_DIR=../shared\n";
  const auto stat_json = [&] {
    return run_tool(std::string(WJ_STAT_PATH) + " --json '" + shared.string() + "'").output;
  };
  HostProcess first(dir_.path() / "first", feed_ports_ini(free_udp_port(), free_udp_port(), ini));
  first.start({"--quiet"});
  std::int64_t first_pid = 0;
  ASSERT_TRUE(eventually([&] {
    const std::string j = stat_json();
    if (j.find("\"pid\":") == std::string::npos) return false;
    first_pid = json_int(j, "pid");
    return true;
  })) << first.standard_error();

  sh_ = free_udp_port();
  sz_ = free_udp_port();
  HostProcess second(dir_.path() / "second", feed_ports_ini(sh_, sz_, ini));
  second.start({"--quiet"});
  ASSERT_TRUE(eventually([&] { return udp_port_bound(sh_) && udp_port_bound(sz_); }))
      << second.standard_error();
  const auto sim = run_tool(std::string(WJ_FEED_SIM_PATH) +
                            " --quiet --count 300 --rate 2000 --seed 83" + ports());
  ASSERT_EQ(sim.status, 0) << sim.output;
  const std::array<std::int64_t, 2> sent = sent_datagrams(sim.output);
  const std::uint64_t want = count_in(line_starting(sim.output, "should_receive"), "total");
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& d : second.deliveries()) n += d.size();
    return n == want;
  })) << second.standard_error();
  std::this_thread::sleep_for(1200ms);

  const std::string path = (dir_.path() / "second" / ".." / "shared" / "wjudp.stats").string();
  const std::string waiting = second.standard_error();
  const std::string holder = host_platform().wine
                                 ? "its lock (its pid cannot be told)"
                                 : "wjudp.stats.lock (pid " + std::to_string(first.pid()) + ")";
  EXPECT_EQ(occurrences(waiting, "another process holds " + holder +
                                     "; counting meanwhile, published once it is let go" +
                                     host_platform().line_end),
            1u)
      << waiting;
  EXPECT_EQ(occurrences(waiting, "wjudp.stats: "), 1u) << waiting;
  EXPECT_EQ(json_int(stat_json(), "pid"), first_pid) << "the first host's file, left alone";

  first.stop();
  std::string j;
  EXPECT_TRUE(eventually(
      [&] {
        j = stat_json();
        return j.find("\"sh\":{") != std::string::npos && json_int(j, "pid") != first_pid &&
               json_int(market_json(j, "sh"), "datagrams") == sent[0] &&
               json_int(market_json(j, "sz"), "datagrams") == sent[1];
      },
      3s))
      << j;
  EXPECT_EQ(j.find("\"stale\":true"), std::string::npos) << j;
  const std::string err = second.standard_error();
  EXPECT_EQ(occurrences(err, std::string(host_platform().wine ? "its lock" : "wjudp.stats.lock") +
                                 " taken; counters published from now on, counted since the "
                                 "start" +
                                 host_platform().line_end),
            1u)
      << err;
  EXPECT_EQ(occurrences(err, "wjudp.stats: "), 2u) << err;
}

// Truncated, removed and replaced while the host receives: every record is
// delivered, the host never faults, and the counters come back within a
// second, counting on.
TEST_F(CountersHost, TruncatedRemovedOrReplacedTheFileComesBackAndReceptionGoesOn) {
  start();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(stats_file()); }));
  const std::vector<std::pair<const char*, std::function<void()>>> doings = {
      {"truncated", [&] { std::filesystem::resize_file(stats_file(), 0); }},
      {"cut to half", [&] { std::filesystem::resize_file(stats_file(), WJ_STATS_FILE_SIZE / 2); }},
      {"removed", [&] { std::filesystem::remove(stats_file()); }},
      {"replaced",
       [&] {
         wj::test::write_file(dir_.path() / "other", std::string(64, 'o'));
         std::filesystem::rename(dir_.path() / "other", stats_file());
       }},
  };
  int seed = 61;
  std::uint64_t received = 0;
  for (const auto& [name, doing] : doings) {
    // Windows keeps a file that is open from being removed or replaced.
    if (host_platform().wine && std::string(name) != "truncated" &&
        std::string(name) != "cut to half")
      continue;
    SCOPED_TRACE(name);
    std::atomic<bool> ok{false};
    std::thread feed([&, s = seed++] { ok = all_records_arrive(s, 1000); });
    for (int i = 0; i < 5; ++i) {
      doing();
      std::this_thread::sleep_for(150ms);
    }
    feed.join();
    EXPECT_TRUE(ok) << host_->standard_error();
    EXPECT_TRUE(host_->running());
    std::uint64_t now = 0;
    EXPECT_TRUE(eventually([&] {
      wj::stat::StatsReader reader;
      wj::stat::Snapshot s{};
      std::string error;
      if (reader.open(stats_file().string(), error) != wj::stat::OpenStatus::ok ||
          !reader.read(s, error))
        return false;
      now = s.markets[0].datagrams + s.markets[1].datagrams;
      return now > received && s.header.pid == snapshot().header.pid;
    })) << "the counters are back";
    EXPECT_EQ(stat("--check --max-heartbeat-age 2").status, 0);
    received = now;
  }
  EXPECT_EQ(host_->standard_error().find("wjudp.stats"), std::string::npos)
      << host_->standard_error();
}

// wj2rv_stat --dump while the file is cut short or removed under it: the
// dump is taken all the same; a second request within the minute is
// refused by the recorder, and the tool says so and when the next is
// possible.
TEST_F(CountersHost, DumpRequestsSurviveTheFileChangingAndARefusalSaysWhy) {
  start("WJ_UDP_RECORDER=16\n");
  ASSERT_TRUE(all_records_arrive(71));
  const std::string target = " '" + dir_.path().string() + "' 2>&1";
  for (const char* market : {"sh", "sz"}) {
    if (host_platform().wine && std::string(market) == "sz") continue;
    SCOPED_TRACE(market);
    const unsigned i = std::string(market) == "sh" ? 0 : 1;
    // The file whole again after the last round, then the tool's request
    // in it: the file changes while the tool waits.
    const auto requests = [&] {
      wj::stat::StatsReader reader;
      wj::stat::Snapshot s{};
      std::string error;
      return reader.open(stats_file().string(), error) == wj::stat::OpenStatus::ok &&
                     reader.read(s, error)
                 ? static_cast<std::int64_t>(s.header.dump_request[i])
                 : -1;
    };
    std::int64_t before = -1;
    ASSERT_TRUE(eventually([&] { return (before = requests()) >= 0; }));
    wj::test::ToolResult asked;
    std::thread tool(
        [&] { asked = run_tool(std::string(WJ_STAT_PATH) + " --dump " + market + target); });
    EXPECT_TRUE(eventually([&] { return requests() > before; }));
    for (int i = 0; i < 6; ++i) {
      if (std::string(market) == "sh") {
        std::filesystem::resize_file(stats_file(), 0);
      } else {
        std::filesystem::remove(stats_file());
      }
      std::this_thread::sleep_for(100ms);
    }
    tool.join();
    EXPECT_EQ(asked.status, 0) << asked.output;
    EXPECT_EQ(asked.output.rfind(std::string(market) + ": wjudp-" + market + "-", 0), 0u)
        << asked.output;
    EXPECT_TRUE(host_->running());
  }
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(stats_file()); }));
  const auto again = run_tool(std::string(WJ_STAT_PATH) + " --dump sh" + target);
  EXPECT_EQ(again.status, 1) << again.output;
  std::smatch wait;
  ASSERT_TRUE(std::regex_match(again.output, wait,
                               std::regex("sh: no dump: the recorder writes one operator's dump "
                                          "per minute; the next is possible in ([0-9]+) s\n")))
      << again.output;
  EXPECT_GE(std::stoi(wait[1]), 50);
  EXPECT_LE(std::stoi(wait[1]), 60);
  const std::string j = json();
  EXPECT_EQ(json_int(market_json(j, "sh"), "dump_refused"), 1) << j;
  EXPECT_EQ(json_int(market_json(j, "sh"), "dump_refusal"), WJ_STATS_REFUSED_TOO_SOON) << j;
}

}  // namespace

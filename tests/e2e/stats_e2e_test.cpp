// The counters file of the real plug-in in quote_host, fed by feed_sim over
// loopback UDP, read by wj2rv_stat: its counts equal feed_sim's own, every
// datagram is received or counted as dropped by the kernel, the heartbeat
// beats without traffic and stops with the host, and the configuration key
// and a file that cannot be made behave as they should. Run against the
// Windows build under Wine too (windows.*), where the kernel's drops are
// not known. wj2rv_stat --dump against a file of the test's own making is
// tools/dump_request_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "stat/stats_reader.h"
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

  // Whether every record a short feed_sim run (`seed`) should deliver
  // arrives at the host.
  bool all_records_arrive(int seed) {
    const auto sim =
        run_tool(std::string(WJ_FEED_SIM_PATH) + " --quiet --count 100 --rate 2000 --seed " +
                 std::to_string(seed) + ports());
    if (sim.status != 0) return false;
    const std::uint64_t want = count_in(line_starting(sim.output, "should_receive"), "total");
    return want > 0 && eventually([&] {
             std::size_t n = 0;
             for (const auto& d : host_->deliveries()) n += d.size();
             return n == want;
           });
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

// Per market, what the receiver counted is what feed_sim says it sent and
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
  for (const Case& c :
       {Case{"--check --max-idle 60 --max-skew 600 --max-drops 0", 0, "WJ2RV OK - sh "},
        // 120 s, or 119 when the host's second turned a moment before feed_sim's.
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
  std::this_thread::sleep_for(1100ms);  // a line of quote_host's counters
  EXPECT_FALSE(std::filesystem::exists(stats_file()));
  EXPECT_EQ(host_->standard_error().find("kernel_drops"), std::string::npos);
}

TEST_F(CountersHost, AFileThatCannotBeMadeIsOneWarningAndReceptionGoesOn) {
  std::filesystem::create_directory(stats_file());
  start();
  EXPECT_TRUE(all_records_arrive(52));
  const std::string err = host_->standard_error();
  const std::string warning = "wjudp.stats: ";
  const auto at = err.find(warning);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_NE(err.find("; receiving without counters" + host_platform().line_end, at),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << "one line: " << err;
}

}  // namespace

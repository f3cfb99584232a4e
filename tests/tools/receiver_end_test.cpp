// A counters file whose receiver gave up while its host runs: each report
// of wj2rv_stat says "receiver ended" and why, with the file's text made
// printable, instead of a gone writer; once the host's process is gone it
// is a gone writer again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "live_snapshot.h"
#include "stat/prometheus_report.h"
#include "stat/stats_check.h"
#include "stat/stats_report.h"

namespace wj::stat {
namespace {

// A process id that no longer runs: a child reaped at once.
std::int64_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// The snapshot of a file whose writer is this (live) process and whose SZ
// open failed with "port in use".
Snapshot ended_snapshot() {
  Snapshot s = live_snapshot();
  s.header.pid = ::getpid();
  s.markets[1].open = 0;
  s.header.ended_ns = s.taken_ns - 2'500'000'000;
  s.header.ended_market = 2;
  s.header.ended_port = 10006;
  s.header.ended_error = 98;
  std::strcpy(s.header.ended_reason, "ACE_SOCK_Dgram::open: Address already in use");
  // Its heartbeat stopped with the receiver, not yet too old to be stale.
  s.header.heartbeat_ns = s.header.ended_ns;
  return s;
}

struct EndCase {
  const char* name;
  std::function<void(Snapshot&)> set;
  const char* stale;       // stale_reason's text
  const char* prometheus;  // the receiver_ended series up to its value; "": none
};

TEST(ReceiverEnd, EveryReportSaysWhyWhileTheHostRuns) {
  const std::int64_t gone = gone_pid();
  const std::vector<EndCase> cases = {
      {"sz port in use", [](Snapshot&) {},
       "receiver ended: sz port 10006: ACE_SOCK_Dgram::open: Address already in use (error 98)",
       "wj2rv_receiver_ended_timestamp_seconds{market=\"sz\",port=\"10006\",error=\"98\","
       "reason=\"ACE_SOCK_Dgram::open: Address already in use\"} "},
      {"sh group refused, no system error",
       [](Snapshot& s) {
         s.header.ended_market = 1;
         s.header.ended_port = 10005;
         s.header.ended_error = 0;
         std::strcpy(s.header.ended_reason,
                     "WJ_UDP_GROUP_SH=10.1.2.3: not an IPv4 multicast group (224.0.0.0/4)");
       },
       "receiver ended: sh port 10005: WJ_UDP_GROUP_SH=10.1.2.3: not an IPv4 multicast group "
       "(224.0.0.0/4)",
       "wj2rv_receiver_ended_timestamp_seconds{market=\"sh\",port=\"10005\",error=\"0\","
       "reason=\"WJ_UDP_GROUP_SH=10.1.2.3: not an IPv4 multicast group (224.0.0.0/4)\"} "},
      {"no reason text",
       [](Snapshot& s) { std::memset(s.header.ended_reason, 0, sizeof s.header.ended_reason); },
       "receiver ended: sz port 10006: open failed (error 98)",
       "wj2rv_receiver_ended_timestamp_seconds{market=\"sz\",port=\"10006\",error=\"98\","
       "reason=\"\"} "},
      {"a hostile reason: escapes, quotes, no zero",
       [](Snapshot& s) {
         std::memset(s.header.ended_reason, 'x', sizeof s.header.ended_reason);
         std::memcpy(s.header.ended_reason, "\x1b[2J\"\n", 6);
         s.header.ended_market = 7;
       },
       nullptr,
       "wj2rv_receiver_ended_timestamp_seconds{market=\"\",port=\"10006\",error=\"98\","
       "reason=\"\\\\x1b[2J\\\"\\\\x0axxxx"},
      {"a Windows writer, whose process cannot be asked",
       [gone](Snapshot& s) {
         s.header.writer_platform = WJ_STATS_WRITER_WINDOWS;
         s.header.pid = gone;
       },
       "receiver ended: sz port 10006: ACE_SOCK_Dgram::open: Address already in use (error 98)",
       "wj2rv_receiver_ended_timestamp_seconds{market=\"sz\""},
      {"its host gone", [gone](Snapshot& s) { s.header.pid = gone; }, nullptr,
       "wj2rv_receiver_ended_timestamp_seconds{market=\"sz\""},
      {"a receiver that beats again cleared it", [](Snapshot& s) { s.header.ended_ns = 0; }, "",
       ""},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = ended_snapshot();
    c.set(s);
    const std::string stale = stale_reason(s, 3.0);
    const bool host_gone = c.stale == nullptr && s.header.pid == gone;
    if (c.stale != nullptr) {
      EXPECT_EQ(stale, c.stale);
    } else if (host_gone) {
      EXPECT_EQ(stale, "writer process " + std::to_string(gone) + " no longer runs");
    } else {
      // Printable ASCII only, and cut at the field's end.
      EXPECT_EQ(stale.rfind("receiver ended: market ? port 10006: \\x1b[2J\"\\x0axxx", 0), 0u)
          << stale;
      EXPECT_EQ(stale.size(), std::strlen("receiver ended: market ? port 10006: ") + 4 + 3 + 1 + 4 +
                                  (WJ_STATS_END_TEXT - 6) + std::strlen(" (error 98)"))
          << stale;
      for (char ch : stale) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << stale;
    }

    // The fixture's SZ is the market that failed to open: once the end is
    // cleared, a check that expects it says so, so this one expects SH only.
    CheckLimits limits;
    if (stale.empty()) limits.expected[1] = false;
    const CheckResult result = check(s, nullptr, stale, limits);
    if (stale.empty()) {
      EXPECT_EQ(result.status, CheckStatus::ok) << result.line;
    } else {
      EXPECT_EQ(result.status, CheckStatus::critical);
      const std::string head =
          "WJ2RV CRITICAL - " + (host_gone ? "writer gone: " + stale : stale) + " | ";
      EXPECT_EQ(result.line.substr(0, head.size()), head) << result.line;
    }

    const std::string view = render_view("wjudp.stats", s, nullptr, stale);
    const std::string second = view.substr(view.find('\n') + 1);
    if (!stale.empty()) {
      EXPECT_NE(second.find((host_gone ? "  STALE: " : "  ") + stale + "\n"), std::string::npos)
          << view;
    }
    EXPECT_EQ(view.find("STALE: receiver ended"), std::string::npos) << view;

    const std::string json = render_json(s, stale);
    if (s.header.ended_ns != 0) {
      EXPECT_NE(json.find(",\"receiver_ended\":{\"at_ns\":" + std::to_string(s.header.ended_ns) +
                          ",\"market\":"),
                std::string::npos)
          << json;
    } else {
      EXPECT_EQ(json.find("receiver_ended"), std::string::npos) << json;
    }

    const std::string prometheus = render_prometheus(s, stale);
    EXPECT_NE(prometheus.find(stale.empty() ? "\nwj2rv_up 1\n" : "\nwj2rv_up 0\n"),
              std::string::npos);
    if (*c.prometheus != '\0') {
      EXPECT_NE(prometheus.find("\n" + std::string(c.prometheus)), std::string::npos) << prometheus;
    } else {
      EXPECT_EQ(prometheus.find("wj2rv_receiver_ended"), std::string::npos) << prometheus;
    }
  }
}

}  // namespace
}  // namespace wj::stat

// The plug-in as a guest in a host that is an ACE program itself: ace_host
// (ace_host/ace_host.cpp) makes ACE's Proactor singleton, runs a 50 ms
// timer and a UDP read of its own on it and dispatches it on a thread of its
// own, while both feeds flood the plug-in. The host's Proactor must stay the
// host's, keep its timer's rate and get all its own datagrams on its own
// thread, and every delivery must come on the receiver thread the entry
// returned: whether the host made the singleton before the entry, after it
// or never, dispatches it by handle_events or run_event_loop(), and however
// it ends (returning, exit(), ACE::fini(), ending ACE_Object_Manager).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>

#include "ace_host_program.h"
#include "host_process.h"
#include "udp_flood.h"

namespace {

using namespace std::chrono_literals;
using wj::test::ace_host_program;
using wj::test::feed_ports_ini;
using wj::test::free_udp_port;
using wj::test::host_platform;
using wj::test::TempDir;

struct GuestCase {
  const char* name;
  const char* singleton;  // before, after, never
  const char* loop;       // handle_events, run_event_loop
  const char* end;        // return, exit, fini, object_manager
};

void PrintTo(const GuestCase& c, std::ostream* out) { *out << c.name; }

// What ace_host saw, from its last line.
struct HostReport {
  long deliveries = -1;
  long on_receiver = -1;
  long on_host_loop = -1;
  long elsewhere = -1;
  long timer_fires = -1;
  long timer_expected = -1;
  long own_received = -1;
  long own_sent = -1;
  long own_on_loop = -1;
  std::string singleton;
};

bool parse_report(const std::string& text, HostReport& r) {
  static const std::regex line(
      "ace_host: ([0-9]+) deliveries; on_receiver=([0-9]+) on_host_loop=([0-9]+) "
      "elsewhere=([0-9]+) timer_fires=([0-9]+) timer_expected=([0-9]+) "
      "own_datagrams=([0-9]+)/([0-9]+) own_on_loop=([0-9]+) singleton=([a-z]+)");
  std::smatch m;
  if (!std::regex_search(text, m, line)) return false;
  long* fields[] = {&r.deliveries,   &r.on_receiver, &r.on_host_loop,
                    &r.elsewhere,    &r.timer_fires, &r.timer_expected,
                    &r.own_received, &r.own_sent,    &r.own_on_loop};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = std::stol(m[i + 1]);
  r.singleton = m[10];
  return true;
}

class AceGuest : public ::testing::TestWithParam<GuestCase> {};

TEST_P(AceGuest, HostKeepsItsProactorAndDeliveriesComeOnTheReceiverThread) {
  const GuestCase& c = GetParam();
  const bool host_proactor = std::string(c.singleton) != "never";
  TempDir dir;
  const auto sh = free_udp_port();
  const auto sz = free_udp_port();
  const auto program = ace_host_program();
  std::filesystem::copy_file(program, dir.path() / program.filename());
  std::filesystem::copy_file(host_platform().plugin,
                             dir.path() / host_platform().plugin.filename());
  wj::test::write_file(dir.path() / "zqtsvr.ini", feed_ports_ini(sh, sz));
  const wj::test::Flood flood({INADDR_LOOPBACK, sh}, {INADDR_LOOPBACK, sz}, {.threads = 1});

  const int run_ms = 1500;
  const int runs = host_platform().wine ? 2 : 3;
  for (int i = 0; i < runs; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const wj::test::RunOutcome out =
        wj::test::run_host_program(dir.path(), program.filename().string(),
                                   {"-", std::to_string(run_ms), "0", c.end, c.singleton, c.loop},
                                   host_platform().wine ? 60s : 20s);
    ASSERT_FALSE(out.timed_out) << out.standard_error;
    ASSERT_TRUE(WIFEXITED(out.status)) << out.standard_error;
    HostReport r;
    ASSERT_TRUE(parse_report(out.standard_error, r))
        << "status " << WEXITSTATUS(out.status) << ", " << out.failed_wine_starts
        << " starts Wine gave up on; standard error:\n"
        << out.standard_error;
    std::printf("%s: %s\n", c.name,
                out.standard_error.substr(out.standard_error.find("ace_host: ")).c_str());
    EXPECT_EQ(WEXITSTATUS(out.status), 0) << out.standard_error;

    // The plug-in's deliveries, all on its receiver thread.
    EXPECT_GT(r.deliveries, 0) << out.standard_error;
    EXPECT_EQ(r.on_receiver, r.deliveries);
    EXPECT_EQ(r.on_host_loop, 0);
    EXPECT_EQ(r.elsewhere, 0);

    // The host's Proactor, still the host's and still working for it.
    if (host_proactor) {
      EXPECT_EQ(r.singleton, "kept");
      EXPECT_GE(r.timer_fires * 10, r.timer_expected * 7)
          << "the host's 50 ms timer fell to " << r.timer_fires << " fires in " << run_ms << " ms";
      EXPECT_GT(r.own_sent, 0);
      EXPECT_GE(r.own_received, r.own_sent);
      EXPECT_EQ(r.own_on_loop, r.own_received) << "host datagrams dispatched off its thread";
    } else {
      EXPECT_EQ(r.singleton, "none") << "the plug-in made the process's Proactor singleton";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Host, AceGuest,
    ::testing::Values(GuestCase{"SingletonMadeBeforeTheEntry", "before", "handle_events", "return"},
                      GuestCase{"SingletonMadeAfterTheEntry", "after", "handle_events", "return"},
                      GuestCase{"NoSingletonAtAll", "never", "handle_events", "return"},
                      GuestCase{"HostLoopsInRunEventLoop", "before", "run_event_loop", "return"},
                      GuestCase{"HostCallsExit", "before", "run_event_loop", "exit"},
                      GuestCase{"HostEndsAceWithFini", "before", "handle_events", "fini"},
                      GuestCase{"HostEndsTheObjectManager", "after", "handle_events",
                                "object_manager"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Nothing leaks in a real host that received many thousands of datagrams of
// every kind: LeakSanitizer's check runs inside wj2rv_quote_host (--leak-check)
// before it ends, while the receiver thread still holds what it uses, so any
// message block dropped without being released shows. Built only with the
// sanitizers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "feed_encoder.h"
#include "feed_packets.h"
#include "host_process.h"

namespace {

using namespace std::chrono_literals;
using namespace wj::feed;
using wj::decode::Market;
using wj::test::eventually;
using wj::test::feed_ports_ini;
using wj::test::free_udp_port;
using wj::test::HostProcess;
using wj::test::send_datagram;
using wj::test::TempDir;
using wj::test::udp_port_bound;

std::int32_t today() { return wj::test::local_now().date; }

std::string bytes_of(const PacketBuilder& p) { return wj::test::datagram(p); }

// With the flight recorder on too: its rings, and the dumps the bad
// datagrams cause, written by its own thread.
class LeakCheckWith : public ::testing::TestWithParam<const char*> {};

TEST_P(LeakCheckWith, HostThatReceivedThousandsOfDatagramsLeaksNothing) {
  TempDir dir;
  const auto sh = free_udp_port();
  const auto sz = free_udp_port();
  HostProcess host(dir.path(), feed_ports_ini(sh, sz, GetParam()));
  host.start({"--quiet", "--leak-check"});
  ASSERT_TRUE(eventually([&] { return udp_port_bound(sh) && udp_port_bound(sz); }));

  ShBook shb;
  shb.code = make_code("600000");
  SzBook szb;
  szb.code = make_code("000001");
  const std::string kinds[] = {
      bytes_of(PacketBuilder().header().clock(Market::sh, today(), 1).record(shb).record(shb)),
      bytes_of(PacketBuilder().header().clock(Market::sz, today(), 1).record(szb)),
      "X-bad-header",
      bytes_of(PacketBuilder().header().raw("A")),
      std::string(4500, '#'),  // longer than the read block: a failed read
      "",
  };
  constexpr int count = 6000;
  for (int i = 0; i < count; ++i) {
    const std::string& d = kinds[i % 6];
    send_datagram(i % 6 == 1 || i % 2 == 0 ? sz : sh, d);
    if (i % 500 == 499) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(eventually([&] { return !host.deliveries().empty(); }));
  std::this_thread::sleep_for(500ms);

  const int status = host.stop();
  ASSERT_TRUE(WIFEXITED(status)) << host.standard_error();
  EXPECT_EQ(WEXITSTATUS(status), 0) << host.standard_error();
  EXPECT_NE(host.standard_error().find("leak check: no leaks"), std::string::npos)
      << host.standard_error();
  std::size_t dumps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    dumps += entry.path().extension() == ".pcapng" ? 1 : 0;
  EXPECT_EQ(dumps > 0, GetParam()[0] != '\0') << "dumps written with the recorder only";
}

INSTANTIATE_TEST_SUITE_P(Keys, LeakCheckWith, ::testing::Values("", "WJ_UDP_RECORDER=64\n"),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "Defaults" : "Recorder");
                         });

// The SZ open fails after the SH receiver issued its first read: that read
// is cancelled with its receiver, and its block comes back.
TEST(LeakCheck, CancelledFirstReadAfterAFailedSzOpenLeaksNothing) {
  TempDir dir;
  const auto sh = free_udp_port();
  const auto sz = free_udp_port();
  // Another process's socket, as far as the host is concerned, on the SZ port.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(sz);
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  HostProcess host(dir.path(), feed_ports_ini(sh, sz));
  host.start({"--quiet", "--leak-check"});
  ASSERT_TRUE(eventually([&] {
    return host.standard_error().find("ACE_SOCK_Dgram::open") != std::string::npos;
  })) << host.standard_error();
  // Both receivers are gone once the SH port is free again.
  ASSERT_TRUE(eventually([&] { return !udp_port_bound(sh); }));

  const int status = host.stop();
  ::close(holder);
  ASSERT_TRUE(WIFEXITED(status)) << host.standard_error();
  EXPECT_EQ(WEXITSTATUS(status), 0) << host.standard_error();
  EXPECT_NE(host.standard_error().find("leak check: no leaks"), std::string::npos)
      << host.standard_error();
}

}  // namespace

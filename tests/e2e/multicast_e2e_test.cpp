// Multicast feeds into the real host, in a network namespace of the test's
// own (private_network.h): the join on the configured interface, by address
// and by name, with the membership in /proc/net/igmp; two groups on one port
// without cross-talk; the sender filter; the re-join after silence; and the
// bad values that fail a market's open.
//
// A datagram whose first byte is not '#' makes the decoder log one line
// naming that byte, so such probes show exactly which datagrams were decoded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "host_process.h"
#include "pcapng_reader.h"
#include "private_network.h"
#include "tool_run.h"
#include "wj2rv_stats.h"

namespace {

using namespace std::chrono_literals;
using wj::test::count_in;
using wj::test::eventually;
using wj::test::feed_ports_ini;
using wj::test::free_udp_port;
using wj::test::host_platform;
using wj::test::HostProcess;
using wj::test::igmp_groups;
using wj::test::igmp_has;
using wj::test::line_starting;
using wj::test::run_network_command;
using wj::test::run_tool;
using wj::test::send_from;
using wj::test::TempDir;
using wj::test::udp_port_bound;

// "[包头=" in GBK: the header byte follows it in the decoder's line.
const std::string header_is = "[\xb0\xfc\xcd\xb7=";

std::string probe(char tag) { return std::string(1, tag) + std::string(15, 'p'); }

bool decoded(const HostProcess& host, char tag) {
  return host.log().find(header_is + tag + "]") != std::string::npos;
}

std::size_t count_of(const std::string& all, const std::string& part) {
  std::size_t n = 0;
  for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
  return n;
}

// The SZ block of the host's counters file (zero-filled while it is missing).
wj_stats_market sz_counters(const HostProcess& host) {
  const std::string bytes = wj::test::read_file(host.dir() / "wjudp.stats");
  wj_stats_market m{};
  const std::size_t at = sizeof(wj_stats_header) + sizeof(wj_stats_market);
  if (bytes.size() >= at + sizeof m) std::memcpy(&m, bytes.data() + at, sizeof m);
  return m;
}

class MulticastHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { network_error_ = wj::test::enter_private_network(); }

  void SetUp() override { ASSERT_EQ(network_error_, "") << "no private network namespace"; }

  // A host in its own directory with only the SZ market open, on `port`,
  // with `keys`; returns once the port is bound.
  std::unique_ptr<HostProcess> start_host(const TempDir& dir, std::uint16_t port,
                                          const std::string& keys) {
    auto host = std::make_unique<HostProcess>(
        dir.path(),
        "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=0\nWJ_UDP_PORT_SZ=" + std::to_string(port) + "\n" + keys);
    host->start({"--quiet"});
    EXPECT_TRUE(eventually([&] { return udp_port_bound(port); })) << host->standard_error();
    return host;
  }

  static inline std::string network_error_;
};

struct JoinCase {
  const char* name;
  const char* iface;  // WJ_UDP_IFACE_SZ; "" for the system's choice
  bool linux_only;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class JoinAndReceive : public MulticastHost, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinAndReceive, MembershipOnTheInterfaceAndFeedSimsGroupRecordsDelivered) {
  const JoinCase& c = GetParam();
  if (c.linux_only && host_platform().wine) GTEST_SKIP() << "interface names are Linux only";
  TempDir dir;
  const std::uint16_t port = free_udp_port();
  const std::string keys = std::string("WJ_UDP_GROUP_SZ=239.10.0.1\n") +
                           (c.iface[0] != '\0' ? std::string("WJ_UDP_IFACE_SZ=") + c.iface : "");
  const auto host = start_host(dir, port, keys + "\n");
  ASSERT_TRUE(eventually([&] { return igmp_has("lo", "239.10.0.1"); })) << igmp_groups("lo");

  const auto sim = run_tool(std::string(WJ_FEED_SIM_PATH) +
                            " --quiet --markets sz --count 300 --rate 3000 --seed 11 --sz-port " +
                            std::to_string(port) +
                            " --group 239.10.0.1 --iface 127.0.0.1 --ttl 1 --source-ip 127.0.0.2");
  ASSERT_EQ(sim.status, 0) << sim.output;
  const std::uint64_t want = count_in(line_starting(sim.output, "summary SZ"), "delivered");
  ASSERT_GT(want, 0u);
  auto records = [&] {
    std::uint64_t n = 0;
    for (const auto& delivery : host->deliveries()) n += delivery.size();
    return n;
  };
  EXPECT_TRUE(eventually([&] { return records() >= want; })) << host->standard_error();
  EXPECT_EQ(records(), want);
  EXPECT_EQ(host->standard_error().find("WJ_UDP_"), std::string::npos) << host->standard_error();
}

INSTANTIATE_TEST_SUITE_P(Interfaces, JoinAndReceive,
                         ::testing::Values(JoinCase{"ByAddress", "127.0.0.1", false},
                                           JoinCase{"ByName", "lo", true},
                                           JoinCase{"SystemsChoice", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MulticastHost, TwoGroupsOnOnePortTwoHostsEachDecodesOnlyItsGroup) {
  if (host_platform().wine)
    GTEST_SKIP() << "Wine's sockets keep Linux's IP_MULTICAST_ALL default; Windows itself "
                    "delivers a group only to the sockets that joined it";
  TempDir dir_a, dir_b;
  const std::uint16_t port = free_udp_port();
  const auto a = start_host(dir_a, port, "WJ_UDP_GROUP_SZ=239.20.0.1\n");
  const auto b = start_host(dir_b, port, "WJ_UDP_GROUP_SZ=239.20.0.2\n");
  ASSERT_TRUE(eventually([&] {
    return igmp_has("lo", "239.20.0.1") && igmp_has("lo", "239.20.0.2");
  })) << igmp_groups("lo")
      << a->standard_error() << b->standard_error();

  // Each host's own probe comes after the other group's first one: had the
  // other group reached it, that one would be in its log first.
  send_from("127.0.0.2", "239.20.0.2", port, probe('b'), "127.0.0.1");
  send_from("127.0.0.2", "239.20.0.1", port, probe('A'), "127.0.0.1");
  send_from("127.0.0.2", "239.20.0.2", port, probe('B'), "127.0.0.1");
  ASSERT_TRUE(eventually([&] { return decoded(*a, 'A') && decoded(*b, 'B'); }))
      << a->log() << b->log();
  EXPECT_FALSE(decoded(*a, 'b')) << "host A took group 2's datagram";
  EXPECT_FALSE(decoded(*b, 'A')) << "host B took group 1's datagram";
  EXPECT_TRUE(decoded(*b, 'b'));
}

// Binds a socket with SO_REUSEADDR to `port` of every interface: what a
// second receiver or a capture tool does. True when it could.
bool second_receiver_binds(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  ::close(fd);
  return bound;
}

// A flight recorder dump of a group's datagram names the group as its
// destination and the sender as its source: on Linux from the datagram
// itself, on Windows from the configured group.
TEST_F(MulticastHost, RecorderDumpNamesTheGroupAndTheSender) {
  TempDir dir;
  const std::uint16_t port = free_udp_port();
  const auto host = start_host(dir, port, "WJ_UDP_GROUP_SZ=239.10.0.77\nWJ_UDP_RECORDER=8\n");
  ASSERT_TRUE(eventually([&] { return igmp_has("lo", "239.10.0.77"); })) << igmp_groups("lo");
  send_from("127.0.0.2", "239.10.0.77", port, probe('G'), "127.0.0.1");
  ASSERT_TRUE(eventually([&] { return decoded(*host, 'G'); })) << host->standard_error();
  wj::test::Pcapng dump;
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().extension() != ".pcapng") continue;
      try {
        dump = wj::test::parse_pcapng(wj::test::read_file(entry.path()));
        return dump.frames.size() == 1;
      } catch (const std::exception&) {
        // still being written
      }
    }
    return false;
  })) << host->standard_error();
  const auto& frame = dump.frames[0];
  EXPECT_EQ(frame.payload, probe('G'));
  EXPECT_EQ(frame.destination_ip, 0xEF0A004Du) << "239.10.0.77";
  EXPECT_EQ(frame.destination_port, port);
  EXPECT_EQ(frame.source_ip, 0x7F000002u) << "127.0.0.2";
}

TEST_F(MulticastHost, PortIsSharedWithOtherReceiversOnlyWithAGroup) {
  TempDir plain_dir, group_dir;
  const std::uint16_t plain_port = free_udp_port();
  const auto plain = start_host(plain_dir, plain_port, "");
  EXPECT_FALSE(second_receiver_binds(plain_port)) << "no group: the port is the host's alone";

  const std::uint16_t group_port = free_udp_port();
  const auto grouped = start_host(group_dir, group_port, "WJ_UDP_GROUP_SZ=239.30.0.1\n");
  EXPECT_TRUE(second_receiver_binds(group_port)) << "a group's port is bound with address reuse";
}

struct FilterCase {
  const char* name;
  const char* keys;
  const char* destination;  // where the feed's datagrams go
  bool group = false;       // `destination` is the group joined
  std::uint64_t foreign;    // datagrams that reach the receiver from the other sender
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class SourceFilter : public MulticastHost, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(SourceFilter, OtherSendersDatagramsAreNeverDecodedAndLoggedOnce) {
  const FilterCase& c = GetParam();
  if (c.group && host_platform().wine)
    GTEST_SKIP() << "Wine 8.0 hands Windows' ip_mreq_source (group, source, interface) to Linux "
                    "as it is, whose order is (group, interface, source): the join filters on "
                    "the interface's address (/proc/net/mcfilter shows it)";
  TempDir dir;
  const std::uint16_t port = free_udp_port();
  const auto host = start_host(dir, port, c.keys);
  if (c.group) {
    // Joined, with the sender as the group's only source.
    ASSERT_TRUE(eventually([&] { return igmp_has("lo", c.destination); })) << igmp_groups("lo");
    EXPECT_NE(wj::test::read_file("/proc/net/mcfilter").find("0x7f000002"), std::string::npos)
        << wj::test::read_file("/proc/net/mcfilter");
  }
  // To the feed's destination and straight to the port, twice each.
  for (int i = 0; i < 2; ++i) {
    send_from("127.0.0.3", c.destination, port, probe('x'), "127.0.0.1");
    send_from("127.0.0.3", "127.0.0.1", port, probe('y'));
  }
  send_from("127.0.0.2", c.destination, port, probe('S'), "127.0.0.1");
  ASSERT_TRUE(eventually([&] { return decoded(*host, 'S'); }))
      << host->log() << host->standard_error();
  EXPECT_FALSE(decoded(*host, 'x'));
  EXPECT_FALSE(decoded(*host, 'y'));
  EXPECT_EQ(count_of(host->standard_error(),
                     "WJ_UDP_SOURCE_SZ=127.0.0.2: datagram from 127.0.0.3 dropped, not the feed's "
                     "sender"),
            1u)
      << host->standard_error();
  // The counters file shows the settings and the foreign datagrams.
  EXPECT_TRUE(eventually([&] { return sz_counters(*host).foreign == c.foreign; }))
      << sz_counters(*host).foreign;
  const wj_stats_market m = sz_counters(*host);
  EXPECT_STREQ(m.source, "127.0.0.2");
  EXPECT_STREQ(m.group, c.group ? c.destination : "");
  EXPECT_EQ(m.rejoins, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, SourceFilter,
    ::testing::Values(FilterCase{"Unicast", "WJ_UDP_SOURCE_SZ=127.0.0.2\n", "127.0.0.1", false, 4},
                      FilterCase{"SourceSpecificJoin",
                                 "WJ_UDP_GROUP_SZ=232.1.0.1\nWJ_UDP_IFACE_SZ=127.0.0.1\n"
                                 "WJ_UDP_SOURCE_SZ=127.0.0.2\n",
                                 "232.1.0.1", true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A veth pair standing in for a feed LAN's interface, in the namespace.
void make_feed_interface() {
  for (const char* command :
       {"ip link add mcf0 type veth peer name mcf1", "ip link set mcf0 multicast on",
        "ip addr add 10.77.0.1/24 dev mcf0", "ip link set mcf0 up", "ip link set mcf1 up"}) {
    ASSERT_EQ(run_network_command(command), "");
  }
}

TEST_F(MulticastHost, SilentGroupIsJoinedAgainAndTheRestoredMembershipDelivers) {
  if (host_platform().wine) GTEST_SKIP() << "interface names are Linux only";
  make_feed_interface();
  TempDir dir;
  const std::uint16_t port = free_udp_port();
  const auto host = start_host(dir, port,
                               "WJ_UDP_GROUP_SZ=239.77.0.1\nWJ_UDP_IFACE_SZ=mcf0\n"
                               "WJ_UDP_REJOIN_S=2\n");
  ASSERT_TRUE(eventually([&] { return igmp_has("mcf0", "239.77.0.1"); })) << igmp_groups("mcf0");
  const std::string rejoined =
      "WJ_UDP_GROUP_SZ=239.77.0.1: no datagram for 2 s, leaving and "
      "joining the group again";

  // While the feed talks, nothing is re-joined.
  for (int i = 0; i < 16; ++i) {
    send_from("10.77.0.1", "239.77.0.1", port, probe('t'), "10.77.0.1");
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(decoded(*host, 't')) << host->log();
  EXPECT_EQ(host->standard_error().find(rejoined), std::string::npos) << host->standard_error();

  // The interface goes and comes back (a link reset, a driver reload): the
  // membership went with the old one.
  ASSERT_EQ(run_network_command("ip link del mcf0"), "");
  make_feed_interface();
  ASSERT_FALSE(igmp_has("mcf0", "239.77.0.1"));

  // Silence: the receiver re-joins, by the interface's name, on the new one.
  EXPECT_TRUE(eventually([&] { return igmp_has("mcf0", "239.77.0.1"); }, 8s))
      << igmp_groups("mcf0") << host->standard_error();
  EXPECT_NE(host->standard_error().find(rejoined), std::string::npos) << host->standard_error();
  send_from("10.77.0.1", "239.77.0.1", port, probe('R'), "10.77.0.1");
  EXPECT_TRUE(eventually([&] { return decoded(*host, 'R'); })) << host->log();
  // The counters file shows it at the heartbeat's next publication.
  EXPECT_TRUE(eventually([&] { return sz_counters(*host).rejoins >= 1; }));
  const wj_stats_market m = sz_counters(*host);
  EXPECT_GE(m.rejoins, 1u);
  EXPECT_STREQ(m.group, "239.77.0.1");
  EXPECT_STREQ(m.iface, "mcf0");
}

struct BadValue {
  const char* name;
  const char* keys;  // for the SZ market, or the SH one with `on_sh`
  std::string error;
  bool on_sh = false;
};

void PrintTo(const BadValue& c, std::ostream* os) { *os << c.name; }

class BadEndpointValue : public MulticastHost, public ::testing::WithParamInterface<BadValue> {};

TEST_P(BadEndpointValue, OneErrorLineNamesKeyAndValueAndTheOpenFails) {
  const BadValue& c = GetParam();
  TempDir dir;
  const std::uint16_t sh = free_udp_port();
  std::uint16_t sz = free_udp_port();
  while (sz == sh) sz = free_udp_port();
  HostProcess host(dir.path(), feed_ports_ini(sh, sz, c.keys));
  host.start({"--quiet"});
  ASSERT_TRUE(eventually([&] { return host.standard_error().find(c.error) != std::string::npos; }))
      << host.standard_error();
  EXPECT_EQ(count_of(host.standard_error(), c.error), 1u) << host.standard_error();
  // An SZ failure takes the open SH receiver down with it; an SH failure
  // leaves SZ unopened. Either way the thread ends and nothing is received.
  EXPECT_TRUE(eventually([&] { return !udp_port_bound(sh) && !udp_port_bound(sz); }))
      << host.standard_error();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(udp_port_bound(sh) || udp_port_bound(sz));
  EXPECT_TRUE(host.running()) << "an open failure never takes the host down";
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadEndpointValue,
    ::testing::Values(
        BadValue{"GroupNotAnAddress", "WJ_UDP_GROUP_SZ=239.1.2\n",
                 "WJ_UDP_GROUP_SZ=239.1.2: not an IPv4 address"},
        BadValue{"GroupOutsideMulticast", "WJ_UDP_GROUP_SZ=10.1.2.3\n",
                 "WJ_UDP_GROUP_SZ=10.1.2.3: not an IPv4 multicast group (224.0.0.0/4)"},
        BadValue{"GroupName", "WJ_UDP_GROUP_SH=feeds.example\n",
                 "WJ_UDP_GROUP_SH=feeds.example: not an IPv4 address", true},
        BadValue{"UnknownInterfaceName", "WJ_UDP_GROUP_SZ=239.1.2.3\nWJ_UDP_IFACE_SZ=nosuch0\n",
                 "WJ_UDP_IFACE_SZ=nosuch0: "},
        BadValue{"InterfaceNotOfThisMachine",
                 "WJ_UDP_GROUP_SZ=239.1.2.3\nWJ_UDP_IFACE_SZ=10.9.9.9\n",
                 "WJ_UDP_GROUP_SZ=239.1.2.3 on WJ_UDP_IFACE_SZ=10.9.9.9: join refused: "},
        BadValue{"SourceNotAnAddress", "WJ_UDP_SOURCE_SZ=127.0.0.256\n",
                 "WJ_UDP_SOURCE_SZ=127.0.0.256: not an IPv4 sender address"},
        BadValue{"SourceIsAGroup", "WJ_UDP_SOURCE_SZ=239.1.1.1\n",
                 "WJ_UDP_SOURCE_SZ=239.1.1.1: a multicast group cannot be a sender"},
        BadValue{"NegativeRejoin", "WJ_UDP_GROUP_SZ=239.1.2.3\nWJ_UDP_REJOIN_S=-5\n",
                 "WJ_UDP_REJOIN_S=-5: not a number of seconds (0: off)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

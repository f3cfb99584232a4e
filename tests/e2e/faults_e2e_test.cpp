// Faults a plug-in inside somebody else's server must survive, run against the
// real library in wj2rv_quote_host over loopback UDP: bad configuration, bad and
// empty datagrams in bulk, and a host callback that blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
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

// A time of today that every record passes against: midnight and a second.
constexpr std::uint32_t early = 1;

std::string bytes_of(const PacketBuilder& p) { return wj::test::datagram(p); }

// One SH datagram: the clock, then one summary record whose code is `n`.
std::string sh_quote(int n) {
  ShSummary s;
  char code[8];
  std::snprintf(code, sizeof code, "%06d", n % 1000000);
  s.code = make_code(code);
  s.px1 = 1000 + static_cast<std::uint32_t>(n);
  return bytes_of(PacketBuilder().header().clock(Market::sh, today(), early).record(s));
}

std::string code_of(const std::string& record) { return record.substr(14, 6); }

std::size_t delivered_records(const HostProcess& host) {
  std::size_t n = 0;
  for (const auto& d : host.deliveries()) n += d.size();
  return n;
}

class FaultTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& args = {"--quiet"}) {
    sh_ = free_udp_port();
    sz_ = free_udp_port();
    host_ = std::make_unique<HostProcess>(dir_.path(), feed_ports_ini(sh_, sz_));
    host_->start(args);
    ASSERT_TRUE(eventually([&] { return udp_port_bound(sh_) && udp_port_bound(sz_); }))
        << host_->standard_error();
  }

  TempDir dir_;
  std::uint16_t sh_ = 0, sz_ = 0;
  std::unique_ptr<HostProcess> host_;
};

TEST(FaultConfig, BothPortsTheSameEndsBothReceivers) {
  TempDir dir;
  const auto port = free_udp_port();
  HostProcess host(dir.path(), feed_ports_ini(port, port));
  host.start({"--quiet"});
  ASSERT_TRUE(eventually(
      [&] { return host.standard_error().find("ACE_SOCK_Dgram::open: ") != std::string::npos; }));
  // The SZ receiver cannot bind the port the SH one holds; both go.
  EXPECT_TRUE(eventually([&] { return !udp_port_bound(port); }));
  EXPECT_NE(host.standard_error().find("ACE_SOCK_Dgram::open: " +
                                       wj::test::host_platform().address_in_use),
            std::string::npos)
      << host.standard_error();
  EXPECT_TRUE(host.running());
}

TEST_F(FaultTest, EmptyDatagramsAreNoPackets) {
  start();
  for (int i = 0; i < 20; ++i) {
    send_datagram(sh_, "");
    send_datagram(sz_, "");
  }
  send_datagram(sh_, sh_quote(7));
  ASSERT_TRUE(eventually([&] { return delivered_records(*host_) == 1; })) << host_->log();
  EXPECT_EQ(host_->log(), "") << "an empty datagram logs nothing";
}

TEST_F(FaultTest, FloodOfBadDatagramsLeavesReceptionWorking) {
  start();
  const std::string cut = sh_quote(1).substr(0, 30);
  const std::string bad_type = bytes_of(PacketBuilder().header().raw("A"));
  const std::string too_long(5000, '#');
  const std::string* kinds[] = {&cut, &bad_type, &too_long};
  const std::string bad_header = "X" + std::string(100, 'x');
  constexpr int count = 20000;
  for (int i = 0; i < count; ++i) {
    send_datagram(i % 2 == 0 ? sh_ : sz_, i % 4 < 2 ? bad_header : *kinds[i % 3]);
  }
  // Whatever the kernel had to drop of the flood, the receivers still serve.
  std::this_thread::sleep_for(500ms);
  send_datagram(sh_, sh_quote(42));
  ASSERT_TRUE(eventually([&] { return delivered_records(*host_) >= 1; }, 30s));
  const auto deliveries = host_->deliveries();
  ASSERT_EQ(deliveries.size(), 1u) << "only the good datagram delivers";
  EXPECT_EQ(code_of(deliveries[0][0]), "000042");
  EXPECT_TRUE(host_->running());
  const std::string log = host_->log();
  std::cout << "[ figure ] bad datagrams sent: " << count
            << ", log lines: " << std::count(log.begin(), log.end(), '\n') << "\n";
}

TEST_F(FaultTest, BlockingCallbackLosesOnlyWhatTheKernelCouldNotHold) {
  start({"--quiet", "--stall-ms", "1500"});
  send_datagram(sh_, sh_quote(0));  // its delivery blocks for 1.5 s
  std::this_thread::sleep_for(100ms);
  constexpr int count = 3000;
  for (int i = 1; i <= count; ++i) {
    send_datagram(sh_, sh_quote(i));
    if (i % 200 == 0) std::this_thread::sleep_for(5ms);
  }
  // Deliveries resume once the callback returns; wait until they stop growing.
  ASSERT_TRUE(eventually([&] { return delivered_records(*host_) > 0; }));
  std::size_t last = 0;
  for (int quiet_polls = 0; quiet_polls < 10;) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = delivered_records(*host_);
    quiet_polls = now == last ? quiet_polls + 1 : 0;
    last = now;
  }
  const auto deliveries = host_->deliveries();
  std::vector<std::string> codes;
  for (const auto& d : deliveries) {
    ASSERT_EQ(d.size(), 1u);
    codes.push_back(code_of(d[0]));
  }
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), "000000");
  // What arrives, arrives once and in order; the rest is the kernel's loss.
  for (std::size_t i = 1; i < codes.size(); ++i) ASSERT_LT(codes[i - 1], codes[i]);
  const std::size_t lost = static_cast<std::size_t>(count + 1) - codes.size();
  std::cout << "[ figure ] callback blocked 1.5 s while " << count
            << " datagrams arrived: delivered " << codes.size() << ", lost " << lost << "\n";
  RecordProperty("lost_while_blocked", static_cast<int>(lost));

  send_datagram(sh_, sh_quote(999999));
  EXPECT_TRUE(eventually([&] {
    const auto d = host_->deliveries();
    return !d.empty() && code_of(d.back()[0]) == "999999";
  })) << "reception goes on after the stall";
  EXPECT_TRUE(host_->running());
}

}  // namespace

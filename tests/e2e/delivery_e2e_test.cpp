// Feed datagrams into the real plug-in inside wj2rv_quote_host, over loopback UDP,
// and the records the host receives, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "feed_encoder.h"
#include "feed_packets.h"
#include "host_process.h"
#include "wj2rv_level2.h"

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

using Now = wj::test::LocalNow;
using wj::test::datagram;
using wj::test::local_now;

// Level i is priced first_price + 10 * i and holds first_quantity + 100 * i, so no two levels are
// alike and a swapped or shifted level changes the record. ladder(10340, 500) has 10430 and 1400
// at its tenth level.
Side ladder(std::uint32_t first_price, std::int64_t first_quantity) {
  Side side{};
  for (std::size_t i = 0; i < side.size(); ++i) {
    side[i] = {first_price + static_cast<std::uint32_t>(i) * 10,
               first_quantity + static_cast<std::int64_t>(i) * 100};
  }
  return side;
}

// The record the host must receive, written field by field from the feed
// values as the record layout prescribes.
template <class Book>
std::string expected_book(const Book& feed, const char* exchange, Now clock) {
  ExtHqRecord r;
  // The whole object is compared as bytes, padding included, so everything not assigned below must
  // be zero rather than indeterminate.
  std::memset(&r, 0, sizeof r);
  r.hq_date = clock.date;
  // The unsigned factor matters late in the day: 214748 gives 2147480000, which still fits a
  // signed 32-bit field, while 214749 exceeds it and the cast yields the wrapped negative value.
  r.hq_time = static_cast<std::int32_t>(clock.hhmmss * 10000u);
  // Exchange and code are joined without a terminator, as in "SH600000".
  std::memcpy(r.ID, exchange, 2);
  std::memcpy(r.ID + 2, feed.code.data(), 6);
  r.market_flag = exchange[1] == 'Z' ? 1 : 0;
  // Prices are in thousandths: 10350 becomes 10.35. The byte comparison leaves no tolerance, so
  // the received double must match to the last bit.
  r.px1 = feed.px1 / 1000.0;
  r.px2 = feed.px2 / 1000.0;
  r.px3 = feed.px3 / 1000.0;
  r.px4 = feed.px4 / 1000.0;
  r.total1 = static_cast<double>(feed.total1);
  r.total2 = feed.total2;
  for (std::size_t i = 0; i < 10; ++i) {
    r.side1[i].price = feed.side1[i].price / 1000.0;
    r.side1[i].quantity = feed.side1[i].quantity;
    r.side2[i].price = feed.side2[i].price / 1000.0;
    r.side2[i].quantity = feed.side2[i].quantity;
  }
  r.scaled = feed.scaled * 1000.0;
  r.count_field = feed.count_field;
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

ShBook sh_book() {
  ShBook b;
  b.code = make_code("600000");
  b.px2 = 10230, b.px3 = 10510, b.px4 = 10010, b.px1 = 10350;
  b.total1 = 123456.5f;
  // Too large for 32 bits, so a truncated total would show.
  b.total2 = 987654321012;
  b.count_field = 4321;
  b.side1 = ladder(10340, 500);
  b.side2 = ladder(10350, 700);
  b.scaled = 77;
  return b;
}

SzBook sz_book() {
  SzBook b;
  b.code = make_code("000001");
  b.px2 = 12100, b.px3 = 12600, b.px4 = 11900, b.px1 = 12340;
  // A float could not hold this value's fraction; it arrives intact only if it stays a double
  // throughout.
  b.total1 = 55555555.25;
  b.total2 = 123456789;
  // Negative, so that a lost sign would show.
  b.count_field = -17;
  b.side1 = ladder(12330, 1000);
  b.side2 = ladder(12340, 2000);
  b.scaled = 4242;
  return b;
}

// Gives each test its own host process, directory and pair of ports, so delivery counts start from
// zero.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sh_ = free_udp_port();
    sz_ = free_udp_port();
    host_ = std::make_unique<HostProcess>(dir_.path(), feed_ports_ini(sh_, sz_));
    host_->start({"--quiet"});
    // UDP does not resend: a datagram sent before its port is bound would be lost and the test
    // would wait in vain.
    ASSERT_TRUE(eventually([&] { return udp_port_bound(sh_) && udp_port_bound(sz_); }));
  }

  // Declared before host_, so it is destroyed after the host that was started in it.
  TempDir dir_;
  std::uint16_t sh_ = 0, sz_ = 0;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(DeliveryTest, ShClockAndBookArriveAsOneDeliveryOfTheExpectedRecord) {
  const Now now = local_now();
  const ShBook book = sh_book();
  send_datagram(
      sh_, datagram(PacketBuilder().header().clock(Market::sh, now.date, now.hhmmss).record(book)));

  ASSERT_TRUE(eventually([&] { return !host_->deliveries().empty(); })) << host_->standard_error();
  const auto deliveries = host_->deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  ASSERT_EQ(deliveries[0].size(), 1u);
  EXPECT_EQ(deliveries[0][0], expected_book(book, "SH", now));
  EXPECT_EQ(host_->log(), "") << "an accepted record logs nothing";
}

TEST_F(DeliveryTest, EachMarketDeliversItsOwnRecordsStampedByItsOwnClock) {
  const Now now = local_now();
  const ShBook shb = sh_book();
  const SzBook szb = sz_book();
  send_datagram(
      sh_, datagram(PacketBuilder().header().clock(Market::sh, now.date, now.hhmmss).record(shb)));
  // The two ports have no order between them. Waiting here makes SH the first delivery, which the
  // indexes below rely on.
  ASSERT_TRUE(eventually([&] { return host_->deliveries().size() == 1; }));
  send_datagram(
      sz_, datagram(PacketBuilder().header().clock(Market::sz, now.date, now.hhmmss).record(szb)));
  ASSERT_TRUE(eventually([&] { return host_->deliveries().size() == 2; })) << host_->log();

  const auto deliveries = host_->deliveries();
  ASSERT_EQ(deliveries[0].size(), 1u);
  ASSERT_EQ(deliveries[1].size(), 1u);
  EXPECT_EQ(deliveries[0][0], expected_book(shb, "SH", now));
  EXPECT_EQ(deliveries[1][0], expected_book(szb, "SZ", now));
  // expected_book builds its bytes through ExtHqRecord, so a shifted member would move there too;
  // this fixed offset would not.
  EXPECT_EQ(deliveries[0][0][49], 0);
  EXPECT_EQ(deliveries[1][0][49], 1);
}

// A drop cannot be waited for, so the last SZ datagram, which carries its own clock, serves as the
// marker: once its record has arrived, a delivery count of one shows that the two earlier SZ
// records produced none.
TEST_F(DeliveryTest, RecordsBeforeTheMarketsFirstClockAreDroppedSilently) {
  const Now now = local_now();
  send_datagram(sz_, datagram(PacketBuilder().header().record(sz_book())));
  // The SH clock does not stamp SZ records.
  send_datagram(sh_, datagram(PacketBuilder().header().clock(Market::sh, now.date, now.hhmmss)));
  send_datagram(sz_, datagram(PacketBuilder().header().record(sz_book())));
  send_datagram(
      sz_,
      datagram(PacketBuilder().header().clock(Market::sz, now.date, now.hhmmss).record(sz_book())));
  ASSERT_TRUE(eventually([&] { return !host_->deliveries().empty(); }));
  const auto deliveries = host_->deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0][0], expected_book(sz_book(), "SZ", now));
  EXPECT_EQ(host_->log(), "");
}

// While the host's callback blocks, datagrams queue in the socket. A datagram
// longer than the read block waiting when the next read is issued (Windows
// fails that read at once) must not end the market's reception.
TEST(DeliveryAfterStall, OversizedDatagramWaitingForTheNextReadDoesNotStopTheMarket) {
  TempDir dir;
  const auto sh = free_udp_port();
  HostProcess host(
      dir.path(), "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=" + std::to_string(sh) + "\nWJ_UDP_PORT_SZ=0\n");
  host.start({"--quiet", "--stall-ms", "500"});
  ASSERT_TRUE(eventually([&] { return udp_port_bound(sh); }));

  const Now now = local_now();
  ShBook first = sh_book();
  send_datagram(
      sh, datagram(PacketBuilder().header().clock(Market::sh, now.date, now.hhmmss).record(first)));
  // Must stay well below the 500 ms stall, so that the datagrams below are sent while the callback
  // still blocks.
  std::this_thread::sleep_for(100ms);  // the first delivery is blocking now
  send_datagram(sh, std::string(4500, '#'));
  send_datagram(sh, std::string(4500, '#'));
  ShBook after = sh_book();
  // A different code tells this record from the first, so a repeated delivery of the first cannot
  // pass.
  after.code = make_code("600999");
  send_datagram(
      sh, datagram(PacketBuilder().header().clock(Market::sh, now.date, now.hhmmss).record(after)));

  // The second delivery must be the record sent last, so the oversized datagrams have neither
  // ended reception nor produced a delivery ahead of it.
  ASSERT_TRUE(eventually([&] { return host.deliveries().size() == 2; })) << host.standard_error();
  EXPECT_EQ(host.deliveries()[1][0], expected_book(after, "SH", now));
}

}  // namespace

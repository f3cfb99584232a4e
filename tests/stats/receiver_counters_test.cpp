// A receiver's side of the counters: the clock skew it publishes, and what
// the flight recorder counts through it (the operator's dump requests, each
// dump written or failed). The rest of a receiver's counting is tested
// through the receiver: receive_datagram_test.cpp, and end to end in
// stats_e2e_test.cpp.
#include "stats/receiver_counters.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "stats/stats_file.h"
#include "temp_dir.h"

namespace wj::stats {
namespace {

struct SkewCase {
  decode::SysClock now;
  std::int32_t market_date;
  std::uint32_t market_time;
  std::int64_t want;
};

TEST(ClockSkew, IsLocalMinusMarketTimeAcrossDays) {
  const std::vector<SkewCase> cases = {
      {{20240305, 100005, 36005}, 20240305, 100000, 5},
      {{20240305, 100000, 36000}, 20240305, 100130, -90},
      {{20240301, 1, 1}, 20240229, 235959, 2},  // a leap day
      {{20250101, 0, 0}, 20241231, 235900, 60},
      {{20240305, 100000, 36000}, 20240304, 100000, 86400},
  };
  for (const SkewCase& c : cases) {
    EXPECT_EQ(clock_skew_seconds(c.now, c.market_date, c.market_time), c.want)
        << c.market_date << " " << c.market_time;
  }
  // A clock record of nonsense gives some figure, without overflow.
  clock_skew_seconds({20240305, 100000, 36000}, -2147483647 - 1, 0xFFFFFFFFu);
}

// The recorder's side of a receiver's counters: its ring, the operator's
// dump requests as the header counts them, and each dump written or failed.
TEST(ReceiverCounters, DumpRequestsAreTakenOnceAndDumpsCountedWithTheirName) {
  const wj::test::TempDir dir;
  StatsFile* file = StatsFile::open((dir.path() / "wjudp.stats").string().c_str());
  ASSERT_NE(file, nullptr);
  std::uint64_t* requests = file->header().dump_request;
  const auto raise = [&](unsigned market, std::uint64_t n) {
    std::atomic_ref<std::uint64_t>(requests[market]).fetch_add(n);
  };
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  raise(1, 5);  // before the block is claimed: not for this receiver
  ReceiverCounters sz;
  sz.attach(file, decode::Market::sz);
  EXPECT_FALSE(sz.take_dump_request()) << "not counting yet";
  sz.opened(fd, 10003, 0);
  ASSERT_TRUE(sz.counting());
  sz.recorder(1024);
  EXPECT_EQ(file->market(decode::Market::sz).recorder_ring, 1024u);
  EXPECT_FALSE(sz.take_dump_request());
  raise(1, 1);
  EXPECT_TRUE(sz.take_dump_request());
  EXPECT_FALSE(sz.take_dump_request()) << "one request, one dump";
  raise(1, 2);
  EXPECT_TRUE(sz.take_dump_request());
  EXPECT_FALSE(sz.take_dump_request());
  raise(0, 1);
  EXPECT_FALSE(sz.take_dump_request()) << "SH's request";
  raise(1, ~std::uint64_t{0});  // the count wraps: still a change
  EXPECT_TRUE(sz.take_dump_request());

  // A second receiver of the market counts nothing and takes nothing.
  ReceiverCounters other;
  other.attach(file, decode::Market::sz);
  other.opened(fd, 10003, 0);
  EXPECT_FALSE(other.counting());
  raise(1, 1);
  EXPECT_FALSE(other.take_dump_request());
  other.count_dump(true, "other.pcapng");
  other.recorder(7);
  EXPECT_TRUE(sz.take_dump_request());

  wj_stats_market& block = file->market(decode::Market::sz);
  struct DumpCase {
    bool written;
    const char* name;
    std::string want;  // last_dump after it
    std::uint64_t dumps, failures;
  };
  const std::string long_name = "wjudp-sz-20240305-100000-" + std::string(60, 'x') + ".pcapng";
  const std::vector<DumpCase> cases = {
      {true, "wjudp-sz-20240305-100000-request.pcapng", "wjudp-sz-20240305-100000-request.pcapng",
       1, 0},
      {false, nullptr, "wjudp-sz-20240305-100000-request.pcapng", 1, 1},
      {true, long_name.c_str(), long_name.substr(0, 63), 2, 1},
      // Shorter after longer: nothing of the old name left behind.
      {true, "b.pcapng", "b.pcapng", 3, 1},
      {true, "", "", 4, 1},
  };
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "failed");
    sz.count_dump(c.written, c.name);
    EXPECT_EQ(block.dumps, c.dumps);
    EXPECT_EQ(block.dump_failures, c.failures);
    EXPECT_EQ(std::string(block.last_dump, sizeof block.last_dump),
              c.want + std::string(sizeof block.last_dump - c.want.size(), '\0'));
  }
  EXPECT_EQ(block.recorder_ring, 1024u);
  ::close(fd);
}

}  // namespace
}  // namespace wj::stats

// The counters' building blocks: the 32-bit wrap of the kernel's drop count,
// histogram buckets, clock skew, the counters file's claims and making, and
// the flight recorder's dump requests and dumps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "library_version.h"
#include "stats/counter_cells.h"
#include "stats/receiver_counters.h"
#include "stats/stats_file.h"

namespace wj::stats {
namespace {

namespace fs = std::filesystem;

struct WrapCase {
  std::uint64_t total;
  std::uint32_t seen;
  std::uint64_t want;
};

TEST(KernelDrops, A32BitReadingMovesThe64BitTotalForwardAcrossTheWrap) {
  const std::vector<WrapCase> cases = {
      {0, 0, 0},
      {0, 5, 5},
      {5, 3, 5},                                       // an older reading: kept
      {0xFFFF'FFF0u, 0x10u, 0x1'0000'0010u},           // the wrap
      {0x1'FFFF'FFFFu, 2u, 0x2'0000'0002u},            // the second wrap
      {0x7'0000'000Au, 0x0000'000Au, 0x7'0000'000Au},  // unchanged
      {10, 10 + 0x7FFF'FFFFu, 10 + 0x7FFF'FFFFull},    // the largest step forward
      {10, 10 + 0x8000'0000u, 10},                     // taken as behind
  };
  for (const WrapCase& c : cases) {
    EXPECT_EQ(advance_wrapping_count(c.total, c.seen), c.want) << c.total << " + " << c.seen;
  }
}

TEST(KernelDrops, TheCellFollowsReadingsThroughTheWrapAndStaysUnknownAtMinusOne) {
  std::int64_t cell = 0;
  for (std::uint32_t seen : {100u, 90u, 0x7FFF'0000u, 0xFFFE'0000u, 0xFFFF'FFFFu, 0x20u, 0x10u}) {
    advance_kernel_drops(cell, seen);
  }
  EXPECT_EQ(cell, std::int64_t{0x1'0000'0020});
  std::int64_t unknown = -1;
  advance_kernel_drops(unknown, 7);
  EXPECT_EQ(unknown, -1);
}

TEST(Histogram, BucketsAreEighthsOfEachPowerOfTwoWithTheOverflowLast) {
  const std::vector<std::pair<std::uint64_t, unsigned>> cases = {
      {0, 0},
      {1, 0},
      {2, 1},
      {8, 7},
      {9, 8},
      {16, 15},
      {17, 16},  // 16 < v <= 18
      {18, 16},
      {19, 17},
      {1024, 63},  // the top eighth of 512 < v <= 1024: 960 < v <= 1024
      {1025, 64},  // 1024 < v <= 1152
      {1152, 64},
      {1153, 65},
      {std::uint64_t{1} << 40, WJ_STATS_BUCKETS - 2},
      {(std::uint64_t{1} << 40) + 1, WJ_STATS_BUCKETS - 1},
      {UINT64_MAX, WJ_STATS_BUCKETS - 1},
  };
  for (const auto& [ns, bucket] : cases) EXPECT_EQ(histogram_bucket(ns), bucket) << ns;

  // Every bucket's bounds: its upper bound is in it, the next value is in the
  // next one, and no bucket is wider than an eighth of its lower bound.
  std::uint64_t lower = 0;
  for (unsigned b = 0; b + 1 < WJ_STATS_BUCKETS; ++b) {
    const std::uint64_t upper = histogram_bucket_upper(b);
    ASSERT_GT(upper, lower) << b;
    EXPECT_EQ(histogram_bucket(upper), b) << b;
    EXPECT_EQ(histogram_bucket(upper + 1), b + 1) << b;
    if (lower >= 8) {
      EXPECT_LE((upper - lower) * 8, lower) << b;
    }
    lower = upper;
  }
  EXPECT_EQ(lower, std::uint64_t{1} << 40);
  EXPECT_EQ(histogram_bucket_upper(WJ_STATS_BUCKETS - 1), UINT64_MAX);

  wj_stats_histogram h{};
  for (std::uint64_t ns : {3u, 3u, 1000u}) record(h, ns);
  EXPECT_EQ(h.count, 3u);
  EXPECT_EQ(h.sum_ns, 1006u);
  EXPECT_EQ(h.max_ns, 1000u);
  EXPECT_EQ(h.buckets[2], 2u);
  EXPECT_EQ(h.buckets[histogram_bucket(1000)], 1u);
  EXPECT_EQ(histogram_bucket(1000), 63u);  // 960 < v <= 1024
}

struct SkewCase {
  SysClock now;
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

class StatsFileMaking : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("wj_stats_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(StatsFileMaking, AFreshFileReplacesAnOldOneAndIsLockedAgainstASecondWriter) {
  const std::string path = (dir_ / "wjudp.stats").string();
  // An old file of another size, mapped by a reader that keeps reading it.
  {
    const std::string old(100, 'x');
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(old.data(), 1, old.size(), f);
    std::fclose(f);
  }
  const int old_fd = ::open(path.c_str(), O_RDONLY);
  void* old_view = ::mmap(nullptr, 100, PROT_READ, MAP_SHARED, old_fd, 0);
  ASSERT_NE(old_view, MAP_FAILED);

  void* memory = map_new_stats_file(path.c_str(), WJ_STATS_FILE_SIZE);
  ASSERT_NE(memory, nullptr) << std::strerror(errno);
  EXPECT_EQ(fs::file_size(path), WJ_STATS_FILE_SIZE);
  const auto* h = static_cast<const wj_stats_header*>(memory);
  EXPECT_EQ(h->magic, WJ_STATS_MAGIC);
  EXPECT_EQ(h->pid, ::getpid());
  EXPECT_STREQ(h->library_version, library_version);
  const auto* markets = reinterpret_cast<const wj_stats_market*>(h + 1);
  EXPECT_EQ(markets[0].kernel_drops, 0);
  EXPECT_EQ(static_cast<const char*>(old_view)[99], 'x') << "the old file was not cut short";
  EXPECT_EQ(fs::directory_iterator(dir_)->path().filename(), "wjudp.stats") << "no temporary left";
  ::munmap(old_view, 100);
  ::close(old_fd);

  errno = 0;
  EXPECT_EQ(map_new_stats_file(path.c_str(), WJ_STATS_FILE_SIZE), nullptr);
  EXPECT_EQ(errno, EWOULDBLOCK) << "a second writer of the same file";
  ::munmap(memory, WJ_STATS_FILE_SIZE);
}

TEST_F(StatsFileMaking, APathThatIsADirectoryGivesNoFile) {
  fs::create_directory(dir_ / "wjudp.stats");
  errno = 0;
  EXPECT_EQ(map_new_stats_file((dir_ / "wjudp.stats").string().c_str(), WJ_STATS_FILE_SIZE),
            nullptr);
  EXPECT_EQ(errno, EISDIR);
}

// One process's file: each market's block and the heartbeat have one owner
// at a time, and a new owner starts from zero.
TEST_F(StatsFileMaking, BlocksAndTheHeartbeatHaveOneOwnerAtATime) {
  StatsFile* file = StatsFile::open((dir_ / "wjudp.stats").string().c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(StatsFile::open("/elsewhere/wjudp.stats"), file) << "one file per process";
  int first = 0;
  int second = 0;
  ASSERT_TRUE(file->claim_market(Market::sh, &first));
  EXPECT_FALSE(file->claim_market(Market::sh, &second));
  EXPECT_TRUE(file->claim_market(Market::sz, &second));
  store(file->market(Market::sh).datagrams, std::uint64_t{42});
  store(file->market(Market::sh).open, std::uint64_t{1});
  file->release_market(Market::sh, &second);  // not its owner: no effect
  EXPECT_EQ(file->market(Market::sh).open, 1u);
  file->release_market(Market::sh, &first);
  EXPECT_EQ(file->market(Market::sh).open, 0u);
  ASSERT_TRUE(file->claim_market(Market::sh, &second));
  EXPECT_EQ(file->market(Market::sh).datagrams, 0u);

  EXPECT_TRUE(file->claim_heartbeat(&first));
  EXPECT_TRUE(file->claim_heartbeat(&first));
  EXPECT_FALSE(file->claim_heartbeat(&second));
  file->release_heartbeat(&first);
  EXPECT_TRUE(file->claim_heartbeat(&second));
  // Left as found for the other tests of this process.
  file->release_heartbeat(&second);
  file->release_market(Market::sh, &second);
  file->release_market(Market::sz, &second);
}

// The recorder's side of a receiver's counters: its ring, the operator's
// dump requests as the header counts them, and each dump written or failed.
TEST_F(StatsFileMaking, DumpRequestsAreTakenOnceAndDumpsCountedWithTheirName) {
  StatsFile* file = StatsFile::open((dir_ / "wjudp.stats").string().c_str());
  ASSERT_NE(file, nullptr);
  std::uint64_t* requests = file->header().dump_request;
  const auto raise = [&](unsigned market, std::uint64_t n) {
    std::atomic_ref<std::uint64_t>(requests[market]).fetch_add(n);
  };
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  raise(1, 5);  // before the block is claimed: not for this receiver
  ReceiverCounters sz;
  sz.attach(file, Market::sz);
  EXPECT_FALSE(sz.take_dump_request()) << "not counting yet";
  sz.opened(fd, 10003, 0);
  ASSERT_TRUE(sz.counting());
  sz.recorder(1024);
  EXPECT_EQ(file->market(Market::sz).recorder_ring, 1024u);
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
  other.attach(file, Market::sz);
  other.opened(fd, 10003, 0);
  EXPECT_FALSE(other.counting());
  raise(1, 1);
  EXPECT_FALSE(other.take_dump_request());
  other.count_dump(true, "other.pcapng");
  other.recorder(7);
  EXPECT_TRUE(sz.take_dump_request());

  wj_stats_market& block = file->market(Market::sz);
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

// The counters' cells: the 32-bit wrap of the kernel's drop count and the
// latency histograms' buckets.
#include "stats/counter_cells.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace wj::stats {
namespace {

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

}  // namespace
}  // namespace wj::stats

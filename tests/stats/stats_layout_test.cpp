// The counters file's layout number against its shape: each number stands for
// one set of sizes, so a change of wj_stats_header or wj_stats_market that
// keeps WJ_STATS_LAYOUT_VERSION fails here instead of reaching readers that
// would take the new shape for the old one.
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>

#include "wj2rv_stats.h"

namespace {

struct Shape {
  unsigned layout;
  std::size_t header_size, market_block_size, markets, buckets, file_size;
};

// Every layout the plug-in has written, oldest first. Layout 4 is missing on
// purpose: three shapes (10,784, 2,608 and 10,832 bytes) carried it, so no
// reader can trust it; later readers refuse it as another version.
// A change of the file's shape raises WJ_STATS_LAYOUT_VERSION and adds a row.
constexpr Shape layouts[] = {
    {1, 128, 1064, 2, 48, 2256},   {2, 128, 1128, 2, 48, 2384},    {3, 128, 1216, 2, 48, 2560},
    {5, 128, 5360, 2, 305, 10848}, {6, 1984, 5360, 2, 305, 12704},
};

TEST(StatsLayout, TheLayoutNumberNamesTheFileShapeOfItsRow) {
  const Shape* row = nullptr;
  for (const Shape& s : layouts)
    if (s.layout == WJ_STATS_LAYOUT_VERSION) row = &s;
  ASSERT_NE(row, nullptr) << "no row for layout " << WJ_STATS_LAYOUT_VERSION
                          << " in this file's table: add the sizes it has";
  const Shape now{WJ_STATS_LAYOUT_VERSION, sizeof(wj_stats_header), sizeof(wj_stats_market),
                  WJ_STATS_MARKETS,        WJ_STATS_BUCKETS,        WJ_STATS_FILE_SIZE};
  const struct {
    const char* what;
    std::size_t expected, actual;
  } sizes[] = {{"header bytes", row->header_size, now.header_size},
               {"market block bytes", row->market_block_size, now.market_block_size},
               {"markets", row->markets, now.markets},
               {"histogram buckets", row->buckets, now.buckets},
               {"file bytes", row->file_size, now.file_size}};
  for (const auto& size : sizes) {
    EXPECT_EQ(size.actual, size.expected)
        << "layout " << WJ_STATS_LAYOUT_VERSION << " has " << size.expected << " " << size.what
        << ", wj2rv_stats.h now makes " << size.actual
        << ": the file's shape changed, so raise WJ_STATS_LAYOUT_VERSION and add its row here";
  }
}

TEST(StatsLayout, EachLayoutNumberIsNewerAndEachShapeDiffersFromTheOneBefore) {
  for (std::size_t i = 1; i < std::size(layouts); ++i) {
    const Shape& before = layouts[i - 1];
    const Shape& s = layouts[i];
    EXPECT_GT(s.layout, before.layout) << "row " << i;
    EXPECT_FALSE(s.header_size == before.header_size &&
                 s.market_block_size == before.market_block_size && s.markets == before.markets &&
                 s.buckets == before.buckets)
        << "layouts " << before.layout << " and " << s.layout << " have one shape";
  }
  for (const Shape& s : layouts)
    EXPECT_EQ(s.file_size, s.header_size + s.markets * s.market_block_size)
        << "layout " << s.layout;
}

}  // namespace

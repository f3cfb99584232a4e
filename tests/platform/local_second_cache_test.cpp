// The shared cache of the last local-time conversion: what is found is what
// was offered for that second, whole, also while another thread writes.
#include "platform/local_second_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace wj::platform {
namespace {

// A conversion whose every field tells which second it was made for.
LocalTime made_for(std::int64_t second) {
  const int n = static_cast<int>(second);
  return LocalTime{n, n + 1, n + 2, n + 3, n + 4, n + 5};
}

bool is_made_for(const LocalTime& t, std::int64_t second) {
  const LocalTime e = made_for(second);
  return t.year == e.year && t.month == e.month && t.day == e.day && t.hour == e.hour &&
         t.minute == e.minute && t.second == e.second;
}

TEST(LocalSecondCache, FindsOnlyTheSecondLastOffered) {
  LocalSecondCache cache;
  LocalTime found{};
  EXPECT_FALSE(cache.find(0, found));
  EXPECT_FALSE(cache.find(std::numeric_limits<std::int64_t>::min() + 1, found));

  cache.offer(1000, made_for(1000));
  struct Case {
    std::int64_t asked;
    bool found;
  };
  for (const Case c : {Case{1000, true}, Case{999, false}, Case{1001, false}, Case{0, false}}) {
    SCOPED_TRACE(c.asked);
    LocalTime t{};
    EXPECT_EQ(cache.find(c.asked, t), c.found);
    if (c.found) {
      EXPECT_TRUE(is_made_for(t, c.asked));
    }
  }
  cache.offer(1001, made_for(1001));
  EXPECT_FALSE(cache.find(1000, found));
  ASSERT_TRUE(cache.find(1001, found));
  EXPECT_TRUE(is_made_for(found, 1001));
}

// Readers ask for the second the writer offered last while it goes on
// offering the next ones: a reader that took fields of two offers, or the
// fields of one offer under another's second, would find a mixed conversion.
TEST(LocalSecondCache, ReadersNeverFindAConversionWrittenHalfway) {
  LocalSecondCache cache;
  std::atomic<std::int64_t> latest{0};
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> found_count{0};
  std::atomic<std::uint64_t> mixed{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::uint64_t found_here = 0;
      while (!done.load(std::memory_order_acquire)) {
        const std::int64_t second = latest.load(std::memory_order_acquire);
        LocalTime t{};
        if (!cache.find(second, t)) continue;
        ++found_here;
        if (!is_made_for(t, second)) mixed.fetch_add(1);
      }
      found_count.fetch_add(found_here);
    });
  }
  // Two writers: one of them at a time writes, the other leaves it.
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (std::int64_t second = 1 + w; second <= 400000; second += 2) {
        cache.offer(second, made_for(second));
        latest.store(second, std::memory_order_release);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(mixed.load(), 0u);
  // The readers did race the writers: many of their looks found a value.
  EXPECT_GT(found_count.load(), 0u);
}

}  // namespace
}  // namespace wj::platform

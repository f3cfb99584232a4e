// The recorder's ring: which datagrams survive as small and large ones
// arrive, and that the survivors' bytes and details are their own.
#include "recorder/datagram_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "failing_allocations.h"

namespace wj::recorder {
namespace {

// Datagram number `n` of `size` bytes: its bytes, time and addresses all
// tell its number.
std::string datagram_bytes(std::uint64_t n, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((n * 131 + i * 7) & 0xFF);
  return bytes;
}

void push_numbered(DatagramRing& ring, std::uint64_t n, std::size_t size) {
  const std::string bytes = datagram_bytes(n, size);
  Arrival arrival;
  arrival.bytes = bytes.data();
  arrival.size = bytes.size();
  arrival.receive_ns = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(n) * 1001;
  arrival.source_ip = 0x0A000000u + static_cast<std::uint32_t>(n);
  arrival.source_port = static_cast<std::uint16_t>(1000 + n);
  arrival.destination_ip = 0xE0000000u + static_cast<std::uint32_t>(n);
  arrival.destination_port = static_cast<std::uint16_t>(2000 + n);
  ring.push(arrival);
}

// The ring holds datagrams first..pushed()-1 of the sizes pushed, intact.
void expect_holds(const DatagramRing& ring, std::uint64_t first,
                  const std::vector<std::size_t>& sizes) {
  ASSERT_EQ(ring.pushed(), sizes.size());
  ASSERT_EQ(ring.size(), sizes.size() - first);
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const std::uint64_t n = first + i;
    const RingEntry& entry = ring.entry(i);
    const std::size_t size = sizes[n] < max_kept_datagram ? sizes[n] : max_kept_datagram;
    ASSERT_EQ(entry.size, size) << "datagram " << n;
    EXPECT_LE(entry.offset + entry.size, ring.byte_capacity());
    EXPECT_EQ(std::string(ring.bytes(entry), entry.size), datagram_bytes(n, size))
        << "datagram " << n;
    EXPECT_EQ(entry.receive_ns, 1'700'000'000'000'000'000 + static_cast<std::int64_t>(n) * 1001);
    EXPECT_EQ(entry.source_ip, 0x0A000000u + n);
    EXPECT_EQ(entry.source_port, 1000 + n);
    EXPECT_EQ(entry.destination_ip, 0xE0000000u + n);
    EXPECT_EQ(entry.destination_port, 2000 + n);
  }
}

struct EvictionCase {
  const char* name;
  std::size_t entries;
  std::vector<std::size_t> sizes;  // pushed in this order
  std::uint64_t first_kept;
};

void PrintTo(const EvictionCase& c, std::ostream* out) { *out << c.name; }

class RingEviction : public ::testing::TestWithParam<EvictionCase> {};

TEST_P(RingEviction, KeepsTheNewestWhole) {
  const EvictionCase& c = GetParam();
  DatagramRing ring;
  ASSERT_TRUE(ring.allocate(c.entries));
  EXPECT_EQ(ring.byte_limit(), c.entries * typical_datagram + large_datagram_room);
  EXPECT_EQ(ring.byte_capacity(), large_datagram_room);
  for (std::size_t n = 0; n < c.sizes.size(); ++n) push_numbered(ring, n, c.sizes[n]);
  expect_holds(ring, c.first_kept, c.sizes);
}

// With 4 entries the store grows to 4 * 4096 + 65536 = 81920 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingEviction,
    ::testing::Values(EvictionCase{"small_exactly_full", 4, {100, 200, 300, 400}, 0},
                      EvictionCase{"small_one_over", 4, {100, 200, 300, 400, 500}, 1},
                      EvictionCase{"small_many_over", 4, {10, 20, 30, 40, 50, 60, 70, 80, 90}, 5},
                      EvictionCase{"empty_datagrams", 4, {0, 0, 0, 0, 0, 7}, 2},
                      // Three typical ones and one of the largest fill the store to 77795.
                      EvictionCase{"bytes_full_with_large", 4, {4096, 4096, 4096, 65507}, 0},
                      // 5000 no longer fits at the end: it goes to the start, which the
                      // first (by count) and the second (by bytes) datagram leave.
                      EvictionCase{"wrap_evicts_by_bytes", 4, {4096, 4096, 4096, 65507, 5000}, 2},
                      // A second large one needs the large one's bytes and those after it.
                      EvictionCase{"two_large", 4, {4096, 4096, 4096, 65507, 5000, 65507}, 4},
                      // A datagram over what IPv4 carries is kept cut to it.
                      EvictionCase{"over_ipv4", 4, {100, 70000, 100}, 0},
                      // 3 entries: 77824 bytes, exactly filled; then one more byte, for
                      // which the oldest must go although an entry is free.
                      EvictionCase{"store_exactly_full", 3, {65507, 12317}, 0},
                      EvictionCase{"store_full_one_byte_over", 3, {65507, 12317, 1}, 1}),
    [](const ::testing::TestParamInfo<EvictionCase>& info) { return info.param.name; });

// Sizes at random, small and large: the survivors are always the newest run
// of datagrams, each intact, and the newest one is always there.
TEST(RingEviction, RandomSizesKeepTheNewestRunIntact) {
  DatagramRing ring;
  ASSERT_TRUE(ring.allocate(16));
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> kind(0, 9);
  std::vector<std::size_t> sizes;
  for (int n = 0; n < 3000; ++n) {
    const int k = kind(random);
    const std::size_t size = k == 0
                                 ? std::uniform_int_distribution<std::size_t>(20000, 65507)(random)
                             : k == 1 ? 0
                                      : std::uniform_int_distribution<std::size_t>(1, 6000)(random);
    sizes.push_back(size);
    push_numbered(ring, sizes.size() - 1, size);
    ASSERT_GE(ring.size(), 1u);
    ASSERT_LE(ring.size(), 16u);
    const std::uint64_t first = ring.pushed() - ring.size();
    expect_holds(ring, first, sizes);
    if (HasFatalFailure()) return;
  }
}

TEST(RingEviction, ClearForgetsAndKeepsTheMemory) {
  DatagramRing ring;
  ASSERT_TRUE(ring.allocate(2));
  push_numbered(ring, 0, 10);
  ring.clear();
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_EQ(ring.pushed(), 0u);
  push_numbered(ring, 0, 30);
  expect_holds(ring, 0, {30});
}

// The byte store follows what the ring holds: floods of one size into the
// largest ring, each store within twice the bytes held plus four of its
// datagrams, never past its limit, and the newest datagrams all there.
struct FloodCase {
  const char* name;
  std::size_t size;
  std::size_t byte_limit;  // asked for; ~0: none
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class RingMemory : public ::testing::TestWithParam<FloodCase> {};

TEST_P(RingMemory, StoreFollowsTheBytesHeldWithinItsLimit) {
  const FloodCase& c = GetParam();
  constexpr std::size_t entries = 16384 + 8;
  DatagramRing ring;
  ASSERT_TRUE(ring.allocate(entries, c.byte_limit));
  const std::size_t limit = ring_byte_limit(entries, c.byte_limit);
  EXPECT_EQ(ring.byte_limit(), limit);
  std::vector<std::size_t> sizes;
  std::size_t most_held = 0;
  for (std::size_t n = 0; n < 3 * entries; ++n) {
    sizes.push_back(c.size);
    push_numbered(ring, n, c.size);
    most_held = std::max(most_held, ring.bytes_held());
    ASSERT_LE(ring.byte_capacity(), limit) << "datagram " << n;
    ASSERT_LE(ring.bytes_held(), ring.byte_capacity());
    ASSERT_LE(ring.byte_capacity(), std::max(large_datagram_room, 2 * most_held + 4 * c.size))
        << "datagram " << n;
  }
  // All it can hold: every entry, or as many as the limit's bytes take.
  const std::size_t fit = std::min(entries, limit / c.size - 1);
  EXPECT_GE(ring.size(), fit);
  expect_holds(ring, ring.pushed() - ring.size(), sizes);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, RingMemory,
    ::testing::Values(FloodCase{"small_200", 200, ~std::size_t{0}},
                      FloodCase{"typical_4000", 4000, ~std::size_t{0}},
                      FloodCase{"large_8000", 8000, ~std::size_t{0}},
                      FloodCase{"large_8000_under_16_mib", 8000, std::size_t{16} << 20},
                      FloodCase{"typical_4000_under_1_mib", 4000, std::size_t{1} << 20},
                      // A limit below one datagram of the largest size is raised to it.
                      FloodCase{"limit_below_one_large", 200, 1000}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

// No memory for a larger store: the ring goes on in the one it has, asks no
// more, and keeps the newest datagrams intact.
TEST(RingMemory, RefusedGrowthKeepsRecordingInTheStoreItHas) {
  DatagramRing ring;
  ASSERT_TRUE(ring.allocate(1000));
  std::vector<std::size_t> sizes;
  const long refused_before = test::FailingAllocations::refused();
  {
    const test::FailingAllocations failing(large_datagram_room + 1);
    for (std::size_t n = 0; n < 200; ++n) {
      sizes.push_back(1500);
      push_numbered(ring, n, 1500);
    }
  }
  EXPECT_EQ(test::FailingAllocations::refused(), refused_before + 1) << "asked once";
  EXPECT_EQ(ring.byte_capacity(), large_datagram_room);
  EXPECT_EQ(ring.size(), large_datagram_room / 1500 - 1);
  expect_holds(ring, ring.pushed() - ring.size(), sizes);
}

}  // namespace
}  // namespace wj::recorder

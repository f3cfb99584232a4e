// The recorder's ring: which datagrams survive as small and large ones
// arrive, and that the survivors' bytes and details are their own.
#include "recorder/datagram_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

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
  EXPECT_EQ(ring.byte_capacity(), c.entries * typical_datagram + large_datagram_room);
  for (std::size_t n = 0; n < c.sizes.size(); ++n) push_numbered(ring, n, c.sizes[n]);
  expect_holds(ring, c.first_kept, c.sizes);
}

// With 4 entries the store holds 4 * 4096 + 65536 = 81920 bytes.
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

}  // namespace
}  // namespace wj::recorder

// price_check: every unsigned 32-bit feed price through each price
// conversion of the decoders (feed_price, both lanes of feed_price_pair and
// every level of convert_book_side), each compared bit for bit with
// x / 1000.0. Also checks that convert_book_side copies the quantities bit
// for bit. Prints the first mismatches and fails if there is any.
// Usage: price_check [THREADS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "decode/feed_fields.h"

namespace {

// Read at run time, so that the reference is a real division.
volatile double thousand = 1000.0;

std::uint64_t bits_of(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

std::atomic<std::uint64_t> mismatches{0};

void report(const char* what, std::uint32_t x, double got, double want) {
  if (mismatches.fetch_add(1) < 10) {
    std::printf("%s(%" PRIu32 ") = %a, x / 1000.0 = %a\n", what, x, got, want);
  }
}

void put_u32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void put_u64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// Checks x = first, first + 1, ... up to and including last.
void check_range(std::uint64_t first, std::uint64_t last) {
  const double divisor = thousand;
  char a[4];
  char b[4];
  char levels[wj::decode::book_depth * wj::decode::feed_level_size];
  BookLevel side[wj::decode::book_depth];
  for (std::uint64_t base = first; base <= last; base += wj::decode::book_depth) {
    const std::uint64_t n = std::min<std::uint64_t>(wj::decode::book_depth, last - base + 1);
    for (std::uint64_t j = 0; j < wj::decode::book_depth; ++j) {
      // Past `last` the levels repeat it.
      const auto x = static_cast<std::uint32_t>(base + std::min(j, n - 1));
      char* level = levels + j * wj::decode::feed_level_size;
      put_u32(level + wj::decode::feed_level_price, x);
      put_u64(level + wj::decode::feed_level_quantity,
              0x8000000000000001u * x ^ 0x7ff8000000000001u);
    }
    wj::decode::convert_book_side(side, levels);
    for (std::uint64_t j = 0; j < n; ++j) {
      const auto x = static_cast<std::uint32_t>(base + j);
      const double want = x / divisor;
      put_u32(a, x);
      put_u32(b, ~x);
      const double one = wj::decode::feed_price(a);
      const wj::decode::PricePair pair = wj::decode::feed_price_pair(a, b);
      const wj::decode::PricePair swapped = wj::decode::feed_price_pair(b, a);
      if (bits_of(one) != bits_of(want)) report("feed_price", x, one, want);
      if (bits_of(pair.a) != bits_of(want)) report("feed_price_pair, first", x, pair.a, want);
      if (bits_of(swapped.b) != bits_of(want)) {
        report("feed_price_pair, second", x, swapped.b, want);
      }
      if (bits_of(side[j].price) != bits_of(want)) {
        report("convert_book_side", x, side[j].price, want);
      }
      const std::uint64_t quantity = 0x8000000000000001u * x ^ 0x7ff8000000000001u;
      if (static_cast<std::uint64_t>(side[j].quantity) != quantity) {
        if (mismatches.fetch_add(1) < 10) {
          std::printf("convert_book_side(%" PRIu32 "): quantity not copied\n", x);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;
  if (threads == 0) threads = std::min(6u, std::max(1u, std::thread::hardware_concurrency()));
  const auto start = std::chrono::steady_clock::now();
  constexpr std::uint64_t inputs = std::uint64_t{1} << 32;
  // Chunks of a multiple of the book depth, so only the last one is short.
  const std::uint64_t chunk =
      (inputs / threads + wj::decode::book_depth) / wj::decode::book_depth * wj::decode::book_depth;
  std::vector<std::thread> workers;
  for (std::uint64_t first = 0; first < inputs; first += chunk) {
    workers.emplace_back(check_range, first, std::min(first + chunk, inputs) - 1);
  }
  for (auto& w : workers) w.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("price_check: %" PRIu64
              " inputs through 4 conversions on %u threads in %.1f s: %" PRIu64 " mismatches\n",
              inputs, threads, seconds, mismatches.load());
  return mismatches.load() == 0 ? 0 : 1;
}

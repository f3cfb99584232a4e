// The single-writer stores behind the counters file: each field is a 64-bit
// word that one thread writes with relaxed atomic stores (a plain move on
// x86-64, never a lock or a read-modify-write instruction) and any reader,
// in any process, loads whole.
#ifndef WJ2RV_LEVEL2_STATS_COUNTER_CELLS_H
#define WJ2RV_LEVEL2_STATS_COUNTER_CELLS_H

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wj2rv_stats.h"

namespace wj::stats {

static_assert(std::atomic_ref<std::uint64_t>::required_alignment == alignof(std::uint64_t));
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

template <class T>
inline T load(const T& cell) noexcept {
  return std::atomic_ref<T>(const_cast<T&>(cell)).load(std::memory_order_relaxed);
}

template <class T>
inline void store(T& cell, T value) noexcept {
  std::atomic_ref<T>(cell).store(value, std::memory_order_relaxed);
}

// Adds `n` to a cell only this thread writes: a load and a store, not an
// atomic increment.
inline void add(std::uint64_t& cell, std::uint64_t n) noexcept { store(cell, load(cell) + n); }

// Stores `text` into a text field of whole 64-bit words, cut to leave a
// zero at its end and zero-padded, one word at a time: a reader that loads
// the field word by word while it changes sees each word old or new, and the
// last byte always zero.
template <std::size_t N>
inline void store_text(char (&field)[N], const char* text) noexcept {
  static_assert(N % 8 == 0 && alignof(std::uint64_t) == 8);
  char padded[N] = {};
  std::size_t n = 0;
  while (n < N - 1 && text[n] != '\0') ++n;
  std::memcpy(padded, text, n);
  auto* words = reinterpret_cast<std::uint64_t*>(field);
  for (std::size_t w = 0; w < N / 8; ++w) {
    std::uint64_t word;
    std::memcpy(&word, padded + 8 * w, 8);
    store(words[w], word);
  }
}

// The bucket of `ns` in a wj_stats_histogram (see its layout): with x = ns
// - 1, the top bit of x picks the power of two and the three bits below it
// the sub-bucket; 0 and 1 go to bucket 0, anything above 2^40 to the last.
constexpr unsigned histogram_bucket(std::uint64_t ns) noexcept {
  static_assert(WJ_STATS_SUB_BUCKETS == 8, "three bits below the top one");
  if (ns <= 1) return 0;
  const std::uint64_t x = ns - 1;
  if (x < 8) return static_cast<unsigned>(x);
  const unsigned group = static_cast<unsigned>(std::bit_width(x)) - 4;
  const unsigned bucket = 8 + 8 * group + static_cast<unsigned>(x >> group) - 8;
  return bucket < WJ_STATS_BUCKETS - 1 ? bucket : WJ_STATS_BUCKETS - 1;
}

// The largest value bucket `b` counts (its inclusive upper bound); the last
// bucket has none: UINT64_MAX.
inline std::uint64_t histogram_bucket_upper(unsigned b) noexcept {
  return wj_stats_bucket_upper(b);
}

inline void record(wj_stats_histogram& h, std::uint64_t ns) noexcept {
  add(h.buckets[histogram_bucket(ns)], 1);
  add(h.count, 1);
  add(h.sum_ns, ns);
  if (ns > load(h.max_ns)) store(h.max_ns, ns);
}

// The 64-bit total of a 32-bit wrapping count: `total`'s low 32 bits are the
// count as last seen; `seen`, a later reading, moves it forward by the
// distance between the two modulo 2^32. A reading older than the total (the
// distance is 2^31 or more "forward", i.e. it lies behind) leaves it as it
// is: the kernel stamps each datagram with the count at its queueing, so a
// datagram received after a direct reading can carry an older figure.
constexpr std::uint64_t advance_wrapping_count(std::uint64_t total, std::uint32_t seen) noexcept {
  const std::uint32_t distance = seen - static_cast<std::uint32_t>(total);
  return distance < 0x8000'0000u ? total + distance : total;
}

// Moves the kernel_drops cell of a market forward to the kernel's 32-bit
// reading `seen`. This cell alone has two writers, the datagram path and the
// heartbeat, which may run on two threads of one Proactor: a compare and
// swap that only moves it forward keeps it right, and it runs only when the
// reading differs from the cell's low bits (after drops), never per datagram
// otherwise.
inline void advance_kernel_drops(std::int64_t& cell, std::uint32_t seen) noexcept {
  std::atomic_ref<std::int64_t> total(cell);
  std::int64_t old = total.load(std::memory_order_relaxed);
  if (old < 0 || static_cast<std::uint32_t>(old) == seen) return;
  for (;;) {
    const auto next =
        static_cast<std::int64_t>(advance_wrapping_count(static_cast<std::uint64_t>(old), seen));
    if (next == old || total.compare_exchange_weak(old, next, std::memory_order_relaxed)) return;
  }
}

}  // namespace wj::stats

#endif

// What a latency histogram costs the receiver per datagram, before and after
// the log-linear buckets, in one run: each datagram records two durations
// (its callback's and its own). `power_of_two` is the layout 3 histogram
// (48 buckets, one per power of two), kept here as the baseline;
// `log_linear` is the counters' own record() (305 buckets, eight per power
// of two). The durations are a fixed spread from 1 us to 1 ms, as the
// callback and datagram times of a busy host are.
#include <benchmark/benchmark.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "stats/counter_cells.h"

namespace {

// The layout 3 histogram and its bucket rule, as it was.
struct PowerOfTwoHistogram {
  std::uint64_t count = 0, sum_ns = 0, max_ns = 0;
  std::array<std::uint64_t, 48> buckets{};
};

constexpr unsigned power_of_two_bucket(std::uint64_t ns) {
  const unsigned i = ns <= 1 ? 0u : static_cast<unsigned>(std::bit_width(ns - 1));
  return i < 47 ? i : 47;
}

void record_power_of_two(PowerOfTwoHistogram& h, std::uint64_t ns) {
  using wj::stats::add;
  using wj::stats::load;
  using wj::stats::store;
  add(h.buckets[power_of_two_bucket(ns)], 1);
  add(h.count, 1);
  add(h.sum_ns, ns);
  if (ns > load(h.max_ns)) store(h.max_ns, ns);
}

// 4096 durations spread evenly in log from 1 us to 1 ms.
std::vector<std::uint64_t> durations() {
  std::vector<std::uint64_t> out;
  std::uint64_t state = 7;
  for (int i = 0; i < 4096; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const double exponent = 3.0 + 3.0 * static_cast<double>(state >> 11) / 9007199254740992.0;
    out.push_back(static_cast<std::uint64_t>(std::pow(10.0, exponent)));
  }
  return out;
}

void per_datagram(benchmark::State& state) {
  state.counters["ns_per_datagram"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void bm_power_of_two(benchmark::State& state) {
  const std::vector<std::uint64_t> ns = durations();
  PowerOfTwoHistogram callback, datagram;
  std::size_t i = 0;
  for (auto _ : state) {
    record_power_of_two(callback, ns[i++ & 4095]);
    record_power_of_two(datagram, ns[i++ & 4095]);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(callback.count + datagram.count);
  per_datagram(state);
}

void bm_log_linear(benchmark::State& state) {
  const std::vector<std::uint64_t> ns = durations();
  wj_stats_histogram callback{}, datagram{};
  std::size_t i = 0;
  for (auto _ : state) {
    wj::stats::record(callback, ns[i++ & 4095]);
    wj::stats::record(datagram, ns[i++ & 4095]);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(callback.count + datagram.count);
  per_datagram(state);
}

}  // namespace

BENCHMARK(bm_power_of_two);
BENCHMARK(bm_log_linear);
BENCHMARK_MAIN();

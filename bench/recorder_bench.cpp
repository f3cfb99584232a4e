// What the flight recorder adds to a receiver's work per datagram: the copy
// of a datagram into a ring of 1024, with its time and addresses, against
// the same loop without the recorder. No trigger: clean traffic writes no
// file, so this is the whole cost on the receiver thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "decode/market.h"
#include "recorder/flight_recorder.h"

namespace {

constexpr std::uint32_t ring = 1024;

// Distinct datagrams, so that every copy reads bytes the way a receiver
// reads a fresh datagram from its read block.
std::vector<std::vector<char>> datagrams(std::size_t size) {
  std::vector<std::vector<char>> out(64, std::vector<char>(size));
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::size_t b = 0; b < size; ++b) out[i][b] = static_cast<char>(i * 31 + b);
  }
  return out;
}

void bm_record(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const auto sources = datagrams(size);
  wj::recorder::MarketRecorder recorder(wj::decode::Market::sh, nullptr, ring);
  if (!recorder.enabled()) {
    state.SkipWithError("no memory for the rings");
    return;
  }
  wj::recorder::Arrival arrival;
  arrival.size = size;
  arrival.source_ip = 0x0a000001;
  arrival.source_port = 40000;
  arrival.destination_ip = 0xe0010203;
  arrival.destination_port = 10004;
  std::int64_t now = 1'766'000'000'000'000'000;
  std::size_t i = 0;
  for (auto _ : state) {
    arrival.bytes = sources[i++ % sources.size()].data();
    arrival.receive_ns = now += 3000;
    recorder.record(arrival);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
  state.counters["ns_per_datagram"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(bm_record)->Arg(200)->Arg(1400)->Arg(4000);
BENCHMARK_MAIN();

// decode_bench: the SH and SZ packet decoders against the floor of their work.
//
// Each case decodes one realistic datagram built by the feed encoder through
// decode_packet with the market's table, as the receiver calls it, into a
// market state of its own, with a clock under which every record passes. The
// record sink reads every delivered record. Beside each case runs its floor:
// the same datagram's bytes read once and the same number of zeroed 492-byte
// records written and handed to the same callback, the work no decoder avoids.
// After the runs a table gives ns per record, feed bytes per second and the
// ratio of each decoder to its floor (medians when repetitions are asked for).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/feed_decoder.h"
#include "decode/quote_record.h"
#include "decode/sh_records.h"
#include "decode/sz_records.h"
#include "feed_encoder.h"
#include "stats/receiver_counters.h"
#include "stats/stats_file.h"

namespace {

using wj::decode::Market;
using wj::feed::PacketBuilder;

constexpr std::int32_t market_date = 20240315;
constexpr std::uint32_t market_time = 103000;  // HHMMSS
constexpr std::size_t datagram_limit = 4000;

// The local clock the decoders see: the market clock's own moment, so the
// time test passes every record.
constexpr wj::platform::LocalTime local_moment{2024, 3, 15, 10, 30, 0};

// What the record sink read; printed at the end so no read can be dropped.
struct CallbackReads {
  std::uint64_t digest = 0;
  std::uint64_t records = 0;
};

// Reads fields from the first, middle and last cache lines of every record.
void read_records(CallbackReads& reads, const ExtHqRecord* records, int count, int record_size) {
  std::uint64_t digest = reads.digest;
  for (int i = 0; i < count; ++i) {
    const ExtHqRecord& r = records[i];
    std::uint64_t px1 = 0;
    std::memcpy(&px1, &r.px1, sizeof px1);
    digest += static_cast<std::uint64_t>(r.hq_time) ^ px1 ^ static_cast<std::uint64_t>(r.total2) ^
              static_cast<std::uint64_t>(r.side2[9].quantity) ^
              static_cast<std::uint64_t>(r.count_field);
  }
  reads.digest = digest;
  reads.records += static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(record_size) /
                   EXT_HQ_RECORD_SIZE;
}

struct Case {
  std::string name;
  Market market;
  std::vector<char> bytes;
  std::size_t records = 0;  // the records the decoder delivers
};

wj::feed::Code code_of(std::mt19937& random) {
  char text[7];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(600000 + random() % 100000));
  return wj::feed::make_code(text);
}

wj::feed::Side side_of(std::mt19937& random, std::uint32_t base, int step) {
  wj::feed::Side side{};
  for (std::size_t i = 0; i < side.size(); ++i) {
    side[i].price = base + static_cast<std::uint32_t>(step * static_cast<int>(i) * 10);
    side[i].quantity = 100 * static_cast<std::int64_t>(1 + random() % 5000);
  }
  return side;
}

wj::feed::ShBook sh_book(std::mt19937& random) {
  wj::feed::ShBook b;
  b.code = code_of(random);
  const std::uint32_t last = 5000 + static_cast<std::uint32_t>(random() % 95000);
  b.px1 = last;
  b.px2 = last - 120;
  b.px3 = last + 340;
  b.px4 = last - 410;
  b.total1 = static_cast<float>(random() % 10000000);
  b.total2 = static_cast<std::int64_t>(random()) * 1000;
  b.count_field = static_cast<std::int32_t>(random() % 100000);
  b.side1 = side_of(random, last - 10, -1);
  b.side2 = side_of(random, last + 10, 1);
  b.scaled = static_cast<std::uint32_t>(random() % 1000000);
  return b;
}

wj::feed::SzBook sz_book(std::mt19937& random) {
  wj::feed::SzBook b;
  b.code = code_of(random);
  const std::uint32_t last = 5000 + static_cast<std::uint32_t>(random() % 95000);
  b.px1 = last;
  b.px2 = last - 120;
  b.px3 = last + 340;
  b.px4 = last - 410;
  b.total1 = static_cast<double>(random() % 100000000) * 1.25;
  b.total2 = static_cast<std::int64_t>(random()) * 1000;
  b.count_field = static_cast<std::int32_t>(random() % 100000);
  b.side1 = side_of(random, last - 10, -1);
  b.side2 = side_of(random, last + 10, 1);
  b.scaled = static_cast<std::uint32_t>(random() % 1000000);
  return b;
}

wj::feed::ShSummary sh_summary(std::mt19937& random) {
  wj::feed::ShSummary s;
  s.code = code_of(random);
  s.px1 = 5000 + static_cast<std::uint32_t>(random() % 95000);
  s.px2 = s.px1 - 50;
  s.px3 = s.px1 + 70;
  s.px4 = s.px1 - 90;
  s.total1 = static_cast<float>(random() % 10000000);
  s.total2 = static_cast<std::int64_t>(random()) * 100;
  return s;
}

wj::feed::SzSummary sz_summary(std::mt19937& random) {
  wj::feed::SzSummary s;
  s.code = code_of(random);
  s.px1 = 5000 + static_cast<std::uint32_t>(random() % 95000);
  s.px2 = s.px1 - 50;
  s.px3 = s.px1 + 70;
  s.px4 = s.px1 - 90;
  s.total1 = static_cast<double>(random() % 100000000) * 0.5;
  s.total2 = static_cast<std::int64_t>(random()) * 100;
  return s;
}

wj::feed::ShType8 sh_type8(std::mt19937& random) {
  wj::feed::ShType8 t;
  t.code = code_of(random);
  t.price = 5000 + static_cast<std::uint32_t>(random() % 95000);
  t.quantity = 100 * static_cast<std::int64_t>(random() % 5000);
  t.side2_extra = 100 * static_cast<std::int64_t>(random() % 5000);
  t.side1_extra = 100 * static_cast<std::int64_t>(random() % 5000);
  return t;
}

PacketBuilder started(Market market) {
  PacketBuilder p;
  p.header().clock(market, market_date, market_time);
  return p;
}

// A clock record, then as many book records as fit in datagram_limit bytes.
Case book_heavy(Market market) {
  std::mt19937 random(market == Market::sh ? 11 : 12);
  Case c{market == Market::sh ? "sh_book_heavy" : "sz_book_heavy", market, {}, 0};
  PacketBuilder p = started(market);
  const std::size_t length = wj::feed::record_length(market, '2');
  while (p.size() + length <= datagram_limit) {
    if (market == Market::sh) {
      p.record(sh_book(random));
    } else {
      p.record(sz_book(random));
    }
    ++c.records;
  }
  c.bytes = p.bytes();
  return c;
}

// Summaries, SH type-8 records and books among the skipped types, until the
// next group would pass datagram_limit.
Case mixed(Market market) {
  std::mt19937 random(market == Market::sh ? 21 : 22);
  Case c{market == Market::sh ? "sh_mixed" : "sz_mixed", market, {}, 0};
  PacketBuilder p = started(market);
  const std::string skipped = market == Market::sh ? "034567" : "034578";
  std::size_t turn = 0;
  for (;;) {
    const char skip = skipped[turn % skipped.size()];
    const std::size_t group =
        market == Market::sh
            ? 2 * wj::feed::record_length(market, '1') + wj::feed::record_length(market, '8') +
                  wj::feed::record_length(market, skip)
            : 2 * wj::feed::record_length(market, '1') + wj::feed::record_length(market, skip);
    if (p.size() + group > datagram_limit) break;
    if (market == Market::sh) {
      p.record(sh_summary(random)).record(sh_type8(random)).record(sh_summary(random));
      c.records += 3;
    } else {
      p.record(sz_summary(random)).record(sz_summary(random));
      c.records += 2;
    }
    p.skipped(market, skip, 'x');
    ++turn;
  }
  c.bytes = p.bytes();
  return c;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all{book_heavy(Market::sh), mixed(Market::sh),
                                     book_heavy(Market::sz), mixed(Market::sz)};
  return all;
}

void reading_sink(void* reads, const ExtHqRecord* records, int count, int record_size) {
  read_records(*static_cast<CallbackReads*>(reads), records, count, record_size);
}

void set_counters(benchmark::State& state, const Case& c) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes.size()));
  state.counters["ns_per_record"] = benchmark::Counter(
      static_cast<double>(c.records) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["records"] = static_cast<double>(c.records);
  state.counters["bytes"] = static_cast<double>(c.bytes.size());
}

void bm_decode(benchmark::State& state, const Case* c, CallbackReads* reads) {
  const auto market_state = std::make_unique<wj::decode::MarketState>();
  const wj::decode::DecodeContext context{wj::decode::make_sys_clock(local_moment),
                                          wj::decode::RecordSink{&reading_sink, reads},
                                          wj::decode::LogSink{}, *market_state, nullptr};
  const wj::decode::MarketFeed& feed = wj::decode::market_feed(c->market);
  // The exactly sized heap copy the receiver's packet buffer stands for.
  const std::vector<char> packet = c->bytes;
  const std::uint64_t before = reads->records;
  for (auto _ : state) {
    wj::decode::decode_packet(feed, packet.data(), packet.size(), context);
    benchmark::ClobberMemory();
  }
  const std::uint64_t delivered = reads->records - before;
  if (delivered != state.iterations() * c->records) {
    state.SkipWithError("the decoder did not deliver every record");
  }
  set_counters(state, *c);
}

// The counters on, in the same run as decode/: `tally` adds only the
// decoder's counting hook (the walk's tally into the market's block);
// `counted` does all the receiver's counting around one datagram: its
// completion, the timed and counted delivery, the tally, the clock and the
// datagram's time.
enum class Counting { tally, counted };

wj::stats::StatsFile* bench_stats_file() {
  static wj::stats::StatsFile* file = [] {
    const auto path = std::filesystem::temp_directory_path() /
                      ("decode_bench." + std::to_string(::getpid()) + ".stats");
    wj::stats::StatsFile* made = wj::stats::StatsFile::open(path.c_str());
    std::filesystem::remove(path);  // the mapping stays
    return made;
  }();
  return file;
}

void bm_decode_counting(benchmark::State& state, const Case* c, CallbackReads* reads,
                        Counting counting) {
  wj::stats::ReceiverCounters counters;
  counters.attach(bench_stats_file(), c->market);
  counters.opened(ACE_INVALID_HANDLE, 0, 0);
  if (!counters.counting()) {
    state.SkipWithError("no counters file");
    return;
  }
  const auto market_state = std::make_unique<wj::decode::MarketState>();
  const wj::decode::SysClock now = wj::decode::make_sys_clock(local_moment);
  const wj::decode::RecordSink sink{&reading_sink, reads};
  const wj::decode::MarketFeed& feed = wj::decode::market_feed(c->market);
  const std::vector<char> packet = c->bytes;
  const std::uint64_t before = reads->records;
  for (auto _ : state) {
    if (counting == Counting::tally) {
      const wj::decode::DecodeContext context{now, sink, wj::decode::LogSink{}, *market_state,
                                              nullptr};
      counters.count_packet(wj::decode::decode_packet(feed, packet.data(), packet.size(), context));
    } else {
      counters.start_completion(wj::decode::DatagramFacts{});
      counters.count_read(true, packet.size(), true);
      const wj::decode::DecodeContext context{now, counters.records(sink), wj::decode::LogSink{},
                                              *market_state, nullptr};
      counters.count_packet(wj::decode::decode_packet(feed, packet.data(), packet.size(), context));
      counters.end_completion(now, market_state->clock);
    }
    benchmark::ClobberMemory();
  }
  if (reads->records - before != state.iterations() * c->records) {
    state.SkipWithError("the decoder did not deliver every record");
  }
  set_counters(state, *c);
}

// The floor: every feed byte loaded once (eight at a time), then `records`
// zeroed records written into the batch and handed to the callback.
void bm_floor(benchmark::State& state, const Case* c, CallbackReads* reads) {
  const std::vector<char> packet = c->bytes;
  const auto market_state = std::make_unique<wj::decode::MarketState>();
  wj::decode::MarketState& target = *market_state;
  const std::size_t out_bytes = c->records * sizeof(ExtHqRecord);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    const char* p = packet.data();
    std::size_t left = packet.size();
    for (; left >= 8; p += 8, left -= 8) sum += wj::decode::load_le<std::uint64_t>(p);
    for (; left > 0; ++p, --left) sum += static_cast<unsigned char>(*p);
    benchmark::DoNotOptimize(sum);
    std::memset(target.batch.slots, 0, out_bytes);
    benchmark::ClobberMemory();
    read_records(*reads, target.batch.slots, static_cast<int>(c->records), EXT_HQ_RECORD_SIZE);
  }
  set_counters(state, *c);
}

// Keeps every run's figures and prints the decoder/floor table at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  explicit TableReporter(const CallbackReads& reads) : reads_(reads) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      Figures& f = figures_[run.run_name.function_name + run.run_name.args];
      if (!aggregate && f.from_median) continue;
      if (aggregate && !f.from_median) f = Figures{};
      f.from_median = aggregate;
      const double ns =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      // Keep the median's figure, or the fastest of plain repetitions.
      if (f.ns_per_datagram == 0 || ns < f.ns_per_datagram) f.ns_per_datagram = ns;
      f.records = run.counters.at("records").value;
      f.bytes = run.counters.at("bytes").value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\n| case | bytes | records | decode ns/record | decode GB/s | floor ns/record | "
        "floor GB/s | decode / floor |\n|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Case& c : cases()) {
      const auto d = figures_.find("decode/" + c.name);
      const auto f = figures_.find("floor/" + c.name);
      if (d == figures_.end() || f == figures_.end()) continue;
      const double dn = d->second.ns_per_datagram;
      const double fn = f->second.ns_per_datagram;
      std::printf("| %s | %.0f | %.0f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", c.name.c_str(),
                  d->second.bytes, d->second.records, dn / d->second.records, d->second.bytes / dn,
                  fn / f->second.records, f->second.bytes / fn, dn / fn);
    }
    std::printf(
        "\n| case | decode ns/datagram | + tally ns/datagram | tally / decode | + all counters "
        "ns/datagram | counted / decode |\n|---|---:|---:|---:|---:|---:|\n");
    for (const Case& c : cases()) {
      const auto d = figures_.find("decode/" + c.name);
      const auto t = figures_.find("decode_tally/" + c.name);
      const auto a = figures_.find("decode_counted/" + c.name);
      if (d == figures_.end() || t == figures_.end() || a == figures_.end()) continue;
      const double dn = d->second.ns_per_datagram;
      std::printf("| %s | %.0f | %.0f | %.3f | %.0f | %.3f |\n", c.name.c_str(), dn,
                  t->second.ns_per_datagram, t->second.ns_per_datagram / dn,
                  a->second.ns_per_datagram, a->second.ns_per_datagram / dn);
    }
    std::printf("\n(callback digest %llu over %llu records)\n",
                static_cast<unsigned long long>(reads_.digest),
                static_cast<unsigned long long>(reads_.records));
  }

 private:
  struct Figures {
    double ns_per_datagram = 0;
    double records = 0;
    double bytes = 0;
    bool from_median = false;
  };
  const CallbackReads& reads_;
  std::map<std::string, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  CallbackReads reads;
  for (const Case& c : cases()) {
    benchmark::RegisterBenchmark(("decode/" + c.name).c_str(), bm_decode, &c, &reads);
    benchmark::RegisterBenchmark(("floor/" + c.name).c_str(), bm_floor, &c, &reads);
    benchmark::RegisterBenchmark(("decode_tally/" + c.name).c_str(), bm_decode_counting, &c, &reads,
                                 Counting::tally);
    benchmark::RegisterBenchmark(("decode_counted/" + c.name).c_str(), bm_decode_counting, &c,
                                 &reads, Counting::counted);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter(reads);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

#include "market_model.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <type_traits>

namespace wj::tools {
namespace {

constexpr std::uint32_t tick = 10;  // 0.01 yuan in thousandths

constexpr std::array<const char*, 5> sh_prefixes = {"600", "601", "603", "605", "688"};
constexpr std::array<const char*, 5> sz_prefixes = {"000", "001", "002", "003", "300"};
// 000000 is no SZ code: one code fewer than the ranges hold.
static_assert(sh_prefixes.size() * 1000 - 1 == max_instruments);

// The types each market carries but the plug-in skips.
constexpr std::array<char, 6> sh_skipped = {'0', '3', '4', '5', '6', '7'};
// SZ lists '8' because type8 records are built for SH only.
constexpr std::array<char, 6> sz_skipped = {'0', '3', '4', '5', '7', '8'};

}  // namespace

// The state is a counter stepping by an odd constant, so it passes through all 2^64 values before
// repeating; the shifts and multiplies scramble only the returned copy. Unsigned wraparound is
// part of the algorithm.
std::uint64_t Random::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::vector<char> encode_record(decode::Market market, const ModelRecord& record) {
  return std::visit(
      [market](const auto& r) -> std::vector<char> {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, SkippedRecord>) {
          return feed::PacketBuilder().skipped(market, r.type, r.fill).bytes();
        } else {
          return feed::encode(r);
        }
      },
      record);
}

char record_type(const ModelRecord& record) {
  // The case numbers are positions in the ModelRecord variant, so reordering or inserting an
  // alternative means renumbering them here.
  switch (record.index()) {
    case 0:
    case 3:
      return '1';
    case 1:
    case 4:
      return '2';
    case 2:
      return '8';
    default:
      return std::get<SkippedRecord>(record).type;
  }
}

MarketModel::MarketModel(decode::Market market, std::size_t instruments, std::uint64_t seed)
    : market_(market), random_(seed * 2 + (market == decode::Market::sz ? 1 : 0)) {
  const auto& prefixes = market == decode::Market::sh ? sh_prefixes : sz_prefixes;
  std::vector<feed::Code> pool;
  pool.reserve(max_instruments);
  for (const char* prefix : prefixes) {
    for (int n = 0; n < 1000; ++n) {
      char text[8];
      std::snprintf(text, sizeof text, "%s%03d", prefix, n);
      if (std::string_view(text) == "000000") continue;
      pool.push_back(feed::make_code(text));
    }
  }
  // A partial Fisher-Yates shuffle picks the universe.
  const std::size_t count = std::min(instruments, pool.size());
  for (std::size_t i = 0; i < count; ++i) {
    std::swap(pool[i], pool[i + random_.below(pool.size() - i)]);
  }
  codes_.assign(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(count));
  std::sort(codes_.begin(), codes_.end());

  instruments_.reserve(count);
  for (const feed::Code& code : codes_) {
    Instrument in;
    in.code = code;
    in.prev_close = static_cast<std::uint32_t>(200 + random_.below(14800)) * tick;  // 2 .. 150 yuan
    in.open = in.high = in.low = in.last = in.prev_close;
    instruments_.push_back(in);
  }
}

void MarketModel::walk(Instrument& in) {
  // The limit is rounded down to a whole tick: prev_close 12340 gives 1230, so last stays within
  // 11110 and 13570.
  const std::uint32_t limit = in.prev_close / 10 / tick * tick;
  const std::uint32_t floor = std::max(in.prev_close - limit, 10 * tick);
  const std::uint32_t ceiling = in.prev_close + limit;
  const int steps = static_cast<int>(random_.below(5)) - 2;
  // Signed 64-bit arithmetic, because steps runs from -2 to 2 while last and tick are unsigned.
  const std::int64_t next = std::int64_t{in.last} + std::int64_t{steps} * tick;
  in.last = static_cast<std::uint32_t>(std::clamp<std::int64_t>(next, floor, ceiling));
  in.high = std::max(in.high, in.last);
  in.low = std::min(in.low, in.last);
  const std::int64_t traded = 100 * static_cast<std::int64_t>(random_.below(200));
  in.volume += traded;
  // Shares times thousandths, divided by 1000, gives yuan: 300 shares at 12340 add 3702. The
  // totals are never reset between cycles.
  in.turnover += static_cast<double>(traded) * in.last / 1000.0;
  in.trades += static_cast<std::int32_t>(random_.below(20));
}

feed::Side MarketModel::bids(const Instrument& in) {
  feed::Side side{};
  for (std::size_t i = 0; i < side.size(); ++i) {
    const std::uint32_t step = static_cast<std::uint32_t>(i) * tick;
    // The best bid equals last and the best ask is one tick above it. The test keeps the unsigned
    // subtraction from wrapping: with last at 30 the fourth level would be 0.
    side[i].price = in.last > step ? in.last - step : 0;
    side[i].quantity = 100 * static_cast<std::int64_t>(1 + random_.below(500));
  }
  return side;
}

feed::Side MarketModel::asks(const Instrument& in) {
  feed::Side side{};
  for (std::size_t i = 0; i < side.size(); ++i) {
    side[i].price = in.last + static_cast<std::uint32_t>(i + 1) * tick;
    side[i].quantity = 100 * static_cast<std::int64_t>(1 + random_.below(500));
  }
  return side;
}

// px1 last, px2 open, px3 high, px4 low; total1 turnover, total2 volume,
// count_field trades, scaled the volume in thousands of shares.
ModelRecord MarketModel::book(const Instrument& in) {
  const auto scaled = static_cast<std::uint32_t>(in.volume / 1000);
  if (market_ == decode::Market::sh) {
    feed::ShBook b;
    b.code = in.code;
    b.px1 = in.last, b.px2 = in.open, b.px3 = in.high, b.px4 = in.low;
    b.total1 = static_cast<float>(in.turnover);
    b.total2 = in.volume;
    b.count_field = in.trades;
    b.side1 = bids(in);
    b.side2 = asks(in);
    b.scaled = scaled;
    return b;
  }
  feed::SzBook b;
  b.code = in.code;
  b.px1 = in.last, b.px2 = in.open, b.px3 = in.high, b.px4 = in.low;
  b.total1 = in.turnover;
  b.total2 = in.volume;
  b.count_field = in.trades;
  b.side1 = bids(in);
  b.side2 = asks(in);
  b.scaled = scaled;
  return b;
}

ModelRecord MarketModel::summary(const Instrument& in) {
  if (market_ == decode::Market::sh) {
    feed::ShSummary s;
    s.code = in.code;
    s.px1 = in.last, s.px2 = in.open, s.px3 = in.high, s.px4 = in.low;
    s.total1 = static_cast<float>(in.turnover);
    s.total2 = in.volume;
    return s;
  }
  feed::SzSummary s;
  s.code = in.code;
  s.px1 = in.last, s.px2 = in.open, s.px3 = in.high, s.px4 = in.low;
  s.total1 = in.turnover;
  s.total2 = in.volume;
  return s;
}

ModelRecord MarketModel::type8(const Instrument& in) {
  feed::ShType8 t;
  t.code = in.code;
  t.price = in.last;
  t.quantity = 100 * static_cast<std::int64_t>(1 + random_.below(100));
  t.side2_extra = 100 * static_cast<std::int64_t>(random_.below(100));
  t.side1_extra = 100 * static_cast<std::int64_t>(random_.below(100));
  return t;
}

ModelRecord MarketModel::skipped() {
  const auto& types = market_ == decode::Market::sh ? sh_skipped : sz_skipped;
  SkippedRecord s;
  s.type = types[random_.below(types.size())];
  s.fill = static_cast<char>(random_.below(256));
  return s;
}

std::vector<ModelRecord> MarketModel::next_cycle() {
  std::vector<ModelRecord> records;
  records.reserve(instruments_.size() * 3 / 2 + 8);
  for (std::size_t i = 0; i < instruments_.size(); ++i) {
    Instrument& in = instruments_[i];
    walk(in);
    records.push_back(book(in));
    if (i % 4 == 0) records.push_back(summary(in));
    if (market_ == decode::Market::sh && i % 8 == 3) records.push_back(type8(in));
    if (random_.below(10) == 0) records.push_back(skipped());
  }
  return records;
}

}  // namespace wj::tools

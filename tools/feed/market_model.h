// A synthetic Level-2 market for one exchange: a universe of six-digit codes,
// prices that walk in thousandths, ten-level books, and the records of one
// snapshot cycle in feed order. Deterministic for a given seed.
#ifndef WJ_TOOLS_FEED_MARKET_MODEL_H
#define WJ_TOOLS_FEED_MARKET_MODEL_H

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "feed_encoder.h"

namespace wj::tools {

// A record of a type the plug-in skips: the type character and length-1
// bytes of `fill`.
struct SkippedRecord {
  char type = '0';
  char fill = 0;
};

using ModelRecord = std::variant<feed::ShSummary, feed::ShBook, feed::ShType8, feed::SzSummary,
                                 feed::SzBook, SkippedRecord>;

// The record's bytes as the feed carries them.
std::vector<char> encode_record(decode::Market market, const ModelRecord& record);

// The record's type character.
char record_type(const ModelRecord& record);

// A small, fully specified generator (splitmix64), so that a seed gives the
// same stream with every standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in 0 .. n - 1; n > 0.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

inline constexpr std::size_t max_instruments = 4999;

class MarketModel {
 public:
  // `instruments` distinct codes (at most max_instruments), drawn from the
  // exchange's usual code ranges with `seed`.
  MarketModel(decode::Market market, std::size_t instruments, std::uint64_t seed);

  // The records of one snapshot cycle, in feed order: every instrument's
  // book record once (codes ascending), a summary record after every fourth
  // book, on SH a type-8 record after every eighth, and, at random about one
  // in ten, a record of a skipped type. Prices move one step of the walk
  // first.
  std::vector<ModelRecord> next_cycle();

  decode::Market market() const { return market_; }
  const std::vector<feed::Code>& codes() const { return codes_; }

 private:
  struct Instrument {
    feed::Code code{};
    std::uint32_t prev_close = 0;  // thousandths; the walk stays within +-10 % of it
    std::uint32_t open = 0, high = 0, low = 0, last = 0;
    std::int64_t volume = 0;  // shares
    double turnover = 0;      // yuan
    std::int32_t trades = 0;
  };

  void walk(Instrument& instrument);
  feed::Side bids(const Instrument& instrument);
  feed::Side asks(const Instrument& instrument);
  ModelRecord book(const Instrument& instrument);
  ModelRecord summary(const Instrument& instrument);
  ModelRecord type8(const Instrument& instrument);
  ModelRecord skipped();

  decode::Market market_;
  Random random_;
  std::vector<feed::Code> codes_;
  std::vector<Instrument> instruments_;
};

}  // namespace wj::tools

#endif

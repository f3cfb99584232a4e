// Counting what a datagram holds and what the plug-in makes of it. The walk
// counts records by type as a receiver meets them; the deliveries come from
// the plug-in's own decoder run on the same bytes, with a market state of
// its own and a clock passed in.
#ifndef WJ_TOOLS_FEED_FEED_COUNTS_H
#define WJ_TOOLS_FEED_FEED_COUNTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "feed_encoder.h"
#include "platform/platform.h"
#include "wj2rv_level2.h"

namespace wj::decode {
struct MarketState;
}

namespace wj::tools {

enum class WalkEnd { clean, bad_header, bad_type, cut };

struct WalkResult {
  WalkEnd end = WalkEnd::clean;
  std::array<std::uint64_t, 10> by_type{};  // whole records met, by type '0' .. '9'
  std::uint64_t convertible = 0;            // of which summary, book and (SH) type-8
};

// Walks the `size` bytes at `bytes` as the plug-in does: nothing after a
// first byte other than '#', records from offset 9 on, up to a byte that is
// no type of `market` or a record cut by the end. Reads only those bytes.
WalkResult walk_datagram(decode::Market market, const char* bytes, std::size_t size);

// Receives each delivery the decoder makes and each line it would log.
class DecodeObserver {
 public:
  virtual ~DecodeObserver() = default;
  virtual void on_records(const ExtHqRecord* records, int count) = 0;
  virtual void on_log(const char* text) = 0;
};

// One market's decoder state, as one plug-in receiver keeps it.
class MarketDecoder {
 public:
  explicit MarketDecoder(decode::Market market);
  ~MarketDecoder();
  MarketDecoder(const MarketDecoder&) = delete;
  MarketDecoder& operator=(const MarketDecoder&) = delete;

  // Decodes one datagram with `now` as the local clock of that moment (for
  // the time test and for the log lines' time stamps); `observer` sees its
  // deliveries and log lines.
  void decode(const char* bytes, std::size_t size, const platform::LocalTime& now,
              DecodeObserver& observer);

 private:
  decode::Market market_;
  std::unique_ptr<decode::MarketState> state_;
};

// Whether a line the decoder logged is a time-test rejection (else it is a
// packet error: bad header or bad type).
bool is_time_error_line(const char* text);

struct MarketCounts {
  std::uint64_t datagrams = 0;
  std::uint64_t bad_datagrams = 0;  // walk ended other than clean
  std::uint64_t bytes = 0;
  std::array<std::uint64_t, 10> by_type{};
  std::uint64_t records = 0;  // sum of by_type
  std::uint64_t delivered = 0;
  std::uint64_t rejected = 0;  // convertible records met but not delivered
  std::uint64_t log_packet = 0;
  std::uint64_t log_time = 0;

  void add_walk(const WalkResult& walk, std::size_t size);
};

// Walks and decodes datagrams of one market, adding to its counts.
class MarketCounter : private DecodeObserver {
 public:
  explicit MarketCounter(decode::Market market) : market_(market), decoder_(market) {}

  // Counts one datagram decoded at `now`. `sink`, when not null, sees the
  // deliveries and log lines too.
  void count(const char* bytes, std::size_t size, const platform::LocalTime& now,
             DecodeObserver* sink = nullptr);

  const MarketCounts& counts() const { return counts_; }

 private:
  void on_records(const ExtHqRecord* records, int count) override;
  void on_log(const char* text) override;

  decode::Market market_;
  MarketDecoder decoder_;
  MarketCounts counts_;
  DecodeObserver* sink_ = nullptr;
};

// "summary SH datagrams=... bad=... bytes=... records=... t1=... t2=...
// delivered=... rejected=... log_packet=... log_time=...": types with no
// record are left out. wj2rv_feed_sim and wj2rv_feed_dump print the same line, so runs
// compare as text.
std::string summary_line(decode::Market market, const MarketCounts& counts);

const char* market_name(decode::Market market);

// The local date and time of `seconds` since the epoch; empty when it falls
// outside the years 1 to 9999, whose dates the plug-in's clock (yyyymmdd in
// 32 bits) and the feed's clock records hold.
std::optional<platform::LocalTime> local_time_of(std::int64_t seconds);

}  // namespace wj::tools

#endif

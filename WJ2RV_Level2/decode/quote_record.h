// The quote record handed to the host, the per-market clock and batch, the
// two record tests and batch delivery to a record sink.
#ifndef WJ2RV_LEVEL2_DECODE_QUOTE_RECORD_H
#define WJ2RV_LEVEL2_DECODE_QUOTE_RECORD_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "decode/load_le.h"
#include "decode/log_sink.h"
#include "decode/market.h"
#include "decode/record_sink.h"
#include "decode/sys_clock.h"
#include "wj2rv_level2.h"

// The host reads ExtHqRecord at these exact offsets: pin every one of them.
static_assert(sizeof(BookLevel) == 16);
static_assert(offsetof(BookLevel, price) == 0);
static_assert(offsetof(BookLevel, quantity) == 8);
static_assert(sizeof(ExtHqRecord) == EXT_HQ_RECORD_SIZE);
static_assert(sizeof(ExtHqRecord) == 492);
static_assert(offsetof(ExtHqRecord, reserved0) == 0);
static_assert(offsetof(ExtHqRecord, hq_date) == 4);
static_assert(offsetof(ExtHqRecord, hq_time) == 8);
static_assert(offsetof(ExtHqRecord, ID) == 12);
static_assert(offsetof(ExtHqRecord, reserved20) == 20);
static_assert(offsetof(ExtHqRecord, market_flag) == 49);
static_assert(offsetof(ExtHqRecord, reserved50) == 50);
static_assert(offsetof(ExtHqRecord, px1) == 52);
static_assert(offsetof(ExtHqRecord, reserved60) == 60);
static_assert(offsetof(ExtHqRecord, px2) == 68);
static_assert(offsetof(ExtHqRecord, px3) == 76);
static_assert(offsetof(ExtHqRecord, px4) == 84);
static_assert(offsetof(ExtHqRecord, total1) == 92);
static_assert(offsetof(ExtHqRecord, total2) == 100);
static_assert(offsetof(ExtHqRecord, side1) == 108);
static_assert(offsetof(ExtHqRecord, side2) == 268);
static_assert(offsetof(ExtHqRecord, reserved428) == 428);
static_assert(offsetof(ExtHqRecord, scaled) == 436);
static_assert(offsetof(ExtHqRecord, count_field) == 444);
static_assert(offsetof(ExtHqRecord, reserved448) == 448);
static_assert(sizeof(ExtHqRecord::reserved448) == 44);
static_assert(std::is_trivially_copyable_v<ExtHqRecord>);
static_assert(std::is_trivially_copyable_v<BookLevel>);
static_assert(std::is_standard_layout_v<ExtHqRecord>);

namespace wj::decode {

// A market clock record, the same 10 bytes on both markets: type character,
// date (32-bit, YYYYMMDD) at 1, time (unsigned 32-bit, HHMMSS) at 5, and one
// further byte at 9 that nothing reads.
inline constexpr std::size_t market_clock_size = 10;
inline constexpr std::size_t market_clock_date = 1;
inline constexpr std::size_t market_clock_time = 5;

// The market's last clock record, kept byte for byte; all zero until the
// market's first clock record arrives.
struct MarketClock {
  char bytes[market_clock_size];

  std::int32_t date() const noexcept { return load_le<std::int32_t>(bytes + market_clock_date); }
  std::uint32_t time() const noexcept { return load_le<std::uint32_t>(bytes + market_clock_time); }
};
static_assert(sizeof(MarketClock) == market_clock_size);

inline constexpr std::int32_t batch_capacity = 200;

// Slots 0 .. count - 1 hold the records accepted since the last delivery, in
// conversion order.
struct QuoteBatch {
  ExtHqRecord slots[batch_capacity];
  std::int32_t count;
  // Records handed to a sink since the packet's walk began.
  std::uint32_t delivered;
};

// The inputs of the market's last check_time acceptance: begin_record skips
// the test for a record that meets the same market and local times.
struct TimeMemo {
  std::int32_t hq_date;
  std::int32_t hq_time;
  std::int32_t date;
  std::int32_t seconds;
  bool valid;  // false until a record was accepted
};

struct MarketState {
  MarketClock clock;
  QuoteBatch batch;
  TimeMemo accepted;
};

// The process-lifetime state of `market`. Both are zero at load and are
// constant-initialised, so they are usable before and during static
// initialisation. Only the receiver thread may touch them.
MarketState& market_state(Market market) noexcept;

// Starts the conversion of one feed record of `market`: delivers the batch to
// `records` first if it already holds batch_capacity records, zeroes the next
// slot, writes the ID ("SH"/"SZ" and the six bytes at `code`), market_flag
// for SZ, hq_date and hq_time from the market clock, and applies check_time.
// Returns the slot to fill and commit, or nullptr when check_time rejects the
// record (the slot is then not counted and the next record reuses it). Reads
// exactly 6 bytes at `code`.
ExtHqRecord* begin_record(MarketState& state, const RecordSink& records, const SysClock& now,
                          const LogSink& log, Market market, const char* code);

// As begin_record, for a converter that writes both book sides (side1 and
// side2, all their bytes) of every slot it gets: those 320 bytes are left to
// it instead of being zeroed first.
ExtHqRecord* begin_book_record(MarketState& state, const RecordSink& records, const SysClock& now,
                               const LogSink& log, Market market, const char* code);

// 0 if the record's market date is today's local date and its market time at
// most 3600 s ahead of the local time; otherwise 1. A zero hq_date or hq_time
// gives 1 silently; any other rejection writes one GBK "错误时间" line to
// `log`.
int check_time(const ExtHqRecord& record, const SysClock& now, const LogSink& log);

// 1 if hq_date is 0, hq_time is 0 or the ID's first byte is 0; else 0.
// begin_record never hands out such a slot (check_time rejects a zero date or
// time, and the ID starts with 'S'); commit_record keeps the test as the last
// guard before a slot is counted.
int is_incomplete(const ExtHqRecord& record) noexcept;

// Counts `slot` (the slot begin_record returned) unless it is incomplete.
void commit_record(MarketState& state, const ExtHqRecord& slot) noexcept;

// Hands the held records, if any, to `records` in one call and empties the
// batch.
void flush_batch(MarketState& state, const RecordSink& records);

}  // namespace wj::decode

#endif

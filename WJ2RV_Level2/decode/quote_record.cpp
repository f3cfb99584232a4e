#include "decode/quote_record.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace wj::decode {
namespace {

// Zero at load, without a dynamic initialiser: the receiver thread may start
// before or after this library's other static objects are built.
constinit MarketState sh_state{};
constinit MarketState sz_state{};

// "错误时间: ID = %s,hq_time = %d %d,sys_time = %d %d\n", GBK-encoded.
constexpr char time_error_format[] =
    "\xb4\xed\xce\xf3\xca\xb1\xbc\xe4"  // 错误时间
    ": ID = %s,hq_time = %d %d,sys_time = %d %d\n";

// Zeroes all of `record`. A memset of a size the compiler knows is expanded
// inline ("rep stos", or sixteen-byte stores), which costs about twice what
// the C library's memset does with the widest stores the processor has: the
// size is hidden from the compiler, so the library's is called.
void zero_record(ExtHqRecord& record) {
  std::size_t size = sizeof record;
#if defined(__GNUC__)
  __asm__("" : "+r"(size));
#endif
  std::memset(&record, 0, size);
}

// Zeroes bytes [from, to) of `record`, at least 16 and a few dozen at most:
// too few for the library's memset to pay for its call.
void zero_bytes(ExtHqRecord& record, std::size_t from, std::size_t to) {
  auto* bytes = reinterpret_cast<unsigned char*>(&record);
#if defined(__SSE2__) || defined(_M_X64)
  constexpr std::size_t step = 16;
  __m128i zero = _mm_setzero_si128();
#if defined(__GNUC__)
  // Hides the value from the compiler, which would turn these stores of a
  // known zero back into an inline memset.
  __asm__("" : "+x"(zero));
#endif
  for (std::size_t at = from; at + step <= to; at += step) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + at), zero);
  }
  // The last one overlaps.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + to - step), zero);
#else
  std::memset(bytes + from, 0, to - from);
#endif
}

constexpr std::size_t book_begin = offsetof(ExtHqRecord, side1);
constexpr std::size_t book_end = offsetof(ExtHqRecord, side2) + sizeof(ExtHqRecord::side2);
static_assert(offsetof(ExtHqRecord, side2) == book_begin + sizeof(ExtHqRecord::side1));
static_assert(book_begin >= 16 && sizeof(ExtHqRecord) - book_end >= 16);

void deliver(QuoteBatch& batch, const RecordSink& records) {
  records(batch.slots, batch.count, EXT_HQ_RECORD_SIZE);
  batch.delivered += static_cast<std::uint32_t>(batch.count);
  batch.count = 0;
}

}  // namespace

MarketState& market_state(Market market) noexcept {
  return market == Market::sh ? sh_state : sz_state;
}

namespace {

// begin_record's work; `book_written`: the caller writes both book sides
// whole, so they are not zeroed. A template, so that each caller gets its
// zeroing unrolled.
template <bool book_written>
ExtHqRecord* begin(MarketState& state, const RecordSink& records, const SysClock& now,
                   const LogSink& log, Market market, const char* code) {
  QuoteBatch& batch = state.batch;
  if (batch.count >= batch_capacity) deliver(batch, records);

  ExtHqRecord& slot = batch.slots[batch.count];
  if constexpr (book_written) {
    zero_bytes(slot, 0, book_begin);
    zero_bytes(slot, book_end, sizeof slot);
  } else {
    zero_record(slot);
  }
  slot.ID[0] = 'S';
  slot.ID[1] = market == Market::sh ? 'H' : 'Z';
  std::memcpy(slot.ID + 2, code, 6);
  if (market == Market::sz) slot.market_flag = 1;
  slot.hq_date = state.clock.date();
  // From 21:47:49 on the product leaves the signed range; hq_time keeps its
  // low 32 bits (check_time then sees a negative time).
  slot.hq_time = static_cast<std::int32_t>(state.clock.time() * std::uint32_t{10000});

  // Every record of a packet after its clock record meets the same market and
  // local times: an accepted pair is remembered, and only a new pair (or a
  // rejection, which logs each record) runs the full test.
  TimeMemo& accepted = state.accepted;
  if (slot.hq_date == accepted.hq_date && slot.hq_time == accepted.hq_time &&
      now.date == accepted.date && now.seconds == accepted.seconds && accepted.valid) {
    return &slot;
  }
  if (check_time(slot, now, log) != 0) return nullptr;
  accepted = TimeMemo{slot.hq_date, slot.hq_time, now.date, now.seconds, true};
  return &slot;
}

}  // namespace

ExtHqRecord* begin_record(MarketState& state, const RecordSink& records, const SysClock& now,
                          const LogSink& log, Market market, const char* code) {
  return begin<false>(state, records, now, log, market, code);
}

ExtHqRecord* begin_book_record(MarketState& state, const RecordSink& records, const SysClock& now,
                               const LogSink& log, Market market, const char* code) {
  return begin<true>(state, records, now, log, market, code);
}

int check_time(const ExtHqRecord& record, const SysClock& now, const LogSink& log) {
  if (record.hq_date == 0 || record.hq_time == 0) return 1;

  const std::int32_t t = record.hq_time / 10000;
  const std::int32_t hours = t / 10000;
  const std::int32_t minutes = (t / 100) % 100;
  const std::int32_t seconds = t % 100;
  const std::int32_t market_seconds = hours * 3600 + minutes * 60 + seconds;
  // 64-bit so that no SysClock value can overflow the bound.
  if (market_seconds <= std::int64_t{now.seconds} + 3600 && record.hq_date == now.date) return 0;

  // The ID as text: at most its 8 bytes, up to its first zero byte.
  char id[sizeof record.ID + 1] = {};
  std::memcpy(id, record.ID, sizeof record.ID);
  char text[160];
  std::snprintf(text, sizeof text, time_error_format, id, record.hq_date, t, now.date, now.hhmmss);
  log(text);
  return 1;
}

int is_incomplete(const ExtHqRecord& record) noexcept {
  return record.hq_date == 0 || record.hq_time == 0 || record.ID[0] == 0 ? 1 : 0;
}

void commit_record(MarketState& state, const ExtHqRecord& slot) noexcept {
  if (is_incomplete(slot) == 0) ++state.batch.count;
}

void flush_batch(MarketState& state, const RecordSink& records) {
  if (state.batch.count != 0) deliver(state.batch, records);
}

}  // namespace wj::decode

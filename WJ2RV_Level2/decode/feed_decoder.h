// The packet framing both markets share: the '#' header, the walk over
// type-tagged records, the market clock and the per-packet batch.
#ifndef WJ2RV_LEVEL2_DECODE_FEED_DECODER_H
#define WJ2RV_LEVEL2_DECODE_FEED_DECODER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "decode/feed_fields.h"
#include "decode/load_le.h"
#include "decode/log_sink.h"
#include "decode/market.h"
#include "decode/quote_record.h"
#include "decode/record_sink.h"
#include "decode/sys_clock.h"
#include "wj2rv_level2.h"

namespace wj::decode {

// How a packet's walk ended.
enum class PacketEnd : std::uint8_t { whole, bad_header, bad_type, cut };

// What one packet's walk met, for the counters and the flight recorder. The
// walk fills it on the stack whether anyone looks or not; it costs an
// increment per record.
struct PacketTally {
  std::uint32_t by_type[10];      // whole records walked, by type '0' .. '9'
  std::uint32_t convertible;      // of which records with a converter
  std::uint32_t clock_records;    // of which market clock records
  std::uint32_t clock_backwards;  // clock records older than the market clock
  // The first of them: the market clock's time before it and its own, as
  // the "market time error" line printed them.
  std::int32_t backwards_prev_time;
  std::int32_t backwards_cur_time;
  std::uint32_t delivered;  // records handed to the sink
  PacketEnd end;

  // Convertible records that were not delivered: each was rejected by the
  // time test (or found incomplete).
  std::uint32_t time_rejected() const noexcept {
    return convertible > delivered ? convertible - delivered : 0;
  }
};

// Everything one packet's decoding uses besides its bytes.
struct DecodeContext {
  SysClock now;        // the local time, taken once for the datagram
  RecordSink records;  // where the accepted records go
  LogSink log;         // the market's diagnostic log
  MarketState& state;  // the market's clock and batch
  // The packet error lines' local time; null: the clock read anew for each
  // line (the datagram's own time was read before the walk began, possibly
  // in the second before). A capture's replay knows only the datagram's.
  const SysClock* log_time;
};

// Converts one feed record; `record` points at its type character and the
// framing has checked that the type's whole length is readable.
using RecordConverter = void (*)(const char* record, const DecodeContext& context);

// How a market treats one type character.
struct RecordType {
  std::size_t length;       // counted from the type character; 0: no type
  RecordConverter convert;  // null: skipped (or the market clock record)
};

// One market's feed: its record table and its own message texts.
struct MarketFeed {
  Market market;           // the market whose records the converters write
  char clock_type;         // the market clock record's type character
  RecordType types[10];    // for the type characters '0' .. '9'
  const char* bad_header;  // printf format: year, month, day, hour, minute, second, byte
  const char* bad_type;    // the same arguments
};

// One type character and how the market treats it, for make_market_feed.
struct TypedRecord {
  char type;
  std::size_t length;
  RecordConverter convert;
};

// A market's feed with each of `types` at its type character ('0' .. '9',
// each at most once); the characters left out are no types.
consteval MarketFeed make_market_feed(Market market, char clock_type,
                                      std::initializer_list<TypedRecord> types,
                                      const char* bad_header, const char* bad_type) {
  MarketFeed feed{market, clock_type, {}, bad_header, bad_type};
  for (const TypedRecord& t : types) {
    if (t.type < '0' || t.type > '9' || t.length == 0) throw "not a type character";
    RecordType& entry = feed.types[t.type - '0'];
    if (entry.length != 0) throw "type character given twice";
    entry = RecordType{t.length, t.convert};
  }
  const RecordType& clock = feed.types[clock_type - '0'];
  // The framing copies a clock record whole into the 10-byte MarketClock.
  if (clock.length != market_clock_size || clock.convert != nullptr) throw "bad clock type";
  return feed;
}

// The record table of `market`.
const MarketFeed& market_feed(Market market) noexcept;

// The two packet error lines, GBK-encoded, for the decoder named `reader`
// ("read_sh" or "read_sz"); printf formats taking year, month, day, hour,
// minute, second and the offending byte.
// "%d%02d%02d %02d:%02d:%02d (<reader>)收到错误数据包[包头=%c],重置接收缓冲\n"
#define WJ_BAD_HEADER_FORMAT(reader)                                                     \
  "%d%02d%02d %02d:%02d:%02d (" reader                                                   \
  ")"                                                                                    \
  "\xca\xd5\xb5\xbd\xb4\xed\xce\xf3\xca\xfd\xbe\xdd\xb0\xfc" /* 收到错误数据包 */ \
  "[\xb0\xfc\xcd\xb7=%c],"                                   /* [包头=%c], */          \
  "\xd6\xd8\xd6\xc3\xbd\xd3\xca\xd5\xbb\xba\xb3\xe5\n"       /* 重置接收缓冲 */
// "%d%02d%02d %02d:%02d:%02d (<reader>)收到错误数据类型[数据=%c],重置接收缓冲\n"
#define WJ_BAD_TYPE_FORMAT(reader)                                                                  \
  "%d%02d%02d %02d:%02d:%02d (" reader                                                              \
  ")"                                                                                               \
  "\xca\xd5\xb5\xbd\xb4\xed\xce\xf3\xca\xfd\xbe\xdd\xc0\xe0\xd0\xcd" /* 收到错误数据类型 */ \
  "[\xca\xfd\xbe\xdd=%c],"                                           /* [数据=%c], */             \
  "\xd6\xd8\xd6\xc3\xbd\xd3\xca\xd5\xbb\xba\xb3\xe5\n"               /* 重置接收缓冲 */

// What a market clock record older than the market clock prints on
// standard output: the stored time, then the record's.
inline constexpr const char* clock_error_format =
    "market time error, prev_time = %d, cur_time = %d\n";

inline constexpr char packet_start = '#';
inline constexpr std::size_t packet_header_size = 9;

// Decodes one packet of `size` bytes at `packet` (which may be null when size
// is 0) and reads none beyond them. An empty packet does nothing. A first byte
// other than '#' logs feed.bad_header and decodes nothing; a byte that is no
// type logs feed.bad_type and ends the walk; a record that does not fit in the
// rest of the packet ends it silently. The two error lines are stamped with
// context.now. The batch count is reset first and the accepted records go to
// context.records in one call at the end. Returns what the walk met (all
// zero for an empty packet).
PacketTally decode_packet(const MarketFeed& feed, const char* packet, std::size_t size,
                          const DecodeContext& context);

}  // namespace wj::decode

#endif

// The Shanghai feed: its record layouts, converters and record table.
#ifndef WJ2RV_LEVEL2_DECODE_SH_RECORDS_H
#define WJ2RV_LEVEL2_DECODE_SH_RECORDS_H

#include <cstddef>

#include "decode/feed_decoder.h"

namespace wj::decode {

// Summary record, type '1'. Byte 1 is not read.
namespace sh_summary {
inline constexpr char type = '1';
inline constexpr std::size_t length = 36;
inline constexpr std::size_t code = 2;     // 6 bytes -> ID[2..7]
inline constexpr std::size_t px4 = 8;      // price
inline constexpr std::size_t px2 = 12;     // price
inline constexpr std::size_t px3 = 16;     // price
inline constexpr std::size_t px1 = 20;     // price
inline constexpr std::size_t total1 = 24;  // 32-bit float, widened
inline constexpr std::size_t total2 = 28;  // 8 bytes, copied
}  // namespace sh_summary

// Book record, type '2'. Byte 1 and bytes 280..303 are not read.
namespace sh_book {
inline constexpr char type = '2';
inline constexpr std::size_t length = 308;
inline constexpr std::size_t code = 2;
inline constexpr std::size_t px2 = 8;
inline constexpr std::size_t px3 = 12;
inline constexpr std::size_t px4 = 16;
inline constexpr std::size_t px1 = 20;
inline constexpr std::size_t total1 = 24;       // 32-bit float, widened
inline constexpr std::size_t total2 = 28;       // 8 bytes, copied
inline constexpr std::size_t count_field = 36;  // 32-bit, copied
inline constexpr std::size_t side1 = 40;        // ten feed levels
inline constexpr std::size_t side2 = 160;       // ten feed levels
inline constexpr std::size_t scaled = 304;      // unsigned 32-bit, x 1000.0
}  // namespace sh_book

// Type-8 record: one price and three quantities for level 1 and 2 of both
// sides. Its code stands at offset 1.
namespace sh_type8 {
inline constexpr char type = '8';
inline constexpr std::size_t length = 35;
inline constexpr std::size_t code = 1;
inline constexpr std::size_t price = 7;
inline constexpr std::size_t quantity = 11;
inline constexpr std::size_t side2_extra = 19;
inline constexpr std::size_t side1_extra = 27;
}  // namespace sh_type8

inline constexpr char sh_clock_type = '9';

// Each converts the whole record at `record` (its type character) into the
// next slot of the SH batch, if the record passes the time test.
void convert_sh_summary(const char* record, const DecodeContext& context);
void convert_sh_book(const char* record, const DecodeContext& context);
void convert_sh_type8(const char* record, const DecodeContext& context);

// The SH record table and "(read_sh)" messages, as
// market_feed(Market::sh) hands it out.
extern const MarketFeed sh_feed;

}  // namespace wj::decode

#endif

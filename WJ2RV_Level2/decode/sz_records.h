// The Shenzhen feed: its record layouts, converters and record table.
#ifndef WJ2RV_LEVEL2_DECODE_SZ_RECORDS_H
#define WJ2RV_LEVEL2_DECODE_SZ_RECORDS_H

#include <cstddef>

#include "decode/feed_decoder.h"

namespace wj::decode {

// Summary record, type '1'. Byte 1 and bytes 8..11 are not read.
namespace sz_summary {
inline constexpr char type = '1';
inline constexpr std::size_t length = 44;
inline constexpr std::size_t code = 2;     // 6 bytes -> ID[2..7]
inline constexpr std::size_t px4 = 12;     // price
inline constexpr std::size_t px2 = 16;     // price
inline constexpr std::size_t px3 = 20;     // price
inline constexpr std::size_t px1 = 24;     // price
inline constexpr std::size_t total1 = 28;  // 8-byte double, copied bit for bit
inline constexpr std::size_t total2 = 36;  // 8 bytes, copied
}  // namespace sz_summary

// Book record, type '2'. Byte 1, bytes 8..11, 288..311 and 316..323 are not
// read.
namespace sz_book {
inline constexpr char type = '2';
inline constexpr std::size_t length = 324;
inline constexpr std::size_t code = 2;
inline constexpr std::size_t px2 = 12;
inline constexpr std::size_t px3 = 16;
inline constexpr std::size_t px4 = 20;
inline constexpr std::size_t px1 = 24;
inline constexpr std::size_t total1 = 28;       // 8-byte double, copied bit for bit
inline constexpr std::size_t total2 = 36;       // 8 bytes, copied
inline constexpr std::size_t count_field = 44;  // 32-bit, copied
inline constexpr std::size_t side1 = 48;        // ten feed levels
inline constexpr std::size_t side2 = 168;       // ten feed levels
inline constexpr std::size_t scaled = 312;      // unsigned 32-bit, x 1000.0
}  // namespace sz_book

inline constexpr char sz_clock_type = '6';

// Each converts the whole record at `record` (its type character) into the
// next slot of the SZ batch, if the record passes the time test.
void convert_sz_summary(const char* record, const DecodeContext& context);
void convert_sz_book(const char* record, const DecodeContext& context);

// The SZ record table and "(read_sz)" messages, as
// market_feed(Market::sz) hands it out.
extern const MarketFeed sz_feed;

}  // namespace wj::decode

#endif

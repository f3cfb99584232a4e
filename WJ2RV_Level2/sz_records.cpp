/*
 * Decodes SZ packets into ExtHqRecord values by way of one constant table that maps each type
 * digit to a record length and, for '1' and '2', a converter. decode_sz_packet passes that table
 * to decode_packet, the walk that also serves the SH feed. Both converters keep one order:
 * begin_record gives a slot, the slot is filled from fixed offsets in the raw record, and
 * commit_record ends it.
 */
#include "sz_records.h"

#include <cstddef>
#include <cstdint>

namespace wj {

void convert_sz_summary(const char* record, const DecodeContext& context) {
  namespace f = sz_summary;
  ExtHqRecord* slot = begin_record(context.state, context.callback, context.now, context.log,
                                   Exchange::sz, record + f::code);
  // Without a slot the record is dropped here: nothing is written and commit_record is not called.
  if (slot == nullptr) return;
  // Prices are converted two at a time: a answers the first argument and b the second, so swapping
  // arguments means swapping the two assignments below.
  const PricePair px4_px2 = feed_price_pair(record + f::px4, record + f::px2);
  slot->px4 = px4_px2.a;
  slot->px2 = px4_px2.b;
  const PricePair px3_px1 = feed_price_pair(record + f::px3, record + f::px1);
  slot->px3 = px3_px1.a;
  slot->px1 = px3_px1.b;
  copy_double_bits(*slot, offsetof(ExtHqRecord, total1), record + f::total1);
  slot->total2 = load_le<std::int64_t>(record + f::total2);
  commit_record(context.state, *slot);
}

void convert_sz_book(const char* record, const DecodeContext& context) {
  namespace f = sz_book;
  ExtHqRecord* slot = begin_record(context.state, context.callback, context.now, context.log,
                                   Exchange::sz, record + f::code);
  if (slot == nullptr) return;
  // The pairs differ from the summary's: px2 goes with px3 here, and px4 with px1.
  const PricePair px2_px3 = feed_price_pair(record + f::px2, record + f::px3);
  slot->px2 = px2_px3.a;
  slot->px3 = px2_px3.b;
  const PricePair px4_px1 = feed_price_pair(record + f::px4, record + f::px1);
  slot->px4 = px4_px1.a;
  slot->px1 = px4_px1.b;
  copy_double_bits(*slot, offsetof(ExtHqRecord, total1), record + f::total1);
  slot->total2 = load_le<std::int64_t>(record + f::total2);
  slot->count_field = load_le<std::int32_t>(record + f::count_field);
  slot->scaled = feed_scaled(record + f::scaled);
  convert_book_side(slot->side1, record + f::side1);
  convert_book_side(slot->side2, record + f::side2);
  commit_record(context.state, *slot);
}

constexpr char sz_bad_header[] = WJ_BAD_HEADER_FORMAT("read_sz");
constexpr char sz_bad_type[] = WJ_BAD_TYPE_FORMAT("read_sz");

// Only '0' .. '8' are SZ types; '9' is no type here.
constexpr MarketFeed sz_feed{
    Exchange::sz,
    sz_clock_type,
    {
        {20, nullptr},                             // '0' skipped
        {sz_summary::length, convert_sz_summary},  // '1'
        {sz_book::length, convert_sz_book},        // '2'
        {28, nullptr},                             // '3' skipped
        {414, nullptr},                            // '4' skipped
        {12, nullptr},                             // '5' skipped
        {market_clock_size, nullptr},              // '6' market clock
        {28, nullptr},                             // '7' skipped
        {8, nullptr},                              // '8' skipped
        no_type,                                   // '9'
    },
    sz_bad_header,
    sz_bad_type,
};

// The framing copies a clock record whole into the 10-byte MarketClock.
static_assert(sz_feed.types[sz_clock_type - '0'].length == market_clock_size);
// Giving '6' a converter in the table stops the build here.
static_assert(sz_feed.types[sz_clock_type - '0'].convert == nullptr);

void decode_sz_packet(const char* packet, std::size_t size, const DecodeContext& context) {
  decode_packet(sz_feed, packet, size, context);
}

}  // namespace wj

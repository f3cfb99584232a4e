#include "decode/sz_records.h"

#include <cstddef>
#include <cstdint>

namespace wj::decode {

void convert_sz_summary(const char* record, const DecodeContext& context) {
  namespace f = sz_summary;
  ExtHqRecord* slot = begin_record(context.state, context.records, context.now, context.log,
                                   Market::sz, record + f::code);
  if (slot == nullptr) return;
  const PricePair px4_px2 = feed_price_pair(record + f::px4, record + f::px2);
  slot->px4 = px4_px2.a;
  slot->px2 = px4_px2.b;
  const PricePair px3_px1 = feed_price_pair(record + f::px3, record + f::px1);
  slot->px3 = px3_px1.a;
  slot->px1 = px3_px1.b;
  // The wire already holds an 8-byte double here, unlike Shanghai's 32-bit float, so the bits go
  // straight to the field's offset in the slot and no numeric conversion can change them.
  copy_double_bits(*slot, offsetof(ExtHqRecord, total1), record + f::total1);
  slot->total2 = load_le<std::int64_t>(record + f::total2);
  commit_record(context.state, *slot);
}

void convert_sz_book(const char* record, const DecodeContext& context) {
  namespace f = sz_book;
  ExtHqRecord* slot = begin_book_record(context.state, context.records, context.now, context.log,
                                        Market::sz, record + f::code);
  if (slot == nullptr) return;
  // Bytes 8 to 11 after the code are passed over, so the first price stands at 12 rather than 8.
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
  // Side1 covers bytes 48 to 167 and side2 bytes 168 to 287, ten levels of 12 bytes each.
  convert_book_side(slot->side1, record + f::side1);
  convert_book_side(slot->side2, record + f::side2);
  commit_record(context.state, *slot);
}

constexpr char sz_bad_header[] = WJ_BAD_HEADER_FORMAT("read_sz");
constexpr char sz_bad_type[] = WJ_BAD_TYPE_FORMAT("read_sz");

// '9' is no SZ type.
constexpr MarketFeed sz_feed =
    make_market_feed(Market::sz, sz_clock_type,
                     {
                         {'0', 20, nullptr},
                         {sz_summary::type, sz_summary::length, convert_sz_summary},
                         {sz_book::type, sz_book::length, convert_sz_book},
                         {'3', 28, nullptr},
                         {'4', 414, nullptr},
                         {'5', 12, nullptr},
                         {sz_clock_type, market_clock_size, nullptr},
                         {'7', 28, nullptr},
                         {'8', 8, nullptr},
                     },
                     sz_bad_header, sz_bad_type);

}  // namespace wj::decode

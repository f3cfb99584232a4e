#include "decode/sh_records.h"

#include <cstdint>

namespace wj::decode {

void convert_sh_summary(const char* record, const DecodeContext& context) {
  namespace f = sh_summary;
  ExtHqRecord* slot = begin_record(context.state, context.records, context.now, context.log,
                                   Market::sh, record + f::code);
  if (slot == nullptr) return;
  // The pair keeps argument order: a comes from the first address, b from the second. Swapping
  // either the arguments or the two assignments alone would exchange the prices.
  const PricePair px4_px2 = feed_price_pair(record + f::px4, record + f::px2);
  slot->px4 = px4_px2.a;
  slot->px2 = px4_px2.b;
  const PricePair px3_px1 = feed_price_pair(record + f::px3, record + f::px1);
  slot->px3 = px3_px1.a;
  slot->px1 = px3_px1.b;
  slot->total1 = load_le<float>(record + f::total1);
  slot->total2 = load_le<std::int64_t>(record + f::total2);
  commit_record(context.state, *slot);
}

void convert_sh_book(const char* record, const DecodeContext& context) {
  namespace f = sh_book;
  ExtHqRecord* slot = begin_book_record(context.state, context.records, context.now, context.log,
                                        Market::sh, record + f::code);
  if (slot == nullptr) return;
  // The book layout orders its prices differently from the summary, with px2 at offset 8 where the
  // summary has px4, so the pairings of the two converters are not interchangeable.
  const PricePair px2_px3 = feed_price_pair(record + f::px2, record + f::px3);
  slot->px2 = px2_px3.a;
  slot->px3 = px2_px3.b;
  const PricePair px4_px1 = feed_price_pair(record + f::px4, record + f::px1);
  slot->px4 = px4_px1.a;
  slot->px1 = px4_px1.b;
  slot->total1 = load_le<float>(record + f::total1);
  slot->total2 = load_le<std::int64_t>(record + f::total2);
  slot->count_field = load_le<std::int32_t>(record + f::count_field);
  slot->scaled = feed_scaled(record + f::scaled);
  // Ten levels fill each side: offsets 40 to 159 make 120 bytes, or 12 a level, and side2 starts
  // right after at 160.
  convert_book_side(slot->side1, record + f::side1);
  convert_book_side(slot->side2, record + f::side2);
  commit_record(context.state, *slot);
}

void convert_sh_type8(const char* record, const DecodeContext& context) {
  namespace f = sh_type8;
  ExtHqRecord* slot = begin_record(context.state, context.records, context.now, context.log,
                                   Market::sh, record + f::code);
  if (slot == nullptr) return;
  const double price = feed_price(record + f::price);
  // The sums are 64-bit wrap-around additions.
  const std::uint64_t quantity = load_le<std::uint64_t>(record + f::quantity);
  // Unsigned operands keep an overflowing sum defined. With quantity 100, side2_extra 50 and
  // side1_extra 30, both first levels get 100, side2[1] gets 150 and side1[1] gets 130.
  const std::uint64_t side2_extra = load_le<std::uint64_t>(record + f::side2_extra);
  const std::uint64_t side1_extra = load_le<std::uint64_t>(record + f::side1_extra);
  slot->side1[0].price = price;
  slot->side2[0].price = price;
  slot->side1[0].quantity = static_cast<std::int64_t>(quantity);
  slot->side2[0].quantity = static_cast<std::int64_t>(quantity);
  slot->side2[1].quantity = static_cast<std::int64_t>(side2_extra + quantity);
  slot->side1[1].quantity = static_cast<std::int64_t>(side1_extra + quantity);
  commit_record(context.state, *slot);
}

constexpr char sh_bad_header[] = WJ_BAD_HEADER_FORMAT("read_sh");
constexpr char sh_bad_type[] = WJ_BAD_TYPE_FORMAT("read_sh");

// The extern declaration in the header gives this constant external linkage; without it, constexpr
// would keep it local to this file.
constexpr MarketFeed sh_feed =
    make_market_feed(Market::sh, sh_clock_type,
                     {
                         {'0', 20, nullptr},
                         {sh_summary::type, sh_summary::length, convert_sh_summary},
                         {sh_book::type, sh_book::length, convert_sh_book},
                         {'3', 27, nullptr},
                         {'4', 263, nullptr},
                         {'5', 223, nullptr},
                         {'6', 143, nullptr},
                         {'7', 414, nullptr},
                         {sh_type8::type, sh_type8::length, convert_sh_type8},
                         {sh_clock_type, market_clock_size, nullptr},
                     },
                     sh_bad_header, sh_bad_type);

}  // namespace wj::decode

// The SH converters: where every feed field lands, golden records, and the
// encoder agreeing with them.
#include "decode/sh_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "decoder_test_support.h"
#include "feed_encoder.h"

namespace wj::test {
namespace {

// ---- summary, type '1', 36 bytes ----

std::vector<FieldCase> sh_summary_cases() {
  // Each case lists bytes to put at feed offsets and the bytes expected at record offsets. Prices
  // are unsigned thousandths: 1234567 becomes 1234.567, and 2147483648 must stay positive. The
  // feed order is px4, px2, px3, px1, unlike in the book record. total1 is a float widened to
  // double, so 0.1f arrives as the double with the value of 0.1f, not as 0.1; total2 is copied bit
  // for bit.
  return {
      {"code", {{2, code_bytes}}, {{out_id + 2, code_bytes}}},
      {"px4_from_8", {{8, le(1234567u)}}, {{out_px4, le(1234.567)}}},
      {"px2_from_12", {{12, le(4294967295u)}}, {{out_px2, le(4294967.295)}}},
      {"px3_from_16", {{16, le(1u)}}, {{out_px3, le(0.001)}}},
      {"px1_from_20", {{20, le(2147483648u)}}, {{out_px1, le(2147483.648)}}},
      {"total1_float_widened", {{24, le(0.1f)}}, {{out_total1, le(static_cast<double>(0.1f))}}},
      {"total1_negative_float", {{24, le(-3.0e9f)}}, {{out_total1, le(-3.0e9)}}},
      {"total2_bit_for_bit", {{28, odd_bits}}, {{out_total2, odd_bits}}},
      unread_case("byte_1_not_read", 1, 1),
  };
}

class ShSummaryFields : public FieldFixture {};
TEST_P(ShSummaryFields, LandInTheirRecordFields) { check({decode::Market::sh, '1', 36, 2}); }
INSTANTIATE_TEST_SUITE_P(Sh, ShSummaryFields, ::testing::ValuesIn(sh_summary_cases()), case_name);

// ---- book, type '2', 308 bytes ----

std::vector<FieldCase> sh_book_cases() {
  // Here the price order is px2, px3, px4, px1. The count case uses -19088744, bytes 98 BA DC FE,
  // so a swapped byte or a lost sign shows. scaled goes the other way from the prices: it is
  // multiplied by 1000, so 4000000000 becomes 4.0e12, which no longer fits in 32 bits.
  std::vector<FieldCase> cases = {
      {"code", {{2, code_bytes}}, {{out_id + 2, code_bytes}}},
      {"px2_from_8", {{8, le(1234567u)}}, {{out_px2, le(1234.567)}}},
      {"px3_from_12", {{12, le(4294967295u)}}, {{out_px3, le(4294967.295)}}},
      {"px4_from_16", {{16, le(1u)}}, {{out_px4, le(0.001)}}},
      {"px1_from_20", {{20, le(2147483648u)}}, {{out_px1, le(2147483.648)}}},
      {"total1_float_widened", {{24, le(0.1f)}}, {{out_total1, le(static_cast<double>(0.1f))}}},
      {"total2_bit_for_bit", {{28, odd_bits}}, {{out_total2, odd_bits}}},
      {"count_field_unchanged",
       {{36, le(std::int32_t{-19088744})}},
       {{out_count, le(std::int32_t{-19088744})}}},
      {"scaled_from_304", {{304, le(4000000000u)}}, {{out_scaled, le(4.0e12)}}},
      unread_case("byte_1_not_read", 1, 1),
      unread_case("bytes_280_to_303_not_read", 280, 24),
  };
  // Ten levels of a 4-byte price and an 8-byte quantity take 120 bytes, so side1 covers bytes 40
  // to 159 and side2 160 to 279, right up to the unread bytes.
  for (auto& c : side_cases("side1", 40, out_side1)) cases.push_back(c);
  for (auto& c : side_cases("side2", 160, out_side2)) cases.push_back(c);
  return cases;
}

class ShBookFields : public FieldFixture {};
TEST_P(ShBookFields, LandInTheirRecordFields) { check({decode::Market::sh, '2', 308, 2}); }
INSTANTIATE_TEST_SUITE_P(Sh, ShBookFields, ::testing::ValuesIn(sh_book_cases()), case_name);

// ---- type '8', 35 bytes ----

std::vector<FieldCase> sh_type8_cases() {
  // A level in the record takes 16 bytes, an 8-byte price and then an 8-byte quantity, so the
  // level 1 quantity is at +8 and the level 2 quantity at +24.
  constexpr std::size_t s1q0 = out_side1 + 8, s1q1 = out_side1 + 24;
  constexpr std::size_t s2q0 = out_side2 + 8, s2q1 = out_side2 + 24;
  // These check the wrap: max + 1 becomes min, and max + 2 becomes min + 1. Signed overflow is
  // undefined in C++, so the converter has to add in a way that wraps, for example on unsigned
  // values.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // The one price and quantity fill level 1 of both sides, and each level 2 quantity is that
  // quantity plus an extra. The side2 extra comes first, at offset 19, and the side1 extra at 27,
  // so 100, 30 and 50 give 130 on side2 and 150 on side1.
  return {
      {"code_at_1", {{1, code_bytes}}, {{out_id + 2, code_bytes}}},
      {"price_to_level_1_of_both_sides",
       {{7, le(4294967295u)}},
       {{out_side1, le(4294967.295)}, {out_side2, le(4294967.295)}}},
      {"quantity_to_level_1_and_into_both_level_2_sums",
       {{11, le(std::int64_t{100})}},
       {{s1q0, le(std::int64_t{100})},
        {s2q0, le(std::int64_t{100})},
        {s1q1, le(std::int64_t{100})},
        {s2q1, le(std::int64_t{100})}}},
      {"offset_19_to_side2_level_2", {{19, le(std::int64_t{30})}}, {{s2q1, le(std::int64_t{30})}}},
      {"offset_27_to_side1_level_2", {{27, le(std::int64_t{50})}}, {{s1q1, le(std::int64_t{50})}}},
      {"sums_100_30_50",
       {{11, le(std::int64_t{100})}, {19, le(std::int64_t{30})}, {27, le(std::int64_t{50})}},
       {{s1q0, le(std::int64_t{100})},
        {s2q0, le(std::int64_t{100})},
        {s1q1, le(std::int64_t{150})},
        {s2q1, le(std::int64_t{130})}}},
      {"sums_wrap_around_in_64_bits",
       {{11, le(max)}, {19, le(std::int64_t{1})}, {27, le(std::int64_t{2})}},
       {{s1q0, le(max)}, {s2q0, le(max)}, {s1q1, le(min + 1)}, {s2q1, le(min)}}},
  };
}

class ShType8Fields : public FieldFixture {};
TEST_P(ShType8Fields, LandInTheirRecordFields) { check({decode::Market::sh, '8', 35, 1}); }
INSTANTIATE_TEST_SUITE_P(Sh, ShType8Fields, ::testing::ValuesIn(sh_type8_cases()), case_name);

// ---- golden records: bytes written by hand, not by the encoder ----

const std::vector<unsigned char> golden_summary = {
    0x31, 0x00,                                      // type, unread
    0x36, 0x30, 0x30, 0x35, 0x31, 0x39,              // code "600519"
    0x84, 0x3C, 0x1C, 0x00,                          // px4 1850500
    0xA8, 0x36, 0x1C, 0x00,                          // px2 1849000
    0x70, 0x69, 0x1C, 0x00,                          // px3 1862000
    0x20, 0x0F, 0x1C, 0x00,                          // px1 1838880
    0x80, 0x96, 0x18, 0x4A,                          // total1 2.5e6f
    0x00, 0xB6, 0x16, 0x14, 0x01, 0x00, 0x00, 0x00,  // total2 4632000000
};

// The low byte comes first: 30 89 00 00 is 0x8930 = 35120, a price of 35.12. The side1 prices fall
// by 10 per level and the side2 prices rise by 10, so no two levels of a side are equal and a
// swapped level shows.
const std::vector<unsigned char> golden_book = {
    0x32, 0x00,                                      // type, unread
    0x36, 0x30, 0x30, 0x30, 0x33, 0x36,              // code "600036"
    0x30, 0x89, 0x00, 0x00,                          // px2 35120
    0xAC, 0x8A, 0x00, 0x00,                          // px3 35500
    0xA4, 0x88, 0x00, 0x00,                          // px4 34980
    0x80, 0x89, 0x00, 0x00,                          // px1 35200
    0x00, 0x00, 0x40, 0x3F,                          // total1 0.75f
    0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // total2 -2
    0xF9, 0xFF, 0xFF, 0xFF,                          // count_field -7
    0x76, 0x89, 0x00, 0x00,                          // side1[0] price 35190
    0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[0] quantity 100
    0x6C, 0x89, 0x00, 0x00,                          // side1[1] price 35180
    0xC8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[1] quantity 200
    0x62, 0x89, 0x00, 0x00,                          // side1[2] price 35170
    0x2C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[2] quantity 300
    0x58, 0x89, 0x00, 0x00,                          // side1[3] price 35160
    0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[3] quantity 400
    0x4E, 0x89, 0x00, 0x00,                          // side1[4] price 35150
    0xF4, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[4] quantity 500
    0x44, 0x89, 0x00, 0x00,                          // side1[5] price 35140
    0x58, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[5] quantity 600
    0x3A, 0x89, 0x00, 0x00,                          // side1[6] price 35130
    0xBC, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[6] quantity 700
    0x30, 0x89, 0x00, 0x00,                          // side1[7] price 35120
    0x20, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[7] quantity 800
    0x26, 0x89, 0x00, 0x00,                          // side1[8] price 35110
    0x84, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[8] quantity 900
    0x1C, 0x89, 0x00, 0x00,                          // side1[9] price 35100
    0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[9] quantity 1000
    0x80, 0x89, 0x00, 0x00,                          // side2[0] price 35200
    0xC8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[0] quantity 200
    0x8A, 0x89, 0x00, 0x00,                          // side2[1] price 35210
    0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[1] quantity 400
    0x94, 0x89, 0x00, 0x00,                          // side2[2] price 35220
    0x58, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[2] quantity 600
    0x9E, 0x89, 0x00, 0x00,                          // side2[3] price 35230
    0x20, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[3] quantity 800
    0xA8, 0x89, 0x00, 0x00,                          // side2[4] price 35240
    0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[4] quantity 1000
    0xB2, 0x89, 0x00, 0x00,                          // side2[5] price 35250
    0xB0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[5] quantity 1200
    0xBC, 0x89, 0x00, 0x00,                          // side2[6] price 35260
    0x78, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[6] quantity 1400
    0xC6, 0x89, 0x00, 0x00,                          // side2[7] price 35270
    0x40, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[7] quantity 1600
    0xD0, 0x89, 0x00, 0x00,                          // side2[8] price 35280
    0x08, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[8] quantity 1800
    0xDA, 0x89, 0x00, 0x00,                          // side2[9] price 35290
    0xD0, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[9] quantity 2000
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // unread
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // unread
    0x40, 0xE2, 0x01, 0x00,                                                  // scaled 123456
};

// The extras differ, 30 and 50, so reading them in the wrong order changes both level 2 sums.
const std::vector<unsigned char> golden_type8 = {
    0x38,                                            // type
    0x36, 0x38, 0x38, 0x39, 0x38, 0x31,              // code "688981"
    0xA2, 0xCB, 0x00, 0x00,                          // price 52130
    0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // quantity 100
    0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2 extra 30
    0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1 extra 50
};

std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;

  ExtHqRecord summary = prepared_record(decode::Market::sh, "600519", today, 930000000);
  summary.px4 = 1850.5;
  summary.px2 = 1849.0;
  summary.px3 = 1862.0;
  summary.px1 = 1838.88;
  summary.total1 = 2500000.0;
  summary.total2 = 4632000000;
  cases.push_back({"summary", &golden_summary,
                   feed::encode(feed::ShSummary{.code = feed::make_code("600519"),
                                                .px4 = 1850500,
                                                .px2 = 1849000,
                                                .px3 = 1862000,
                                                .px1 = 1838880,
                                                .total1 = 2.5e6f,
                                                .total2 = 4632000000}),
                   summary});

  ExtHqRecord book = prepared_record(decode::Market::sh, "600036", today, 930000000);
  book.px2 = 35.12;
  book.px3 = 35.5;
  book.px4 = 34.98;
  book.px1 = 35.2;
  book.total1 = 0.75;
  book.total2 = -2;
  book.count_field = -7;
  const double side1_prices[10] = {35.19, 35.18, 35.17, 35.16, 35.15,
                                   35.14, 35.13, 35.12, 35.11, 35.10};
  const double side2_prices[10] = {35.20, 35.21, 35.22, 35.23, 35.24,
                                   35.25, 35.26, 35.27, 35.28, 35.29};
  for (int i = 0; i < 10; ++i) {
    book.side1[i].price = side1_prices[i];
    book.side1[i].quantity = 100 * (i + 1);
    book.side2[i].price = side2_prices[i];
    book.side2[i].quantity = 200 * (i + 1);
  }
  book.scaled = 123456000.0;
  cases.push_back({"book", &golden_book,
                   feed::encode(feed::ShBook{.code = feed::make_code("600036"),
                                             .px2 = 35120,
                                             .px3 = 35500,
                                             .px4 = 34980,
                                             .px1 = 35200,
                                             .total1 = 0.75f,
                                             .total2 = -2,
                                             .count_field = -7,
                                             .side1 = make_side(35190, -10, 100),
                                             .side2 = make_side(35200, 10, 200),
                                             .scaled = 123456}),
                   book});

  ExtHqRecord type8 = prepared_record(decode::Market::sh, "688981", today, 930000000);
  type8.side1[0] = {52.13, 100};
  type8.side2[0] = {52.13, 100};
  type8.side1[1] = {0.0, 150};
  type8.side2[1] = {0.0, 130};
  cases.push_back({"type8", &golden_type8,
                   feed::encode(feed::ShType8{.code = feed::make_code("688981"),
                                              .price = 52130,
                                              .quantity = 100,
                                              .side2_extra = 30,
                                              .side1_extra = 50}),
                   type8});
  return cases;
}

class ShGolden : public DecoderFixture, public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ShGolden, DecodesToTheExpectedRecord) {
  const GoldenCase& c = GetParam();
  feed::PacketBuilder packet;
  packet.header().clock(decode::Market::sh, today, 93000);
  packet.raw({reinterpret_cast<const char*>(c.bytes->data()), c.bytes->size()});

  decode(decode::Market::sh, packet.bytes());

  ASSERT_EQ(deliveries.size(), 1u);
  ASSERT_EQ(deliveries[0].records.size(), 1u);
  EXPECT_TRUE(same_record(deliveries[0].records[0], c.expected));
}

// Other tests build their packets with the encoder, so a layout mistake shared by encoder and
// decoder would cancel out there; comparing with hand-written bytes exposes it.
TEST_P(ShGolden, EncoderWritesTheSameBytes) {
  const GoldenCase& c = GetParam();
  // The copy through iterators converts to char, as vectors of different element types cannot be
  // compared.
  EXPECT_EQ(c.encoded, std::vector<char>(c.bytes->begin(), c.bytes->end()));
}

INSTANTIATE_TEST_SUITE_P(Sh, ShGolden, ::testing::ValuesIn(golden_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- SH framing specifics ----

class ShPacket : public DecoderFixture, public ::testing::Test {};

TEST_F(ShPacket, ClockThenBookGivesOneRecordStampedByThatClock) {
  feed::PacketBuilder packet;
  packet.header()
      .clock(decode::Market::sh, today, 103000, 'x')
      .record(feed::ShBook{.code = feed::make_code("600000"), .px1 = 10000});

  decode(decode::Market::sh, packet.bytes());

  ASSERT_EQ(deliveries.size(), 1u);
  ASSERT_EQ(deliveries[0].records.size(), 1u);
  EXPECT_EQ(deliveries[0].records[0].hq_date, today);
  EXPECT_EQ(deliveries[0].records[0].hq_time, 1030000000);
  EXPECT_EQ(deliveries[0].records[0].market_flag, 0);
  EXPECT_EQ(double{deliveries[0].records[0].px1}, 10.0);
  // The whole clock record is kept, its type character and last byte too.
  const std::vector<char> clock = feed::encode_clock(decode::Market::sh, today, 103000, 'x');
  EXPECT_EQ(std::vector<char>(state->clock.bytes, state->clock.bytes + 10), clock);
}

TEST_F(ShPacket, BookBeforeAnyClockIsDroppedSilently) {
  feed::PacketBuilder packet;
  packet.header().record(feed::ShBook{.code = feed::make_code("600000")});

  decode(decode::Market::sh, packet.bytes());

  EXPECT_TRUE(deliveries.empty());
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(ShPacket, EverySkippedTypeAdvancesByItsLength) {
  // 'Z' fill: a walk that advances wrongly meets a byte that is no type.
  feed::PacketBuilder packet;
  packet.header().clock(decode::Market::sh, today, 93000);
  const std::vector<std::pair<char, std::size_t>> skipped = {{'0', 20},  {'3', 27},  {'4', 263},
                                                             {'5', 223}, {'6', 143}, {'7', 414}};
  for (const auto& [type, length] : skipped) {
    packet.filled(type, length, 'Z').record(feed::ShSummary{.code = feed::make_code("600000")});
  }

  decode(decode::Market::sh, packet.bytes());

  EXPECT_TRUE(log.lines.empty());
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].records.size(), skipped.size());
}

}  // namespace
}  // namespace wj::test

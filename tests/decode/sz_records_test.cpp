// The SZ converters: where every feed field lands, golden records, the
// encoder agreeing with them, and the SZ record table.
#include "decode/sz_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "decoder_test_support.h"
#include "feed_encoder.h"

namespace wj::test {
namespace {

// A signalling NaN: a conversion through a floating-point value could alter it.
const std::vector<unsigned char> nan_bits = le(std::uint64_t{0x7FF0000000000001});

// ---- summary, type '1', 44 bytes ----

std::vector<FieldCase> sz_summary_cases() {
  // Each case pairs feed bytes at a record offset with the bytes expected in the decoded record.
  // Prices are 32-bit integers in thousandths, so 1234567 becomes 1234.567 and 1 becomes 0.001.
  // 4294967295 and 2147483648 have the top bit set: a signed read would turn them into -0.001 and
  // -2147483.648. The totals are compared as raw bits, because comparing NaNs as numbers would
  // fail even when they were copied correctly.
  return {
      {"code", {{2, code_bytes}}, {{out_id + 2, code_bytes}}},
      {"px4_from_12", {{12, le(1234567u)}}, {{out_px4, le(1234.567)}}},
      {"px2_from_16", {{16, le(4294967295u)}}, {{out_px2, le(4294967.295)}}},
      {"px3_from_20", {{20, le(1u)}}, {{out_px3, le(0.001)}}},
      {"px1_from_24", {{24, le(2147483648u)}}, {{out_px1, le(2147483.648)}}},
      {"total1_bit_for_bit", {{28, odd_bits}}, {{out_total1, odd_bits}}},
      {"total1_signalling_nan_kept", {{28, nan_bits}}, {{out_total1, nan_bits}}},
      {"total2_bit_for_bit", {{36, odd_bits}}, {{out_total2, odd_bits}}},
      unread_case("byte_1_not_read", 1, 1),
      unread_case("bytes_8_to_11_not_read", 8, 4),
  };
}

class SzSummaryFields : public FieldFixture {};
TEST_P(SzSummaryFields, LandInTheirRecordFields) { check({decode::Market::sz, '1', 44, 2}); }
INSTANTIATE_TEST_SUITE_P(Sz, SzSummaryFields, ::testing::ValuesIn(sz_summary_cases()), case_name);

// ---- book, type '2', 324 bytes ----

std::vector<FieldCase> sz_book_cases() {
  // The prices at 12, 16 and 20 land in px2, px3 and px4 here, where a summary sends them to px4,
  // px2 and px3; only the one at 24 is px1 in both. The count -19088744 is FEDCBA98 in hex, four
  // different bytes with the sign bit set, so a swapped byte order or a lost sign shows. scaled is
  // multiplied by 1000: 4000000000 gives 4.0e12, which neither a signed 32-bit read nor a 32-bit
  // product could hold.
  std::vector<FieldCase> cases = {
      {"code", {{2, code_bytes}}, {{out_id + 2, code_bytes}}},
      {"px2_from_12", {{12, le(1234567u)}}, {{out_px2, le(1234.567)}}},
      {"px3_from_16", {{16, le(4294967295u)}}, {{out_px3, le(4294967.295)}}},
      {"px4_from_20", {{20, le(1u)}}, {{out_px4, le(0.001)}}},
      {"px1_from_24", {{24, le(2147483648u)}}, {{out_px1, le(2147483.648)}}},
      {"total1_bit_for_bit", {{28, odd_bits}}, {{out_total1, odd_bits}}},
      {"total1_signalling_nan_kept", {{28, nan_bits}}, {{out_total1, nan_bits}}},
      {"total2_bit_for_bit", {{36, odd_bits}}, {{out_total2, odd_bits}}},
      {"count_field_unchanged",
       {{44, le(std::int32_t{-19088744})}},
       {{out_count, le(std::int32_t{-19088744})}}},
      {"scaled_from_312", {{312, le(4000000000u)}}, {{out_scaled, le(4.0e12)}}},
      unread_case("byte_1_not_read", 1, 1),
      unread_case("bytes_8_to_11_not_read", 8, 4),
      unread_case("bytes_288_to_311_not_read", 288, 24),
      unread_case("bytes_316_to_323_not_read", 316, 8),
  };
  // A level takes 12 bytes, a 4-byte price and an 8-byte quantity, so ten levels from 48 end at
  // 168, where side2 begins.
  for (auto& c : side_cases("side1", 48, out_side1)) cases.push_back(c);
  // side2 ends at 168 + 120 = 288, the start of the first unread stretch; 24 unread bytes lead to
  // scaled at 312, and 8 more after it complete the 324.
  for (auto& c : side_cases("side2", 168, out_side2)) cases.push_back(c);
  return cases;
}

class SzBookFields : public FieldFixture {};
TEST_P(SzBookFields, LandInTheirRecordFields) { check({decode::Market::sz, '2', 324, 2}); }
INSTANTIATE_TEST_SUITE_P(Sz, SzBookFields, ::testing::ValuesIn(sz_book_cases()), case_name);

// ---- golden records: bytes written by hand, not by the encoder ----

const std::vector<unsigned char> golden_summary = {
    0x31, 0x00,                                      // type, unread
    0x30, 0x30, 0x30, 0x30, 0x30, 0x31,              // code "000001"
    0x00, 0x00, 0x00, 0x00,                          // unread
    0x34, 0x30, 0x00, 0x00,                          // px4 12340
    0xE0, 0x2E, 0x00, 0x00,                          // px2 12000
    0xD4, 0x30, 0x00, 0x00,                          // px3 12500
    0xD6, 0x2E, 0x00, 0x00,                          // px1 11990
    0x00, 0x00, 0x00, 0xE1, 0x29, 0x8C, 0x97, 0x41,  // total1 98765432.25
    0xB1, 0xCB, 0x74, 0x00, 0x00, 0x00, 0x00, 0x00,  // total2 7654321
};

// Integers are little-endian: 1C 13 03 00 is 0x0003131C, or 201500, a price of 201.5. total2 has
// its only set bit in the sixth byte, so a read cut to 32 bits would give 0 instead of 2^40. The
// two sides move away from each other by 10 a level, so a swapped side or a level read at the
// wrong stride gives a wrong price.
const std::vector<unsigned char> golden_book = {
    0x32, 0x00,                                      // type, unread
    0x33, 0x30, 0x30, 0x37, 0x35, 0x30,              // code "300750"
    0x00, 0x00, 0x00, 0x00,                          // unread
    0x1C, 0x13, 0x03, 0x00,                          // px2 201500
    0xC8, 0x20, 0x03, 0x00,                          // px3 205000
    0x78, 0x0C, 0x03, 0x00,                          // px4 199800
    0x40, 0x0D, 0x03, 0x00,                          // px1 200000
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0xBF,  // total1 -0.5
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // total2 2^40
    0x2A, 0x00, 0x00, 0x00,                          // count_field 42
    0x12, 0x13, 0x03, 0x00,                          // side1[0] price 201490
    0x2C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[0] quantity 300
    0x08, 0x13, 0x03, 0x00,                          // side1[1] price 201480
    0x58, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[1] quantity 600
    0xFE, 0x12, 0x03, 0x00,                          // side1[2] price 201470
    0x84, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[2] quantity 900
    0xF4, 0x12, 0x03, 0x00,                          // side1[3] price 201460
    0xB0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[3] quantity 1200
    0xEA, 0x12, 0x03, 0x00,                          // side1[4] price 201450
    0xDC, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[4] quantity 1500
    0xE0, 0x12, 0x03, 0x00,                          // side1[5] price 201440
    0x08, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[5] quantity 1800
    0xD6, 0x12, 0x03, 0x00,                          // side1[6] price 201430
    0x34, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[6] quantity 2100
    0xCC, 0x12, 0x03, 0x00,                          // side1[7] price 201420
    0x60, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[7] quantity 2400
    0xC2, 0x12, 0x03, 0x00,                          // side1[8] price 201410
    0x8C, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[8] quantity 2700
    0xB8, 0x12, 0x03, 0x00,                          // side1[9] price 201400
    0xB8, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side1[9] quantity 3000
    0x1C, 0x13, 0x03, 0x00,                          // side2[0] price 201500
    0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[0] quantity 400
    0x26, 0x13, 0x03, 0x00,                          // side2[1] price 201510
    0x20, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[1] quantity 800
    0x30, 0x13, 0x03, 0x00,                          // side2[2] price 201520
    0xB0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[2] quantity 1200
    0x3A, 0x13, 0x03, 0x00,                          // side2[3] price 201530
    0x40, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[3] quantity 1600
    0x44, 0x13, 0x03, 0x00,                          // side2[4] price 201540
    0xD0, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[4] quantity 2000
    0x4E, 0x13, 0x03, 0x00,                          // side2[5] price 201550
    0x60, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[5] quantity 2400
    0x58, 0x13, 0x03, 0x00,                          // side2[6] price 201560
    0xF0, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[6] quantity 2800
    0x62, 0x13, 0x03, 0x00,                          // side2[7] price 201570
    0x80, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[7] quantity 3200
    0x6C, 0x13, 0x03, 0x00,                          // side2[8] price 201580
    0x10, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[8] quantity 3600
    0x76, 0x13, 0x03, 0x00,                          // side2[9] price 201590
    0xA0, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // side2[9] quantity 4000
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // unread
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // unread
    0x07, 0x00, 0x00, 0x00,                                                  // scaled 7
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // unread
};

std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;

  ExtHqRecord summary = prepared_record(decode::Market::sz, "000001", today, 930000000);
  summary.px4 = 12.34;
  summary.px2 = 12.0;
  summary.px3 = 12.5;
  summary.px1 = 11.99;
  summary.total1 = 98765432.25;
  summary.total2 = 7654321;
  cases.push_back({"summary", &golden_summary,
                   feed::encode(feed::SzSummary{.code = feed::make_code("000001"),
                                                .px4 = 12340,
                                                .px2 = 12000,
                                                .px3 = 12500,
                                                .px1 = 11990,
                                                .total1 = 98765432.25,
                                                .total2 = 7654321}),
                   summary});

  ExtHqRecord book = prepared_record(decode::Market::sz, "300750", today, 930000000);
  book.px2 = 201.5;
  book.px3 = 205.0;
  book.px4 = 199.8;
  book.px1 = 200.0;
  book.total1 = -0.5;
  book.total2 = std::int64_t{1} << 40;
  book.count_field = 42;
  const double side1_prices[10] = {201.49, 201.48, 201.47, 201.46, 201.45,
                                   201.44, 201.43, 201.42, 201.41, 201.40};
  const double side2_prices[10] = {201.50, 201.51, 201.52, 201.53, 201.54,
                                   201.55, 201.56, 201.57, 201.58, 201.59};
  for (int i = 0; i < 10; ++i) {
    book.side1[i].price = side1_prices[i];
    book.side1[i].quantity = 300 * (i + 1);
    book.side2[i].price = side2_prices[i];
    book.side2[i].quantity = 400 * (i + 1);
  }
  book.scaled = 7000.0;
  cases.push_back({"book", &golden_book,
                   feed::encode(feed::SzBook{.code = feed::make_code("300750"),
                                             .px2 = 201500,
                                             .px3 = 205000,
                                             .px4 = 199800,
                                             .px1 = 200000,
                                             .total1 = -0.5,
                                             .total2 = std::int64_t{1} << 40,
                                             .count_field = 42,
                                             .side1 = make_side(201490, -10, 300),
                                             .side2 = make_side(201500, 10, 400),
                                             .scaled = 7}),
                   book});
  return cases;
}

// DecoderFixture supplies decode, the collected deliveries and the log; the GoogleTest base
// supplies the parameter.
class SzGolden : public DecoderFixture, public ::testing::TestWithParam<GoldenCase> {};

TEST_P(SzGolden, DecodesToTheExpectedRecord) {
  const GoldenCase& c = GetParam();
  feed::PacketBuilder packet;
  packet.header().clock(decode::Market::sz, today, 93000);
  packet.raw({reinterpret_cast<const char*>(c.bytes->data()), c.bytes->size()});

  decode(decode::Market::sz, packet.bytes());

  ASSERT_EQ(deliveries.size(), 1u);
  ASSERT_EQ(deliveries[0].records.size(), 1u);
  EXPECT_TRUE(same_record(deliveries[0].records[0], c.expected));
  EXPECT_EQ(deliveries[0].records[0].market_flag, 1);
}

// No decoding here. The encoder's output must match in length as well as content, so the unread
// stretches have to be written too, as zeros.
TEST_P(SzGolden, EncoderWritesTheSameBytes) {
  const GoldenCase& c = GetParam();
  // Copying into a vector of char gives both sides the same element type; otherwise a byte such as
  // 0xE0 could compare as -32 against 224.
  EXPECT_EQ(c.encoded, std::vector<char>(c.bytes->begin(), c.bytes->end()));
}

// GoogleTest accepts only letters, digits and underscores in these names and wants each one once,
// so a new case needs a name of that form.
INSTANTIATE_TEST_SUITE_P(Sz, SzGolden, ::testing::ValuesIn(golden_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the SZ record table ----

class SzPacket : public DecoderFixture, public ::testing::Test {};

// The price at 12 feeds px4 in a summary but px2 in a book; the one at 20
// px3 and px4.
TEST_F(SzPacket, SameOffsetsFeedOtherFieldsInSummaryAndBook) {
  feed::PacketBuilder packet;
  packet.header()
      .clock(decode::Market::sz, today, 93000)
      .record(feed::SzSummary{.code = feed::make_code("000001"), .px4 = 12000, .px3 = 20000})
      .record(feed::SzBook{.code = feed::make_code("000001"), .px2 = 12000, .px4 = 20000});
  // The encoder puts these fields at 12 and 20 of each record; check that.
  const std::vector<char>& bytes = packet.bytes();
  const std::size_t summary_at = 19, book_at = 19 + 44;
  EXPECT_EQ(decode::load_le<std::uint32_t>(bytes.data() + summary_at + 12), 12000u);
  EXPECT_EQ(decode::load_le<std::uint32_t>(bytes.data() + summary_at + 20), 20000u);
  EXPECT_EQ(decode::load_le<std::uint32_t>(bytes.data() + book_at + 12), 12000u);
  EXPECT_EQ(decode::load_le<std::uint32_t>(bytes.data() + book_at + 20), 20000u);

  decode(decode::Market::sz, bytes);

  ASSERT_EQ(deliveries.size(), 1u);
  ASSERT_EQ(deliveries[0].records.size(), 2u);
  const ExtHqRecord& summary = deliveries[0].records[0];
  const ExtHqRecord& book = deliveries[0].records[1];
  EXPECT_EQ(double{summary.px4}, 12.0);
  EXPECT_EQ(double{summary.px3}, 20.0);
  EXPECT_EQ(double{book.px2}, 12.0);
  EXPECT_EQ(double{book.px4}, 20.0);
  EXPECT_EQ(std::string(summary.ID, 8), "SZ000001");
  EXPECT_EQ(summary.market_flag, 1);
  EXPECT_EQ(book.market_flag, 1);
}

// A record type that yields no output record, and the number of bytes the decoder has to step over
// to reach the next one.
struct SkippedCase {
  char type;
  std::size_t length;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const SkippedCase& c, std::ostream* out) { *out << "type_" << c.type; }

class SzSkipped : public DecoderFixture, public ::testing::TestWithParam<SkippedCase> {};

// 'Z' fill: a walk that advances by the wrong length meets a byte that is no
// type, or starts the summary at the wrong byte.
TEST_P(SzSkipped, AdvancesByItsLength) {
  const SkippedCase c = GetParam();
  feed::PacketBuilder packet;
  packet.header()
      .clock(decode::Market::sz, today, 93000)
      .filled(c.type, c.length, 'Z')
      .record(feed::SzSummary{.code = feed::make_code("000002"), .px1 = 5000});

  decode(decode::Market::sz, packet.bytes());

  EXPECT_TRUE(log.lines.empty());
  ASSERT_EQ(deliveries.size(), 1u);
  ASSERT_EQ(deliveries[0].records.size(), 1u);
  EXPECT_EQ(std::string(deliveries[0].records[0].ID, 8), "SZ000002");
  EXPECT_EQ(double{deliveries[0].records[0].px1}, 5.0);
}

TEST_P(SzSkipped, AloneGiveNoCallbackAndNoLog) {
  const SkippedCase c = GetParam();
  feed::PacketBuilder packet;
  packet.header()
      .clock(decode::Market::sz, today, 93000)
      .filled(c.type, c.length, '1')
      .filled(c.type, c.length, '2');

  decode(decode::Market::sz, packet.bytes());

  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(deliveries.empty());
}

// The tests are named by type and not by length, since types '3' and '7' share the length 28 and
// names must differ.
INSTANTIATE_TEST_SUITE_P(Sz, SzSkipped,
                         ::testing::Values(SkippedCase{'0', 20}, SkippedCase{'3', 28},
                                           SkippedCase{'4', 414}, SkippedCase{'5', 12},
                                           SkippedCase{'7', 28}, SkippedCase{'8', 8}),
                         [](const auto& info) { return std::string("type_") + info.param.type; });

}  // namespace
}  // namespace wj::test

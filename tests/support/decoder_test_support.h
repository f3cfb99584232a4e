// Shared by the decoder tests: a recording record sink, a capturing log, a
// fixed local clock and helpers to lay out expected records byte by byte.
#ifndef WJ_TESTS_DECODER_TEST_SUPPORT_H
#define WJ_TESTS_DECODER_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "decode/feed_decoder.h"
#include "decode/quote_record.h"
#include "feed_encoder.h"
#include "wj2rv_level2.h"

namespace wj::test {

// One call of the record sink, copied as it arrived.
struct Delivery {
  std::vector<ExtHqRecord> records;
  int record_size;
};

inline void append_delivery(void* list, const ExtHqRecord* records, int count, int record_size) {
  static_cast<std::vector<Delivery>*>(list)->push_back(
      Delivery{std::vector<ExtHqRecord>(records, records + count), record_size});
}

// A sink appending each delivery to `list`.
inline decode::RecordSink delivery_sink(std::vector<Delivery>& list) {
  return decode::RecordSink{&append_delivery, &list};
}

struct LogCapture {
  std::vector<std::string> lines;

  decode::LogSink sink() { return decode::LogSink{&LogCapture::append, this}; }
  static void append(void* self, const char* text) {
    static_cast<LogCapture*>(self)->lines.emplace_back(text);
  }
};

inline constexpr std::int32_t today = 20240305;
// 10:00:00 local time.
inline constexpr decode::SysClock test_now{today, 100000, 36000};
// test_now as the packet error lines show it.
inline const std::string test_now_stamp = "20240305 10:00:00";

// GBK texts of the packet error lines, around the offending byte.
// "收到错误数据包[包头="
inline const std::string bad_packet_text =
    "\xca\xd5\xb5\xbd\xb4\xed\xce\xf3\xca\xfd\xbe\xdd\xb0\xfc[\xb0\xfc\xcd\xb7=";
// "收到错误数据类型[数据="
inline const std::string bad_type_text =
    "\xca\xd5\xb5\xbd\xb4\xed\xce\xf3\xca\xfd\xbe\xdd\xc0\xe0\xd0\xcd[\xca\xfd\xbe\xdd=";
// "],重置接收缓冲\n"
inline const std::string reset_text = "],\xd6\xd8\xd6\xc3\xbd\xd3\xca\xd5\xbb\xba\xb3\xe5\n";

// Bytes of a value as they stand in a little-endian record.
template <class T>
std::vector<unsigned char> le(T value) {
  std::vector<unsigned char> bytes(sizeof(T));
  if constexpr (std::is_floating_point_v<T>) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    const Bits bits = std::bit_cast<Bits>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
      bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
  } else {
    using U = std::make_unsigned_t<T>;
    const U bits = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
      bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  return bytes;
}

inline std::vector<unsigned char> text_bytes(const char* text) {
  return std::vector<unsigned char>(text, text + std::strlen(text));
}

// Some bytes to lay at an offset.
struct BytesAt {
  std::size_t offset;
  std::vector<unsigned char> bytes;
};

inline void lay(void* target, const std::vector<BytesAt>& parts) {
  for (const BytesAt& part : parts) {
    std::memcpy(static_cast<unsigned char*>(target) + part.offset, part.bytes.data(),
                part.bytes.size());
  }
}

// The record begin_record prepares: ID, flag, date and time, all else zero.
inline ExtHqRecord prepared_record(decode::Market market, const char* code, std::int32_t date,
                                   std::int32_t hq_time) {
  ExtHqRecord r;
  std::memset(&r, 0, sizeof r);
  r.ID[0] = 'S';
  r.ID[1] = market == decode::Market::sh ? 'H' : 'Z';
  std::memcpy(r.ID + 2, code, 6);
  r.market_flag = market == decode::Market::sz ? 1 : 0;
  r.hq_date = date;
  r.hq_time = hq_time;
  return r;
}

// Compares all 492 bytes and names the differing offsets.
inline ::testing::AssertionResult same_record(const ExtHqRecord& actual,
                                              const ExtHqRecord& expected) {
  const auto* a = reinterpret_cast<const unsigned char*>(&actual);
  const auto* e = reinterpret_cast<const unsigned char*>(&expected);
  std::string diff;
  for (std::size_t i = 0; i < sizeof(ExtHqRecord); ++i) {
    if (a[i] != e[i]) {
      diff += " [" + std::to_string(i) + "] " + std::to_string(a[i]) +
              " != " + std::to_string(e[i]) + ";";
    }
  }
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "records differ at" << diff;
}

// A market state, the deliveries, a capturing log and the decode context
// around them.
class DecoderFixture {
 protected:
  decode::DecodeContext context() {
    return decode::DecodeContext{now, delivery_sink(deliveries), log.sink(), *state, &log_now};
  }

  // Decodes a copy of `bytes` with `market`'s table in a heap buffer of
  // exactly their size, so that the address sanitizer reports any read past
  // the packet.
  void decode(decode::Market market, const std::vector<char>& bytes) {
    std::unique_ptr<char[]> packet(new char[bytes.size()]);
    if (!bytes.empty()) std::memcpy(packet.get(), bytes.data(), bytes.size());
    decode::decode_packet(decode::market_feed(market), packet.get(), bytes.size(), context());
  }

  std::unique_ptr<decode::MarketState> state = std::make_unique<decode::MarketState>();
  std::vector<Delivery> deliveries;
  LogCapture log;
  decode::SysClock now = test_now;
  decode::SysClock log_now = test_now;  // the local time an error line reads anew
};

// One feed record type, for the field tables.
struct RecordKind {
  decode::Market market;
  char type;
  std::size_t length;
  std::size_t code_offset;
};

// One row of a field table: bytes laid over a record holding only its type
// and the code "600000", and the bytes expected over the record that
// begin_record prepares from it. Bytes the plug-in does not read come with no
// expected change.
struct FieldCase {
  std::string name;
  std::vector<BytesAt> feed;
  std::vector<BytesAt> expected;
};

inline void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }

inline std::string case_name(const ::testing::TestParamInfo<FieldCase>& info) {
  return info.param.name;
}

class FieldFixture : public DecoderFixture, public ::testing::TestWithParam<FieldCase> {
 protected:
  // Decodes a clock record and the case's record; checks the one record
  // delivered against the expected layout, all 492 bytes.
  void check(const RecordKind& kind) {
    const FieldCase& c = GetParam();
    std::vector<char> record(kind.length, 0);
    record[0] = kind.type;
    std::memcpy(record.data() + kind.code_offset, "600000", 6);
    lay(record.data(), c.feed);
    feed::PacketBuilder packet;
    packet.header().clock(kind.market, today, 93000).append(record);

    decode(kind.market, packet.bytes());

    ExtHqRecord expected = prepared_record(kind.market, "600000", today, 930000000);
    lay(&expected, c.expected);
    ASSERT_EQ(deliveries.size(), 1u);
    ASSERT_EQ(deliveries[0].records.size(), 1u);
    EXPECT_EQ(deliveries[0].record_size, 492);
    EXPECT_TRUE(same_record(deliveries[0].records[0], expected));
    EXPECT_TRUE(log.lines.empty());
  }
};

// Rows for the ten levels of one book side: each price and each quantity
// alone, from the feed level at `feed_side` to the BookLevel at `out_side`.
inline std::vector<FieldCase> side_cases(const std::string& name, std::size_t feed_side,
                                         std::size_t out_side) {
  std::vector<FieldCase> cases;
  for (std::size_t i = 0; i < 10; ++i) {
    const std::uint32_t price = 4000000000u + 12345u * static_cast<std::uint32_t>(i);
    cases.push_back({name + "_price_" + std::to_string(i),
                     {{feed_side + 12 * i, le(price)}},
                     {{out_side + 16 * i, le(price / 1000.0)}}});
    const std::int64_t quantity = -0x0102030405060708 - static_cast<std::int64_t>(i);
    cases.push_back({name + "_quantity_" + std::to_string(i),
                     {{feed_side + 12 * i + 4, le(quantity)}},
                     {{out_side + 16 * i + 8, le(quantity)}}});
  }
  return cases;
}

// Offsets of the output record's fields, written out rather than taken from
// the struct.
inline constexpr std::size_t out_id = 12, out_px1 = 52, out_px2 = 68, out_px3 = 76, out_px4 = 84,
                             out_total1 = 92, out_total2 = 100, out_side1 = 108, out_side2 = 268,
                             out_scaled = 436, out_count = 444;

// Feed bytes laid in the field tables of both markets.
inline const std::vector<unsigned char> code_bytes = text_bytes("A1b2C3");
inline const std::vector<unsigned char> odd_bits = le(std::uint64_t{0x8877665544332211});

// A feed book side: level i at price + i * step with quantity * (i + 1).
inline feed::Side make_side(std::uint32_t price, std::int32_t step, std::int64_t quantity) {
  feed::Side side;
  for (std::size_t i = 0; i < side.size(); ++i) {
    side[i] = {static_cast<std::uint32_t>(price + step * static_cast<std::int32_t>(i)),
               quantity * static_cast<std::int64_t>(i + 1)};
  }
  return side;
}

// One golden record: feed bytes written by hand, what the encoder writes for
// the same field values, and the record expected from them.
struct GoldenCase {
  const char* name;
  const std::vector<unsigned char>* bytes;
  std::vector<char> encoded;
  ExtHqRecord expected;
};

inline void PrintTo(const GoldenCase& c, std::ostream* out) { *out << c.name; }

// Feed bytes set to 0xFF that must change nothing.
inline FieldCase unread_case(const std::string& name, std::size_t offset, std::size_t count) {
  return {name, {{offset, std::vector<unsigned char>(count, 0xFF)}}, {}};
}

}  // namespace wj::test

#endif

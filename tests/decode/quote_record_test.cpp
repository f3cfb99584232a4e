// The quote record, the time test and batch delivery, driven directly.
#include "decode/quote_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "decoder_test_support.h"
#include "feed_encoder.h"

namespace wj::test {
namespace {

static_assert(sizeof(decode::QuoteBatch) == 200 * 492 + 4 + 4);
static_assert(std::is_trivially_copyable_v<decode::MarketState>);

// ---- the global market states ----

// Nothing else in this program touches them.
TEST(MarketStates, AreTwoAndZeroAtLoad) {
  decode::MarketState& sh = decode::market_state(decode::Market::sh);
  decode::MarketState& sz = decode::market_state(decode::Market::sz);
  EXPECT_NE(&sh, &sz);
  const auto zero = std::make_unique<decode::MarketState>();
  EXPECT_EQ(std::memcmp(&sh, zero.get(), sizeof(decode::MarketState)), 0);
  EXPECT_EQ(std::memcmp(&sz, zero.get(), sizeof(decode::MarketState)), 0);
}

// ---- fixture ----

class QuoteRecord : public DecoderFixture, public ::testing::Test {
 protected:
  void set_clock(std::int32_t date, std::uint32_t hhmmss) {
    const std::vector<char> record = feed::encode_clock(decode::Market::sh, date, hhmmss);
    std::memcpy(state->clock.bytes, record.data(), sizeof state->clock.bytes);
  }

  ExtHqRecord* begin(const char* code, const decode::SysClock& at = test_now,
                     decode::Market market = decode::Market::sh) {
    return decode::begin_record(*state, delivery_sink(deliveries), at, log.sink(), market, code);
  }

  // Begins and commits a record whose code is `index` in six digits.
  bool add(int index, const decode::SysClock& at = test_now) {
    ExtHqRecord* slot = begin(code_text(index).c_str(), at);
    if (slot == nullptr) return false;
    decode::commit_record(*state, *slot);
    return true;
  }

  // Skips the two exchange letters and takes exactly six bytes, so a zero byte in the code would
  // not cut it short.
  static std::string code_of(const ExtHqRecord& r) { return std::string(r.ID + 2, 6); }
  // Six digits: the index modulo 10^6, zero-padded.
  static std::string code_text(int index) {
    char code[12];
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(index) % 1000000u);
    return code;
  }
};

// "错误时间: ID = " in GBK.
const std::string time_error_text = "\xb4\xed\xce\xf3\xca\xb1\xbc\xe4: ID = ";

// ---- the time test ----

const decode::SysClock ten_o_clock = test_now;  // 10:00:00

struct TimeCase {
  const char* name;
  std::int32_t clock_date;
  std::uint32_t clock_time;
  bool accepted;
  std::int32_t hq_time;   // as stored in the record
  std::string line = {};  // the log line, empty for none
  decode::SysClock now = ten_o_clock;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure
// instead of raw bytes.
void PrintTo(const TimeCase& c, std::ostream* out) { *out << c.name; }

std::string time_line(std::int32_t date, std::int32_t t, const decode::SysClock& now) {
  return time_error_text + "SH600000,hq_time = " + std::to_string(date) + " " + std::to_string(t) +
         ",sys_time = " + std::to_string(now.date) + " " + std::to_string(now.hhmmss) + "\n";
}

std::vector<TimeCase> time_cases() {
  return {
      {.name = "exactly_3600_s_ahead",
       .clock_date = today,
       .clock_time = 110000,
       .accepted = true,
       .hq_time = 1100000000},
      {.name = "3601_s_ahead",
       .clock_date = today,
       .clock_time = 110001,
       .accepted = false,
       .hq_time = 1100010000,
       .line = time_line(today, 110001, ten_o_clock)},
      {.name = "ahead_across_minutes",
       .clock_date = today,
       .clock_time = 105959,
       .accepted = true,
       .hq_time = 1059590000},
      {.name = "earlier_same_day",
       .clock_date = today,
       .clock_time = 1,
       .accepted = true,
       .hq_time = 10000},
      {.name = "other_date_before",
       .clock_date = today - 1,
       .clock_time = 93000,
       .accepted = false,
       .hq_time = 930000000,
       .line = time_line(today - 1, 93000, ten_o_clock)},
      {.name = "other_date_after",
       .clock_date = today + 1,
       .clock_time = 93000,
       .accepted = false,
       .hq_time = 930000000,
       .line = time_line(today + 1, 93000, ten_o_clock)},
      {.name = "no_clock_yet", .clock_date = 0, .clock_time = 0, .accepted = false, .hq_time = 0},
      {.name = "clock_date_zero",
       .clock_date = 0,
       .clock_time = 93000,
       .accepted = false,
       .hq_time = 930000000},
      {.name = "clock_time_zero",
       .clock_date = today,
       .clock_time = 0,
       .accepted = false,
       .hq_time = 0},
      // 214748 x 10000 still fits: an ordinary time, too far ahead at 10:00.
      {.name = "time_214748",
       .clock_date = today,
       .clock_time = 214748,
       .accepted = false,
       .hq_time = 2147480000,
       .line = time_line(today, 214748, ten_o_clock)},
      // From 214749 on the low 32 bits read negative: only the date decides.
      {.name = "time_214749_same_day",
       .clock_date = today,
       .clock_time = 214749,
       .accepted = true,
       .hq_time = -2147477296},
      {.name = "time_235959_same_day",
       .clock_date = today,
       .clock_time = 235959,
       .accepted = true,
       .hq_time = -1935377296},
      {.name = "time_214749_other_date",
       .clock_date = today - 1,
       .clock_time = 214749,
       .accepted = false,
       .hq_time = -2147477296,
       .line = time_line(today - 1, -214747, ten_o_clock)},
  };
}

class TimeTest : public QuoteRecord, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(TimeTest, AcceptsTodayUpToAnHourAhead) {
  const TimeCase& c = GetParam();
  set_clock(c.clock_date, c.clock_time);

  ExtHqRecord* slot = begin("600000", c.now);

  EXPECT_EQ(slot != nullptr, c.accepted);
  const ExtHqRecord& prepared = state->batch.slots[0];
  EXPECT_EQ(prepared.hq_date, c.clock_date);
  EXPECT_EQ(prepared.hq_time, c.hq_time);
  EXPECT_EQ(decode::check_time(prepared, c.now, decode::LogSink{}), c.accepted ? 0 : 1);
  if (c.line.empty()) {
    EXPECT_TRUE(log.lines.empty());
  } else {
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], c.line);
  }
}

// Case names become part of test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Edges, TimeTest, ::testing::ValuesIn(time_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuoteRecord, TimeErrorLineNamesTheRecordIdAsText) {
  set_clock(today - 1, 93000);
  ASSERT_EQ(begin("0\0"
                  "1234",
                  test_now, decode::Market::sz),
            nullptr);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            time_error_text + "SZ0,hq_time = 20240304 93000,sys_time = 20240305 100000\n");
}

// ---- begin_record ----

TEST_F(QuoteRecord, BeginRecordZeroesTheSlotAndWritesIdDateTime) {
  set_clock(today, 93000);
  std::memset(&state->batch.slots[0], 0xAA, sizeof(ExtHqRecord));
  ExtHqRecord* sh = begin("600000");
  ASSERT_EQ(sh, &state->batch.slots[0]);
  EXPECT_TRUE(same_record(*sh, prepared_record(decode::Market::sh, "600000", today, 930000000)));
  decode::commit_record(*state, *sh);

  std::memset(&state->batch.slots[1], 0xAA, sizeof(ExtHqRecord));
  ExtHqRecord* sz = begin("000001", test_now, decode::Market::sz);
  ASSERT_EQ(sz, &state->batch.slots[1]);
  EXPECT_TRUE(same_record(*sz, prepared_record(decode::Market::sz, "000001", today, 930000000)));
  EXPECT_EQ(sz->market_flag, 1);
  EXPECT_EQ(sh->market_flag, 0);
}

TEST_F(QuoteRecord, ZeroCodeBytesAreAcceptedAndTheIdReadsAsTheExchange) {
  set_clock(today, 93000);
  const char zero_code[6] = {};
  ExtHqRecord* slot = begin(zero_code);
  ASSERT_NE(slot, nullptr);
  decode::commit_record(*state, *slot);
  decode::flush_batch(*state, delivery_sink(deliveries));

  ASSERT_EQ(deliveries.size(), 1u);
  ASSERT_EQ(deliveries[0].records.size(), 1u);
  EXPECT_STREQ(deliveries[0].records[0].ID, "SH");
}

// ---- the batch ----

TEST_F(QuoteRecord, AFullBatchIsDeliveredBeforeTheNextRecordBegins) {
  set_clock(today, 93000);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(add(i));
  ASSERT_TRUE(deliveries.empty());

  ExtHqRecord* slot = begin("999999");

  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].record_size, 492);
  ASSERT_EQ(deliveries[0].records.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(code_of(deliveries[0].records[i]), code_text(i));
  EXPECT_EQ(slot, &state->batch.slots[0]);
  EXPECT_EQ(state->batch.count, 0);
  decode::commit_record(*state, *slot);
  EXPECT_EQ(state->batch.count, 1);
}

TEST_F(QuoteRecord, AFullBatchIsDeliveredAlsoWhenTheNextRecordIsRejected) {
  set_clock(today, 93000);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(add(i));
  const decode::SysClock tomorrow{today + 1, 100000, 36000};

  EXPECT_EQ(begin("999999", tomorrow), nullptr);

  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].records.size(), 200u);
  EXPECT_EQ(state->batch.count, 0);
  EXPECT_EQ(code_of(state->batch.slots[0]), "999999");  // prepared in slot 0, not counted
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(QuoteRecord, Records450AreDeliveredAs200Then200Then50) {
  set_clock(today, 93000);
  for (int i = 0; i < 450; ++i) ASSERT_TRUE(add(i));
  decode::flush_batch(*state, delivery_sink(deliveries));

  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_EQ(deliveries[0].records.size(), 200u);
  EXPECT_EQ(deliveries[1].records.size(), 200u);
  EXPECT_EQ(deliveries[2].records.size(), 50u);
  int next = 0;
  for (const Delivery& d : deliveries) {
    for (const ExtHqRecord& r : d.records) EXPECT_EQ(code_of(r), code_text(next++));
  }
  EXPECT_EQ(state->batch.count, 0);
}

TEST_F(QuoteRecord, ARejectedRecordTakesNoSlot) {
  set_clock(today, 93000);
  const decode::SysClock tomorrow{today + 1, 100000, 36000};
  ASSERT_TRUE(add(1));
  ASSERT_FALSE(add(2, tomorrow));
  EXPECT_EQ(state->batch.count, 1);
  ASSERT_TRUE(add(3));
  decode::flush_batch(*state, delivery_sink(deliveries));

  ASSERT_EQ(deliveries.size(), 1u);
  ASSERT_EQ(deliveries[0].records.size(), 2u);
  EXPECT_EQ(code_of(deliveries[0].records[0]), code_text(1));
  EXPECT_EQ(code_of(deliveries[0].records[1]), code_text(3));
}

// begin_record never hands out an incomplete slot, so these are altered by
// hand: is_incomplete needs date, time and an ID, and commit_record counts
// (and so delivers) only a slot that passes it.
TEST_F(QuoteRecord, AnIncompleteSlotIsNotCounted) {
  struct Case {
    std::int32_t date, time;
    char id0;
    bool complete;
  };
  for (const Case c :
       {Case{today, 1, 'S', true}, Case{0, 1, 'S', false}, Case{today, 0, 'S', false},
        Case{today, 1, '\0', false}, Case{today, -1, 'x', true}}) {
    SCOPED_TRACE(::testing::Message() << c.date << " " << c.time << " " << int{c.id0});
    *state = decode::MarketState{};
    deliveries.clear();
    set_clock(today, 93000);
    ExtHqRecord* slot = begin("600000");
    ASSERT_NE(slot, nullptr);
    slot->hq_date = c.date;
    slot->hq_time = c.time;
    slot->ID[0] = c.id0;
    EXPECT_EQ(decode::is_incomplete(*slot), c.complete ? 0 : 1);

    decode::commit_record(*state, *slot);
    EXPECT_EQ(state->batch.count, c.complete ? 1 : 0);
    decode::flush_batch(*state, delivery_sink(deliveries));
    EXPECT_EQ(deliveries.size(), c.complete ? 1u : 0u);
  }
}

TEST_F(QuoteRecord, AnEmptyBatchGivesNoCall) {
  decode::flush_batch(*state, delivery_sink(deliveries));
  EXPECT_TRUE(deliveries.empty());
}

TEST_F(QuoteRecord, ANullCallbackDropsDueDeliveries) {
  set_clock(today, 93000);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(add(i));
  ExtHqRecord* slot = decode::begin_record(*state, decode::RecordSink{}, test_now, log.sink(),
                                           decode::Market::sh, "999999");
  EXPECT_EQ(slot, &state->batch.slots[0]);
  EXPECT_EQ(state->batch.count, 0);
  decode::commit_record(*state, *slot);
  decode::flush_batch(*state, decode::RecordSink{});
  EXPECT_EQ(state->batch.count, 0);
  EXPECT_TRUE(deliveries.empty());
}

}  // namespace
}  // namespace wj::test

// The packet framing shared by both markets, run on each: header test, type
// walk, error lines, market clock, one delivery per packet, truncation. The
// markets' feed tables (market_feeds.cpp) have no test file of their own:
// they are walked here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "decoder_test_support.h"
#include "feed_encoder.h"

namespace wj::test {
namespace {

struct MarketCase {
  const char* name;
  decode::Market market;
  const char* tag;  // the decoder's name in its error lines
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter in
// its messages.
void PrintTo(const MarketCase& c, std::ostream* out) { *out << c.name; }

const MarketCase sh{"sh", decode::Market::sh, "(read_sh)"};
const MarketCase sz{"sz", decode::Market::sz, "(read_sz)"};

// Appends a summary record with `code` that the market converts.
void add_summary(feed::PacketBuilder& packet, decode::Market market, const char* code) {
  if (market == decode::Market::sh) {
    packet.record(feed::ShSummary{.code = feed::make_code(code), .px1 = 10000});
  } else {
    packet.record(feed::SzSummary{.code = feed::make_code(code), .px1 = 10000});
  }
}

// A full ID fills all eight bytes and leaves no room for a terminator, so the length has to be
// bounded by 8.
std::string id_of(const ExtHqRecord& r) { return std::string(r.ID, strnlen(r.ID, 8)); }

// The line always starts with the fixed test_now_stamp, so a test that changes `now` must build
// its expected text itself, as ErrorLinesShowTheDatagramsLocalTime does.
std::string expected_line(const MarketCase& m, const std::string& text, const std::string& shown) {
  return test_now_stamp + " " + m.tag + text + shown + reset_text;
}

class Framing : public DecoderFixture, public ::testing::TestWithParam<MarketCase> {
 protected:
  const MarketCase& m() const { return GetParam(); }
  std::string prefix() const { return m().market == decode::Market::sh ? "SH" : "SZ"; }

  void decode(const std::vector<char>& bytes) { DecoderFixture::decode(m().market, bytes); }

  // Stores a clock through a packet of its own.
  void set_clock(std::int32_t date, std::uint32_t hhmmss) {
    decode(feed::PacketBuilder().header().clock(m().market, date, hhmmss).bytes());
    // A fatal assertion in a helper only leaves the helper: the failure is recorded, but the
    // calling test goes on.
    ASSERT_EQ(state->clock.time(), hhmmss);
  }
};

TEST_P(Framing, EmptyAndShortPacketsDoNothing) {
  set_clock(today, 93000);
  // The header takes bytes 0 to 8 and the first type character would be byte 9, so up to nine
  // bytes there is no record to walk. With n = 0 the vector is empty, hence the guard before
  // packet[0] is written.
  for (std::size_t n = 0; n <= 9; ++n) {
    SCOPED_TRACE(n);
    std::vector<char> packet(n, '\0');
    if (n > 0) packet[0] = '#';
    decode(packet);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(deliveries.empty());
  }
}

TEST_P(Framing, HeaderBytes1To8AreNotExamined) {
  feed::PacketBuilder packet;
  // The filler holds a second '#' and the digits '9', '6' and '1', which are clock and summary
  // types. A walk that started inside the header would take them for records or log an error.
  packet.header('#', {'\xff', '#', '9', '\0', 'A', '6', '\x80', '1'})
      .clock(m().market, today, 93000);
  add_summary(packet, m().market, "000001");

  decode(packet.bytes());

  EXPECT_TRUE(log.lines.empty());
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].records.size(), 1u);
}

TEST_P(Framing, RecordsReachTheHostInOneCallInPacketOrder) {
  feed::PacketBuilder packet;
  packet.header().clock(m().market, today, 93000);
  for (const char* code : {"000001", "000002", "000003"}) add_summary(packet, m().market, code);

  decode(packet.bytes());

  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].record_size, 492);
  ASSERT_EQ(deliveries[0].records.size(), 3u);
  EXPECT_EQ(id_of(deliveries[0].records[0]), prefix() + "000001");
  EXPECT_EQ(id_of(deliveries[0].records[1]), prefix() + "000002");
  EXPECT_EQ(id_of(deliveries[0].records[2]), prefix() + "000003");
  // The batch must be empty once the packet is done, or the next packet would deliver these
  // records again.
  EXPECT_EQ(state->batch.count, 0);
}

TEST_P(Framing, RecordsFailingTheTimeTestGiveNoCallback) {
  feed::PacketBuilder packet;
  // Only the date differs from the packets that do deliver: the time 93000 is the same. So it is
  // the date that makes both records fail.
  packet.header().clock(m().market, today - 1, 93000);
  add_summary(packet, m().market, "000001");
  add_summary(packet, m().market, "000002");

  decode(packet.bytes());

  EXPECT_TRUE(deliveries.empty());
  EXPECT_EQ(log.lines.size(), 2u);  // one time error line per record
}

TEST_P(Framing, ANullCallbackDropsTheRecords) {
  feed::PacketBuilder packet;
  packet.header().clock(m().market, today, 93000);
  add_summary(packet, m().market, "000001");
  const std::vector<char>& bytes = packet.bytes();
  const decode::DecodeContext c{now, decode::RecordSink{}, log.sink(), *state, &log_now};

  decode::decode_packet(decode::market_feed(m().market), bytes.data(), bytes.size(), c);

  EXPECT_EQ(state->batch.count, 0);
  EXPECT_TRUE(log.lines.empty());
}

struct BadByte {
  char byte;
  const char* shown;  // how the error line shows it
};

// '/' and ':' are the ASCII neighbours of '0' and '9', so they catch a range test that is off by
// one. The bytes from 0x80 up are negative where char is signed, and are shown raw. The zero byte
// is shown as the four characters \x00, since as itself it would end a C string.
const BadByte bad_bytes[] = {
    {'A', "A"},       {'/', "/"},       {':', ":"},      {'\x80', "\x80"},
    {'\xa5', "\xa5"}, {'\xff', "\xff"}, {'\0', "\\x00"},
};

struct BadByteCase {
  MarketCase market;
  BadByte bad;
};

// Crosses both markets with bad_bytes, 2 x 7 = 14 cases. The flag adds a fifteenth: '9' is the
// clock type on SH but no type on SZ, which matters for the type test only.
std::vector<BadByteCase> bad_byte_cases(bool with_nine_on_sz) {
  std::vector<BadByteCase> cases;
  for (const MarketCase& m : {sh, sz}) {
    for (const BadByte& b : bad_bytes) cases.push_back({m, b});
  }
  if (with_nine_on_sz) cases.push_back({sz, {'9', "9"}});
  return cases;
}

// "sh_65": the market and the byte's value.
std::string bad_byte_name(const BadByteCase& c) {
  // The cast keeps the number positive: '\x80' gives "sh_128". Where char is signed it would
  // otherwise give a minus sign, which GoogleTest does not accept in a test name.
  return std::string(c.market.name) + "_" + std::to_string(static_cast<unsigned char>(c.bad.byte));
}

void PrintTo(const BadByteCase& c, std::ostream* out) { *out << bad_byte_name(c); }

class BadHeader : public DecoderFixture, public ::testing::TestWithParam<BadByteCase> {};

TEST_P(BadHeader, LogsOneLineAndDecodesNothing) {
  const auto& [m, bad] = GetParam();
  decode(m.market, feed::PacketBuilder().header().clock(m.market, today, 93000).bytes());
  decode::MarketClock before = state->clock;
  state->batch.count = 5;  // reset even so

  feed::PacketBuilder packet;
  packet.header(bad.byte).clock(m.market, today, 94500);
  add_summary(packet, m.market, "000001");
  decode(m.market, packet.bytes());

  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], expected_line(m, bad_packet_text, bad.shown));
  EXPECT_TRUE(deliveries.empty());
  EXPECT_EQ(std::memcmp(state->clock.bytes, before.bytes, sizeof before.bytes), 0);
  EXPECT_EQ(state->batch.count, 0);
}

INSTANTIATE_TEST_SUITE_P(Both, BadHeader, ::testing::ValuesIn(bad_byte_cases(false)),
                         [](const auto& info) { return bad_byte_name(info.param); });

class BadType : public DecoderFixture, public ::testing::TestWithParam<BadByteCase> {};

TEST_P(BadType, DeliversTheRecordsBeforeItAndIgnoresTheRest) {
  const auto& [m, bad] = GetParam();
  feed::PacketBuilder packet;
  packet.header().clock(m.market, today, 93000);
  add_summary(packet, m.market, "000001");
  add_summary(packet, m.market, "000002");
  // Building the string from a count and a byte keeps a zero byte; a string made from a C string
  // literal would come out empty.
  packet.raw(std::string(1, bad.byte));
  add_summary(packet, m.market, "000003");
  // The third summary and this later clock are well formed. Were the walk to resume after the bad
  // byte, a third record would arrive and the clock would read 94500.
  packet.clock(m.market, today, 94500);

  decode(m.market, packet.bytes());

  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], expected_line(m, bad_type_text, bad.shown));
  ASSERT_EQ(deliveries.size(), 1u);
  ASSERT_EQ(deliveries[0].records.size(), 2u);
  // Dropping the first two characters removes the market prefix, which differs between the cases.
  EXPECT_EQ(id_of(deliveries[0].records[1]).substr(2), "000002");
  EXPECT_EQ(state->clock.time(), 93000u);
}

// The walk's tally, returned for each packet: how the
// packet ended, the whole records by type, the convertible and clock ones.
TEST_P(Framing, TallyCountsWhatTheWalkMet) {
  const decode::Market mk = m().market;
  const char clock = feed::clock_type(mk);
  const auto at = [](char type) { return static_cast<std::size_t>(type - '0'); };
  struct Case {
    const char* name;
    feed::PacketBuilder packet;
    decode::PacketEnd end;
    std::vector<std::pair<char, std::uint32_t>> by_type = {};
    std::uint32_t convertible = 0, clock_records = 0, clock_backwards = 0;
    std::int32_t backwards_prev = 0, backwards_cur = 0;  // of the first backwards record
  };
  feed::PacketBuilder whole;
  whole.header().clock(mk, today, 93000);
  add_summary(whole, mk, "000001");
  add_summary(whole, mk, "000002");
  whole.skipped(mk, '0');
  feed::PacketBuilder bad_header;
  bad_header.header('$').clock(mk, today, 93000);
  add_summary(bad_header, mk, "000001");
  feed::PacketBuilder bad_type;
  bad_type.header().clock(mk, today, 93000);
  add_summary(bad_type, mk, "000001");
  bad_type.raw("A");
  add_summary(bad_type, mk, "000002");
  feed::PacketBuilder cut;
  cut.header().clock(mk, today, 93000);
  add_summary(cut, mk, "000001");
  cut.raw("1");  // a summary record's type character and nothing more
  feed::PacketBuilder backwards;
  backwards.header()
      .clock(mk, today, 93000)
      .clock(mk, today, 92959)
      .clock(mk, today, 93001)
      .clock(mk, today, 92000);
  const std::vector<Case> cases = {
      {.name = "whole",
       .packet = whole,
       .end = decode::PacketEnd::whole,
       .by_type = {{clock, 1}, {'1', 2}, {'0', 1}},
       .convertible = 2,
       .clock_records = 1},
      {.name = "bad header", .packet = bad_header, .end = decode::PacketEnd::bad_header},
      {.name = "bad type",
       .packet = bad_type,
       .end = decode::PacketEnd::bad_type,
       .by_type = {{clock, 1}, {'1', 1}},
       .convertible = 1,
       .clock_records = 1},
      {.name = "cut",
       .packet = cut,
       .end = decode::PacketEnd::cut,
       .by_type = {{clock, 1}, {'1', 1}},
       .convertible = 1,
       .clock_records = 1},
      {.name = "backwards",
       .packet = backwards,
       .end = decode::PacketEnd::whole,
       .by_type = {{clock, 4}},
       .clock_records = 4,
       .clock_backwards = 2,
       .backwards_prev = 93000,
       .backwards_cur = 92959},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(state.get(), 0, sizeof *state);
    deliveries.clear();
    const std::vector<char>& bytes = c.packet.bytes();
    const decode::PacketTally t =
        decode::decode_packet(decode::market_feed(mk), bytes.data(), bytes.size(), context());

    EXPECT_EQ(t.end, c.end);
    std::uint32_t want[10] = {};
    for (const auto& [type, n] : c.by_type) want[at(type)] = n;
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(t.by_type[i], want[i]) << "type " << i;
    EXPECT_EQ(t.convertible, c.convertible);
    EXPECT_EQ(t.clock_records, c.clock_records);
    EXPECT_EQ(t.clock_backwards, c.clock_backwards);
    if (c.clock_backwards != 0) {
      EXPECT_EQ(t.backwards_prev_time, c.backwards_prev);
      EXPECT_EQ(t.backwards_cur_time, c.backwards_cur);
    }
    std::uint32_t records_delivered = 0;
    for (const Delivery& d : deliveries)
      records_delivered += static_cast<std::uint32_t>(d.records.size());
    EXPECT_EQ(t.delivered, records_delivered) << "the tally counts what reached the sink";
    EXPECT_EQ(t.time_rejected(), t.convertible - records_delivered);
  }
  const decode::PacketTally none =
      decode::decode_packet(decode::market_feed(mk), nullptr, 0, context());
  EXPECT_EQ(none.end, decode::PacketEnd::whole) << "an empty packet is no packet";
  EXPECT_EQ(none.convertible + none.clock_records + none.delivered, 0u);
}

// Both error lines show the local time read anew for the line, each field as
// it was read, not the datagram's own local time (taken before the walk,
// possibly in the second before).
TEST_P(Framing, ErrorLinesShowTheLocalTimeReadForTheLine) {
  struct Stamp {
    platform::LocalTime local;
    const char* shown;
  };
  for (const Stamp& t : {Stamp{{2024, 3, 5, 9, 7, 2}, "20240305 09:07:02"},
                         Stamp{{1999, 12, 31, 23, 59, 59}, "19991231 23:59:59"},
                         Stamp{{2026, 1, 1, 0, 0, 0}, "20260101 00:00:00"},
                         Stamp{{2016, 12, 31, 23, 59, 60}, "20161231 23:59:60"},
                         Stamp{{10000, 1, 2, 3, 4, 5}, "100000102 03:04:05"}}) {
    SCOPED_TRACE(t.shown);
    log.lines.clear();
    log_now = decode::make_sys_clock(t.local);
    now = decode::make_sys_clock({1990, 6, 15, 12, 30, 45});
    decode(feed::PacketBuilder().header('A').bytes());
    decode(feed::PacketBuilder().header().raw("B").bytes());

    const std::string prefix = std::string(t.shown) + " " + m().tag;
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], prefix + bad_packet_text + "A" + reset_text);
    EXPECT_EQ(log.lines[1], prefix + bad_type_text + "B" + reset_text);
  }
}

INSTANTIATE_TEST_SUITE_P(Both, BadType, ::testing::ValuesIn(bad_byte_cases(true)),
                         [](const auto& info) { return bad_byte_name(info.param); });

// ---- the market clock ----

struct ClockCase {
  const char* name;
  bool stored;  // whether a clock is stored before
  std::int32_t stored_date;
  std::uint32_t stored_time;
  std::int32_t date;
  std::uint32_t time;
  // The exact text expected on standard output, "" when nothing is to be printed.
  const char* printed;
};

// Only the times are compared, never the dates, so a new day that opens at 91500 after 150000 is
// reported too. The comparison is unsigned but the message prints signed numbers: 0x80000000
// counts as later than 1, yet appears as -2147483648.
const ClockCase clock_cases[] = {
    {"first_clock", false, 0, 0, today, 93000, ""},
    {"equal_time", true, today, 93000, today, 93000, ""},
    {"later_time", true, today, 93000, today, 93001, ""},
    {"earlier_time", true, today, 100000, today, 95959,
     "market time error, prev_time = 100000, cur_time = 95959\n"},
    {"new_day_lower_time", true, today, 150000, today + 1, 91500,
     "market time error, prev_time = 150000, cur_time = 91500\n"},
    {"compared_unsigned_higher", true, today, 1, today, 0x80000000u, ""},
    {"compared_unsigned_lower", true, today, 0x80000000u, today, 1,
     "market time error, prev_time = -2147483648, cur_time = 1\n"},
};

struct ClockParam {
  MarketCase market;
  ClockCase clock;
};

// "sh_first_clock": the market and the clock case.
std::string clock_param_name(const ClockParam& p) {
  return std::string(p.market.name) + "_" + p.clock.name;
}

void PrintTo(const ClockParam& p, std::ostream* out) { *out << clock_param_name(p); }

std::vector<ClockParam> clock_params() {
  std::vector<ClockParam> params;
  for (const MarketCase& m : {sh, sz}) {
    for (const ClockCase& c : clock_cases) params.push_back({m, c});
  }
  return params;
}

class ClockRecord : public DecoderFixture, public ::testing::TestWithParam<ClockParam> {};

TEST_P(ClockRecord, IsStoredWholeAndReportedWhenItGoesBack) {
  const auto& [m, c] = GetParam();
  if (c.stored) {
    // The earlier clock is decoded before the capture starts, so nothing it might print gets into
    // the compared text.
    decode(m.market,
           feed::PacketBuilder().header().clock(m.market, c.stored_date, c.stored_time).bytes());
  }
  // The last byte is set to a nonzero value so that the comparison of all ten bytes also covers
  // the one after date and time.
  const std::vector<char> record = feed::encode_clock(m.market, c.date, c.time, '\x5a');

  ::testing::internal::CaptureStdout();
  decode(m.market, feed::PacketBuilder().header().append(record).bytes());
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(printed, c.printed);
  // The state keeps the clock record in its feed form, type character included, so it can be
  // compared with the encoded bytes directly. This holds for the backwards cases too: a lower
  // clock is reported but still stored.
  EXPECT_EQ(std::vector<char>(state->clock.bytes, state->clock.bytes + 10), record);
  // The backwards message goes to standard output and not to the log sink.
  EXPECT_TRUE(log.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Both, ClockRecord, ::testing::ValuesIn(clock_params()),
                         [](const auto& info) { return clock_param_name(info.param); });

// A clock that goes back is reported and then used like any other: the record after it gets 95959
// x 10000 = 959590000, not the earlier 100000.
TEST_P(Framing, RecordsAfterALowerClockCarryItsTime) {
  set_clock(today, 100000);
  feed::PacketBuilder packet;
  packet.header().clock(m().market, today, 95959);
  add_summary(packet, m().market, "000001");

  ::testing::internal::CaptureStdout();
  decode(packet.bytes());
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(printed, "market time error, prev_time = 100000, cur_time = 95959\n");
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].records[0].hq_time, 959590000);
}

TEST_P(Framing, AClockGovernsLaterPackets) {
  set_clock(today, 93000);
  feed::PacketBuilder packet;
  // This packet has no clock record of its own, so date and time can only come from the state that
  // set_clock left behind.
  packet.header();
  add_summary(packet, m().market, "000001");

  decode(packet.bytes());

  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].records[0].hq_date, today);
  // 93000 x 10000 = 930000000, which still fits a signed 32-bit field.
  EXPECT_EQ(deliveries[0].records[0].hq_time, 930000000);
}

// ---- truncation: every prefix of a packet holding each record type ----

struct Layout {
  std::vector<char> bytes;
  // The offset just past the clock record: 9 header bytes + 10 = 19.
  std::size_t clock_end;
  std::vector<std::size_t> converted_ends;  // where each converted record ends
};

Layout truncation_packet(decode::Market market) {
  Layout l;
  feed::PacketBuilder p;
  p.header().clock(market, today, 93000);
  l.clock_end = p.size();
  auto converted = [&](auto record) {
    p.record(record);
    l.converted_ends.push_back(p.size());
  };
  if (market == decode::Market::sh) {
    converted(feed::ShSummary{.code = feed::make_code("000001"), .px1 = 1});
    converted(feed::ShBook{.code = feed::make_code("000002"), .scaled = 2});
    p.skipped(decode::Market::sh, '4', 'Z');
    converted(feed::ShType8{.code = feed::make_code("000003"), .price = 3});
    p.skipped(decode::Market::sh, '0', 'Z');
    converted(feed::ShSummary{.code = feed::make_code("000004"), .px1 = 4});
  } else {
    converted(feed::SzSummary{.code = feed::make_code("000001"), .px1 = 1});
    converted(feed::SzBook{.code = feed::make_code("000002"), .scaled = 2});
    p.skipped(decode::Market::sz, '4', 'Z');
    p.skipped(decode::Market::sz, '8', 'Z');
    converted(feed::SzSummary{.code = feed::make_code("000003"), .px1 = 3});
    p.skipped(decode::Market::sz, '5', 'Z');
    converted(feed::SzBook{.code = feed::make_code("000004"), .scaled = 4});
  }
  l.bytes = p.bytes();
  return l;
}

TEST_P(Framing, EveryTruncationYieldsExactlyTheWholeRecords) {
  const Layout l = truncation_packet(m().market);
  decode(l.bytes);
  ASSERT_EQ(deliveries.size(), 1u);
  const std::vector<ExtHqRecord> all = deliveries[0].records;
  ASSERT_EQ(all.size(), l.converted_ends.size());

  for (std::size_t n = 0; n <= l.bytes.size(); ++n) {
    SCOPED_TRACE(n);
    *state = decode::MarketState{};
    deliveries.clear();
    decode(std::vector<char>(l.bytes.begin(), l.bytes.begin() + static_cast<std::ptrdiff_t>(n)));

    std::size_t whole = 0;
    if (n >= l.clock_end) {
      for (std::size_t end : l.converted_ends) whole += end <= n ? 1 : 0;
    }
    EXPECT_EQ(state->clock.time(), n >= l.clock_end ? 93000u : 0u);
    EXPECT_TRUE(log.lines.empty());
    if (whole == 0) {
      EXPECT_TRUE(deliveries.empty());
      continue;
    }
    ASSERT_EQ(deliveries.size(), 1u);
    ASSERT_EQ(deliveries[0].records.size(), whole);
    for (std::size_t i = 0; i < whole; ++i) {
      EXPECT_TRUE(same_record(deliveries[0].records[i], all[i])) << "record " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Both, Framing, ::testing::Values(sh, sz),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the two markets' clocks are apart ----

class MarketSeparation : public ::testing::Test {
 protected:
  MarketSeparation() { reset(); }
  ~MarketSeparation() override { reset(); }
  static void reset() {
    decode::market_state(decode::Market::sh) = decode::MarketState{};
    decode::market_state(decode::Market::sz) = decode::MarketState{};
  }

  void decode(decode::Market market, const std::vector<char>& bytes) {
    const decode::DecodeContext c{test_now, delivery_sink(deliveries), log.sink(),
                                  decode::market_state(market), &test_now};
    decode::decode_packet(decode::market_feed(market), bytes.data(), bytes.size(), c);
  }

  std::vector<Delivery> deliveries;
  LogCapture log;
};

TEST_F(MarketSeparation, EachClockRecordGovernsItsOwnMarketOnly) {
  decode(decode::Market::sh,
         feed::PacketBuilder().header().clock(decode::Market::sh, today, 91000).bytes());
  decode(decode::Market::sz,
         feed::PacketBuilder().header().clock(decode::Market::sz, today, 92000).bytes());
  ASSERT_TRUE(deliveries.empty());

  feed::PacketBuilder sz_packet;
  sz_packet.header();
  add_summary(sz_packet, decode::Market::sz, "000001");
  decode(decode::Market::sz, sz_packet.bytes());
  feed::PacketBuilder sh_packet;
  sh_packet.header();
  add_summary(sh_packet, decode::Market::sh, "600000");
  decode(decode::Market::sh, sh_packet.bytes());

  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(id_of(deliveries[0].records[0]), "SZ000001");
  EXPECT_EQ(deliveries[0].records[0].hq_time, 920000000);
  EXPECT_EQ(id_of(deliveries[1].records[0]), "SH600000");
  EXPECT_EQ(deliveries[1].records[0].hq_time, 910000000);
  EXPECT_EQ(decode::market_state(decode::Market::sh).clock.time(), 91000u);
  EXPECT_EQ(decode::market_state(decode::Market::sz).clock.time(), 92000u);
  EXPECT_TRUE(log.lines.empty());
}

// On SH '6' is a skipped 143-byte record, on SZ '9' is no type: neither
// touches a clock.
TEST_F(MarketSeparation, TheOtherMarketsClockTypeIsNoClock) {
  feed::PacketBuilder sh_packet;
  sh_packet.header().filled('6', 143, '\x11');
  decode(decode::Market::sh, sh_packet.bytes());
  decode(decode::Market::sz,
         feed::PacketBuilder().header().clock(decode::Market::sh, today, 91000).bytes());

  const decode::MarketClock zero{};
  EXPECT_EQ(std::memcmp(decode::market_state(decode::Market::sh).clock.bytes, zero.bytes, 10), 0);
  EXPECT_EQ(std::memcmp(decode::market_state(decode::Market::sz).clock.bytes, zero.bytes, 10), 0);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], expected_line(sz, bad_type_text, "9"));
}

}  // namespace
}  // namespace wj::test

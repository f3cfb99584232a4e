// One completed read through the receiver's socket-free step, as the
// Proactor's completion hands it over: the size rule, the counters, the
// decoder, the log and delivery, each read told apart by what it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "decode/quote_record.h"
#include "decoder_test_support.h"
#include "feed_encoder.h"
#include "platform/platform.h"
#include "receive/WJ_UDP_Handler.h"
#include "stats/stats_file.h"
#include "temp_dir.h"

namespace wj::test {
namespace {

using Receiver = receive::WJ_UDP_Handler;
using feed::PacketBuilder;

constexpr std::size_t first_read = Receiver::first_read_size;
constexpr std::size_t later_read = Receiver::next_read_size;

// A packet of exactly `size` bytes: the header, a clock record of
// test_now's date a second earlier, as many book records as fit, then the
// start of one more that the end cuts short.
std::vector<char> packet_of_size(std::size_t size, std::int32_t clock_date = today) {
  PacketBuilder p;
  p.header().clock(decode::Market::sh, clock_date, 95959);
  feed::ShBook book;
  book.code = {'6', '0', '0', '0', '0', '0'};
  while (p.size() + 308 <= size) p.record(book);
  if (p.size() < size) p.filled('2', size - p.size());
  return p.bytes();
}

// What the counters and the sink show after a read; zero unless named.
struct Counted {
  std::uint64_t datagrams = 0, oversized = 0, failed_reads = 0, empty = 0, delivered = 0,
                rejected = 0, bad_header = 0;
};

struct ReadCase {
  const char* name;
  std::vector<char> bytes;
  bool success;
  std::size_t read_limit;
  Counted want;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

std::vector<ReadCase> read_cases() {
  const std::vector<char> bad =
      PacketBuilder().header('X').clock(decode::Market::sh, today, 95959).bytes();
  return {
      {"a clock record and a book",
       packet_of_size(9 + 10 + 308),
       true,
       first_read,
       {.datagrams = 1, .delivered = 1}},
      {"4095 bytes on the first read",
       packet_of_size(4095),
       true,
       first_read,
       {.datagrams = 1, .delivered = 13}},
      {"4096 bytes are more than a packet holds",
       packet_of_size(4096),
       true,
       first_read,
       {.datagrams = 1, .oversized = 1}},
      {"4000 bytes on a later read",
       packet_of_size(4000),
       true,
       later_read,
       {.datagrams = 1, .delivered = 12}},
      {"4001 bytes on a later read",
       packet_of_size(4001),
       true,
       later_read,
       {.datagrams = 1, .oversized = 1}},
      {"a failed read", packet_of_size(400), false, first_read, {.failed_reads = 1}},
      {"an empty datagram", {}, true, first_read, {.empty = 1}},
      {"a bad first byte", bad, true, first_read, {.datagrams = 1, .bad_header = 1}},
      {"a record of another day",
       packet_of_size(9 + 10 + 308, today - 1),
       true,
       first_read,
       {.datagrams = 1, .rejected = 1}},
  };
}

class ReceiveDatagram : public ::testing::TestWithParam<ReadCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    file_ = stats::StatsFile::open((dir_->path() / "wjudp.stats").c_str());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(file_, nullptr);
    std::memset(&decode::market_state(decode::Market::sh), 0, sizeof(decode::MarketState));
    receiver_ = std::make_unique<Receiver>(delivery_sink(deliveries_),
                                           dir_->path().string().c_str(), decode::Market::sh);
    receiver_->counters().attach(file_, decode::Market::sh);
    receiver_->counters().opened(ACE_INVALID_HANDLE, 10004, 0);
    ASSERT_TRUE(receiver_->counters().counting());
  }
  void TearDown() override { std::filesystem::remove(dir_->path() / "wjudp.log"); }

  const wj_stats_market& counted() { return file_->market(decode::Market::sh); }
  std::string log() { return read_file(dir_->path() / "wjudp.log"); }

  static inline TempDir* dir_ = nullptr;
  static inline stats::StatsFile* file_ = nullptr;
  std::vector<Delivery> deliveries_;
  std::unique_ptr<Receiver> receiver_;
};

TEST_P(ReceiveDatagram, EachReadIsCountedAndOnlyAFittingOneDecoded) {
  const ReadCase& c = GetParam();
  receive::CompletedRead read;
  read.bytes = c.bytes.empty() ? nullptr : c.bytes.data();
  read.size = c.bytes.size();
  read.success = c.success;
  read.read_limit = c.read_limit;
  receiver_->receive_datagram(read, test_now);

  const Counted& want = c.want;
  const wj_stats_market& b = counted();
  EXPECT_EQ(b.datagrams, want.datagrams);
  EXPECT_EQ(b.bytes, want.datagrams != 0 ? c.bytes.size() : 0);
  EXPECT_EQ(b.oversized, want.oversized);
  EXPECT_EQ(b.failed_reads, want.failed_reads);
  EXPECT_EQ(b.empty, want.empty);
  EXPECT_EQ(b.bad_header, want.bad_header);
  EXPECT_EQ(b.records_rejected_time, want.rejected);
  // One count of what reached the sink, in the counters and in fact.
  std::uint64_t delivered = 0;
  for (const Delivery& d : deliveries_) delivered += d.records.size();
  EXPECT_EQ(delivered, want.delivered);
  EXPECT_EQ(b.records_delivered, want.delivered);
  EXPECT_EQ(b.deliveries, deliveries_.size());
  // A datagram that is not decoded leaves the market clock alone.
  const bool decoded = want.datagrams != 0 && want.oversized == 0;
  EXPECT_EQ(decode::market_state(decode::Market::sh).clock.time(),
            decoded && want.bad_header == 0 ? 95959u : 0u);
  if (want.bad_header != 0) {
    EXPECT_NE(log().find("(read_sh)" + bad_packet_text + "X"), std::string::npos) << log();
  }
}

// A bad packet's line shows the local time of the moment it was written, not
// the datagram's: read before and after, one of the two.
TEST_F(ReceiveDatagram, ABadPacketsLineTakesTheLocalTimeAnew) {
  const auto stamp = [] {
    const platform::LocalTime t = platform::local_time();
    char text[32];
    std::snprintf(text, sizeof text, "%d%02d%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return std::string(text);
  };
  const std::vector<char> bad{'X', '1', '2'};
  receive::CompletedRead read;
  read.bytes = bad.data();
  read.size = bad.size();
  read.success = true;
  read.read_limit = first_read;
  const decode::SysClock long_ago = decode::make_sys_clock({2001, 2, 3, 4, 5, 6});
  const std::string before = stamp();
  receiver_->receive_datagram(read, long_ago);
  const std::string after = stamp();
  const std::string line = log();
  EXPECT_TRUE(line.starts_with(before) || line.starts_with(after))
      << line << " (between " << before << "and " << after << ")";
}

INSTANTIATE_TEST_SUITE_P(Reads, ReceiveDatagram, ::testing::ValuesIn(read_cases()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// The datagram's arrival time is the kernel's when the transport knew it.
TEST_F(ReceiveDatagram, TheKernelsReceiveTimeIsTheDatagramsArrival) {
  const std::vector<char> bytes = packet_of_size(9 + 10 + 308);
  receive::CompletedRead read;
  read.bytes = bytes.data();
  read.size = bytes.size();
  read.success = true;
  read.read_limit = first_read;
  read.info.kernel_ns = 1'700'000'000'123'456'789;
  receiver_->receive_datagram(read, test_now);
  EXPECT_EQ(counted().last_datagram_ns, read.info.kernel_ns);
  EXPECT_EQ(deliveries_.size(), 1u);
}

}  // namespace
}  // namespace wj::test

// wj2rv_feed_sim and wj2rv_feed_dump --replay against the real plug-in inside wj2rv_quote_host,
// over loopback UDP: what the host receives is what the tools say it should.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host_process.h"
#include "tool_run.h"

namespace {

using wj::test::count_in;
using wj::test::eventually;
using wj::test::feed_ports_ini;
using wj::test::free_udp_port;
using wj::test::HostProcess;
using wj::test::line_starting;
using wj::test::run_tool;
using wj::test::TempDir;
using wj::test::udp_port_bound;

// Packs the local calendar date into one decimal number. tm_year counts from 1900 and tm_mon from
// 0, so tm_year 124, tm_mon 0, tm_mday 5 gives 20240000 + 100 + 5 = 20240105, the form that
// record_fault compares with hq_date.
std::int32_t local_date(std::time_t t) {
  std::tm parts{};
  ::localtime_r(&t, &parts);
  return (parts.tm_year + 1900) * 10000 + (parts.tm_mon + 1) * 100 + parts.tm_mday;
}

// Copies the bytes out because a field inside a string's buffer need not be aligned for an int32.
// The value is taken in this machine's byte order. Nothing checks the range: the caller must know
// that at + 4 lies within the record.
std::int32_t load_i32(const std::string& record, std::size_t at) {
  std::int32_t value;
  std::memcpy(&value, record.data() + at, sizeof value);
  return value;
}

// The ways a delivered record can be malformed; empty when it is well formed:
// "SH"/"SZ" and six digits in ID, market_flag 0/1 to match, a market date
// within the run, a whole clock time.
std::string record_fault(const std::string& record, std::int32_t first_date,
                         std::int32_t last_date) {
  // Must come first: the fixed offsets read below all rely on the full 492 bytes.
  if (record.size() != 492) return "size " + std::to_string(record.size());
  const std::string id = record.substr(12, 8);
  if (id[0] != 'S' || (id[1] != 'H' && id[1] != 'Z')) return "ID prefix " + id;
  for (std::size_t i = 2; i < 8; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(id[i]))) return "ID code " + id;
  }
  if (record[49] != (id[1] == 'Z' ? 1 : 0)) return "market_flag of " + id;
  const std::int32_t date = load_i32(record, 4);
  // The two dates differ only when midnight passed between the test's two clock readings; either
  // is then right.
  if (date != first_date && date != last_date) return "hq_date " + std::to_string(date);
  // Unsigned, because late times do not fit a signed 32-bit value: 23:59:59 is stored as
  // 2359590000, above 2147483647. The low four digits must be zero; 930150000 / 10000 = 93015
  // splits into 9, 30 and 15.
  const auto time = static_cast<std::uint32_t>(load_i32(record, 8));
  const std::uint32_t hhmmss = time / 10000;
  if (time % 10000 != 0 || hhmmss / 10000 > 23 || hhmmss / 100 % 100 > 59 || hhmmss % 100 > 59) {
    return "hq_time " + std::to_string(time);
  }
  return "";
}

// total counts every record whatever its two-letter key, so a record with a strange prefix shows
// up as a total that the SH and SZ counts do not explain.
struct Delivered {
  std::map<std::string, std::vector<std::string>> by_market;  // "SH"/"SZ" -> records in order
  std::size_t total = 0;
};

Delivered split_by_market(const std::vector<std::vector<std::string>>& deliveries) {
  Delivered d;
  for (const auto& delivery : deliveries) {
    for (const std::string& record : delivery) {
      // Runs before record_fault has seen the record. substr throws std::out_of_range if the
      // record is shorter than 12 bytes.
      d.by_market[record.substr(12, 2)].push_back(record);
      ++d.total;
    }
  }
  return d;
}

// Deliveries in wj2rv_quote_host's records-file format, read from `path`.
std::vector<std::vector<std::string>> read_records_file(const std::string& path) {
  const std::string bytes = wj::test::read_file(path);
  std::vector<std::vector<std::string>> result;
  std::size_t at = 0;
  // at moves only past bytes already known to be there, so this unsigned subtraction cannot wrap.
  // Each round reads a 4-byte count and then that many 492-byte records; a count of 0 still yields
  // an empty delivery.
  while (bytes.size() - at >= 4) {
    std::uint32_t count;
    std::memcpy(&count, bytes.data() + at, 4);
    at += 4;
    std::vector<std::string> records;
    for (std::uint32_t i = 0; i < count && bytes.size() - at >= 492; ++i, at += 492) {
      records.push_back(bytes.substr(at, 492));
    }
    result.push_back(std::move(records));
  }
  return result;
}

struct LogCounts {
  std::uint64_t packet = 0;
  std::uint64_t time = 0;
};

// Sorts log lines into time errors, known by how they begin, and packet errors, known by the
// reader's name anywhere in the line. A line counts once at most, the time test going first, and a
// line matching neither is ignored.
LogCounts classify_log(const std::string& log) {
  static const std::string time_error = "\xb4\xed\xce\xf3\xca\xb1\xbc\xe4";  // GBK 错误时间
  LogCounts counts;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    // A last line without its newline still counts; at then becomes size + 1, which ends the loop.
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.rfind(time_error, 0) == 0) {
      ++counts.time;
    } else if (line.find("(read_sh)") != std::string::npos ||
               line.find("(read_sz)") != std::string::npos) {
      ++counts.packet;
    }
    at = end + 1;
  }
  return counts;
}

// Gives each test a host of its own on two free ports, so that its deliveries and log start empty
// and exact counts can be compared.
class FeedToolsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    sh_ = free_udp_port();
    sz_ = free_udp_port();
    host_ = std::make_unique<HostProcess>(dir_.path(), feed_ports_ini(sh_, sz_));
    host_->start({"--quiet"});
    // UDP sent to a port nobody has bound yet is lost, so no test may send before both receivers
    // are up.
    ASSERT_TRUE(eventually([&] { return udp_port_bound(sh_) && udp_port_bound(sz_); }))
        << host_->standard_error();
  }

  // Starts with a space so that it can be appended straight to a command line.
  std::string ports() const {
    return " --sh-port " + std::to_string(sh_) + " --sz-port " + std::to_string(sz_);
  }

  // Declared before host_, so the directory object outlives the host object that was given its
  // path.
  TempDir dir_;
  std::uint16_t sh_ = 0, sz_ = 0;
  std::unique_ptr<HostProcess> host_;
};

struct SimCase {
  const char* name;
  const char* args;
};

void PrintTo(const SimCase& c, std::ostream* out) { *out << c.args; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class FeedSimIntoHost : public FeedToolsHost, public ::testing::WithParamInterface<SimCase> {};

TEST_P(FeedSimIntoHost, HostReceivesExactlyTheRecordsFeedSimSaysItShould) {
  const std::int32_t first_date = local_date(std::time(nullptr));
  const auto sim = run_tool(std::string(WJ_FEED_SIM_PATH) + " --quiet --count 3000 --rate 5000" +
                            ports() + " " + GetParam().args);
  ASSERT_EQ(sim.status, 0) << sim.output;
  const std::string sh_line = line_starting(sim.output, "summary SH");
  const std::string sz_line = line_starting(sim.output, "summary SZ");
  // An empty string here means feed_sim printed no such summary line, and the counts below would
  // have nothing to read.
  ASSERT_FALSE(sh_line.empty() || sz_line.empty()) << sim.output;
  ASSERT_EQ(count_in(sh_line, "datagrams") + count_in(sz_line, "datagrams"), 3000u);
  const std::uint64_t want_sh = count_in(sh_line, "delivered");
  const std::uint64_t want_sz = count_in(sz_line, "delivered");
  const std::uint64_t want_log_packet =
      count_in(sh_line, "log_packet") + count_in(sz_line, "log_packet");
  const std::uint64_t want_log_time = count_in(sh_line, "log_time") + count_in(sz_line, "log_time");

  // Everything was sent before wj2rv_feed_sim ended: wait until the host has it all.
  EXPECT_TRUE(eventually([&] {
    const LogCounts log = classify_log(host_->log());
    // At least, not exactly: the wait ends once enough has come, and the equalities below then
    // catch a surplus. Records and log lines are both awaited, as either may be complete first.
    return split_by_market(host_->deliveries()).total >= want_sh + want_sz &&
           log.packet + log.time >= want_log_packet + want_log_time;
  })) << sim.output;
  const Delivered got = split_by_market(host_->deliveries());
  // Read after the records were fetched, so that the two dates enclose the whole run.
  const std::int32_t last_date = local_date(std::time(nullptr));
  EXPECT_EQ(got.total, want_sh + want_sz) << sim.output;
  // A market that delivered nothing has no key, and at() would throw; it counts as 0 instead.
  EXPECT_EQ(got.by_market.count("SH") ? got.by_market.at("SH").size() : 0, want_sh);
  EXPECT_EQ(got.by_market.count("SZ") ? got.by_market.at("SZ").size() : 0, want_sz);
  std::size_t faults = 0;
  for (const auto& [market, records] : got.by_market) {
    for (const std::string& record : records) {
      const std::string fault = record_fault(record, first_date, last_date);
      // Reports the first five malformed records only, so that one systematic fault does not flood
      // the output.
      if (!fault.empty() && ++faults <= 5) ADD_FAILURE() << "malformed record: " << fault;
    }
  }
  const LogCounts log = classify_log(host_->log());
  EXPECT_EQ(log.packet, want_log_packet);
  EXPECT_EQ(log.time, want_log_time);
}

// The last argument names each test after its case; gtest needs these names unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeedSimIntoHost,
    ::testing::Values(SimCase{"Plain", "--seed 1"},
                      // Malformed datagrams: logged by the plug-in, and the good
                      // records before a bad type byte still arrive.
                      SimCase{"BadRatio", "--seed 2 --bad-ratio 0.1"},
                      // A market clock two hours ahead fails the time test.
                      SimCase{"ClockAhead", "--seed 3 --clock-offset 7200"},
                      // Behind the local clock passes it.
                      SimCase{"ClockBehind", "--seed 4 --clock-offset -600 --max-datagram 4000"},
                      SimCase{"SparseClockAndBurst", "--seed 5 --clock-every 7 --burst 200"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FeedToolsHost, ReplayOfACaptureDeliversTheCapturesRecords) {
  const std::string capture = (dir_.path() / "feed.pcap").string();
  const std::string expected = (dir_.path() / "expected.bin").string();
  const auto sim = run_tool(std::string(WJ_FEED_SIM_PATH) +
                            " --quiet --count 1500 --rate 10000 --seed 9 --bad-ratio 0.05" +
                            ports() + " --pcap " + capture);
  ASSERT_EQ(sim.status, 0) << sim.output;
  ASSERT_TRUE(split_by_market(host_->deliveries()).total == 0) << "--pcap alone sends nothing";
  const auto dump = run_tool(std::string(WJ_FEED_DUMP_PATH) + " --summary --records " + expected +
                             ports() + " " + capture);
  ASSERT_EQ(dump.status, 0) << dump.output;
  const Delivered want = split_by_market(read_records_file(expected));
  ASSERT_GT(want.total, 0u);

  const auto replay =
      run_tool(std::string(WJ_FEED_DUMP_PATH) + " --replay --speed 2" + ports() + " " + capture);
  ASSERT_EQ(replay.status, 0) << replay.output;
  EXPECT_NE(line_starting(replay.output, "wj2rv_feed_dump: replayed 1500 datagrams"), "")
      << replay.output;

  EXPECT_TRUE(eventually([&] { return split_by_market(host_->deliveries()).total >= want.total; }))
      << replay.output;
  const Delivered got = split_by_market(host_->deliveries());
  EXPECT_EQ(got.total, want.total);
  // Each market's records arrive in capture order, byte for byte; the two
  // markets' sockets interleave as they will.
  for (const char* market : {"SH", "SZ"}) {
    ASSERT_TRUE(got.by_market.count(market)) << market;
    EXPECT_TRUE(got.by_market.at(market) == want.by_market.at(market)) << market;
  }
}

}  // namespace

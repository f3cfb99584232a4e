// wj2rv_feed_sim captures read back by wj2rv_feed_dump: the same counts, and records
// whose fields are the values the simulator's market model encoded.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "feed/market_model.h"
#include "host_process.h"
#include "tool_run.h"

namespace {

using namespace wj::feed;
using wj::decode::Market;
using wj::test::line_starting;
using wj::test::run_tool;
using wj::test::TempDir;
using wj::tools::MarketModel;
using wj::tools::ModelRecord;

// The command has no stderr redirect and no output file: the caller's arguments come last, so each
// test chooses its own count, seed and capture path.
std::string sim(const std::string& args) {
  return std::string(WJ_FEED_SIM_PATH) + " --quiet --rate 50000 " + args;
}
std::string dump(const std::string& args) { return std::string(WJ_FEED_DUMP_PATH) + " " + args; }

struct CountCase {
  const char* name;
  const char* args;
};

// GoogleTest finds this by argument-dependent lookup and prints the arguments in a failure, where
// it would otherwise dump the struct's bytes.
void PrintTo(const CountCase& c, std::ostream* out) { *out << c.args; }

class CaptureCounts : public ::testing::TestWithParam<CountCase> {};

// Runs the simulator into a capture, reads that capture back, then compares each market's summary
// line as whole text, so every count on the line has to agree at once.
TEST_P(CaptureCounts, FeedDumpSummaryEqualsWhatFeedSimReported) {
  TempDir dir;
  const std::string capture = (dir.path() / "feed.pcap").string();
  const auto made = run_tool(sim(std::string(GetParam().args) + " --pcap " + capture));
  ASSERT_EQ(made.status, 0) << made.output;
  const auto read = run_tool(dump("--summary " + capture));
  ASSERT_EQ(read.status, 0) << read.output;
  for (const char* market : {"summary SH ", "summary SZ "}) {
    const std::string sent = line_starting(made.output, market);
    // An empty line on both sides would compare equal below, so the simulator must first be seen
    // to have printed one. This holds for the one-market case too: a summary line is required for
    // SH even with --markets sz.
    ASSERT_NE(sent, "") << made.output;
    EXPECT_EQ(line_starting(read.output, market), sent);
  }
  const std::string capture_line = line_starting(read.output, "capture ");
  // Every captured frame has to be UDP and bound for a port feed_dump decodes.
  EXPECT_EQ(wj::test::count_in(capture_line, "udp"), wj::test::count_in(capture_line, "frames"));
  EXPECT_EQ(wj::test::count_in(capture_line, "other_ports"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureCounts,
    ::testing::Values(CountCase{"Plain", "--seed 1 --count 1200"},
                      CountCase{"Malformed", "--seed 2 --count 1200 --bad-ratio 0.3"},
                      CountCase{"ClockAhead", "--seed 3 --count 400 --clock-offset 7200"},
                      CountCase{"ClockOnlyFirst", "--seed 4 --count 400 --clock-every 0"},
                      CountCase{"LargeDatagramsOneMarket",
                                "--seed 5 --count 300 --max-datagram 4000 --markets sz"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureCounts, DatagramsToOtherPortsAreCountedAndNotDecoded) {
  TempDir dir;
  const std::string capture = (dir.path() / "feed.pcap").string();
  // Only the simulator is told the changed ports; feed_dump runs with its defaults. All 300
  // datagrams, both markets together, must therefore land in other_ports.
  ASSERT_EQ(
      run_tool(sim("--seed 6 --count 300 --sh-port 7001 --sz-port 7002 --pcap " + capture)).status,
      0);
  const auto read = run_tool(dump("--summary " + capture));
  ASSERT_EQ(read.status, 0);
  EXPECT_EQ(wj::test::count_in(line_starting(read.output, "capture "), "other_ports"), 300u);
  EXPECT_EQ(wj::test::count_in(line_starting(read.output, "summary SH "), "datagrams"), 0u);
}

// ---------------------------------------------------------------- JSON fields

// The numbers of one wj2rv_feed_dump --json line, read by key.
class JsonLine {
 public:
  explicit JsonLine(std::string text) : text_(std::move(text)) {}

  // Returns an empty string when the key is absent, so the caller's assertion reports the line.
  // The 6 skips the characters of "id":" up to the value.
  std::string id() const {
    const std::size_t at = text_.find("\"id\":\"");
    if (at == std::string::npos) return "";
    const std::size_t start = at + 6;
    return text_.substr(start, text_.find('"', start) - start);
  }

  template <class T>
  T number(const std::string& key) const {
    return parse<T>(value_at(key));
  }

  // Level `i` (0-based) of "side1"/"side2": price and quantity.
  std::pair<double, std::int64_t> level(const std::string& side, std::size_t i) const {
    std::size_t at = value_at(side);
    // value_at gives the offset of the outer bracket, and searching from one past it finds the
    // levels' own. In [[10.5,300],[10.4,200]], i = 0 takes one pass and stops before 10.5; i = 1
    // takes two and stops before 10.4. The line must hold at least i + 1 levels.
    for (std::size_t n = 0; n <= i; ++n) at = text_.find('[', at + 1);
    const double price = parse<double>(at + 1);
    return {price, parse<std::int64_t>(text_.find(',', at) + 1)};
  }

 private:
  // Offset of the character right after the key's colon; the 3 is two quotes and the colon.
  // Searching with both quotes keeps a key from matching inside a longer one. A missing key
  // throws, which fails the test.
  std::size_t value_at(const std::string& key) const {
    const std::size_t at = text_.find("\"" + key + "\":");
    if (at == std::string::npos) throw std::runtime_error("no " + key + " in " + text_);
    return at + key.size() + 3;
  }

  template <class T>
  T parse(std::size_t at) const {
    T value{};
    // from_chars stops at the first character that is not part of the number, so a comma or
    // bracket ends it. It skips no leading space: the value must start exactly at this offset.
    const auto result = std::from_chars(text_.data() + at, text_.data() + text_.size(), value);
    if (result.ec != std::errc{}) throw std::runtime_error("bad number in " + text_);
    return value;
  }

  std::string text_;
};

// The record fields the plug-in derives from one feed record.
struct Expected {
  std::string id;
  double px[4] = {};  // px1 .. px4
  double total1 = 0;
  std::int64_t total2 = 0;
  std::int32_t count_field = 0;
  double scaled = 0;
  Side side1{}, side2{};  // prices kept in thousandths
  std::int64_t side1_q2 = 0, side2_q2 = 0;
  // Set only for ShType8 records, so the test can check each of them and count them.
  bool type8 = false;
};

template <class R>
void prices(Expected& e, const R& r) {
  // Dividing by 1000.0 keeps the fraction: 12340 becomes 12.34.
  e.px[0] = r.px1 / 1000.0, e.px[1] = r.px2 / 1000.0, e.px[2] = r.px3 / 1000.0,
  e.px[3] = r.px4 / 1000.0;
}

// Null for a record the plug-in skips.
std::optional<Expected> expected_from(const ModelRecord& record, const char* exchange) {
  Expected e;
  const auto code = [&](const Code& c) { e.id = std::string(exchange) + std::string(c.data(), 6); };
  if (const auto* r = std::get_if<ShBook>(&record)) {
    code(r->code), prices(e, *r);
    e.total1 = r->total1, e.total2 = r->total2, e.count_field = r->count_field;
    // Scaled the opposite way from the prices: multiplied by 1000, not divided.
    e.scaled = r->scaled * 1000.0, e.side1 = r->side1, e.side2 = r->side2;
  } else if (const auto* r = std::get_if<SzBook>(&record)) {
    code(r->code), prices(e, *r);
    e.total1 = r->total1, e.total2 = r->total2, e.count_field = r->count_field;
    e.scaled = r->scaled * 1000.0, e.side1 = r->side1, e.side2 = r->side2;
  } else if (const auto* r = std::get_if<ShSummary>(&record)) {
    code(r->code), prices(e, *r);
    // A summary leaves count_field, scaled and both sides at zero, and expect_fields then requires
    // those zeros in the output.
    e.total1 = r->total1, e.total2 = r->total2;
  } else if (const auto* r = std::get_if<SzSummary>(&record)) {
    code(r->code), prices(e, *r);
    e.total1 = r->total1, e.total2 = r->total2;
  } else if (const auto* r = std::get_if<ShType8>(&record)) {
    code(r->code);
    e.type8 = true;
    // Both sides share the same first level. The second has no price, and its quantity is the
    // extra plus the record's quantity: 200 extra with a quantity of 300 gives 500.
    e.side1[0] = e.side2[0] = {r->price, r->quantity};
    e.side1[1].quantity = r->side1_extra + r->quantity;
    e.side2[1].quantity = r->side2_extra + r->quantity;
  } else {
    return std::nullopt;
  }
  return e;
}

void expect_fields(const JsonLine& line, const Expected& e, const std::string& where) {
  SCOPED_TRACE(where);
  // A wrong id means the line and the record are out of step, so the remaining fields are not
  // compared.
  ASSERT_EQ(line.id(), e.id);
  EXPECT_EQ(line.number<int>("market_flag"), e.id[1] == 'Z' ? 1 : 0);
  const char* px_names[4] = {"px1", "px2", "px3", "px4"};
  // Doubles are compared exactly here and below, so the printed text must read back to the very
  // same value.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(line.number<double>(px_names[i]), e.px[i]) << px_names[i];
  EXPECT_EQ(line.number<double>("total1"), e.total1);
  EXPECT_EQ(line.number<std::int64_t>("total2"), e.total2);
  EXPECT_EQ(line.number<std::int32_t>("count_field"), e.count_field);
  EXPECT_EQ(line.number<double>("scaled"), e.scaled);
  // All ten levels are read for every kind of record; those a record does not fill must be present
  // as zeros.
  for (std::size_t i = 0; i < 10; ++i) {
    const auto [p1, q1] = line.level("side1", i);
    const auto [p2, q2] = line.level("side2", i);
    EXPECT_EQ(p1, e.side1[i].price / 1000.0) << "side1 level " << i;
    EXPECT_EQ(q1, e.side1[i].quantity) << "side1 level " << i;
    EXPECT_EQ(p2, e.side2[i].price / 1000.0) << "side2 level " << i;
    EXPECT_EQ(q2, e.side2[i].quantity) << "side2 level " << i;
  }
}

TEST(CaptureJson, RecordsCarryTheValuesTheSimulatorEncoded) {
  // The seed and instrument counts go to both the simulator and the model below; if they differed,
  // the records would no longer match.
  constexpr std::uint64_t seed = 11;
  constexpr std::size_t sh_instruments = 300, sz_instruments = 400;
  TempDir dir;
  const std::string capture = (dir.path() / "feed.pcap").string();
  const auto made =
      run_tool(sim("--count 700 --seed " + std::to_string(seed) + " --sh-instruments " +
                   std::to_string(sh_instruments) + " --sz-instruments " +
                   std::to_string(sz_instruments) + " --pcap " + capture));
  ASSERT_EQ(made.status, 0) << made.output;
  const auto read = run_tool(dump("--json " + capture));
  ASSERT_EQ(read.status, 0);

  std::vector<JsonLine> sh_lines, sz_lines;
  std::size_t at = 0;
  while (at < read.output.size()) {
    const std::size_t end = read.output.find('\n', at);
    JsonLine line(read.output.substr(at, end - at));
    const std::string id = line.id();
    // Also guards the id[1] lookup below, since an empty id fails here first.
    ASSERT_TRUE(id.rfind("SH", 0) == 0 || id.rfind("SZ", 0) == 0)
        << read.output.substr(at, end - at);
    (id[1] == 'H' ? sh_lines : sz_lines).push_back(std::move(line));
    at = end + 1;
  }
  ASSERT_EQ(sh_lines.size(),
            wj::test::count_in(line_starting(made.output, "summary SH "), "delivered"));
  ASSERT_EQ(sz_lines.size(),
            wj::test::count_in(line_starting(made.output, "summary SZ "), "delivered"));

  // The same seed gives the same records; with every record accepted they
  // arrive in model order, market by market. Every 7th is checked in full.
  struct MarketCase {
    Market market;
    std::size_t instruments;
    const char* exchange;
    const std::vector<JsonLine>& lines;
  };
  for (const MarketCase& c : {MarketCase{Market::sh, sh_instruments, "SH", sh_lines},
                              MarketCase{Market::sz, sz_instruments, "SZ", sz_lines}}) {
    // More than 602 lines for SH and 802 for SZ.
    ASSERT_GT(c.lines.size(), 2 * (c.instruments + 1)) << "spans at least two cycles";
    MarketModel model(c.market, c.instruments, seed);
    std::size_t next = 0, checked = 0, type8 = 0;
    while (next < c.lines.size()) {
      for (const ModelRecord& record : model.next_cycle()) {
        const std::optional<Expected> e = expected_from(record, c.exchange);
        // A skipped record has no output line, so next stays put. The capture may also end partway
        // through a cycle, and the rest of that cycle is passed over.
        if (!e || next >= c.lines.size()) continue;
        if (next % 7 == 0 || e->type8) {
          expect_fields(c.lines[next], *e,
                        std::string(c.exchange) + " record " + std::to_string(next));
          ++checked;
          type8 += e->type8;
        }
        ++next;
      }
    }
    // Shows that the loop really compared records: 803 SZ lines give 115 by sampling alone, while
    // 603 SH lines give 87 plus the type8 records between samples.
    EXPECT_GT(checked, 100u);
    // expected_from sets type8 for no SZ record, so only SH can be held to this.
    if (c.market == Market::sh) {
      EXPECT_GT(type8, 10u);
    }
  }
}

}  // namespace

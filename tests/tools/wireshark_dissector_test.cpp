// The Wireshark dissector (tools/wireshark/wj2rv_level2.lua), run in tshark
// on wj2rv_feed_sim captures, against the plug-in's own decoder: every record it
// shows that the plug-in delivers carries the values wj2rv_feed_dump --json gives
// for it, its records per type are those of the decoder's walk over the same
// bytes, and it marks exactly the datagrams that wj2rv_feed_sim spoilt, each with
// its kind of fault. Its expert info has one summary per kind, so that
// tshark -z expert counts the faults by kind; it names its version to
// Wireshark's plug-in list.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "feed/feed_counts.h"
#include "feed/pcap_file.h"
#include "feed_encoder.h"
#include "host_process.h"
#include "library_version.h"
#include "tool_run.h"

namespace {

using wj::decode::Market;
using wj::test::line_starting;
using wj::test::run_tool;
using wj::test::TempDir;
using wj::tools::WalkEnd;
using wj::tools::WalkResult;

// ------------------------------------------------------------------ tshark

// The fields asked of tshark, one column each, every occurrence in order.
enum Column {
  // Two orders matter here. The enumerators index both column_fields and each Frame, so they must
  // stand in the order of that array. Some code also relies on neighbours: check_frame reaches px2
  // to px4 as c_px1 + k, and its closing loop treats everything from c_id up to, not including,
  // c_expert as a record or clock field. A new record field therefore belongs between those two.
  c_market,
  c_type,
  c_id,
  c_clock_date,
  c_clock_time,
  c_px1,
  c_px2,
  c_px3,
  c_px4,
  c_total1,
  c_total2,
  c_count_field,
  c_scaled,
  c_side1_price,
  c_side1_quantity,
  c_side2_price,
  c_side2_quantity,
  c_expert,
  c_info,
  column_count
};

// The array takes its length from column_count, so an enumerator added without its name here
// leaves a null pointer at the end, which dissect would then append to a string.
constexpr std::array<const char*, column_count> column_fields = {
    "wj2rv.market",
    "wj2rv.type",
    "wj2rv.id",
    "wj2rv.clock.date",
    "wj2rv.clock.time",
    "wj2rv.px1",
    "wj2rv.px2",
    "wj2rv.px3",
    "wj2rv.px4",
    "wj2rv.total1",
    "wj2rv.total2",
    "wj2rv.count_field",
    "wj2rv.scaled",
    "wj2rv.side1.price",
    "wj2rv.side1.quantity",
    "wj2rv.side2.price",
    "wj2rv.side2.quantity",
    "_ws.expert.message",
    "_ws.col.Info",
};

using Frame = std::array<std::vector<std::string>, column_count>;

// Empty parts are kept, so positions hold: "a||b" gives "a", "" and "b". A trailing separator
// gives a last empty part, and an empty text gives one empty part rather than none. dissect
// handles both of these cases itself.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string::npos ? end : end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

bool tshark_installed() { return run_tool("command -v tshark >/dev/null 2>&1").status == 0; }

// tshark with HOME in `dir`, so that neither personal preferences nor a
// personal copy of the dissector count, and standard error in
// dir/tshark.err (it warns there when run as root).
std::string tshark_in(const TempDir& dir) {
  return "HOME=" + dir.path().string() + " XDG_CONFIG_HOME=" + (dir.path() / "config").string() +
         " tshark";
}

std::string tshark_errors(const TempDir& dir) {
  return " 2>" + (dir.path() / "tshark.err").string();
}

// A copy of the dissector in Wireshark's global plug-in folder (an installed
// package) keeps the -X one from loading, and tshark runs on with the
// installed one: say so rather than test that one.
void expect_loaded(const TempDir& dir) {
  const std::string errors = wj::test::read_file(dir.path() / "tshark.err");
  EXPECT_EQ(errors.find("Lua: Error"), std::string::npos)
      << "the dissector did not load (is a copy installed in Wireshark's global plug-in "
         "folder?): "
      << errors;
}

// tshark with the dissector over `capture`, one Frame per frame. `options`
// go on its command line (-o preferences).
std::vector<Frame> dissect(const std::string& capture, const std::string& options,
                           const TempDir& dir) {
  std::string command = tshark_in(dir) + " -n -r " + capture +
                        " -X lua_script:" + WJ_DISSECTOR_PATH + " " + options +
                        " -T fields -E separator=/t -E occurrence=a -E aggregator='|'"
                        " -E quote=n";
  for (const char* field : column_fields) command += std::string(" -e ") + field;
  command += tshark_errors(dir);
  const auto run = run_tool(command);
  EXPECT_EQ(run.status, 0) << wj::test::read_file(dir.path() / "tshark.err");
  expect_loaded(dir);
  std::vector<Frame> frames;
  std::vector<std::string> lines = split(run.output, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (const std::string& line : lines) {
    const std::vector<std::string> columns = split(line, '\t');
    EXPECT_EQ(columns.size(), std::size_t{column_count}) << line;
    if (columns.size() != column_count) break;
    Frame frame;
    for (std::size_t i = 0; i < column_count; ++i) {
      if (!columns[i].empty()) frame[i] = split(columns[i], '|');
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The marks the dissector's expert info sets, by the lead of its messages.
enum class Mark { bad_start, bad_type, cut, over_4000, over_4095 };

// Repeated messages of one kind fall together in the set. A message with an unknown lead fails the
// test rather than being passed over, so new expert info in the dissector needs an entry in
// `leads`.
std::set<Mark> marks_of(const Frame& frame) {
  static const std::array<std::pair<const char*, Mark>, 5> leads = {{
      {"Bad first byte", Mark::bad_start},
      {"No record type", Mark::bad_type},
      {"Record cut short", Mark::cut},
      {"Longer than 4000 bytes", Mark::over_4000},
      {"Longer than 4095 bytes", Mark::over_4095},
  }};
  std::set<Mark> marks;
  for (const std::string& message : frame[c_expert]) {
    bool known = false;
    for (const auto& [lead, mark] : leads) {
      // rfind with position 0 can match only at the start, so this is a prefix test, and details
      // after the lead are ignored.
      if (message.rfind(lead, 0) == 0) {
        marks.insert(mark);
        known = true;
      }
    }
    EXPECT_TRUE(known) << "unexpected expert info: " << message;
  }
  return marks;
}

// The value of " name=<digits>" in `line`, 0 when it is not there.
std::uint64_t count_or_zero(const std::string& line, const std::string& name) {
  std::smatch match;
  // The name must follow a space or the start of the line and be followed at once by '=', so "t1"
  // matches neither inside "xt1=5" nor in "t10=5". A type left out of a summary and one given as 0
  // read the same.
  if (!std::regex_search(line, match, std::regex("(^| )" + name + "=([0-9]+)"))) return 0;
  return std::stoull(match[2]);
}

// ------------------------------------------------------------ the reference

struct SentDatagram {
  std::optional<Market> market;  // none: to another port
  std::size_t size = 0;
  // Stays at its default when the datagram went to neither port.
  WalkResult walk;
};

// Datagrams to other ports are kept, with no market, because the caller pairs entry i with
// tshark's frame i. Dropping one would shift every later pair.
std::vector<SentDatagram> read_capture(const std::string& capture, int sh_port, int sz_port) {
  wj::tools::PcapReader reader;
  std::string error;
  EXPECT_TRUE(reader.open(capture, error)) << error;
  std::vector<SentDatagram> sent;
  wj::tools::CapturedDatagram d;
  while (reader.next(d)) {
    SentDatagram s;
    s.size = d.payload.size();
    if (d.to.port == sh_port) s.market = Market::sh;
    if (d.to.port == sz_port) s.market = Market::sz;
    if (s.market) s.walk = wj::tools::walk_datagram(*s.market, d.payload.data(), s.size);
    sent.push_back(s);
  }
  return sent;
}

// One wj2rv_feed_dump --json record line, its values as written.
class DumpRecord {
 public:
  explicit DumpRecord(std::string line) : line_(std::move(line)) {}

  std::string id() const {
    // Takes off the quotes around the string and undoes no escapes. As raw stops at the first ','
    // or '}', an id must contain neither.
    const std::string value = raw("id");
    return value.size() >= 2 ? value.substr(1, value.size() - 2) : value;
  }
  // A scalar's text, up to the next ',' or '}'.
  std::string raw(const std::string& key) const {
    const std::size_t at = start_of(key);
    return line_.substr(at, line_.find_first_of(",}", at) - at);
  }
  // The 20 numbers of "side1"/"side2": price, quantity, price, ...
  std::vector<std::string> side(const std::string& key) const {
    // Reads nested pairs: [[10.5,300],[10.49,200]] gives 10.5, 300, 10.49, 200. Each bracket or
    // comma ends the number being gathered.
    const std::size_t at = start_of(key);
    std::vector<std::string> numbers;
    std::string current;
    for (std::size_t i = at; i < line_.size(); ++i) {
      const char c = line_[i];
      if (c == '[' || c == ']' || c == ',') {
        // Between "]" and "[" nothing has been gathered, so "],[" adds no empty entries.
        if (!current.empty()) numbers.push_back(current);
        current.clear();
        // The first bracket of "]]" has just stored the last number. Without this stop the scan
        // would run on into the keys that follow.
        if (line_.compare(i, 2, "]]") == 0) break;
      } else {
        current += c;
      }
    }
    return numbers;
  }
  const std::string& line() const { return line_; }

 private:
  std::size_t start_of(const std::string& key) const {
    // Quotes and colon are part of the search, so a key cannot match inside a longer one. They are
    // also the 3 added to the key's length below: for id, the value starts 5 characters after the
    // match. A missing key throws, which gtest reports as a failure of the test.
    const std::size_t at = line_.find("\"" + key + "\":");
    if (at == std::string::npos) throw std::runtime_error("no " + key + " in " + line_);
    return at + key.size() + 3;
  }

  std::string line_;
};

double parse_double(const std::string& number) {
  double value = 0;
  // from_chars does not depend on the locale, so the decimal point is '.' on any machine. Text
  // that does not start with a number throws.
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  if (result.ec != std::errc{}) throw std::runtime_error("bad number " + number);
  return value;
}

// A double written by wj2rv_feed_dump (shortest form) as Wireshark shows it: the
// same value, or (Wireshark 4.0) its first 15 significant digits. `shown` is
// what the dissector showed; on a mismatch the 15-digit form is returned.
std::string as_shown(const std::string& dumped, const std::string& shown) {
  const double value = parse_double(dumped);
  // Equal values count as a match however they are spelt, which is why `shown` itself is returned
  // for the caller's text comparison. The test for '<' keeps Cursor's "<missing ...>" text away
  // from parse_double, so an absent field shows up as a plain mismatch and not as an exception.
  if (!shown.empty() && shown[0] != '<' && parse_double(shown) == value) return shown;
  char text[40];
  // For example 0.30000000000000004 shown as "0.3" parses to another double, so the test above
  // fails, but its 15-digit form is "0.3" too and the comparison passes.
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// ---------------------------------------------------- what a frame should give

// A record the dissector shows that the plug-in converts, with the values it
// shows under the output record's names.
struct ShownRecord {
  char kind = 0;  // '1', '2' or '8'
  // Counted from 1, as tshark numbers frames.
  std::uint64_t frame = 0;
  std::string id, clock_date, clock_time;
  std::array<std::string, 4> px;  // px1 .. px4
  std::string total1, total2, count_field, scaled;
  // Side s (0 or 1) has its prices at 2 * s and its quantities at 2 * s + 1. Kind '2' fills ten
  // levels a side, kind '8' two, and kind '1' none.
  std::array<std::vector<std::string>, 4> levels;  // side1 price, quantity, side2 price, quantity
};

// Hands out a frame's occurrences of each column in order.
class Cursor {
 public:
  // Keeps a reference, so the frame must outlive the cursor.
  explicit Cursor(const Frame& frame) : frame_(frame) {}
  std::string next(Column c) {
    // The count rises even when nothing is left. A read too many therefore makes all_used false,
    // just as a value left over does.
    const std::size_t i = used_[c]++;
    return i < frame_[c].size() ? frame_[c][i] : "<missing " + std::string(column_fields[c]) + ">";
  }
  // Every occurrence of `c` taken, no more.
  bool all_used(Column c) const { return used_[c] == frame_[c].size(); }

 private:
  const Frame& frame_;
  std::array<std::size_t, column_count> used_{};
};

struct ShownClock {
  std::string date, time;
};

struct CheckTotals {
  std::uint64_t frames = 0;
  // The first three places, bad_start, bad_type and cut, are in the order in which feed_sim's
  // report gives its header, type and cut counts, and the test compares them by index.
  std::array<std::uint64_t, 5> marks{};  // by Mark
};

// Compares one frame with the datagram it shows: market, records per type,
// marks; appends the records the plug-in would deliver to `shown`, reading
// each from the occurrences of its fields in order.
void check_frame(const Frame& frame, const SentDatagram& sent, std::uint64_t number,
                 std::array<std::optional<ShownClock>, 2>& clocks, std::vector<ShownRecord>& shown,
                 CheckTotals& totals) {
  SCOPED_TRACE("frame " + std::to_string(number));
  // The caller must have made sure that the datagram has a market.
  const Market market = *sent.market;
  const std::string name = market == Market::sh ? "SH" : "SZ";
  // A failed ASSERT leaves just this function, so the caller has to look at HasFatalFailure before
  // it goes on.
  ASSERT_EQ(frame[c_market], std::vector<std::string>{name});
  ASSERT_EQ(frame[c_info].size(), 1u);
  const std::string& info = frame[c_info][0];

  const WalkResult& walk = sent.walk;
  std::uint64_t whole = 0;
  for (std::size_t t = 0; t < 10; ++t) {
    whole += walk.by_type[t];
    EXPECT_EQ(count_or_zero(info, "t" + std::to_string(t)), walk.by_type[t]) << info;
  }
  EXPECT_EQ(count_or_zero(info, "records"), whole) << info;
  // The loop below reads the first `whole` types by index, so fewer must end the check here.
  ASSERT_GE(frame[c_type].size(), whole);

  std::set<Mark> expected;
  // Any other end of the walk leaves the set empty. The two length marks are never expected here,
  // so one of them fails the comparison too.
  if (walk.end == WalkEnd::bad_header) expected.insert(Mark::bad_start);
  if (walk.end == WalkEnd::bad_type) expected.insert(Mark::bad_type);
  if (walk.end == WalkEnd::cut) expected.insert(Mark::cut);
  const std::set<Mark> marks = marks_of(frame);
  EXPECT_EQ(marks, expected) << info;
  for (const Mark m : marks) ++totals.marks[static_cast<std::size_t>(m)];
  // A cut record shows its type, no more.
  EXPECT_EQ(frame[c_type].size(), whole + (walk.end == WalkEnd::cut ? 1 : 0));

  Cursor cursor(frame);
  // A reference into state that lives across frames: a clock seen in one datagram dates the
  // records of later datagrams of the same market until the next clock. SH and SZ never share one,
  // and frames must be checked in capture order.
  std::optional<ShownClock>& clock = clocks[market == Market::sh ? 0 : 1];
  const char clock_type = wj::feed::clock_type(market);
  for (std::size_t i = 0; i < whole; ++i) {
    const std::string& type = frame[c_type][i];
    ASSERT_EQ(type.size(), 3u) << type;  // '2'
    const char t = type[1];
    // Clock records go into no ShownRecord. They use up one date and one time and change what the
    // records after them are paired with.
    if (t == clock_type) {
      clock = ShownClock{cursor.next(c_clock_date), cursor.next(c_clock_time)};
      continue;
    }
    // These types take nothing from the cursor. If the dissector gave one of them a record field,
    // the values would be left over and the check after the loop would fail.
    if (t != '1' && t != '2' && !(t == '8' && market == Market::sh)) continue;
    ShownRecord r;
    r.kind = t;
    r.frame = number;
    r.id = cursor.next(c_id);
    if (t == '8') {
      for (int side = 0; side < 2; ++side) {
        for (int level = 0; level < 2; ++level) {
          // Each column has its own counter, so the order of reads matters within a column, not
          // between columns. A datagram with two type '8' records has four side1 prices: the first
          // two belong to the first record.
          r.levels[2 * side].push_back(cursor.next(side == 0 ? c_side1_price : c_side2_price));
          r.levels[2 * side + 1].push_back(
              cursor.next(side == 0 ? c_side1_quantity : c_side2_quantity));
        }
      }
    } else {
      for (int k = 0; k < 4; ++k) r.px[k] = cursor.next(static_cast<Column>(c_px1 + k));
      r.total1 = cursor.next(c_total1);
      r.total2 = cursor.next(c_total2);
    }
    if (t == '2') {
      r.count_field = cursor.next(c_count_field);
      for (int level = 0; level < 10; ++level) {
        r.levels[0].push_back(cursor.next(c_side1_price));
        r.levels[1].push_back(cursor.next(c_side1_quantity));
      }
      for (int level = 0; level < 10; ++level) {
        r.levels[2].push_back(cursor.next(c_side2_price));
        r.levels[3].push_back(cursor.next(c_side2_quantity));
      }
      r.scaled = cursor.next(c_scaled);
    }
    // Without a market clock the plug-in drops the record silently.
    if (!clock) continue;
    r.clock_date = clock->date;
    r.clock_time = clock->time;
    shown.push_back(std::move(r));
  }
  // Covers the clock columns as well as the record fields, and finds values shown for a record
  // that should have none and values read twice.
  for (std::size_t c = c_id; c < c_expert; ++c) {
    EXPECT_TRUE(cursor.all_used(static_cast<Column>(c))) << column_fields[c] << " in " << info;
  }
  ++totals.frames;
}

void expect_same(const ShownRecord& r, const DumpRecord& d) {
  SCOPED_TRACE("frame " + std::to_string(r.frame) + " record " + r.id + ": " + d.line());
  EXPECT_EQ(r.id, d.id());
  // Dates are compared as text. For the time below, 93000 is written as 930000000, but 235959
  // gives 2359590000, more than a signed 32-bit number holds, hence the unsigned cast before
  // dividing.
  EXPECT_EQ(r.clock_date, d.raw("hq_date"));
  // hq_time is the clock time x 10000 in its low 32 bits.
  EXPECT_EQ(r.clock_time,
            std::to_string(static_cast<std::uint32_t>(std::stoll(d.raw("hq_time"))) / 10000));
  const char* px_keys[4] = {"px1", "px2", "px3", "px4"};
  if (r.kind != '8') {
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(r.px[k], as_shown(d.raw(px_keys[k]), r.px[k])) << px_keys[k];
    }
    EXPECT_EQ(r.total1, as_shown(d.raw("total1"), r.total1));
    // Whole numbers such as this, the count and the quantities must agree digit for digit; the
    // 15-digit allowance is for doubles.
    EXPECT_EQ(r.total2, d.raw("total2"));
  }
  if (r.kind == '2') {
    EXPECT_EQ(r.count_field, d.raw("count_field"));
    EXPECT_EQ(r.scaled, as_shown(d.raw("scaled"), r.scaled));
  }
  const std::array<std::vector<std::string>, 2> sides = {d.side("side1"), d.side("side2")};
  for (std::size_t side = 0; side < 2; ++side) {
    // Holds for every kind: feed_dump writes ten pairs a side even where the dissector shows two
    // levels or none.
    ASSERT_EQ(sides[side].size(), 20u);
    // Runs over the levels shown, so a kind '1' record compares none and a kind '8' record the
    // first two of ten. Level index 1 is matched with numbers 2 and 3 of the side.
    for (std::size_t level = 0; level < r.levels[2 * side].size(); ++level) {
      SCOPED_TRACE("side" + std::to_string(side + 1) + " level " + std::to_string(level + 1));
      EXPECT_EQ(r.levels[2 * side][level],
                as_shown(sides[side][2 * level], r.levels[2 * side][level]));
      EXPECT_EQ(r.levels[2 * side + 1][level], sides[side][2 * level + 1]);
    }
  }
}

// ------------------------------------------------------------- the captures

std::string sim(const std::string& args) {
  return std::string(WJ_FEED_SIM_PATH) + " --quiet --rate 50000 " + args;
}

struct PortCase {
  const char* name;
  int sh_port, sz_port;      // where wj2rv_feed_sim sends
  const char* tshark_prefs;  // -o options
  bool dissected;
};

// gtest finds this by argument type and prints the name in place of the struct's raw bytes.
void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

class WiresharkCapture : public ::testing::TestWithParam<PortCase> {};

TEST_P(WiresharkCapture, ShowsWhatThePluginDecodesAndMarksTheMalformed) {
  ASSERT_TRUE(tshark_installed())
      << "tshark is not installed: scripts/install-deps.sh installs it (apt-get install tshark)";
  const PortCase& c = GetParam();
  TempDir dir;
  const std::string capture = (dir.path() / "feed.pcap").string();
  const std::string ports =
      " --sh-port " + std::to_string(c.sh_port) + " --sz-port " + std::to_string(c.sz_port);
  const auto made = run_tool(
      sim("--seed 29 --count 400 --markets both --bad-ratio 0.25" + ports + " --pcap " + capture));
  ASSERT_EQ(made.status, 0) << made.output;
  const std::vector<Frame> frames = dissect(capture, c.tshark_prefs, dir);
  const std::vector<SentDatagram> sent = read_capture(capture, c.sh_port, c.sz_port);
  ASSERT_EQ(frames.size(), 400u);
  ASSERT_EQ(sent.size(), frames.size());

  if (!c.dissected) {
    for (const Frame& frame : frames) ASSERT_TRUE(frame[c_market].empty()) << frame[c_info][0];
    return;
  }

  std::vector<ShownRecord> shown;
  std::array<std::optional<ShownClock>, 2> clocks;
  CheckTotals totals;
  std::array<std::array<std::uint64_t, 10>, 2> by_type{};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(sent[i].market);
    check_frame(frames[i], sent[i], i + 1, clocks, shown, totals);
    ASSERT_FALSE(HasFatalFailure());
    for (std::size_t t = 0; t < 10; ++t) {
      by_type[*sent[i].market == Market::sh ? 0 : 1][t] +=
          count_or_zero(frames[i][c_info][0], "t" + std::to_string(t));
    }
  }

  // Records per type and malformed datagrams as wj2rv_feed_sim counted them.
  const std::string report = line_starting(made.output, "wj2rv_feed_sim: ");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      report, m,
      std::regex("([0-9]+) malformed \\(header ([0-9]+), type ([0-9]+), cut ([0-9]+)\\)")))
      << report;
  for (std::size_t kind = 0; kind < 3; ++kind) {
    EXPECT_GT(std::stoull(m[kind + 2]), 0u) << "each kind of fault is met";
    EXPECT_EQ(totals.marks[kind], std::stoull(m[kind + 2])) << report;
  }
  EXPECT_EQ(totals.marks[3] + totals.marks[4], 0u) << "no datagram over 4000 bytes";
  for (const auto& [index, prefix] : {std::pair{0, "summary SH "}, std::pair{1, "summary SZ "}}) {
    const std::string summary = line_starting(made.output, prefix);
    for (std::size_t t = 0; t < 10; ++t) {
      EXPECT_EQ(by_type[index][t], count_or_zero(summary, "t" + std::to_string(t))) << summary;
    }
  }
  ASSERT_EQ(count_or_zero(line_starting(made.output, "should_receive "), "rejected_by_time_test"),
            0u)
      << "every record passes the time test, so wj2rv_feed_dump delivers what the dissector shows";

  // The records, in order, with wj2rv_feed_dump's values.
  const auto dumped = run_tool(std::string(WJ_FEED_DUMP_PATH) + " --json" + ports + " " + capture);
  ASSERT_EQ(dumped.status, 0);
  std::vector<DumpRecord> records;
  for (const std::string& line : split(dumped.output, '\n')) {
    if (!line.empty() && line.rfind("{\"log\"", 0) != 0) records.emplace_back(line);
  }
  ASSERT_EQ(shown.size(), records.size());
  EXPECT_EQ(records.size(), count_or_zero(line_starting(made.output, "should_receive "), "total"));
  std::array<std::size_t, 3> kinds{};
  for (std::size_t i = 0; i < shown.size(); ++i) {
    expect_same(shown[i], records[i]);
    ++kinds[shown[i].kind == '1' ? 0 : shown[i].kind == '2' ? 1 : 2];
    if (HasFailure()) break;
  }
  EXPECT_GT(kinds[0], 0u);
  EXPECT_GT(kinds[1], 0u);
  EXPECT_GT(kinds[2], 0u);
  std::printf("compared %zu records (summary %zu, book %zu, type-8 %zu) in %" PRIu64
              " datagrams; marked: bad first byte %" PRIu64 ", no type %" PRIu64 ", cut %" PRIu64
              "\n",
              shown.size(), kinds[0], kinds[1], kinds[2], totals.frames, totals.marks[0],
              totals.marks[1], totals.marks[2]);
}

// The first case uses the dissector's own ports, the second moves traffic and preferences
// together, and the third moves just the traffic.
INSTANTIATE_TEST_SUITE_P(
    Ports, WiresharkCapture,
    ::testing::Values(PortCase{"DefaultPorts", 10004, 10003, "", true},
                      PortCase{"PortsFromPreferences", 7001, 7002,
                               "-o wj2rv.sh_port:7001 -o wj2rv.sz_port:7002", true},
                      PortCase{"OtherPortsWithoutPreferences", 7001, 7002, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------- datagram sizes

// An SH datagram of exactly `size` bytes: the header, a clock record and
// skipped records of 27 and 20 bytes (any size from 19 + 493 on). Sizes
// below 10 give the header's first `size` bytes.
std::vector<char> sh_datagram_of(std::size_t size) {
  wj::feed::PacketBuilder b;
  b.header();
  if (size < 10) return std::vector<char>(b.bytes().begin(), b.bytes().begin() + size);
  b.clock(Market::sh, 20240102, 93000);
  // Unsigned, so the size must cover at least the 19 bytes of header and clock.
  std::size_t rest = size - b.size();
  // Finds the fewest 27-byte records that leave a multiple of 20. At most 19 are needed, as 27 and
  // 20 share no factor. For 4000 bytes the rest is 3981: 3 long records take 81, and the other
  // 3900 are 195 short ones.
  std::size_t long_ones = 0;
  while ((rest - 27 * long_ones) % 20 != 0) ++long_ones;
  for (std::size_t i = 0; i < long_ones; ++i) b.skipped(Market::sh, '3');
  for (std::size_t i = 0; i < (rest - 27 * long_ones) / 20; ++i) b.skipped(Market::sh, '0');
  return b.bytes();
}

struct SizeCase {
  const char* name;
  std::size_t size;
  std::set<Mark> marks;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.size << " bytes"; }

class WiresharkDatagramSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WiresharkDatagramSize, MarksDatagramsLongerThanThePluginAccepts) {
  ASSERT_TRUE(tshark_installed())
      << "tshark is not installed: scripts/install-deps.sh installs it (apt-get install tshark)";
  const SizeCase& c = GetParam();
  TempDir dir;
  const std::string capture = (dir.path() / "sizes.pcap").string();
  const std::vector<char> datagram = sh_datagram_of(c.size);
  // Makes sure the boundary cases really have the length they claim before anything is concluded
  // from them.
  ASSERT_EQ(datagram.size(), c.size);
  {
    wj::tools::PcapWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(capture, error)) << error;
    // Source first, then destination. The destination port is the SH port of the DefaultPorts
    // case, because dissect is run below without preferences.
    writer.write({0x7f000001, 40000}, {0x7f000001, 10004}, datagram, 1704159000, 0);
    // The file must be closed before tshark opens it, or the datagram might not be written out in
    // full.
    ASSERT_TRUE(writer.close());
  }
  const std::vector<Frame> frames = dissect(capture, "", dir);
  ASSERT_EQ(frames.size(), 1u);
  const Frame& frame = frames[0];
  ASSERT_EQ(frame[c_market], std::vector<std::string>{"SH"});
  // The sets must be equal, so the two length marks exclude each other: 4096 bytes gives over_4095
  // without over_4000.
  EXPECT_EQ(marks_of(frame), c.marks);
  const WalkResult walk = wj::tools::walk_datagram(Market::sh, datagram.data(), datagram.size());
  std::uint64_t whole = 0;
  for (const std::uint64_t n : walk.by_type) whole += n;
  // Applies to the overlong sizes too: the mark must not keep the dissector from counting the
  // records.
  EXPECT_EQ(count_or_zero(frame[c_info][0], "records"), whole) << frame[c_info][0];
  // 19 bytes is the header with the clock record; the 6-byte case has no clock to show.
  if (c.size >= 19) {
    EXPECT_EQ(frame[c_clock_time], std::vector<std::string>{"93000"});
  }
}

// The sizes sit on both sides of each limit: 4000 is unmarked, 4001 and 4095 carry the lower mark,
// and 4096 the higher.
INSTANTIATE_TEST_SUITE_P(Sizes, WiresharkDatagramSize,
                         ::testing::Values(SizeCase{"HeaderOnly", 6, {}},
                                           SizeCase{"Typical", 1472, {}},
                                           SizeCase{"At4000", 4000, {}},
                                           SizeCase{"Over4000", 4001, {Mark::over_4000}},
                                           SizeCase{"At4095", 4095, {Mark::over_4000}},
                                           SizeCase{"Over4095", 4096, {Mark::over_4095}},
                                           SizeCase{"Jumbo", 9000, {Mark::over_4095}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------ expert info by kind

// A capture of `datagrams`, each to its market's default port.
void write_capture(const std::string& capture,
                   const std::vector<std::pair<Market, std::vector<char>>>& datagrams) {
  wj::tools::PcapWriter writer;
  std::string error;
  ASSERT_TRUE(writer.open(capture, error)) << error;
  std::uint32_t usec = 0;
  for (const auto& [market, datagram] : datagrams) {
    const std::uint16_t port = market == Market::sh ? 10004 : 10003;
    writer.write({0x7f000001, 40000}, {0x7f000001, port}, datagram, 1704159000, usec += 1000);
  }
  ASSERT_TRUE(writer.close());
}

// A faulty datagram, and what its kind and its details are.
struct Fault {
  Market market;
  std::vector<char> datagram;
  Mark kind;
  std::string detail;  // what the packet's tree says of it
};

// Twenty-one faulty datagrams of three kinds, in unequal numbers, each fault
// with details of its own: another first byte, another byte or offset of no
// type, another record cut at another length, in either market.
std::vector<Fault> faults_of_three_kinds() {
  using wj::feed::PacketBuilder;
  std::vector<Fault> faults;
  const char firsts[] = {'$', 'X', '\0', '\x7f', '1', ' ', '\xff', '!', 'A'};
  for (std::size_t i = 0; i < std::size(firsts); ++i) {
    const Market market = i % 2 == 0 ? Market::sh : Market::sz;
    PacketBuilder b;
    b.header(firsts[i]).clock(market, 20240102, 93000);
    char shown[8];
    std::snprintf(shown, sizeof shown, "0x%02x", static_cast<unsigned char>(firsts[i]));
    faults.push_back({market, b.bytes(), Mark::bad_start, std::string("bad first byte ") + shown});
  }
  // Bytes that are no type of the market, after `skipped` records of 20 bytes.
  const std::tuple<Market, char, int> no_types[] = {
      {Market::sh, 'X', 0}, {Market::sh, '\0', 3},   {Market::sh, ':', 7}, {Market::sz, '9', 0},
      {Market::sz, 'A', 2}, {Market::sz, '\x80', 5}, {Market::sz, '#', 1},
  };
  for (const auto& [market, byte, skipped] : no_types) {
    PacketBuilder b;
    b.header().clock(market, 20240102, 93000);
    for (int i = 0; i < skipped; ++i) b.skipped(market, '0');
    const std::size_t at = b.size();
    b.raw(std::string_view(&byte, 1)).raw("padding");
    char shown[8];
    std::snprintf(shown, sizeof shown, "0x%02x", static_cast<unsigned char>(byte));
    faults.push_back({market, b.bytes(), Mark::bad_type,
                      std::string("byte ") + shown +
                          (byte >= 0x20 && byte < 0x7f ? " '" + std::string(1, byte) + "'" : "") +
                          " at offset " + std::to_string(at) + " is no " +
                          (market == Market::sh ? "SH" : "SZ") + " record type"});
  }
  // A record of `type` cut to `left` of its `length` bytes.
  const std::tuple<Market, char, std::size_t, std::size_t> cuts[] = {
      {Market::sh, '2', 308, 100}, {Market::sh, '8', 35, 8},    {Market::sz, '1', 44, 30},
      {Market::sz, '4', 414, 1},   {Market::sh, '7', 414, 413},
  };
  for (const auto& [market, type, length, left] : cuts) {
    PacketBuilder b;
    b.header().clock(market, 20240102, 93000).filled(type, left);
    faults.push_back({market, b.bytes(), Mark::cut,
                      "type '" + std::string(1, type) + "', cut short: " + std::to_string(left) +
                          " of " + std::to_string(length) + " bytes"});
  }
  return faults;
}

TEST(WiresharkExpertInfo, CountsTheFaultsByKindWithTheirDetailsInEachPacket) {
  ASSERT_TRUE(tshark_installed())
      << "tshark is not installed: scripts/install-deps.sh installs it (apt-get install tshark)";
  const std::vector<Fault> faults = faults_of_three_kinds();
  ASSERT_EQ(faults.size(), 21u);
  std::vector<std::pair<Market, std::vector<char>>> datagrams;
  std::map<Mark, std::uint64_t> expected;
  for (const Fault& fault : faults) {
    const WalkResult walk =
        wj::tools::walk_datagram(fault.market, fault.datagram.data(), fault.datagram.size());
    const WalkEnd end = fault.kind == Mark::bad_start  ? WalkEnd::bad_header
                        : fault.kind == Mark::bad_type ? WalkEnd::bad_type
                                                       : WalkEnd::cut;
    ASSERT_EQ(walk.end, end) << "the plug-in meets the fault: " << fault.detail;
    datagrams.emplace_back(fault.market, fault.datagram);
    ++expected[fault.kind];
  }
  TempDir dir;
  const std::string capture = (dir.path() / "faults.pcap").string();
  write_capture(capture, datagrams);
  ASSERT_FALSE(HasFatalFailure());
  const std::string load = " -n -r " + capture + " -X lua_script:" + WJ_DISSECTOR_PATH;

  // One line per kind, with the number of its faults.
  const auto stats = run_tool(tshark_in(dir) + load + " -q -z expert" + tshark_errors(dir));
  ASSERT_EQ(stats.status, 0) << wj::test::read_file(dir.path() / "tshark.err");
  expect_loaded(dir);
  EXPECT_NE(stats.output.find("Errors (21)"), std::string::npos) << stats.output;
  const std::regex line(R"(^\s*([0-9]+)\s+\S+\s+WJ2RV\s+(.+)$)");
  std::map<Mark, std::uint64_t> counted;
  std::vector<std::string> lines;
  for (const std::string& text : split(stats.output, '\n')) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;
    lines.push_back(text);
    Frame frame;
    frame[c_expert] = {match[2]};
    for (const Mark m : marks_of(frame)) counted[m] += std::stoull(match[1]);
  }
  EXPECT_EQ(lines.size(), 3u) << stats.output;
  EXPECT_EQ(counted, expected) << stats.output;

  // Each packet's tree still says what its fault was.
  const auto trees = run_tool(tshark_in(dir) + load + " -V -O wj2rv" + tshark_errors(dir));
  ASSERT_EQ(trees.status, 0) << wj::test::read_file(dir.path() / "tshark.err");
  std::vector<std::string> packets;
  for (const std::string& text : split(trees.output, '\n')) {
    if (text.rfind("Frame ", 0) == 0) packets.emplace_back();
    if (!packets.empty()) packets.back() += text + "\n";
  }
  ASSERT_EQ(packets.size(), faults.size());
  for (std::size_t i = 0; i < faults.size(); ++i) {
    EXPECT_NE(packets[i].find(faults[i].detail), std::string::npos)
        << "frame " << i + 1 << " does not say \"" << faults[i].detail << "\":\n"
        << packets[i];
  }
}

// Wireshark's About › Plugins and tshark -G plugins show the dissector with
// the project's version.
TEST(WiresharkPluginInfo, ShowsTheProjectsVersion) {
  ASSERT_TRUE(tshark_installed())
      << "tshark is not installed: scripts/install-deps.sh installs it (apt-get install tshark)";
  TempDir dir;
  // The personal Lua plug-in folder, as the documents tell a user to copy it.
  const std::filesystem::path plugins = dir.path() / ".local/lib/wireshark/plugins";
  std::filesystem::create_directories(plugins);
  std::filesystem::copy_file(WJ_DISSECTOR_PATH, plugins / "wj2rv_level2.lua");
  const auto listed = run_tool(tshark_in(dir) + " -G plugins" + tshark_errors(dir));
  ASSERT_EQ(listed.status, 0) << wj::test::read_file(dir.path() / "tshark.err");
  const std::string expected = std::string("wj2rv_level2.lua\t") + wj::library_version +
                               "\tlua script\t" + (plugins / "wj2rv_level2.lua").string();
  EXPECT_NE(listed.output.find(expected), std::string::npos)
      << "no line " << expected << " in:\n"
      << line_starting(listed.output, "wj2rv_level2.lua");
}

}  // namespace

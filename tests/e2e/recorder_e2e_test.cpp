// The flight recorder of the real plug-in in wj2rv_quote_host, over loopback UDP:
// the dump a bad packet causes holds the datagrams around it as they were
// sent, wj2rv_feed_dump reads it back to the log line and replays it to the same
// deliveries, each trigger gives its dump, the limits hold under a flood,
// an unwritable directory costs nothing but a warning, and without
// WJ_UDP_RECORDER nothing is recorded. RecorderAnyHost runs against the
// Windows build under Wine too. The receiver's side of the recorder
// (datagram_recording.h) and its tick (recording_tick.h) have no test file
// of their own: they are tested here; the recorder itself, its writer thread
// and its pcapng files in recorder/flight_recorder_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "feed_encoder.h"
#include "feed_packets.h"
#include "host_process.h"
#include "pcapng_reader.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wj::feed;
using wj::decode::Market;
using wj::test::eventually;
using wj::test::feed_ports_ini;
using wj::test::free_udp_port;
using wj::test::host_platform;
using wj::test::HostProcess;
using wj::test::parse_pcapng;
using wj::test::Pcapng;
using wj::test::read_file;
using wj::test::run_tool;
using wj::test::TempDir;
using wj::test::udp_port_bound;

constexpr std::uint32_t loopback = 0x7f000001;

std::int32_t today() { return wj::test::local_now().date; }

// One SH datagram: a clock record of today, `clock` seconds after midnight,
// and one summary record whose code is `n`.
std::string code_text(int n) {
  char code[8];
  std::snprintf(code, sizeof code, "%06d", n % 1000000);
  return code;
}

std::string sh_quote(int n, std::uint32_t clock = 1) {
  ShSummary s;
  s.code = make_code(code_text(n).c_str());
  s.px1 = 1000 + static_cast<std::uint32_t>(n);
  return wj::test::datagram(PacketBuilder().header().clock(Market::sh, today(), clock).record(s));
}

const std::string bad_header_packet = "X" + std::string(60, 'x');

// A UDP socket bound to 127.0.0.1 on a port of its own, so that the dump's
// source port can be checked.
class Sender {
 public:
  Sender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(loopback);
    socklen_t length = sizeof local;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
      throw std::runtime_error("sender socket");
    port_ = ntohs(local.sin_port);
  }
  ~Sender() { ::close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  std::uint16_t port() const { return port_; }
  void send(std::uint16_t to_port, const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    to.sin_addr.s_addr = htonl(loopback);
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("sendto");
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The dump files in `dir`, by name, of `trigger` ("": any).
std::vector<fs::path> dumps_in(const fs::path& dir, const std::string& trigger = "") {
  std::vector<fs::path> found;
  const std::regex name("wjudp-s[hz]-[0-9]{8}-[0-9]{6}-([a-z_]+)\\.pcapng");
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    std::smatch match;
    const std::string file = entry.path().filename().string();
    if (std::regex_match(file, match, name) && (trigger.empty() || match[1] == trigger))
      found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The wjudp.log text as UTF-8 the way a dump's comment shows it: the
// line's Chinese phrases in their UTF-8 spelling, without its line end.
std::string bad_header_comment_tail(const std::string& log_line) {
  std::string s = log_line.substr(0, log_line.find_last_not_of("\r\n") + 1);
  const std::pair<std::string, std::string> phrases[] = {
      {"\xca\xd5\xb5\xbd\xb4\xed\xce\xf3\xca\xfd\xbe\xdd\xb0\xfc", "收到错误数据包"},
      {"\xb0\xfc\xcd\xb7", "包头"},
      {"\xd6\xd8\xd6\xc3\xbd\xd3\xca\xd5\xbb\xba\xb3\xe5", "重置接收缓冲"}};
  for (const auto& [gbk, utf8] : phrases) {
    const auto at = s.find(gbk);
    if (at != std::string::npos) s.replace(at, gbk.size(), utf8);
  }
  return s;
}

class RecorderHost : public ::testing::Test {
 protected:
  void start(const std::string& extra_ini, const std::vector<std::string>& args = {"--quiet"}) {
    sh_ = free_udp_port();
    sz_ = free_udp_port();
    host_ = std::make_unique<HostProcess>(dir_.path(), feed_ports_ini(sh_, sz_, extra_ini));
    host_->start(args);
    ASSERT_TRUE(eventually([&] { return udp_port_bound(sh_) && udp_port_bound(sz_); }))
        << host_->standard_error();
  }

  std::size_t delivered() const { return host_->deliveries().size(); }

  // Waits for the one dump of `trigger` and reads it.
  Pcapng dump_of(const std::string& trigger, fs::path* file = nullptr) const {
    std::vector<fs::path> found;
    // A dump waits a second for its aftermath before it is written.
    const bool there = eventually([&] {
      found = dumps_in(dir_.path(), trigger);
      return !found.empty() && fs::file_size(found[0]) > 0;
    });
    if (!there)
      throw std::runtime_error("no " + trigger + " dump; stderr: " + host_->standard_error());
    // The writer may still be finishing the file: read it once it is whole.
    Pcapng capture;
    const bool whole = eventually([&] {
      try {
        capture = parse_pcapng(read_file(found[0]));
        return !capture.frames.empty();
      } catch (const std::exception&) {
        return false;
      }
    });
    if (!whole) capture = parse_pcapng(read_file(found[0]));
    if (file != nullptr) *file = found[0];
    return capture;
  }

  std::string ports() const {
    return " --sh-port " + std::to_string(sh_) + " --sz-port " + std::to_string(sz_);
  }

  TempDir dir_;
  std::uint16_t sh_ = 0, sz_ = 0;
  std::unique_ptr<HostProcess> host_;
};

// 50 good SH datagrams, a bad one, 10 good ones; with a ring of 32 the dump
// holds the 31 before the bad one, the bad one and the 8 after it.
class BadAfterFifty : public RecorderHost {
 protected:
  static constexpr int before = 50, after = 10, ring = 32;

  void SetUp() override {
    start("WJ_UDP_RECORDER=" + std::to_string(ring) + "\n");
    for (int i = 0; i < before; ++i) sent_.push_back(sh_quote(i));
    sent_.push_back(bad_header_packet);
    for (int i = before; i < before + after; ++i) sent_.push_back(sh_quote(i));
    start_ns_ = now_ns();
    for (const std::string& d : sent_) sender_.send(sh_, d);
    ASSERT_TRUE(eventually([&] { return delivered() == before + after; })) << host_->log();
    end_ns_ = now_ns();
    capture_ = dump_of("bad_header", &file_);
  }

  static std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }

  Sender sender_;
  std::vector<std::string> sent_;
  std::uint64_t start_ns_ = 0, end_ns_ = 0;
  fs::path file_;
  Pcapng capture_;
};

TEST_F(BadAfterFifty, DumpHoldsTheDatagramsAroundTheFaultAsSent) {
  constexpr std::size_t aftermath = 8;
  const std::size_t first = before - (ring - 1);
  ASSERT_EQ(capture_.frames.size(), ring + aftermath);
  EXPECT_EQ(capture_.link_type, 101) << "raw IPv4 frames";
  ASSERT_EQ(capture_.tsresol, 9) << "time stamps in nanoseconds";
  std::uint64_t previous = start_ns_ - 1'000'000;  // the kernel's clock may lag ours a little
  for (std::size_t i = 0; i < capture_.frames.size(); ++i) {
    const auto& f = capture_.frames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(f.payload, sent_[first + i]);
    EXPECT_EQ(f.source_ip, loopback);
    EXPECT_EQ(f.source_port, sender_.port());
    EXPECT_EQ(f.destination_ip, loopback) << "the datagram's own destination";
    EXPECT_EQ(f.destination_port, sh_);
    EXPECT_GE(f.stamp, previous) << "in order of arrival";
    EXPECT_LE(f.stamp, end_ns_);
    previous = f.stamp;
    // Only the bad one carries the comment.
    EXPECT_EQ(f.comment.empty(), i != ring - 1) << f.comment;
  }
  const std::string log = host_->log();
  ASSERT_NE(log, "");
  const std::string& comment = capture_.frames[ring - 1].comment;
  EXPECT_EQ(comment.rfind("bad_header: ", 0), 0u) << comment;
  EXPECT_NE(comment.find("; log: " + bad_header_comment_tail(log)), std::string::npos)
      << comment << "\nlog: " << log;
  EXPECT_EQ(file_.filename().string().substr(0, 9), "wjudp-sh-");
}

// wj2rv_feed_dump decodes the dump as the plug-in did: the same log line, stamped
// with the capture's time (or the present with --now).
TEST_F(BadAfterFifty, FeedDumpReproducesTheLogLine) {
  const std::string log = host_->log();
  const std::string line = log.substr(0, log.find('\n'));
  ASSERT_EQ(log, line + "\n") << "one line only";
  const auto captured =
      run_tool(std::string(WJ_FEED_DUMP_PATH) + " '" + file_.string() + "'" + ports());
  ASSERT_EQ(captured.status, 0) << captured.output;
  EXPECT_NE(captured.output.find("\nlog: " + line + "\n"), std::string::npos)
      << captured.output.substr(0, 2000);

  const auto now =
      run_tool(std::string(WJ_FEED_DUMP_PATH) + " --now '" + file_.string() + "'" + ports());
  ASSERT_EQ(now.status, 0);
  const std::string printed = wj::test::line_starting(now.output, "log: ");
  // "YYYYMMDD HH:MM:SS": the present's stamp, then the same text.
  ASSERT_GE(printed.size(), 5u + 17u) << now.output;
  EXPECT_TRUE(
      std::regex_match(printed.substr(5, 17), std::regex("[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
  EXPECT_EQ(printed.substr(5 + 17), line.substr(17));
}

// Replayed into a fresh host on the same ports, the dump makes the
// deliveries the original host made for its datagrams.
TEST_F(BadAfterFifty, ReplayGivesTheOriginalDeliveries) {
  const auto original = host_->deliveries();
  const std::string log = host_->log();
  ASSERT_EQ(host_->stop(), 0);
  TempDir fresh_dir;
  HostProcess fresh(fresh_dir.path(), feed_ports_ini(sh_, sz_));
  fresh.start({"--quiet"});
  ASSERT_TRUE(eventually([&] { return udp_port_bound(sh_) && udp_port_bound(sz_); }));
  const auto replay = run_tool(std::string(WJ_FEED_DUMP_PATH) + " --replay --top-speed '" +
                               file_.string() + "'" + ports());
  ASSERT_EQ(replay.status, 0) << replay.output;
  // Each datagram carries a clock record: all of them count from the first.
  const std::size_t first = before - (ring - 1), good = ring - 1 + 8;
  ASSERT_TRUE(eventually([&] { return fresh.deliveries().size() == good; })) << fresh.log();
  const auto again = fresh.deliveries();
  for (std::size_t i = 0; i < good; ++i) {
    SCOPED_TRACE("delivery " + std::to_string(i));
    EXPECT_EQ(again[i], original[first + i]);
  }
  // And the bad datagram among them logs its line again, at the replay's time.
  const std::string replayed = fresh.log();
  ASSERT_GE(replayed.size(), 17u);
  EXPECT_EQ(replayed.substr(17), log.substr(17));
}

// tshark with the dissector shows the trigger's comment on the bad frame,
// with the dissector's fields and its complaint about the first byte.
TEST_F(BadAfterFifty, TsharkShowsTheCommentWithTheDissectorsFields) {
  ASSERT_EQ(run_tool("command -v tshark >/dev/null 2>&1").status, 0)
      << "tshark is not installed: scripts/install-deps.sh installs it (apt-get install tshark)";
  TempDir home;
  const auto run = run_tool(
      "HOME=" + home.path().string() + " XDG_CONFIG_HOME=" + (home.path() / "config").string() +
      " tshark -n -r '" + file_.string() + "' -X lua_script:" + WJ_DISSECTOR_PATH +
      " -o wj2rv.sh_port:" + std::to_string(sh_) + " -o wj2rv.sz_port:" + std::to_string(sz_) +
      " -T fields -E separator=/t -E quote=n -e frame.number"
      " -e frame.comment -e wj2rv.market -e wj2rv.start"
      " -e _ws.expert.message 2>/dev/null");
  ASSERT_EQ(run.status, 0);
  std::vector<std::string> commented;
  std::size_t frames = 0;
  std::size_t at = 0;
  while (at < run.output.size()) {
    const std::size_t end = run.output.find('\n', at);
    const std::string line = run.output.substr(at, end - at);
    at = end == std::string::npos ? run.output.size() : end + 1;
    ++frames;
    std::vector<std::string> columns;
    for (std::size_t c = 0;;) {
      const std::size_t tab = line.find('\t', c);
      columns.push_back(line.substr(c, tab == std::string::npos ? tab : tab - c));
      if (tab == std::string::npos) break;
      c = tab + 1;
    }
    ASSERT_EQ(columns.size(), 5u) << line;
    EXPECT_EQ(columns[2], "SH") << line;
    if (!columns[1].empty()) commented.push_back(line);
    if (columns[0] == std::to_string(ring)) {
      EXPECT_EQ(columns[1].rfind("bad_header: ", 0), 0u) << line;
      EXPECT_EQ(columns[3], "'X'") << line;
      EXPECT_NE(columns[4].find("Bad first byte, not '#'"), std::string::npos)
          << "the dissector's complaint: " << line;
    }
  }
  EXPECT_EQ(frames, capture_.frames.size()) << run.output;
  EXPECT_EQ(commented.size(), 1u) << run.output;
}

// On either build: a bad packet among good ones gives its dump, which holds
// them as sent. The Windows build learns no destination address (its
// socket is bound to any address) and stamps each datagram at completion.
class RecorderAnyHost : public RecorderHost {};

TEST_F(RecorderAnyHost, BadPacketGivesItsDump) {
  start("WJ_UDP_RECORDER=8\n");
  const Sender sender;
  const std::vector<std::string> sent = {sh_quote(1),       sh_quote(2), sh_quote(3),
                                         bad_header_packet, sh_quote(4), sh_quote(5)};
  for (const std::string& d : sent) sender.send(sh_, d);
  ASSERT_TRUE(eventually([&] { return delivered() == 5; })) << host_->standard_error();
  // Fewer than the aftermath's datagrams came: written after its wait.
  const Pcapng capture = dump_of("bad_header");
  ASSERT_EQ(capture.frames.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& f = capture.frames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(f.payload, sent[i]);
    EXPECT_EQ(f.source_ip, loopback);
    EXPECT_EQ(f.source_port, sender.port());
    EXPECT_EQ(f.destination_ip, host_platform().wine ? 0u : loopback);
    EXPECT_EQ(f.destination_port, sh_);
    EXPECT_EQ(f.comment.empty(), i != 3);
  }
  const std::string& comment = capture.frames[3].comment;
  EXPECT_EQ(comment.rfind("bad_header: ", 0), 0u) << comment;
  EXPECT_NE(comment.find("; log: " + bad_header_comment_tail(host_->log())), std::string::npos)
      << comment;
}

// ------------------------------------------------------------ each trigger

struct TriggerCase {
  const char* trigger;
  Market market;
  const char* ini;  // more keys
  std::vector<std::string> args;
  // Sends the datagrams; the last one sent before `wait` is the trigger's.
  std::function<void(const Sender&, std::uint16_t port)> send;
  // What the comment shows after "; log: ", or null: no log line.
  const char* log_text;
  bool trigger_frame_is_last_sent;  // the triggering frame is the last datagram sent
  bool ring_holds_all_sent = true;  // fewer datagrams than the ring holds came before
};

void PrintTo(const TriggerCase& c, std::ostream* out) { *out << c.trigger; }

std::string quote_dated(std::int32_t date) {
  ShSummary s;
  s.code = make_code("600001");
  s.px1 = 1000;
  return wj::test::datagram(PacketBuilder().header().clock(Market::sh, date, 1).record(s));
}

const std::vector<TriggerCase>& trigger_cases() {
  static const std::vector<TriggerCase> cases = {
      {"bad_header",
       Market::sh,
       "",
       {"--quiet"},
       [](const Sender& s, std::uint16_t port) { s.send(port, bad_header_packet); },
       "(read_sh)",
       true},
      {"bad_type",
       Market::sz,
       "",
       {"--quiet"},
       [](const Sender& s, std::uint16_t port) {
         s.send(port, wj::test::datagram(PacketBuilder().header().raw("A")));
       },
       "(read_sz)",
       true},
      {"cut",
       Market::sh,
       "",
       {"--quiet"},
       [](const Sender& s, std::uint16_t port) { s.send(port, sh_quote(1).substr(0, 30)); },
       nullptr,
       true},
      {"oversized",
       Market::sh,
       "",
       {"--quiet"},
       [](const Sender& s, std::uint16_t port) { s.send(port, std::string(5000, '#')); },
       nullptr,
       true},
      {"time_rejected",
       Market::sh,
       "",
       {"--quiet"},
       [](const Sender& s, std::uint16_t port) { s.send(port, quote_dated(20000101)); },
       "20000101",
       true},
      {"clock_backwards",
       Market::sh,
       "",
       {"--quiet"},
       [](const Sender& s, std::uint16_t port) {
         s.send(port, sh_quote(2, 20));
         s.send(port, sh_quote(3, 10));
       },
       "market time error, prev_time = 20, cur_time = 10",
       true},
      // A callback that blocks while a burst arrives at a small buffer: the
      // datagram after the burst tells of the kernel's drops.
      {"kernel_drops",
       Market::sh,
       "WJ_UDP_RCVBUF=4096\n",
       {"--quiet", "--stall-ms", "1000"},
       [](const Sender& s, std::uint16_t port) {
         for (int i = 0; i < 2000; ++i) s.send(port, sh_quote(i));
         std::this_thread::sleep_for(1500ms);
         s.send(port, sh_quote(7));
       },
       nullptr,
       false,
       false},
      {"operator_request",
       Market::sz,
       "",
       {"--quiet"},
       [](const Sender&, std::uint16_t) {},
       nullptr,
       false},
  };
  return cases;
}

class EachTrigger : public RecorderHost, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(EachTrigger, GivesItsDump) {
  const TriggerCase& c = GetParam();
  start(std::string("WJ_UDP_RECORDER=16\n") + c.ini, c.args);
  const Sender sender;
  const std::uint16_t port = c.market == Market::sh ? sh_ : sz_;
  const std::string good =
      c.market == Market::sh
          ? sh_quote(900)
          : wj::test::datagram(PacketBuilder().header().clock(Market::sz, today(), 1));
  sender.send(port, good);
  c.send(sender, port);
  const std::string stat = std::string(WJ_STAT_PATH) + " ";
  const std::string market = c.market == Market::sh ? "sh" : "sz";
  if (std::string(c.trigger) == "operator_request") {
    // The request reaches the receiver through the counters file.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_.path() / "wjudp.stats"); }));
    const auto asked = run_tool(stat + "--dump " + market + " '" + dir_.path().string() + "' 2>&1");
    EXPECT_EQ(asked.status, 0) << asked.output;
  }
  fs::path file;
  const Pcapng capture = dump_of(c.trigger, &file);
  EXPECT_EQ(file.filename().string().substr(0, 9), "wjudp-" + market + "-");
  EXPECT_EQ(dumps_in(dir_.path()).size(), 1u) << "one trigger, one dump";
  ASSERT_FALSE(capture.frames.empty());
  if (c.ring_holds_all_sent) {
    EXPECT_EQ(capture.frames.front().payload, good);
  }
  const std::string name = std::string(c.trigger) + ": ";
  std::string comment;
  std::size_t commented = 0;
  for (std::size_t i = 0; i < capture.frames.size(); ++i) {
    if (capture.frames[i].comment.empty()) continue;
    ++commented;
    comment = capture.frames[i].comment;
    if (c.trigger_frame_is_last_sent) {
      EXPECT_EQ(i, capture.frames.size() - 1) << comment;
    }
  }
  if (std::string(c.trigger) != "operator_request") {
    EXPECT_EQ(commented, 1u);
  }
  if (comment.empty()) comment = capture.section_comment;
  EXPECT_EQ(comment.rfind(name, 0), 0u) << comment;
  if (c.log_text == nullptr) {
    EXPECT_EQ(comment.find("; log: "), std::string::npos) << comment;
  } else {
    const auto log_at = comment.find("; log: ");
    ASSERT_NE(log_at, std::string::npos) << comment;
    EXPECT_NE(comment.find(c.log_text, log_at), std::string::npos) << comment;
  }
  // The counters tell of the dump by its name.
  ASSERT_TRUE(eventually([&] {
    return run_tool(stat + "--json '" + dir_.path().string() + "'")
               .output.find("\"last_dump\":\"" + file.filename().string() + "\"") !=
           std::string::npos;
  })) << run_tool(stat + "--json '" + dir_.path().string() + "'").output;
  const std::string json = run_tool(stat + "--json '" + dir_.path().string() + "'").output;
  const auto block = json.find("\"" + market + "\":{");
  ASSERT_NE(block, std::string::npos);
  EXPECT_NE(json.find("\"recorder_ring\":16,\"dumps\":1,\"dump_failures\":0", block),
            std::string::npos)
      << json;
  EXPECT_TRUE(host_->running());
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachTrigger, ::testing::ValuesIn(trigger_cases()),
                         [](const auto& info) { return std::string(info.param.trigger); });

// ------------------------------------------------------------------ limits

// A flood of bad packets: one dump per kind and minute, reception goes on.
TEST_F(RecorderHost, FloodGivesOneDumpPerKind) {
  start("WJ_UDP_RECORDER=64\n");
  const Sender sender;
  const std::string bad_type = wj::test::datagram(PacketBuilder().header().raw("A"));
  constexpr int rounds = 300;
  for (int i = 0; i < rounds; ++i) {
    sender.send(sh_, bad_header_packet);
    sender.send(sh_, sh_quote(i));
  }
  dump_of("bad_header");
  // The bad_header dump is written: now a second kind, and more of the first.
  for (int i = 0; i < rounds; ++i) {
    sender.send(sh_, bad_header_packet);
    sender.send(sh_, bad_type);
    sender.send(sh_, sh_quote(rounds + i));
  }
  dump_of("bad_type");
  ASSERT_TRUE(eventually([&] { return delivered() == 2 * rounds; })) << "reception goes on";
  std::this_thread::sleep_for(1500ms);  // longer than any aftermath wait
  EXPECT_EQ(dumps_in(dir_.path(), "bad_header").size(), 1u);
  EXPECT_EQ(dumps_in(dir_.path(), "bad_type").size(), 1u);
  EXPECT_EQ(dumps_in(dir_.path()).size(), 2u);
  const std::string log = host_->log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3 * rounds) << "every bad packet logged";
}

// Old dump files beyond the limit go, oldest first, when a new one is made.
TEST_F(RecorderHost, OldestDumpFilesGoBeyondTheLimit) {
  constexpr int old_files = 40, limit = 32;
  std::vector<std::string> old;
  for (int i = 0; i < old_files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "wjudp-sz-20200101-0000%02d-cut.pcapng", i);
    old.push_back(name);
    wj::test::write_file(dir_.path() / name, "old");
  }
  wj::test::write_file(dir_.path() / "wjudp-notes.txt", "not a dump");
  start("WJ_UDP_RECORDER=8\n");
  const Sender sender;
  sender.send(sh_, bad_header_packet);
  fs::path file;
  dump_of("bad_header", &file);
  ASSERT_TRUE(eventually([&] { return dumps_in(dir_.path()).size() == limit; }));
  // The old ones kept are the newest of them, beside the new one.
  std::vector<std::string> left;
  for (const fs::path& f : dumps_in(dir_.path()))
    if (f != file) left.push_back(f.filename().string());
  EXPECT_EQ(left, std::vector<std::string>(old.end() - (limit - 1), old.end()));
  EXPECT_TRUE(fs::exists(dir_.path() / "wjudp-notes.txt")) << "only dump files are removed";
}

// A host directory where no file can be made: one warning for the dump,
// the deliveries as ever.
TEST_F(RecorderHost, UnwritableDirectoryWarnsOnceAndReceives) {
  start("WJ_UDP_RECORDER=8\nWJ_UDP_STATS=0\n");
  // Made immutable, which holds against root too; wjudp.log exists already.
  wj::test::write_file(dir_.path() / "wjudp.log", "");
  ASSERT_EQ(run_tool("chattr +i '" + dir_.path().string() + "' 2>&1").status, 0);
  struct Undo {
    const fs::path& dir;
    ~Undo() { run_tool("chattr -i '" + dir.string() + "'"); }
  } undo{dir_.path()};
  const Sender sender;
  for (int i = 0; i < 20; ++i) {
    sender.send(sh_, bad_header_packet);
    sender.send(sh_, sh_quote(i));
  }
  ASSERT_TRUE(eventually([&] { return delivered() == 20; }));
  const std::string warning = "flight recorder dump not written";
  ASSERT_TRUE(eventually([&] {
    return host_->standard_error().find(warning) != std::string::npos;
  })) << host_->standard_error();
  std::this_thread::sleep_for(1500ms);
  const std::string err = host_->standard_error();
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
  const auto deliveries = host_->deliveries();
  ASSERT_EQ(deliveries.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(deliveries[i][0].substr(14, 6), code_text(i));
  EXPECT_TRUE(dumps_in(dir_.path()).empty());
  EXPECT_TRUE(host_->running());
}

// WJ_UDP_RECORDER as the plug-in reads it: missing, 0 or negative is off
// (negative with a warning), too large is cut to the largest ring.
struct KeyCase {
  const char* name;
  const char* ini;
  int ring;
  const char* warning;  // on standard error, or null: none about the recorder
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class RecorderKey : public RecorderHost, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(RecorderKey, SetsTheRing) {
  const KeyCase& c = GetParam();
  start(c.ini);
  const Sender sender;
  sender.send(sh_, sh_quote(1));
  sender.send(sh_, bad_header_packet);
  sender.send(sh_, sh_quote(2));
  ASSERT_TRUE(eventually([&] { return delivered() == 2; }));
  const std::string stat = std::string(WJ_STAT_PATH) + " --json '" + dir_.path().string() + "'";
  const std::string ring = "\"recorder_ring\":" + std::to_string(c.ring) + ",";
  ASSERT_TRUE(
      eventually([&] { return run_tool(stat).output.find("\"sz\":{") != std::string::npos; }));
  const std::string json = run_tool(stat).output;
  const auto sz_at = json.find("\"sz\":{");
  EXPECT_NE(json.find(ring), std::string::npos) << json;
  EXPECT_NE(json.find(ring, sz_at), std::string::npos) << "both markets: " << json;
  if (c.ring == 0) {
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(dumps_in(dir_.path()).empty());
  } else {
    dump_of("bad_header");
  }
  const std::string err = host_->standard_error();
  if (c.warning == nullptr) {
    EXPECT_EQ(err.find("WJ_UDP_RECORDER"), std::string::npos) << err;
  } else {
    EXPECT_NE(err.find(c.warning), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, RecorderKey,
    ::testing::Values(KeyCase{"Missing", "", 0, nullptr},
                      KeyCase{"Zero", "WJ_UDP_RECORDER=0\n", 0, nullptr},
                      KeyCase{"Negative", "WJ_UDP_RECORDER=-5\n", 0,
                              "WJ_UDP_RECORDER=-5 is negative: no flight recorder"},
                      KeyCase{"Large", "WJ_UDP_RECORDER=100000\n", 16384,
                              "WJ_UDP_RECORDER=100000 is more than 16384"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

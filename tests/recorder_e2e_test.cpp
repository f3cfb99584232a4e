// The flight recorder of the real plug-in in quote_host, over loopback UDP:
// the dump a bad packet causes holds the datagrams around it as they were
// sent, feed_dump reads it back to the log line and replays it to the same
// deliveries, each trigger gives its dump, the limits hold under a flood,
// an unwritable directory costs nothing but a warning, and without
// WJ_UDP_RECORDER nothing is recorded. RecorderAnyHost runs against the
// Windows build under Wine too.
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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "feed_encoder.h"
#include "feed_packets.h"
#include "host_process.h"
#include "pcapng_frames.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wj::feed;
using wj::Market;
using wj::test::eventually;
using wj::test::free_udp_port;
using wj::test::host_platform;
using wj::test::HostProcess;
using wj::test::PcapngCapture;
using wj::test::read_file;
using wj::test::read_pcapng;
using wj::test::run_tool;
using wj::test::TempDir;
using wj::test::udp_port_bound;

constexpr std::uint32_t loopback = 0x7f000001;

std::int32_t today() { return wj::test::local_now().date; }

// One SH datagram: a clock record of today, `clock` seconds after midnight,
// and one summary record whose code is `n`.
std::string sh_quote(int n, std::uint32_t clock = 1) {
  ShSummary s;
  char code[8];
  std::snprintf(code, sizeof code, "%06d", n % 1000000);
  s.code = make_code(code);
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
    host_ = std::make_unique<HostProcess>(
        dir_.path(), "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=" + std::to_string(sh_) +
                         "\nWJ_UDP_PORT_SZ=" + std::to_string(sz_) + "\n" + extra_ini);
    host_->start(args);
    ASSERT_TRUE(eventually([&] { return udp_port_bound(sh_) && udp_port_bound(sz_); }))
        << host_->standard_error();
  }

  std::size_t delivered() const { return host_->deliveries().size(); }

  // Waits for the one dump of `trigger` and reads it.
  PcapngCapture dump_of(const std::string& trigger, fs::path* file = nullptr) const {
    std::vector<fs::path> found;
    // A dump waits a second for its aftermath before it is written.
    const bool there = eventually([&] {
      found = dumps_in(dir_.path(), trigger);
      return !found.empty() && fs::file_size(found[0]) > 0;
    });
    if (!there)
      throw std::runtime_error("no " + trigger + " dump; stderr: " + host_->standard_error());
    // The writer may still be finishing the file: read it once it is whole.
    PcapngCapture capture;
    const bool whole = eventually([&] {
      try {
        capture = read_pcapng(read_file(found[0]));
        return !capture.frames.empty();
      } catch (const std::exception&) {
        return false;
      }
    });
    if (!whole) capture = read_pcapng(read_file(found[0]));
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
  PcapngCapture capture_;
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

// feed_dump decodes the dump as the plug-in did: the same log line, stamped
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
  HostProcess fresh(fresh_dir.path(), "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=" + std::to_string(sh_) +
                                          "\nWJ_UDP_PORT_SZ=" + std::to_string(sz_) + "\n");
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

}  // namespace

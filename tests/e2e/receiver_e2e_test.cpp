// The datagram receiver inside a real host: the socket's receive buffer, the
// diagnostic log beside the host, and which datagrams reach the decoder.
//
// A datagram whose first byte is not '#' makes the decoder log one line that
// names that byte, so such datagrams show exactly which reads were decoded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host_process.h"

namespace {

using namespace std::chrono_literals;
using wj::test::eventually;
using wj::test::free_udp_port;
using wj::test::host_platform;
using wj::test::HostProcess;
using wj::test::send_datagram;
using wj::test::TempDir;
using wj::test::udp_port_bound;
using wj::test::udp_receive_buffer;

// "[包头=" in GBK: the header byte follows it in the decoder's line.
const std::string header_is = "[\xb0\xfc\xcd\xb7=";

long proc_value(const char* path) {
  long value = -1;
  std::ifstream(path) >> value;
  return value;
}

// A datagram of `size` bytes that the decoder rejects, naming `tag`.
std::string probe(char tag, std::size_t size = 16) {
  return std::string(1, tag) + std::string(size - 1, 'p');
}

bool logged(const HostProcess& host, char tag) {
  return host.log().find(header_is + tag + "]") != std::string::npos;
}

class ReceiverTest : public ::testing::Test {
 protected:
  // A host with only the SZ market open, on a free port.
  void start(const std::string& extra_keys = "") {
    port_ = free_udp_port();
    host_ = std::make_unique<HostProcess>(
        dir_.path(), "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=0\nWJ_UDP_PORT_SZ=" + std::to_string(port_) +
                         "\n" + extra_keys);
    host_->start({"--quiet"});
    ASSERT_TRUE(eventually([&] { return udp_port_bound(port_); })) << host_->standard_error();
  }

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<HostProcess> host_;
};

struct BufferCase {
  const char* name;
  std::string keys;
  long requested;  // 0: the system default stays
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class ReceiveBufferTest : public ReceiverTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(ReceiveBufferTest, GrantedSizeIsReadBackAndACapIsReported) {
  const BufferCase& c = GetParam();
  start(c.keys);
  const long rmem_max = proc_value("/proc/sys/net/core/rmem_max");
  const long rmem_default = proc_value("/proc/sys/net/core/rmem_default");
  ASSERT_GT(rmem_max, 0);

  const long rb = udp_receive_buffer(port_);
  const std::string errors = host_->standard_error();
  if (c.requested == 0) {
    EXPECT_EQ(rb, rmem_default);
    EXPECT_EQ(errors.find("socket receive buffer"), std::string::npos) << errors;
    return;
  }
  // Linux grants min(request, rmem_max) and accounts for it twice over.
  const long granted = std::min(c.requested, rmem_max);
  EXPECT_EQ(rb, 2 * granted);
  const std::string warning = "socket receive buffer: asked for " + std::to_string(c.requested) +
                              " bytes, granted " + std::to_string(granted) +
                              " (capped by net.core.rmem_max)" + host_platform().line_end;
  if (granted < c.requested && host_platform().sees_receive_buffer_cap) {
    EXPECT_NE(errors.find(warning), std::string::npos) << errors;
  } else {
    EXPECT_EQ(errors.find("socket receive buffer"), std::string::npos) << errors;
  }
}

long capped_request() { return proc_value("/proc/sys/net/core/rmem_max") + 4096; }

INSTANTIATE_TEST_SUITE_P(
    Keys, ReceiveBufferTest,
    ::testing::Values(BufferCase{"Default", "", 8 * 1024 * 1024},
                      BufferCase{"Configured", "WJ_UDP_RCVBUF=300000\n", 300000},
                      BufferCase{"AboveTheCap",
                                 "WJ_UDP_RCVBUF=" + std::to_string(capped_request()) + "\n",
                                 capped_request()},
                      BufferCase{"ZeroKeepsTheSystemDefault", "WJ_UDP_RCVBUF=0\n", 0},
                      BufferCase{"NegativeKeepsTheSystemDefault", "WJ_UDP_RCVBUF=-1\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverTest, LogIsCreatedBesideTheHostAndAppendedTo) {
  start();
  ASSERT_FALSE(std::filesystem::exists(host_->log_path()));
  send_datagram(port_, probe('A'));
  ASSERT_TRUE(eventually([&] { return logged(*host_, 'A'); }));
  send_datagram(port_, probe('B'));
  ASSERT_TRUE(eventually([&] { return logged(*host_, 'B'); }));
  const std::string log = host_->log();
  EXPECT_LT(log.find(header_is + "A]"), log.find(header_is + "B]"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  // Each line ends as the platform's text mode stores a line feed.
  for (std::size_t begin = 0, end; (end = log.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    EXPECT_TRUE(log.substr(begin, end + 1 - begin).ends_with(host_platform().line_end)) << log;
  }
}

TEST_F(ReceiverTest, ExistingLogIsAppendedTo) {
  wj::test::write_file(dir_.path() / "wjudp.log", "earlier line\n");
  start();
  send_datagram(port_, probe('A'));
  ASSERT_TRUE(eventually([&] { return logged(*host_, 'A'); }));
  EXPECT_EQ(host_->log().rfind("earlier line\n", 0), 0u);
}

TEST_F(ReceiverTest, UnopenableLogLosesTheTextButNotReception) {
  // A directory where the log file should be: it cannot be opened, even by root.
  std::filesystem::create_directory(dir_.path() / "wjudp.log");
  start();
  send_datagram(port_, probe('A'));
  std::this_thread::sleep_for(200ms);
  // Reception goes on: the receiver is still bound and serves later reads
  // (the log opens once the obstacle is gone).
  std::filesystem::remove(dir_.path() / "wjudp.log");
  send_datagram(port_, probe('B'));
  ASSERT_TRUE(eventually([&] { return logged(*host_, 'B'); }));
  EXPECT_FALSE(logged(*host_, 'A'));
  EXPECT_TRUE(host_->running());
}

// The log cannot be opened: one LM_WARNING line through ACE on the host's
// standard error, naming the path and the system's reason, for the whole
// process (both markets, every lost line); reception goes on, and the log
// opens once the obstacle is gone.
struct LogObstacle {
  const char* name;
  // The host directory is not writable: the host runs as another user than
  // root (nobody, through setpriv, when the tests run as root), since root
  // writes anywhere. Otherwise wjudp.log is a directory.
  bool unwritable_directory;
  const char* reason;          // the Linux build's
  const char* windows_reason;  // the Windows build's (msvcrt's strerror)
};

void PrintTo(const LogObstacle& c, std::ostream* os) { *os << c.name; }

class LogOpenWarningTest : public ::testing::TestWithParam<LogObstacle> {
 protected:
  void TearDown() override {
    // Writable again, so that the directory can be removed by a tester who
    // is not root.
    std::error_code ignored;
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all, ignored);
  }
  TempDir dir_;
};

TEST_P(LogOpenWarningTest, OneWarningNamesThePathAndTheReason) {
  const LogObstacle& c = GetParam();
  namespace fs = std::filesystem;
  if (c.unwritable_directory && host_platform().wine)
    GTEST_SKIP() << "Wine runs the host as the owner of its prefix";
  const auto sh = free_udp_port();
  const auto sz = free_udp_port();
  HostProcess host(dir_.path(), wj::test::feed_ports_ini(sh, sz));
  const fs::path log = dir_.path() / "wjudp.log";
  std::vector<std::string> runner;
  if (c.unwritable_directory) {
    // The records file made beforehand, open to all: wj2rv_quote_host appends to it.
    wj::test::write_file(host.records_path(), "");
    fs::permissions(host.records_path(), fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::group_write |
                                             fs::perms::others_read | fs::perms::others_write);
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    if (::geteuid() == 0)
      runner = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  } else {
    fs::create_directory(log);
  }
  host.start({"--quiet"}, runner);
  ASSERT_TRUE(eventually([&] { return udp_port_bound(sh) && udp_port_bound(sz); }))
      << host.standard_error();

  const std::string reason = host_platform().wine ? c.windows_reason : c.reason;
  const std::string tail = std::string(": ") + reason + "; receiving without the log";
  const auto warnings = [&] {
    const std::string err = host.standard_error();
    std::size_t n = 0;
    for (auto at = err.find(tail); at != std::string::npos; at = err.find(tail, at + 1)) ++n;
    return n;
  };
  send_datagram(sh, probe('A'));
  ASSERT_TRUE(eventually([&] { return warnings() > 0; })) << host.standard_error();
  // More lost lines, of both markets: no more warnings.
  for (char tag : {'B', 'C', 'D'}) {
    send_datagram(sz, probe(tag));
    send_datagram(sh, probe(tag));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(warnings(), 1u) << host.standard_error();
  if (!host_platform().wine) {
    EXPECT_NE(host.standard_error().find(log.string() + tail), std::string::npos)
        << host.standard_error();
  }

  if (c.unwritable_directory) {
    fs::permissions(dir_.path(), fs::perms::all);
  } else {
    fs::remove(log);
  }
  send_datagram(sz, probe('E'));
  ASSERT_TRUE(eventually([&] { return logged(host, 'E'); })) << host.standard_error();
  EXPECT_FALSE(logged(host, 'A'));
  EXPECT_EQ(warnings(), 1u);
  EXPECT_TRUE(host.running());
}

INSTANTIATE_TEST_SUITE_P(Log, LogOpenWarningTest,
                         ::testing::Values(LogObstacle{"UnwritableDirectory", true,
                                                       "Permission denied", "Permission denied"},
                                           LogObstacle{"PathIsADirectory", false, "Is a directory",
                                                       "Permission denied"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SizeCase {
  const char* name;
  bool first_read;  // the datagram meets the receiver's first (8192-byte) read
  std::size_t size;
  bool decoded;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class DatagramSizeTest : public ReceiverTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DatagramSizeTest, OnlyDatagramsThatFitAreDecoded) {
  const SizeCase& c = GetParam();
  start();
  if (!c.first_read) {
    send_datagram(port_, probe('F'));
    ASSERT_TRUE(eventually([&] { return logged(*host_, 'F'); }));
  }
  send_datagram(port_, probe('S', c.size));
  // The read after it is issued and decodes as usual.
  send_datagram(port_, probe('N'));
  ASSERT_TRUE(eventually([&] { return logged(*host_, 'N'); })) << host_->standard_error();
  EXPECT_EQ(logged(*host_, 'S'), c.decoded);
}

INSTANTIATE_TEST_SUITE_P(Limits, DatagramSizeTest,
                         ::testing::Values(SizeCase{"First4095", true, 4095, true},
                                           SizeCase{"First4096", true, 4096, false},
                                           SizeCase{"First8192", true, 8192, false},
                                           SizeCase{"First8193", true, 8193, false},
                                           SizeCase{"Later4000", false, 4000, true},
                                           SizeCase{"Later4001", false, 4001, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverTest, ThousandsOfDatagramsInARowAreEachDecoded) {
  start();
  constexpr int count = 3000;
  for (int i = 0; i < count; ++i) {
    send_datagram(port_, probe('R'));
    if (i % 100 == 99) std::this_thread::sleep_for(2ms);
  }
  send_datagram(port_, probe('E'));
  ASSERT_TRUE(eventually([&] { return logged(*host_, 'E'); }, 20s));
  const std::string log = host_->log();
  std::size_t lines = 0;
  for (auto at = log.find(header_is + "R]"); at != std::string::npos;
       at = log.find(header_is + "R]", at + 1))
    ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(count));
}

}  // namespace

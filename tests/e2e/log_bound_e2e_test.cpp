// wjudp.log in a real wj2rv_quote_host under floods of bad datagrams: it stops at
// WJ_UDP_LOG_MB with one last line saying so, every line not written is
// counted by market in wjudp.stats with one warning, and a renamed log
// starts afresh. On Linux, as root, the log's folder on a full tmpfs: each
// refused line counted, one warning a spell, reception going on. Run
// against the Windows build under Wine too (windows.*), but for the tmpfs.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "host_process.h"
#include "stat/stats_reader.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wj::test::eventually;
using wj::test::feed_ports_ini;
using wj::test::free_udp_port;
using wj::test::host_platform;
using wj::test::HostProcess;
using wj::test::read_file;
using wj::test::send_datagram;
using wj::test::TempDir;
using wj::test::udp_port_bound;

std::string bad_datagram() { return "X" + std::string(60, 'x'); }

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::size_t lines_in(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error)) return 0;
  return count_of(read_file(file), "\n");
}

struct Counts {
  std::uint64_t bad_header[2] = {};
  std::uint64_t lost[2] = {};
  std::uint64_t bad() const { return bad_header[0] + bad_header[1]; }
  std::uint64_t lost_total() const { return lost[0] + lost[1]; }
};

class LogBoundHost : public ::testing::Test {
 protected:
  void start(const std::string& extra_ini) {
    sh_ = free_udp_port();
    sz_ = free_udp_port();
    host_ = std::make_unique<HostProcess>(dir_.path(), feed_ports_ini(sh_, sz_, extra_ini));
    host_->start({"--quiet"});
    ASSERT_TRUE(eventually([&] { return udp_port_bound(sh_) && udp_port_bound(sz_); }))
        << host_->standard_error();
  }

  Counts counts() const {
    wj::stat::StatsReader reader;
    wj::stat::Snapshot s{};
    std::string error;
    Counts c;
    if (reader.open((dir_.path() / "wjudp.stats").string(), error) != wj::stat::OpenStatus::ok ||
        !reader.read(s, error)) {
      ADD_FAILURE() << error;
      return c;
    }
    for (int i = 0; i < 2; ++i) {
      c.bad_header[i] = s.markets[i].bad_header;
      c.lost[i] = s.markets[i].log_lines_lost;
    }
    return c;
  }

  // The counts once they no longer change (the heartbeat publishes twice a
  // second), at least `bad` bad packets.
  Counts settled(std::uint64_t bad) const {
    Counts last = counts();
    EXPECT_TRUE(eventually(
        [&] {
          std::this_thread::sleep_for(600ms);
          const Counts now = counts();
          const bool same = now.bad() == last.bad() && now.lost_total() == last.lost_total();
          last = now;
          return same && now.bad() >= bad;
        },
        30s))
        << last.bad() << " bad packets counted, " << bad << " expected";
    return last;
  }

  TempDir dir_;
  std::uint16_t sh_ = 0, sz_ = 0;
  std::unique_ptr<HostProcess> host_;
};

// A flood past WJ_UDP_LOG_MB=1: the file stops within 1 MiB, its last line
// says why, every bad packet is either a line or a line counted as lost,
// one warning says so; renamed away (truncated on Windows), the log takes
// lines again.
TEST_F(LogBoundHost, AFloodStopsAtTheBoundAndARenamedLogStartsAfresh) {
  start("WJ_UDP_LOG_MB=1\n");
  const fs::path log = dir_.path() / "wjudp.log";
  const std::string stop_text =
      "wjudp.log is at its bound of 1048576 bytes (WJ_UDP_LOG_MB): no more lines until it is "
      "rotated" +
      host_platform().line_end;
  // About 60 bytes a line: some 17000 lines fill it.
  constexpr int sent = 24000;
  for (int i = 0; i < sent; ++i) {
    send_datagram(i % 2 == 0 ? sh_ : sz_, bad_datagram());
    if (i % 50 == 49) std::this_thread::sleep_for(1ms);
  }
  const Counts flood = settled(sent / 2);
  const std::string text = read_file(log);
  EXPECT_LE(text.size(), std::uintmax_t{1} << 20);
  EXPECT_EQ(count_of(text, stop_text), 1u);
  EXPECT_TRUE(text.ends_with(stop_text)) << "the stop line is the last";
  const std::uint64_t lines = count_of(text, "\n") - 1;
  EXPECT_GT(flood.lost[0], 0u);
  EXPECT_GT(flood.lost[1], 0u);
  EXPECT_EQ(lines + flood.lost_total(), flood.bad()) << "a line or a line lost, for each";
  const std::string warning = "wjudp.log: at its bound of 1048576 bytes (WJ_UDP_LOG_MB)";
  EXPECT_EQ(count_of(host_->standard_error(), warning), 1u) << host_->standard_error();

  // Rotated: lines come again within a second, at the next line after it.
  // Windows cannot rename a log that is open (the plug-in there cannot tell
  // a renamed one either): rotated by copying and truncating it.
  if (host_platform().wine) {
    fs::copy_file(log, dir_.path() / "wjudp.log.1");
    fs::resize_file(log, 0);
  } else {
    fs::rename(log, dir_.path() / "wjudp.log.1");
  }
  int more = 0;
  ASSERT_TRUE(eventually(
      [&] {
        send_datagram(sh_, bad_datagram());
        ++more;
        std::this_thread::sleep_for(20ms);
        return lines_in(log) > 0;
      },
      10s));
  const Counts after = settled(flood.bad() + static_cast<std::uint64_t>(more));
  EXPECT_EQ(read_file(dir_.path() / "wjudp.log.1"), text) << "the old file untouched";
  EXPECT_EQ(lines_in(log) + (after.lost_total() - flood.lost_total()), after.bad() - flood.bad());
  EXPECT_EQ(count_of(read_file(log), "WJ_UDP_LOG_MB"), 0u);
  EXPECT_EQ(count_of(host_->standard_error(), warning), 1u) << host_->standard_error();
  EXPECT_TRUE(host_->running());
}

#if defined(__linux__)
// Fills the file system under `dir` to its last byte.
void fill_up(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(4096, 'f');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
  for (int i = 0; i < 4096 && out; ++i) {
    out.clear();
    out.put('f').flush();
  }
}

// The log's folder on a tmpfs of 64 KiB in a mount namespace of the test's
// own, which the host inherits: lines refused for the full disk are counted
// by market, one warning each spell, and lines come again once there is
// room.
TEST_F(LogBoundHost, LinesRefusedByAFullDiskAreCountedWithOneWarningASpell) {
  if (host_platform().wine) GTEST_SKIP() << "Wine's server opens the files, outside the namespace";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a tmpfs mounted in a namespace of its own";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
    GTEST_SKIP() << "no mount namespace of the test's own: " << std::strerror(errno);
  const fs::path logs = dir_.path() / "logs";
  fs::create_directory(logs);
  ASSERT_EQ(::mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{logs};
  const fs::path log = logs / "wjudp.log";
  const fs::path filler = logs / "filler";
  std::ofstream(log).flush();  // empty: its first line needs a new page
  fill_up(filler);

  start("WJ_UDP_LOG_DIR=" + logs.string() + "\n");
  const std::string warning = "wjudp.log: No space left on device; its lines are counted as lost";
  for (int i = 0; i < 3; ++i) send_datagram(sh_, bad_datagram());
  Counts c = settled(3);
  EXPECT_EQ(c.lost[0], 3u);
  EXPECT_EQ(c.lost[1], 0u);
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(count_of(host_->standard_error(), warning), 1u) << host_->standard_error();

  // Room again: the next lines are written, and only they.
  fs::remove(filler);
  for (int i = 0; i < 2; ++i) send_datagram(sz_, bad_datagram());
  c = settled(5);
  EXPECT_EQ(lines_in(log), 2u);
  EXPECT_EQ(count_of(read_file(log), "(read_sz)"), 2u);
  EXPECT_EQ(c.lost[0], 3u);

  // Full again, a second spell: a second warning.
  fs::resize_file(log, 0);
  fill_up(filler);
  for (int i = 0; i < 2; ++i) send_datagram(sh_, bad_datagram());
  c = settled(7);
  EXPECT_EQ(c.lost[0], 5u);
  EXPECT_EQ(count_of(host_->standard_error(), warning), 2u) << host_->standard_error();
  EXPECT_TRUE(host_->running());
  host_->stop();
}
#endif

}  // namespace

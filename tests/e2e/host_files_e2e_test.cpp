// The plug-in's own files in a real wj2rv_quote_host, over loopback UDP: the log
// across rotations (renaming and copytruncate) while bad datagrams arrive,
// what stands in place of the log (links, a FIFO, a directory), the flight
// recorder's memory and disk under floods, and two hosts in one directory
// dumping at the same moment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "feed_packets.h"
#include "host_process.h"
#include "pcapng_reader.h"
#include "private_network.h"
#include "recorder/flight_recorder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wj::test::eventually;
using wj::test::feed_ports_ini;
using wj::test::free_udp_port;
using wj::test::HostProcess;
using wj::test::read_file;
using wj::test::send_datagram;
using wj::test::TempDir;
using wj::test::udp_port_bound;

// A datagram whose first byte is not '#': one log line each.
std::string bad_datagram(std::size_t size = 61) { return "X" + std::string(size - 1, 'x'); }

std::size_t lines_in(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error)) return 0;
  const std::string text = read_file(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class HostFiles : public ::testing::Test {
 protected:
  void start(const std::string& extra_ini = "") {
    sh_ = free_udp_port();
    sz_ = free_udp_port();
    host_ = std::make_unique<HostProcess>(dir_.path(), feed_ports_ini(sh_, sz_, extra_ini));
    host_->start({"--quiet"});
    ASSERT_TRUE(eventually([&] { return udp_port_bound(sh_) && udp_port_bound(sz_); }))
        << host_->standard_error();
  }

  fs::path log() const { return dir_.path() / "wjudp.log"; }

  TempDir dir_;
  std::uint16_t sh_ = 0, sz_ = 0;
  std::unique_ptr<HostProcess> host_;
};

// Renamed away twice while bad datagrams keep coming: every line is in one
// of the three files, and the log was opened anew after each rename.
TEST_F(HostFiles, RenamingRotationLosesNoLine) {
  start();
  constexpr int total = 3000;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < total; ++i) {
      send_datagram(sh_, bad_datagram());
      sent.store(i + 1);
      std::this_thread::sleep_for(1ms);
    }
  });
  const fs::path first = dir_.path() / "wjudp.log.1";
  const fs::path second = dir_.path() / "wjudp.log.2";
  ASSERT_TRUE(eventually([&] { return sent.load() > total / 4 && lines_in(log()) > 0; }));
  fs::rename(log(), first);
  ASSERT_TRUE(eventually([&] { return sent.load() > total / 2 && lines_in(log()) > 0; }))
      << "the log is not opened anew";
  fs::rename(log(), second);
  sender.join();
  const auto logged = [&] { return lines_in(first) + lines_in(second) + lines_in(log()); };
  ASSERT_TRUE(eventually([&] { return logged() == total; }))
      << logged() << " of " << total << " lines";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logged(), std::size_t{total});
  EXPECT_GT(lines_in(first), 0u);
  EXPECT_GT(lines_in(second), 0u);
  EXPECT_GT(lines_in(log()), 0u) << "written on into the renamed file";
  EXPECT_TRUE(host_->running());
}

// copytruncate: the log copied, then cut to nothing in place; the lines
// after it start at the file's new beginning (no hole of zero bytes where
// the old end was), and none of either round is lost. (Lines written
// between logrotate's copy and its truncation are lost by the method
// itself, so the rounds here are apart.)
TEST_F(HostFiles, CopytruncateWritesOnAtTheNewEnd) {
  start();
  constexpr std::size_t round = 500;
  const fs::path copy = dir_.path() / "wjudp.log.1";
  for (int r = 0; r < 3; ++r) {
    for (std::size_t i = 0; i < round; ++i) send_datagram(sh_, bad_datagram());
    ASSERT_TRUE(eventually([&] { return lines_in(log()) == round; })) << lines_in(log());
    // After the writer's once-a-second look at the path: the same file, so
    // it stays open.
    std::this_thread::sleep_for(1100ms);
    fs::copy_file(log(), copy, fs::copy_options::overwrite_existing);
    fs::resize_file(log(), 0);
    EXPECT_EQ(lines_in(copy), round);
  }
  for (std::size_t i = 0; i < round; ++i) send_datagram(sh_, bad_datagram());
  ASSERT_TRUE(eventually([&] { return lines_in(log()) == round; })) << lines_in(log());
  const std::string text = read_file(log());
  EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole where the old end was";
  EXPECT_EQ(text.front(), '2') << "the first line starts the file";
  EXPECT_EQ(fs::file_size(log()), text.size());
}

// What may stand where the log goes. Nothing is written through a link or
// into anything but a regular file; one warning names it; reception goes on.
struct LogObstacle {
  const char* name;
  enum Kind { dangling_link, link_to_file, fifo, directory } kind;
  const char* reason;
};

void PrintTo(const LogObstacle& c, std::ostream* out) { *out << c.name; }

class LogInPlace : public HostFiles, public ::testing::WithParamInterface<LogObstacle> {};

TEST_P(LogInPlace, IsNeitherFollowedNorWaitedOn) {
  const LogObstacle& c = GetParam();
  const fs::path target = dir_.path() / "elsewhere.txt";
  switch (c.kind) {
    case LogObstacle::dangling_link:
      fs::create_symlink(target, log());
      break;
    case LogObstacle::link_to_file:
      wj::test::write_file(target, "someone's file\n");
      fs::create_symlink(target, log());
      break;
    case LogObstacle::fifo:
      ASSERT_EQ(::mkfifo(log().c_str(), 0644), 0);
      break;
    case LogObstacle::directory:
      fs::create_directory(log());
      break;
  }
  start();
  for (int i = 0; i < 20; ++i) send_datagram(sh_, bad_datagram());
  // A good one after them: delivered, so the receiver never waited.
  send_datagram(sh_, wj::test::one_sh_summary());
  ASSERT_TRUE(eventually([&] { return host_->deliveries().size() == 1; }))
      << host_->standard_error();
  const std::string tail = log().string() + ": " + c.reason + "; receiving without the log";
  const std::string err = host_->standard_error();
  EXPECT_NE(err.find(tail), std::string::npos) << err;
  std::size_t warnings = 0;
  for (auto at = err.find("without the log"); at != std::string::npos;
       at = err.find("without the log", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << err;
  switch (c.kind) {
    case LogObstacle::dangling_link:
      EXPECT_FALSE(fs::exists(target)) << "created through the link";
      EXPECT_TRUE(fs::is_symlink(log()));
      break;
    case LogObstacle::link_to_file:
      EXPECT_EQ(read_file(target), "someone's file\n");
      break;
    case LogObstacle::fifo:
      EXPECT_TRUE(fs::is_fifo(log()));
      break;
    case LogObstacle::directory:
      EXPECT_TRUE(fs::is_directory(log()));
      break;
  }
  EXPECT_TRUE(host_->running());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogInPlace,
    ::testing::Values(
        LogObstacle{"DanglingLink", LogObstacle::dangling_link, "a symbolic link, not followed"},
        LogObstacle{"LinkToAFile", LogObstacle::link_to_file, "a symbolic link, not followed"},
        LogObstacle{"Fifo", LogObstacle::fifo, "not a regular file"},
        LogObstacle{"Directory", LogObstacle::directory, "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// The host's resident memory in bytes, from /proc.
std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
// Shadow memory and the freed stores held in quarantine come on top.
constexpr double sanitizer_factor = 2.5;
#else
constexpr double sanitizer_factor = 1.0;
#endif

// A flood of one datagram size into WJ_UDP_RECORDER=16384 on SH: the host
// grows by no more than the market's documented bound (its two rings at
// their limit), and by little more than what the rings can hold of that
// size; every dump is within its limit and all of them within the folder's.
struct FloodCase {
  const char* name;
  std::size_t size;
  std::uint32_t dump_mib;   // 0: the default
  std::uint32_t dumps_mib;  // 0: the default
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class RecorderFlood : public HostFiles, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(RecorderFlood, StaysWithinItsMemoryAndDiskBounds) {
  const FloodCase& c = GetParam();
  constexpr std::uint32_t ring = 16384;
  wj::recorder::DumpLimits limits;
  std::string keys = "WJ_UDP_RECORDER=" + std::to_string(ring) + "\n";
  if (c.dump_mib != 0) {
    keys += "WJ_UDP_DUMP_MB=" + std::to_string(c.dump_mib) + "\n";
    limits.dump_bytes = std::uint64_t{c.dump_mib} << 20;
  }
  if (c.dumps_mib != 0) {
    keys += "WJ_UDP_DUMPS_MB=" + std::to_string(c.dumps_mib) + "\n";
    limits.folder_bytes = std::uint64_t{c.dumps_mib} << 20;
  }
  // Older dumps that fill the folder: the oldest must go first.
  const std::vector<std::string> old = {"wjudp-sh-20200101-000000-cut.pcapng",
                                        "wjudp-sz-20200102-000000-cut.pcapng"};
  for (const auto& name : old)
    wj::test::write_file(dir_.path() / name, std::string(std::size_t{1} << 20, 'o'));
  start(keys);
  std::this_thread::sleep_for(300ms);
  const std::uint64_t before = resident_bytes(host_->pid());
  ASSERT_GT(before, 0u);

  const std::string datagram = bad_datagram(c.size);
  for (std::uint32_t i = 0; i < 3 * (ring + 8); ++i) {
    send_datagram(sh_, datagram);
    if (i % 64 == 63) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(2500ms);  // the aftermath wait and the writes
  const std::uint64_t after = resident_bytes(host_->pid());
  const std::uint64_t market_bound = 2 * wj::recorder::ring_memory(ring, limits);
  // What the rings can hold of this size, with the store's doubling.
  const std::uint64_t entries = ring + wj::recorder::aftermath_datagrams;
  const std::uint64_t held_bound = std::min<std::uint64_t>(
      2 * (entries * sizeof(wj::recorder::RingEntry) + 2 * entries * c.size + 4 * 65536),
      market_bound);
  const std::uint64_t slack = 8u << 20;  // the log's and the sockets' buffers, the writer
  std::printf("%s: resident %.1f MiB -> %.1f MiB; market bound %.1f MiB\n", c.name,
              before / 1048576.0, after / 1048576.0, market_bound / 1048576.0);
  EXPECT_LE(after, before + static_cast<std::uint64_t>(sanitizer_factor * held_bound) + slack);

  std::uint64_t total = 0;
  std::size_t dumps = 0;
  const std::regex dump_name("wjudp-s[hz]-[0-9]{8}-[0-9]{6}-.*\\.pcapng");
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".part")) << name;
    if (!std::regex_match(name, dump_name)) continue;
    const auto bytes = fs::file_size(entry.path());
    EXPECT_LE(bytes, std::min(limits.dump_bytes, limits.folder_bytes)) << name;
    total += bytes;
    if (std::find(old.begin(), old.end(), name) == old.end()) {
      ++dumps;
      EXPECT_NO_THROW(wj::test::parse_pcapng(read_file(entry.path()))) << name;
    }
  }
  EXPECT_GE(dumps, 1u) << host_->standard_error();
  EXPECT_LE(total, limits.folder_bytes);
  EXPECT_TRUE(host_->running());
}

INSTANTIATE_TEST_SUITE_P(Floods, RecorderFlood,
                         ::testing::Values(FloodCase{"Small200", 200, 0, 0},
                                           FloodCase{"Typical4000", 4000, 0, 0},
                                           FloodCase{"Large8000", 8000, 0, 0},
                                           // Two old 1 MiB dumps and 3 MiB for all: the
                                           // new ones of up to 1 MiB push the oldest out.
                                           FloodCase{"Large8000SmallDisk", 8000, 1, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two hosts in one directory (the second runs the first one's executable
// through a link, so the plug-in finds the same directory), both joined to
// the same groups, so that the same bad datagrams make both dump the same
// market and trigger in the same second: both dumps are written, whole,
// under names of their own, and neither host reports a failure.
TEST(TwoHosts, OneDirectoryKeepsEveryDumpOfBoth) {
  const std::string network = wj::test::enter_private_network();
  ASSERT_EQ(network, "") << network;
  TempDir shared;
  TempDir other;
  const std::uint16_t sh = free_udp_port();
  const std::uint16_t sz = free_udp_port();
  const std::string ini = feed_ports_ini(sh, sz,
                                         "WJ_UDP_RECORDER=64\n"
                                         "WJ_UDP_GROUP_SH=239.27.0.1\nWJ_UDP_IFACE_SH=127.0.0.1\n"
                                         "WJ_UDP_GROUP_SZ=239.27.0.2\nWJ_UDP_IFACE_SZ=127.0.0.1\n");
  HostProcess a(shared.path(), ini);
  HostProcess b(other.path(), "");
  for (const auto& entry : fs::directory_iterator(other.path())) {
    const fs::path name = entry.path().filename();
    fs::remove(entry.path());
    fs::create_symlink(shared.path() / name, other.path() / name);
  }
  a.start({"--quiet"});
  b.start({"--quiet"});
  ASSERT_TRUE(eventually([&] {
    return wj::test::igmp_has("lo", "239.27.0.1") && wj::test::igmp_has("lo", "239.27.0.2");
  })) << a.standard_error()
      << b.standard_error();
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 20; ++i) {
    wj::test::send_from("127.0.0.2", "239.27.0.1", sh, bad_datagram(), "127.0.0.1");
    wj::test::send_from("127.0.0.2", "239.27.0.2", sz, bad_datagram(), "127.0.0.1");
  }
  std::vector<fs::path> dumps;
  const auto count_dumps = [&] {
    dumps.clear();
    for (const auto& entry : fs::directory_iterator(shared.path()))
      if (entry.path().extension() == ".pcapng") dumps.push_back(entry.path());
    return dumps.size();
  };
  ASSERT_TRUE(eventually([&] { return count_dumps() >= 4; }))
      << count_dumps() << "\n"
      << a.standard_error() << b.standard_error();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count_dumps(), 4u);
  const std::string pids[2] = {std::to_string(a.pid()), std::to_string(b.pid())};
  int with_pid = 0;
  for (const fs::path& dump : dumps) {
    const std::string name = dump.filename().string();
    std::printf("%s\n", name.c_str());
    EXPECT_NE(name.find("-bad_header"), std::string::npos) << name;
    for (const std::string& pid : pids)
      if (name.ends_with("-bad_header-" + pid + ".pcapng")) ++with_pid;
    wj::test::Pcapng capture;
    ASSERT_NO_THROW(capture = wj::test::parse_pcapng(read_file(dump))) << name;
    EXPECT_FALSE(capture.frames.empty()) << name;
  }
  // The dumps at one second: one each market under the plain name, the
  // other host's with its id. (Two dumps in different seconds may both have
  // the plain name.)
  EXPECT_LE(with_pid, 2);
  for (const auto& entry : fs::directory_iterator(shared.path()))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  for (const HostProcess* host : {&a, &b}) {
    EXPECT_EQ(host->standard_error().find("not written"), std::string::npos)
        << host->standard_error();
    EXPECT_TRUE(host->running());
  }
}

}  // namespace

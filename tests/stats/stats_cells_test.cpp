// The counters' building blocks: the 32-bit wrap of the kernel's drop count,
// histogram buckets, clock skew, the counters file's claims and making, and
// the flight recorder's dump requests and dumps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "library_version.h"
#include "stats/counter_cells.h"
#include "stats/receiver_counters.h"
#include "stats/stats_file.h"

namespace wj::stats {
namespace {

namespace fs = std::filesystem;

struct WrapCase {
  std::uint64_t total;
  std::uint32_t seen;
  std::uint64_t want;
};

TEST(KernelDrops, A32BitReadingMovesThe64BitTotalForwardAcrossTheWrap) {
  const std::vector<WrapCase> cases = {
      {0, 0, 0},
      {0, 5, 5},
      {5, 3, 5},                                       // an older reading: kept
      {0xFFFF'FFF0u, 0x10u, 0x1'0000'0010u},           // the wrap
      {0x1'FFFF'FFFFu, 2u, 0x2'0000'0002u},            // the second wrap
      {0x7'0000'000Au, 0x0000'000Au, 0x7'0000'000Au},  // unchanged
      {10, 10 + 0x7FFF'FFFFu, 10 + 0x7FFF'FFFFull},    // the largest step forward
      {10, 10 + 0x8000'0000u, 10},                     // taken as behind
  };
  for (const WrapCase& c : cases) {
    EXPECT_EQ(advance_wrapping_count(c.total, c.seen), c.want) << c.total << " + " << c.seen;
  }
}

TEST(KernelDrops, TheCellFollowsReadingsThroughTheWrapAndStaysUnknownAtMinusOne) {
  std::int64_t cell = 0;
  for (std::uint32_t seen : {100u, 90u, 0x7FFF'0000u, 0xFFFE'0000u, 0xFFFF'FFFFu, 0x20u, 0x10u}) {
    advance_kernel_drops(cell, seen);
  }
  EXPECT_EQ(cell, std::int64_t{0x1'0000'0020});
  std::int64_t unknown = -1;
  advance_kernel_drops(unknown, 7);
  EXPECT_EQ(unknown, -1);
}

TEST(Histogram, BucketsAreEighthsOfEachPowerOfTwoWithTheOverflowLast) {
  const std::vector<std::pair<std::uint64_t, unsigned>> cases = {
      {0, 0},
      {1, 0},
      {2, 1},
      {8, 7},
      {9, 8},
      {16, 15},
      {17, 16},  // 16 < v <= 18
      {18, 16},
      {19, 17},
      {1024, 63},  // the top eighth of 512 < v <= 1024: 960 < v <= 1024
      {1025, 64},  // 1024 < v <= 1152
      {1152, 64},
      {1153, 65},
      {std::uint64_t{1} << 40, WJ_STATS_BUCKETS - 2},
      {(std::uint64_t{1} << 40) + 1, WJ_STATS_BUCKETS - 1},
      {UINT64_MAX, WJ_STATS_BUCKETS - 1},
  };
  for (const auto& [ns, bucket] : cases) EXPECT_EQ(histogram_bucket(ns), bucket) << ns;

  // Every bucket's bounds: its upper bound is in it, the next value is in the
  // next one, and no bucket is wider than an eighth of its lower bound.
  std::uint64_t lower = 0;
  for (unsigned b = 0; b + 1 < WJ_STATS_BUCKETS; ++b) {
    const std::uint64_t upper = histogram_bucket_upper(b);
    ASSERT_GT(upper, lower) << b;
    EXPECT_EQ(histogram_bucket(upper), b) << b;
    EXPECT_EQ(histogram_bucket(upper + 1), b + 1) << b;
    if (lower >= 8) {
      EXPECT_LE((upper - lower) * 8, lower) << b;
    }
    lower = upper;
  }
  EXPECT_EQ(lower, std::uint64_t{1} << 40);
  EXPECT_EQ(histogram_bucket_upper(WJ_STATS_BUCKETS - 1), UINT64_MAX);

  wj_stats_histogram h{};
  for (std::uint64_t ns : {3u, 3u, 1000u}) record(h, ns);
  EXPECT_EQ(h.count, 3u);
  EXPECT_EQ(h.sum_ns, 1006u);
  EXPECT_EQ(h.max_ns, 1000u);
  EXPECT_EQ(h.buckets[2], 2u);
  EXPECT_EQ(h.buckets[histogram_bucket(1000)], 1u);
  EXPECT_EQ(histogram_bucket(1000), 63u);  // 960 < v <= 1024
}

struct SkewCase {
  SysClock now;
  std::int32_t market_date;
  std::uint32_t market_time;
  std::int64_t want;
};

TEST(ClockSkew, IsLocalMinusMarketTimeAcrossDays) {
  const std::vector<SkewCase> cases = {
      {{20240305, 100005, 36005}, 20240305, 100000, 5},
      {{20240305, 100000, 36000}, 20240305, 100130, -90},
      {{20240301, 1, 1}, 20240229, 235959, 2},  // a leap day
      {{20250101, 0, 0}, 20241231, 235900, 60},
      {{20240305, 100000, 36000}, 20240304, 100000, 86400},
  };
  for (const SkewCase& c : cases) {
    EXPECT_EQ(clock_skew_seconds(c.now, c.market_date, c.market_time), c.want)
        << c.market_date << " " << c.market_time;
  }
  // A clock record of nonsense gives some figure, without overflow.
  clock_skew_seconds({20240305, 100000, 36000}, -2147483647 - 1, 0xFFFFFFFFu);
}

class StatsFileMaking : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("wj_stats_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A fresh block with its header, as StatsFile makes one.
std::vector<std::uint64_t> fresh_block() {
  std::vector<std::uint64_t> block(WJ_STATS_FILE_SIZE / 8);
  write_stats_header(block.data(), ::getpid(), 1'000);
  return block;
}

std::string file_bytes(const fs::path& path) {
  std::string bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TEST_F(StatsFileMaking, AFreshFileReplacesAnOldOneAndIsLockedAgainstASecondWriter) {
  const std::string path = (dir_ / "wjudp.stats").string();
  // An old file of another size, held open by a reader that keeps reading it.
  write_bytes(path, std::string(100, 'x'));
  const int old_fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);

  const std::vector<std::uint64_t> block = fresh_block();
  const char* reason = nullptr;
  StatsStore* store = make_stats_store(path.c_str(), block.data(), WJ_STATS_FILE_SIZE, reason);
  ASSERT_NE(store, nullptr) << std::strerror(errno);
  EXPECT_EQ(reason, nullptr);
  const std::string bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), WJ_STATS_FILE_SIZE);
  wj_stats_header h;
  std::memcpy(&h, bytes.data(), sizeof h);
  EXPECT_EQ(h.magic, WJ_STATS_MAGIC);
  EXPECT_EQ(h.pid, ::getpid());
  EXPECT_STREQ(h.library_version, library_version);
  char old[100];
  EXPECT_EQ(::pread(old_fd, old, sizeof old, 0), 100);
  EXPECT_EQ(old[99], 'x') << "the old file was not cut short";
  ::close(old_fd);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"wjudp.stats", "wjudp.stats.lock"}))
      << "no temporary left";
  struct stat lock {};
  ASSERT_EQ(::stat((path + ".lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0600u) << "a reader cannot open the lock, so cannot hold it";

  errno = 0;
  EXPECT_EQ(make_stats_store(path.c_str(), block.data(), WJ_STATS_FILE_SIZE, reason), nullptr);
  EXPECT_EQ(errno, EWOULDBLOCK) << "a second writer of the same file";
  close_stats_store(store);
  store = make_stats_store(path.c_str(), block.data(), WJ_STATS_FILE_SIZE, reason);
  EXPECT_NE(store, nullptr) << "the lock is free once its holder closed it";
  close_stats_store(store);
}

// What stands at the counters file's name, or at its lock's or its
// temporary's, is never written through, followed, or waited on.
TEST_F(StatsFileMaking, LinksFifosAndDirectoriesInItsPlaceAreNotWrittenThrough) {
  struct Case {
    const char* name;
    const char* at;      // the name it stands at
    const char* what;    // "dir", "fifo", "link" (to victim), "dangling" (to missing)
    const char* reason;  // null: made, whatever stood there is left alone
  };
  const std::string temporary = "wjudp.stats." + std::to_string(::getpid()) + ".new";
  const std::vector<Case> cases = {
      {"a directory", "wjudp.stats", "dir", "a directory, not a regular file"},
      {"a FIFO", "wjudp.stats", "fifo", "a FIFO, not a regular file"},
      {"a link to a file", "wjudp.stats", "link", "a symbolic link, not followed"},
      {"a dangling link", "wjudp.stats", "dangling", "a symbolic link, not followed"},
      {"a link as the lock", "wjudp.stats.lock", "link",
       "its lock file is a symbolic link, not followed"},
      {"a FIFO as the lock", "wjudp.stats.lock", "fifo", "its lock file is not a regular file"},
      {"a link as the temporary", temporary.c_str(), "link", nullptr},
      {"a dangling link as the temporary", temporary.c_str(), "dangling", nullptr},
  };
  const std::vector<std::uint64_t> block = fresh_block();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path at = dir_ / c.at;
    const fs::path victim = dir_ / "victim";
    const fs::path missing = dir_ / "missing";
    const std::string what = c.what;
    if (what == "dir") fs::create_directory(at);
    if (what == "fifo") {
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    }
    if (what == "link") {
      write_bytes(victim, "keep");
      fs::create_symlink(victim, at);
    }
    if (what == "dangling") fs::create_symlink(missing, at);
    const char* reason = nullptr;
    const std::string path = (dir_ / "wjudp.stats").string();
    StatsStore* store = make_stats_store(path.c_str(), block.data(), WJ_STATS_FILE_SIZE, reason);
    if (c.reason != nullptr) {
      EXPECT_EQ(store, nullptr);
      EXPECT_STREQ(reason, c.reason);
    } else {
      ASSERT_NE(store, nullptr) << std::strerror(errno);
      EXPECT_EQ(file_bytes(path).size(), WJ_STATS_FILE_SIZE);
      EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << "the link is gone";
    }
    if (what == "link") {
      EXPECT_EQ(file_bytes(victim), "keep") << "not written through";
    }
    if (what == "dangling") {
      EXPECT_FALSE(fs::exists(missing)) << "not made through the link";
    }
    if (what == "dir" || what == "fifo") {
      EXPECT_EQ(fs::is_directory(at), what == "dir");
      EXPECT_EQ(fs::is_fifo(at), what == "fifo");
    }
    close_stats_store(store);
  }
}

// The file on disk follows the counters in memory whatever is done to it:
// cut short, removed, replaced; a reader's dump request is read back, never
// overwritten; a FIFO or a link put at its name is left alone, and no call
// blocks.
TEST_F(StatsFileMaking, PublishingSurvivesTruncationDeletionAndReplacement) {
  const fs::path path = dir_ / "wjudp.stats";
  std::vector<std::uint64_t> block = fresh_block();
  const char* reason = nullptr;
  StatsStore* store = make_stats_store(path.c_str(), block.data(), WJ_STATS_FILE_SIZE, reason);
  ASSERT_NE(store, nullptr) << std::strerror(errno);
  auto* markets = reinterpret_cast<wj_stats_market*>(block.data() + sizeof(wj_stats_header) / 8);
  std::uint64_t requests[WJ_STATS_MARKETS] = {};
  const auto published = [&] {
    const std::string bytes = file_bytes(path);
    wj_stats_market m[WJ_STATS_MARKETS];
    if (bytes.size() != WJ_STATS_FILE_SIZE) return std::uint64_t{0};
    std::memcpy(m, bytes.data() + sizeof(wj_stats_header), sizeof m);
    return m[1].datagrams;
  };
  const auto raise_request = [&](unsigned market, std::uint64_t value) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &value, 8, offsetof(wj_stats_header, dump_request) + 8 * market), 8);
    ::close(fd);
  };

  struct Step {
    const char* name;
    std::function<void()> act;
    bool renew;
    std::uint64_t want_requests_sz;
  };
  const std::vector<Step> steps = {
      {"published", [] {}, false, 0},
      {"a request", [&] { raise_request(1, 7); }, false, 7},
      {"cut to nothing", [&] { fs::resize_file(path, 0); }, false, 7},
      {"cut to half", [&] { fs::resize_file(path, WJ_STATS_FILE_SIZE / 2); }, false, 7},
      {"removed", [&] { fs::remove(path); }, true, 7},
      {"replaced by another file",
       [&] {
         write_bytes(dir_ / "other", std::string(50, 'o'));
         fs::rename(dir_ / "other", path);
       },
       true, 7},
      {"a request after all that", [&] { raise_request(1, 9); }, false, 9},
  };
  std::uint64_t n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    markets[1].datagrams = ++n;
    block[offsetof(wj_stats_header, dump_request) / 8 + 1] = requests[1];
    publish_stats(*store, block.data(), WJ_STATS_FILE_SIZE, requests, step.renew);
    EXPECT_EQ(published(), n);
    EXPECT_EQ(requests[1], step.want_requests_sz);
    EXPECT_EQ(requests[0], 0u);
  }

  // Anything but a regular file at the name stays there; publishing goes on
  // into the file no longer named, without blocking.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  for (int i = 0; i < 2; ++i)
    publish_stats(*store, block.data(), WJ_STATS_FILE_SIZE, requests, true);
  EXPECT_TRUE(fs::is_fifo(path));
  fs::remove(path);
  write_bytes(dir_ / "victim", "keep");
  fs::create_symlink(dir_ / "victim", path);
  publish_stats(*store, block.data(), WJ_STATS_FILE_SIZE, requests, true);
  EXPECT_EQ(file_bytes(dir_ / "victim"), "keep");
  fs::remove(path);
  publish_stats(*store, block.data(), WJ_STATS_FILE_SIZE, requests, true);
  EXPECT_EQ(published(), n) << "made anew once the name is free";
  close_stats_store(store);
}

// A user who may only read the counters file can open and flock it, but
// cannot open the lock file: a host started meanwhile still gets its file.
TEST_F(StatsFileMaking, AReadOnlyUserHoldingTheFileCannotKeepAHostFromIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a part as nobody";
  const fs::path path = dir_ / "wjudp.stats";
  const std::vector<std::uint64_t> block = fresh_block();
  const char* reason = nullptr;
  // An earlier host's files.
  close_stats_store(make_stats_store(path.c_str(), block.data(), WJ_STATS_FILE_SIZE, reason));
  ASSERT_TRUE(fs::exists(path));
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Two results: the counters file locked, the lock file refused.
    char result[2] = {'n', 'n'};
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) result[0] = 'y';
      const int lock = ::open((path.string() + ".lock").c_str(), O_RDONLY);
      if (lock < 0 && errno == EACCES) result[1] = 'y';
    }
    if (::write(to_parent[1], result, 2) != 2) ::_exit(1);
    char done;
    if (::read(to_child[0], &done, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  char result[2] = {};
  ASSERT_EQ(::read(to_parent[0], result, 2), 2);
  EXPECT_EQ(result[0], 'y') << "flock on a read-only descriptor is allowed";
  EXPECT_EQ(result[1], 'y') << "the lock file is not the reader's to open";
  StatsStore* store = make_stats_store(path.c_str(), block.data(), WJ_STATS_FILE_SIZE, reason);
  EXPECT_NE(store, nullptr) << "held by the reader: " << std::strerror(errno);
  close_stats_store(store);
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

// One process's file: each market's block and the heartbeat have one owner
// at a time, and a new owner starts from zero.
TEST_F(StatsFileMaking, BlocksAndTheHeartbeatHaveOneOwnerAtATime) {
  StatsFile* file = StatsFile::open((dir_ / "wjudp.stats").string().c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(StatsFile::open("/elsewhere/wjudp.stats"), file) << "one file per process";
  int first = 0;
  int second = 0;
  ASSERT_TRUE(file->claim_market(Market::sh, &first));
  EXPECT_FALSE(file->claim_market(Market::sh, &second));
  EXPECT_TRUE(file->claim_market(Market::sz, &second));
  store(file->market(Market::sh).datagrams, std::uint64_t{42});
  store(file->market(Market::sh).open, std::uint64_t{1});
  file->release_market(Market::sh, &second);  // not its owner: no effect
  EXPECT_EQ(file->market(Market::sh).open, 1u);
  file->release_market(Market::sh, &first);
  EXPECT_EQ(file->market(Market::sh).open, 0u);
  ASSERT_TRUE(file->claim_market(Market::sh, &second));
  EXPECT_EQ(file->market(Market::sh).datagrams, 0u);

  EXPECT_TRUE(file->claim_heartbeat(&first));
  EXPECT_TRUE(file->claim_heartbeat(&first));
  EXPECT_FALSE(file->claim_heartbeat(&second));
  file->release_heartbeat(&first);
  EXPECT_TRUE(file->claim_heartbeat(&second));
  // Left as found for the other tests of this process.
  file->release_heartbeat(&second);
  file->release_market(Market::sh, &second);
  file->release_market(Market::sz, &second);
}

// The recorder's side of a receiver's counters: its ring, the operator's
// dump requests as the header counts them, and each dump written or failed.
TEST_F(StatsFileMaking, DumpRequestsAreTakenOnceAndDumpsCountedWithTheirName) {
  StatsFile* file = StatsFile::open((dir_ / "wjudp.stats").string().c_str());
  ASSERT_NE(file, nullptr);
  std::uint64_t* requests = file->header().dump_request;
  const auto raise = [&](unsigned market, std::uint64_t n) {
    std::atomic_ref<std::uint64_t>(requests[market]).fetch_add(n);
  };
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  raise(1, 5);  // before the block is claimed: not for this receiver
  ReceiverCounters sz;
  sz.attach(file, Market::sz);
  EXPECT_FALSE(sz.take_dump_request()) << "not counting yet";
  sz.opened(fd, 10003, 0);
  ASSERT_TRUE(sz.counting());
  sz.recorder(1024);
  EXPECT_EQ(file->market(Market::sz).recorder_ring, 1024u);
  EXPECT_FALSE(sz.take_dump_request());
  raise(1, 1);
  EXPECT_TRUE(sz.take_dump_request());
  EXPECT_FALSE(sz.take_dump_request()) << "one request, one dump";
  raise(1, 2);
  EXPECT_TRUE(sz.take_dump_request());
  EXPECT_FALSE(sz.take_dump_request());
  raise(0, 1);
  EXPECT_FALSE(sz.take_dump_request()) << "SH's request";
  raise(1, ~std::uint64_t{0});  // the count wraps: still a change
  EXPECT_TRUE(sz.take_dump_request());

  // A second receiver of the market counts nothing and takes nothing.
  ReceiverCounters other;
  other.attach(file, Market::sz);
  other.opened(fd, 10003, 0);
  EXPECT_FALSE(other.counting());
  raise(1, 1);
  EXPECT_FALSE(other.take_dump_request());
  other.count_dump(true, "other.pcapng");
  other.recorder(7);
  EXPECT_TRUE(sz.take_dump_request());

  wj_stats_market& block = file->market(Market::sz);
  struct DumpCase {
    bool written;
    const char* name;
    std::string want;  // last_dump after it
    std::uint64_t dumps, failures;
  };
  const std::string long_name = "wjudp-sz-20240305-100000-" + std::string(60, 'x') + ".pcapng";
  const std::vector<DumpCase> cases = {
      {true, "wjudp-sz-20240305-100000-request.pcapng", "wjudp-sz-20240305-100000-request.pcapng",
       1, 0},
      {false, nullptr, "wjudp-sz-20240305-100000-request.pcapng", 1, 1},
      {true, long_name.c_str(), long_name.substr(0, 63), 2, 1},
      // Shorter after longer: nothing of the old name left behind.
      {true, "b.pcapng", "b.pcapng", 3, 1},
      {true, "", "", 4, 1},
  };
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "failed");
    sz.count_dump(c.written, c.name);
    EXPECT_EQ(block.dumps, c.dumps);
    EXPECT_EQ(block.dump_failures, c.failures);
    EXPECT_EQ(std::string(block.last_dump, sizeof block.last_dump),
              c.want + std::string(sizeof block.last_dump - c.want.size(), '\0'));
  }
  EXPECT_EQ(block.recorder_ring, 1024u);
  ::close(fd);
}

}  // namespace
}  // namespace wj::stats

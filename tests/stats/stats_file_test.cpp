// The counters file: made whole under a temporary name and locked against a
// second writer, never written through what stands at its names, published
// through truncation, removal and replacement, and its blocks' and
// heartbeat's one owner at a time. The receiver's side of it:
// receiver_counters_test.cpp; the lock held by another process:
// store_keeper_test.cpp.
#include "stats/stats_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

namespace wj::stats {
namespace {

namespace fs = std::filesystem;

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
  ASSERT_TRUE(file->claim_market(decode::Market::sh, &first));
  EXPECT_FALSE(file->claim_market(decode::Market::sh, &second));
  EXPECT_TRUE(file->claim_market(decode::Market::sz, &second));
  store(file->market(decode::Market::sh).datagrams, std::uint64_t{42});
  store(file->market(decode::Market::sh).open, std::uint64_t{1});
  file->release_market(decode::Market::sh, &second);  // not its owner: no effect
  EXPECT_EQ(file->market(decode::Market::sh).open, 1u);
  file->release_market(decode::Market::sh, &first);
  EXPECT_EQ(file->market(decode::Market::sh).open, 0u);
  ASSERT_TRUE(file->claim_market(decode::Market::sh, &second));
  EXPECT_EQ(file->market(decode::Market::sh).datagrams, 0u);

  EXPECT_TRUE(file->claim_heartbeat(&first));
  EXPECT_TRUE(file->claim_heartbeat(&first));
  EXPECT_FALSE(file->claim_heartbeat(&second));
  file->release_heartbeat(&first);
  EXPECT_TRUE(file->claim_heartbeat(&second));
  // Left as found for the other tests of this process.
  file->release_heartbeat(&second);
  file->release_market(decode::Market::sh, &second);
  file->release_market(decode::Market::sz, &second);
}

}  // namespace
}  // namespace wj::stats

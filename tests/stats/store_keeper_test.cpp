// The counters file's lock held by another process: the holder named from
// /proc/locks where the kernel tells it (its lines read:
// flock_holder_test.cpp), the store waited for and tried
// again at each call, made from the counts of the moment once the lock is
// free, and given up with one line when something else stands in the way.
#include "stats/store_keeper.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log_tag.h"
#include "stats/stats_file.h"
#include "temp_dir.h"

namespace wj::stats {
namespace {

namespace fs = std::filesystem;

class LogCapture : public ACE_Log_Msg_Callback {
 public:
  void log(ACE_Log_Record& record) override {
    if (record.msg_data() != nullptr) lines.emplace_back(wj::test::untagged(record.msg_data()));
  }
  std::vector<std::string> lines;
};

// A folder of the test's own; ACE's lines captured; a neighbour's hold on
// wjudp.stats.lock, made 0666 before the store is, as another process's:
// flock locks of two open files conflict within one process as well.
class LockHeldElsewhere : public ::testing::Test {
 protected:
  void SetUp() override {
    ACE_LOG_MSG->msg_callback(&log_);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::MSG_CALLBACK);
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
  }
  void TearDown() override {
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::STDERR);
    ACE_LOG_MSG->msg_callback(nullptr);
    release();
  }

  std::string path() const { return (dir_.path() / "wjudp.stats").string(); }

  void hold() {
    neighbour_ = ::open((path() + ".lock").c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(neighbour_, 0) << std::strerror(errno);
    ASSERT_EQ(::fchmod(neighbour_, 0666), 0);
    ASSERT_EQ(::flock(neighbour_, LOCK_EX), 0);
  }
  void release() {
    if (neighbour_ >= 0) ::close(neighbour_);
    neighbour_ = -1;
  }

  // A block with its header and `datagrams` counted for SH.
  static std::vector<std::uint64_t> block(std::uint64_t datagrams) {
    std::vector<std::uint64_t> b(WJ_STATS_FILE_SIZE / 8);
    write_stats_header(b.data(), ::getpid(), 1'000);
    reinterpret_cast<wj_stats_market*>(b.data() + sizeof(wj_stats_header) / 8)->datagrams =
        datagrams;
    return b;
  }

  // SH's datagrams in the file on disk; -1 when there is no whole file.
  std::int64_t published() const {
    const std::string bytes = test::read_file(path());
    if (bytes.size() != WJ_STATS_FILE_SIZE) return -1;
    wj_stats_market sh;
    std::memcpy(&sh, bytes.data() + sizeof(wj_stats_header), sizeof sh);
    return static_cast<std::int64_t>(sh.datagrams);
  }

  // Tries the keeper's store until it is made, for at most five seconds.
  static bool eventually_made(StoreKeeper& keeper, const std::vector<std::uint64_t>& counts,
                              bool& made) {
    for (int i = 0; i < 500; ++i) {
      if (keeper.store(counts.data(), WJ_STATS_FILE_SIZE, made) != nullptr) return true;
      ::usleep(10'000);
    }
    return false;
  }

  test::TempDir dir_;
  LogCapture log_;
  int neighbour_ = -1;
};

TEST_F(LockHeldElsewhere, NamesItsHolderWaitsQuietlyAndPublishesEverythingOnceFree) {
  hold();
  StoreKeeper keeper;
  const char* reason = nullptr;
  std::vector<std::uint64_t> counts = block(0);
  ASSERT_EQ(keeper.start(path().c_str(), counts.data(), WJ_STATS_FILE_SIZE, reason),
            StoreKeeper::Start::waiting);
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0], path() + ": another process holds wjudp.stats.lock (pid " +
                               std::to_string(::getpid()) +
                               "); counting meanwhile, published once it is let go\n");
  EXPECT_FALSE(fs::exists(path())) << "nothing made while the lock is another's";

  bool made = true;
  for (std::uint64_t n = 1; n <= 4; ++n) {
    counts = block(n);
    EXPECT_EQ(keeper.store(counts.data(), WJ_STATS_FILE_SIZE, made), nullptr);
    EXPECT_FALSE(made);
  }
  EXPECT_EQ(log_.lines.size(), 1u) << "no line per try";
  EXPECT_TRUE(keeper.waiting());

  release();
  counts = block(5);
  StatsStore* store = keeper.store(counts.data(), WJ_STATS_FILE_SIZE, made);
  ASSERT_NE(store, nullptr) << std::strerror(errno);
  EXPECT_TRUE(made);
  EXPECT_FALSE(keeper.waiting());
  EXPECT_EQ(published(), 5) << "the counts of the moment, all of them";
  ASSERT_EQ(log_.lines.size(), 2u);
  EXPECT_EQ(log_.lines[1],
            path() +
                ": wjudp.stats.lock taken; counters published from now on, counted since "
                "the start\n");

  counts = block(6);
  EXPECT_EQ(keeper.store(counts.data(), WJ_STATS_FILE_SIZE, made), store);
  EXPECT_FALSE(made) << "made once; from then on published as ever";
  EXPECT_EQ(log_.lines.size(), 2u);
  bool held = false;
  EXPECT_EQ(make_stats_store(path().c_str(), counts.data(), WJ_STATS_FILE_SIZE, reason, &held),
            nullptr);
  EXPECT_TRUE(held) << "the lock is the keeper's now";
  EXPECT_EQ(stats_lock_holder(path().c_str()), ::getpid());
}

TEST_F(LockHeldElsewhere, AFreeLockIsTakenAtOnceWithoutALine) {
  StoreKeeper keeper;
  const char* reason = nullptr;
  const std::vector<std::uint64_t> counts = block(3);
  EXPECT_EQ(keeper.start(path().c_str(), counts.data(), WJ_STATS_FILE_SIZE, reason),
            StoreKeeper::Start::made);
  EXPECT_FALSE(keeper.waiting());
  bool made = true;
  EXPECT_NE(keeper.store(counts.data(), WJ_STATS_FILE_SIZE, made), nullptr);
  EXPECT_FALSE(made);
  EXPECT_EQ(published(), 3);
  EXPECT_TRUE(log_.lines.empty());
}

// While it waits, a link put at the lock's name: one line, as at the start,
// and no try after it.
TEST_F(LockHeldElsewhere, SomethingElseInTheWayWhileWaitingIsGivenUpWithOneLine) {
  hold();
  StoreKeeper keeper;
  const char* reason = nullptr;
  const std::vector<std::uint64_t> counts = block(1);
  ASSERT_EQ(keeper.start(path().c_str(), counts.data(), WJ_STATS_FILE_SIZE, reason),
            StoreKeeper::Start::waiting);
  release();
  fs::remove(path() + ".lock");
  fs::create_symlink(dir_.path() / "elsewhere", path() + ".lock");
  bool made = true;
  EXPECT_EQ(keeper.store(counts.data(), WJ_STATS_FILE_SIZE, made), nullptr);
  ASSERT_EQ(log_.lines.size(), 2u);
  EXPECT_EQ(log_.lines[1], path() +
                               ": its lock file is a symbolic link, not followed; receiving "
                               "without counters\n");
  fs::remove(path() + ".lock");
  EXPECT_EQ(keeper.store(counts.data(), WJ_STATS_FILE_SIZE, made), nullptr);
  EXPECT_FALSE(made);
  EXPECT_EQ(log_.lines.size(), 2u);
  EXPECT_FALSE(fs::exists(path())) << "given up: not made later";
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
}

// A lock taken by a process that is gone, its descriptor passed on to a
// child: the table names the one that took it, so no pid is given.
TEST_F(LockHeldElsewhere, AHolderThatCannotBeToldIsNotNamed) {
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const std::string lock = path() + ".lock";
  const pid_t taker = ::fork();
  ASSERT_GE(taker, 0);
  if (taker == 0) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (::fork() == 0) {
      // The lock's holder from here on, until told to go.
      char c = 'y';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      if (::read(done[0], &c, 1) < 0) ::_exit(1);
      ::_exit(0);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(taker, &status, 0), taker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  StoreKeeper keeper;
  const char* reason = nullptr;
  const std::vector<std::uint64_t> counts = block(1);
  EXPECT_EQ(keeper.start(path().c_str(), counts.data(), WJ_STATS_FILE_SIZE, reason),
            StoreKeeper::Start::waiting);
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0], path() +
                               ": another process holds wjudp.stats.lock (its pid cannot be "
                               "told); counting meanwhile, published once it is let go\n");
  EXPECT_EQ(log_.lines[0].find(std::to_string(taker)), std::string::npos);
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  bool made = false;
  EXPECT_TRUE(eventually_made(keeper, counts, made));
  EXPECT_TRUE(made);
}

}  // namespace
}  // namespace wj::stats

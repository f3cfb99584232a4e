// wjudp.log's writer: below its bound every line as given, byte for byte;
// at the bound one stop line as the file's last, and every later line
// reported as not written until the log is renamed away or truncated; a
// write the system refuses reported too, with nothing of it left to come
// out later.
#include "receive/log_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

#if defined(__linux__)
#include <signal.h>
#include <sys/resource.h>
#endif

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using wj::receive::LogFile;
using wj::test::read_file;
using wj::test::TempDir;

// Line `i`, all of one length.
std::string line(int i) {
  char text[80];
  std::snprintf(text, sizeof text, "20260102 09:30:00 (read_sh)line %06d %s\n", i,
                std::string(30, 'x').c_str());
  return text;
}

const std::regex stop_line(
    "[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} wjudp\\.log is at its bound of 4096 bytes "
    "\\(WJ_UDP_LOG_MB\\): no more lines until it is rotated\n");

class LogBound : public ::testing::Test {
 protected:
  static constexpr std::uint64_t bound = 4096;

  // Writes lines from `first` until one is refused, then `more` others;
  // returns the text of those written.
  std::string fill(LogFile& log, int first, int more) {
    std::string written;
    int i = first;
    for (; log.write(line(i).c_str(), t0_); ++i) written += line(i);
    for (int j = 0; j < more; ++j) EXPECT_FALSE(log.write(line(++i).c_str(), t0_));
    return written;
  }

  TempDir dir_;
  fs::path path_ = dir_.path() / "wjudp.log";
  LogFile::Clock::time_point t0_ = LogFile::Clock::now();
};

TEST_F(LogBound, StopsBelowItsBoundWithOneLastLineAndRefusesTheRest) {
  LogFile log(path_.string().c_str(), bound);
  const std::string written = fill(log, 0, 50);
  EXPECT_TRUE(log.stopped());
  const std::string text = read_file(path_);
  EXPECT_LE(text.size(), bound);
  ASSERT_EQ(text.substr(0, written.size()), written) << "the lines as given, byte for byte";
  EXPECT_TRUE(std::regex_match(text.substr(written.size()), stop_line)) << text;
  // Stopped at the first line that would leave less than the stop line's room.
  const std::uint64_t line_limit = bound - LogFile::stop_line_room;
  EXPECT_LE(written.size(), line_limit);
  EXPECT_GT(written.size() + line(0).size(), line_limit);
}

TEST_F(LogBound, ARenamedOrTruncatedLogStartsAfresh) {
  for (const bool rename : {true, false}) {
    SCOPED_TRACE(rename ? "renamed" : "truncated");
    LogFile log(path_.string().c_str(), bound);
    fill(log, 0, 3);
    if (rename) {
      fs::rename(path_, dir_.path() / "wjudp.log.1");
    } else {
      fs::resize_file(path_, 0);
    }
    // Not looked at before a check_interval has passed: still withheld.
    EXPECT_FALSE(log.write(line(900).c_str(), t0_));
    const auto later = t0_ + LogFile::check_interval;
    ASSERT_TRUE(log.write(line(901).c_str(), later));
    EXPECT_FALSE(log.stopped());
    EXPECT_EQ(read_file(path_), line(901));
    if (rename) {
      const std::string old = read_file(dir_.path() / "wjudp.log.1");
      EXPECT_TRUE(std::regex_search(old, stop_line)) << "the stop line stays the old file's last";
    }
    // The fresh log has its whole bound again, and its own stop line.
    const std::string again = fill(log, 1000, 0);
    const std::string fresh = line(901) + again;
    const std::string text = read_file(path_);
    ASSERT_EQ(text.substr(0, fresh.size()), fresh);
    EXPECT_TRUE(std::regex_match(text.substr(fresh.size()), stop_line)) << text;
    EXPECT_GT(fresh.size() + line(0).size(), bound - LogFile::stop_line_room);
    fs::remove(path_);
    fs::remove(dir_.path() / "wjudp.log.1");
  }
}

TEST_F(LogBound, ALogAlreadyPastItsBoundTakesNoLineNotEvenTheStopLine) {
  wj::test::write_file(path_, std::string(bound + 10, 'o'));
  LogFile log(path_.string().c_str(), bound);
  EXPECT_FALSE(log.write(line(0).c_str(), t0_));
  EXPECT_FALSE(log.write(line(1).c_str(), t0_));
  EXPECT_EQ(fs::file_size(path_), bound + 10);
}

TEST_F(LogBound, NoPathDropsLinesWithoutCallingThemLost) {
  LogFile log(nullptr, bound);
  EXPECT_TRUE(log.write(line(0).c_str(), t0_));
}

#if defined(__linux__)
// A write the system refuses (here: past the process's file size limit,
// EFBIG, as a full disk gives ENOSPC) is reported, and once writes succeed
// again only the lines written since are added: nothing of the refused ones
// waits in a buffer.
TEST_F(LogBound, ARefusedWriteIsReportedAndLeavesNothingBehind) {
  LogFile log(path_.string().c_str());
  ASSERT_TRUE(log.write(line(0).c_str(), t0_));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = line(0).size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_FALSE(log.write(line(1).c_str(), t0_));
  EXPECT_FALSE(log.write(line(2).c_str(), t0_));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, previous);
  EXPECT_TRUE(log.write(line(3).c_str(), t0_));
  EXPECT_EQ(read_file(path_), line(0) + line(3));
  EXPECT_FALSE(log.stopped()) << "a refused write is no bound";
}
#endif

}  // namespace

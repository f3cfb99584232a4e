// The holder of a flock told from a line of /proc/locks: only a granted
// flock on the same device and inode names its pid. The lock held by
// another process, read from the real /proc/locks: store_keeper_test.cpp.
#include "stats/flock_holder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace wj::stats {
namespace {

struct LineCase {
  const char* name;
  const char* line;
  std::int64_t want;
};

// The file of the cases: device fd:01, inode 1234567.
TEST(FlockHolder, OnlyAHeldFlockOnTheSameFileNamesItsPid) {
  const std::vector<LineCase> cases = {
      {"held exclusive", "1: FLOCK  ADVISORY  WRITE 4711 fd:01:1234567 0 EOF", 4711},
      {"held shared", "12: FLOCK  ADVISORY  READ 4712 fd:01:1234567 0 EOF", 4712},
      {"a waiter", "1: -> FLOCK  ADVISORY  WRITE 4713 fd:01:1234567 0 EOF", 0},
      {"a POSIX lock", "2: POSIX  ADVISORY  WRITE 4714 fd:01:1234567 0 EOF", 0},
      {"an OFD lock", "3: OFDLCK ADVISORY  WRITE -1 fd:01:1234567 0 EOF", 0},
      {"a holder the kernel cannot show", "4: FLOCK  ADVISORY  WRITE 0 fd:01:1234567 0 EOF", 0},
      {"another inode", "5: FLOCK  ADVISORY  WRITE 4715 fd:01:1234568 0 EOF", 0},
      {"an inode that only starts the same", "5: FLOCK  ADVISORY  WRITE 4715 fd:01:12345678 0 EOF",
       0},
      {"another minor", "6: FLOCK  ADVISORY  WRITE 4716 fd:02:1234567 0 EOF", 0},
      {"another major", "7: FLOCK  ADVISORY  WRITE 4717 08:01:1234567 0 EOF", 0},
      {"cut after the pid", "8: FLOCK  ADVISORY  WRITE 4718", 0},
      {"no device", "9: FLOCK  ADVISORY  WRITE 4719 1234567 0 EOF", 0},
      {"a pid that is not a number", "10: FLOCK  ADVISORY  WRITE 47x9 fd:01:1234567 0 EOF", 0},
      {"empty", "", 0},
      {"blanks", "    ", 0},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(flock_holder_in_line(c.line, 0xfd, 0x01, 1234567), c.want) << c.name;
  }
  // Majors past two hex digits, as a large device number prints.
  EXPECT_EQ(flock_holder_in_line("1: FLOCK ADVISORY WRITE 9 103:0a:77 0 EOF", 0x103, 0x0a, 77), 9);
}

}  // namespace
}  // namespace wj::stats

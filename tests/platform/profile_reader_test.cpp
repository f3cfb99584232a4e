// The POSIX profile reader against the Windows functions' answers: the shared
// case table (the Windows leg checks the same table under Wine), and what
// only Linux can set up or afford.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "platform/platform.h"
#include "profile_cases.h"
#include "temp_dir.h"

namespace wj::platform {
namespace {

// Writes `contents` byte for byte to `name` in `dir`; returns its path.
std::string write_in(const wj::test::TempDir& dir, const char* name, const std::string& contents) {
  const std::filesystem::path file = dir.path() / name;
  wj::test::write_file(file, contents);
  return file.string();
}

namespace fs = std::filesystem;
using test::profile::no_value;
using test::profile::ProfileCase;

}  // namespace
}  // namespace wj::platform

namespace wj::test::profile {
// Names the case in a failure message instead of dumping its bytes.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }
}  // namespace wj::test::profile

namespace wj::platform {
namespace {

class ProfileReader : public ::testing::TestWithParam<ProfileCase> {
 protected:
  wj::test::TempDir dir_;
};

TEST_P(ProfileReader, GivesTheWindowsAnswer) {
  const ProfileCase& c = GetParam();
  ASSERT_FALSE(dir_.path().empty());
  const std::string file = (dir_.path() / (std::string(c.name) + ".ini")).string();
  ASSERT_TRUE(test::profile::write_case_file(c, file));
  EXPECT_EQ(test::profile::answer_line(c, file, read_profile_int, read_profile_string),
            test::profile::expected_line(c));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileReader, ::testing::ValuesIn(test::profile::profile_cases()),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ProfileReaderFile, MissingFileOrDirectoryGivesTheDefault) {
  wj::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string missing = (dir.path() / "zqtsvr.ini").string();
  for (const std::string& file : {missing, dir.path().string()}) {
    for (const std::int32_t value : {0, -1, INT32_MIN, INT32_MAX, 10003}) {
      EXPECT_EQ(read_profile_int("S", "KEY", value, file.c_str()), value) << file;
    }
    char text[8];
    EXPECT_EQ(read_profile_string("S", "KEY", "'d' ", text, sizeof text, file.c_str()), 1u);
    EXPECT_STREQ(text, "d");
  }
}

TEST(ProfileReaderFile, UnreadableFileGivesTheDefault) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  wj::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = write_in(dir, "locked.ini", "[S]\nKEY=5\n");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  EXPECT_EQ(read_profile_int("S", "KEY", no_value, file.c_str()), no_value);
}

// No tail of a long line is read as a line of its own, wherever a line
// buffer of any size would cut it.
TEST(ProfileReaderFile, TailOfALongLineIsNotAnEntry) {
  wj::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string long_lines;
  for (std::size_t filler = 1; filler <= 1100; ++filler) {
    long_lines += "; " + std::string(filler, 'x') + "KEY=9\n";
  }
  const std::string alone = write_in(dir, "alone.ini", "[S]\n" + long_lines);
  EXPECT_EQ(read_profile_int("S", "KEY", no_value, alone.c_str()), no_value);
  const std::string then_key = write_in(dir, "then_key.ini", "[S]\n" + long_lines + "KEY=1\n");
  EXPECT_EQ(read_profile_int("S", "KEY", no_value, then_key.c_str()), 1);
}

TEST(ProfileReaderFile, TextIntoTinyBuffersNeverWritesPastThem) {
  wj::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // An empty quoted value into one byte: the closing quote cannot be taken
  // off a text of nothing.
  const std::string file = write_in(dir, "q.ini", "[S]\nQ=\"\"\nKEY=abc\n");
  char text[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(read_profile_string("S", "Q", "", text + 1, 1, file.c_str()), 0u);
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(text[1], '\0');
  EXPECT_EQ(text[2], 'x');
  EXPECT_EQ(read_profile_string("S", "KEY", "", nullptr, 8, file.c_str()), 0u);
  EXPECT_EQ(read_profile_string("S", "KEY", "", text, 0, file.c_str()), 0u);
  EXPECT_EQ(text[0], 'x');
}

TEST(ProfileReaderFile, Utf16CharactersOutsideAsciiReadAsQuestionMarks) {
  wj::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // "KEY=a<U+4E2D>b" after "[S]", little-endian.
  std::string contents = test::profile::utf16("[S]\nKEY=a", true);
  contents += std::string("\x2d\x4e", 2);
  contents += std::string("b\0\n\0", 4);
  const std::string file = write_in(dir, "u.ini", contents);
  char text[16];
  EXPECT_EQ(read_profile_string("S", "KEY", "", text, sizeof text, file.c_str()), 3u);
  EXPECT_STREQ(text, "a?b");
}

}  // namespace
}  // namespace wj::platform

namespace wj::platform {
namespace {

// What may stand at zqtsvr.ini, loaded once: only a regular file of at most
// max_profile_size bytes is read, nothing is waited on, and a profile that
// did not load reads as a missing file.
TEST(ProfileLoad, TakesOnlyARegularFileWithinTheSizeLimit) {
  wj::test::TempDir dir;
  const std::string keys = "[S]\nKEY=7\n";
  const std::string padded = keys + std::string(max_profile_size - keys.size(), ' ');
  const fs::path big = dir.path() / "big.ini";
  wj::test::write_file(big, keys);
  fs::resize_file(big, std::uintmax_t{1} << 30);  // sparse: nothing to read
  const fs::path fifo = dir.path() / "fifo.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path link = dir.path() / "link.ini";
  fs::create_symlink(write_in(dir, "target.ini", keys), link);
  fs::create_directory(dir.path() / "dir.ini");

  struct Case {
    std::string file;
    Profile::Load load;
    std::uint64_t size;  // reported
    std::int32_t key;    // KEY read from it
  };
  const Case cases[] = {
      {write_in(dir, "small.ini", keys), Profile::Load::read, keys.size(), 7},
      {write_in(dir, "at_limit.ini", padded), Profile::Load::read, max_profile_size, 7},
      {write_in(dir, "over_limit.ini", padded + " "), Profile::Load::too_large,
       max_profile_size + 1, no_value},
      {big.string(), Profile::Load::too_large, std::uint64_t{1} << 30, no_value},
      {fifo.string(), Profile::Load::not_regular, 0, no_value},
      {(dir.path() / "dir.ini").string(), Profile::Load::not_regular, 0, no_value},
      {link.string(), Profile::Load::read, keys.size(), 7},
      {(dir.path() / "missing.ini").string(), Profile::Load::missing, 0, no_value},
      {(dir.path() / "small.ini" / "x").string(), Profile::Load::failed, 0, no_value},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Profile profile;
    int error = 0;
    std::uint64_t size = 0;
    EXPECT_EQ(profile.load(c.file.c_str(), error, size), c.load);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(profile.loaded(), c.load == Profile::Load::read);
    if (c.load == Profile::Load::failed) {
      EXPECT_EQ(error, ENOTDIR);
    }
    EXPECT_EQ(read_profile_int("S", "KEY", no_value, profile), c.key);
    // The path functions take the same file the same way.
    EXPECT_EQ(read_profile_int("S", "KEY", no_value, c.file.c_str()), c.key);
    char text[8];
    EXPECT_EQ(read_profile_string("S", "NONE", "'d' ", text, sizeof text, profile), 1u);
    EXPECT_STREQ(text, "d");
  }
}

// One load serves every key, and the bytes given to assign read as the
// file with those bytes does: the shared case table once more.
TEST(ProfileLoad, AssignedBytesReadAsTheFile) {
  wj::test::TempDir dir;
  static Profile from_bytes;
  static Profile from_file;
  for (const test::profile::ProfileCase& c : test::profile::profile_cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = (dir.path() / (std::string(c.name) + ".ini")).string();
    ASSERT_TRUE(test::profile::write_case_file(c, file));
    if (!fs::exists(file)) continue;  // the case of no file
    const std::string bytes = wj::test::read_file(file);
    ASSERT_TRUE(from_bytes.assign(bytes.data(), bytes.size()));
    int error = 0;
    std::uint64_t size = 0;
    ASSERT_EQ(from_file.load(file.c_str(), error, size), Profile::Load::read);
    const auto by_bytes_int = [](const char* s, const char* k, std::int32_t d, const char*) {
      return read_profile_int(s, k, d, from_bytes);
    };
    const auto by_bytes_text = [](const char* s, const char* k, const char* d, char* b,
                                  std::size_t n, const char*) {
      return read_profile_string(s, k, d, b, n, from_bytes);
    };
    const auto by_file_int = [](const char* s, const char* k, std::int32_t d, const char*) {
      return read_profile_int(s, k, d, from_file);
    };
    const auto by_file_text = [](const char* s, const char* k, const char* d, char* b,
                                 std::size_t n, const char*) {
      return read_profile_string(s, k, d, b, n, from_file);
    };
    const std::string expected = test::profile::expected_line(c);
    EXPECT_EQ(test::profile::answer_line(c, file, by_bytes_int, by_bytes_text), expected);
    EXPECT_EQ(test::profile::answer_line(c, file, by_file_int, by_file_text), expected);
  }
}

}  // namespace
}  // namespace wj::platform

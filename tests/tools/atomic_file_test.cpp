// replace_file, the writer of wj2rv_stat --prometheus --output: the file is
// replaced whole by a rename (a reader of the old one reads it to its end),
// with the usual mode, never written through a link, and a failure leaves
// the target as it was and no temporary behind.
#include "stat/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>

#include "temp_dir.h"

namespace wj::stat {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

struct ReplaceCase {
  const char* name;
  std::function<void(const fs::path& dir)> before;  // what the folder holds first
  const char* target;                               // relative to the folder
  bool ok;
  const char* error;                  // a part of the error ("" when ok)
  std::set<std::string> names_after;  // the folder's entries afterwards
};

void PrintTo(const ReplaceCase& c, std::ostream* out) { *out << c.name; }

class Replace : public testing::TestWithParam<ReplaceCase> {};

const std::string exposition = "# TYPE wj2rv_up gauge\nwj2rv_up 1\n";

TEST_P(Replace, HoldsTheTextOrLeavesAllAsItWas) {
  const ReplaceCase& c = GetParam();
  wj::test::TempDir dir;
  c.before(dir.path());
  const fs::path target = dir.path() / c.target;
  std::string error;
  EXPECT_EQ(replace_file(target.string(), exposition, error), c.ok) << error;
  if (c.ok) {
    EXPECT_EQ(error, "");
    EXPECT_EQ(wj::test::read_file(target), exposition);
    EXPECT_FALSE(fs::is_symlink(target)) << "a link in its place is replaced, not followed";
  } else {
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  EXPECT_EQ(names_in(dir.path()), c.names_after);
}

const std::string leftover = ".wj2rv.prom." + std::to_string(::getpid()) + ".0.tmp";

INSTANTIATE_TEST_SUITE_P(
    Files, Replace,
    testing::Values(
        ReplaceCase{"New", [](const fs::path&) {}, "wj2rv.prom", true, "", {"wj2rv.prom"}},
        // Longer than the new text: a file written in place would keep its tail.
        ReplaceCase{"OverALongerFile",
                    [](const fs::path& d) {
                      wj::test::write_file(d / "wj2rv.prom", std::string(4096, 'x'));
                    },
                    "wj2rv.prom",
                    true,
                    "",
                    {"wj2rv.prom"}},
        // A leftover temporary of an earlier run of this process id: another
        // name, the leftover untouched.
        ReplaceCase{"PastALeftoverTemporary",
                    [](const fs::path& d) { wj::test::write_file(d / leftover, "old"); },
                    "wj2rv.prom",
                    true,
                    "",
                    {"wj2rv.prom", leftover}},
        // A link in the target's place: the link goes, the file it named stays.
        ReplaceCase{"OverALink",
                    [](const fs::path& d) {
                      wj::test::write_file(d / "other", "keep");
                      fs::create_symlink(d / "other", d / "wj2rv.prom");
                    },
                    "wj2rv.prom",
                    true,
                    "",
                    {"other", "wj2rv.prom"}},
        ReplaceCase{"NoSuchFolder",
                    [](const fs::path&) {},
                    "no/such/wj2rv.prom",
                    false,
                    "No such file or directory",
                    {}},
        ReplaceCase{"ADirectoryInItsPlace",
                    [](const fs::path& d) { fs::create_directory(d / "wj2rv.prom"); },
                    "wj2rv.prom",
                    false,
                    "wj2rv.prom: Is a directory",
                    {"wj2rv.prom"}},
        ReplaceCase{"NoFileName", [](const fs::path&) {}, ".", false, "not a file name", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Replace, AReaderOfTheOldFileReadsItWholeAndTheModeIsTheUsual) {
  wj::test::TempDir dir;
  const fs::path target = dir.path() / "wj2rv.prom";
  const std::string old(100'000, 'o');
  wj::test::write_file(target, old);
  const int reader = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  const ::mode_t mask = ::umask(022);
  std::string error;
  EXPECT_TRUE(replace_file(target.string(), exposition, error)) << error;
  struct ::stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(mask);
  std::string seen(old.size() + 1, '\0');
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(reader, seen.data() + got, seen.size() - got)) > 0;)
    got += static_cast<std::size_t>(n);
  ::close(reader);
  seen.resize(got);
  EXPECT_EQ(seen, old) << "the old file was written over in place";
  EXPECT_EQ(wj::test::read_file(target), exposition);
}

}  // namespace
}  // namespace wj::stat
